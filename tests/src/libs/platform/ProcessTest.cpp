#include "platform/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Environment.h"
#include "platform/KnownFolders.h"
#include "platform/Registry.h"
#include "platform/Win32Error.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

BM_TEST_CHILD(echo_args) {
    for (const auto& a : args) std::cout << '[' << a << ']';
    std::cout << "\nparent=" << ::getppid() << std::endl;
    return static_cast<int>(args.size());
}

BM_TEST_CHILD(wait_for_stdin) {
    std::string line;
    std::getline(std::cin, line);
    std::cerr << "got " << line << std::endl;
    return line == "stop" ? 0 : 3;
}

// Exits 1 when this process holds a descriptor of the file args[0], 0 when not.
BM_TEST_CHILD(holds_fd_to) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        if (fs::read_symlink(e.path(), ec) == fs::path(args.at(0))) return 1;
    }
    return 0;
}

namespace {

// A child that ends with `code` once every writer of `gate` closed. Called after fork(): only
// calls a forked child of a threaded process may make.
[[noreturn]] void processTestWaitAtGate(const std::vector<int>& writers, int gate, int code) {
    for (int fd : writers) ::close(fd);
    char c;
    while (::read(gate, &c, 1) < 0 && errno == EINTR) {}
    ::_exit(code);
}

}  // namespace

// The watched child A is reaped by another waiter and its pid goes to a new child B while the
// watch is busy; the watch then looks at A. Bit 0: it reported B's code as A's; bit 1: it reaped B.
BM_TEST_CHILD(watch_of_a_child_whose_pid_came_again) {
    return bw::test::runInNewPidNamespace([] {
        int gates[3][2];
        for (auto& g : gates)
            if (::pipe(g) != 0) return 10;
        const std::vector<int> writers{gates[0][1], gates[1][1], gates[2][1]};
        pid_t children[3];
        for (int i = 0; i < 3; ++i) {
            children[i] = ::fork();
            if (children[i] < 0) return 11;
            if (children[i] == 0) processTestWaitAtGate(writers, gates[i][0], i == 0 ? 7 : 0);
        }
        const pid_t a = children[0], busy = children[1], last = children[2];
        std::promise<void> busyEntered, lastReported;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> reportedForA{-100};
        if (!bw::platform::watchChild(busy,
                                      [&busyEntered, released](int) {
                                          busyEntered.set_value();
                                          released.wait();
                                      }) ||
            !bw::platform::watchChild(a, [&reportedForA](int code) { reportedForA = code; }) ||
            !bw::platform::watchChild(last, [&lastReported](int) { lastReported.set_value(); }))
            return 12;
        // The watch's thread is held in the report of `busy`.
        ::close(gates[1][1]);
        if (busyEntered.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) return 13;
        // A ends and another waiter reaps it; its pid goes to B, which ends unreaped.
        ::close(gates[0][1]);
        int status = 0;
        if (::waitpid(a, &status, 0) != a || !WIFEXITED(status) || WEXITSTATUS(status) != 7) return 14;
        if (!bw::test::setNextPid(a)) return bw::test::kNoPidNamespace;
        const pid_t b = ::fork();
        if (b == 0) ::_exit(42);
        if (b != a) return bw::test::kNoPidNamespace;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(b), &info, WEXITED | WNOWAIT) != 0) return 15;
        // The watch looks at A, then at `last` (readiness comes in order).
        release.set_value();
        ::close(gates[2][1]);
        if (lastReported.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) return 16;
        const bool stolenCode = reportedForA.load() == 42;
        const bool stolenChild = ::waitpid(b, &status, WNOHANG) != b;
        return (stolenCode ? 1 : 0) | (stolenChild ? 2 : 0);
    });
}

