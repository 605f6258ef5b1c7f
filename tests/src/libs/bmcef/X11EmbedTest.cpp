// The searches for the browser's windows, on an X server of the test's own: the runtime's stop ends
// them at once (an exit waits for their threads), and a search that gets no thread leaves no page
// waiting for it.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bmcef/CefApp.h"
#include "bmcef/RuntimeInternal.h"
#include "bmcef/X11Embed.h"
#include "common/OwnedThreads.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace bw::bmcef {
namespace {

using namespace std::chrono_literals;

// Far below the searches' own 20 s, far above what a stopped search takes.
constexpr auto kX11EmbedTestPrompt = 10s;

TEST(X11Embed, TheRuntimesStopEndsTheSearchesStillRunning) {
    test::XvfbServer xvfb;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    const std::size_t before = bm::utils::runningOwnedThreads();
    detail::Runtime rt(CefSettings(), nullptr);

    // A window that never comes: the embedding's search and the start window's both look on.
    auto embedding = std::make_shared<detail::X11Embedding>();
    embedding->pid = static_cast<int>(::getpid());
    // Shared with the search: a search that outlives the test (the fault) still has it.
    auto ended = std::make_shared<std::promise<void>>();
    auto endedFuture = ended->get_future();
    detail::startX11Embedding(embedding, "bm-embed-never", rt.searchCancel(), [ended] { ended->set_value(); });
    detail::withdrawX11Window(static_cast<int>(::getpid()), "bm-host-never", rt.searchCancel());
    EXPECT_FALSE(embedding->done.load());
    EXPECT_EQ(bm::utils::runningOwnedThreads(), before + 2);

    const auto stopping = std::chrono::steady_clock::now();
    rt.stop();
    ASSERT_EQ(endedFuture.wait_for(kX11EmbedTestPrompt), std::future_status::ready)
        << "the search ran on after the stop";
    EXPECT_TRUE(embedding->done.load());
    EXPECT_EQ(embedding->child.load(), 0u);
    EXPECT_TRUE(test::waitFor([&] { return bm::utils::runningOwnedThreads() == before; }, kX11EmbedTestPrompt))
        << "a search's thread is still running";
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, kX11EmbedTestPrompt);
}

TEST(X11Embed, ASearchWithoutAThreadLeavesNothingWaiting) {
    struct Case {
        const char* name;
        bm::utils::OwnedThreadStartFailure how;
    };
    const std::vector<Case> cases = {
        {"refused during the exit", bm::utils::OwnedThreadStartFailure::Refused},
        {"no thread from the system", bm::utils::OwnedThreadStartFailure::NoThread},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // The embedding's search and the start window's.
        bm::utils::failNextOwnedThreadStartsForTests(2, c.how);
        const std::size_t before = bm::utils::runningOwnedThreads();
        auto embedding = std::make_shared<detail::X11Embedding>();
        embedding->pid = static_cast<int>(::getpid());
        int doneCalls = 0;
        detail::startX11Embedding(embedding, "bm-embed-x", std::make_shared<std::atomic<bool>>(false),
                                  [&doneCalls] { ++doneCalls; });
        // The page waits for `done` before it loads: it is set, and told, at once.
        EXPECT_TRUE(embedding->done.load());
        EXPECT_EQ(doneCalls, 1);
        EXPECT_EQ(embedding->child.load(), 0u);
        EXPECT_TRUE(log.contains("[bmcef] The browser's window is not looked for: no thread for the search."));
        detail::withdrawX11Window(static_cast<int>(::getpid()), "bm-host", std::make_shared<std::atomic<bool>>(false));
        EXPECT_TRUE(log.contains("[bmcef] The browser's start window is not withdrawn: no thread for the search."));
        EXPECT_EQ(bm::utils::runningOwnedThreads(), before);
        bm::utils::failNextOwnedThreadStartsForTests(0, c.how);
    }
}

}  // namespace
}  // namespace bw::bmcef
