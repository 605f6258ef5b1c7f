#include "bmcore/schedule/Schedule.h"
#include "bmcore/schedule/Timer.h"

#include "platform/Handle.h"
#include "platform/Synch.h"
#include "support/MainLoop.h"
#include "winsupport/WinRunLoop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bw::bm {
namespace {

namespace bp = bw::platform;
using Clock = std::chrono::steady_clock;
using BW::Winsupport::WinRunLoop;
using test::MainLoopThread;

// Lets the loop turn for `seconds` (measured by a timer of its own), so that a timer that should
// stay quiet has had its chance to fire.
void settle(MainLoopThread& main, double seconds) {
    auto done = std::make_shared<bool>(false);
    auto sentinel = main.call([&] {
        auto t = std::make_shared<Timer>([done] { *done = true; });
        t->start(seconds, false);
        return t;
    });
    ASSERT_TRUE(main.pumpUntil([done] { return *done; }));
    main.call([&] { sentinel.reset(); });
}

// Keeps the calling thread busy (not waiting in its loop) until `until`.
void busyUntil(Clock::time_point until) {
    while (Clock::now() < until) std::this_thread::sleep_until(until);
}

TEST(Timer, FiresOnceOrRepeatsAsArmed) {
    struct Case {
        double seconds;
        bool repeat;
        bool repeats;
    };
    const Case cases[] = {
        {0, false, false},      // at the next wait
        {0, true, false},       // a zero period means once
        {0.0004, true, false},  // a period under one millisecond is zero
        {0.02, false, false},  {0.02, true, true},
    };
    MainLoopThread main;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << (c.repeat ? " repeating" : " once"));
        int calls = 0;  // loop thread only
        auto timer = main.call([&] {
            auto t = std::make_unique<Timer>([&calls] { ++calls; });
            t->start(c.seconds, c.repeat);
            return t;
        });
        if (c.repeats) {
            EXPECT_TRUE(main.pumpUntil([&] { return calls >= 3; }));
        } else {
            EXPECT_TRUE(main.pumpUntil([&] { return calls >= 1; }));
            settle(main, 0.15);
            EXPECT_EQ(main.call([&] { return calls; }), 1);
        }
        main.call([&] { timer.reset(); });
    }
}

TEST(Timer, StartReplacesThePendingExpiryAndStopCancelsIt) {
    MainLoopThread main;
    int calls = 0;
    auto timer = main.call([&] {
        auto t = std::make_unique<Timer>([&calls] { ++calls; });
        t->start(0.03, false);
        t->start(60, false);  // the 30 ms expiry is dropped
        return t;
    });
    settle(main, 0.2);
    EXPECT_EQ(main.call([&] { return calls; }), 0);

    main.call([&] {
        timer->start(0.03, true);
        timer->stop();
    });
    settle(main, 0.2);
    EXPECT_EQ(main.call([&] { return calls; }), 0);

    main.call([&] { timer->start(0, false); });
    EXPECT_TRUE(main.pumpUntil([&] { return calls == 1; }));
    main.call([&] { timer.reset(); });
}

TEST(Timer, ABlockedLoopGetsOneCallThenTheNextBoundary) {
    MainLoopThread main;
    constexpr auto kPeriod = std::chrono::milliseconds(100);
    std::vector<Clock::time_point> calls;
    Clock::time_point armed, unblocked;
    auto timer = main.call([&] {
        auto t = std::make_unique<Timer>([&calls] { calls.push_back(Clock::now()); });
        armed = Clock::now();
        t->start(0.1, true);
        busyUntil(armed + 3 * kPeriod + kPeriod / 2);  // three expiries fall due meanwhile
        unblocked = Clock::now();
        return t;
    });
    ASSERT_TRUE(main.pumpUntil([&] { return calls.size() >= 2; }));
    main.call([&] { timer.reset(); });
    EXPECT_GE(calls[0], unblocked);
    // The second call waits for the fourth boundary instead of following the first at once.
    EXPECT_GE(calls[1], armed + 4 * kPeriod - std::chrono::milliseconds(5));
}

TEST(Timer, AnArmedTimerDestroyedAfterItsExpiryFellDueNeverCalls) {
    MainLoopThread main;
    int calls = 0;
    main.call([&] {
        auto t = std::make_unique<Timer>([&calls] { ++calls; });
        t->start(0.01, true);
        busyUntil(Clock::now() + std::chrono::milliseconds(60));
        t.reset();
    });
    settle(main, 0.1);
    EXPECT_EQ(main.call([&] { return calls; }), 0);
}

