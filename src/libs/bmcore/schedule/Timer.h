#pragma once
// A waitable timer whose expiries run `callback` on the thread whose run loop it registered with
// (the thread that first starts it; in the core program the main thread).
//
//     auto timer = std::make_unique<Timer>([this] { tick(); });
//     timer->start(60, true);   // every minute; start(0, false) fires at the loop's next wait
//
// Expiries that fall due while the thread is busy do not queue up: the next wait gives one call.
// Failures are std::runtime_error thrown by start and stop. The callback may destroy its own timer.
// Destroyed on another thread, the timer is cancelled at once and never calls again; its handle
// leaves the owning loop on that loop's thread. Starting and stopping it belong to the owning
// thread (checked with thread checks on).
#include "common/SequenceChecker.h"
#include "common/ThreadAnnotations.h"
#include "platform/Types.h"
#include "winsupport/WinRunLoop.h"

#include <functional>
#include <memory>

namespace bw::bm {

class Timer {
public:
    explicit Timer(std::function<void()> callback = {});
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer: first expiry `seconds` from now, then every `seconds` when `repeat`
    // (a period under one millisecond means once). Re-arming drops the pending expiry.
    void start(double seconds, bool repeat);
    // Cancels a pending expiry; the timer stays registered and may be started again.
    void stop();

    // What each expiry runs; may be replaced (or emptied) between expiries by its thread.
    std::function<void()> callback;

private:
    struct Shared;
    bw::platform::HANDLE nativeImpl() BM_REQUIRES(ownerSequence_);

    std::shared_ptr<Shared> shared_;
    // Bound to the thread that first starts or stops the timer, whose loop holds the handle.
    SequenceChecker ownerSequence_;
    bw::platform::HANDLE handle_ = nullptr;
    BW::Winsupport::RunLoopPoster owner_;
};

}  // namespace bw::bm
