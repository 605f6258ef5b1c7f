// The service road without systemd: the stand-in manager plays its part (listening socket as
// descriptor 3, LISTEN_PID, notify socket, SIGTERM) and the service adopts the socket for its class.
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "TestInterfaces.h"
#include "TestServer.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/com/Com.h"
#include "support/TestSupport.h"

namespace bw::platform::com::testing {
namespace {

// Runs one test binary in two roles: a client that drives the manager tool through pipes, and a
// child process that is the service. The child's dispatcher enters serviceMain, which registers
// the class, reports running and sleeps until handler sets gStop under gMutex. The test waits for
// the ready event, calls the object, writes a stop command and then checks the remaining events in
// order.
constexpr const char* kServiceName = "Brindle Test Service";
std::mutex gMutex;
std::condition_variable gCv;
bool gStop = false;  // guarded by gMutex
SERVICE_STATUS_HANDLE gHandle = nullptr;

void report(DWORD state, DWORD exitCode) {
    SERVICE_STATUS st;
    st.dwCurrentState = state;
    st.dwWin32ExitCode = exitCode;
    setServiceStatus(gHandle, &st);
}

DWORD handler(DWORD control, DWORD, void*, void*) {
    // Interrogate succeeds without a new report; other controls get 120, the Win32 code for a call
    // that is not implemented.
    if (control != SERVICE_CONTROL_STOP) return control == SERVICE_CONTROL_INTERROGATE ? 0 : 120;
    // Reported before gStop is set, so the pending state cannot follow the STOPPED that
    // serviceMain reports once it wakes.
    report(SERVICE_STOP_PENDING, 0);
    std::lock_guard lock(gMutex);
    gStop = true;
    gCv.notify_all();
    return 0;
}

void serviceMain(DWORD, char**) {
    gHandle = registerServiceCtrlHandlerEx(kServiceName, &handler, nullptr);
    if (!gHandle) return;
    report(SERVICE_START_PENDING, 0);
    coInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The service is a process of its own, so the registration made in the test body does not
    // reach it.
    registerTestInterfaces();
    DWORD cookie = 0;
    if (failed(
            coRegisterClassObject(CLSID_TestServer, testFactory(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie))) {
        report(SERVICE_STOPPED, 1);
        return;
    }
    // Running is reported only after the class object is registered, because the test takes
    // readiness as its cue to create an instance.
    report(SERVICE_RUNNING, 0);
    {
        std::unique_lock lock(gMutex);
        // The predicate covers a stop that arrives before the wait begins, as well as spurious
        // wake-ups.
        gCv.wait(lock, [] { return gStop; });
    }
    coRevokeClassObject(cookie);
    // The socket belongs to the init system: revoking leaves it in place.
    report(SERVICE_STOPPED, std::filesystem::exists(classEndpoint(CLSID_TestServer, true)) ? 0 : 2);
    coUninitialize();
}

BM_TEST_CHILD(com_service) {
    const SERVICE_TABLE_ENTRY table[] = {{kServiceName, &serviceMain}, {nullptr, nullptr}};
    return startServiceCtrlDispatcher(table) ? 0 : 40;
}

// The manager's next event (the service's own output, which shares the stream, is skipped).
std::string nextLine(Process& p, std::string& buffer) {
    for (;;) {
        const auto eol = buffer.find('\n');
        if (eol != std::string::npos) {
            std::string line = buffer.substr(0, eol);
            buffer.erase(0, eol + 1);
            // Both prefixes must stand at the start of the line; any other complete line is
            // dropped and the search goes on in what is left of the buffer.
            if (line.rfind("NOTIFY ", 0) == 0 || line.rfind("EXIT ", 0) == 0) return line;
            continue;
        }
        pollfd fd{p.stdoutFd(), POLLIN, 0};
        // The limit of 30 seconds applies to each wait for more output, not to the whole call. A
        // time-out, like end of stream below, gives an empty string, which fails the caller's
        // comparison.
        if (::poll(&fd, 1, 30000) != 1) return {};
        char buf[512];
        const ssize_t n = ::read(p.stdoutFd(), buf, sizeof buf);
        if (n <= 0) return {};
        // One read may end in mid-line or hold several lines; the caller's buffer keeps the rest
        // for the next call.
        buffer.append(buf, static_cast<std::size_t>(n));
    }
}

TEST(ComService, SocketStartedServiceServesTheClassAndStopsOnSigterm) {
    registerTestInterfaces();
    ASSERT_EQ(coInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    const std::string key = "Software\\Classes\\CLSID\\" + toString(CLSID_TestServer);
    HKEY k = nullptr;
    ASSERT_EQ(regCreateKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS, &k), 0);
    ASSERT_EQ(regSetValue(k, "LocalService", RegValue::sz(kServiceName)), 0);
    regCloseKey(k);

    // Nobody listens and a client never starts a service itself: it says so at once, not at the
    // end of the time-out.
    ComPtr<ITestSession> s;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(coCreateInstance(CLSID_TestServer, &s), CO_E_SERVER_EXEC_FAILURE);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));

    // The service computes the same path when it checks the socket file after revoking its class.
    const auto endpoint = classEndpoint(CLSID_TestServer, true);
    SpawnOptions o;
    o.argv = {
        BM_SERVICEMANAGER_TOOL,       "--systemd", "--socket", endpoint.string(), "--", bw::test::selfExe().string(),
        "--bm-test-child=com_service"};
    o.stdinMode = StdioMode::Pipe;
    o.stdoutMode = StdioMode::Pipe;
    Process manager = Process::spawn(o);
    std::string buffer;
    ASSERT_EQ(nextLine(manager, buffer), "NOTIFY READY=1 STATUS=Running");

    ASSERT_EQ(coCreateInstance(CLSID_TestServer, &s), S_OK);
    int out = 0;
    ASSERT_EQ(s->AddOne(6, &out), S_OK);
    EXPECT_EQ(out, 7);
    unsigned pid = 0;
    ASSERT_EQ(s->ServerPid(&pid), S_OK);
    // A different pid shows that the call was answered outside the manager's own process.
    EXPECT_NE(static_cast<int>(pid), manager.pid());
    // The proxy is released while the service still runs and before coUninitialize.
    s.reset();

    ASSERT_EQ(::write(manager.stdinFd(), "stop\n", 5), 5);
    EXPECT_EQ(nextLine(manager, buffer), "NOTIFY STOPPING=1");
    // ERRNO=0 also shows that the socket file outlived the revocation, since serviceMain would
    // otherwise report 2.
    EXPECT_EQ(nextLine(manager, buffer), "NOTIFY STATUS=Stopped ERRNO=0");
    EXPECT_EQ(nextLine(manager, buffer), "EXIT 0");
    EXPECT_EQ(manager.wait(), 0);
    coUninitialize();
}

}  // namespace
}  // namespace bw::platform::com::testing
