#pragma once
// A move-only callable wrapper: a queued call can own what cannot be copied (a promise, a
// unique_ptr) together with its arguments.
//
// The copy constructor exists only so that the wrapper fits into copyable callable holders such as
// std::function; it throws, so such a holder must only ever be moved.
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace bw::bm::functional {

template <typename Signature>
class unique_function;

template <typename R, typename... Args>
class unique_function<R(Args...)> {
public:
    unique_function() noexcept = default;
    unique_function(std::nullptr_t) noexcept {}

    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, unique_function> &&
                                                      std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
    unique_function(F&& f)  // NOLINT: implicit like std::function
            : callable_(makeHolder(std::forward<F>(f))) {}

    unique_function(unique_function&&) noexcept = default;
    unique_function& operator=(unique_function&&) noexcept = default;

    // Throws: a unique_function owns its callable alone.
    unique_function(const unique_function&) { throw std::logic_error("functional::unique_function cannot be copied"); }
    unique_function& operator=(const unique_function&) = delete;

    unique_function& operator=(std::nullptr_t) noexcept {
        callable_.reset();
        return *this;
    }

    explicit operator bool() const noexcept { return callable_ != nullptr; }

    // Calling an empty wrapper throws std::bad_function_call.
    R operator()(Args... args) {
        if (!callable_) throw std::bad_function_call();
        return callable_->call(std::forward<Args>(args)...);
    }

    void swap(unique_function& other) noexcept { callable_.swap(other.callable_); }

    friend bool operator==(const unique_function& f, std::nullptr_t) noexcept { return !f; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual R call(Args&&... args) = 0;
    };
    template <typename F>
    struct Holder final : Base {
        explicit Holder(F&& f) : fn(std::move(f)) {}
        explicit Holder(const F& f) : fn(f) {}
        R call(Args&&... args) override {
            if constexpr (std::is_void_v<R>)
                std::invoke(fn, std::forward<Args>(args)...);
            else
                return std::invoke(fn, std::forward<Args>(args)...);
        }
        F fn;
    };

    template <typename F>
    static std::unique_ptr<Base> makeHolder(F&& f) {
        using D = std::decay_t<F>;
        if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
            if (f == nullptr) return nullptr;
        } else if constexpr (requires(const D& d) {
                                 static_cast<bool>(d);
                                 d == nullptr;
                             }) {
            // An empty std::function (or another empty wrapper) makes an empty unique_function.
            if (f == nullptr) return nullptr;
        }
        return std::make_unique<Holder<D>>(std::forward<F>(f));
    }

    std::unique_ptr<Base> callable_;
};

}  // namespace bw::bm::functional
