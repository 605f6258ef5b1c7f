#include "common/OwnedThreads.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace {

std::atomic<bool> g_ownedThreadsReleaseLate{false};

// Ended before the owner's stop (made after it): lets the late thread go only once main returned.
struct OwnedThreadsLateRelease {
    ~OwnedThreadsLateRelease() { g_ownedThreadsReleaseLate = true; }
};

}  // namespace

// One owned thread never returns; another is let go only after main returned and then writes a
// mark. The process must end (the first is left) and the mark must be there (the second was
// waited for).
BM_TEST_CHILD(owned_threads_at_exit) {
    bw::bm::utils::setOwnedThreadsExitWait(std::chrono::milliseconds(500));
    auto never = std::make_shared<std::promise<void>>();
    bw::bm::utils::startOwnedThread([future = never->get_future()] { future.wait(); });
    const std::string mark = args.at(0);
    bw::bm::utils::startOwnedThread([mark] {
        while (!g_ownedThreadsReleaseLate.load()) std::this_thread::yield();
        std::ofstream(mark) << "finished";
    });
    static OwnedThreadsLateRelease release;
    static auto* keep = new std::shared_ptr<std::promise<void>>(never);  // never set, never broken
    static_cast<void>(keep);
    return 0;
}

namespace bw::bm::utils {
namespace {

TEST(OwnedThreads, EndedThreadsLeaveTheCountAndWorkRunsOnAnotherThread) {
    const std::size_t before = runningOwnedThreads();
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> ranElsewhere{0};
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(startOwnedThread([opened, caller, &ranElsewhere] {
            opened.wait();
            if (std::this_thread::get_id() != caller) ++ranElsewhere;
        }));
    }
    EXPECT_EQ(runningOwnedThreads(), before + 3);
    gate.set_value();
    EXPECT_TRUE(test::waitFor([&] { return runningOwnedThreads() == before; }));
    EXPECT_EQ(ranElsewhere.load(), 3);
    // A failing work does not take its thread's owner down.
    ASSERT_TRUE(startOwnedThread([] { throw std::runtime_error("work failed"); }));
    EXPECT_TRUE(test::waitFor([&] { return runningOwnedThreads() == before; }));
}

TEST(OwnedThreads, ExitWaitsForAThreadThatEndsAndDoesNotHangOnOneThatNeverReturns) {
    const auto mark = test::makeTempDir("owned") / "mark";
    const test::ChildProcess child = test::spawnChild("owned_threads_at_exit", {mark.string()});
    ASSERT_GT(child.pid, 0);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
    ASSERT_GE(pidfd, 0);
    pollfd p{pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 30000);
    ::close(pidfd);
    if (ready != 1) ::kill(child.pid, SIGKILL);
    EXPECT_EQ(ready, 1) << "the child hung at exit";
    EXPECT_EQ(test::waitChild(child), 0);
    std::string text;
    std::ifstream(mark) >> text;
    EXPECT_EQ(text, "finished") << "the exit did not wait for the thread that ended";
}

}  // namespace
}  // namespace bw::bm::utils
