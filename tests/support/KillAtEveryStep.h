#pragma once
// Crash tests: a child process runs an operation and is killed with SIGKILL at its first step, then
// a new one at its second, and so on until one runs to its end; after each run the test recovers
// and checks that the state is exactly before or exactly after.
//
//     BM_TEST_CHILD(install_crash) {
//         bw::test::setKillStep(std::stol(args.at(0)));
//         transactional::setStepHook(&bw::test::killStepPoint);
//         ...
//     }
//     bw::test::KillLoop loop;
//     loop.child = "install_crash";
//     loop.args = [&](long step) { return std::vector<std::string>{std::to_string(step)}; };
//     loop.check = [&](long step, int status) { ... };
//     EXPECT_GT(bw::test::killAtEveryStep(loop), 0);
//
// The children are forks of one helper process started once for the loop (a fresh start of the
// test program that does nothing else), so each step pays for the operation only, not for
// starting and loading a program again; every child still starts from the same state as a
// freshly started one.
#include <functional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace bw::test {

// The step at which killStepPoint kills this process (counted from 1; 0: never), and the count
// of steps seen so far set back to zero.
void setKillStep(long step) noexcept;
// A step hook: counts the call and raises SIGKILL at the step set by setKillStep. Safe to call
// from any thread.
void killStepPoint(const char* where) noexcept;

// A process started once that forks the children asked of it. One child at a time.
class ChildForker {
public:
    ChildForker();
    ~ChildForker();
    ChildForker(const ChildForker&) = delete;
    ChildForker& operator=(const ChildForker&) = delete;

    // Forks a child that runs the registered function `name` (BM_TEST_CHILD) with `args`; its pid
    // is the child's, so that a test can signal it.
    ChildProcess start(const std::string& name, const std::vector<std::string>& args = {});
    // Waits for the child started last: its exit code, or 128 + signal number.
    int wait();

private:
    ChildProcess helper_;
    int socket_ = -1;
    bool running_ = false;
};

struct KillLoop {
    std::string child;                                        // registered with BM_TEST_CHILD
    std::function<std::vector<std::string>(long step)> args;  // its arguments, the step among them
    std::function<void(long step)> prepare;                   // in this process, before each run
    // In this process after each run, with the child's exit code: 0 (ran to its end) or
    // 128 + SIGKILL; anything else is a failure reported by the loop itself.
    std::function<void(long step, int status)> check;
    long firstStep = 1;
    long limit = 400;  // a loop reaching it fails: the operation never finished
};

// Runs the loop's child at each step from `firstStep` on until a run ends with 0; stops early at
// the first failed assertion. Returns the step that finished, 0 when none did.
long killAtEveryStep(const KillLoop& loop);

}  // namespace bw::test
