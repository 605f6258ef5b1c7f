/*
 * Checks the loop thread from outside: where calls run and how their results or exceptions come
 * back, how pumpUntil evaluates a predicate and times out, and what remains once the loop has been
 * destroyed.
 */
#include "support/MainLoop.h"

#include "winsupport/WinRunLoop.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace bw::test {
namespace {

TEST(MainLoopThread, CallRunsOnTheMarkedLoopThreadAndReturnsOrRethrows) {
    MainLoopThread main;
    EXPECT_NE(main.id(), std::this_thread::get_id());
    // Both values are gathered on the loop's thread and compared on the test's.
    const auto where = main.call([] {
        return std::make_pair(std::this_thread::get_id(), BW::Winsupport::WinRunLoop::mainPoster().has_value());
    });
    EXPECT_EQ(where.first, main.id());
    EXPECT_TRUE(where.second);
    EXPECT_EQ(main.call([] { return std::string("value"); }), "value");
    EXPECT_THROW(main.call([]() -> int { throw std::out_of_range("x"); }), std::out_of_range);
}

TEST(MainLoopThread, PumpUntilChecksOnTheLoopThreadAfterEachTurn) {
    MainLoopThread main;
    int counter = 0;  // loop thread only
    std::thread::id checkedOn;
    // Queued ahead of the predicate; the captured locals outlive the loop's use of them because
    // the test waits below.
    for (int i = 0; i < 5; ++i) main.post([&] { ++counter; });
    EXPECT_TRUE(main.pumpUntil([&] {
        checkedOn = std::this_thread::get_id();
        return counter == 5;
    }));
    EXPECT_EQ(checkedOn, main.id());
    // A predicate that never holds gives false once its (short, on purpose) time-out passed.
    EXPECT_FALSE(main.pumpUntil([] { return false; }, std::chrono::milliseconds(50)));
    // Read through call() so that `counter` is touched by the loop's thread alone.
    EXPECT_EQ(main.call([&] { return counter; }), 5);
}

TEST(MainLoopThread, EndsAndUnmarksTheMainLoop) {
    BW::Winsupport::RunLoopPoster poster;
    {
        MainLoopThread main;
        // This copy outlives the loop, which lets the test see post() refuse work afterwards.
        poster = main.poster();
        EXPECT_TRUE(BW::Winsupport::WinRunLoop::mainPoster().has_value());
    }
    EXPECT_FALSE(BW::Winsupport::WinRunLoop::mainPoster().has_value());
    EXPECT_FALSE(poster.post([] {}));
}

}  // namespace
}  // namespace bw::test
