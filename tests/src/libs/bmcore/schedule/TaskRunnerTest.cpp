// The task-runner contract, checked on each implementation: the run loop's poster and the
// background worker.
#include "common/TaskRunner.h"

#include "bmcore/schedule/ActionScheduler.h"
#include "support/MainLoop.h"
#include "winsupport/WinRunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bw::bm {
namespace {

using utils::TaskRunner;
constexpr auto kTaskRunnerTimeout = std::chrono::seconds(30);

// The poster comes from the loop, so the loop has to be declared first: members are initialised in
// declaration order, and the poster is destroyed before the loop it posts to.
struct LoopRunner {
    test::MainLoopThread loop;
    BW::Winsupport::RunLoopPoster poster = loop.poster();
    const TaskRunner& runner() const { return poster; }
};

struct WorkerRunner {
    ActionScheduler scheduler;
    const TaskRunner& runner() const { return scheduler; }
};

template <typename R>
class TaskRunnerContract : public testing::Test {
protected:
    R impl;
    const TaskRunner& runner() const { return impl.runner(); }

    // Waits until every task posted before has run.
    void flush() {
        // The marker task goes in last and tasks run in posting order, so once it has fulfilled
        // the promise the earlier ones have finished.
        std::promise<void> done;
        auto future = done.get_future();
        ASSERT_TRUE(runner().post([&done] { done.set_value(); }));
        ASSERT_EQ(future.wait_for(kTaskRunnerTimeout), std::future_status::ready);
    }
};

using Implementations = testing::Types<LoopRunner, WorkerRunner>;
TYPED_TEST_SUITE(TaskRunnerContract, Implementations);

TYPED_TEST(TaskRunnerContract, TasksFromSeveralThreadsRunOneAtATimeOnTheRunnerInEachPostersOrder) {
    constexpr int kThreads = 4, kPerThread = 200;
    std::mutex mutex;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread::id> ranOn;
    std::atomic<int> running{0}, overlaps{0}, notCurrent{0}, currentOnPoster{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            if (this->runner().isCurrent()) ++currentOnPoster;
            for (int i = 0; i < kPerThread; ++i) {
                EXPECT_TRUE(this->runner().post([&, t, i] {
                    // fetch_add returns the value before the increment, so anything but 0 means
                    // another task is still between this line and its fetch_sub.
                    if (running.fetch_add(1) != 0) ++overlaps;
                    if (!this->runner().isCurrent()) ++notCurrent;
                    {
                        // The lock keeps the vectors intact even if a runner did overlap its
                        // tasks, so that the counters can report it.
                        std::lock_guard g(mutex);
                        seen[t].push_back(i);
                        ranOn.push_back(std::this_thread::get_id());
                    }
                    running.fetch_sub(1);
                }));
            }
        });
    }
    // All posters must have finished posting before the flush, or its marker could overtake later
    // tasks. After it, all 4 * 200 = 800 tasks have run.
    for (auto& p : posters) p.join();
    this->flush();
    EXPECT_FALSE(this->runner().isCurrent());
    EXPECT_EQ(currentOnPoster.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(notCurrent.load(), 0);
    std::lock_guard g(mutex);
    // Order is promised per poster only: each list must read 0, 1, ..., 199, while the posters may
    // interleave freely.
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread)) << "poster " << t;
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i) << "poster " << t;
    }
    for (auto id : ranOn) EXPECT_EQ(id, ranOn.front());
    EXPECT_NE(ranOn.front(), std::this_thread::get_id());
}

TYPED_TEST(TaskRunnerContract, TaskPostedFromATaskRunsAfterThePostingTaskReturnsAndOwnsItsCaptures) {
    std::vector<int> order;  // touched only on the runner
    auto owned = std::make_unique<int>(7);
    // A unique_ptr capture makes the task move-only, so post must take it without copying. The
    // lambda is mutable so that it can move the pointer on into the inner task.
    ASSERT_TRUE(this->runner().post([&, owned = std::move(owned)]() mutable {
        order.push_back(1);
        EXPECT_TRUE(this->runner().post([&, owned = std::move(owned)] { order.push_back(*owned); }));
        order.push_back(2);
    }));
    this->flush();
    this->flush();  // the inner task may have gone in after the first flush
    // A runner that ran the inner task inside post would give 1, 7, 2.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 7}));
}

TEST(TaskRunner, LoopPosterRefusesAfterTheLoopEndedAndDropsTheTaskOnTheCallersThread) {
    BW::Winsupport::RunLoopPoster poster;
    {
        test::MainLoopThread loop;
        poster = loop.poster();
    }
    struct Tracker {
        std::thread::id* destroyedOn;
        bool armed = true;
        explicit Tracker(std::thread::id* d) : destroyedOn(d) {}
        // Moving disarms the source, so only the last holder records the thread on which the
        // capture died.
        Tracker(Tracker&& o) noexcept : destroyedOn(o.destroyedOn) { o.armed = false; }
        ~Tracker() {
            if (armed) *destroyedOn = std::this_thread::get_id();
        }
    };
    std::thread::id destroyedOn;
    bool ran = false;
    // The refused task is destroyed without running, at the latest when this statement ends, so
    // destroyedOn is set before it is checked.
    EXPECT_FALSE(poster.post([&ran, t = Tracker(&destroyedOn)] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
    EXPECT_FALSE(poster.isCurrent());
    EXPECT_FALSE(BW::Winsupport::RunLoopPoster().isCurrent());
}

}  // namespace
}  // namespace bw::bm