TEST(Timer, AnEmptyOrReplacedCallbackMakesExpiriesNoOps) {
    MainLoopThread main;
    int first = 0, second = 0;
    auto timer = main.call([] {
        auto t = std::make_unique<Timer>();
        t->start(0, false);
        return t;
    });
    settle(main, 0.05);
    main.call([&] {
        timer->callback = [&first] { ++first; };
        timer->start(0, false);
    });
    EXPECT_TRUE(main.pumpUntil([&] { return first == 1; }));
    main.call([&] {
        timer->callback = [&second] { ++second; };
        timer->start(0.02, true);
    });
    EXPECT_TRUE(main.pumpUntil([&] { return second >= 2; }));
    main.call([&] { timer->callback = nullptr; });
    const int secondBefore = main.call([&] { return second; });
    settle(main, 0.1);
    EXPECT_EQ(main.call([&] { return first; }), 1);
    EXPECT_EQ(main.call([&] { return second; }), secondBefore);
    main.call([&] { timer.reset(); });
}

TEST(Timer, ACallbackMayDestroyItsOwnTimer) {
    MainLoopThread main;
    int calls = 0;
    std::unique_ptr<Timer> timer;
    main.call([&] {
        timer = std::make_unique<Timer>();
        timer->callback = [&] {
            ++calls;
            timer.reset();
            ++calls;  // the timer is gone; its callback copy is not
        };
        timer->start(0.01, true);
    });
    EXPECT_TRUE(main.pumpUntil([&] { return calls == 2; }));
    settle(main, 0.1);
    EXPECT_EQ(main.call([&] { return calls; }), 2);
    EXPECT_EQ(timer, nullptr);
}

// Registers events on the calling thread's loop until it holds `count` handles besides what it has.
std::vector<bp::UniqueHandle> fillLoop(std::size_t count) {
    std::vector<bp::UniqueHandle> events;
    for (std::size_t i = 0; i < count; ++i) {
        events.emplace_back(bp::createEvent(nullptr, true, false, nullptr));
        WinRunLoop::current().addHandle(events.back().get(), [](bp::HANDLE, bool) {});
    }
    return events;
}

TEST(Timer, DestroyedOnAnotherThreadItStopsAndLeavesTheLoopThroughItsThread) {
    MainLoopThread main;
    std::atomic<int> calls{0};
    auto timer = main.call([&] {
        auto t = std::make_unique<Timer>([&calls] { ++calls; });
        t->start(0.01, true);
        return t;
    });
    ASSERT_TRUE(main.pumpUntil([&] { return calls >= 1; }));
    timer.reset();  // on the test thread
    const int after = calls;
    settle(main, 0.1);
    EXPECT_EQ(calls, after);
    // The entry is gone: the loop has room for all its handles again, and its wait still works.
    main.call([] {
        auto events = fillLoop(WinRunLoop::kMaxHandles);
        for (auto& e : events) WinRunLoop::current().removeHandle(e.get());
    });
    settle(main, 0.02);

    // With the loop gone, destruction only closes.
    std::unique_ptr<Timer> orphan;
    {
        MainLoopThread shortLived;
        orphan = shortLived.call([] {
            auto t = std::make_unique<Timer>([] {});
            t->start(30, false);
            return t;
        });
    }
    orphan.reset();
}

// The owner of a timer frees what the callback uses right after destroying it; a call under way on
// the loop's thread must end before the destructor returns on another thread.
TEST(Timer, DestroyedOnAnotherThreadItWaitsForACallUnderWay) {
    MainLoopThread main;
    std::promise<void> entered, returned;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> destructorReturned{false}, sawDestructorReturned{false};
    std::atomic<int> calls{0};
    auto timer = main.call([&] {
        auto t = std::make_unique<Timer>([&] {
            if (++calls != 1) return;
            entered.set_value();
            EXPECT_EQ(released.wait_for(MainLoopThread::kTimeout), std::future_status::ready);
            sawDestructorReturned = destructorReturned.load();
        });
        t->start(0, false);
        return t;
    });
    ASSERT_EQ(entered.get_future().wait_for(MainLoopThread::kTimeout), std::future_status::ready);
    std::thread destroyer([&] {
        timer.reset();
        destructorReturned = true;
        returned.set_value();
    });
    // A destructor that does not wait returns at once; this gives it ample time to show it.
    const bool returnedDuringTheCall =
        returned.get_future().wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    release.set_value();
    destroyer.join();
    EXPECT_FALSE(returnedDuringTheCall);
    EXPECT_FALSE(sawDestructorReturned);
    EXPECT_EQ(calls, 1);
}