// The watch's wait fails: each watched child is reported lost (-1), unreaped, and no child is
// watched any more. Exit 0 when so.
BM_TEST_CHILD(child_watch_whose_wait_fails) {
    int gate[2];
    if (::pipe(gate) != 0) return 10;
    pid_t children[2];
    for (pid_t& child : children) {
        child = ::fork();
        if (child < 0) return 11;
        if (child == 0) processTestWaitAtGate({gate[1]}, gate[0], 0);
    }
    ::close(gate[0]);
    std::promise<int> codes[2];
    for (int i = 0; i < 2; ++i)
        if (!bw::platform::watchChild(children[i], [&codes, i](int code) { codes[i].set_value(code); })) return 12;
    bw::platform::failChildWatchWaitForTests(EBADF);
    for (auto& code : codes) {
        auto reported = code.get_future();
        if (reported.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return 1;
        if (reported.get() != -1) return 2;
    }
    if (bw::platform::watchChild(children[0])) return 3;
    // Left unreaped: their parent still gets their codes.
    ::close(gate[1]);
    for (pid_t child : children) {
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 4;
    }
    return 0;
}

// Whether the child `pid` of this process has been reaped (by anyone but this test).
static bool processTestReaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// After the watch gave up, a dropped Process is still reaped, whether its child is still running
// (args[0] "running") or has ended ("ended"). 1: the watch did not give up; 2: the child stayed a
// zombie.
BM_TEST_CHILD(dropped_process_after_the_watch_failed) {
    int first[2];
    if (::pipe(first) != 0) return 10;
    const pid_t watched = ::fork();
    if (watched < 0) return 11;
    if (watched == 0) processTestWaitAtGate({first[1]}, first[0], 0);
    ::close(first[0]);
    std::promise<int> lost;
    if (!bw::platform::watchChild(watched, [&lost](int code) { lost.set_value(code); })) return 12;
    bw::platform::failChildWatchWaitForTests(EBADF);
    if (lost.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) return 1;

    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return 13;
    bw::platform::SpawnOptions options;
    options.argv = {bw::test::selfExe().string(), "--bm-test-child=wait_for_stdin"};
    options.extraFds = {{gate[0], 0}};
    pid_t pid = -1;
    {
        bw::platform::Process child = bw::platform::Process::spawn(options);
        pid = child.pid();
        ::close(gate[0]);
        if (args.at(0) == "ended") {
            ::close(gate[1]);
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) return 14;
        }
    }
    if (args.at(0) == "running") ::close(gate[1]);
    const bool reaped = bw::test::waitFor([&] { return processTestReaped(pid); }, std::chrono::seconds(30));
    ::close(first[1]);
    ::waitpid(watched, nullptr, 0);
    return reaped ? 0 : 2;
}

// With no descriptor left for the watch's pidfd (the descriptor limit reached), a dropped Process
// whose child has ended is still reaped. (Only the ended child: the sanitizers' own checks need
// descriptors on the longer way of a running one.) 2: the child stayed a zombie.
BM_TEST_CHILD(dropped_process_without_a_descriptor_left) {
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return 10;
    bw::platform::SpawnOptions options;
    options.argv = {bw::test::selfExe().string(), "--bm-test-child=wait_for_stdin"};
    options.extraFds = {{gate[0], 0}};
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 11;
    pid_t pid = -1;
    {
        bw::platform::Process child = bw::platform::Process::spawn(options);
        pid = child.pid();
        ::close(gate[0]);
        ::close(gate[1]);
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) return 12;
        // Every descriptor below the limit is taken: no new one can be made.
        const int lowestFree = ::dup(0);
        if (lowestFree < 0) return 13;
        ::close(lowestFree);
        rlimit none = limit;
        none.rlim_cur = static_cast<rlim_t>(lowestFree);
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return 14;
        if (::dup(0) >= 0 || errno != EMFILE) return 15;
    }
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 16;
    return processTestReaped(pid) ? 0 : 2;
}

namespace bw::platform {
namespace {

TEST(ChildWatch, AProcessDroppedAfterTheWatchFailedLeavesNoZombie) {
    struct Case {
        const char* child;
        const char* state;
    };
    for (const Case& c : {Case{"dropped_process_after_the_watch_failed", "running"},
                          Case{"dropped_process_after_the_watch_failed", "ended"},
                          Case{"dropped_process_without_a_descriptor_left", "ended"}}) {
        SCOPED_TRACE(std::string(c.child) + " " + c.state);
        EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild(c.child, {c.state})), 0);
    }
}

// How many descriptors of `file` this process has open.
int fdsTo(const fs::path& file) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        if (fs::read_symlink(e.path(), ec) == file) ++n;
    }
    return n;
}

