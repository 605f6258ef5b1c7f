#include "bmcore/schedule/Timer.h"

#include "platform/Handle.h"
#include "platform/MessageQueue.h"
#include "platform/Synch.h"
#include "platform/Win32Error.h"

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

namespace bw::bm {

namespace bp = bw::platform;
using BW::Winsupport::WinRunLoop;

// What the loop's entry holds instead of the timer itself, so that an entry that outlives the
// timer (destroyed on another thread) only finds it gone.
struct Timer::Shared {
    std::mutex mutex;
    Timer* timer = nullptr;  // null once the timer is being destroyed
    int calls = 0;           // callbacks under way (more than one only when a callback nests a loop)
    std::condition_variable idle;
};

namespace {

[[noreturn]] void throwSetFailed(bp::DWORD error) {
    throw std::runtime_error("Failed to set the timer; error code " + std::to_string(error));
}

}  // namespace

Timer::Timer(std::function<void()> cb) : callback(std::move(cb)), shared_(std::make_shared<Shared>()) {
    shared_->timer = this;
}

Timer::~Timer() {
    const bool elsewhere = handle_ && owner_.threadId() != bp::getCurrentThreadId();
    {
        std::unique_lock lock(shared_->mutex);
        shared_->timer = nullptr;
        // The owner frees what the callback uses once this returns: a call under way on the
        // owning thread ends first. On that thread itself nothing can be under way but the caller.
        if (elsewhere) shared_->idle.wait(lock, [this] { return shared_->calls == 0; });
    }
    if (!handle_) return;
    bp::cancelWaitableTimer(handle_);
    if (owner_.threadId() == bp::getCurrentThreadId()) {
        if (auto* loop = WinRunLoop::currentOrNull()) loop->removeHandle(handle_);
        bp::closeHandle(handle_);
        return;
    }
    // The entry belongs to another thread's loop: that thread removes it. The handle travels owned,
    // so it is closed even when the loop ends before it gets there.
    auto owned = std::make_shared<bp::UniqueHandle>(handle_);
    owner_.post([owned] {
        if (auto* current = WinRunLoop::currentOrNull()) current->removeHandle(owned->get());
    });
}

bp::HANDLE Timer::nativeImpl() {
    if (handle_) return handle_;
    auto& loop = WinRunLoop::current();
    bp::HANDLE h = bp::createWaitableTimer(nullptr, false, nullptr);
    const auto error = bp::getLastError();
    if (!h) throw std::runtime_error("Timer creation failed; error code " + std::to_string(error));
    try {
        loop.addHandle(h, [shared = shared_](bp::HANDLE, bool abandoned) {
            if (abandoned) return;
            // Declared first, so that the callback's copy is gone as well before a destructor
            // waiting on another thread goes on.
            struct Ended {
                Shared& shared;
                bool counted = false;
                ~Ended() {
                    if (!counted) return;
                    {
                        std::lock_guard lock(shared.mutex);
                        --shared.calls;
                    }
                    shared.idle.notify_all();
                }
            } ended{*shared};
            // A copy: the callback may destroy its timer (and with it the member).
            std::function<void()> run;
            {
                std::lock_guard lock(shared->mutex);
                if (!shared->timer) return;
                run = shared->timer->callback;
                ++shared->calls;
                ended.counted = true;
            }
            if (run) run();
        });
    } catch (...) {
        bp::closeHandle(h);
        throw;
    }
    handle_ = h;
    owner_ = loop.poster();
    return handle_;
}

void Timer::start(double seconds, bool repeat) {
    BM_CHECK_SEQUENCE(ownerSequence_);
    bp::HANDLE h = nativeImpl();
    // Checked before converting: a value outside the target type is refused as the system
    // refuses a bad period, not truncated.
    if (!std::isfinite(seconds)) throwSetFailed(bp::ERROR_INVALID_PARAMETER);
    const double due = seconds * -10'000'000.0;
    constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63
    if (!(due >= -kInt64Bound && due < kInt64Bound)) throwSetFailed(bp::ERROR_INVALID_PARAMETER);
    bp::LONG period = 0;
    if (repeat) {
        const double ms = seconds * 1000.0;
        if (!(ms > -2147483649.0 && ms < 2147483648.0)) throwSetFailed(bp::ERROR_INVALID_PARAMETER);
        period = static_cast<bp::LONG>(ms);
    }
    if (!bp::setWaitableTimer(h, static_cast<std::int64_t>(due), period)) throwSetFailed(bp::getLastError());
}

void Timer::stop() {
    BM_CHECK_SEQUENCE(ownerSequence_);
    if (handle_ && !bp::cancelWaitableTimer(handle_))
        throw std::runtime_error("Failed to cancel the timer; error code " + std::to_string(bp::getLastError()));
}

}  // namespace bw::bm
