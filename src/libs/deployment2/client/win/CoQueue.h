#pragma once
// One worker thread in the multithreaded apartment that runs queued calls one at a time, in queue
// order; each caller gets a future of its call's result (or of its exception).
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/UniqueFunction.h"

namespace bw::bm::deployment2::detail {

class CoQueue {
public:
    CoQueue();
    ~CoQueue();
    CoQueue(const CoQueue&) = delete;
    CoQueue& operator=(const CoQueue&) = delete;

    template <typename F>
    auto enqueue(F callable) -> std::future<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        std::promise<R> promise;
        auto future = promise.get_future();
        push([callable = std::move(callable), promise = std::move(promise)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    callable();
                    promise.set_value();
                } else {
                    promise.set_value(callable());
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        return future;
    }

    // Lets the queue drain, then ends and joins the worker. Not on the worker itself (the join
    // throws std::system_error). Calls queued after the worker ended are dropped (broken promise).
    void stop();

private:
    void push(functional::unique_function<void()> call);
    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<functional::unique_function<void()>> pending_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace bw::bm::deployment2::detail
