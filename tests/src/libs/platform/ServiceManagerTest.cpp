// The service dispatcher driven by the stand-in manager (a real process over a real socket), and
// console control handlers reached by real signals.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ConsoleControl.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/Win32Error.h"
#include "support/TestSupport.h"

namespace bw::platform {
namespace {

// ---- the test service

constexpr const char* kServiceName = "Brindle Test Service";

// Shared by the test service and the console handler. They run in separate child processes, so
// each starts with `gStop` false; it is never set back.
std::mutex gMutex;
std::condition_variable gCv;
bool gStop = false;     // guarded by gMutex
DWORD gExitCode = 0;    // set before the dispatcher starts
DWORD gCheckPoint = 1;  // service main thread and handler; guarded by gMutex
// Set by the service main before its first report, since `report` passes it on.
SERVICE_STATUS_HANDLE gHandle = nullptr;

// Sends one status. Pending states accept no controls and use up a check point; the others accept
// 0x105, printed as 261 by the manager. A full run therefore reports check points 1 (starting), 0
// (running), 2 (stopping) and 0 (stopped).
void report(DWORD state, DWORD exitCode, DWORD waitHint) {
    SERVICE_STATUS st;
    st.dwCurrentState = state;
    st.dwWin32ExitCode = exitCode;
    st.dwWaitHint = waitHint;
    st.dwControlsAccepted = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? 0 : 0x105;
    {
        std::lock_guard lock(gMutex);
        st.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : gCheckPoint++;
    }
    // Sent after the lock is released, so `gMutex` is not held while the status goes out.
    setServiceStatus(gHandle, &st);
}

// The context must be the non-null pointer given at registration. If it got lost on the way, every
// control would be answered with an error and the tests would notice.
DWORD handler(DWORD control, DWORD, void*, void* context) {
    if (!context) return ERROR_CALL_NOT_IMPLEMENTED;
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN: {
            // This must come before the lock below: `report` takes `gMutex` itself, and the mutex
            // is not recursive. It also puts the pending state ahead of the final one, because the
            // service main is not yet awake.
            report(SERVICE_STOP_PENDING, 0, 3000);
            std::lock_guard lock(gMutex);
            gStop = true;
            gCv.notify_all();
            return 0;
        }
        case SERVICE_CONTROL_INTERROGATE:
        case SERVICE_CONTROL_PRESHUTDOWN: return 0;
        default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void serviceMain(DWORD, char**) {
    // Static, so the pointer handed to the handler stays valid after this function returns.
    static int context = 1;
    gHandle = registerServiceCtrlHandlerEx(kServiceName, &handler, &context);
    if (!gHandle) return;
    report(SERVICE_START_PENDING, 0, 3000);
    report(SERVICE_RUNNING, 0, 0);
    std::unique_lock lock(gMutex);
    // The predicate covers a stop that arrives before the wait begins, as well as spurious
    // wake-ups.
    gCv.wait(lock, [] { return gStop; });
    // `report` locks `gMutex` again, so holding it here would deadlock.
    lock.unlock();
    report(SERVICE_STOPPED, gExitCode, 0);
}

// The argument is the code the service reports when it stops, not the exit code of the process.
// The process returns 0 once the dispatcher has run the service, and 40 if the dispatcher could
// not start.
BM_TEST_CHILD(test_service) {
    gExitCode = static_cast<DWORD>(std::stoul(args.at(0)));
    const SERVICE_TABLE_ENTRY table[] = {{kServiceName, &serviceMain}, {nullptr, nullptr}};
    return startServiceCtrlDispatcher(table) ? 0 : 40;
}

// ---- driving the stand-in manager

class Manager {
public:
    // Starts the manager tool with both ends piped: commands go to its input, and its output
    // reports what the service did.
    explicit Manager(std::vector<std::string> args) {
        SpawnOptions o;
        o.argv = {BM_SERVICEMANAGER_TOOL};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.stdinMode = StdioMode::Pipe;
        o.stdoutMode = StdioMode::Pipe;
        process_ = Process::spawn(o);
    }
    void send(const std::string& command) {
        const std::string line = command + "\n";
        ASSERT_EQ(::write(process_.stdinFd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The next line of output; empty when none comes within a generous time.
    std::string next() {
        // One read may bring several lines or part of one. After "A\nB" the call returns "A" and
        // keeps "B" until the rest arrives.
        for (;;) {
            const auto eol = buffer_.find('\n');
            if (eol != std::string::npos) {
                std::string line = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 1);
                return line;
            }
            pollfd p{process_.stdoutFd(), POLLIN, 0};
            // The 30 seconds apply to each wait for data, not to the whole line. Timeout and error
            // both end in an empty string, which then fails the caller's comparison.
            if (::poll(&p, 1, 30000) != 1) return {};
            char buf[512];
            const ssize_t n = ::read(process_.stdoutFd(), buf, sizeof buf);
            if (n <= 0) return {};
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    int wait() { return process_.wait(); }
    Process& process() { return process_; }

private:
    Process process_;
    std::string buffer_;
};

// What follows "--" is the program the manager starts: this test binary again, told to run the
// `test_service` child.
std::vector<std::string> serviceCommand(const std::string& exitCode) {
    return {"--", bw::test::selfExe().string(), "--bm-test-child=test_service", exitCode};
}

TEST(ServiceDispatcher, WithoutAManagerTheDispatcherFails) {
    ::unsetenv("BM_SERVICE_MANAGER_FD");
    ::unsetenv("NOTIFY_SOCKET");
    const SERVICE_TABLE_ENTRY table[] = {{kServiceName, &serviceMain}, {nullptr, nullptr}};
    EXPECT_EQ(startServiceCtrlDispatcher(table), 0);
    EXPECT_EQ(getLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // Registration needs a running dispatcher, so it fails here too, with an error of its own.
    EXPECT_EQ(registerServiceCtrlHandlerEx(kServiceName, &handler, nullptr), nullptr);
    EXPECT_EQ(getLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    SERVICE_STATUS st;
    EXPECT_EQ(setServiceStatus(nullptr, &st), 0);
}

TEST(ServiceDispatcher, StandInManagerDrivesTheStatesAndRelaysControls) {
    struct Case {
        const char* exitCode;
    } cases[] = {{"0"}, {"1066"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exitCode);
        Manager m(serviceCommand(c.exitCode));
        EXPECT_EQ(m.next(), std::string("REGISTER ") + kServiceName);
        // State 2 is the start-pending report, 4 running, 3 stop pending and 1 stopped, in the
        // order in which the service sends them.
        EXPECT_EQ(m.next(), "STATUS state=2 accepted=0 exit=0 specific=0 checkpoint=1 waithint=3000");
        EXPECT_EQ(m.next(), "STATUS state=4 accepted=261 exit=0 specific=0 checkpoint=0 waithint=0");
        m.send("interrogate");
        EXPECT_EQ(m.next(), "RESULT control=4 code=0");
        m.send("control 2");
        // The handler has no case for control 2, so its default answer, ERROR_CALL_NOT_IMPLEMENTED
        // (120), must travel back unchanged.
        EXPECT_EQ(m.next(), "RESULT control=2 code=120");
        m.send("stop");
        // Check point 2, because starting used 1 and the running report used none.
        EXPECT_EQ(m.next(), "STATUS state=3 accepted=0 exit=0 specific=0 checkpoint=2 waithint=3000");
        // The stop's result and the service's last report race: either may come first.
        std::multiset<std::string> last{m.next(), m.next()};
        // The handler wakes the service main and then returns, so its result and the final status
        // leave on different threads. A multiset compares the two lines without regard to order.
        EXPECT_EQ(last, (std::multiset<std::string>{"RESULT control=1 code=0",
                                                    std::string("STATUS state=1 accepted=261 exit=") + c.exitCode +
                                                        " specific=0 checkpoint=0 waithint=0"}));
        // Also 0 for the case with 1066: under this manager a service failure travels in the
        // status, not in the exit code.
        EXPECT_EQ(m.next(), "EXIT 0");
        EXPECT_EQ(m.wait(), 0);
    }
}

TEST(ServiceDispatcher, UnderSystemdSigtermStopsAndAFailedStopEndsNonZero) {
    const auto socket = bw::test::makeTempDir() / "svc.sock";
    struct Case {
        const char* exitCode;
        // A process exit status keeps 8 bits, so 1066 arrives as 42. The child itself would return
        // only 0 or 40, so this value has to come from the dispatcher.
        int processExit;
    } cases[] = {{"0", 0}, {"1066", 1066 & 0xFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exitCode);
        std::vector<std::string> args{"--systemd", "--socket", socket.string()};
        for (auto& a : serviceCommand(c.exitCode)) args.push_back(a);
        Manager m(args);
        EXPECT_EQ(m.next(), "NOTIFY READY=1 STATUS=Running");
        m.send("stop");
        EXPECT_EQ(m.next(), "NOTIFY STOPPING=1");
        // The full code is still told here, before the exit status cuts it down.
        EXPECT_EQ(m.next(), std::string("NOTIFY STATUS=Stopped ERRNO=") + c.exitCode);
        EXPECT_EQ(m.next(), "EXIT " + std::to_string(c.processExit));
        EXPECT_EQ(m.wait(), c.processExit);
    }
}

// ---- console control

std::atomic<long> gHandlerThread{0};
std::atomic<int> gEvent{-1};
std::atomic<bool> gHandles{true};

// Thread and event are stored before `gStop` is set under the lock, so the main thread finds both
// once it wakes. Returning 0 passes the event on to the default action, which ends the process.
int consoleHandler(DWORD type) {
    gHandlerThread = currentThreadId();
    gEvent = static_cast<int>(type);
    std::lock_guard lock(gMutex);
    gStop = true;
    gCv.notify_all();
    return gHandles ? 1 : 0;
}

// args: ready file, "handle" | "pass". Exit: 10 + event when handled on another thread.
BM_TEST_CHILD(console_program) {
    gHandles = args.at(1) == "handle";
    if (!setConsoleCtrlHandler(&consoleHandler, 1)) return 2;
    // Written only after the handler is installed. The parent waits for this file, because a
    // signal sent earlier would meet the default action.
    bw::test::writeFile(args.at(0), "ready");
    std::unique_lock lock(gMutex);
    gCv.wait(lock, [] { return gStop; });
    // 3 means the handler ran on the main thread, where it could not have waited for that thread's
    // work.
    if (gHandlerThread == currentThreadId()) return 3;
    return 10 + gEvent;
}

TEST(ConsoleControl, SignalsReachTheHandlerOnItsOwnThread) {
    struct Case {
        int signal;
        const char* mode;
        int exitCode;
    } cases[] = {
        {SIGINT, "handle", 10 + static_cast<int>(CTRL_C_EVENT)},
        {SIGQUIT, "handle", 10 + static_cast<int>(CTRL_BREAK_EVENT)},
        {SIGHUP, "handle", 10 + static_cast<int>(CTRL_CLOSE_EVENT)},
        {SIGTERM, "handle", 10 + static_cast<int>(CTRL_SHUTDOWN_EVENT)},
        {SIGINT, "pass", 128 + SIGINT},  // nobody handles it: the process ends
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        const auto ready = bw::test::makeTempDir() / "ready";
        auto child = bw::test::spawnChild("console_program", {ready.string(), c.mode});
        ASSERT_TRUE(bw::test::waitFor([&] { return std::filesystem::exists(ready); }));
        ASSERT_EQ(::kill(child.pid, c.signal), 0);
        EXPECT_EQ(bw::test::waitChild(child), c.exitCode);
    }
}

TEST(ConsoleControl, HandlersComeAndGo) {
    EXPECT_EQ(setConsoleCtrlHandler(nullptr, 1), 0);
    // Removing a handler that was never added fails, and so does removing it a second time below;
    // only a matching pair succeeds.
    EXPECT_EQ(setConsoleCtrlHandler(&consoleHandler, 0), 0);
    EXPECT_EQ(setConsoleCtrlHandler(&consoleHandler, 1), 1);
    EXPECT_EQ(setConsoleCtrlHandler(&consoleHandler, 0), 1);
    EXPECT_EQ(setConsoleCtrlHandler(&consoleHandler, 0), 0);
}

}  // namespace
}  // namespace bw::platform