TEST(Process, ArgumentsPassExactlyWithoutAShell) {
    SpawnOptions o;
    o.argv = {
        bw::test::selfExe().string(), "--bm-test-child=echo_args", "two words", "$(touch pwned)", "a\"b", "", "ünï"};
    o.stdoutMode = StdioMode::Pipe;
    o.workingDirectory = bw::test::makeTempDir("cwd");
    Process p = Process::spawn(o);
    std::string out = p.readAllStdout();
    EXPECT_EQ(p.wait(), 5);
    EXPECT_EQ(p.wait(), 5);
    EXPECT_EQ(out, "[two words][$(touch pwned)][a\"b][][ünï]\nparent=" + std::to_string(::getpid()) + "\n");
    EXPECT_FALSE(fs::exists(*o.workingDirectory / "pwned"));
}

TEST(Process, EnumerationSeesChildWithParentAndImage) {
    SpawnOptions o;
    o.argv = {bw::test::selfExe().string(), "--bm-test-child=wait_for_stdin"};
    o.stdinMode = StdioMode::Pipe;
    o.stderrMode = StdioMode::Pipe;
    Process p = Process::spawn(o);
    ASSERT_TRUE(bw::test::waitFor([&] { return processImagePath(p.pid()) == bw::test::selfExe(); }));

    auto all = enumerateProcesses();
    auto find = [&](int pid) {
        return std::find_if(all.begin(), all.end(), [pid](const ProcessInfo& i) { return i.pid == pid; });
    };
    auto self = find(currentProcessId());
    auto child = find(p.pid());
    ASSERT_NE(self, all.end());
    ASSERT_NE(child, all.end());
    EXPECT_EQ(child->parentPid, currentProcessId());
    EXPECT_EQ(child->imagePath, bw::test::selfExe());
    EXPECT_EQ(child->name, bw::test::selfExe().filename().string());
    EXPECT_EQ(parentProcessId(p.pid()), currentProcessId());
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                               [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; }));

    EXPECT_EQ(p.waitFor(std::chrono::milliseconds(0)), std::nullopt);
    ASSERT_EQ(::write(p.stdinFd(), "stop\n", 5), 5);
    p.closeStdin();
    EXPECT_EQ(p.waitFor(std::chrono::seconds(30)), 0);
    EXPECT_EQ(p.readAllStderr(), "got stop\n");
    EXPECT_EQ(parentProcessId(p.pid()), std::nullopt);
}

int threadsOfThisProcess() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(Process, OneChildWatchReapsSeveralChildrenAndReportsEachCode) {
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    constexpr int kChildren = 5;
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {}
            ::_exit(10 + i);  // the gate closed: end with a code of our own
        }
        pids.push_back(pid);
    }
    ::close(gate[0]);
    const int threadsBefore = threadsOfThisProcess();
    std::vector<std::promise<int>> codes(kChildren);
    std::vector<std::future<int>> reported;
    for (int i = 0; i < kChildren; ++i) {
        reported.push_back(codes[i].get_future());
        ASSERT_TRUE(watchChild(pids[i], [&codes, i](int code) { codes[i].set_value(code); }));
    }
    // One watch for all of them, not a thread each; the watch may be the first user of its thread.
    EXPECT_LE(threadsOfThisProcess(), threadsBefore + 1);
    ::close(gate[1]);
    for (int i = 0; i < kChildren; ++i) {
        ASSERT_EQ(reported[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << "child " << i;
        EXPECT_EQ(reported[i].get(), 10 + i);
        int status = 0;
        EXPECT_EQ(::waitpid(pids[i], &status, WNOHANG), -1) << "child " << i << " was not reaped";
        EXPECT_EQ(errno, ECHILD);
    }
    EXPECT_FALSE(watchChild(pids[0])) << "an ended and reaped child cannot be watched";
}

TEST(Process, TheChildWatchReapsByThePidfdNeverANewProcessWithTheSamePid) {
    const int code = test::waitChild(test::spawnChild("watch_of_a_child_whose_pid_came_again"));
    if (code == test::kNoPidNamespace) GTEST_SKIP() << "pids cannot be made to come again here (not root)";
    EXPECT_EQ(code & 1, 0) << "the watch reported the new process's code for the child it watched";
    EXPECT_EQ(code & 2, 0) << "the watch reaped a new process that only had the watched child's pid";
    EXPECT_EQ(code & ~3, 0) << code;
}

TEST(Process, AChildWatchWhoseWaitFailsReportsEveryChildLostAndStops) {
    // 1: a child was never reported; 2: with another code than -1; 3: a child could still be
    // watched; 4: the watch reaped a child it gave up.
    EXPECT_EQ(test::waitChild(test::spawnChild("child_watch_whose_wait_fails")), 0);
}

TEST(Process, FailuresAndSignals) {
    SpawnOptions o;
    o.argv = {"/nonexistent/program"};
    try {
        Process::spawn(o);
        ADD_FAILURE() << "a missing program started";
    } catch (const Win32Error& e) {
        EXPECT_EQ(e.code(), ERROR_FILE_NOT_FOUND);
    }

    auto r = runProcess({"sh", "-c", "echo out; echo err >&2; exit 7"}, true, true);
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.output, "out\nerr\n");

    o.argv = {bw::test::selfExe().string(), "--bm-test-child=wait_for_stdin"};
    o.stdinMode = StdioMode::Pipe;
    Process p = Process::spawn(o);
    p.terminate(9);
    EXPECT_EQ(p.wait(), 128 + 9);
}

