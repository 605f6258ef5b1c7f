/*
 * Checks that work given to dispatchToUIThread runs on the main thread in posting order, and what
 * becomes of it when it throws or when there is no main loop. Most tests keep a MainLoopThread in
 * scope, post work, and wait with drain or a future before reading the plain variables that work
 * has written. An escaping exception goes to the log and to the hook from setFatalErrorHook; the
 * test that installs a hook clears it at its end, because the next one relies on there being none.
 */
#include "bmcore/config/MtDispatch.h"

#include "common/UiFriendlyException.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"
#include "winsupport/WinRunLoop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using testing::Contains;

namespace bw::bm {
namespace {

// An upper bound that turns a lost item into a failure instead of a hang; a passing run does not
// wait it out.
constexpr auto kTimeout = std::chrono::seconds(30);
// Starts the message in the log and the one given to the hook alike.
const std::string kPrefix = "An error occurred in Brindle Manager (tray agent): ";

using test::MainLoopThread;

TEST(MtDispatch, ItemsFromTwoThreadsRunOnTheMainThreadInTheirPostingOrder) {
    MainLoopThread main;
    std::vector<std::pair<int, int>> seen;  // main thread only
    // Atomic, unlike the vector, because it is raised exactly when an item runs on some other
    // thread.
    std::atomic<int> offMain{0};
    auto poster = [&](int thread) {
        // Each item takes the thread number and i by value, since both may have changed or gone by
        // the time it runs.
        for (int i = 0; i < 300; ++i)
            dispatchToUIThread([&, thread, i] {
                if (std::this_thread::get_id() != main.id()) ++offMain;
                seen.emplace_back(thread, i);
            });
    };
    std::thread a(poster, 0), b(poster, 1);
    // Both posters must have finished before the drain, or items posted after it would be missing
    // from the 600.
    a.join();
    b.join();
    ASSERT_TRUE(main.drain());
    EXPECT_EQ(offMain, 0);
    ASSERT_EQ(seen.size(), 600u);
    // Keeps one expected number per poster, so the two may interleave freely: (0,0), (1,0), (0,1)
    // passes, while (0,1) ahead of (0,0) fails.
    int next[2] = {0, 0};
    for (const auto& [thread, i] : seen) EXPECT_EQ(i, next[thread]++) << "thread " << thread;
}

TEST(MtDispatch, AnItemPostedOnTheMainThreadRunsAfterTheCurrentHandlerReturns) {
    MainLoopThread main;
    std::vector<std::string> events;  // main thread only until `done`
    // Shared by the outer and the inner item, so the promise outlives the handler that posts the
    // second one.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    dispatchToUIThread([&events, done] {
        events.push_back("handler begins");
        dispatchToUIThread([&events, done] {
            events.push_back("posted item");
            // Comes last in the item, because the test thread reads the events as soon as the
            // future is ready.
            done->set_value();
        });
        events.push_back("handler ends");
    });
    ASSERT_EQ(finished.wait_for(kTimeout), std::future_status::ready);
    // Running the inner item on the spot would put "posted item" before "handler ends".
    EXPECT_EQ(events, (std::vector<std::string>{"handler begins", "handler ends", "posted item"}));
}

