// The single-instance rule of the core program, across real processes: the first start owns the
// auto-reset event and watches it on its run loop; every later start signals it and ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/Synch.h"
#include "platform/Win32Error.h"
#include "support/ForeignUser.h"
#include "support/TestSupport.h"
#include "winsupport/WinRunLoop.h"

namespace bp = bw::platform;

namespace {

constexpr const char* kEventName = "BrindleManagerTrayEvt";

int countLines(const std::filesystem::path& file, const std::string& line) {
    std::ifstream in(file);
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
}

void appendLine(const std::filesystem::path& file, const std::string& line) {
    std::ofstream out(file, std::ios::app);
    out << line << std::endl;
}

}  // namespace

// The running instance: creates the event args[0] (exit 3 when it existed), watches it and writes
// "activated" to the file args[1] each time it is set. Runs until killed.
BM_TEST_CHILD(tray_first_instance) {
    bp::HANDLE e = bp::createEvent(nullptr, false, false, args.at(0).c_str());
    if (!e) return 10;
    if (bp::getLastError() == bp::ERROR_ALREADY_EXISTS) return 3;
    BW::Winsupport::WinRunLoop loop;
    loop.addHandle(e, [&](bp::HANDLE, bool) { appendLine(args.at(1), "activated"); });
    appendLine(args.at(1), "ready");
    return loop.run();
}

// Becomes uid 65534 with the runtime folder args[1], then creates the event args[0]: exit 0 when
// it was new, 2 when it existed, 10 when creating failed.
BM_TEST_CHILD(tray_instance_other_user) {
    ::setenv("BM_RUNTIME_DIR", args.at(1).c_str(), 1);
    if (!bw::test::becomeUserKeepingDacOverride(65534)) return 100;
    bp::HANDLE e = bp::createEvent(nullptr, false, false, args.at(0).c_str());
    if (!e) return 10;
    return bp::getLastError() == bp::ERROR_ALREADY_EXISTS ? 2 : 0;
}

TEST(SingleInstance, LaterStartsSignalTheRunningInstanceOnceEachAndAKilledOneFreesTheName) {
    auto log = bw::test::makeTempDir("instance") / "first.log";
    auto first = bw::test::spawnChild("tray_first_instance", {kEventName, log.string()});
    ASSERT_TRUE(bw::test::waitFor([&] { return countLines(log, "ready") == 1; }));

    for (int i = 1; i <= 3; ++i) {
        // "second_instance" (WinRunLoopTest.cpp) exits 0 after it found the event and set it.
        EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("second_instance", {kEventName})), 0);
        EXPECT_TRUE(bw::test::waitFor([&] { return countLines(log, "activated") >= i; })) << i;
        EXPECT_EQ(countLines(log, "activated"), i);
    }

    if (::geteuid() == 0) {
        // Another user's start, with its own runtime folder, is an instance of its own.
        auto theirs = bw::test::makeTempDir("their-run");
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
        EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("tray_instance_other_user", {kEventName, theirs.string()})),
                  0);
        EXPECT_EQ(countLines(log, "activated"), 3);
    }

    ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
    EXPECT_EQ(bw::test::waitChild(first), 128 + SIGKILL);
    // The next start finds no instance: "second_instance" exits 11 when it created the event.
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("second_instance", {kEventName})), 11);
    // And a new first instance takes the name.
    auto again = bw::test::spawnChild("tray_first_instance", {kEventName, log.string()});
    ASSERT_TRUE(bw::test::waitFor([&] { return countLines(log, "ready") == 2; }));
    ::kill(again.pid, SIGKILL);
    bw::test::waitChild(again);
}

TEST(SingleInstance, AccessDeniedGivesANullHandleAndLastErrorFive) {
    bp::setNamedObjectFaultHook([](const std::string& name) -> bp::DWORD {
        return name.find(kEventName) != std::string::npos ? bp::ERROR_ACCESS_DENIED : 0;
    });
    bp::setLastError(0);
    EXPECT_EQ(bp::createEvent(nullptr, false, false, kEventName), nullptr);
    EXPECT_EQ(bp::getLastError(), 5u);
    bp::setNamedObjectFaultHook({});
    bp::UniqueHandle h(bp::createEvent(nullptr, false, false, kEventName));
    EXPECT_TRUE(h);
    EXPECT_EQ(bp::getLastError(), 0u);
}
