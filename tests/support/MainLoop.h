#pragma once
// A real run loop on a test thread of its own, marked as the program's main loop:
//
//     test::MainLoopThread main;
//     auto timer = main.call([&] { return std::make_unique<Timer>(...); });
//     EXPECT_TRUE(main.pumpUntil([&] { return fired == 3; }));
//
// Everything given to it runs on the loop's thread. Time-outs are generous: only a failure
// reaches them. The destructor stops the loop and joins, also after a failed assertion.
#include "winsupport/WinRunLoop.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace bw::test {

class MainLoopThread {
public:
    static constexpr std::chrono::seconds kTimeout{30};

    MainLoopThread();
    ~MainLoopThread();
    MainLoopThread(const MainLoopThread&) = delete;
    MainLoopThread& operator=(const MainLoopThread&) = delete;

    std::thread::id id() const { return id_; }
    BW::Winsupport::RunLoopPoster poster() const { return poster_; }

    // Queues `fn` to the loop's thread; false when the loop has ended.
    bool post(std::function<void()> fn) const;

    // Runs `fn` on the loop's thread and returns its result or rethrows what it threw. Throws
    // std::runtime_error when the loop does not get to it within the time-out.
    template <typename F>
    auto call(F&& fn) {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto result = task->get_future();
        if (!post([task] { (*task)(); })) throw std::runtime_error("The test's main loop has ended");
        if (result.wait_for(kTimeout) != std::future_status::ready)
            throw std::runtime_error("The test's main loop did not run the call in time");
        return result.get();
    }

    // Waits until everything posted before has run.
    bool drain();

    // Checks `predicate` on the loop's thread after each turn of the loop until it holds; false
    // when `timeout` passed first.
    bool pumpUntil(std::function<bool()> predicate, std::chrono::milliseconds timeout = kTimeout);

private:
    struct Waiter;
    struct Shared;
    void loop();

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    std::thread::id id_;
    BW::Winsupport::RunLoopPoster poster_;
};

// Runs `loop` on this thread, its owner, until `condition` holds; false when `timeout` passed
// first (a queued call wakes the loop then, so nothing polls). `afterTurn`, when given, runs after
// each turn of the loop, e.g. to dispatch the window messages a turn leaves queued.
bool pumpUntil(BW::Winsupport::WinRunLoop& loop, const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = MainLoopThread::kTimeout,
               const std::function<void()>& afterTurn = {});

}  // namespace bw::test
