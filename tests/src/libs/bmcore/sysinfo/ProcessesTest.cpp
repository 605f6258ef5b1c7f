#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>

#include "bmcore/sysinfo/bwsysinfo.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = boost::filesystem;
using namespace bw::bm::sysinfo;

// Runs until the file named by its argument appears.
BM_TEST_CHILD(hold) {
    const fs::path release = args.at(0);
    return bw::test::waitFor([&] { return fs::exists(release); }, std::chrono::minutes(2)) ? 0 : 1;
}

BM_TEST_CHILD(identifier) {
    bw::test::writeFile(args.at(0), getMachineIdentifier());
    return 0;
}

TEST(ProcessesTest, FindsARunningChildByItsExecutableUntilItEnds) {
    // A copy of this program: its own file, so only the child can match it.
    const fs::path dir = bw::test::makeTempDir("procs").string();
    const fs::path exe = dir / "holder";
    fs::copy_file(bw::test::selfExe().string(), exe);
    fs::permissions(exe, fs::owner_all);
    const fs::path link = dir / "holder-link";
    fs::create_symlink(exe, link);
    const fs::path release = dir / "release";

    EXPECT_FALSE(isProcessRunning(exe));
    bw::platform::SpawnOptions options;
    options.argv = {exe.string(), "--bm-test-child=hold", release.string()};
    auto child = bw::platform::Process::spawn(options);
    const auto pid = static_cast<std::uint32_t>(child.pid());

    ASSERT_TRUE(bw::test::waitFor([&] { return isProcessRunning(exe); }));
    EXPECT_TRUE(isProcessRunning(link)) << "a link to the executable is the same file";
    EXPECT_TRUE(isProcessRunning(dir / "." / ".." / dir.filename() / "holder"));
    const auto pids = getRunningPIDs();
    EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<std::uint32_t>(::getpid())), pids.end());
    ASSERT_TRUE(pathByPID(pid).has_value());
    EXPECT_TRUE(fs::equivalent(*pathByPID(pid), exe));

    bw::test::writeFile(release.string(), "");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(isProcessRunning(exe));
    EXPECT_FALSE(isProcessRunning(link));
    EXPECT_FALSE(pathByPID(pid).has_value());
    EXPECT_FALSE(isProcessRunning(dir / "never-existed"));
}

TEST(ProcessesTest, MachineIdentifierIsTheSameInAnotherProcess) {
    const std::string mine = getMachineIdentifier();
    const fs::path out = fs::path(bw::test::makeTempDir("id").string()) / "id.txt";
    auto child = bw::test::spawnChild("identifier", {out.string()});
    ASSERT_EQ(bw::test::waitChild(child), 0);
    EXPECT_EQ(bw::test::readFile(out.string()), mine);
    EXPECT_EQ(getMachineIdentifier(), mine);
    EXPECT_EQ(mine.size() % 2, 0u);
    EXPECT_GT(mine.size(), 2u) << "the volume information is part of it";
}
