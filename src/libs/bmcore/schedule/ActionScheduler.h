#pragma once
// The background worker: named jobs run one at a time, in queue order, on one thread of its own.
//
//     scheduler.scheduleAction([this] { refresh(); }, "Owner::refresh");
//     auto answer = scheduler.scheduleFunction([] { return 42; }, "Owner::answer");
//     answer.then([](auto f) { use(f.get()); });
//
// Queuing never runs the job on the calling thread, not even from a job: it is posted, and a job
// queued by a running job starts after the jobs that other threads queued meanwhile. Each job logs
// its start and completion at trace and its failure at error. Jobs still queued when the
// scheduler is destroyed are dropped unrun; a function job's future then holds broken_promise.
//
// It is a task runner (common/TaskRunner.h): `post` queues an unnamed task that reports nothing.
#include "bmcore/logging/Log.h"
#include "common/ExceptionText.h"
#include "common/TaskRunner.h"
#include "common/UniqueFunction.h"

#include <boost/thread/future.hpp>

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace bw::bm {

class ActionScheduler final : public utils::TaskRunner {
public:
    ActionScheduler();
    // Lets a running job finish, ends the worker and drops the jobs that have not started.
    // Dropping the last reference inside a job is safe: the worker is then left to end on its own.
    ~ActionScheduler() override;
    ActionScheduler(const ActionScheduler&) = delete;
    ActionScheduler& operator=(const ActionScheduler&) = delete;

    // From now on no queued job starts and new ones are refused; the running one ends on its own.
    void stopTakingJobs() noexcept;
    // False once destruction (or stopTakingJobs) began.
    bool post(Task task) const override;
    // True on the worker thread.
    bool isCurrent() const override;

    template <typename F>
    void scheduleAction(F&& job, std::string name) {
        post(functional::unique_function<void()>(runAction<std::decay_t<F>>(std::forward<F>(job), std::move(name))));
    }

    template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
    boost::future<R> scheduleFunction(F&& job, std::string name) {
        boost::promise<R> promise;
        auto future = promise.get_future();
        post(functional::unique_function<void()>(
            runFunction<std::decay_t<F>, R>(std::move(promise), std::forward<F>(job), std::move(name))));
        return future;
    }

    template <typename F>
    struct runAction {
        F job;
        std::string name;

        runAction(F j, std::string n) : job(std::move(j)), name(std::move(n)) {}

        void operator()() {
            try {
                LOG(trace) << "[schedule] Start of scheduled action '" << name << "'";
                job();
                LOG(trace) << "[schedule] Successful completion of scheduled action '" << name << "'";
            } catch (const std::exception& e) {
                LOG(error) << "[schedule] Cannot complete scheduled action '" << name
                           << "'. ActionScheduler got exception: " << utils::describeException(e);
            } catch (...) {
                LOG(error) << "[schedule] Cannot complete scheduled action '" << name
                           << "'. ActionScheduler got exception: unknown exception";
            }
        }
    };

    template <typename F, typename R>
    struct runFunction {
        boost::promise<R> promise;
        F job;
        std::string name;

        runFunction(boost::promise<R> p, F j, std::string n)
                : promise(std::move(p)), job(std::move(j)), name(std::move(n)) {}

        void operator()() {
            bool fulfilled = false;
            try {
                LOG(trace) << "[schedule] Start of scheduled function '" << name << "'";
                promise.set_value(job());
                fulfilled = true;
                LOG(trace) << "[schedule] Successful completion of scheduled function '" << name << "'";
            } catch (const std::exception& e) {
                LOG(error) << "[schedule] Cannot complete scheduled function '" << name
                           << "'. ActionScheduler got exception: " << utils::describeException(e);
                store(fulfilled);
            } catch (...) {
                LOG(error) << "[schedule] Cannot complete scheduled function '" << name
                           << "'. ActionScheduler got exception: unknown exception";
                store(fulfilled);
            }
        }

    private:
        // Called inside the handler. boost::current_exception would copy a standard exception as
        // its nearest standard base and lose a derived type; the std pointer keeps the object.
        // A promise already given its value keeps it (the failure came after).
        void store(bool fulfilled) {
            if (!fulfilled) promise.set_exception(boost::exception_ptr(std::current_exception()));
        }
    };

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace bw::bm
