#pragma once
// A value produced on demand and kept for a fixed lifetime on the steady clock.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace bw::bm::zep {

template <class T>
class CachedObject {
public:
    using Producer = std::function<T()>;
    // Nanoseconds on a steady clock; injectable so that tests need not wait.
    using Clock = std::function<std::int64_t()>;

    static std::int64_t steadyNanoseconds() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    CachedObject(Producer producer, double lifetimeSeconds, Clock clock = &steadyNanoseconds)
            : producer_(std::move(producer)), lifetime_(lifetimeSeconds), clock_(std::move(clock)) {}

    // The value when one is held and no older than the lifetime (exactly one lifetime is still fresh).
    std::optional<std::shared_ptr<const T>> currentValue() const {
        std::lock_guard lock(mutex_);
        return freshLocked();
    }

    // The fresh value, else a new one. The producer runs without the lock, so two callers may both
    // produce; the one that comes back second keeps the value already stored. A failing producer's
    // exception is thrown, unless `allowStale` is set and an old value is there to return.
    std::shared_ptr<const T> get(bool allowStale = false) {
        {
            std::lock_guard lock(mutex_);
            if (auto fresh = freshLocked()) return *fresh;
        }
        std::shared_ptr<const T> produced;
        std::exception_ptr failure;
        try {
            produced = std::make_shared<const T>(producer_());
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        if (auto fresh = freshLocked()) return *fresh;
        if (!failure) {
            value_ = produced;
            producedAt_ = clock_();
            return produced;
        }
        if (allowStale && value_) return value_;
        std::rethrow_exception(failure);
    }

private:
    std::optional<std::shared_ptr<const T>> freshLocked() const {
        if (!value_) return std::nullopt;
        const auto elapsed = static_cast<double>(clock_() - producedAt_);
        if (elapsed > lifetime_ * 1e9) return std::nullopt;
        return value_;
    }

    Producer producer_;
    double lifetime_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::shared_ptr<const T> value_;
    std::int64_t producedAt_ = 0;
};

}  // namespace bw::bm::zep
