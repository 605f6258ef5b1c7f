/*
 * Checks a scheduler that runs queued jobs one at a time on a single worker thread, judging it by
 * the values jobs write, the futures it returns and the records it logs. A typical test opens a
 * log capture, then a scheduler, queues named jobs, holds them at chosen points with Gate, calls
 * drain and compares jobRecords with expected lines. Records are matched as literal text, so
 * rewording the scheduler's log messages breaks these tests. The last tests give up the scheduler
 * itself, and there broken promises and expired weak pointers serve as evidence instead of a
 * fence.
 */
#include "bmcore/schedule/ActionScheduler.h"

#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace bw::bm {
namespace {

// Bounds the waits on std futures. Waits on the scheduler's boost futures repeat the 30 seconds as
// a boost::chrono duration, because those futures do not take std::chrono types.
constexpr auto kTimeout = std::chrono::seconds(30);

// Lines of the capture that mention scheduled jobs, in order, without those of `drain`.
std::vector<std::string> jobRecords(const test::LogCapture& log) {
    std::vector<std::string> out;
    // The fence has to be left out because its future is ready before its completion record is
    // written. That record may or may not be in the capture when drain returns, so exact
    // comparisons would depend on timing.
    for (auto& line : log.lines())
        if (line.find("scheduled") != std::string::npos && line.find("'fence'") == std::string::npos)
            out.push_back(line);
    return out;
}

// Waits until every job queued before has run and logged: the fence starts only after the
// records of the jobs before it.
void drain(ActionScheduler& scheduler) {
    auto fence = scheduler.scheduleFunction([] { return true; }, "fence");
    // On a timeout ASSERT_EQ leaves only this helper; the calling test carries on.
    ASSERT_EQ(fence.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
    fence.get();
}

// A one-shot latch for the test and its jobs.
struct Gate {
    std::promise<void> promise;
    // Initialized from the promise, so it must stay declared after it.
    std::shared_future<void> future = promise.get_future().share();
    // Call at most once per gate: a second set_value throws std::future_error.
    void open() { promise.set_value(); }
    // Gives false after the timeout instead of blocking forever, so callers check the result where
    // the order of events depends on it.
    bool wait() const { return future.wait_for(kTimeout) == std::future_status::ready; }
};

TEST(ActionScheduler, JobsFromTwoThreadsRunOneAtATimeInQueueOrderOnTheWorker) {
    // Declared before the scheduler and so destroyed after it: the capture is still there while
    // the worker finishes.
    test::LogCapture log;
    ActionScheduler scheduler;
    std::mutex mutex;
    std::vector<std::pair<int, int>> seen;
    std::vector<std::thread::id> runners;
    std::atomic<int> running{0}, overlaps{0};
    auto producer = [&](int thread) {
        for (int i = 0; i < 200; ++i)
            scheduler.scheduleAction(
                [&, thread, i] {
                    // The counter is raised on entry and lowered on exit, so a second job entering
                    // meanwhile would see 2 and count as an overlap.
                    if (++running != 1) ++overlaps;
                    {
                        std::lock_guard lock(mutex);
                        seen.emplace_back(thread, i);
                        runners.push_back(std::this_thread::get_id());
                    }
                    --running;
                },
                "Producer::job" + std::to_string(thread));
    };
    std::thread a(producer, 0), b(producer, 1);
    // The ids must be read before join, since a joined std::thread reports the empty id.
    const auto aId = a.get_id(), bId = b.get_id();
    a.join();
    b.join();
    // After the fence no producer job is left, so the vectors can be read without the mutex.
    drain(scheduler);

    EXPECT_EQ(overlaps, 0);
    ASSERT_EQ(seen.size(), 400u);
    int next[2] = {0, 0};
    // Only the order within one producer is fixed; the two may interleave freely. For example
    // (0,0), (1,0), (0,1) passes and leaves next at {2, 1}, while (0,1) before (0,0) fails.
    for (const auto& [thread, i] : seen) EXPECT_EQ(i, next[thread]++) << "thread " << thread;
    std::sort(runners.begin(), runners.end());
    // Sorting first brings equal ids together, so unique leaves one entry per distinct thread.
    runners.erase(std::unique(runners.begin(), runners.end()), runners.end());
    ASSERT_EQ(runners.size(), 1u);
    EXPECT_NE(runners[0], aId);
    EXPECT_NE(runners[0], bId);
    EXPECT_NE(runners[0], std::this_thread::get_id());

    // Each start record is followed by that job's completion record before the next start.
    auto records = jobRecords(log);
    ASSERT_EQ(records.size(), 2u * 400u);
    for (std::size_t k = 0; k + 1 < records.size(); k += 2) {
        ASSERT_EQ(records[k].rfind("trace [schedule] Start of scheduled ", 0), 0u) << records[k];
        // Takes the rest of the line from the opening quote, such as 'Producer::job0' with its
        // quotes, to compare with the same part of the completion record.
        const auto name = records[k].substr(records[k].find('\''));
        EXPECT_EQ(records[k + 1].rfind("trace [schedule] Successful completion of scheduled ", 0), 0u)
            << records[k + 1];
        EXPECT_EQ(records[k + 1].substr(records[k + 1].find('\'')), name);
    }
}

// Two gates force the order: the first job queues the inner one and then blocks, the main thread
// gets another job queued, and only then may the first job end. Strict queueing would put inner
// second, but the expected records put it third.
TEST(ActionScheduler, AJobQueuedByARunningJobStartsAfterJobsOtherThreadsQueuedMeanwhile) {
    test::LogCapture log;
    ActionScheduler scheduler;
    Gate innerQueued, outerQueued, innerDone;
    std::thread::id firstRunner, innerRunner;
    bool innerRanInside = false;
    bool inFirst = false;
    scheduler.scheduleAction(
        [&] {
            firstRunner = std::this_thread::get_id();
            // True only while the first job's body runs. If scheduleAction ran the inner job on
            // the spot, that job would read true here and innerRanInside would show it.
            inFirst = true;
            scheduler.scheduleAction(
                [&] {
                    innerRunner = std::this_thread::get_id();
                    innerRanInside = inFirst;
                    innerDone.open();
                },
                "Test::inner");
            innerQueued.open();
            ASSERT_TRUE(outerQueued.wait());
            inFirst = false;
        },
        "Test::first");
    ASSERT_TRUE(innerQueued.wait());
    std::thread other([&] { scheduler.scheduleAction([] {}, "Test::fromOtherThread"); });
    // Joining before opening the gate guarantees that the other thread's job is queued while the
    // first job is still running.
    other.join();
    outerQueued.open();
    ASSERT_TRUE(innerDone.wait());
    drain(scheduler);

    EXPECT_FALSE(innerRanInside);
    EXPECT_EQ(innerRunner, firstRunner);
    EXPECT_THAT(jobRecords(log),
                ElementsAre("trace [schedule] Start of scheduled action 'Test::first'",
                            "trace [schedule] Successful completion of scheduled action 'Test::first'",
                            "trace [schedule] Start of scheduled action 'Test::fromOtherThread'",
                            "trace [schedule] Successful completion of scheduled action 'Test::fromOtherThread'",
                            "trace [schedule] Start of scheduled action 'Test::inner'",
                            "trace [schedule] Successful completion of scheduled action 'Test::inner'"));
}

// A result whose moved-from original blocks in its destructor: that runs after the promise got
// the value and before the completion record.
struct SlowToLeave {
    int value = 0;
    std::shared_ptr<Gate> hold;
    SlowToLeave(int v, std::shared_ptr<Gate> g) : value(v), hold(std::move(g)) {}
    // Leaves hold with the source. The moved-to object has a null hold and is destroyed at once,
    // while the original waits for the gate.
    SlowToLeave(SlowToLeave&& other) noexcept : value(other.value) {}
    SlowToLeave& operator=(SlowToLeave&& other) noexcept {
        value = other.value;
        return *this;
    }
    ~SlowToLeave() {
        if (hold) hold->wait();
    }
};

TEST(ActionScheduler, AFunctionsFutureIsReadyBeforeItsCompletionRecord) {
    test::LogCapture log;
    ActionScheduler scheduler;
    auto hold = std::make_shared<Gate>();
    auto future = scheduler.scheduleFunction([hold] { return SlowToLeave(42, hold); }, "Test::answer");
    ASSERT_EQ(future.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
    // The worker is still held in the destructor of the original result, so the start record is
    // the only one that can exist here, whatever the timing.
    EXPECT_THAT(jobRecords(log), ElementsAre("trace [schedule] Start of scheduled function 'Test::answer'"));
    hold->open();
    EXPECT_EQ(future.get().value, 42);
    drain(scheduler);
    EXPECT_THAT(jobRecords(log),
                Contains("trace [schedule] Successful completion of scheduled function 'Test::answer'"));
}

struct CodedError : std::runtime_error {
    CodedError(const char* text, int c) : std::runtime_error(text), code(c) {}
    int code;
};

// Each case pairs a throwing job with the text expected in the error record and a check on the
// exception that comes out of the future.
TEST(ActionScheduler, AFailingFunctionLogsOnceAndItsFutureRethrowsWhatWasThrown) {
    struct Case {
        const char* name;
        std::function<int()> job;
        const char* failureText;
        std::function<void(boost::future<int>&)> check;
    };
    const std::vector<Case> cases = {
        {"Test::runtime", []() -> int { throw std::runtime_error("disk on fire"); }, "disk on fire",
         [](boost::future<int>& f) {
             try {
                 f.get();
                 ADD_FAILURE() << "no exception";
             } catch (const std::runtime_error& e) {
                 EXPECT_STREQ(e.what(), "disk on fire");
             }
         }},
        {"Test::derived", []() -> int { throw CodedError("coded", 17); }, "coded",
         [](boost::future<int>& f) {
             try {
                 f.get();
                 ADD_FAILURE() << "no exception";
             } catch (const CodedError& e) {
                 EXPECT_EQ(e.code, 17);
                 EXPECT_STREQ(e.what(), "coded");
             }
         }},
        // The failure record carries the causes, not only the outer text.
        {"Test::nested",
         []() -> int {
             try {
                 throw std::runtime_error("Unable to download revision content.");
             } catch (...) {
                 std::throw_with_nested(std::runtime_error("Install failed."));
             }
         },
         "Install failed.\nCause: Unable to download revision content.",
         [](boost::future<int>& f) {
             try {
                 f.get();
                 ADD_FAILURE() << "no exception";
             } catch (const std::runtime_error& e) {
                 EXPECT_STREQ(e.what(), "Install failed.");
             }
         }},
        {"Test::foreign", []() -> int { throw 5; }, "unknown exception",
         [](boost::future<int>& f) {
             try {
                 f.get();
                 ADD_FAILURE() << "no exception";
             } catch (int value) {
                 EXPECT_EQ(value, 5);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        ActionScheduler scheduler;
        auto future = scheduler.scheduleFunction(c.job, c.name);
        drain(scheduler);  // the worker goes on after the failure
        c.check(future);
        // Exactly two records: a failed job gets an error record in place of the completion
        // record, not in addition to it.
        EXPECT_THAT(jobRecords(log),
                    ElementsAre("trace [schedule] Start of scheduled function '" + std::string(c.name) + "'",
                                "error [schedule] Cannot complete scheduled function '" + std::string(c.name) +
                                    "'. ActionScheduler got exception: " + c.failureText));
    }
}

TEST(ActionScheduler, AFailingActionIsLoggedAndTheWorkerGoesOn) {
    test::LogCapture log;
    ActionScheduler scheduler;
    scheduler.scheduleAction([] { throw std::logic_error("bad state"); }, "Test::same");
    // Throws a const char*, which is no std::exception, so the record reads "unknown exception"
    // and the text is not logged.
    scheduler.scheduleAction([] { throw "text"; }, "Test::same");
    scheduler.scheduleAction([] {}, "Test::same");
    drain(scheduler);
    EXPECT_THAT(
        jobRecords(log),
        ElementsAre(
            "trace [schedule] Start of scheduled action 'Test::same'",
            "error [schedule] Cannot complete scheduled action 'Test::same'. ActionScheduler got exception: bad state",
            "trace [schedule] Start of scheduled action 'Test::same'",
            "error [schedule] Cannot complete scheduled action 'Test::same'. ActionScheduler got exception: unknown "
            "exception",
            "trace [schedule] Start of scheduled action 'Test::same'",
            "trace [schedule] Successful completion of scheduled action 'Test::same'"));
}

TEST(ActionScheduler, DestructionFinishesTheRunningJobAndDropsTheQueuedOnes) {
    test::LogCapture log;
    auto scheduler = std::make_shared<ActionScheduler>();
    std::weak_ptr<ActionScheduler> weak = scheduler;
    Gate started;
    bool finished = false;
    scheduler->scheduleAction(
        [&] {
            started.open();
            // Runs on until the scheduler is being destroyed.
            const auto deadline = std::chrono::steady_clock::now() + kTimeout;
            while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            finished = true;
        },
        "Test::running");
    std::vector<boost::future<int>> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(scheduler->scheduleFunction([] { return 1; }, "Test::queued"));
    // Without this wait the reset could come before the job had started, and it would be dropped
    // like the queued ones.
    ASSERT_TRUE(started.wait());
    scheduler.reset();

    // A plain bool is enough because the destructor returns only after the running job has ended.
    EXPECT_TRUE(finished);
    EXPECT_FALSE(weak.lock());
    for (auto& f : queued) {
        ASSERT_TRUE(f.is_ready());
        EXPECT_THROW(f.get(), boost::broken_promise);
    }
    EXPECT_THAT(jobRecords(log),
                ElementsAre("trace [schedule] Start of scheduled action 'Test::running'",
                            "trace [schedule] Successful completion of scheduled action 'Test::running'"));
}

TEST(ActionScheduler, AnIdleSchedulerGoesAtOnceAndCannotBeLockedAfterwards) {
    auto scheduler = std::make_shared<ActionScheduler>();
    std::weak_ptr<ActionScheduler> weak = scheduler;
    // The lambda takes over the only strong reference, so the destructor runs on the async thread
    // and the future becomes ready once it has returned.
    auto destroyed = std::async(std::launch::async, [s = std::move(scheduler)]() mutable { s.reset(); });
    ASSERT_EQ(destroyed.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(weak.lock(), nullptr);
}

TEST(ActionScheduler, TheLastReferenceDroppedInsideAJobIsSafe) {
    test::LogCapture log;
    auto scheduler = std::make_shared<ActionScheduler>();
    std::weak_ptr<ActionScheduler> weak = scheduler;
    // Test and job share this outer pointer, so the job can clear the one strong reference to the
    // scheduler that lies inside it.
    auto holder = std::make_shared<std::shared_ptr<ActionScheduler>>(std::move(scheduler));
    Gate queuedBehind, done;
    auto behind = std::make_shared<boost::future<int>>();
    (*holder)->scheduleAction(
        [holder, &queuedBehind, &done] {
            // Holds the job until the test has queued the second one and no longer uses the
            // scheduler through holder.
            EXPECT_TRUE(queuedBehind.wait());
            holder->reset();  // the scheduler's destructor runs here, on its own worker
            // Uses a capture after the scheduler is gone, so the running closure must outlive the
            // scheduler's destructor.
            done.open();
        },
        "Test::dropsTheScheduler");
    *behind = (*holder)->scheduleFunction([] { return 1; }, "Test::behind");
    queuedBehind.open();
    ASSERT_TRUE(done.wait());
    ASSERT_EQ(behind->wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
    EXPECT_THROW(behind->get(), boost::broken_promise);
    EXPECT_FALSE(weak.lock());
    // Checks only for absence, because done opens inside the job and its own completion record may
    // not be written yet.
    EXPECT_THAT(jobRecords(log), Not(Contains(HasSubstr("Test::behind"))));
}

}  // namespace
}  // namespace bw::bm
