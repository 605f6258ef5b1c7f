/*
 * Runs queued calls on one worker thread that enters the multithreaded apartment first and leaves
 * it last. The mutex guards the queue and the stop flag.
 */
#include "deployment2/client/win/CoQueue.h"

#include "deployment2/client/win/deployment.h"

namespace bw::bm::deployment2::detail {

CoQueue::CoQueue() : worker_([this] { run(); }) {}

CoQueue::~CoQueue() {
    if (worker_.joinable()) stop();
}

void CoQueue::push(functional::unique_function<void()> call) {
    {
        std::lock_guard guard(lock_);
        pending_.push_back(std::move(call));
    }
    wake_.notify_all();
}

void CoQueue::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    // Declared outside the lock, so leftover calls are destroyed, and their promises broken, after
    // the mutex is released.
    std::deque<functional::unique_function<void()>> left;
    {
        std::lock_guard guard(lock_);
        left.swap(pending_);
    }
}

void CoQueue::run() {
    coInitializeMultithreaded();
    struct LeaveApartment {
        ~LeaveApartment() { coUninitializeMultithreaded(); }
    } leave;
    for (;;) {
        functional::unique_function<void()> call;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return !pending_.empty() || stopping_; });
            // Reached with an empty queue only when stopping, so calls already queued still run.
            if (pending_.empty()) return;
            call = std::move(pending_.front());
            pending_.pop_front();
        }
        // Runs unlocked, so a call may queue another.
        call();
    }
}

}  // namespace bw::bm::deployment2::detail