TEST(Timer, FailuresAreReportedToTheCaller) {
    MainLoopThread main;
    // A thread without a run loop.
    {
        Timer t;
        try {
            t.start(1, false);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "The current thread has no WinRunLoop object associated with it");
        }
    }
    struct Case {
        double seconds;
        bool repeat;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {2147484.0, true, "Failed to set the timer; error code 87"},
        {2147484.0, false, ""},
        {2147483.0, true, ""},
        {1e13, false, "Failed to set the timer; error code 87"},  // beyond a 64-bit due time
        {std::numeric_limits<double>::quiet_NaN(), false, "Failed to set the timer; error code 87"},
        {std::numeric_limits<double>::infinity(), true, "Failed to set the timer; error code 87"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << (c.repeat ? " repeating" : " once"));
        const std::string error = main.call([&] {
            Timer t([] {});
            try {
                t.start(c.seconds, c.repeat);
                return std::string();
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
        });
        EXPECT_EQ(error, c.error);
    }

    // A full loop refuses the timer; once there is room a later start registers it.
    int calls = 0;
    const auto outcome = main.call([&] {
        auto events = fillLoop(WinRunLoop::kMaxHandles);
        auto t = std::make_shared<Timer>([&calls] { ++calls; });
        std::string error;
        try {
            t->start(0, false);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        WinRunLoop::current().removeHandle(events.back().get());
        t->start(0, false);
        for (auto& e : events) WinRunLoop::current().removeHandle(e.get());
        return std::make_pair(error, t);
    });
    EXPECT_EQ(outcome.first, "WinRunLoop exceeded the limit on waitable handles");
    EXPECT_TRUE(main.pumpUntil([&] { return calls == 1; }));
    main.call([t = outcome.second]() mutable { t.reset(); });
}

// Two kinds of job, each with a repeating timer armed by setup().
struct Recorder {
    std::vector<std::string> setups;
    std::map<std::string, int> ticks;
};

template <int Kind>
struct Job {
    Recorder* recorder;
    std::string name;
    std::unique_ptr<Timer> timer;

    void setup() {
        recorder->setups.push_back(name);
        timer = std::make_unique<Timer>([r = recorder, n = name] { ++r->ticks[n]; });
        timer->start(Kind == 0 ? 0.01 : 0.015, true);
    }
};

TEST(Schedule, SetsUpItsJobsInOrderAndStopsThemWhenReplaced) {
    MainLoopThread main;
    Recorder rec;  // loop thread only
    std::vector<Schedule> schedules;
    main.call([&] {
        std::vector<Schedule> list;
        list.emplace_back(Job<0>{&rec, "a", nullptr});
        list.emplace_back(Job<1>{&rec, "b", nullptr});
        list.emplace_back(Job<0>{&rec, "c", nullptr});
        schedules = std::move(list);
        for (auto& s : schedules) s.setup();
    });
    ASSERT_TRUE(main.pumpUntil([&] { return rec.ticks["a"] >= 2 && rec.ticks["b"] >= 2 && rec.ticks["c"] >= 2; }));
    EXPECT_EQ(main.call([&] { return rec.setups; }), (std::vector<std::string>{"a", "b", "c"}));

    // Replaced: the old jobs and their timers are gone before the new one is set up.
    main.call([&] {
        std::vector<Schedule> list;
        list.emplace_back(Job<1>{&rec, "d", nullptr});
        schedules = std::move(list);
        rec.ticks.clear();
        for (auto& s : schedules) s.setup();
    });
    ASSERT_TRUE(main.pumpUntil([&] { return rec.ticks["d"] >= 2; }));
    EXPECT_EQ(main.call([&] { return rec.ticks.size(); }), 1u) << "an old job ticked after the replacement";

    // Cleared: nothing ticks afterwards.
    main.call([&] {
        schedules.clear();
        rec.ticks.clear();
    });
    settle(main, 0.1);
    EXPECT_TRUE(main.call([&] { return rec.ticks.empty(); }));
}

TEST(Schedule, ATickThatClearsTheListDoesNotCrash) {
    MainLoopThread main;
    std::vector<Schedule> schedules;
    int ticks = 0;
    struct Clearing {
        std::vector<Schedule>* list;
        int* ticks;
        std::unique_ptr<Timer> timer;
        void setup() {
            timer = std::make_unique<Timer>([l = list, t = ticks] {
                ++*t;
                l->clear();  // destroys this job and its timer
            });
            timer->start(0.01, true);
        }
    };
    main.call([&] {
        schedules.emplace_back(Clearing{&schedules, &ticks, nullptr});
        schedules.back().setup();
    });
    ASSERT_TRUE(main.pumpUntil([&] { return ticks == 1; }));
    settle(main, 0.08);
    EXPECT_EQ(main.call([&] { return ticks; }), 1);
    EXPECT_TRUE(main.call([&] { return schedules.empty(); }));
}

TEST(TimerDeathTest, StartingOrStoppingATimerOffItsOwnersThreadStopsTheProgram) {
#if !defined(BM_THREAD_CHECKS)
    GTEST_SKIP() << "built without thread checks";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "start" : "stop");
        EXPECT_DEATH(
            {
                MainLoopThread main;
                auto timer = main.call([] {
                    auto owned = std::make_shared<Timer>([] {});
                    owned->start(3600, false);
                    return owned;
                });
                // The test's thread is not the loop's that holds the timer.
                if (restart)
                    timer->start(1, false);
                else
                    timer->stop();
            },
            "Timer.cpp:[0-9]+: thread check failed");
    }
#endif
}

}  // namespace
}  // namespace bw::bm