TEST(MtDispatch, MoveOnlyWorkIsNeverCopied) {
    MainLoopThread main;
    auto promise = std::make_unique<std::promise<int>>();
    auto future = promise->get_future();
    // The captured unique_ptr makes the closure move-only, so a copy anywhere on the way would not
    // compile. This half passes a ready unique_function, the second half the bare lambda.
    functional::unique_function<void()> work([p = std::move(promise)] { p->set_value(7); });
    dispatchToUIThread(std::move(work));
    ASSERT_EQ(future.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(future.get(), 7);

    auto second = std::make_unique<std::promise<int>>();
    auto secondFuture = second->get_future();
    dispatchToUIThread([p = std::move(second)] { p->set_value(8); });
    ASSERT_EQ(secondFuture.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(secondFuture.get(), 8);
}

struct FailureCase {
    const char* name;
    // The flag picks the function type to post; just the empty-function case looks at it, as the
    // others post a lambda either way.
    std::function<void(bool viaUnique)> post;
    std::string message;
};

// The two-argument UiFriendlyException takes the technical text first and the user text second,
// whereas the message shows the user text first. The technical part is added when the two differ.
std::vector<FailureCase> failureCases() {
    return {
        {"user text equal to the technical text",
         [](bool) { dispatchToUIThread([] { throw utils::UiFriendlyException("Disk full"); }); },
         kPrefix + "Disk full"},
        {"user text and technical text differ",
         [](bool) { dispatchToUIThread([] { throw utils::UiFriendlyException("ENOSPC writing /x", "Disk full"); }); },
         kPrefix + "Disk full\nTechnical details:\nENOSPC writing /x"},
        {"standard exception", [](bool) { dispatchToUIThread([] { throw std::runtime_error("boom"); }); },
         kPrefix + "boom"},
        {"empty function",
         [](bool viaUnique) {
             // An empty function of either type must end in the same bad_function_call message,
             // not in a crash or in silence.
             if (viaUnique)
                 dispatchToUIThread(functional::unique_function<void()>());
             else
                 dispatchToUIThread(std::function<void()>());
         },
         kPrefix + std::bad_function_call().what()},
        {"not a standard exception", [](bool) { dispatchToUIThread([] { throw 42; }); }, kPrefix + "unknown exception"},
    };
}

TEST(MtDispatch, EscapingExceptionsAreLoggedAndReachTheFatalHook) {
    MainLoopThread main;
    std::vector<std::string> reported;  // main thread only
    std::atomic<int> offMain{0};
    // The hook refers to locals of this test, so it must not stay installed after they are gone.
    setFatalErrorHook([&](const std::string& message) {
        if (std::this_thread::get_id() != main.id()) ++offMain;
        reported.push_back(message);
    });
    for (bool viaUnique : {false, true}) {
        for (const auto& c : failureCases()) {
            SCOPED_TRACE(std::string(c.name) + (viaUnique ? " (move-only)" : ""));
            bw::test::LogCapture log;
            // Safe to touch from the test thread here, because the drain of the previous round has
            // left the main thread nothing to report.
            reported.clear();
            c.post(viaUnique);
            ASSERT_TRUE(main.drain());
            // Compares the whole list, so a second report of the same failure would be noticed
            // too.
            EXPECT_EQ(reported, std::vector<std::string>{c.message});
            EXPECT_THAT(log.lines(), Contains("error " + c.message));
        }
    }
    EXPECT_EQ(offMain, 0);
    setFatalErrorHook({});
}

TEST(MtDispatch, WithoutAHookAnEscapingExceptionIsOnlyLoggedAndTheLoopCarriesOn) {
    MainLoopThread main;
    for (const auto& c : failureCases()) {
        SCOPED_TRACE(c.name);
        bw::test::LogCapture log;
        c.post(false);
        bool ranAfter = false;
        // Queued behind the failing item, so it runs only if the loop has survived the exception.
        dispatchToUIThread([&] { ranAfter = true; });
        ASSERT_TRUE(main.drain());
        EXPECT_TRUE(ranAfter);
        EXPECT_THAT(log.lines(), Contains("error " + c.message));
    }
}

TEST(MtDispatch, WorkWithoutAMainLoopIsDroppedWithAWarning) {
    bw::test::LogCapture log;
    // The sole owner of this token moves into the work, so the weak pointer expires only once the
    // closure is destroyed. Work parked for a later loop would keep it alive.
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    dispatchToUIThread([&ran, t = std::move(token)] { ran = true; });
    EXPECT_TRUE(watch.expired()) << "the dropped work is released";
    EXPECT_FALSE(ran);
    EXPECT_TRUE(log.contains("warning [dispatch] There is no main run loop"));

    // A loop that has ended is no main loop either.
    { MainLoopThread ended; }
    // A fresh capture, so that the warning from the first part cannot satisfy the check for the
    // ended loop.
    bw::test::LogCapture after;
    dispatchToUIThread([] {});
    EXPECT_TRUE(after.contains("There is no main run loop"));
    uiThreadAPCFun(nullptr);  // a null item does nothing
}

}  // namespace
}  // namespace bw::bm