TEST(Process, BoundedReadStopsAtEndDeadlineOrLimit) {
    using namespace std::chrono_literals;
    struct Case {
        std::string script;
        std::size_t limit;
        Process::ReadEnd end;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"printf abc", 16, Process::ReadEnd::EndOfStream, "abc"},
        {"printf abcdef", 6, Process::ReadEnd::EndOfStream, "abcdef"},
        {"printf abcdefg; exec sleep 300", 6, Process::ReadEnd::TooLarge, "abcdef"},
        {"printf abc; exec sleep 300", 16, Process::ReadEnd::Deadline, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        SpawnOptions o;
        o.argv = {"/bin/sh", "-c", c.script};
        o.stdinMode = StdioMode::Null;
        o.stdoutMode = StdioMode::Pipe;
        o.newProcessGroup = true;
        Process p = Process::spawn(o);
        // Only the case that expects the deadline waits for it, once its output is in the pipe; the
        // others end long before their deadline.
        if (c.end == Process::ReadEnd::Deadline) {
            ASSERT_TRUE(bw::test::waitFor([&] {
                int n = 0;
                return ::ioctl(p.stdoutFd(), FIONREAD, &n) == 0 && n >= static_cast<int>(c.data.size());
            }));
        }
        auto start = std::chrono::steady_clock::now();
        auto r = p.readStdoutUntil(start + (c.end == Process::ReadEnd::Deadline ? 500ms : 60s), c.limit);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.data, c.data);
        if (c.end == Process::ReadEnd::EndOfStream) {
            EXPECT_EQ(p.wait(), 0);
        } else {
            EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
            p.killGroup();
            EXPECT_EQ(p.wait(), 128 + 9);
        }
    }
}

TEST(Process, GroupKillReachesAChildHoldingTheOutput) {
    using namespace std::chrono_literals;
    SpawnOptions o;
    // The grandchild keeps stdout open after its parent is gone.
    o.argv = {"/bin/sh", "-c", "sleep 300 & echo $!; wait"};
    o.stdinMode = StdioMode::Null;
    o.stdoutMode = StdioMode::Pipe;
    o.newProcessGroup = true;
    Process p = Process::spawn(o);
    // Short reads until the pid's line has come, however slowly the shell starts.
    std::string first;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (first.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        auto r = p.readStdoutUntil(std::chrono::steady_clock::now() + 100ms, 1024);
        first += r.data;
        ASSERT_EQ(r.end, Process::ReadEnd::Deadline);
    }
    const int grandchild = std::stoi(first);
    p.killGroup();
    EXPECT_EQ(p.wait(), 128 + 9);
    // Every writer is gone, so the stream ends well before this deadline.
    auto rest = p.readStdoutUntil(std::chrono::steady_clock::now() + 60s, 1024);
    EXPECT_EQ(rest.end, Process::ReadEnd::EndOfStream);
    EXPECT_TRUE(bw::test::waitFor([&] { return !bw::test::isAlive(grandchild); }));
}

