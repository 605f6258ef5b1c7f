#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/TestSupport.h"

BM_TEST_CHILD(exitWith) { return std::atoi(args.at(0).c_str()); }

BM_TEST_CHILD(readsSandboxHome) {
    // The child sees the parent's sandbox, so files written by one are visible to the other.
    return bw::test::readFile(std::filesystem::path(std::getenv("HOME")) / "marker") == "x" ? 0 : 1;
}

TEST(TestSupport, SandboxHoldsEveryRoot) {
    const auto& box = bw::test::sandbox();
    ASSERT_FALSE(box.empty());
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "BM_SYSTEM_ROOT", "BM_RUNTIME_DIR"}) {
        SCOPED_TRACE(var);
        const char* v = std::getenv(var);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::string(v).rfind(box.string(), 0), 0u);
    }
}

TEST(TestSupport, ChildProcessesRunRegisteredFunctions) {
    bw::test::writeFile(std::filesystem::path(std::getenv("HOME")) / "marker", "x");
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("exitWith", {"7"})), 7);
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("readsSandboxHome")), 0);
}

// Run twice in one process by the test below; alone, as ctest runs it, it passes at once.
TEST(TestSupport, ATestSeesNoFileAnEarlierTestLeft) {
    const auto left = std::filesystem::path(std::getenv("HOME")) / "left-by-an-earlier-test";
    EXPECT_FALSE(std::filesystem::exists(left));
    bw::test::writeFile(left, "x");
}

TEST(TestSupport, TestsRunInOneProcessEachGetAFreshSandbox) {
    std::string out;
    EXPECT_EQ(bw::test::runTool({bw::test::selfExe().string(),
                                 "--gtest_filter=TestSupport.ATestSeesNoFileAnEarlierTestLeft", "--gtest_repeat=2"},
                                &out),
              0)
        << out;
}
