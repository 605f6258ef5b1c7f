/*
 * Runs a WinRunLoop on a thread of its own and lets other threads wait for conditions checked
 * there. Work enters through the poster and answers come back through promises, so the stop flag
 * and the waiter list stay on the loop's thread and need no lock. The free pumpUntil drives a loop
 * on the calling thread instead, with a watchdog thread to end the wait.
 */
#include "support/MainLoop.h"

#include "winsupport/WinRunLoop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace bw::test {

// Shared by the waiting thread and the list, so it outlives a wait that timed out.
struct MainLoopThread::Waiter {
    std::function<bool()> predicate;
    std::promise<void> met;
    std::atomic<bool> abandoned{false};
};

struct MainLoopThread::Shared {
    bool stop = false;                             // loop thread only
    std::vector<std::shared_ptr<Waiter>> waiters;  // loop thread only

    // After each turn: fulfils the waiters whose predicate holds, drops the abandoned ones.
    void check() {
        std::erase_if(waiters, [](const std::shared_ptr<Waiter>& w) {
            if (w->abandoned) return true;
            bool met = false;
            try {
                met = w->predicate();
            } catch (...) {
                // Reaches the test through met.get() in pumpUntil.
                w->met.set_exception(std::current_exception());
                return true;
            }
            if (met) w->met.set_value();
            return met;
        });
    }
};

MainLoopThread::MainLoopThread() : shared_(std::make_shared<Shared>()) {
    auto ready = std::make_shared<std::promise<void>>();
    auto started = ready->get_future();
    thread_ = std::thread([this, ready, shared = shared_] {
        BW::Winsupport::WinRunLoop loop;
        loop.makeMain();
        id_ = std::this_thread::get_id();
        poster_ = loop.poster();
        // Comes after id_ and poster_ are set: the constructor waits for it, so both can be read
        // without a lock.
        ready->set_value();
        while (!shared->stop) {
            loop.waitOnce();
            shared->check();
        }
    });
    started.wait();
}

MainLoopThread::~MainLoopThread() {
    // Posting wakes a waiting loop and keeps `stop` on its own thread.
    post([shared = shared_] { shared->stop = true; });
    thread_.join();
}

bool MainLoopThread::post(std::function<void()> fn) const { return poster_.post(std::move(fn)); }

bool MainLoopThread::drain() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    if (!post([done] { done->set_value(); })) return false;
    return future.wait_for(kTimeout) == std::future_status::ready;
}

bool MainLoopThread::pumpUntil(std::function<bool()> predicate, std::chrono::milliseconds timeout) {
    auto waiter = std::make_shared<Waiter>();
    waiter->predicate = std::move(predicate);
    auto met = waiter->met.get_future();
    // Checked once at once, then after every turn.
    if (!post([shared = shared_, waiter] {
            shared->waiters.push_back(waiter);
            shared->check();
        }))
        return false;
    if (met.wait_for(timeout) != std::future_status::ready) {
        // The next check() drops the waiter without calling its predicate.
        waiter->abandoned = true;
        return false;
    }
    met.get();
    return true;
}

bool pumpUntil(BW::Winsupport::WinRunLoop& loop, const std::function<bool()>& condition,
               std::chrono::milliseconds timeout, const std::function<void()>& afterTurn) {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::atomic<bool> timedOut{false};
    auto poster = loop.poster();
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, timeout, [&] { return finished; })) {
            timedOut = true;
            // The empty call makes waitOnce() return; `timedOut` is already set by then.
            poster.post([] {});
        }
    });
    while (!condition() && !timedOut) {
        loop.waitOnce();
        if (afterTurn) afterTurn();
    }
    {
        // Set under the mutex so that the watchdog cannot miss the notification between its test
        // and its sleep.
        std::lock_guard lock(m);
        finished = true;
    }
    cv.notify_all();
    watchdog.join();
    // Asked again, so a condition met in the very turn of the time-out still counts.
    return condition();
}

}  // namespace bw::test
