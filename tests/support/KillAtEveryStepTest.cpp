#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/KillAtEveryStep.h"
#include "support/TestSupport.h"

namespace {

// Set in the test process only: a forked child must start as a fresh one, without it.
int killLoopParentOnly = 0;

}  // namespace

// Writes one line per step it passes to args[0], killed at step args[1]; exits with args[2].
BM_TEST_CHILD(killLoopSteps) {
    bw::test::setKillStep(std::stol(args.at(1)));
    for (int i = 1; i <= 3; ++i) {
        bw::test::killStepPoint("step");
        std::FILE* out = std::fopen(args.at(0).c_str(), "a");
        std::fprintf(out, "passed %d\n", i);
        std::fclose(out);
    }
    return std::stoi(args.at(2));
}

// Exits with the parent-only value, and with 99 when its descriptor 3 (the forker's) is still open.
BM_TEST_CHILD(killLoopFresh) {
    if (::fcntl(3, F_GETFD) >= 0) return 99;
    return killLoopParentOnly;
}

// Waits until killed.
BM_TEST_CHILD(killLoopHangs) {
    for (;;) ::pause();
}

// Kills the process it was forked from, once the FIFO args[0] has a writer: the test opens it only
// after the forker has told it the child's pid, which a forker killed sooner could not.
BM_TEST_CHILD(killLoopKillsTheForker) {
    const int gate = ::open(args.at(0).c_str(), O_RDONLY | O_CLOEXEC);
    if (gate >= 0) ::close(gate);
    ::kill(::getppid(), SIGKILL);
    return 0;
}

TEST(ChildForker, ForkedChildrenRunRegisteredFunctionsAsFreshProcesses) {
    killLoopParentOnly = 5;
    bw::test::ChildForker forker;
    const std::filesystem::path log = bw::test::makeTempDir("forker") / "steps";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string log;
    };
    const Case cases[] = {
        {"killLoopSteps", {log.string(), "0", "0"}, 0, "passed 1\npassed 2\npassed 3\n"},
        {"killLoopSteps", {log.string(), "2", "0"}, 128 + SIGKILL, "passed 1\n"},
        {"killLoopSteps", {log.string(), "0", "4"}, 4, "passed 1\npassed 2\npassed 3\n"},
        {"killLoopFresh", {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + testing::PrintToString(c.args));
        std::filesystem::remove(log);
        const bw::test::ChildProcess child = forker.start(c.name, c.args);
        EXPECT_GT(child.pid, 0);
        EXPECT_NE(child.pid, ::getpid());
        EXPECT_EQ(forker.wait(), c.status);
        EXPECT_EQ(std::filesystem::exists(log) ? bw::test::readFile(log) : "", c.log);
    }
    // The pid is the child's own: the test can end it.
    const bw::test::ChildProcess hanging = forker.start("killLoopHangs");
    ASSERT_EQ(::kill(hanging.pid, SIGTERM), 0);
    EXPECT_EQ(forker.wait(), 128 + SIGTERM);
    EXPECT_THROW(forker.start("noSuchChild"), std::runtime_error);
}

TEST(KillAtEveryStep, RunsEachStepUntilOneFinishesAndChecksEveryRun) {
    const std::filesystem::path log = bw::test::makeTempDir("loop") / "steps";
    std::vector<std::string> seen;
    bw::test::KillLoop loop;
    loop.child = "killLoopSteps";
    loop.prepare = [&](long) { std::filesystem::remove(log); };
    loop.args = [&](long step) { return std::vector<std::string>{log.string(), std::to_string(step), "0"}; };
    loop.check = [&](long step, int status) {
        seen.push_back(std::to_string(step) + ":" + std::to_string(status) + ":" +
                       (std::filesystem::exists(log) ? bw::test::readFile(log) : ""));
    };
    EXPECT_EQ(bw::test::killAtEveryStep(loop), 4);
    const std::string killed = std::to_string(128 + SIGKILL);
    EXPECT_EQ(seen, (std::vector<std::string>{"1:" + killed + ":", "2:" + killed + ":passed 1\n",
                                              "3:" + killed + ":passed 1\npassed 2\n",
                                              "4:0:passed 1\npassed 2\npassed 3\n"}));
}

TEST(KillAtEveryStep, AnotherEndOrNoEndIsAFailure) {
    const std::filesystem::path log = bw::test::makeTempDir("loop") / "steps";
    struct Case {
        const char* name;
        std::string exitCode;
        long limit;
        const char* failure;
    };
    const Case cases[] = {
        {"an exit code of its own", "3", 400, "killLoopSteps ended with 3"},
        {"still killed at the limit", "0", 2, "killLoopSteps never finished within 2 steps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long checks = 0;
        bw::test::KillLoop loop;
        loop.child = "killLoopSteps";
        loop.limit = c.limit;
        loop.args = [&](long step) { return std::vector<std::string>{log.string(), std::to_string(step), c.exitCode}; };
        loop.check = [&](long, int) { ++checks; };
        long finished = -1;
        EXPECT_NONFATAL_FAILURE(finished = bw::test::killAtEveryStep(loop), c.failure);
        EXPECT_EQ(finished, 0);
        EXPECT_EQ(checks, c.limit == 2 ? 2 : 3);
    }
}

// A forker that died is an error the test sees, never a signal that ends the whole test program.
TEST(ChildForker, AForkerThatDiedIsAnError) {
    const std::filesystem::path gate = bw::test::makeTempDir("forker") / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    bw::test::ChildForker forker;
    forker.start("killLoopKillsTheForker", {gate.string()});
    // Read and write: the open does not wait for the child, and lets the child's own open return.
    const int writer = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_THROW(forker.wait(), std::runtime_error);
    ::close(writer);
    EXPECT_THROW(forker.start("killLoopSteps", {"unused", "0", "0"}), std::runtime_error);
}
