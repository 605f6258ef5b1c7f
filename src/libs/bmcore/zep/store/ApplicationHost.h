#pragma once
// What the store needs from the program that hosts it: transactions, the host applications'
// variables and a single worker thread that runs queued units in order.
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/thread/future.hpp>

#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "common/UniqueFunction.h"

namespace bw::bm::zep {

class ApplicationHost {
public:
    using StartTransaction = std::function<transactional::Transaction()>;
    using HostVariables = std::function<std::map<std::string, std::string>(const Requirements&)>;
    using QueueTask = std::function<void(functional::unique_function<void()>)>;

    ApplicationHost() = default;
    ApplicationHost(StartTransaction start, HostVariables variables, QueueTask queue)
            : startTransaction(std::move(start)), hostVariables(std::move(variables)), queueTask(std::move(queue)) {}
    virtual ~ApplicationHost() = default;
    ApplicationHost(ApplicationHost&&) = default;
    ApplicationHost& operator=(ApplicationHost&&) = default;

    // Queues `body` as a unit that runs it at most once. Its value or exception goes to the
    // returned future; a unit destroyed unrun leaves broken_promise there, and running a unit twice
    // throws task_already_started. An empty queueTask throws std::bad_function_call and queues
    // nothing.
    template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
    boost::future<R> pushTask(F&& body) const {
        if (!queueTask) throw std::bad_function_call();
        Task<std::decay_t<F>, R> task(std::forward<F>(body));
        auto future = task.promise.get_future();
        queueTask(functional::unique_function<void()>(std::move(task)));
        return future;
    }

    StartTransaction startTransaction;
    HostVariables hostVariables;
    QueueTask queueTask;  // runs each unit on the single worker thread, in queue order

private:
    // A packaged task of our own: boost::packaged_task keeps an exception through
    // boost::current_exception, which copies a standard exception as its nearest standard base
    // and so loses a derived type (and the extra JSON of a package exception) on the way.
    template <class F, class R>
    struct Task {
        explicit Task(F&& f) : body(std::move(f)) {}
        explicit Task(const F& f) : body(f) {}

        void operator()() {
            if (started) throw boost::task_already_started();
            started = true;
            try {
                if constexpr (std::is_void_v<R>) {
                    body();
                    promise.set_value();
                } else {
                    promise.set_value(body());
                }
            } catch (...) {
                promise.set_exception(boost::exception_ptr(std::current_exception()));
            }
        }

        F body;
        boost::promise<R> promise;  // broken_promise when the task goes unrun
        bool started = false;
    };
};

}  // namespace bw::bm::zep
