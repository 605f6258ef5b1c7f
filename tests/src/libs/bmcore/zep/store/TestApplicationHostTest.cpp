/*
 * Tests the host on its own: unit order and thread, holding and dropping, teardown with units
 * left, transactions and variable lookup. Units go in through the ApplicationHost that host()
 * returns, and results come back as futures or through the host's counters. Tests that need a unit
 * to stay queued hold the worker before pushing. The transaction test passes in a recording actor
 * to see which calls the coordinator makes.
 */
#include "TestApplicationHost.h"

#include <gtest/gtest.h>

#include <boost/thread/future.hpp>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bmcore/transactional/Actor.h"
#include "support/TestSupport.h"

namespace zep = bw::bm::zep;
namespace tx = bw::bm::transactional;

namespace {

// Writes each call down as text, such as "start 7", so one vector shows the order across
// transactions. The mutex covers both recording and reading, and calls() returns a copy that later
// calls don't change.
class RecordingActor : public tx::Actor {
public:
    void start(std::uint64_t id) override { record("start", id); }
    void commit(std::uint64_t id) override { record("commit", id); }
    void rollback(std::uint64_t id) override { record("rollback", id); }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void record(const char* what, std::uint64_t id) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::string(what) + " " + std::to_string(id));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The vectors need no lock: the worker alone writes them, and this thread reads them only after
// waitIdle() has seen the last unit finish under the host's mutex.
TEST(TestApplicationHost, RunsUnitsInQueueOrderOnItsOneWorker) {
    bw::test::TestApplicationHost testHost(bw::test::makeTempDir() / "journals");
    const auto host = testHost.host();
    std::vector<int> order;  // written on the worker only
    std::vector<std::thread::id> threads;
    std::vector<boost::future<int>> results;
    for (int i = 0; i < 20; ++i)
        results.push_back(host.pushTask([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            return i;
        }));
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(results[i].wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
        EXPECT_EQ(results[i].get(), i);
    }
    // A future becomes ready inside its unit, before the worker raises ran_. Without this wait all
    // 20 results could be in while ran() still says 19.
    ASSERT_TRUE(testHost.waitIdle());
    EXPECT_EQ(testHost.ran(), 20u);
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_EQ(threads[i], testHost.workerId());
    }
    EXPECT_NE(testHost.workerId(), std::this_thread::get_id());
}

TEST(TestApplicationHost, HeldUnitsWaitAndDroppedOnesBreakTheirPromise) {
    bw::test::TestApplicationHost testHost(bw::test::makeTempDir() / "journals");
    const auto host = testHost.host();
    // Holding before the first push keeps the worker from taking a unit, which makes the queue
    // count of 2 and the ran count of 0 certain.
    testHost.hold();
    auto first = host.pushTask([] { return 1; });
    auto second = host.pushTask([] { return 2; });
    ASSERT_TRUE(testHost.waitQueued(2));
    EXPECT_FALSE(first.is_ready());
    EXPECT_EQ(testHost.ran(), 0u);

    EXPECT_EQ(testHost.dropQueued(), 2u);
    for (auto* f : {&first, &second}) {
        ASSERT_TRUE(f->is_ready());
        EXPECT_THROW(f->get(), boost::broken_promise);
    }

    // Pushed while the host is still held: dropping empties the queue but neither lifts the hold
    // nor stops later units from running after release().
    auto third = host.pushTask([] { return 3; });
    testHost.release();
    ASSERT_EQ(third.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
    EXPECT_EQ(third.get(), 3);
}

TEST(TestApplicationHost, UnitsLeftAtTheEndAreDropped) {
    // Declared outside the block so that it outlives the host and can be checked afterwards.
    boost::future<int> left;
    {
        bw::test::TestApplicationHost testHost(bw::test::makeTempDir() / "journals");
        testHost.hold();
        left = testHost.host().pushTask([] { return 1; });
    }
    // No wait is needed, because the host's destructor drops the queue before it returns.
    ASSERT_TRUE(left.is_ready());
    EXPECT_TRUE(left.has_exception());
}

TEST(TestApplicationHost, TransactionsComeFromARealCoordinator) {
    const auto folder = bw::test::makeTempDir() / "journals";
    auto actor = std::make_shared<RecordingActor>();
    // The loader hands out the same actor the test keeps, so its record can be read here.
    tx::ActorLoaderList loaders{{"zep_deployment", tx::ActorLoader([actor] { return actor; })}};
    {
        bw::test::TestApplicationHost testHost(folder, {}, loaders);
        const auto host = testHost.host();
        auto committed = host.startTransaction();
        auto dropped = host.startTransaction();
        EXPECT_NE(committed.id(), dropped.id());
        committed.delegate("zep_deployment");
        dropped.delegate("zep_deployment");
        EXPECT_FALSE(std::filesystem::is_empty(folder));  // the journals live there
        committed.commit();
        // Taken before the move, as the expected text below still needs the id. The moved-to
        // transaction then ends uncommitted with its block, which is what produces the rollback
        // entry.
        const auto id = dropped.id();
        { auto gone = std::move(dropped); }
        EXPECT_EQ(actor->calls(), (std::vector<std::string>{
                                      "start " + std::to_string(committed.id()), "start " + std::to_string(id),
                                      "commit " + std::to_string(committed.id()), "rollback " + std::to_string(id)}));
    }
    // With no loaders given, starting a transaction fails with this message.
    bw::test::TestApplicationHost withoutActors(bw::test::makeTempDir() / "journals");
    EXPECT_EQ(bw::test::failureOf([&] { withoutActors.host().startTransaction(); }),
              "Not actors available for transaction");
}

TEST(TestApplicationHost, HostVariablesAreLookedUpByHostId) {
    bw::test::TestApplicationHost testHost(bw::test::makeTempDir() / "journals",
                                           {{"app-a", {{"host.install_dir", "/opt/a"}}}, {"app-b", {{"x", "y"}}}});
    const auto host = testHost.host();
    struct Case {
        zep::Requirements requirements;
        std::map<std::string, std::string> expected;
    };
    // Each Requirements has two maps, the user's values first. In the third case app-b stands in
    // the first and app-a in the second, so the variables of app-b are expected. An unknown id and
    // a missing one both give an empty map.
    const std::vector<Case> cases{
        {{{{"host.id", "app-a"}}, {}}, {{"host.install_dir", "/opt/a"}}},
        {{{}, {{"host.id", "app-b"}}}, {{"x", "y"}}},
        {{{{"host.id", "app-b"}}, {{"host.id", "app-a"}}}, {{"x", "y"}}},  // the user value wins
        {{{{"host.id", "unknown"}}, {}}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(host.hostVariables(c.requirements), c.expected);
}

}  // namespace
