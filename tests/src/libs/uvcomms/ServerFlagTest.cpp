/*
 * Checks, from outside the owning process, that the event behind a ServerFlag is set while the
 * flag lives and is gone once its destructor has run or its owner was killed. Two child programs
 * do the outside work: hold_flag owns a flag, and probe_event opens the event by name and answers
 * through its exit code, which probe hands back to the tests. The tests share one event name, so
 * an event left over from one would upset the next.
 */
#include "uvcomms/ServerFlag.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/Synch.h"
#include "platform/Win32Error.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "uvcomms/PipeNames.h"

namespace bp = bw::platform;
namespace uc = bw::bm::uvcomms;

namespace {

std::string flagTrayEvent() { return uc::makeEventName("com.bw.core", "tray.socket"); }

// Exit 0 when the event args[0] is there and set, 1 when there is no such event, 2 when it is
// there but not set.
BM_TEST_CHILD(probe_event) {
    bp::HANDLE h = bp::openEvent(bp::SYNCHRONIZE, false, args.at(0).c_str());
    if (!h) return 1;
    // A timeout of zero only polls, so an unset event gives 2 at once instead of blocking.
    const bool set = bp::waitForSingleObject(h, 0) == bp::WAIT_OBJECT_0;
    bp::closeHandle(h);
    return set ? 0 : 2;
}

// Holds the flag args[0] until killed.
BM_TEST_CHILD(hold_flag) {
    uc::ServerFlag flag(args.at(0));
    if (!flag.valid()) return 10;
    ::pause();
    return 0;
}

int probe(const std::string& name) { return bw::test::waitChild(bw::test::spawnChild("probe_event", {name})); }

TEST(ServerFlag, OtherProcessesSeeItSetWhileItLives) {
    EXPECT_EQ(flagTrayEvent(), "com.bw.core-tray.socket");
    {
        uc::ServerFlag flag(flagTrayEvent());
        ASSERT_TRUE(flag.valid());
        EXPECT_EQ(probe(flagTrayEvent()), 0);
    }
    EXPECT_EQ(probe(flagTrayEvent()), 1);
}

TEST(ServerFlag, GoesWithAKilledProcess) {
    auto holder = bw::test::spawnChild("hold_flag", {flagTrayEvent()});
    // Wait until the child's event is visible, so that the kill hits a process that really holds
    // it.
    ASSERT_TRUE(bw::test::waitFor([] { return probe(flagTrayEvent()) == 0; }));
    ::kill(holder.pid, SIGKILL);
    EXPECT_EQ(bw::test::waitChild(holder), 128 + SIGKILL);
    EXPECT_EQ(probe(flagTrayEvent()), 1);
}

TEST(ServerFlag, CreationFailureIsReportedNotThrown) {
    bp::setNamedObjectFaultHook([](const std::string& name) -> bp::DWORD {
        return name.find("tray.socket") != std::string::npos ? bp::ERROR_ACCESS_DENIED : 0;
    });
    bw::test::LogCapture log;
    // Starts true, so that false at the end proves the constructor returned and valid() was asked.
    bool valid = true;
    EXPECT_EQ(bw::test::failureOf([&] {
                  uc::ServerFlag flag(flagTrayEvent());
                  valid = flag.valid();
              }),
              "no failure");
    // Emptied again so that later flags in this process can be created.
    bp::setNamedObjectFaultHook({});
    EXPECT_FALSE(valid);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"error Failed to create an Event object (ServerFlag); error code 5"});
    EXPECT_EQ(probe(flagTrayEvent()), 1);
}

}  // namespace