// The pipes to a running child belong to its Process alone: a program started meanwhile holds none
// of them (else the first child would never see the end of its input).
TEST(Process, ChildrenInheritNoPipeOfAnotherChild) {
    SpawnOptions first;
    first.argv = {bw::test::selfExe().string(), "--bm-test-child=wait_for_stdin"};
    first.stdinMode = StdioMode::Pipe;
    first.stdoutMode = StdioMode::Pipe;
    first.stderrMode = StdioMode::Pipe;
    Process running = Process::spawn(first);
    const struct {
        const char* name;
        int fd;
    } pipes[] = {{"stdin", running.stdinFd()}, {"stdout", running.stdoutFd()}, {"stderr", running.stderrFd()}};
    for (const auto& pipe : pipes) {
        SCOPED_TRACE(pipe.name);
        ASSERT_GE(pipe.fd, 0);
        std::error_code ec;
        const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(pipe.fd), ec);
        ASSERT_FALSE(ec);
        SpawnOptions o;
        o.argv = {bw::test::selfExe().string(), "--bm-test-child=holds_fd_to", target.string()};
        Process child = Process::spawn(o);
        EXPECT_EQ(child.wait(), 0) << "the child inherited " << target;
    }
    ASSERT_EQ(::write(running.stdinFd(), "stop\n", 5), 5);
    running.closeStdin();
    EXPECT_EQ(running.readAllStdout(), "");
    EXPECT_EQ(running.readAllStderr(), "got stop\n");
    EXPECT_EQ(running.wait(), 0);
}

// A program started while another thread of this process reads one of the layer's files must not
// inherit that file. Each file is a FIFO, so the reader holds it open until the test writes.
TEST(Process, ChildrenInheritNoFileTheLayerIsReading) {
    struct Case {
        const char* name;
        fs::path file;
        std::function<void()> read;
    };
    const fs::path configHome = *getEnv("XDG_CONFIG_HOME", true);
    const Case cases[] = {
        {"registry document", registryFile(HKEY_CURRENT_USER),
         [] {
             HKEY k = nullptr;
             regOpenKeyEx(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &k);
         }},
        {"user folders", configHome / "user-dirs.dirs", [] { knownFolderPath(KnownFolder::Desktop); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.file.parent_path());
        fs::remove(c.file);
        ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0);
        std::thread reader(c.read);
        int writer = -1;  // opens once the reader has the FIFO open
        ASSERT_TRUE(bw::test::waitFor(
            [&] { return (writer = ::open(c.file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
        ASSERT_TRUE(bw::test::waitFor([&] { return fdsTo(c.file) == 2; }));  // the writer's and the reader's

        SpawnOptions o;
        o.argv = {bw::test::selfExe().string(), "--bm-test-child=holds_fd_to", c.file.string()};
        Process child = Process::spawn(o);
        EXPECT_EQ(child.wait(), 0) << "the child inherited the descriptor of " << c.file;

        ASSERT_EQ(::write(writer, "{}\n", 3), 3);
        ::close(writer);
        reader.join();
        fs::remove(c.file);
    }
}

TEST(Process, FileIdentityFollowsLinksNotNames) {
    auto dir = bw::test::makeTempDir("ident");
    bw::test::writeFile(dir / "a", "x");
    bw::test::writeFile(dir / "copy", "x");
    fs::create_hard_link(dir / "a", dir / "hard");
    fs::create_symlink(dir / "a", dir / "soft");
    EXPECT_TRUE(sameFile(dir / "a", dir / "hard"));
    EXPECT_TRUE(sameFile(dir / "a", dir / "soft"));
    EXPECT_TRUE(sameFile(dir / "a", dir / "." / "a"));
    EXPECT_FALSE(sameFile(dir / "a", dir / "copy"));
    EXPECT_FALSE(sameFile(dir / "a", dir / "missing"));
    EXPECT_EQ(fileIdentity(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace bw::platform
