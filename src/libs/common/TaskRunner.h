#pragma once
// The one way to hand work to another thread or sequence:
//
//     runner.post([this] { refresh(); });        // runs later, on the runner's sequence
//     if (runner.isCurrent()) refresh();          // already there: no need to post
//
// A runner runs its tasks one at a time, in the order they were posted, never on the posting
// thread's stack (a task posted from the runner's own sequence runs after the current one
// returns). `post` is callable from any thread; it returns false when the runner has stopped, and
// the task is then destroyed on the caller's thread unrun.
//
// Implemented by the per-thread run loop (BW::Winsupport::RunLoopPoster) and by the background
// worker (bw::bm::ActionScheduler).
#include "common/UniqueFunction.h"

namespace bw::bm::utils {

class TaskRunner {
public:
    using Task = functional::unique_function<void()>;

    virtual ~TaskRunner() = default;

    // Queues `task`; false when the runner no longer runs tasks (the task is dropped).
    virtual bool post(Task task) const = 0;
    // True on the thread or sequence that runs this runner's tasks.
    virtual bool isCurrent() const = 0;

protected:
    TaskRunner() = default;
    TaskRunner(const TaskRunner&) = default;
    TaskRunner& operator=(const TaskRunner&) = default;
};

}  // namespace bw::bm::utils
