// The deployment service program end to end: the real program (with a recording install engine)
// started on demand by the raw client, or by the stand-in service manager, in the test's sandbox.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "BWDeployment_Win2/AsyncTask.h"
#include "BWDeployment_Win2/Engine.h"
#include "BWDeployment_Win2/LogForms.h"
#include "BWDeployment_Win2/ModuleObject.h"
#include "BWDeployment_Win2/Session.h"
#include "BWDeployment_Win2/UserLog.h"
#include "BWDeployment_Win2/authorization/Authorization.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "common/OwnedThreads.h"
#include "common/tarxzer/ArchiveWriter.h"
#include "deployment2/Interfaces.h"
#include "deployment2/bundle/DeploymentPlanJson.h"
#include "deployment2/bundle/ServiceArguments.h"
#include "deployment2/client/Service.h"
#include "deployment2/client/futuristic.h"
#include "deployment2/client/win/deployment.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/RuntimeDir.h"
#include "platform/Sid.h"
#include "platform/Synch.h"
#include "platform/UnixSocket.h"
#include "platform/com/Com.h"
#include "platform/com/Connection.h"
#include "support/ForeignUser.h"
#include "support/TestSupport.h"
#include "support/ThrowAwayUser.h"
#include "support/TreeSnapshot.h"
#include "winsupport/ComText.h"

#include "PackageTestSupport.h"
#include "TestSigningKey.h"

extern char** environ;

namespace bw::bm::deployment_service {
namespace {

namespace bp = bw::platform;
namespace com = bw::platform::com;
namespace fs = std::filesystem;
using bw::test::sandbox;
using bw::test::waitFor;

constexpr uid_t kOtherUid = 65534;

// The service's own configuration, root's as it must be to count.
void writeServiceConfiguration(const std::string& text) {
    const fs::path folder = bp::systemRoot() / "etc" / "brindle-manager";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    bw::test::writeFile(folder / "deployment.ini", text);
    ASSERT_EQ(::chmod((folder / "deployment.ini").c_str(), 0644), 0);
}

std::string groupName(gid_t gid) {
    const group* g = ::getgrgid(gid);
    return g ? g->gr_name : std::to_string(gid);
}

std::string readOrEmpty(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// A program started with posix_spawn (no shell), its output appended to a file.
struct Program {
    pid_t pid = -1;
    fs::path out;
    int stdinFd = -1;

    std::string output() const { return readOrEmpty(out); }
    bool has(const std::string& text) const { return output().find(text) != std::string::npos; }
    bool waitFor(const std::string& text, std::chrono::seconds t = std::chrono::seconds(60)) const {
        return bw::test::waitFor([&] { return has(text); }, t);
    }
    void send(const std::string& line) const {
        const std::string l = line + "\n";
        ASSERT_EQ(::write(stdinFd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The exit code when the program ends within `t`, else -1 (and it still runs).
    int waitWithin(std::chrono::seconds t) {
        int status = 0;
        pid_t done = 0;
        if (!bw::test::waitFor([&] { return (done = ::waitpid(pid, &status, WNOHANG)) != 0; }, t) || done != pid)
            return -1;
        if (stdinFd >= 0) ::close(stdinFd);
        stdinFd = -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Exit code, or 128 + signal.
    int wait() {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        if (stdinFd >= 0) ::close(stdinFd);
        stdinFd = -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

int g_outputs = 0;

// Standard error goes to `errors` (or the descriptor `errorsFd`) when one is given, else with the output.
Program start(const std::vector<std::string>& argv, bool withStdin = false, const fs::path& errors = {},
              int errorsFd = -1) {
    Program p;
    p.out = sandbox() / ("out-" + std::to_string(++g_outputs) + ".txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (withStdin) {
        EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (errorsFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errorsFd, 2);
    else if (errors.empty())
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&p.pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (withStdin) {
        ::close(pipeFds[0]);
        p.stdinFd = pipeFds[1];
    }
    return p;
}

// The raw client, its lines in a file of its own.
Program client(std::vector<std::string> steps) {
    Program p;
    p.out = sandbox() / ("client-" + std::to_string(++g_outputs) + ".txt");
    std::vector<std::string> argv{BM_DEPLOYMENT_CLIENT, "--out", p.out.string()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    Program run = start(argv);
    run.out = p.out;
    return run;
}

std::string runClient(std::vector<std::string> steps, int* exitCode = nullptr) {
    Program p = client(std::move(steps));
    const int rc = p.wait();
    if (exitCode) *exitCode = rc;
    return p.output();
}

fs::path userEndpoint() { return com::classEndpoint(deployment2::CLSID_BWDeploymentService2, false); }
fs::path machineEndpoint() { return com::classEndpoint(deployment2::CLSID_BWDeploymentService2, true); }
std::string serverLog() { return readOrEmpty(userEndpoint().string() + ".log"); }

// The class as a local server of the user, started on demand.
void registerOnDemand() {
    const std::string key =
        "Software\\Classes\\CLSID\\" + com::toString(deployment2::CLSID_BWDeploymentService2) + "\\LocalServer32";
    bp::HKEY k = nullptr;
    ASSERT_EQ(bp::regCreateKeyEx(bp::HKEY_CURRENT_USER, key.c_str(), bp::KEY_ALL_ACCESS, &k), 0);
    ASSERT_EQ(bp::regSetValue(k, "", bp::RegValue::multi({BM_DEPLOYMENT_PROGRAM})), 0);
    bp::regCloseKey(k);
}

// The class as the machine's service.
void registerAsService() {
    const std::string key = "Software\\Classes\\CLSID\\" + com::toString(deployment2::CLSID_BWDeploymentService2);
    bp::HKEY k = nullptr;
    ASSERT_EQ(bp::regCreateKeyEx(bp::HKEY_LOCAL_MACHINE, key.c_str(), bp::KEY_ALL_ACCESS, &k), 0);
    ASSERT_EQ(bp::regSetValue(k, "LocalService", bp::RegValue::sz("Brindle Works Deployment Service")), 0);
    bp::regCloseKey(k);
}

// The pid the client printed for its server.
long serverPidIn(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Server pid (\\d+)"))) return -1;
    return std::stol(m[1]);
}

bool processGone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// The system call that thread `tid` of `pid` is blocked in; -1 while it runs.
long blockedSyscall(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return in >> number ? number : -1;
}

// A thread of `pid` blocked in system call `number`, 0 when none is.
pid_t threadBlockedIn(pid_t pid, long number) {
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const pid_t tid = static_cast<pid_t>(std::stol(t.path().filename().string()));
        if (blockedSyscall(pid, tid) == number) return tid;
    }
    return 0;
}

// True while `sig` sent to the process is still waiting to be taken.
bool signalPending(pid_t pid, int sig) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("ShdPnd:", 0) != 0) continue;
        std::uint64_t mask = 0;
        std::istringstream(line.substr(7)) >> std::hex >> mask;
        return (mask >> (sig - 1)) & 1u;
    }
    return false;
}

// A FIFO that a test opens and closes for a client's gate; the test keeps a writer on it.
struct Gate {
    explicit Gate(const std::string& name) : path(sandbox() / name) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
    }
    ~Gate() {
        if (fd >= 0) ::close(fd);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    void open() const { ASSERT_EQ(::write(fd, "x", 1), 1); }
    fs::path path;
    int fd = -1;
};

// Sets an environment variable for the programs started while it lives.
struct ServiceTestEnvironment {
    ServiceTestEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ServiceTestEnvironment() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ServiceTestEnvironment(const ServiceTestEnvironment&) = delete;
    ServiceTestEnvironment& operator=(const ServiceTestEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

class DeploymentService : public ::testing::Test {
protected:
    void SetUp() override {
        registerOnDemand();
        ::setenv("BM_FAKE_ENGINE_LOG", engineLog().c_str(), 1);
        ::unsetenv("BM_FAKE_ENGINE_FAIL");
    }
    void TearDown() override {
        if (mutex_) bp::closeHandle(mutex_);
        // The server ends by itself once idle; wait so that no test leaves it behind.
        if (serverPid_ > 0) EXPECT_TRUE(waitFor([&] { return processGone(serverPid_); }, std::chrono::seconds(60)));
    }
    // The user's service mutex, as the core program makes it.
    void createServiceMutex() {
        mutex_ = bp::createMutex(nullptr, false, serviceMutexName(::geteuid()).c_str());
        ASSERT_NE(mutex_, nullptr);
    }
    void noteServer(const std::string& clientOutput) {
        const long pid = serverPidIn(clientOutput);
        if (pid > 0) serverPid_ = pid;
    }
    static fs::path engineLog() { return sandbox() / "engine.log"; }

    bp::HANDLE mutex_ = nullptr;
    long serverPid_ = -1;
};

// ---- Life of the server ----------------------------------------------------------------------

TEST_F(DeploymentService, ASessionLivesAndTheServerCoolsDownThenExits) {
    const std::string out = runClient({"immediate:7", "some:300000000", "expedite", "release"});
    noteServer(out);
    EXPECT_NE(out.find("immediate 0x0 70"), std::string::npos) << out;
    EXPECT_NE(out.find("some 0x0 -1294967296"), std::string::npos) << out;
    ASSERT_TRUE(waitFor([&] { return processGone(serverPid_); }, std::chrono::seconds(30)));
    const std::string log = serverLog();
    const auto c = log.find("(C) Locks: 1"), u = log.find("(U) Locks: 0"), cool = log.find("Cooldown"),
               end = log.find("Exiting");
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_TRUE(c < u && u < cool && cool < end) << log;
    EXPECT_NE(log.find("Session release"), std::string::npos) << log;
}

TEST_F(DeploymentService, AClientInTheCoolDownIsServedByTheSameProcessWhichLeavesTenSecondsLater) {
    const std::string first = runClient({"immediate:1"});
    noteServer(first);
    ASSERT_GT(serverPid_, 0) << first;
    ASSERT_TRUE(waitFor([] { return serverLog().find("Cooldown") != std::string::npos; }));
    const std::string second = runClient({"immediate:2"});
    EXPECT_EQ(serverPidIn(second), serverPid_) << second;
    const auto released = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return processGone(serverPid_); }, std::chrono::seconds(60)));
    const auto idle = std::chrono::steady_clock::now() - released;
    EXPECT_GE(idle, std::chrono::milliseconds(9000));
    const std::string log = serverLog();
    EXPECT_EQ(countOf(log, "(C) Locks: 1"), 2u) << log;
    EXPECT_EQ(countOf(log, "Cooldown"), 2u) << log;
    // After the first cool-down a new session brought the server back to its normal wait.
    EXPECT_LT(log.find("Cooldown"), log.find("Normal wait", log.find("Cooldown"))) << log;
}

TEST_F(DeploymentService, CtrlCInConsoleModeDisconnectsBothSessionsAndEnds) {
    Program a = client({"immediate:1", "hold"});
    ASSERT_TRUE(a.waitFor("Holding"));
    noteServer(a.output());
    Program b = client({"immediate:1", "hold"});
    ASSERT_TRUE(b.waitFor("Holding"));
    EXPECT_EQ(serverPidIn(b.output()), serverPid_);
    ASSERT_TRUE(waitFor([] { return serverLog().find("(C) Locks: 2") != std::string::npos; }));
    ASSERT_EQ(::kill(static_cast<pid_t>(serverPid_), SIGINT), 0);
    ASSERT_TRUE(waitFor([&] { return processGone(serverPid_); }));
    const std::string log = serverLog();
    EXPECT_NE(log.find("(U) Locks: 1"), std::string::npos) << log;
    EXPECT_NE(log.find("(U) Locks: 0"), std::string::npos) << log;
    EXPECT_EQ(log.find("Cooldown"), std::string::npos) << log;
    EXPECT_NE(log.find("Exiting"), std::string::npos) << log;
    // The server went: a new client starts a new one.
    const std::string again = runClient({"immediate:3", "expedite"});
    noteServer(again);
    EXPECT_NE(again.find("immediate 0x0 30"), std::string::npos) << again;
    ::kill(a.pid, SIGKILL);
    ::kill(b.pid, SIGKILL);
    a.wait();
    b.wait();
}

TEST_F(DeploymentService, ACreationWhileTheServerStopsIsRefusedAndServedByTheNextServer) {
    // A session kept by a call-back job (blocked on the user's mutex) holds the server in its stop.
    createServiceMutex();
    const fs::path marker = sandbox() / "held";
    auto holder = bw::test::spawnChild("hold_service_mutex", {marker.string()});
    ASSERT_TRUE(waitFor([&] { return fs::exists(marker); }));
    Program a = client({"usecallback:1", "hold"});
    ASSERT_TRUE(a.waitFor("Holding"));
    noteServer(a.output());
    ASSERT_GT(serverPid_, 0) << a.output();
    const long stopping = serverPid_;

    ASSERT_EQ(::kill(static_cast<pid_t>(stopping), SIGINT), 0);
    ASSERT_TRUE(waitFor([] { return serverLog().find("Session external connection RELEASE") != std::string::npos; }));
    // The stopping server refuses the creation (the activation keeps asking until a new server is there).
    Program b = client({"immediate:2", "expedite"});
    ASSERT_TRUE(waitFor([] {
        const std::string log = serverLog();
        return countOf(log.substr(log.find("Session external connection RELEASE")), "Requested IClassFactory") >= 2;
    })) << serverLog();
    EXPECT_FALSE(processGone(stopping));

    // The job gets the abandoned mutex, sees the stop and lets the session go: the server ends and
    // the waiting client is served by a new one.
    ::kill(holder.pid, SIGKILL);
    bw::test::waitChild(holder);
    EXPECT_EQ(b.wait(), 0);
    const std::string out = b.output();
    noteServer(out);
    EXPECT_NE(out.find("immediate 0x0 20"), std::string::npos) << out;
    EXPECT_NE(serverPid_, stopping) << out;
    ASSERT_TRUE(waitFor([&] { return processGone(stopping); }));
    const std::string log = serverLog();
    const std::string first = log.substr(0, log.find("Exiting"));
    EXPECT_NE(log.find("Exiting"), std::string::npos) << log;
    EXPECT_EQ(first.find("(C) Locks: 2"), std::string::npos) << log;
    ::kill(a.pid, SIGKILL);
    a.wait();
}

TEST_F(DeploymentService, AnExitRequestInTheCoolDownWithANewSessionDisconnectsIt) {
    // Started by hand it runs in console mode, its server loop on the main thread.
    Program server = start({BM_DEPLOYMENT_PROGRAM});
    ASSERT_TRUE(server.waitFor("Normal wait")) << server.output();
    const std::string first = runClient({"immediate:1"});
    EXPECT_EQ(serverPidIn(first), server.pid) << first;
    ASSERT_TRUE(server.waitFor("Cooldown")) << server.output();

    // The loop is held in its cool-down wait, so that a new session and an exit request are both
    // there when it looks again.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, server.pid, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, server.pid, nullptr, nullptr), 0);
    int stopped = 0;
    ASSERT_EQ(::waitpid(server.pid, &stopped, __WALL), server.pid);
    ASSERT_TRUE(WIFSTOPPED(stopped));
    Program b = client({"immediate:2", "hold"});
    ASSERT_TRUE(b.waitFor("Holding")) << b.output();
    EXPECT_EQ(serverPidIn(b.output()), server.pid) << b.output();
    // Ctrl+C: the console handler's thread has made the request once it waits for the next signal.
    const pid_t handler = threadBlockedIn(server.pid, SYS_rt_sigtimedwait);
    ASSERT_GT(handler, 0);
    ASSERT_EQ(::kill(server.pid, SIGINT), 0);
    ASSERT_TRUE(waitFor([&] {
        return !signalPending(server.pid, SIGINT) && blockedSyscall(server.pid, handler) == SYS_rt_sigtimedwait;
    }));
    ASSERT_EQ(::ptrace(PTRACE_DETACH, server.pid, nullptr, nullptr), 0);

    // The new session is disconnected before the end, not left behind.
    EXPECT_EQ(server.waitWithin(std::chrono::seconds(60)), 0);
    const std::string log = server.output();
    const auto second = log.find("(C) Locks: 1", log.find("Cooldown"));
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_EQ(log.find("Exit requested"), std::string::npos) << log;
    const auto gone = log.find("(U) Locks: 0", second);
    EXPECT_NE(gone, std::string::npos) << log;
    EXPECT_LT(gone, log.find("Exiting")) << log;
    ::kill(b.pid, SIGKILL);
    b.wait();
}

TEST(DeploymentModule, ACreationWithoutACallerIsRefused) {
    AppObject module;
    for (const IID& iid : {deployment2::IID_IDeploymentSession2, com::IID_IUnknown}) {
        void* out = &module;
        EXPECT_EQ(module.CreateInstance(nullptr, iid, &out), bp::E_ACCESSDENIED);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(module.createSession(), nullptr);
}

// ---- The task worker -------------------------------------------------------------------------

TEST_F(DeploymentService, AsyncCallReportsAHundredTimesThenCompletesAndRefusesASecondStart) {
    // The task is held at its first report until the second session has been refused, however long
    // that client takes to start; the service's answer limit is out of the way for as long.
    const ServiceTestEnvironment limit("BM_TEST_CLIENT_ANSWER_MS", "600000");
    createServiceMutex();
    const Gate firstReport("gate-first-report");
    Program a = client({"gate:progress:" + firstReport.path.string(), "async", "againincomplete", "wait", "expedite"});
    ASSERT_TRUE(a.waitFor("Gate closed")) << a.output();
    EXPECT_TRUE(a.has("ReportProgress 0 Worker progress...")) << a.output();
    noteServer(a.output());
    // A second session's start while the task runs: 5 and no completion.
    const std::string busy = runClient({"async"});
    EXPECT_NE(busy.find("AsyncCall 0x0 5 (ServiceBusy: another task is running)"), std::string::npos) << busy;
    EXPECT_EQ(busy.find("Complete"), std::string::npos) << busy;
    firstReport.open();
    ASSERT_EQ(a.wait(), 0) << a.output();
    const std::string out = a.output();
    EXPECT_NE(out.find("AsyncCall 0x0 0"), std::string::npos) << out;
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(countOf(out, "ReportProgress " + std::to_string(i) + " Worker progress...\n"), 2u) << i;
    // The start made inside the first Complete was accepted and completed in its turn.
    EXPECT_NE(out.find("AsyncCall in Complete 0x0 0"), std::string::npos) << out;
    EXPECT_EQ(countOf(out, "Complete 0 SUCCESS"), 2u) << out;
    EXPECT_LT(out.find("Complete 0 SUCCESS"), out.find("AsyncCall in Complete")) << out;
}

TEST_F(DeploymentService, WithoutTheUsersMutexATaskIsRefused) {
    const std::string out = runClient({"async", "expedite"});
    noteServer(out);
    // The client says what is missing, not a bare status.
    EXPECT_NE(out.find("AsyncCall 0x0 5 (ServiceBusy: nobody holds this user's service mutex"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Complete"), std::string::npos) << out;

    // Holding the mutex as the core program does, the client's task runs.
    int exitCode = -1;
    const std::string held = runClient({"mutex", "async", "wait", "expedite"}, &exitCode);
    noteServer(held);
    EXPECT_EQ(exitCode, 0) << held;
    EXPECT_NE(held.find("Mutex held"), std::string::npos) << held;
    EXPECT_NE(held.find("AsyncCall 0x0 0 (OK)"), std::string::npos) << held;
    EXPECT_NE(held.find("Complete 0 SUCCESS"), std::string::npos) << held;
}

// Holds the user's service mutex until killed.
BM_TEST_CHILD(hold_service_mutex) {
    bp::HANDLE h = bp::createMutex(nullptr, false, serviceMutexName(::geteuid()).c_str());
    if (!h || bp::waitForSingleObject(h, bp::INFINITE) != bp::WAIT_OBJECT_0) return 10;
    std::ofstream(args.at(0)) << "held";
    for (;;) ::pause();
}

TEST_F(DeploymentService, AMutexHeldElsewhereFailsTheTaskAndAnAbandonedOneIsTaken) {
    createServiceMutex();
    const fs::path marker = sandbox() / "held";
    auto holder = bw::test::spawnChild("hold_service_mutex", {marker.string()});
    ASSERT_TRUE(waitFor([&] { return fs::exists(marker); }));

    const std::string held = runClient({"async", "wait"});
    noteServer(held);
    EXPECT_NE(held.find("AsyncCall 0x0 0"), std::string::npos) << held;
    EXPECT_NE(held.find("Complete 6 ERROR: Service mutex already locked"), std::string::npos) << held;
    EXPECT_EQ(held.find("ReportProgress"), std::string::npos) << held;

    // Killed while holding it: the next task's wait is abandoned and the task runs normally.
    ::kill(holder.pid, SIGKILL);
    bw::test::waitChild(holder);
    const std::string taken = runClient({"async", "wait", "expedite"});
    EXPECT_NE(taken.find("Complete 0 SUCCESS"), std::string::npos) << taken;
}

TEST_F(DeploymentService, AClientKilledDuringATaskStopsItAndTheNextTaskIsAccepted) {
    createServiceMutex();
    Program a = client({"async", "hold"});
    ASSERT_TRUE(a.waitFor("ReportProgress 1 "));
    noteServer(a.output());
    ::kill(a.pid, SIGKILL);
    a.wait();
    ASSERT_TRUE(waitFor([] { return serverLog().find("(U) Locks: 0") != std::string::npos; }));
    const std::string log = serverLog();
    EXPECT_NE(log.find("Requested stop"), std::string::npos) << log;
    EXPECT_LT(log.find("Requested stop"), log.find("(U) Locks: 0")) << log;
    const std::string next = runClient({"async", "release"});
    EXPECT_NE(next.find("AsyncCall 0x0 0"), std::string::npos) << next;
    EXPECT_EQ(serverPidIn(next), serverPid_);
    // Expedite the end for the tear-down.
    runClient({"expedite"});
}

TEST_F(DeploymentService, ASessionLetGoDuringItsTaskWaitsForItsCompleteOnly) {
    createServiceMutex();
    const Gate completeA("gate-a"), progressB("gate-b");
    // A lets its session go while its task runs: the task stops, and A holds the Complete it gets.
    Program a = client({"gate:complete:" + completeA.path.string(), "async", "release", "wait"});
    ASSERT_TRUE(a.waitFor("Gate closed")) << a.output();
    noteServer(a.output());
    EXPECT_TRUE(a.has("Complete 6 INTERRUPTED")) << a.output();
    // The slot is free: B's task starts meanwhile, and B holds its first progress report.
    Program b = client({"gate:progress:" + progressB.path.string(), "async", "hold"});
    ASSERT_TRUE(b.waitFor("Gate closed")) << b.output();
    EXPECT_TRUE(b.has("AsyncCall 0x0 0")) << b.output();
    EXPECT_EQ(serverLog().find("(U) Locks: 1"), std::string::npos) << serverLog();

    // Once A's Complete returns, A's session goes, while B's task still runs.
    completeA.open();
    EXPECT_TRUE(waitFor([] { return serverLog().find("(U) Locks: 1") != std::string::npos; })) << serverLog();
    EXPECT_FALSE(b.has("Complete")) << b.output();
    EXPECT_EQ(a.waitWithin(std::chrono::seconds(60)), 0) << a.output();
    EXPECT_TRUE(a.has("Waited")) << a.output();

    progressB.open();
    ::kill(b.pid, SIGKILL);
    b.wait();
    ASSERT_TRUE(waitFor([] { return serverLog().find("(U) Locks: 0") != std::string::npos; })) << serverLog();
    runClient({"expedite"});
}

TEST_F(DeploymentService, UseCallbackReportsAHundredTimesThenCallsBack) {
    createServiceMutex();
    const std::string out = runClient({"usecallback:4", "waitcallback", "expedite"});
    noteServer(out);
    EXPECT_NE(out.find("UseCallback 0x0"), std::string::npos) << out;
    for (int i = 1; i <= 100; ++i)
        EXPECT_NE(out.find("CBProgressReport " + std::to_string(i) + "\n"), std::string::npos);
    EXPECT_NE(out.find("Callback 40"), std::string::npos) << out;
}

// ---- No thread for the work -------------------------------------------------------------------

// A call-back object of the test's own process: records the statuses of the Completes it gets.
class ServiceTestInProcessClient final : public deployment2::IDeploymentClient2 {
public:
    bp::HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == com::IID_IUnknown || iid == deployment2::IID_IDeploymentClient2) {
            *out = static_cast<deployment2::IDeploymentClient2*>(this);
            AddRef();
            return bp::S_OK;
        }
        *out = nullptr;
        return bp::E_NOINTERFACE;
    }
    bp::ULONG AddRef() override { return ++refs; }
    bp::ULONG Release() override { return --refs; }  // lives on its maker's stack
    bp::HRESULT Callback(int) override { return bp::S_OK; }
    bp::HRESULT CBProgressReport(int) override { return bp::S_OK; }
    bp::HRESULT ReportProgress(unsigned, deployment2::BSTR) override { return bp::S_OK; }
    // Waits while the Completes are held.
    bp::HRESULT Complete(unsigned status, deployment2::BSTR) override {
        std::unique_lock g(lock);
        released.wait(g, [this] { return !holding; });
        completions.push_back(status);
        return bp::S_OK;
    }
    std::size_t completed() {
        std::lock_guard g(lock);
        return completions.size();
    }
    void holdCompletes(bool hold) {
        {
            std::lock_guard g(lock);
            holding = hold;
        }
        released.notify_all();
    }

    std::atomic<bp::ULONG> refs{1};
    std::mutex lock;
    std::condition_variable released;
    bool holding = false;
    std::vector<unsigned> completions;
};

utils::OwnedThreadStartFailure serviceTestStartFailure(const std::string& name) {
    return name == "refused" ? utils::OwnedThreadStartFailure::Refused : utils::OwnedThreadStartFailure::NoThread;
}

// A session of this process's user, as a call of its own would make it.
Session* serviceTestSession(ModuleObject& module) {
    const com::detail::CallerScope caller(bp::PeerCredentials{::getpid(), ::geteuid(), ::getegid()});
    return module.createSession();
}

// Runs `call` on a thread of its own; a call that does not return in time ends this process with
// `hungCode` (a thread that waits for ever cannot be joined).
template <class R>
R serviceTestWithin(const std::function<R()>& call, int hungCode) {
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> result = promise->get_future();
    std::thread runner([promise, call] {
        try {
            promise->set_value(call());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fflush(nullptr);
        std::_Exit(hungCode);
    }
    runner.join();
    return result.get();
}

// What the children below try a job without a thread on: this user's service mutex held open, a
// session of this process's user and a call-back object of the test's own. `failure` is the
// child's exit code when a step failed (10: the mutex, 11: the session), else 0.
struct ServiceTestNoThreadSetUp {
    AppObject module;
    bp::HANDLE mutex = bp::createMutex(nullptr, false, serviceMutexName(::geteuid()).c_str());
    Session* session = mutex ? serviceTestSession(module) : nullptr;
    ServiceTestInProcessClient client;
    int failure = !mutex ? 10 : !session ? 11 : 0;
};

// args: refused|nothread. 1: the start hung; 2: it threw; 3: it claimed a start; 4: the next task
// was refused; 5: the next task did not complete; 6: its worker kept the client.
BM_TEST_CHILD(async_task_without_a_thread) {
    ServiceTestNoThreadSetUp setUp;
    if (setUp.failure != 0) return setUp.failure;
    Session* const session = setUp.session;
    ServiceTestInProcessClient& client = setUp.client;
    const auto body = [](const ProgressCallback&) -> TaskResult { return {deployment2::Status::OK, "ran"}; };
    utils::failNextOwnedThreadStartsForTests(1, serviceTestStartFailure(args.at(0)));
    bool started = true;
    try {
        started = serviceTestWithin<bool>([&] { return AsyncTaskStart(session, &client, body); }, 1);
    } catch (const std::exception&) {
        return 2;
    }
    if (started) return 3;
    // The slot was given back: the next task runs.
    if (!AsyncTaskStart(session, &client, body)) return 4;
    AsyncTaskWait(session);
    if (client.completed() != 1) return 5;
    // The worker lets go of the client (on this stack) just after its Complete.
    if (!waitFor([&] { return client.refs.load() == 1; })) return 6;
    session->Release();
    bp::closeHandle(setUp.mutex);
    return 0;
}

// args: refused|nothread, then the HRESULT expected (hex). 1: another answer; 2: the session kept a
// reference for a job that never runs.
BM_TEST_CHILD(call_back_job_without_a_thread) {
    ServiceTestNoThreadSetUp setUp;
    if (setUp.failure != 0) return setUp.failure;
    Session* const session = setUp.session;
    ServiceTestInProcessClient& client = setUp.client;
    utils::failNextOwnedThreadStartsForTests(1, serviceTestStartFailure(args.at(0)));
    const bp::HRESULT hr = session->UseCallback(4, &client);
    if (static_cast<std::uint32_t>(hr) != std::stoul(args.at(1), nullptr, 16)) return 1;
    // Only the caller's own reference is left.
    if (session->AddRef() != 2) return 2;
    session->Release();
    session->Release();
    bp::closeHandle(setUp.mutex);
    return 0;
}

// args: refused|nothread. 1: the server loop never ended; 2: it threw; 3: it ended with an error.
BM_TEST_CHILD(exit_without_a_thread_to_disconnect) {
    int code = 0;
    {
        AppObject module;
        Session* session = serviceTestSession(module);
        if (!session) return 11;
        utils::failNextOwnedThreadStartsForTests(1, serviceTestStartFailure(args.at(0)));
        module.requestExit();
        std::thread client([&] {
            // The client lets go of its session once the server began to exit.
            waitFor([&] { return module.isExiting(); });
            session->Release();
        });
        try {
            const auto serve = [&] {
                com::coInitializeEx(nullptr, com::COINIT_MULTITHREADED);
                const int result = module.run();
                com::coUninitialize();
                return result;
            };
            code = serviceTestWithin<int>(serve, 1) == 0 ? 0 : 3;
        } catch (const std::exception& e) {
            std::cerr << "The server loop failed: " << e.what() << std::endl;
            code = 2;
        }
        client.join();
    }
    return code;
}

// A session of user `uid`, as a call of that user's would make it.
Session* serviceTestSessionOf(ModuleObject& module, uid_t uid) {
    const com::detail::CallerScope caller(bp::PeerCredentials{::getpid(), uid, static_cast<gid_t>(uid)});
    return module.createSession();
}

// Refusals whose Completes their clients do not take, of this user and of another: each user has
// exactly four answers on their way, the refusals beyond get none (and hold no thread), and once
// its client took them the user is answered again. 1: threads grew with the refusals; 2: this
// user's answers; 3: the other user's; 4: the answers never arrived; 5: no answer after that.
BM_TEST_CHILD(refusals_whose_answers_are_not_taken) {
    ServiceTestNoThreadSetUp setUp;
    if (setUp.failure != 0) return setUp.failure;
    Session* const other = serviceTestSessionOf(setUp.module, ::geteuid() + 1);
    if (!other) return 11;
    ServiceTestInProcessClient& client = setUp.client;
    const auto threads = [] {
        const auto entries = fs::directory_iterator("/proc/self/task");
        return std::distance(fs::begin(entries), fs::end(entries));
    };
    client.holdCompletes(true);
    const auto before = threads();
    constexpr int kRefusals = 40;
    std::size_t mine = 0, theirs = 0;
    for (int i = 0; i < kRefusals; ++i) {
        if (AsyncTaskAnswer(setUp.session, &client, deployment2::Status::Error, "refused")) ++mine;
        if (AsyncTaskAnswer(other, &client, deployment2::Status::Error, "refused")) ++theirs;
    }
    const auto grown = threads() - before;
    client.holdCompletes(false);
    int code = grown >= kRefusals ? 1 : mine != 4 ? 2 : theirs != 4 ? 3 : 0;
    if (code == 0 && !waitFor([&] { return client.completed() == mine + theirs; })) code = 4;
    if (code == 0 &&
        !waitFor([&] { return AsyncTaskAnswer(setUp.session, &client, deployment2::Status::Error, "again"); }))
        code = 5;
    // The answers' threads let go of the client (on this stack) before it goes.
    waitFor([&] { return client.refs.load() == 1; }, std::chrono::seconds(60));
    other->Release();
    setUp.session->Release();
    bp::closeHandle(setUp.mutex);
    if (code != 0)
        std::cerr << "refusals_whose_answers_are_not_taken: " << code << " (" << mine << ", " << theirs << ", " << grown
                  << " threads)" << std::endl;
    return code;
}

// As root: the service mutex of user `uid`, made as that user in the folder the service made for
// it (through the sandbox, as a throw-away user passes); null when a step fails.
bp::HANDLE serviceTestMutexOf(uid_t uid) {
    ::chmod(sandbox().c_str(), 0711);
    if (::setegid(uid) != 0 || ::seteuid(uid) != 0) return nullptr;
    const bp::HANDLE mutex = bp::createMutex(nullptr, false, serviceMutexName(uid).c_str());
    if (::seteuid(0) != 0 || ::setegid(0) != 0) return nullptr;
    return mutex;
}

// What the children below share, as root: a session `a` of a user of no account and a session `b`
// of this process's user, the service mutexes of both held open, and a call-back object of the
// test's own. `failure` is the child's exit code when a step failed (10: a session, 11: a mutex),
// else 0.
struct ServiceTestTwoUsers {
    AppObject module;
    const uid_t other = 4200000 + static_cast<uid_t>(::getpid() % 100000);  // of no account
    Session* a = serviceTestSessionOf(module, other);
    Session* b = serviceTestSession(module);
    bp::HANDLE mine = a && b ? bp::createMutex(nullptr, false, serviceMutexName(0).c_str()) : nullptr;
    bp::HANDLE theirs = a && b ? serviceTestMutexOf(other) : nullptr;
    ServiceTestInProcessClient client;
    int failure = !a || !b ? 10 : !mine || !theirs ? 11 : 0;
    std::mutex orderLock;
    std::vector<std::string> order;

    ServiceTestTwoUsers() = default;
    ServiceTestTwoUsers(const ServiceTestTwoUsers&) = delete;
    ServiceTestTwoUsers& operator=(const ServiceTestTwoUsers&) = delete;
    ~ServiceTestTwoUsers() {
        if (mine) bp::closeHandle(mine);
        closeTheirMutex();
    }

    void closeTheirMutex() {
        if (theirs) bp::closeHandle(theirs);
        theirs = nullptr;
    }
    // A task that notes `name` in `order` as it starts, then waits for `until` when it is given.
    std::function<TaskResult(const ProgressCallback&)> task(std::string name, std::shared_future<void> until = {}) {
        return [this, name, until](const ProgressCallback&) -> TaskResult {
            {
                std::lock_guard g(orderLock);
                order.push_back(name);
            }
            if (until.valid()) until.wait();
            return {deployment2::Status::OK, name};
        };
    }
    // The tasks' threads let go of the client (on this stack) before the sessions go.
    void releaseSessions() {
        waitFor([&] { return client.refs.load() == 1; }, std::chrono::seconds(60));
        a->Release();
        b->Release();
    }
};

// As root. While another user's task runs, one user starts many tasks at once: one of them waits
// for its turn, the others are refused at once (a waiting start holds a thread of the service).
// 10: a session; 11: a mutex; 12: the running task; 13: the starts were not refused at once; 14:
// more than one waits; 15: the waiting one did not start in its turn.
BM_TEST_CHILD(many_starts_of_one_user_at_once) {
    ServiceTestTwoUsers users;
    if (users.failure != 0) return users.failure;
    Session* const running = users.a;
    Session* const mine = users.b;
    std::promise<void> end;
    const std::shared_future<void> ended = end.get_future().share();
    if (!AsyncTaskStart(running, &users.client, [ended](const ProgressCallback&) -> TaskResult {
            ended.wait();
            return {deployment2::Status::OK, "ran"};
        }))
        return 12;
    const auto quick = [](const ProgressCallback&) -> TaskResult { return {deployment2::Status::OK, "ran"}; };
    constexpr int kStarts = 20;
    std::atomic<int> started{0}, refused{0};
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i)
        starts.emplace_back([&] { ++(AsyncTaskStart(mine, &users.client, quick) ? started : refused); });
    int code = waitFor([&] { return refused.load() == kStarts - 1; }, std::chrono::seconds(10)) ? 0 : 13;
    if (code == 0 && AsyncTaskWaitingStarts() != 1) code = 14;
    end.set_value();
    for (auto& start : starts) start.join();
    if (code == 0 && started.load() != 1) code = 15;
    AsyncTaskWait(running);
    AsyncTaskWait(mine);
    users.releaseSessions();
    return code;
}

// As root. Another user's task opened a transaction and ended, so the worker keeps the turn for that
// user's commit (for as long as the test runs); root's start waits behind it. Then the user's
// service mutex is gone and its commit fails at its turn: root's start has the turn at once, not
// when its wait runs out. 10: a session; 11: a mutex; 12: the opening task; 13: root's start did
// not wait; 14: the failing commit started; 15: root's start waited on; 16: it was refused.
BM_TEST_CHILD(a_start_that_fails_at_its_turn) {
    ServiceTestTwoUsers users;
    if (users.failure != 0) return users.failure;
    Session* const failing = users.a;
    Session* const next = users.b;
    // Held past the wait of root's start: only the failed start can give the turn on in time.
    setAsyncTaskFinishHold(std::chrono::hours(1));
    const auto quick = [](const ProgressCallback&) -> TaskResult { return {deployment2::Status::OK, "ran"}; };
    if (!AsyncTaskStart(failing, &users.client, quick, TaskKind::Work, TaskStep::Opens)) return 12;
    AsyncTaskWait(failing);
    auto second = std::async(std::launch::async, [&] { return AsyncTaskStart(next, &users.client, quick); });
    int code = waitFor([] { return AsyncTaskWaitingStarts() == 1; }) ? 0 : 13;
    users.closeTheirMutex();
    if (code == 0 && AsyncTaskStart(failing, &users.client, quick, TaskKind::Work, TaskStep::Finishes)) code = 14;
    // Well before the 30 s after which a waiting start looks again by itself.
    if (code == 0 && second.wait_for(std::chrono::seconds(20)) != std::future_status::ready) code = 15;
    if (!second.get() && code == 0) code = 16;
    AsyncTaskWait(next);
    users.releaseSessions();
    if (code != 0) std::cerr << "a_start_that_fails_at_its_turn: " << code << std::endl;
    return code;
}

// As root. User A's execution ends while user B's new work waits for the worker: A's commit, sent
// once A has the execution's outcome, goes before B's work, which would otherwise hold the worker
// past A's wait; when A never commits, the turn it holds runs out for B. 10: a session; 11: a
// mutex; 12: A's execution; 13: B's start did not wait; 14: A's commit did not start in its turn;
// 15: the order; 16: B's start was refused; 17: B's start was refused after a turn that ran out.
BM_TEST_CHILD(a_transactions_finish_keeps_its_turn) {
    ServiceTestTwoUsers users;
    if (users.failure != 0) return users.failure;
    Session* const a = users.a;
    Session* const b = users.b;
    ServiceTestInProcessClient& client = users.client;
    std::promise<void> endExecution, releaseB;
    if (!AsyncTaskStart(a, &client, users.task("A executes", endExecution.get_future().share()), TaskKind::Work,
                        TaskStep::Opens))
        return 12;
    auto bStarted = std::async(std::launch::async, [&] {
        return AsyncTaskStart(b, &client, users.task("B works", releaseB.get_future().share()));
    });
    int code = waitFor([] { return AsyncTaskWaitingStarts() == 1; }) ? 0 : 13;
    endExecution.set_value();
    AsyncTaskWait(a);
    auto commitStarted = std::async(std::launch::async, [&] {
        return AsyncTaskStart(a, &client, users.task("A commits"), TaskKind::Work, TaskStep::Finishes);
    });
    if (code == 0 &&
        (commitStarted.wait_for(std::chrono::seconds(20)) != std::future_status::ready || !commitStarted.get()))
        code = 14;
    AsyncTaskWait(a);
    releaseB.set_value();
    if (!bStarted.get() && code == 0) code = 16;
    AsyncTaskWait(b);
    if (code == 0 && users.order != std::vector<std::string>{"A executes", "A commits", "B works"}) code = 15;
    // A's next execution is never finished: the turn it held runs out and B's waiting work has it.
    setAsyncTaskFinishHold(std::chrono::milliseconds(200));
    std::promise<void> endSecond;
    if (code == 0 && !AsyncTaskStart(a, &client, users.task("A executes again", endSecond.get_future().share()),
                                     TaskKind::Work, TaskStep::Opens))
        code = 12;
    auto bAgain =
        std::async(std::launch::async, [&] { return AsyncTaskStart(b, &client, users.task("B works again")); });
    if (code == 0 && !waitFor([] { return AsyncTaskWaitingStarts() == 1; })) code = 13;
    endSecond.set_value();
    if (!bAgain.get() && code == 0) code = 17;
    AsyncTaskWait(b);
    users.releaseSessions();
    if (code != 0) std::cerr << "a_transactions_finish_keeps_its_turn: " << code << std::endl;
    return code;
}

// As root. User A's execution opens a transaction while user B's new work waits; A's client goes
// before the execution ends, so no commit or rollback of it will come: B's work has the worker as
// soon as A's task ends, not when a turn kept for A (longer than B's wait here) runs out. 10: a
// session; 11: a mutex; 12: A's execution; 13: B's start did not wait; 14: B's start waited on
// after A's task ended; 15: it was refused.
BM_TEST_CHILD(a_task_whose_client_went_keeps_no_turn) {
    ServiceTestTwoUsers users;
    if (users.failure != 0) return users.failure;
    Session* const a = users.a;
    Session* const b = users.b;
    setAsyncTaskFinishHold(std::chrono::hours(1));
    std::promise<void> endExecution;
    const std::shared_future<void> ended = endExecution.get_future().share();
    a->AddConnection(com::EXTCONN_STRONG, 0);
    if (!AsyncTaskStart(
            a, &users.client,
            [ended](const ProgressCallback&) -> TaskResult {
                ended.wait();
                return {deployment2::Status::Error, "The client has gone: transaction 5 was stopped and rolled back."};
            },
            TaskKind::Work, TaskStep::Opens))
        return 12;
    auto bStarted = std::async(std::launch::async, [&] {
        return AsyncTaskStart(b, &users.client, [](const ProgressCallback&) -> TaskResult {
            return {deployment2::Status::OK, "B works"};
        });
    });
    int code = waitFor([] { return AsyncTaskWaitingStarts() == 1; }) ? 0 : 13;
    // A's client lets go of its session while the execution runs.
    auto gone = std::async(std::launch::async, [&] { a->ReleaseConnection(com::EXTCONN_STRONG, 0, 1); });
    waitFor([&] { return a->clientGone(); });
    endExecution.set_value();
    gone.get();
    // Well before the 30 s after which a waiting start gives up.
    if (code == 0 && bStarted.wait_for(std::chrono::seconds(20)) != std::future_status::ready) code = 14;
    if (!bStarted.get() && code == 0) code = 15;
    AsyncTaskWait(b);
    users.releaseSessions();
    if (code != 0) std::cerr << "a_task_whose_client_went_keeps_no_turn: " << code << std::endl;
    return code;
}

// As root. User A's execution ended and the worker keeps the turn for A's commit (longer than B's
// wait here); B's new work waits for it. The service stops: no new session, so no commit of A's,
// can come, and B's waiting start must not hold the stop back until the turn runs out. 10: a
// session; 11: a mutex; 12: A's execution; 13: B's start did not wait; 14: B's start still waited
// once the service was stopping; 15: the server loop failed.
BM_TEST_CHILD(a_held_turn_ends_when_the_service_stops) {
    int code = 0;
    {
        ServiceTestTwoUsers users;
        if (users.failure != 0) return users.failure;
        setAsyncTaskFinishHold(std::chrono::hours(1));
        const auto quick = [](const ProgressCallback&) -> TaskResult { return {deployment2::Status::OK, "ran"}; };
        if (!AsyncTaskStart(users.a, &users.client, quick, TaskKind::Work, TaskStep::Opens)) return 12;
        AsyncTaskWait(users.a);
        auto bStarted = std::async(std::launch::async, [&] { return AsyncTaskStart(users.b, &users.client, quick); });
        if (!waitFor([] { return AsyncTaskWaitingStarts() == 1; })) code = 13;
        users.module.requestExit();
        std::thread server([&] {
            com::coInitializeEx(nullptr, com::COINIT_MULTITHREADED);
            if (users.module.run() != 0) code = 15;
            com::coUninitialize();
        });
        // Well before the 30 s after which a waiting start gives up.
        if (bStarted.wait_for(std::chrono::seconds(20)) != std::future_status::ready && code == 0) code = 14;
        bStarted.get();
        AsyncTaskWait(users.b);
        users.releaseSessions();
        // The mutexes are closed as `users` goes, once the server loop has ended.
        server.join();
    }
    if (code != 0) std::cerr << "a_held_turn_ends_when_the_service_stops: " << code << std::endl;
    return code;
}

// As root. User A's task opens transaction 5 (or fails to) and the worker may keep the turn for its
// commit or rollback, for longer than any wait here. args[0] says what follows:
// - "failed": A's opening failed; "again": a second step of transaction 5 succeeded too (the turn
//   kept after the first: 200 ms). Either way no turn is kept now: B's start is served at once.
// - "STEP:ID" (STEP new, opens or finishes): while B's new work waits for the kept turn, A's next
//   task is that step of transaction ID; args[1] names who goes first ("A" or "B"). Only the commit
//   or rollback of transaction 5 has the kept turn; A's other work ends it, as A's commit is not next.
// 10: a session; 11: a mutex; 12: A's opening; 13: B did not wait; 14: a start not served within 20
// s; 15: a start refused; 16: the order.
BM_TEST_CHILD(what_a_kept_turn_serves) {
    ServiceTestTwoUsers users;
    if (users.failure != 0) return users.failure;
    Session* const a = users.a;
    Session* const b = users.b;
    const std::string scenario = args.at(0);
    const TaskTransaction five{TaskTransaction::Kind::Bundle, 5};
    setAsyncTaskFinishHold(scenario == "again" ? std::chrono::milliseconds(200) : std::chrono::hours(1));
    const auto opening = [&](const ProgressCallback&) -> TaskResult {
        {
            std::lock_guard g(users.orderLock);
            users.order.push_back("A opens");
        }
        return {scenario == "failed" ? deployment2::Status::Error : deployment2::Status::OK, "opened"};
    };
    if (!AsyncTaskStart(a, &users.client, opening, TaskKind::Work, TaskStep::Opens, five)) return 12;
    AsyncTaskWait(a);
    const auto served = [](std::future<bool>& start) {
        if (start.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return 14;
        return start.get() ? 0 : 15;
    };
    int code = 0;
    std::vector<std::string> expected;
    if (scenario == "failed" || scenario == "again") {
        setAsyncTaskFinishHold(std::chrono::hours(1));
        if (scenario == "again" &&
            !AsyncTaskStart(a, &users.client, users.task("A again"), TaskKind::Work, TaskStep::Opens, five))
            code = 12;
        auto bStarted =
            std::async(std::launch::async, [&] { return AsyncTaskStart(b, &users.client, users.task("B works")); });
        if (code == 0) code = served(bStarted);
        expected = scenario == "again" ? std::vector<std::string>{"A opens", "A again", "B works"}
                                       : std::vector<std::string>{"A opens", "B works"};
    } else {
        const std::string step = scenario.substr(0, scenario.find(':'));
        const TaskTransaction next{TaskTransaction::Kind::Bundle, std::stoll(scenario.substr(scenario.find(':') + 1))};
        const TaskStep nextStep = step == "finishes" ? TaskStep::Finishes
                                  : step == "opens"  ? TaskStep::Opens
                                                     : TaskStep::New;
        auto bStarted =
            std::async(std::launch::async, [&] { return AsyncTaskStart(b, &users.client, users.task("B works")); });
        if (!waitFor([] { return AsyncTaskWaitingStarts() == 1; })) code = 13;
        auto aStarted = std::async(std::launch::async, [&] {
            return AsyncTaskStart(a, &users.client, users.task("A " + step), TaskKind::Work, nextStep, next);
        });
        const int aServed = served(aStarted);
        const int bServed = served(bStarted);
        if (code == 0) code = aServed != 0 ? aServed : bServed;
        expected = args.at(1) == "A" ? std::vector<std::string>{"A opens", "A " + step, "B works"}
                                     : std::vector<std::string>{"A opens", "B works", "A " + step};
    }
    AsyncTaskWait(a);
    AsyncTaskWait(b);
    users.releaseSessions();
    if (code == 0 && users.order != expected) code = 16;
    if (code != 0) std::cerr << "what_a_kept_turn_serves " << scenario << ": " << code << std::endl;
    return code;
}

// An install engine that notes each call in `order`; an uninstallation waits for `until`.
class ServiceTestOrderEngine final : public InstallEngine {
public:
    ServiceTestOrderEngine(ServiceTestTwoUsers& users, std::shared_future<void> until)
            : users_(users), until_(std::move(until)) {}
    void startTransaction(std::int64_t id) override { note("start " + std::to_string(id)); }
    void commitTransaction(std::int64_t id, const EngineProgress&) override { note("commit " + std::to_string(id)); }
    void rollbackTransaction(std::int64_t id, const EngineProgress&) override {
        note("rollback " + std::to_string(id));
    }
    bool verifyPackage(int, std::uint64_t, const std::string&, const std::string&) override { return false; }
    void installPackage(std::int64_t id, const fs::path&, const std::string&, const std::vector<std::string>&,
                        const StringMap&, const StringMap&, const EngineProgress&) override {
        note("install " + std::to_string(id));
    }
    void uninstallPackage(std::int64_t id, const std::string&, const std::vector<std::string>&, const StringMap&,
                          const EngineProgress&) override {
        note("uninstall " + std::to_string(id));
        until_.wait();
    }

private:
    void note(std::string what) {
        std::lock_guard g(users_.orderLock);
        users_.order.push_back(std::move(what));
    }
    ServiceTestTwoUsers& users_;
    std::shared_future<void> until_;
};

// As root. Root's install-engine transaction 5 through the session's own calls: its start, an
// uninstallation that outlasts any turn kept after the start and ends while user A's new work
// waits, then its commit. The commit follows the change it commits: it goes before A's work. 10: a
// session; 11: a mutex; 12: a step of transaction 5 refused; 13: A's start did not wait; 14: the
// commit was not served within 20 s; 15: A's start refused; 16: the order.
BM_TEST_CHILD(an_engine_transactions_commit_follows_its_change) {
    ServiceTestTwoUsers users;
    if (users.failure != 0) return users.failure;
    Session* const a = users.a;
    Session* const b = users.b;
    std::promise<void> endUninstall;
    const std::shared_future<void> uninstallEnds = endUninstall.get_future().share();
    setEngineFactory([&users, uninstallEnds](const boost::property_tree::ptree&) {
        return std::make_unique<ServiceTestOrderEngine>(users, uninstallEnds);
    });
    int code = 0;
    unsigned status = 0;
    // Whatever turn the start keeps has run out before its change ends, as after a long one.
    setAsyncTaskFinishHold(std::chrono::milliseconds(0));
    if (b->TransactionStartAsync(5, &users.client, &status) != bp::S_OK ||
        status != static_cast<unsigned>(deployment2::Status::OK))
        return 12;
    AsyncTaskWait(b);
    setAsyncTaskFinishHold(std::chrono::hours(1));
    if (b->UninstallPackage(BW::Winsupport::toBSTR("product").get(), nullptr, nullptr, &users.client, &status) !=
            bp::S_OK ||
        status != static_cast<unsigned>(deployment2::Status::OK))
        code = 12;
    auto aStarted =
        std::async(std::launch::async, [&] { return AsyncTaskStart(a, &users.client, users.task("A works")); });
    if (code == 0 && !waitFor([] { return AsyncTaskWaitingStarts() == 1; })) code = 13;
    endUninstall.set_value();
    AsyncTaskWait(b);
    auto committed = std::async(std::launch::async, [&] {
        unsigned rc = 0;
        return b->TransactionCommitAsync(5, &users.client, &rc) == bp::S_OK &&
               rc == static_cast<unsigned>(deployment2::Status::OK);
    });
    if (committed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) code = code == 0 ? 14 : code;
    if (!committed.get() && code == 0) code = 12;
    AsyncTaskWait(b);
    if (!aStarted.get() && code == 0) code = 15;
    AsyncTaskWait(a);
    users.releaseSessions();
    if (code == 0 && users.order != std::vector<std::string>{"start 5", "uninstall 5", "commit 5", "A works"})
        code = 16;
    if (code != 0) {
        std::cerr << "an_engine_transactions_commit_follows_its_change: " << code << ":";
        for (const std::string& step : users.order) std::cerr << " [" << step << "]";
        std::cerr << std::endl;
    }
    return code;
}

// The commit of an install-engine transaction goes before another user's work that waited while
// the transaction's change ran, however long that took.
TEST(DeploymentServiceTurns, AnEngineTransactionsCommitFollowsItsChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's service mutex";
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("an_engine_transactions_commit_follows_its_change", {})), 0);
}

// A transaction's commit goes before another user's new work that waited while it executed.
TEST(DeploymentServiceTurns, ATransactionsCommitGoesBeforeAnotherUsersNewWork) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's service mutex";
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("a_transactions_finish_keeps_its_turn", {})), 0);
}

// A task whose client has gone keeps no turn for a commit that cannot come.
TEST(DeploymentServiceTurns, ATaskWhoseClientWentKeepsNoTurn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's service mutex";
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("a_task_whose_client_went_keeps_no_turn", {})), 0);
}

// A stopping service keeps no turn for a commit that can no longer come.
TEST(DeploymentServiceTurns, AHeldTurnEndsWhenTheServiceStops) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's service mutex";
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("a_held_turn_ends_when_the_service_stops", {})), 0);
}

// A refused user's answers hold no more of the service than a few threads, however many refusals
// its client leaves untaken.
TEST(DeploymentServiceTurns, AUsersUntakenRefusalsHoldFewThreads) {
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("refusals_whose_answers_are_not_taken", {})), 0);
}

// One user's many starts at once while another user's task runs: one waits, the rest are refused.
TEST(DeploymentServiceTurns, OneStartOfAUserWaitsForItsTurn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's service mutex";
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("many_starts_of_one_user_at_once", {})), 0);
}

// A start that fails when its turn comes hands the turn to the next waiter at once.
TEST(DeploymentServiceTurns, AStartThatFailsAtItsTurnPassesItOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's service mutex";
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("a_start_that_fails_at_its_turn", {})), 0);
}

// The turn kept after an opening serves only that transaction's commit or rollback, once, and only
// after an opening that succeeded.
TEST(DeploymentServiceTurns, AKeptTurnServesOnlyTheCommitOrRollbackOfWhatItsOpeningOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's service mutex";
    const std::vector<std::vector<std::string>> cases{{"failed"},          {"again"},      {"finishes:5", "A"},
                                                      {"finishes:6", "B"}, {"new:5", "B"}, {"opens:7", "B"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.front());
        EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("what_a_kept_turn_serves", c)), 0);
    }
}

TEST(DeploymentServiceWithoutAThread, TheWorkIsRefusedCleanlyAndNothingWaitsForIt) {
    struct Case {
        const char* child;
        std::vector<std::string> args;
    };
    const std::string stopping = "80080008", outOfMemory = "8007000e";
    for (const Case& c :
         {Case{"async_task_without_a_thread", {"refused"}}, Case{"async_task_without_a_thread", {"nothread"}},
          Case{"call_back_job_without_a_thread", {"refused", stopping}},
          Case{"call_back_job_without_a_thread", {"nothread", outOfMemory}},
          Case{"exit_without_a_thread_to_disconnect", {"refused"}},
          Case{"exit_without_a_thread_to_disconnect", {"nothread"}}}) {
        SCOPED_TRACE(std::string(c.child) + " " + c.args.at(0));
        EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild(c.child, c.args)), 0);
    }
}

}  // namespace
}  // namespace bw::bm::deployment_service

namespace bw::bm::deployment_service {
namespace {

// ---- Configure and the package work ----------------------------------------------------------

fs::path makeSessionFolder(const std::string& name) {
    const fs::path folder = sandbox() / "logs" / name;
    fs::create_directories(folder);
    return folder;
}

fs::path writeIni(const std::string& name, const fs::path& logFolder, const std::string& more = "") {
    const fs::path p = sandbox() / (name + ".ini");
    std::string text = "[application]\ncompany-folder=" + (sandbox() / "company").string() + "\n";
    if (!logFolder.empty()) text += "[log]\ngroup-folder=" + logFolder.string() + "\n";
    text += "[deployment]\nprefix=" + (sandbox() / "elsewhere").string() +
            "\ntransactions-path=" + (sandbox() / "elsewhere/tx").string() + "\n" + more;
    bw::test::writeFile(p, text);
    return p;
}

std::string deploymentLog(const fs::path& sessionFolder) {
    return readOrEmpty(sessionFolder / "Deployment" / "000.bwlog");
}

TEST_F(DeploymentService, ConfigureLogsIntoTheUsersSessionAndKeepsTheServicesOwnFolders) {
    createServiceMutex();
    const fs::path session = makeSessionFolder("s1");
    const std::string secret = "QuietEntropy0123456789abcdefghijklmnopqrs";
    const fs::path ini = writeIni("c1", session, "[securestore]\nentropy=" + secret + "\n");
    const std::string out = runClient({"configure:" + ini.string() + ":self", "txstart:42", "wait", "expedite"});
    noteServer(out);
    EXPECT_NE(out.find("Configure 0x0 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Complete 0 \n"), std::string::npos) << out;
    const std::string log = deploymentLog(session);
    EXPECT_NE(log.find("Initialized logging for module Deployment"), std::string::npos) << log;
    EXPECT_NE(log.find("Service Configure"), std::string::npos) << log;
    EXPECT_NE(log.find("group-folder=" + session.string()), std::string::npos) << log;  // the payload
    // Secrets of the configuration stay out of the user's log.
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_NE(log.find("entropy=<redacted>"), std::string::npos) << log;
    EXPECT_NE(log.find("Transaction Start:42"), std::string::npos) << log;
    // The engine got the service's transactions folder of this uid, not the client's.
    const std::string engine = readOrEmpty(engineLog());
    EXPECT_NE(engine.find("start 42 "), std::string::npos) << engine;
    EXPECT_NE(engine.find("/var/lib/Brindle Works/Brindle Manager/deployment/transactions/" +
                          std::to_string(::geteuid()) + "\n"),
              std::string::npos)
        << engine;
    EXPECT_EQ(engine.find("elsewhere"), std::string::npos) << engine;
}

TEST_F(DeploymentService, ConfigureRefusesWhatItCannotUse) {
    const fs::path session = makeSessionFolder("s2");
    const fs::path good = writeIni("good", session);
    const fs::path noLog = writeIni("nolog", {});
    const fs::path broken = sandbox() / "broken.ini";
    bw::test::writeFile(broken, "[log\ngroup-folder=x\n");
    const fs::path linked = sandbox() / "logs" / "linked";
    fs::create_symlink(session, linked);
    const fs::path viaLink = writeIni("vialink", linked);
    const std::string otherSid = bp::Sid::forUser(kOtherUid).toString();
    const std::string steps[] = {
        "configure:" + broken.string() + ":self",       // not INI
        "configure:" + good.string() + ":none",         // no "targetUserSID"
        "configure:" + good.string() + ":" + otherSid,  // another user
        "configure:" + good.string() + ":not-a-sid",    //
        "configure:" + noLog.string() + ":self",        // no log folder
        "configure:" + viaLink.string() + ":self",      // a link in place of the session folder
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step);
        const std::string out = runClient({step});
        noteServer(out);
        // The status (6) stays in the service: a failed call carries no [out] values.
        EXPECT_NE(out.find("Configure 0x80004005 "), std::string::npos) << out;
    }
    EXPECT_FALSE(fs::exists(session / "Deployment"));
    runClient({"expedite"});
}

TEST_F(DeploymentService, PackageWorkFollowsTheActiveTransaction) {
    createServiceMutex();
    const fs::path session = makeSessionFolder("s3");
    const fs::path ini = writeIni("c3", session);
    const fs::path package = sandbox() / "package.zip";
    bw::test::writeFile(package, "PKG-BYTES");
    const std::string install = "install:" + package.string() + ":good-signature:h1,h2:k,v1,k,v2:e,1";
    const std::string out =
        runClient({"configure:" + ini.string() + ":self",
                   install,                                                      // no transaction: 6
                   "uninstall:prod-1:h1:-",                                      // no transaction: 6
                   "install:" + package.string() + ":good-signature:-:-:a,b,c",  // odd map
                   "txstart:8589934597", "wait",                                 // above 2^32
                   install, "wait", "install:" + package.string() + ":good-signature:-:-:custom-manifest-data,x",
                   "wait", "txcommit:7", "wait",  // not the active one
                   "uninstall:prod-1:h1:verb,Forget", "wait", "txcommit:8589934597", "wait", install, "expedite"});
    noteServer(out);
    // A call's result and the completion it causes come on different threads, so within one step they may be
    // printed in either order; "Waited" closes each step.
    const std::vector<std::vector<std::string>> expected = {
        {"install 0x0 6"},
        {"uninstall 0x0 6"},
        {"install 0x80070057 99"},
        {"txstart 0x0 0"},
        {"Waited"},
        {"install 0x0 0", "Complete 0 \n"},
        {"Waited"},
        {"install 0x0 0", "Complete 6 An install manifest sent"},
        {"Waited"},
        {"txcommit 0x0 0"},
        {"Waited"},
        {"uninstall 0x0 0"},
        {"Waited"},
        {"txcommit 0x0 0"},
        {"Waited"},
    };
    std::size_t at = 0;
    for (const auto& step : expected) {
        std::size_t end = at;
        for (const auto& e : step) {
            const auto found = out.find(e, at);
            ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << e << "\n" << out;
            end = std::max(end, found + e.size());
        }
        at = end;
    }
    // Progress above 32 bits arrives as its low half.
    EXPECT_NE(out.find("ReportProgress 50 Committing transaction"), std::string::npos) << out;
    // After the active transaction's commit, package work is refused again.
    EXPECT_NE(out.find("install 0x0 6", at), std::string::npos) << out;

    const std::string engine = readOrEmpty(engineLog());
    EXPECT_NE(engine.find("install 8589934597 bytes=PKG-BYTES hosts={ \"h1\", \"h2\" } vars=1 extras=1 copy=incoming"),
              std::string::npos)
        << engine;
    EXPECT_EQ(countOf(engine, "\ninstall "), 1u) << engine;  // the manifest sent with the call never reached it
    EXPECT_NE(engine.find("commit 7\n"), std::string::npos) << engine;
    EXPECT_NE(engine.find("uninstall 8589934597 prod-1"), std::string::npos) << engine;
    // The copy went away with its task.
    EXPECT_TRUE(waitFor([] {
        const fs::path incoming = defaultDeploymentFolder() / "incoming";
        return fs::exists(incoming) && fs::is_empty(incoming);
    }));

    const std::string log = deploymentLog(session);
    EXPECT_EQ(countOf(log, "No active transaction. Stopping further processing"), 3u) << log;
    EXPECT_NE(log.find("InstallPackage: " + package.string() + " signed: go**********re"), std::string::npos) << log;
    EXPECT_NE(log.find("For host applications: "), std::string::npos) << log;
    EXPECT_NE(log.find("{ \"h1\", \"h2\" }"), std::string::npos) << log;
    EXPECT_NE(log.find("\tk: \"v1\""), std::string::npos) << log;  // the first value of a repeated key
    EXPECT_EQ(log.find("\"v2\""), std::string::npos) << log;       // quoted: the temporary folder name may hold "v2"
    EXPECT_NE(log.find("Uninstall package: prod-1"), std::string::npos) << log;
    // The refused uninstall wrote its three records before the refusal.
    const auto firstUninstall = log.find("Uninstall package: prod-1");
    EXPECT_LT(firstUninstall, log.find("No active transaction", log.find("No active transaction") + 1)) << log;
    EXPECT_NE(log.find("Transaction Commit:7"), std::string::npos) << log;
}

TEST_F(DeploymentService, EngineFailuresCompleteWithTheirTextAndChangeNothing) {
    createServiceMutex();
    const fs::path session = makeSessionFolder("s4");
    const fs::path ini = writeIni("c4", session);
    ::setenv("BM_FAKE_ENGINE_FAIL", "start", 1);
    // Unconfigured first: the engine misses its keys; the set-up fails.
    const std::string bare = runClient({"txstart:1", "wait", "setup"});
    noteServer(bare);
    EXPECT_NE(bare.find("Complete 6 No such node (deployment.transactions-path)"), std::string::npos) << bare;
    EXPECT_NE(bare.find("MandatorySetup 0x80004005"), std::string::npos) << bare;
    const std::string failing = runClient({"configure:" + ini.string() + ":self", "txstart:5", "wait",
                                           "install:/nonexistent:good-signature:-:-:-", "expedite"});
    EXPECT_NE(failing.find("Complete 6 fake start failure"), std::string::npos) << failing;
    EXPECT_NE(failing.find("install 0x0 6"), std::string::npos) << failing;
    const std::string log = deploymentLog(session);
    EXPECT_NE(log.find("Error in asynchronous task: fake start failure"), std::string::npos) << log;
}

// The same package work with the real install engine: a package signed by the test installed into
// two instances and committed, an uninstall rolled back, then an uninstall and a forget committed,
// and a package whose signature does not match refused.
TEST_F(DeploymentService, TheRealEngineInstallsRollsBackUninstallsAndForgets) {
    createServiceMutex();
    ::unsetenv("BM_FAKE_ENGINE_LOG");
    const bw::test::install::TestSigningKey key;
    const fs::path pem = sandbox() / "engine-key.pem";
    bw::test::writeFile(pem, key.publicPem());
    // Only this test's services use the real engine: later tests in the same process keep the fake one.
    const ServiceTestEnvironment engineKey("BM_TEST_ENGINE_KEY", pem.string());

    const fs::path session = makeSessionFolder("real");
    const fs::path base = sandbox() / "state/Brindle Works/Brindle Manager";
    const fs::path ini = sandbox() / "real.ini";
    bw::test::writeFile(ini, "[application]\ncompany-folder=" + base.parent_path().string() +
                                 "\nbase-folder=" + base.string() +
                                 "\ncoordinator-journal-folder=" + (base / "master_transactions").string() +
                                 "\nsettings-folder=" + (base / "settings").string() + "\n[downloader]\nprefix=" +
                                 (base / "downloader").string() + "\ncache=" + (base / "downloader/cache").string() +
                                 "\n[log]\ngroup-folder=" + session.string() + "\n");
    const fs::path programFiles = bp::knownFolderPath(bp::KnownFolder::ProgramFiles);
    const fs::path pf = programFiles / "Vendor";
    fs::create_directories(pf);
    const fs::path package = sandbox() / "tool.zip";
    bw::test::install::writeManifestPackage(package, bw::test::install::twoInstanceManifest());
    const fs::path signature = sandbox() / "tool.sig";
    bw::test::writeFile(signature, key.signatureOfFile(package));
    const fs::path otherSignature = sandbox() / "other.sig";
    bw::test::writeFile(otherSignature, bw::test::install::TestSigningKey().signatureOfFile(package));
    const std::string configure = "configure:" + ini.string() + ":self";
    const std::string variables = ":ProgramFiles," + programFiles.string() + ":-";
    const fs::path database = defaultDeploymentFolder() / "database";
    const fs::path journals = defaultDeploymentFolder() / "transactions" / std::to_string(::geteuid());

    const std::string first = runClient(
        {configure, "setup", "txstart:11", "wait",
         "install:" + package.string() + ":@" + signature.string() + ":h1,h2" + variables, "wait", "txcommit:11",
         "wait", "txstart:12", "wait", "uninstall:{tool-1.0}:h1:mode,strict", "wait", "txrollback:12", "wait"});
    noteServer(first);
    EXPECT_NE(first.find("MandatorySetup 0x0"), std::string::npos) << first;
    EXPECT_EQ(countOf(first, "Complete 0 \n"), 6u) << first;
    for (const char* report :
         {"ReportProgress 90 Registering installation", "ReportProgress 100 Committing transaction",
          "ReportProgress 90 Unregistering installation", "ReportProgress 100 Rolling back transaction"})
        EXPECT_NE(first.find(report), std::string::npos) << report << "\n" << first;
    EXPECT_EQ(bw::test::readFile(pf / "Tool/bin/tool"), bw::test::install::payloadData("payload/bin/tool"));
    EXPECT_EQ(bw::test::readFile(pf / "ToolTwo/bin/tool2"), bw::test::install::payloadData("payload/bin/tool"));
    EXPECT_NE(bw::test::readFile(database / "{tool-1.0}").find("tool.h1"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(journals));
    struct stat st {};
    ASSERT_EQ(::lstat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const std::string second =
        runClient({configure, "txstart:13", "wait", "uninstall:{tool-1.0}:h1:mode,strict", "wait",
                   "uninstall:{tool-1.0}:h2:verb,Forget", "wait",
                   "install:" + package.string() + ":@" + otherSignature.string() + ":h1" + variables, "wait",
                   "txcommit:13", "wait", "expedite"});
    noteServer(second);
    EXPECT_NE(second.find("Complete 6 Package verification failed"), std::string::npos) << second;
    EXPECT_NE(second.find("ReportProgress 100 Unregistering installation"), std::string::npos) << second;
    EXPECT_EQ(countOf(second, "Complete 0 \n"), 4u) << second;
    EXPECT_FALSE(fs::exists(pf / "Tool"));
    EXPECT_EQ(bw::test::readFile(pf / "ToolTwo/bin/tool2"), bw::test::install::payloadData("payload/bin/tool"));
    EXPECT_TRUE(fs::is_empty(database));
    EXPECT_TRUE(fs::is_empty(journals));
}

uid_t ownerOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// ---- Bundle work ------------------------------------------------------------------------------

using Plan = zep::DeploymentPlan;

fs::path programFiles() { return bp::knownFolderPath(bp::KnownFolder::ProgramFiles); }
fs::path zepRoot() { return sandbox() / "zep-root"; }
fs::path zepTemp() { return sandbox() / "zep-temp"; }
fs::path bundleJournals(uid_t uid) { return defaultDeploymentFolder() / "service_transactions" / std::to_string(uid); }

fs::path bundleIni(const fs::path& session) {
    return writeIni("bundle", session,
                    "[zep]\nroot_dir=" + zepRoot().string() + "\ntemp_dir=" + zepTemp().string() + "\n");
}

fs::path writeArgs(const std::string& name, const std::string& text) {
    const fs::path p = sandbox() / (name + ".json");
    bw::test::writeFile(p, text);
    return p;
}

zep::FilePermissions bundlePermissions(zep::FileOwner owner, std::optional<std::uint32_t> access) {
    zep::FilePermissions p;
    p.owner = owner;
    p.access = access;
    return p;
}

void bundleStep(Plan& plan, const fs::path& path, Plan::Operation op, std::int32_t order = 0) {
    Plan::Step step;
    step.path = path;
    step.operation = std::move(op);
    step.order = order;
    plan.addStep(step);
}

fs::path makeArchive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    const fs::path staging = sandbox() / ("staging-" + name);
    fs::create_directories(staging);
    const fs::path archive = sandbox() / "downloads" / (name + ".tar.xz");
    fs::create_directories(archive.parent_path());
    tarxzer::ArchiveWriter writer(archive);
    int n = 0;
    for (const auto& [entry, content] : entries) {
        const fs::path file = staging / std::to_string(++n);
        bw::test::writeFile(file, content);
        writer.addEntry(entry, file);
    }
    writer.close();
    return archive;
}

std::uint32_t modeOfBundleFile(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFFu;
}

// Program Files holds an installed product; the plan adds from every kind of source, replaces,
// removes a file and a folder.
struct BundleScene {
    fs::path root = programFiles() / "Brindle";
    fs::path source = sandbox() / "sources" / "nëw keep.txt";
    fs::path remote = sandbox() / "downloads" / "remote.bin";
    Plan plan;

    BundleScene() {
        fs::create_directories(root / "gone");
        bw::test::writeFile(root / "keep.txt", "before");
        bw::test::writeFile(root / "old.txt", "old");
        fs::create_directories(source.parent_path());
        bw::test::writeFile(source, "after");
        const fs::path a1 = makeArchive("one", {{"Ünï/a.so", "alpha"}, {"b.so", "beta"}});
        const fs::path a2 = makeArchive("two", {{"c.so", "gamma"}});
        auto one = std::make_shared<Plan::ArchiveSource>(a1);
        auto two = std::make_shared<Plan::ArchiveSource>(a2);
        const auto rootFile = bundlePermissions(zep::FileOwner::root, 0644);
        bundleStep(plan, root / "Ünï", Plan::AddDirectory{bundlePermissions(zep::FileOwner::root, 0755)});
        bundleStep(plan, root / "Ünï" / "a.so",
                   Plan::AddFile{Plan::ArchiveEntrySource{one, zep::PatternSingular("Ünï/a.so")}, rootFile, ""});
        bundleStep(plan, root / "b.so",
                   Plan::AddFile{Plan::ArchiveEntrySource{one, zep::PatternSingular("b.so")},
                                 bundlePermissions(zep::FileOwner::root, 0600), ""});
        bundleStep(plan, root / "c.so",
                   Plan::AddFile{Plan::ArchiveEntrySource{two, zep::PatternSingular("c.so")},
                                 bundlePermissions(zep::FileOwner::inherit, 0640), ""});
        bundleStep(plan, root / "keep.txt",
                   Plan::ModifyFile{Plan::FilesystemSource{source}, bundlePermissions(zep::FileOwner::root, 0640),
                                    rootFile, "", ""});
        bundleStep(plan, root / "old.txt", Plan::RemoveFile{rootFile, ""});
        bundleStep(plan, root / "gone", Plan::RemoveDirectory{});
    }
    void addRemote() {
        bw::test::writeFile(remote, "remote bytes");
        bundleStep(plan, root / "remote.bin",
                   Plan::AddFile{Plan::RemoteSource{remote, zep::PatternSingular("remote.bin")},
                                 bundlePermissions(zep::FileOwner::root, 0644), ""});
    }
};

TEST_F(DeploymentService, ABundlePlanIsRolledBackByteForByteOrCommittedWithItsModes) {
    createServiceMutex();
    const fs::path session = makeSessionFolder("bundle1");
    const fs::path ini = bundleIni(session);
    BundleScene scene;
    const bw::test::Tree before = bw::test::snapshot(programFiles());
    const bw::test::Tree sourcesBefore = bw::test::snapshot(sandbox() / "sources");
    const fs::path args = writeArgs("plan", deployment2::writeExecuteArguments(scene.plan));

    const std::string rolled = runClient(
        {"configure:" + ini.string() + ":self", "zepexecute:7:" + args.string(), "wait", "zeprollback:7", "wait"});
    noteServer(rolled);
    EXPECT_NE(rolled.find("zepexecute 0x0 0"), std::string::npos) << rolled;
    EXPECT_NE(rolled.find("Complete 0 {\"paths\":["), std::string::npos) << rolled;
    EXPECT_NE(rolled.find("zeprollback 0x0 0"), std::string::npos) << rolled;
    EXPECT_NE(rolled.find("Complete 0 \n"), std::string::npos) << rolled;
    EXPECT_EQ(bw::test::snapshot(programFiles()), before);
    EXPECT_EQ(bw::test::snapshot(sandbox() / "sources"), sourcesBefore);

    // An identifier above 2^32 names the journal and the marker whole.
    const std::string id = "8589934597";
    scene.addRemote();
    bw::test::writeFile(args, deployment2::writeExecuteArguments(scene.plan));
    const std::string executed =
        runClient({"configure:" + ini.string() + ":self", "zepexecute:" + id + ":" + args.string(), "wait"});
    EXPECT_NE(executed.find("Complete 0 {\"paths\":["), std::string::npos) << executed;
    EXPECT_TRUE(fs::exists(bundleJournals(::geteuid()) / id));
    EXPECT_EQ(modeOfBundleFile(bundleJournals(::geteuid())), 0700u);
    EXPECT_TRUE(fs::exists(zepRoot() / "service_transactions" / id));
    // The user's list of open service transactions is the user's alone.
    EXPECT_EQ(modeOfBundleFile(zepRoot() / "service_transactions"), 0700u);
    const std::string committed =
        runClient({"configure:" + ini.string() + ":self", "zepcommit:" + id, "wait", "expedite"});
    EXPECT_NE(committed.find("Complete 0 \n"), std::string::npos) << committed;
    EXPECT_EQ(committed.find("ReportProgress"), std::string::npos) << committed;
    EXPECT_FALSE(fs::exists(bundleJournals(::geteuid()) / id));
    EXPECT_FALSE(fs::exists(zepRoot() / "service_transactions" / id));

    const fs::path r = scene.root;
    const struct {
        fs::path path;
        const char* content;
        std::uint32_t mode;
    } files[] = {{r / "Ünï" / "a.so", "alpha", 0644},
                 {r / "b.so", "beta", 0600},
                 {r / "c.so", "gamma", 0640},
                 {r / "keep.txt", "after", 0640},
                 {r / "remote.bin", "remote bytes", 0644}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(bw::test::readFile(f.path), f.content);
        EXPECT_EQ(modeOfBundleFile(f.path), f.mode);
        EXPECT_EQ(ownerOf(f.path), ::geteuid());
    }
    EXPECT_EQ(modeOfBundleFile(r / "Ünï"), 0755u);
    EXPECT_FALSE(fs::exists(r / "old.txt"));
    EXPECT_FALSE(fs::exists(r / "gone"));
    EXPECT_FALSE(fs::exists(scene.remote));  // a used remote source is removed
    const std::string log = deploymentLog(session);
    EXPECT_NE(log.find("ZEP Commit:" + id), std::string::npos) << log;
    EXPECT_NE(log.find("ZEP Rollback:7"), std::string::npos) << log;
}

// The capabilities the service's unit leaves it, in setpriv's words ("-all,+chown,...").
std::string unitCapabilitiesForSetpriv() {
    std::istringstream unit(bw::test::readFile(BM_SOURCE_DIR "/packaging/systemd/brindle-deployment.service"));
    const std::string key = "CapabilityBoundingSet=";
    std::string set = "-all";
    for (std::string line; std::getline(unit, line);) {
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream names(line.substr(key.size()));
        for (std::string name; names >> name;) {
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            set += ",+" + name.substr(name.rfind("cap_", 0) == 0 ? 4 : 0);
        }
    }
    return set;
}

// A rollback gives a removed folder its mode back, also the set-gid bit of a folder whose group the
// service is not in (an administrator's shared folder in Program Files), with no more capabilities
// than its unit leaves it: the kernel drops that bit silently without CAP_FSETID.
TEST_F(DeploymentService, UnderItsUnitsCapabilitiesARolledBackFolderOfAnotherGroupKeepsItsSetGidBit) {
    if (::geteuid() != 0) GTEST_SKIP() << "the folder's owner is another user's: the service runs as root";
    const fs::path setpriv = "/usr/bin/setpriv";
    if (!fs::exists(setpriv)) GTEST_SKIP() << "setpriv (Debian package util-linux) is not installed";
    const std::string capabilities = unitCapabilitiesForSetpriv();
    ASSERT_NE(capabilities, "-all") << "the unit names no capabilities";
    {
        const std::string key =
            "Software\\Classes\\CLSID\\" + com::toString(deployment2::CLSID_BWDeploymentService2) + "\\LocalServer32";
        bp::HKEY k = nullptr;
        ASSERT_EQ(bp::regCreateKeyEx(bp::HKEY_CURRENT_USER, key.c_str(), bp::KEY_ALL_ACCESS, &k), 0);
        ASSERT_EQ(bp::regSetValue(k, "",
                                  bp::RegValue::multi({setpriv.string(), "--bounding-set", capabilities, "--groups=0",
                                                       "--", BM_DEPLOYMENT_PROGRAM})),
                  0);
        bp::regCloseKey(k);
    }
    createServiceMutex();
    const fs::path ini = bundleIni(makeSessionFolder("setgid"));
    BundleScene scene;
    ASSERT_EQ(::chown((scene.root / "gone").c_str(), 4242, 4343), 0);
    ASSERT_EQ(::chmod((scene.root / "gone").c_str(), 02750), 0);
    const fs::path args = writeArgs("plan", deployment2::writeExecuteArguments(scene.plan));

    const std::string rolled = runClient({"configure:" + ini.string() + ":self", "zepexecute:9:" + args.string(),
                                          "wait", "zeprollback:9", "wait", "expedite"});
    noteServer(rolled);
    EXPECT_NE(rolled.find("zeprollback 0x0 0"), std::string::npos) << rolled;
    struct stat st {};
    ASSERT_EQ(::lstat((scene.root / "gone").c_str(), &st), 0) << rolled;
    EXPECT_EQ(st.st_mode & 07777, 02750u) << rolled;
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
}

TEST_F(DeploymentService, ABundleCreateDescribesTheFilesAndPacksThemOnRequestOncePerTransaction) {
    createServiceMutex();
    const fs::path session = makeSessionFolder("bundle2");
    const fs::path ini = bundleIni(session);
    const fs::path file = sandbox() / "pkg" / "plug-in Ä.so";
    fs::create_directories(file.parent_path());
    bw::test::writeFile(file, "plug-in bytes");
    deployment2::CreateArguments create;
    create.environment.variables["root"] = {"/opt/Brindle", false};
    create.paths[zep::PatternSingular("${root}/plug-in Ä.so")] = {file, {}};
    const fs::path manifestOnly = writeArgs("create-manifest", deployment2::writeCreateArguments(create));
    create.createArchive = true;
    const fs::path withArchive = writeArgs("create-archive", deployment2::writeCreateArguments(create));

    const std::string out =
        runClient({"configure:" + ini.string() + ":self", "zepcreate:21:" + manifestOnly.string(), "wait",
                   "zepcreate:21:" + withArchive.string(), "wait", "zepcreate:22:" + withArchive.string(), "wait"});
    noteServer(out);
    std::vector<std::string> completes;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (const auto at = line.find(" Complete "); at != std::string::npos) completes.push_back(line.substr(at + 10));
    ASSERT_EQ(completes.size(), 3u) << out;
    EXPECT_EQ(completes[0].rfind("0 {\"manifest\":{", 0), 0u) << completes[0];
    EXPECT_EQ(completes[0].find("\"path\""), std::string::npos) << completes[0];
    EXPECT_NE(completes[0].find("\"${root}/plug-in Ä.so\""), std::string::npos) << completes[0];
    EXPECT_EQ(completes[1], "6 The proposed file already exists.");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(completes[2], m, std::regex("^0 \\{\"manifest\":\\{.*\\},\"path\":\"([^\"]+)\"\\}$")))
        << completes[2];
    const fs::path archive = m[1].str();
    EXPECT_EQ(archive.parent_path(), zepTemp());
    EXPECT_TRUE(fs::is_regular_file(archive));
    EXPECT_EQ(ownerOf(archive), ::geteuid());
    EXPECT_EQ(bw::test::readFile(file), "plug-in bytes");

    const std::string rolled = runClient(
        {"configure:" + ini.string() + ":self", "zeprollback:22", "wait", "zeprollback:21", "wait", "expedite"});
    EXPECT_EQ(countOf(rolled, "Complete 0 \n"), 2u) << rolled;
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(fs::is_empty(zepRoot() / "service_transactions"));
}

TEST(DeploymentBundleProgress, TheKindIsDroppedTheValueCutToItsLow32BitsAndTheAnswerReturned) {
    std::vector<std::pair<std::uint32_t, std::string>> seen;
    bool answer = true;
    const EngineProgress adapter = Session::zepProgressAdapter([&](std::uint32_t value, const std::string& text) {
        seen.emplace_back(value, text);
        return answer;
    });
    EXPECT_TRUE(adapter(deployment2::ReportKind::Bundle, (std::uint64_t{1} << 32) + 50, "Install"));
    answer = false;
    EXPECT_FALSE(adapter(deployment2::ReportKind::Progress, 7, "Prepare Ä"));
    const std::vector<std::pair<std::uint32_t, std::string>> expected{{50u, "Install"}, {7u, "Prepare Ä"}};
    EXPECT_EQ(seen, expected);
}

TEST_F(DeploymentService, MalformedBundleArgumentsAndForeignDestinationsEndTheTaskBeforeAnyChange) {
    createServiceMutex();
    const fs::path session = makeSessionFolder("bundle3");
    const fs::path ini = bundleIni(session);
    BundleScene scene;
    const fs::path outside = sandbox() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, programFiles() / "link");
    // The service's own program, as the packaging installs it.
    const fs::path program = programFiles() / "Brindle Works" / "Brindle Manager" / "BWDeployment2";
    bw::test::writeFile(program, "the service's program");
    const auto withStep = [&](const fs::path& dst, Plan::Operation op) {
        Plan plan = scene.plan;
        bundleStep(plan, dst, std::move(op));
        return deployment2::writeExecuteArguments(plan);
    };
    const auto addAt = [&](const fs::path& dst, zep::FileOwner owner = zep::FileOwner::root) {
        return withStep(dst, Plan::AddFile{Plan::FilesystemSource{scene.source}, bundlePermissions(owner, 0644), ""});
    };
    const std::string nul(1, '\0');
    const std::string planAdd =
        R"({"aPlan":{"steps":{"/opt/x":[{"type":1,"action":1,"args":[{"type":"filesystem","path":"/s"},{"owner":"root"}],"path":"/opt/x","order":0}]}}})";
    const struct {
        const char* method;
        std::string text;
        std::string error;
    } cases[] = {
        {"zepexecute", R"({"plan":{}})", "key 'aPlan' not found"},
        {"zepexecute", R"({"aPlan":{"steps":{"/opt/x":[{"type":1.5e10,"action":0,"args":[]}]}}})",
         "does not fit a 32-bit integer"},
        {"zepexecute", planAdd, "a step needs 3 arguments"},
        {"zepexecute", R"({"aPlan":{"steps":{"/opt/x":[{"type":0,"action":0,"args":[],"path":"/opt/x"}]}}})",
         "key 'order' not found"},
        {"zepcreate", R"({"aEnv":{},"aCreateArchive":1,"aPaths":{}})", "type must be boolean, but is number"},
        {"zepcreate", R"({"aEnv":{},"aCreateArchive":false,"aPaths":{"p":{"value":"/x","flags":"1"}}})",
         "type must be number, but is string"},
        {"zepcreate", R"({"aEnv":{},"aCreateArchive":false,"aPaths":{"${expr:*}":{"value":"/x","flags":1}}})",
         "Pattern is not singular: ${expr:*}"},
        {"zepexecute", addAt(bp::homeFolder() / "x.so"), "outside the allowed folders"},
        {"zepexecute", addAt(bp::systemRoot() / "etc" / "x.so"), "outside the allowed folders"},
        {"zepexecute", addAt(programFiles() / "link" / "x.so"), "through a symbolic link"},
        {"zepexecute", addAt(programFiles().string() + "/Brindle/../../etc/x.so"), "outside the allowed folders"},
        // Root never writes the system's own program folder, whose programs it runs.
        {"zepexecute", addAt(program), "in a folder of the system's own"},
        {"zepexecute", withStep(program, Plan::RemoveFile{bundlePermissions(zep::FileOwner::root, 0644), ""}),
         "in a folder of the system's own"},
        {"zepexecute",
         withStep(program.parent_path().parent_path() / "Plugins",
                  Plan::AddDirectory{bundlePermissions(zep::FileOwner::root, 0755)}),
         "in a folder of the system's own"},
        {"zepexecute", addAt(program.parent_path().parent_path()), "in a folder of the system's own"},
        // Nor where it parks moved files, whatever name that folder was given.
        {"zepexecute", addAt(programFiles() / "Volume" / ".bwtemp-0123456789abcdef" / "x.so"),
         "in a folder of the system's own"},
        {"zepexecute", addAt(programFiles() / ".bwtemp" / "x.so"), "in a folder of the system's own"},
        // Nothing root makes is the user's.
        {"zepexecute", addAt(programFiles() / "Brindle" / "mine.so", zep::FileOwner::user), "owned by the user"},
        {"zepexecute",
         withStep(programFiles() / "Brindle" / "mine",
                  Plan::AddDirectory{bundlePermissions(zep::FileOwner::user, 0755)}),
         "owned by the user"},
        // A text that would name another entry once handed to the system.
        {"zepexecute", addAt(programFiles().string() + "/Brindle/a" + nul + ".txt"),
         "destination holds a NUL character: \"" + programFiles().string() + "/Brindle/a\\0.txt\""},
        {"zepexecute",
         withStep(programFiles() / "Brindle" / "b.txt",
                  Plan::AddFile{Plan::FilesystemSource{scene.source.string() + nul + "x"},
                                bundlePermissions(zep::FileOwner::root, 0644), ""}),
         "source holds a NUL character"},
        {"zepexecute", addAt(programFiles().string() + "/Brindle//c.txt"), "an empty, \".\" or \"..\" element"},
    };
    const bw::test::Tree before = bw::test::snapshot(programFiles());
    const bw::test::Tree sources = bw::test::snapshot(sandbox() / "sources");
    std::vector<std::string> steps{"configure:" + ini.string() + ":self"};
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        steps.push_back(std::string(c.method) + ":" + std::to_string(100 + n) + ":" +
                        writeArgs("bad" + std::to_string(n), c.text).string());
        steps.push_back("wait");
    }
    steps.push_back("zepexecute:1:" + writeArgs("not-json", "{\"aPlan\":").string());
    steps.push_back("zepcreate:1:" + (sandbox() / "missing.json").string());
    // Nested past the limit: refused with the text, before anything copies or walks it.
    const std::string deep(100000, '[');
    steps.push_back(
        "zepexecute:1:" +
        writeArgs("deep", R"({"aPlan":{"steps":{"/opt/x":)" + deep + std::string(100000, ']') + "}}}").string());
    steps.push_back("expedite");
    const std::string out = runClient(steps);
    noteServer(out);
    std::size_t at = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        at = out.find("Complete 6 ", at);
        ASSERT_NE(at, std::string::npos) << out;
        const std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(line.find(c.error), std::string::npos) << line;
        ++at;
    }
    // Not JSON (an empty text too): the call fails, no task starts.
    EXPECT_NE(out.find("zepexecute 0x80070057 99"), std::string::npos) << out;
    EXPECT_NE(out.find("zepcreate 0x80070057 99"), std::string::npos) << out;
    EXPECT_EQ(countOf(out, "zepexecute 0x80070057 99"), 2u) << out;
    EXPECT_EQ(countOf(out, "Complete "), std::size(cases)) << out;
    // The refused plans changed nothing where they pointed; the sources are as they were.
    EXPECT_EQ(bw::test::snapshot(programFiles()), before);
    EXPECT_EQ(bw::test::snapshot(sandbox() / "sources"), sources);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(bp::homeFolder() / "x.so"));
    EXPECT_FALSE(fs::exists(bp::systemRoot() / "etc" / "x.so"));
    // Nor did they leave a journal or a marker.
    for (const fs::path& folder : {bundleJournals(::geteuid()), zepRoot() / "service_transactions"})
        EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder)) << folder;
}

// Text received over the RPC that is not well-formed UTF-16 fails the call: dropping the odd code
// units would make root write another name than the one asked for.
TEST_F(DeploymentService, IllFormedTextOfAPlanFailsTheCallAndNeverBecomesAnotherName) {
    createServiceMutex();
    const fs::path session = makeSessionFolder("bundle-utf16");
    const fs::path ini = bundleIni(session);
    const fs::path app = programFiles() / "Texts";
    fs::create_directories(app);
    const fs::path source = sandbox() / "sources" / "text.txt";
    bw::test::writeFile(source, "text");
    // The plan as UTF-16 with the name's units put in as they are.
    const auto rawPlan = [&](const std::string& name, const std::u16string& units) {
        Plan plan;
        bundleStep(plan, app / "@NAME@",
                   Plan::AddFile{Plan::FilesystemSource{source}, bundlePermissions(zep::FileOwner::root, 0644), ""});
        std::u16string text;
        for (unsigned char c : deployment2::writeExecuteArguments(plan)) text.push_back(c);  // ASCII here
        for (std::size_t at; (at = text.find(u"@NAME@")) != std::u16string::npos;) text.replace(at, 6, units);
        std::string bytes;
        for (char16_t u : text) {
            bytes.push_back(static_cast<char>(u & 0xFF));
            bytes.push_back(static_cast<char>(u >> 8));
        }
        return writeArgs("raw-" + name, bytes);
    };
    const struct {
        const char* name;
        std::u16string units;
        bool wellFormed;
    } rows[] = {
        {"two lone low surrogates", u"x\xDCFF\xDCFEy.txt", false},
        {"a lone high surrogate at the end", u"xy.txt\xD800", false},
        {"a high surrogate before a letter", u"x\xD83Dy.txt", false},
        {"a low surrogate before a high one", u"x\xDE00\xD83Dy.txt", false},
        {"a surrogate pair", u"x\xD83D\xDE00y.txt", true},
    };
    const bw::test::Tree before = bw::test::snapshot(programFiles());
    std::vector<std::string> steps{"configure:" + ini.string() + ":self"};
    int id = 70;
    for (const auto& row : rows) {
        const std::string name = std::to_string(++id);
        steps.push_back("zepexecuteraw:" + name + ":" + rawPlan(name, row.units).string());
    }
    steps.insert(steps.end(), {"wait", "zeprollback:75", "wait", "expedite"});
    const std::string out = runClient(steps);
    noteServer(out);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string answer = "zepexecuteraw " + std::string(row.wellFormed ? "0x0 0" : "0x80070057 99");
        EXPECT_NE(out.find(answer), std::string::npos) << out;
    }
    EXPECT_EQ(countOf(out, "zepexecuteraw 0x80070057 99"), 4u) << out;
    EXPECT_NE(out.find("Complete 0 {\"paths\":[\"" + (app / "x😀y.txt").string() + "\"]}"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(app / "xy.txt"));
    EXPECT_EQ(bw::test::snapshot(programFiles()), before);
}

// A name that is not UTF-8 never reaches the service as another name: the client's conversion,
// in the core program's proxy and in the raw client alike, refuses it before anything is sent and
// names it with its bad bytes escaped.
TEST_F(DeploymentService, ANameThatIsNotUtf8IsRefusedByTheClientBeforeItIsSent) {
    const fs::path session = makeSessionFolder("bundle-utf8");
    const fs::path app = programFiles() / "App";
    fs::create_directories(app);
    const fs::path source = sandbox() / "sources" / "text.txt";
    bw::test::writeFile(source, "text");
    const std::string badName = "x\xFF\xFEy.txt";
    const std::string refusal =
        "Text that is not valid UTF-8 cannot be sent: \"" + (app / "x\\xFF\\xFEy.txt").string() + "\"";
    const auto planTo = [&](const fs::path& destination) {
        Plan plan;
        bundleStep(plan, destination,
                   Plan::AddFile{Plan::FilesystemSource{source}, bundlePermissions(zep::FileOwner::root, 0644), ""});
        return plan;
    };
    const bw::test::Tree before = bw::test::snapshot(programFiles());

    // The core program's proxy.
    auto config = Configuration::createDefault();
    config->putPath("log.group-folder", session);
    config->putPath("zep.root_dir", zepRoot());
    config->putPath("zep.temp_dir", zepTemp());
    {
        const auto service = deployment2::makeService(*config);
        const auto client = std::make_shared<deployment2::detail::ServiceClient>(
            [](deployment2::ReportKind, const deployment2::DeployProgress&) {});
        EXPECT_EQ(bw::test::failureOf([&] { service->ZEPExecute(81, planTo(app / badName), client); }), refusal);
        // The service got nothing and still serves.
        EXPECT_EQ(service->ImmediateCall(7), 70);
        service->SetExpediteExitMode();
    }
    EXPECT_EQ(readOrEmpty(session / "Deployment/000.bwlog").find("ZEPExecute"), std::string::npos);

    // The raw client, given the plan's text with the name's bytes in it.
    createServiceMutex();
    std::string text = deployment2::writeExecuteArguments(planTo(app / "@NAME@"));
    for (std::size_t at; (at = text.find("@NAME@")) != std::string::npos;) text.replace(at, 6, badName);
    const std::string out = runClient({"configure:" + bundleIni(session).string() + ":self", "expedite",
                                       "zepexecute:82:" + writeArgs("bad-name", text).string()});
    noteServer(out);
    EXPECT_NE(out.find("zepexecute refused: " + refusal + "\n"), std::string::npos) << out;
    EXPECT_EQ(bw::test::snapshot(programFiles()), before);
    EXPECT_FALSE(fs::exists(app / "xy.txt"));
}

// ---- Root's writes by descriptor -------------------------------------------------------------
// A folder inside Program Files swapped for a link to a folder outside, at each moment a root
// write, commit or rollback could meet it: nothing outside changes, the task or the walk that
// meets the link fails clearly, and once the folder is back the transaction ends as before or as
// after.

struct SwappedFolderScene {
    fs::path app = programFiles() / "Swapped";
    fs::path sub = app / "sub";
    fs::path filled = app / "filled";
    fs::path outside = sandbox() / "outside";
    fs::path sources = sandbox() / "swap-sources";
    bw::test::Tree appBefore, outsideBefore;

    SwappedFolderScene() {
        fs::create_directories(sub / "gone");
        bw::test::writeFile(sub / "conf", "v1");
        bw::test::writeFile(sub / "old.txt", "old");
        // What a link would lead to: a root-only file, files and a folder of the same names.
        fs::create_directories(outside / "gone");
        for (const char* name : {"conf", "old.txt", "new.txt", "deep/f1.txt", "deep/f2.txt", "deep/f3.txt"})
            bw::test::writeFile(outside / name, std::string("outside ") + name);
        ::chmod((outside / "conf").c_str(), 0600);
        fs::create_directories(sources);
        for (const char* name : {"conf", "new.txt", "f1.txt", "f2.txt", "f3.txt", "f4.txt"})
            bw::test::writeFile(sources / name, std::string("new ") + name);
        appBefore = bw::test::snapshot(app);
        outsideBefore = bw::test::snapshot(outside);
    }
    // Modifies, adds and removes files in the folder and removes a folder in it.
    std::string changePlan() const {
        Plan plan;
        const auto root644 = bundlePermissions(zep::FileOwner::root, 0644);
        bundleStep(plan, sub / "conf",
                   Plan::ModifyFile{Plan::FilesystemSource{sources / "conf"}, root644, root644, "", ""});
        bundleStep(plan, sub / "new.txt", Plan::AddFile{Plan::FilesystemSource{sources / "new.txt"}, root644, ""});
        bundleStep(plan, sub / "old.txt", Plan::RemoveFile{root644, ""});
        bundleStep(plan, sub / "gone", Plan::RemoveDirectory{});
        return deployment2::writeExecuteArguments(plan);
    }
    // A new folder holding a folder of four files, written one after the other.
    fs::path fillPlan() const {
        const fs::path& folder = filled;
        Plan plan;
        bundleStep(plan, folder, Plan::AddDirectory{bundlePermissions(zep::FileOwner::root, 0755)});
        bundleStep(plan, folder / "deep", Plan::AddDirectory{bundlePermissions(zep::FileOwner::root, 0755)});
        for (const char* name : {"f1.txt", "f2.txt", "f3.txt", "f4.txt"})
            bundleStep(plan, folder / "deep" / name,
                       Plan::AddFile{Plan::FilesystemSource{sources / name},
                                     bundlePermissions(zep::FileOwner::root, 0644), ""});
        return writeArgs("swap-fill", deployment2::writeExecuteArguments(plan));
    }
    void swapForLink(const fs::path& folder) const { bw::test::swapFolderForLink(folder, outside); }

    // Rolls the transaction back while `folder` is a link (refused, nothing outside changed), then
    // once it is back (the tree as before).
    void rollBackPastTheLink(const fs::path& ini, const std::string& id) const {
        const fs::path& folder = filled;
        const std::string refused = runClient({"configure:" + ini.string() + ":self", "zeprollback:" + id, "wait"});
        EXPECT_NE(refused.find("reached through a symbolic link"), std::string::npos) << refused;
        EXPECT_EQ(bw::test::snapshot(outside), outsideBefore);
        bw::test::swapLinkBack(folder);
        const std::string rolled =
            runClient({"configure:" + ini.string() + ":self", "zeprollback:" + id, "wait", "expedite"});
        EXPECT_NE(rolled.find(" Complete 0 \n"), std::string::npos) << rolled;
        EXPECT_EQ(bw::test::snapshot(app), appBefore);
        EXPECT_EQ(bw::test::snapshot(outside), outsideBefore);
        EXPECT_FALSE(fs::exists(bundleJournals(::geteuid()) / id));
    }
};

std::string completeLine(const std::string& out, std::size_t nth) {
    std::size_t at = std::string::npos;
    for (std::size_t i = 0, from = 0; i <= nth; ++i, from = at + 1) {
        at = out.find(" Complete ", from);
        if (at == std::string::npos) return {};
    }
    return out.substr(at + 1, out.find('\n', at) - at - 1);
}

// Has the service run the bundle scene's plan as this user's transaction 9, leaving its journal.
void executeBundleNine(const std::string& session, fs::path& ini) {
    ini = bundleIni(makeSessionFolder(session));
    BundleScene scene;
    const fs::path args = writeArgs("plan", deployment2::writeExecuteArguments(scene.plan));
    const std::string executed =
        runClient({"configure:" + ini.string() + ":self", "zepexecute:9:" + args.string(), "wait"});
    ASSERT_NE(executed.find("Complete 0 {\"paths\":["), std::string::npos) << executed;
}

// A journal set aside for a client that made a newer change since: moved unrun beside itself as
// ".superseded" with its bytes, the user's marker gone, every file it changed left as it is; a
// rollback or a second set-aside then finds nothing of it.
TEST_F(DeploymentService, ABundleJournalSetAsideIsMovedUnrunAndItsFilesStayAsTheyAre) {
    createServiceMutex();
    fs::path ini;
    ASSERT_NO_FATAL_FAILURE(executeBundleNine("set-aside", ini));
    const fs::path journal = bundleJournals(::geteuid()) / "9";
    ASSERT_TRUE(fs::exists(journal));
    const std::string bytes = bw::test::readFile(journal);
    const bw::test::Tree executedTree = bw::test::snapshot(programFiles());

    const std::string out = runClient({"configure:" + ini.string() + ":self", "zepsetaside:9", "wait", "zeprollback:9",
                                       "wait", "zepsetaside:9", "wait"});
    EXPECT_EQ(completeLine(out, 0), "Complete 0 ") << out;
    EXPECT_EQ(completeLine(out, 1), "Complete 6 The service has no transaction 9 of this user to roll back.") << out;
    EXPECT_EQ(completeLine(out, 2), "Complete 6 The service has no transaction 9 of this user to set aside.") << out;
    EXPECT_EQ(bw::test::snapshot(programFiles()), executedTree);
    EXPECT_FALSE(fs::exists(journal));
    ASSERT_TRUE(fs::exists(journal.string() + ".superseded"));
    EXPECT_EQ(bw::test::readFile(journal.string() + ".superseded"), bytes);
    EXPECT_FALSE(fs::exists(zepRoot() / "service_transactions" / "9"));
}

// What lies at the names a journal is set aside to (a link to a file elsewhere, another file) is
// neither replaced nor followed: the journal takes the first free name.
TEST_F(DeploymentService, ASetAsideNeverReplacesNorFollowsWhatLiesAtItsName) {
    createServiceMutex();
    fs::path ini;
    ASSERT_NO_FATAL_FAILURE(executeBundleNine("set-aside-taken", ini));
    const fs::path journal = bundleJournals(::geteuid()) / "9";
    const std::string bytes = bw::test::readFile(journal);
    const fs::path elsewhere = sandbox() / "elsewhere";
    bw::test::writeFile(elsewhere, "not the service's");
    fs::create_symlink(elsewhere, journal.string() + ".superseded");
    bw::test::writeFile(journal.string() + ".superseded.1", "taken");

    const std::string out = runClient({"configure:" + ini.string() + ":self", "zepsetaside:9", "wait"});
    EXPECT_EQ(completeLine(out, 0), "Complete 0 ") << out;
    EXPECT_EQ(bw::test::readFile(elsewhere), "not the service's");
    EXPECT_TRUE(fs::is_symlink(journal.string() + ".superseded"));
    EXPECT_EQ(bw::test::readFile(journal.string() + ".superseded.1"), "taken");
    EXPECT_EQ(bw::test::readFile(journal.string() + ".superseded.2"), bytes);
    EXPECT_FALSE(fs::exists(journal));
}

// The service ended between moving the journal and removing the user's marker: the client's next
// request finds only the marker, removes it and is answered done, with no file touched.
TEST_F(DeploymentService, ASetAsideCutBeforeTheMarkerWentIsFinishedByTheNextRequest) {
    createServiceMutex();
    fs::path ini;
    ASSERT_NO_FATAL_FAILURE(executeBundleNine("set-aside-cut", ini));
    const fs::path journal = bundleJournals(::geteuid()) / "9";
    fs::rename(journal, journal.string() + ".superseded");
    const fs::path marker = zepRoot() / "service_transactions" / "9";
    ASSERT_TRUE(fs::exists(marker));
    const bw::test::Tree executedTree = bw::test::snapshot(programFiles());

    const std::string out = runClient({"configure:" + ini.string() + ":self", "zepsetaside:9", "wait"});
    EXPECT_EQ(completeLine(out, 0), "Complete 0 ") << out;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(bw::test::snapshot(programFiles()), executedTree);
    EXPECT_TRUE(fs::exists(journal.string() + ".superseded"));
    EXPECT_FALSE(fs::exists(journal.string() + ".superseded.1"));
}

TEST_F(DeploymentService, AFolderSwappedForALinkBeforeRollbackOrCommitLeadsRootNowhere) {
    createServiceMutex();
    const fs::path ini = bundleIni(makeSessionFolder("swap-finish"));
    const SwappedFolderScene scene;
    const fs::path plan = writeArgs("swap-change", scene.changePlan());
    const bw::test::Tree after = {{"sub", "d"}, {"sub/conf", "f:new conf"}, {"sub/new.txt", "f:new new.txt"}};

    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        const std::string id = commit ? "42" : "41";
        const std::string finish = (commit ? "zepcommit:" : "zeprollback:") + id;
        const std::string executed =
            runClient({"configure:" + ini.string() + ":self", "zepexecute:" + id + ":" + plan.string(), "wait"});
        noteServer(executed);
        ASSERT_EQ(completeLine(executed, 0).rfind("Complete 0 {\"paths\":[", 0), 0u) << executed;
        ASSERT_EQ(bw::test::snapshot(scene.app), after);

        scene.swapForLink(scene.sub);
        const std::string refused = runClient({"configure:" + ini.string() + ":self", finish, "wait"});
        const std::string line = completeLine(refused, 0);
        EXPECT_EQ(line.rfind("Complete 6 ", 0), 0u) << refused;
        EXPECT_NE(line.find("reached through a symbolic link"), std::string::npos) << line;
        EXPECT_EQ(bw::test::snapshot(scene.outside), scene.outsideBefore);
        EXPECT_TRUE(fs::exists(bundleJournals(::geteuid()) / id));

        bw::test::swapLinkBack(scene.sub);
        const std::string finished = runClient({"configure:" + ini.string() + ":self", finish, "wait"});
        EXPECT_EQ(completeLine(finished, 0), "Complete 0 ") << finished;
        EXPECT_EQ(bw::test::snapshot(scene.app), commit ? after : scene.appBefore);
        EXPECT_FALSE(fs::exists(bundleJournals(::geteuid()) / id));
        if (!commit) {
            struct stat st {};
            ASSERT_EQ(::lstat((scene.sub / "conf").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, ::geteuid());
        }
    }
    EXPECT_EQ(bw::test::snapshot(scene.outside), scene.outsideBefore);
    runClient({"expedite"});
}

// The service waits inside its task at the step the gate names; `swap` runs while it waits.
void duringTask(const fs::path& fifo, const std::function<void()>& swap) {
    int fd = -1;
    ASSERT_TRUE(waitFor([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                        std::chrono::seconds(120)));
    swap();
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
}

TEST_F(DeploymentService, AFolderSwappedForALinkDuringATaskLeadsRootNowhere) {
    createServiceMutex();
    const fs::path ini = bundleIni(makeSessionFolder("swap-during"));
    const SwappedFolderScene scene;
    const fs::path plan = scene.fillPlan();
    const fs::path fifo = sandbox() / "swap-gate";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Once the second file is made, the folder that holds the files' folder becomes a link.
    ::setenv("BM_TEST_STEP_GATE", ("create:2:pause:" + fifo.string()).c_str(), 1);
    Program task = client({"configure:" + ini.string() + ":self", "zepexecute:51:" + plan.string(), "wait"});
    duringTask(fifo, [&] { scene.swapForLink(scene.filled); });
    ::unsetenv("BM_TEST_STEP_GATE");
    ASSERT_EQ(task.wait(), 0);
    const std::string out = task.output();
    noteServer(out);
    const std::string line = completeLine(out, 0);
    EXPECT_EQ(line.rfind("Complete 6 ", 0), 0u) << out;
    EXPECT_NE(line.find("reached through a symbolic link"), std::string::npos) << line;
    EXPECT_EQ(bw::test::snapshot(scene.outside), scene.outsideBefore);
    // The two files made before the swap are in the folder, now moved aside.
    EXPECT_EQ(bw::test::readFile(scene.filled.string() + ".real/deep/f2.txt"), "new f2.txt");

    scene.rollBackPastTheLink(ini, "51");
}

TEST_F(DeploymentService, AFolderSwappedForALinkAfterAKillLeadsTheRecoveryNowhere) {
    createServiceMutex();
    const fs::path ini = bundleIni(makeSessionFolder("swap-recover"));
    const SwappedFolderScene scene;
    const fs::path plan = scene.fillPlan();
    // The service dies as the third file is made.
    ::setenv("BM_TEST_STEP_GATE", "create:3:kill:-", 1);
    Program task = client({"configure:" + ini.string() + ":self", "zepexecute:61:" + plan.string(), "hold"});
    long pid = -1;
    ASSERT_TRUE(waitFor([&] { return (pid = serverPidIn(task.output())) > 0; }, std::chrono::seconds(60)));
    EXPECT_TRUE(waitFor([&] { return processGone(pid); }, std::chrono::seconds(120)));
    ::unsetenv("BM_TEST_STEP_GATE");
    ::kill(task.pid, SIGKILL);
    task.wait();
    ASSERT_TRUE(fs::exists(bundleJournals(::geteuid()) / "61"));

    scene.swapForLink(scene.filled);
    scene.rollBackPastTheLink(ini, "61");
}

TEST_F(DeploymentService, AClientKilledDuringAnExecutionHasItsTransactionRolledBackAtOnce) {
    createServiceMutex();
    const fs::path session = makeSessionFolder("client-killed");
    const fs::path ini = bundleIni(session);
    const SwappedFolderScene scene;
    const fs::path plan = scene.fillPlan();
    const fs::path fifo = sandbox() / "killed-gate";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The service waits as it makes the second file; the client dies meanwhile.
    ::setenv("BM_TEST_STEP_GATE", ("create:2:pause:" + fifo.string()).c_str(), 1);
    Program task = client({"configure:" + ini.string() + ":self", "zepexecute:71:" + plan.string(), "hold"});
    int gate = -1;
    ASSERT_TRUE(waitFor([&] { return (gate = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                        std::chrono::seconds(120)));
    ::unsetenv("BM_TEST_STEP_GATE");
    noteServer(task.output());
    ASSERT_TRUE(fs::exists(bundleJournals(::geteuid()) / "71"));
    ::kill(task.pid, SIGKILL);
    task.wait();
    // The service has seen its client go before the task takes its next step.
    ASSERT_TRUE(waitFor([] { return serverLog().find("Session external connection RELEASE") != std::string::npos; }))
        << serverLog();
    // The client's next start asks for the rollback while the service still undoes the execution
    // on its own: the start waits for that, and is told it was done, and why.
    Program next = client({"configure:" + ini.string() + ":self", "zeprollback:71", "wait", "expedite"});
    ASSERT_TRUE(
        waitFor([&] { return deploymentLog(session).find("whose client has gone, first") != std::string::npos; },
                std::chrono::seconds(60)))
        << deploymentLog(session) << next.output();
    ASSERT_EQ(::write(gate, "x", 1), 1);
    ::close(gate);

    // The service puts the folder back as it was, and says so once done.
    EXPECT_TRUE(waitFor([&] { return deploymentLog(session).find("was stopped and rolled back") != std::string::npos; },
                        std::chrono::seconds(60)))
        << deploymentLog(session);
    next.wait();
    const std::string again = next.output();
    EXPECT_EQ(completeLine(again, 0),
              "Complete 8 Transaction 71 was rolled back already: the service rolled it back when its client had gone.")
        << again;
    EXPECT_FALSE(fs::exists(bundleJournals(::geteuid()) / "71"));
    EXPECT_EQ(bw::test::snapshot(scene.app), scene.appBefore);
    EXPECT_FALSE(fs::exists(scene.filled));
    EXPECT_FALSE(fs::exists(zepRoot() / "service_transactions" / "71"));
    EXPECT_FALSE(fs::exists(zepRoot() / "service_transactions" / "71"));
}

// A service journal cut short or overwritten never keeps the client's recovery failing: it is set
// aside (never deleted), its marker goes, and the error names the folder that may be incomplete.
TEST_F(DeploymentService, ADamagedJournalIsSetAsideWithAnErrorThatNamesTheFolder) {
    createServiceMutex();
    const fs::path ini = bundleIni(makeSessionFolder("damaged-journal"));
    // Cut after its fourth page (its tables and first records stay readable), overwritten, or emptied: a journal
    // is made with its table, so an empty file is never one.
    enum class Damage { cut, overwritten, emptied };
    const struct {
        const char* id;
        Damage damage;
    } cases[] = {{"81", Damage::cut}, {"82", Damage::overwritten}, {"83", Damage::emptied}};
    const auto folderOf = [](const std::string& id) { return programFiles() / ("Damaged-" + id) / "plug-in"; };
    const fs::path sources = sandbox() / "damaged-sources";
    fs::create_directories(sources);
    fs::create_directories(programFiles());
    // Each transaction adds enough new files for its journal to fill several pages of its file; all
    // are executed in one run of the service, which then ends, so that it holds nothing open.
    std::vector<std::string> execute{"configure:" + ini.string() + ":self"};
    std::vector<std::string> rollBack = execute;
    for (const auto& c : cases) {
        const fs::path folder = folderOf(c.id);
        Plan plan;
        bundleStep(plan, folder.parent_path(), Plan::AddDirectory{bundlePermissions(zep::FileOwner::root, 0755)});
        bundleStep(plan, folder, Plan::AddDirectory{bundlePermissions(zep::FileOwner::root, 0755)});
        for (int i = 0; i < 300; ++i) {
            const std::string name = "file-with-a-long-enough-name-" + std::to_string(i) + ".txt";
            if (!fs::exists(sources / name)) bw::test::writeFile(sources / name, name);
            bundleStep(plan, folder / name,
                       Plan::AddFile{Plan::FilesystemSource{sources / name},
                                     bundlePermissions(zep::FileOwner::root, 0644), ""});
        }
        const fs::path args = writeArgs(std::string("damaged-plan-") + c.id, deployment2::writeExecuteArguments(plan));
        execute.insert(execute.end(), {"zepexecute:" + std::string(c.id) + ":" + args.string(), "wait"});
        rollBack.insert(rollBack.end(), {"zeprollback:" + std::string(c.id), "wait"});
    }
    execute.push_back("expedite");
    rollBack.push_back("expedite");
    const std::string executed = runClient(execute);
    noteServer(executed);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        ASSERT_EQ(completeLine(executed, i).rfind("Complete 0 {\"paths\":[", 0), 0u) << executed;
    ASSERT_TRUE(waitFor([&] { return processGone(serverPid_); }, std::chrono::seconds(60)));

    std::map<std::string, std::string> damaged;
    for (const auto& c : cases) {
        const fs::path journal = bundleJournals(::geteuid()) / c.id;
        {
            // Opened and closed once, so that every row is in the file itself.
            bw::bm::transactional::Journal fold(bw::bm::transactional::PendingFile{}, journal);
        }
        if (c.damage == Damage::cut) {
            const std::string header = bw::test::readFile(journal).substr(0, 100);
            const std::uintmax_t page =
                (static_cast<unsigned char>(header[16]) << 8) | static_cast<unsigned char>(header[17]);
            ASSERT_GT(fs::file_size(journal), 4 * page);
            fs::resize_file(journal, 4 * page);
        } else {
            bw::test::writeFile(journal, c.damage == Damage::overwritten ? std::string(3000, 'x') : std::string());
        }
        damaged[c.id] = bw::test::readFile(journal);
    }

    const std::string rolled = runClient(rollBack);
    noteServer(rolled);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.id);
        const fs::path journal = bundleJournals(::geteuid()) / c.id;
        const std::string line = completeLine(rolled, i);
        EXPECT_EQ(line.rfind("Complete 6 ", 0), 0u) << rolled;
        EXPECT_NE(line.find("set aside as \"" + journal.string() + ".damaged\""), std::string::npos) << line;
        EXPECT_NE(line.find("reinstall the plug-in"), std::string::npos) << line;
        if (c.damage == Damage::cut)
            EXPECT_NE(line.find("The folder \"" + folderOf(c.id).parent_path().string() + "\" may be incomplete"),
                      std::string::npos)
                << line;
        EXPECT_FALSE(fs::exists(journal));
        // Read for the folder it names, and written to by nothing.
        ASSERT_TRUE(fs::exists(journal.string() + ".damaged"));
        EXPECT_TRUE(bw::test::readFile(journal.string() + ".damaged") == damaged[c.id]);
        EXPECT_FALSE(fs::exists(zepRoot() / "service_transactions" / c.id));
    }
}

// The user may swap the log folder for a link at any time: letting the old sink go (a later
// Configure, or the end of the process) must not act as root through it.
TEST(DeploymentUserLog, ASinkLetGoDoesNothingAsRootThroughTheUsersFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as another uid";
    ASSERT_EQ(::chmod(sandbox().c_str(), 0711), 0);
    const fs::path session = sandbox() / "user-session";
    const fs::path module = session / "Deployment";
    const fs::path rootOwned = sandbox() / "root-folder";
    fs::create_directories(module);
    fs::create_directory(rootOwned);
    for (const fs::path& p : {session, module}) {
        ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
        ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
    }
    // More old files than the sink keeps, so letting it go would clean up.
    std::vector<std::string> names;
    for (int i = 1; i <= 8; ++i) names.push_back("00" + std::to_string(i) + ".bwlog");
    for (const std::string& name : names) {
        bw::test::writeFile(module / name, "old\n");
        ASSERT_EQ(::chown((module / name).c_str(), kOtherUid, kOtherUid), 0);
        bw::test::writeFile(rootOwned / name, "root's\n");
    }

    initializeUserLogging(kOtherUid, kOtherUid, session);
    LOG_TO(loggerForUid(kOtherUid), info) << "a record of the user";

    // The user moves the folder away and plants a link to root's folder in its place.
    fs::rename(module, session / "moved");
    fs::create_directory_symlink(rootOwned, module);
    ASSERT_EQ(::lchown(module.c_str(), kOtherUid, kOtherUid), 0);

    const fs::path next = sandbox() / "next-session";
    fs::create_directory(next);
    ASSERT_EQ(::chown(next.c_str(), kOtherUid, kOtherUid), 0);
    initializeUserLogging(kOtherUid, kOtherUid, next);

    for (const std::string& name : names) EXPECT_TRUE(fs::exists(rootOwned / name)) << name;
}

// A long session rotates the service's files of the user: the session's first file (its start)
// stays beside the newest, and no more than three are kept.
TEST(DeploymentUserLog, RotationKeepsTheSessionsFirstFile) {
    const fs::path session = sandbox() / "rotating-session";
    fs::create_directories(session);
    initializeUserLogging(::geteuid(), ::getegid(), session);
    LOG_TO(loggerForUid(::geteuid()), info) << "the first record of the session";
    // About 1.5 MB, more than the three files of a third of a MiB hold.
    const std::string filler(6000, 'x');
    for (int i = 0; i < 250; ++i) LOG_TO(loggerForUid(::geteuid()), debug) << "record " << i << ' ' << filler;
    std::map<std::string, fs::path> files;
    for (const auto& entry : fs::directory_iterator(session / "Deployment"))
        files[entry.path().filename().string()] = entry.path();
    EXPECT_LE(files.size(), 3u);
    ASSERT_EQ(files.count("000.bwlog"), 1u) << files.rbegin()->first;
    EXPECT_NE(bw::test::readFile(files["000.bwlog"]).find("the first record of the session"), std::string::npos);
    EXPECT_GE(files.rbegin()->first, "004.bwlog");
}

TEST(DeploymentLogForms, ListsMapsAndMaskedSignatures) {
    EXPECT_EQ(listForm({}), "{  }");
    EXPECT_EQ(listForm({"a", "b"}), "{ \"a\", \"b\" }");
    EXPECT_EQ(mapForm({}), "{\n}");
    EXPECT_EQ(mapForm({{"k", "v"}, {"a", "1"}}), "{\n\ta: \"1\"\n\tk: \"v\"\n}");
    const struct {
        const char* in;
        const char* out;
    } masks[] = {{"", ""},
                 {"abcdefgh", "********"},
                 {"abcdefghi", "a********"},
                 {"abcdefghij", "a********j"},
                 {"abcdefghijk", "ab********k"},
                 {"abcdefghijkl", "ab********kl"},
                 {"abcdefghijklmnop", "ab************op"}};
    for (const auto& m : masks) EXPECT_EQ(maskSignature(m.in), m.out) << m.in;
}

}  // namespace
}  // namespace bw::bm::deployment_service

namespace bw::bm::deployment_service {
namespace {

// ---- Service mode under the stand-in manager -------------------------------------------------

// The stand-in manager copied under `name`, so that the program sees that parent name.
fs::path managerNamed(const std::string& name) {
    const fs::path dir = sandbox() / ("mgr-" + std::to_string(++g_outputs));
    fs::create_directories(dir);
    const fs::path copy = dir / name;
    fs::copy_file(BM_SERVICEMANAGER_TOOL, copy);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
}

pid_t childOf(pid_t parent) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = 0;
    in >> child;
    return child;
}

class DeploymentServiceMode : public ::testing::Test {
protected:
    void SetUp() override { registerAsService(); }
    Program startService(const std::string& managerName, int errorsFd = -1) {
        Program manager = start({managerNamed(managerName).string(), "--", BM_DEPLOYMENT_PROGRAM}, true, {}, errorsFd);
        return manager;
    }
};

TEST_F(DeploymentServiceMode, TheParentsNameChoosesTheModeAndTheServiceReportsItsStates) {
    const struct {
        const char* name;
        bool service;
    } cases[] = {{"services.exe", true}, {"myservices.exe", true}, {"SERVICES.EXE", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Program m = startService(c.name);
        if (c.service) {
            ASSERT_TRUE(m.waitFor("STATUS state=4 accepted=261 exit=0 specific=0 checkpoint=0 waithint=0"))
                << m.output();
            EXPECT_TRUE(m.has("REGISTER Brindle Works Deployment Service"));
            EXPECT_TRUE(m.has("STATUS state=2 accepted=0 exit=0 specific=0 checkpoint=1 waithint=3000")) << m.output();
            const struct {
                const char* command;
                const char* result;
            } controls[] = {{"interrogate", "RESULT control=4 code=0"},
                            {"control 15", "RESULT control=15 code=0"},
                            {"control 2", "RESULT control=2 code=120"},
                            {"control 128", "RESULT control=128 code=120"}};
            for (const auto& k : controls) {
                m.send(k.command);
                EXPECT_TRUE(m.waitFor(k.result)) << k.command << "\n" << m.output();
            }
            // A client of any user reaches the service's endpoint.
            EXPECT_TRUE(waitFor([] { return fs::exists(machineEndpoint()); }));
            m.send("stop");
            ASSERT_TRUE(m.waitFor("EXIT ")) << m.output();
            const std::string out = m.output();
            const auto pending = out.find("STATUS state=3 accepted=0 exit=0 specific=0 checkpoint=2 waithint=3000");
            const auto result = out.find("RESULT control=1 code=0");
            const auto stopped = out.find("STATUS state=1 accepted=261 exit=0 specific=0 checkpoint=0 waithint=0");
            EXPECT_NE(pending, std::string::npos) << out;
            EXPECT_NE(result, std::string::npos) << out;
            EXPECT_LT(pending, stopped) << out;
            EXPECT_NE(stopped, std::string::npos) << out;
            EXPECT_EQ(m.wait(), 0);
            EXPECT_TRUE(out.find("EXIT 0") != std::string::npos) << out;
        } else {
            // Console mode: no states; Ctrl+C ends it.
            ASSERT_TRUE(m.waitFor("Normal wait")) << m.output();
            EXPECT_FALSE(m.has("REGISTER"));
            const pid_t program = childOf(m.pid);
            ASSERT_GT(program, 0);
            ASSERT_EQ(::kill(program, SIGINT), 0);
            ASSERT_TRUE(m.waitFor("EXIT ")) << m.output();
            EXPECT_TRUE(m.has("Exiting")) << m.output();
            EXPECT_TRUE(m.has("EXIT 0")) << m.output();
            m.wait();
        }
    }
}

// Its error line is read by whoever shares its standard error (a service manager's journal, the test):
// each line is one write, which no other process's line can split.
TEST_F(DeploymentServiceMode, AServiceMainEndedByAnErrorReportsItsStopWithAServiceCode) {
    Program first = startService("services.exe");
    ASSERT_TRUE(first.waitFor("STATUS state=4 ")) << first.output();
    // A second copy finds the class taken: its service main ends by an exception. Its standard
    // error is a datagram socket, on which every write(2) arrives as a message of its own.
    int writes[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, writes), 0);
    Program second = startService("services.exe", writes[1]);
    ::close(writes[1]);
    ASSERT_TRUE(second.waitFor("EXIT ")) << second.output();
    std::vector<std::string> messages;
    for (char buffer[65536];;) {
        const ssize_t n = ::recv(writes[0], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    ::close(writes[0]);
    std::string errors;
    for (const std::string& message : messages) {
        errors += message;
        EXPECT_TRUE(!message.empty() && message.find('\n') == message.size() - 1)
            << "a write that is not one whole line: \"" << message << "\"";
    }
    EXPECT_NE(errors.find("ERROR: Failed to register class object"), std::string::npos) << errors;
    const std::string out = second.output();
    const auto pending = out.find("STATUS state=2 accepted=0 ");
    const auto stopped = out.find("STATUS state=1 accepted=261 exit=1066 specific=1 checkpoint=0 waithint=0");
    EXPECT_NE(pending, std::string::npos) << out;
    EXPECT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(pending, stopped) << out;
    EXPECT_EQ(out.find("STATUS state=4 "), std::string::npos) << out;
    EXPECT_EQ(out.find("exit=0 specific=0 checkpoint=0 waithint=0"), std::string::npos) << out;
    second.wait();

    // The first one still serves, and stops cleanly.
    EXPECT_NE(runClient({"immediate:4"}).find("immediate 0x0 40"), std::string::npos);
    first.send("stop");
    ASSERT_TRUE(first.waitFor("EXIT ")) << first.output();
    EXPECT_TRUE(first.has("STATUS state=1 accepted=261 exit=0 specific=0")) << first.output();
    EXPECT_EQ(first.wait(), 0);
}

TEST_F(DeploymentServiceMode, ADescriptorThatCannotBeMadeEndsTheProgramWithOne) {
    // An unknown trustee, and no descriptor at all.
    for (const char* sddl : {"O:SYG:SYD:(A;;0x3;;;NO-SUCH-TRUSTEE)", "not a descriptor"}) {
        SCOPED_TRACE(sddl);
        const fs::path errors = sandbox() / ("errors-" + std::to_string(++g_outputs) + ".txt");
        ::setenv("BM_TEST_SERVICE_SDDL", sddl, 1);
        Program m = start({managerNamed("services.exe").string(), "--", BM_DEPLOYMENT_PROGRAM}, true, errors);
        ::unsetenv("BM_TEST_SERVICE_SDDL");
        EXPECT_EQ(m.waitWithin(std::chrono::seconds(60)), 1) << m.output();
        const std::string out = m.output();
        EXPECT_NE(out.find("EXIT 1"), std::string::npos) << out;
        EXPECT_EQ(out.find("REGISTER"), std::string::npos) << out;
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
        EXPECT_EQ(readOrEmpty(errors), "ERROR: Failed to create security descriptor\n");
    }
}

TEST_F(DeploymentServiceMode, StartedBySystemdItTakesServiceModeOnTheSocketItWasGiven) {
    Program m = start(
        {BM_SERVICEMANAGER_TOOL, "--systemd", "--socket", machineEndpoint().string(), "--", BM_DEPLOYMENT_PROGRAM},
        true);
    ASSERT_TRUE(m.waitFor("NOTIFY READY=1")) << m.output();
    const std::string out = runClient({"immediate:5"});
    EXPECT_NE(out.find("immediate 0x0 50"), std::string::npos) << out;
    m.send("stop");
    ASSERT_TRUE(m.waitFor("EXIT ")) << m.output();
    EXPECT_TRUE(m.has("STOPPING=1")) << m.output();
    EXPECT_TRUE(m.has("EXIT 0")) << m.output();
    m.wait();
}

// Under systemd's watchdog the service pings it while its worker is idle or shows signs of life, and
// stops pinging once a task has gone without one for the stuck bound (so that systemd restarts it);
// the pings come back when the task goes on.
TEST_F(DeploymentServiceMode, UnderSystemdTheWatchdogIsPingedWhileTheWorkerLivesAndNotWhileItIsStuck) {
    bp::HANDLE mutex = bp::createMutex(nullptr, false, serviceMutexName(::geteuid()).c_str());
    ASSERT_NE(mutex, nullptr);
    const fs::path ini = bundleIni(makeSessionFolder("watchdog"));
    const SwappedFolderScene scene;
    const fs::path plan = scene.fillPlan();
    const fs::path fifo = sandbox() / "watchdog-gate";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A ping every 100 ms; a task silent for 1.5 s is stuck.
    const ServiceTestEnvironment watchdog("WATCHDOG_USEC", "400000");
    const ServiceTestEnvironment stuck("BM_TEST_WORKER_STUCK_MS", "1500");
    const ServiceTestEnvironment paused("BM_TEST_STEP_GATE", "create:2:pause:" + fifo.string());
    Program m = start(
        {BM_SERVICEMANAGER_TOOL, "--systemd", "--socket", machineEndpoint().string(), "--", BM_DEPLOYMENT_PROGRAM},
        true);
    const auto pings = [&] { return countOf(m.output(), "NOTIFY WATCHDOG=1"); };
    ASSERT_TRUE(m.waitFor("NOTIFY READY=1")) << m.output();
    EXPECT_TRUE(waitFor([&] { return pings() >= 5; }, std::chrono::seconds(60))) << "idle: " << m.output();

    // The worker stops at the second file, and stays there while the gate is shut.
    Program task = client({"configure:" + ini.string() + ":self", "zepexecute:81:" + plan.string(), "wait"});
    int gate = -1;
    ASSERT_TRUE(waitFor([&] { return (gate = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                        std::chrono::seconds(120)))
        << m.output() << task.output();
    // Quiet for ten ping intervals in a row: the pings have stopped.
    std::size_t quietAt = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            const std::size_t before = pings();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            quietAt = pings();
            return quietAt == before;
        },
        std::chrono::seconds(60)))
        << "stuck: " << m.output();
    ASSERT_EQ(::write(gate, "x", 1), 1);
    ::close(gate);
    EXPECT_EQ(task.wait(), 0) << task.output();
    EXPECT_EQ(completeLine(task.output(), 0).rfind("Complete 0 ", 0), 0u) << task.output();
    EXPECT_TRUE(waitFor([&] { return pings() > quietAt + 3; }, std::chrono::seconds(60))) << "after: " << m.output();

    runClient({"configure:" + ini.string() + ":self", "zeprollback:81", "wait"});
    m.send("stop");
    ASSERT_TRUE(m.waitFor("EXIT ")) << m.output();
    m.wait();
    bp::closeHandle(mutex);
}

// A commit sends its client no report: the steps of its walk are its signs of life, so a commit
// longer than the stuck bound keeps the watchdog pinged.
TEST_F(DeploymentServiceMode, UnderSystemdALongCommitKeepsTheWatchdogPinged) {
    bp::HANDLE mutex = bp::createMutex(nullptr, false, serviceMutexName(::geteuid()).c_str());
    ASSERT_NE(mutex, nullptr);
    const fs::path ini = bundleIni(makeSessionFolder("watchdog-commit"));
    const SwappedFolderScene scene;
    const fs::path plan = scene.fillPlan();
    // A ping every 100 ms; a task silent for 1.5 s is stuck; each step of a walk takes 0.7 s.
    const ServiceTestEnvironment watchdog("WATCHDOG_USEC", "400000");
    const ServiceTestEnvironment stuck("BM_TEST_WORKER_STUCK_MS", "1500");
    const ServiceTestEnvironment slow("BM_TEST_STEP_GATE", "walk:700:slow:-");
    Program m = start(
        {BM_SERVICEMANAGER_TOOL, "--systemd", "--socket", machineEndpoint().string(), "--", BM_DEPLOYMENT_PROGRAM},
        true);
    const auto pings = [&] { return countOf(m.output(), "NOTIFY WATCHDOG=1"); };
    ASSERT_TRUE(m.waitFor("NOTIFY READY=1")) << m.output();
    runClient({"configure:" + ini.string() + ":self", "zepexecute:83:" + plan.string(), "wait"});

    Program commit = client({"configure:" + ini.string() + ":self", "zepcommit:83", "wait"});
    int windows = 0;
    int code = -1;
    for (;;) {
        const std::size_t before = pings();
        if ((code = commit.waitWithin(std::chrono::seconds(1))) != -1) break;
        ++windows;
        EXPECT_GT(pings(), before) << "a second of the commit without a ping: " << m.output();
        ASSERT_LT(windows, 120) << commit.output();
    }
    EXPECT_EQ(code, 0) << commit.output();
    EXPECT_EQ(completeLine(commit.output(), 0).rfind("Complete 0 ", 0), 0u) << commit.output();
    // Longer than the stuck bound, so that a commit without signs of life would have stopped the pings.
    EXPECT_GE(windows, 3) << commit.output();

    m.send("stop");
    ASSERT_TRUE(m.waitFor("EXIT ")) << m.output();
    m.wait();
    bp::closeHandle(mutex);
}

// A package whose copy outlasts the stuck bound several times (each 64 KiB chunk held 300 ms, 16
// chunks, a bound of 1.5 s) keeps the watchdog pinged throughout: each chunk is a sign of life, and
// the install completes. A copy that stops at a chunk has the pings stop within the bound, so that
// systemd still restarts a service whose worker has stopped.
TEST_F(DeploymentServiceMode, UnderSystemdASlowPackageCopyKeepsTheWatchdogPingedAndAStoppedOneDoesNot) {
    bp::HANDLE mutex = bp::createMutex(nullptr, false, serviceMutexName(::geteuid()).c_str());
    ASSERT_NE(mutex, nullptr);
    const fs::path ini = writeIni("watchdog-copy", makeSessionFolder("watchdog-copy"));
    const fs::path package = sandbox() / "big-package.zip";
    bw::test::writeFile(package, std::string(std::size_t{1} << 20, 'p'));
    const std::chrono::milliseconds bound(1500);
    struct Case {
        const char* what;
        const char* gate;  // %s: a FIFO that holds the worker until the test writes to it
        bool stops;
    };
    const Case cases[] = {
        {"a slow copy", "copy:300:slow:-", false},
        {"a stopped copy", "copy:3:pause:%s", true},
    };
    int transaction = 90;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path fifo = sandbox() / ("copy-gate-" + std::to_string(++transaction));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::string gate = c.gate;
        if (const auto at = gate.find("%s"); at != std::string::npos) gate.replace(at, 2, fifo.string());
        // A ping every 100 ms.
        const ServiceTestEnvironment watchdog("WATCHDOG_USEC", "400000");
        const ServiceTestEnvironment stuck("BM_TEST_WORKER_STUCK_MS", std::to_string(bound.count()));
        const ServiceTestEnvironment slow("BM_TEST_STEP_GATE", gate);
        Program m = start(
            {BM_SERVICEMANAGER_TOOL, "--systemd", "--socket", machineEndpoint().string(), "--", BM_DEPLOYMENT_PROGRAM},
            true);
        const auto pings = [&] { return countOf(m.output(), "NOTIFY WATCHDOG=1"); };
        ASSERT_TRUE(m.waitFor("NOTIFY READY=1")) << m.output();
        const std::string id = std::to_string(transaction);
        Program task =
            client({"configure:" + ini.string() + ":self", "txstart:" + id, "wait",
                    "install:" + package.string() + ":good-signature:-:-:-", "wait", "txrollback:" + id, "wait"});
        if (!c.stops) {
            int windows = 0;
            int code = -1;
            for (;;) {
                const std::size_t before = pings();
                if ((code = task.waitWithin(std::chrono::seconds(1))) != -1) break;
                ++windows;
                EXPECT_GT(pings(), before) << "a second of the copy without a ping: " << m.output();
                ASSERT_LT(windows, 120) << task.output();
            }
            EXPECT_EQ(code, 0) << task.output();
            EXPECT_NE(task.output().find("install 0x0 0"), std::string::npos) << task.output();
            EXPECT_EQ(countOf(task.output(), "Complete 0 "), 3u) << task.output();
            // Several times the bound, so that a copy without signs of life would have stopped the pings.
            EXPECT_GE(windows, 3) << task.output();
        } else {
            int held = -1;
            ASSERT_TRUE(waitFor([&] { return (held = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                                std::chrono::seconds(120)))
                << m.output() << task.output();
            const auto paused = std::chrono::steady_clock::now();
            // The last ping: once none came for ten ping intervals in a row.
            std::size_t last = pings();
            auto lastAt = paused;
            while (std::chrono::steady_clock::now() - lastAt < std::chrono::seconds(1)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (const std::size_t now = pings(); now != last) {
                    last = now;
                    lastAt = std::chrono::steady_clock::now();
                }
                ASSERT_LT(std::chrono::steady_clock::now() - paused, std::chrono::seconds(60))
                    << "pinged on: " << m.output();
            }
            // The bound and the time a ping line takes to be seen, generously.
            EXPECT_LT(lastAt - paused, bound + std::chrono::seconds(3)) << m.output();
            ASSERT_EQ(::write(held, "x", 1), 1);
            ::close(held);
            EXPECT_EQ(task.wait(), 0) << task.output();
        }
        m.send("stop");
        ASSERT_TRUE(m.waitFor("EXIT ")) << m.output();
        m.wait();
    }
    bp::closeHandle(mutex);
}

// As another user: Configure (and the set-up, when asked) against the running service.
// args: INI file, targetUserSID, "setup" or "-". Exit: 0 S_OK, 1 E_FAIL, 2 setup failed, 3 other.
BM_TEST_CHILD(foreign_configure) {
    if (!bw::test::becomeUserKeepingDacOverride(kOtherUid)) return 10;
    deployment2::registerDeploymentInterfaces();
    com::coInitializeEx(nullptr, com::COINIT_MULTITHREADED);
    com::ComPtr<deployment2::IDeploymentSession2> s;
    if (bp::failed(com::coCreateInstance(deployment2::CLSID_BWDeploymentService2, &s))) return 11;
    unsigned status = 99;
    const bp::HRESULT hr =
        s->Configure(BW::Winsupport::toBSTR(readOrEmpty(args.at(0))).get(),
                     BW::Winsupport::toBSTR("{\"targetUserSID\":\"" + args.at(1) + "\"}").get(), &status);
    if (hr == bp::S_OK && args.at(2) == "setup" && s->MandatorySetup() != bp::S_OK) return 2;
    return hr == bp::S_OK ? 0 : hr == bp::E_FAIL ? 1 : 3;
}

TEST_F(DeploymentServiceMode, ConfigureWritesWithTheCallersRightsOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service and a client of another uid";
    Program m = startService("services.exe");
    ASSERT_TRUE(m.waitFor("STATUS state=4")) << m.output();

    // The user must be able to reach its home in the sandbox.
    ASSERT_EQ(::chmod(sandbox().c_str(), 0711), 0);
    const fs::path home = sandbox() / "other-home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kOtherUid, kOtherUid), 0);
    const fs::path mine = home / "session";
    fs::create_directory(mine);
    ASSERT_EQ(::chown(mine.c_str(), kOtherUid, kOtherUid), 0);
    ::chmod(mine.c_str(), 0700);
    const fs::path rootOwned = sandbox() / "root-session";
    fs::create_directory(rootOwned);
    const fs::path planted = home / "planted";
    fs::create_directory_symlink(rootOwned, planted);
    ASSERT_EQ(::lchown(planted.c_str(), kOtherUid, kOtherUid), 0);

    const std::string sid = bp::Sid::forUser(kOtherUid).toString();
    auto ini = [&](const std::string& name, const fs::path& logFolder) {
        const fs::path p = sandbox() / (name + ".ini");
        bw::test::writeFile(p, "[application]\ncompany-folder=" + (home / "company").string() +
                                   "\nbase-folder=" + (home / "company/base").string() +
                                   "\ncoordinator-journal-folder=" + (home / "company/base/journal").string() +
                                   "\nsettings-folder=" + (home / "company/base/settings").string() +
                                   "\n[downloader]\nprefix=" + (home / "company/base/dl").string() +
                                   "\ncache=" + (home / "company/base/dl/cache").string() +
                                   "\n[log]\ngroup-folder=" + logFolder.string() + "\n");
        return p.string();
    };
    const struct {
        std::string ini;
        std::string sid;
        int expected;
    } cases[] = {
        {ini("root-folder", rootOwned), sid, 1},  // a folder of another user
        {ini("planted", planted), sid, 1},        // a link the user planted
        {ini("as-root", mine), "S-1-5-18", 1},    // naming another user
        {ini("own", mine), sid, 0},
    };
    // Root's own session logs elsewhere; neither user's records reach the other's files.
    const fs::path rootSession = sandbox() / "root-log";
    fs::create_directory(rootSession);
    const std::string rootIni = (sandbox() / "root.ini").string();
    bw::test::writeFile(rootIni, "[log]\ngroup-folder=" + rootSession.string() + "\n");
    EXPECT_NE(runClient({"configure:" + rootIni + ":self"}).find("Configure 0x0 0"), std::string::npos);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("foreign_configure", {c.ini, c.sid, "setup"})), c.expected);
    }
    const std::string rootLog = readOrEmpty(rootSession / "Deployment" / "000.bwlog");
    EXPECT_NE(rootLog.find("Service Configure"), std::string::npos) << rootLog;
    EXPECT_EQ(rootLog.find("other-home"), std::string::npos) << rootLog;
    EXPECT_TRUE(fs::is_empty(rootOwned));
    const fs::path logFile = mine / "Deployment" / "000.bwlog";
    ASSERT_TRUE(fs::exists(logFile));
    EXPECT_EQ(ownerOf(mine / "Deployment"), kOtherUid);
    EXPECT_EQ(ownerOf(logFile), kOtherUid);
    const std::string log = readOrEmpty(logFile);
    EXPECT_NE(log.find("Service Configure"), std::string::npos) << log;
    EXPECT_EQ(log.find("root-log"), std::string::npos) << log;
    // The user's folders were made as the user, private; the service's own as root.
    for (const char* f : {"company", "company/base", "company/base/journal", "company/base/dl/cache"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((home / f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_uid, kOtherUid) << f;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << f;
    }
    // The service's own folder for the user needs a root write, which the user may not have done:
    // there is no authority here, and no group is configured.
    const fs::path serviceFolder = defaultDeploymentFolder() / "transactions" / std::to_string(kOtherUid);
    EXPECT_FALSE(fs::exists(serviceFolder));
    EXPECT_NE(log.find("the service's own folders are left to a user allowed to install for all users"),
              std::string::npos)
        << log;
    // A member of the group the service's configuration names may.
    writeServiceConfiguration("[authorization]\ngroup=" + groupName(kOtherUid) + "\n");
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("foreign_configure", {cases[3].ini, sid, "setup"})), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(serviceFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    m.send("stop");
    ASSERT_TRUE(m.waitFor("EXIT ")) << m.output();
    m.wait();
}

// Replaces this (child) process with the raw client `program` and the steps [first, last);
// returns only when that fails.
void execDeployClient(const std::string& program, std::vector<std::string>::const_iterator first,
                      std::vector<std::string>::const_iterator last) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), first, last);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
}

// As another user: the raw client with the steps given.
BM_TEST_CHILD(foreign_bundle_client) {
    if (!bw::test::becomeUserKeepingDacOverride(kOtherUid)) return 10;
    execDeployClient(BM_DEPLOYMENT_CLIENT, args.begin(), args.end());
    return 11;
}

// As another user: makes that user's service mutex and keeps it until killed.
BM_TEST_CHILD(foreign_service_mutex) {
    if (!bw::test::becomeUserKeepingDacOverride(kOtherUid)) return 10;
    if (!bp::createMutex(nullptr, false, serviceMutexName(kOtherUid).c_str())) return 11;
    std::ofstream(args.at(0)) << "made";
    for (;;) ::pause();
}

void giveToOtherUser(const fs::path& p, mode_t mode) {
    ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

TEST_F(DeploymentServiceMode, BundleWorkForAnotherUserUsesThatUsersRightsAndJournalsOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service and a client of another uid";
    Program m = startService("services.exe");
    ASSERT_TRUE(m.waitFor("STATUS state=4")) << m.output();
    ASSERT_EQ(::chmod(sandbox().c_str(), 0711), 0);
    const fs::path home = sandbox() / "bundle-home";
    for (const char* f : {"", "logs", "zep", "tmp"}) {
        fs::create_directories(home / f);
        giveToOtherUser(home / f, 0700);
    }
    const auto userFile = [&](const std::string& name, const std::string& text) {
        bw::test::writeFile(home / name, text);
        giveToOtherUser(home / name, 0600);
        return home / name;
    };
    const fs::path ini = userFile("user.ini", "[log]\ngroup-folder=" + (home / "logs").string() +
                                                  "\n[zep]\nroot_dir=" + (home / "zep").string() +
                                                  "\ntemp_dir=" + (home / "tmp").string() + "\n");
    const fs::path mine = userFile("mine.txt", "the user's bytes");
    const fs::path secret = sandbox() / "secret.txt";
    bw::test::writeFile(secret, "root only");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);

    const fs::path dst = programFiles() / "Foreign";
    fs::create_directories(programFiles());
    const auto planFrom = [&](const fs::path& source) {
        Plan plan;
        bundleStep(plan, dst, Plan::AddDirectory{bundlePermissions(zep::FileOwner::root, 0755)});
        bundleStep(plan, dst / source.filename(),
                   Plan::AddFile{Plan::FilesystemSource{source}, bundlePermissions(zep::FileOwner::inherit, 0644), ""});
        return deployment2::writeExecuteArguments(plan);
    };
    const auto createFrom = [&](const fs::path& source) {
        deployment2::CreateArguments create;
        create.createArchive = true;
        create.environment.variables["root"] = {"/opt/Foreign", false};
        create.paths[zep::PatternSingular("${root}/" + source.filename().string())] = {source, {}};
        return deployment2::writeCreateArguments(create);
    };
    const fs::path secretPlan = userFile("secret-plan.json", planFrom(secret));
    const fs::path minePlan = userFile("mine-plan.json", planFrom(mine));
    const fs::path secretCreate = userFile("secret-create.json", createFrom(secret));
    const fs::path mineCreate = userFile("mine-create.json", createFrom(mine));
    // The user's core program makes its mutex in the folder the service made for the user.
    ASSERT_NO_THROW(bp::userObjectDir(kOtherUid, kOtherUid));
    const fs::path made = sandbox() / "foreign-mutex";
    auto userMutex = bw::test::spawnChild("foreign_service_mutex", {made.string()});
    ASSERT_TRUE(waitFor([&] { return fs::exists(made); }));
    bp::HANDLE rootMutex = bp::createMutex(nullptr, false, serviceMutexName(0).c_str());
    ASSERT_NE(rootMutex, nullptr);
    // Root writes for the user: allowed to the group the service's configuration names.
    writeServiceConfiguration("[authorization]\ngroup=" + groupName(kOtherUid) + "\n");

    int runs = 0;
    const auto asUser = [&](std::vector<std::string> steps) {
        const fs::path userOut = home / ("client-" + std::to_string(++runs) + ".txt");
        steps.insert(steps.begin(), {"--out", userOut.string(), "configure:" + ini.string() + ":self"});
        EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("foreign_bundle_client", steps)), 0);
        return readOrEmpty(userOut);
    };
    const std::string first =
        asUser({"zepexecute:31:" + secretPlan.string(), "wait", "zeprollback:31", "wait",
                "zepcreate:33:" + secretCreate.string(), "wait", "zeprollback:33", "wait",
                "zepcreate:34:" + mineCreate.string(), "wait", "zepexecute:32:" + minePlan.string(), "wait"});
    // The root-only source: the access error, nothing of it anywhere.
    EXPECT_GE(countOf(first, "Complete 6 "), 2u) << first;
    EXPECT_GE(countOf(first, "Permission denied"), 2u) << first;
    EXPECT_FALSE(fs::exists(dst / "secret.txt"));
    EXPECT_EQ(first.find("root only"), std::string::npos);
    std::smatch m34;
    ASSERT_TRUE(std::regex_search(first, m34, std::regex("Complete 0 \\{\"manifest\":.*\"path\":\"([^\"]+)\"")))
        << first;
    const fs::path archive = m34[1].str();
    EXPECT_EQ(archive.parent_path(), home / "tmp");
    EXPECT_EQ(ownerOf(archive), kOtherUid);
    for (const auto& entry : fs::directory_iterator(home / "tmp")) EXPECT_EQ(entry.path(), archive);
    EXPECT_NE(first.find("Complete 0 {\"paths\":["), std::string::npos) << first;
    EXPECT_TRUE(fs::exists(bundleJournals(kOtherUid) / "32"));
    struct stat st {};
    ASSERT_EQ(::lstat(bundleJournals(kOtherUid).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(ownerOf(home / "zep" / "service_transactions" / "32"), kOtherUid);

    // Root (another uid) commits and rolls back the same number: its own journals only.
    const fs::path rootIni = sandbox() / "root-bundle.ini";
    bw::test::writeFile(rootIni, "[log]\ngroup-folder=" + (sandbox() / "root-logs").string() +
                                     "\n[zep]\nroot_dir=" + (sandbox() / "root-zep").string() +
                                     "\ntemp_dir=" + (sandbox() / "root-tmp").string() + "\n");
    fs::create_directories(sandbox() / "root-logs");
    const std::string others = runClient({"configure:" + rootIni.string() + ":self", "zepcommit:32", "wait",
                                          "zeprollback:32", "wait", "zepsetaside:32", "wait"});
    // None is root's: all are refused.
    EXPECT_EQ(completeLine(others, 0), "Complete 6 The service has no transaction 32 of this user to commit.")
        << others;
    EXPECT_EQ(completeLine(others, 1), "Complete 6 The service has no transaction 32 of this user to roll back.")
        << others;
    EXPECT_EQ(completeLine(others, 2), "Complete 6 The service has no transaction 32 of this user to set aside.")
        << others;
    EXPECT_TRUE(fs::exists(bundleJournals(kOtherUid) / "32"));
    EXPECT_FALSE(fs::exists(bundleJournals(kOtherUid) / "32.superseded"));
    EXPECT_TRUE(fs::exists(home / "zep" / "service_transactions" / "32"));

    const std::string done = asUser({"zepcommit:32", "wait", "zeprollback:34", "wait"});
    EXPECT_EQ(countOf(done, "Complete 0 \n"), 2u) << done;
    EXPECT_EQ(bw::test::readFile(dst / "mine.txt"), "the user's bytes");
    // What root makes in Program Files is root's, the user's bytes included.
    EXPECT_EQ(ownerOf(dst / "mine.txt"), 0u);
    EXPECT_EQ(modeOfBundleFile(dst / "mine.txt"), 0644u);
    EXPECT_FALSE(fs::exists(bundleJournals(kOtherUid) / "32"));
    EXPECT_FALSE(fs::exists(archive));

    ::kill(userMutex.pid, SIGKILL);
    bw::test::waitChild(userMutex);
    bp::closeHandle(rootMutex);
    m.send("stop");
    ASSERT_TRUE(m.waitFor("EXIT ")) << m.output();
    m.wait();
}

// The files of folders in Program Files that root's writes move aside wait in a folder of the
// service's own (which the package's purge removes), or, on another volume, in that volume's own
// folder, where a rename takes them: never in root's home (here the test's HOME and XDG folders).
TEST_F(DeploymentServiceMode, RootsMovedAsideFilesWaitInTheServicesOwnFoldersNeverInItsHome) {
    // A second volume inside Program Files, in a mount namespace of this test's own; without one,
    // only the system volume is shown.
    const fs::path volume = programFiles() / "Volume";
    fs::create_directories(volume);
    const bool otherVolume = ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             ::mount("bmtest", volume.c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0;
    Program m = startService("services.exe");
    ASSERT_TRUE(m.waitFor("STATUS state=4")) << m.output();
    bp::HANDLE mutex = bp::createMutex(nullptr, false, serviceMutexName(::geteuid()).c_str());
    ASSERT_NE(mutex, nullptr);
    BundleScene scene;
    if (otherVolume) {
        bw::test::writeFile(volume / "far.txt", "far");
        bundleStep(scene.plan, volume / "far.txt", Plan::RemoveFile{bundlePermissions(zep::FileOwner::root, 0644), ""});
    }
    const fs::path args = writeArgs("parked-plan", deployment2::writeExecuteArguments(scene.plan));
    const fs::path ini = bundleIni(makeSessionFolder("parked"));

    const std::string executed =
        runClient({"configure:" + ini.string() + ":self", "zepexecute:51:" + args.string(), "wait"});
    ASSERT_EQ(completeLine(executed, 0).rfind("Complete 0 {\"paths\":[", 0), 0u) << executed;
    const auto parkedIn = [](const fs::path& folder) {
        std::multiset<std::string> contents;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) contents.insert(bw::test::readFile(entry.path()));
        return contents;
    };
    const fs::path parking = defaultDeploymentFolder() / "journal_temp";
    // The replaced keep.txt and the removed old.txt wait for the commit.
    EXPECT_EQ(parkedIn(parking), (std::multiset<std::string>{"before", "old"}));
    EXPECT_EQ(modeOfBundleFile(parking), 0700u);
    EXPECT_EQ(ownerOf(parking), ::geteuid());
    if (otherVolume) {
        EXPECT_EQ(parkedIn(volume / ".bwtemp"), (std::multiset<std::string>{"far"}));
    }
    EXPECT_FALSE(fs::exists(defaultBaseFolder() / "journal_temp"));

    const std::string committed = runClient({"configure:" + ini.string() + ":self", "zepcommit:51", "wait"});
    EXPECT_NE(committed.find("Complete 0 \n"), std::string::npos) << committed;
    EXPECT_TRUE(parkedIn(parking).empty());
    EXPECT_EQ(bw::test::readFile(scene.root / "keep.txt"), "after");
    EXPECT_FALSE(fs::exists(scene.root / "old.txt"));
    if (otherVolume) {
        EXPECT_TRUE(parkedIn(volume / ".bwtemp").empty());
        EXPECT_FALSE(fs::exists(volume / "far.txt"));
    }
    EXPECT_FALSE(fs::exists(defaultBaseFolder() / "journal_temp"));

    bp::closeHandle(mutex);
    m.send("stop");
    ASSERT_TRUE(m.waitFor("EXIT ")) << m.output();
    m.wait();
    if (otherVolume) ::umount2(volume.c_str(), MNT_DETACH);
}

// On a volume whose root others may write, a ".bwtemp" another user made first (a link to a folder
// of theirs, or a folder of theirs) is never where root parks a file: root parks it in a folder of
// its own under a name nobody could have guessed, and the undo puts root's bytes back.
TEST_F(DeploymentServiceMode, ABwtempAnotherUserPlantedOnAVolumeIsNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service and a folder of another uid";
    const fs::path volume = programFiles() / "Open volume";
    fs::create_directories(volume);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("bmtest", volume.c_str(), "tmpfs", 0, "size=4m,mode=0777") != 0)
        GTEST_SKIP() << "no mount namespace of the test's own";
    Program m = startService("services.exe");
    ASSERT_TRUE(m.waitFor("STATUS state=4")) << m.output();
    bp::HANDLE mutex = bp::createMutex(nullptr, false, serviceMutexName(::geteuid()).c_str());
    ASSERT_NE(mutex, nullptr);
    const fs::path theirs = volume / "theirs";
    fs::create_directories(theirs);
    giveToOtherUser(theirs, 0777);
    // Root's parking folders on the volume: those of random names, with what waits in them.
    const auto rootsParked = [&volume] {
        std::map<std::string, std::multiset<std::string>> parked;
        for (const auto& entry : fs::directory_iterator(volume)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".bwtemp-", 0) != 0 || entry.is_symlink()) continue;
            EXPECT_EQ(ownerOf(entry.path()), 0u) << name;
            EXPECT_EQ(modeOfBundleFile(entry.path()), 0700u) << name;
            parked[name];
            for (const auto& file : fs::directory_iterator(entry.path()))
                parked[name].insert(bw::test::readFile(file.path()));
        }
        return parked;
    };
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link to a folder of theirs" : "a folder of theirs");
        fs::remove_all(volume / ".bwtemp");
        if (link) {
            fs::create_directory_symlink(theirs, volume / ".bwtemp");
            ASSERT_EQ(::lchown((volume / ".bwtemp").c_str(), kOtherUid, kOtherUid), 0);
        } else {
            fs::create_directory(volume / ".bwtemp");
            giveToOtherUser(volume / ".bwtemp", 0700);
        }
        bw::test::writeFile(volume / "far.txt", "far");
        Plan plan;
        bundleStep(plan, volume / "far.txt", Plan::RemoveFile{bundlePermissions(zep::FileOwner::root, 0644), ""});
        const std::string id = link ? "53" : "54";
        const fs::path args = writeArgs("planted-" + id, deployment2::writeExecuteArguments(plan));
        const fs::path ini = bundleIni(makeSessionFolder("planted-" + id));
        const std::string executed =
            runClient({"configure:" + ini.string() + ":self", "zepexecute:" + id + ":" + args.string(), "wait"});
        EXPECT_EQ(completeLine(executed, 0).rfind("Complete 0 ", 0), 0u) << executed;
        EXPECT_FALSE(fs::exists(volume / "far.txt"));
        const auto parked = rootsParked();
        ASSERT_EQ(parked.size(), 1u);
        EXPECT_EQ(parked.begin()->second, (std::multiset<std::string>{"far"}));
        EXPECT_TRUE(fs::is_empty(theirs));
        if (!link) EXPECT_TRUE(fs::is_empty(volume / ".bwtemp"));

        const std::string undone = runClient({"configure:" + ini.string() + ":self", "zeprollback:" + id, "wait"});
        EXPECT_NE(undone.find("Complete 0 \n"), std::string::npos) << undone;
        EXPECT_EQ(bw::test::readFile(volume / "far.txt"), "far");
        EXPECT_TRUE(fs::is_empty(theirs));
    }
    // One folder of root's serves every transaction on the volume.
    EXPECT_EQ(rootsParked().size(), 1u);

    bp::closeHandle(mutex);
    m.send("stop");
    ASSERT_TRUE(m.waitFor("EXIT ")) << m.output();
    m.wait();
    ::umount2(volume.c_str(), MNT_DETACH);
}

// An earlier version parked root's moved-aside files in root's home: its journal, found after an
// upgrade, still reaches them there, so its rollback puts them back (and its commit could drop them).
TEST_F(DeploymentServiceMode, AnEarlierVersionsJournalStillFindsTheFilesItParkedInRootsHome) {
    Program m = startService("services.exe");
    ASSERT_TRUE(m.waitFor("STATUS state=4")) << m.output();
    bp::HANDLE mutex = bp::createMutex(nullptr, false, serviceMutexName(::geteuid()).c_str());
    ASSERT_NE(mutex, nullptr);
    BundleScene scene;
    const fs::path args = writeArgs("legacy-plan", deployment2::writeExecuteArguments(scene.plan));
    const fs::path ini = bundleIni(makeSessionFolder("legacy"));
    const std::string executed =
        runClient({"configure:" + ini.string() + ":self", "zepexecute:52:" + args.string(), "wait"});
    ASSERT_EQ(completeLine(executed, 0).rfind("Complete 0 {\"paths\":[", 0), 0u) << executed;

    // The journal as the earlier version wrote it: the same files, parked in root's home.
    const fs::path parking = defaultDeploymentFolder() / "journal_temp";
    const fs::path legacy = defaultBaseFolder() / "journal_temp";
    fs::create_directories(legacy);
    ASSERT_EQ(::chmod(legacy.c_str(), 0700), 0);
    for (const auto& entry : fs::directory_iterator(parking))
        fs::rename(entry.path(), legacy / entry.path().filename());
    int rewritten = 0;
    for (const auto& entry : fs::recursive_directory_iterator(defaultDeploymentFolder())) {
        if (!entry.is_regular_file() || entry.path().filename() != "52") continue;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(entry.path().c_str(), &db), SQLITE_OK);
        const std::string update = "UPDATE journal SET value_b = '" + legacy.string() +
                                   "' || substr(value_b, length('" + parking.string() + "') + 1) WHERE value_b LIKE '" +
                                   parking.string() + "/%'";
        EXPECT_EQ(sqlite3_exec(db, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        rewritten += sqlite3_changes(db);
        sqlite3_close(db);
    }
    ASSERT_EQ(rewritten, 2) << "the replaced keep.txt and the removed old.txt";

    const std::string rolled = runClient({"configure:" + ini.string() + ":self", "zeprollback:52", "wait"});
    EXPECT_NE(rolled.find("zeprollback 0x0 0"), std::string::npos) << rolled;
    EXPECT_EQ(bw::test::readFile(scene.root / "keep.txt"), "before");
    EXPECT_EQ(bw::test::readFile(scene.root / "old.txt"), "old");
    EXPECT_TRUE(fs::is_empty(legacy));

    bp::closeHandle(mutex);
    m.send("stop");
    ASSERT_TRUE(m.waitFor("EXIT ")) << m.output();
    m.wait();
}

// A service stopped in the middle of another user's execution rolls it back on its own and says
// why. After its restart it still knows that rollback for that user only: the user's rollback is
// told it was done; the user's commit of it, root's rollback of the same number and the user's
// rollback of a number it never had are refused.
TEST_F(DeploymentServiceMode, ARollbackTheStoppingServiceDidIsKnownAfterItsRestartToItsUserOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service and a client of another uid";
    ASSERT_EQ(::chmod(sandbox().c_str(), 0711), 0);
    const fs::path home = sandbox() / "stopping-home";
    for (const char* f : {"", "logs", "zep", "tmp"}) {
        fs::create_directories(home / f);
        giveToOtherUser(home / f, 0700);
    }
    const fs::path ini = home / "user.ini";
    bw::test::writeFile(ini, "[log]\ngroup-folder=" + (home / "logs").string() + "\n[zep]\nroot_dir=" +
                                 (home / "zep").string() + "\ntemp_dir=" + (home / "tmp").string() + "\n");
    giveToOtherUser(ini, 0600);
    const SwappedFolderScene scene;
    const fs::path plan = scene.fillPlan();
    ASSERT_NO_THROW(bp::userObjectDir(kOtherUid, kOtherUid));
    const fs::path made = sandbox() / "stopping-mutex";
    auto userMutex = bw::test::spawnChild("foreign_service_mutex", {made.string()});
    ASSERT_TRUE(waitFor([&] { return fs::exists(made); }));
    writeServiceConfiguration("[authorization]\ngroup=" + groupName(kOtherUid) + "\n");
    int runs = 0;
    const auto userSteps = [&](std::vector<std::string> steps, fs::path& out) {
        out = home / ("client-" + std::to_string(++runs) + ".txt");
        steps.insert(steps.begin(), {"--out", out.string(), "configure:" + ini.string() + ":self"});
        return steps;
    };

    const fs::path fifo = sandbox() / "stopping-gate";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path executed;
    {
        // The service waits as it makes the second file; meanwhile it is told to stop.
        const ServiceTestEnvironment paused("BM_TEST_STEP_GATE", "create:2:pause:" + fifo.string());
        Program m = startService("services.exe");
        ASSERT_TRUE(m.waitFor("STATUS state=4")) << m.output();
        auto execution = bw::test::spawnChild("foreign_bundle_client",
                                              userSteps({"zepexecute:41:" + plan.string(), "wait"}, executed));
        int gate = -1;
        ASSERT_TRUE(waitFor([&] { return (gate = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                            std::chrono::seconds(120)))
            << m.output();
        ASSERT_TRUE(fs::exists(bundleJournals(kOtherUid) / "41"));
        m.send("stop");
        ASSERT_TRUE(m.waitFor("Session external connection RELEASE")) << m.output();
        ASSERT_EQ(::write(gate, "x", 1), 1);
        ::close(gate);
        ASSERT_TRUE(m.waitFor("EXIT ")) << m.output();
        m.wait();
        bw::test::waitChild(execution);
    }
    const std::string log = readOrEmpty(home / "logs" / "Deployment" / "000.bwlog");
    EXPECT_NE(log.find("The service is stopping: transaction 41 was stopped and rolled back."), std::string::npos)
        << log;
    EXPECT_EQ(log.find("client has gone"), std::string::npos) << log;
    EXPECT_EQ(bw::test::snapshot(scene.app), scene.appBefore);
    EXPECT_FALSE(fs::exists(bundleJournals(kOtherUid) / "41"));
    EXPECT_FALSE(fs::exists(home / "zep" / "service_transactions" / "41"));

    Program m = startService("services.exe");
    ASSERT_TRUE(m.waitFor("STATUS state=4")) << m.output();
    fs::path asked;
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild(
                  "foreign_bundle_client",
                  userSteps({"zeprollback:41", "wait", "zepcommit:41", "wait", "zeprollback:42", "wait"}, asked))),
              0);
    const std::string user = readOrEmpty(asked);
    EXPECT_EQ(completeLine(user, 0),
              "Complete 8 Transaction 41 was rolled back already: the service rolled it back when it was stopping.")
        << user;
    EXPECT_EQ(completeLine(user, 1),
              "Complete 6 Transaction 41 cannot be committed: the service rolled it back when it was stopping.")
        << user;
    EXPECT_EQ(completeLine(user, 2), "Complete 6 The service has no transaction 42 of this user to roll back.") << user;
    bp::HANDLE rootMutex = bp::createMutex(nullptr, false, serviceMutexName(0).c_str());
    ASSERT_NE(rootMutex, nullptr);
    const fs::path rootIni = sandbox() / "root-stopping.ini";
    fs::create_directories(sandbox() / "root-stopping-logs");
    bw::test::writeFile(rootIni, "[log]\ngroup-folder=" + (sandbox() / "root-stopping-logs").string() +
                                     "\n[zep]\nroot_dir=" + (sandbox() / "root-stopping-zep").string() +
                                     "\ntemp_dir=" + (sandbox() / "root-stopping-tmp").string() + "\n");
    const std::string root = runClient({"configure:" + rootIni.string() + ":self", "zeprollback:41", "wait"});
    EXPECT_EQ(completeLine(root, 0), "Complete 6 The service has no transaction 41 of this user to roll back.") << root;

    ::kill(userMutex.pid, SIGKILL);
    bw::test::waitChild(userMutex);
    bp::closeHandle(rootMutex);
    m.send("stop");
    ASSERT_TRUE(m.waitFor("EXIT ")) << m.output();
    m.wait();
}

// The same stop, but the rollback the service then does on its own finds the execution's journal
// damaged (an empty file in its place): it is set aside and the folder is left as the execution
// left it. The user's marker stays, so that the user's rollback asks, and it is told that the
// rollback was done only in part, never that nothing was left to undo; the marker then goes. A
// commit is refused with the same words.
TEST_F(DeploymentServiceMode, ARollbackTheStoppingServiceCouldNotFinishIsToldToItsUsersRollback) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service and a client of another uid";
    ASSERT_EQ(::chmod(sandbox().c_str(), 0711), 0);
    const fs::path home = sandbox() / "damaged-home";
    for (const char* f : {"", "logs", "zep", "tmp"}) {
        fs::create_directories(home / f);
        giveToOtherUser(home / f, 0700);
    }
    const fs::path ini = home / "user.ini";
    bw::test::writeFile(ini, "[log]\ngroup-folder=" + (home / "logs").string() + "\n[zep]\nroot_dir=" +
                                 (home / "zep").string() + "\ntemp_dir=" + (home / "tmp").string() + "\n");
    giveToOtherUser(ini, 0600);
    const SwappedFolderScene scene;
    const fs::path plan = scene.fillPlan();
    ASSERT_NO_THROW(bp::userObjectDir(kOtherUid, kOtherUid));
    const fs::path made = sandbox() / "damaged-mutex";
    auto userMutex = bw::test::spawnChild("foreign_service_mutex", {made.string()});
    ASSERT_TRUE(waitFor([&] { return fs::exists(made); }));
    writeServiceConfiguration("[authorization]\ngroup=" + groupName(kOtherUid) + "\n");
    const fs::path marker = home / "zep" / "service_transactions" / "43";
    const fs::path journal = bundleJournals(kOtherUid) / "43";

    const fs::path fifo = sandbox() / "damaged-gate";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        const ServiceTestEnvironment paused("BM_TEST_STEP_GATE", "create:2:pause:" + fifo.string());
        Program m = startService("services.exe");
        ASSERT_TRUE(m.waitFor("STATUS state=4")) << m.output();
        auto execution = bw::test::spawnChild(
            "foreign_bundle_client", {"--out", (home / "client-1.txt").string(), "configure:" + ini.string() + ":self",
                                      "zepexecute:43:" + plan.string(), "wait"});
        int gate = -1;
        ASSERT_TRUE(waitFor([&] { return (gate = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                            std::chrono::seconds(120)))
            << m.output();
        ASSERT_TRUE(fs::exists(journal));
        // An empty file takes the journal's name; the execution still writes to the one it opened.
        const fs::path empty = bundleJournals(kOtherUid) / "empty";
        bw::test::writeFile(empty, "");
        fs::rename(empty, journal);
        m.send("stop");
        ASSERT_TRUE(m.waitFor("Session external connection RELEASE")) << m.output();
        ASSERT_EQ(::write(gate, "x", 1), 1);
        ::close(gate);
        ASSERT_TRUE(m.waitFor("EXIT ")) << m.output();
        m.wait();
        bw::test::waitChild(execution);
    }
    EXPECT_NE(bw::test::snapshot(scene.app), scene.appBefore);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(fs::exists(marker));

    Program m = startService("services.exe");
    ASSERT_TRUE(m.waitFor("STATUS state=4")) << m.output();
    const fs::path asked = home / "client-2.txt";
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("foreign_bundle_client",
                                                       {"--out", asked.string(), "configure:" + ini.string() + ":self",
                                                        "zeprollback:43", "wait", "zepcommit:43", "wait"})),
              0);
    const std::string user = readOrEmpty(asked);
    const std::string told = "The service's journal of transaction 43 cannot be read (the file is empty)";
    EXPECT_EQ(completeLine(user, 0).rfind("Complete 9 " + told, 0), 0u) << user;
    EXPECT_EQ(completeLine(user, 1).rfind("Complete 6 " + told, 0), 0u) << user;
    EXPECT_FALSE(fs::exists(marker));

    ::kill(userMutex.pid, SIGKILL);
    bw::test::waitChild(userMutex);
    m.send("stop");
    ASSERT_TRUE(m.waitFor("EXIT ")) << m.output();
    m.wait();
}

}  // namespace
}  // namespace bw::bm::deployment_service

namespace bw::bm::deployment_service {
namespace {

// ---- Bounded waits on clients ----------------------------------------------------------------

// A client that stops answering in the middle of its task loses the task after the answer limit;
// the one worker then serves the next client, and the stuck client still gets its completion when
// it answers at last.
TEST_F(DeploymentService, AClientThatStopsAnsweringLosesItsTaskAndTheWorkerServesTheNext) {
    const ServiceTestEnvironment limit("BM_TEST_CLIENT_ANSWER_MS", "3000");
    createServiceMutex();
    const fs::path session = makeSessionFolder("stuck");
    const fs::path ini = writeIni("stuck", session);
    const Gate stuck("gate-stuck");
    Program a =
        client({"configure:" + ini.string() + ":self", "gate:progress:" + stuck.path.string(), "async", "hold"});
    ASSERT_TRUE(a.waitFor("Gate closed")) << a.output();
    noteServer(a.output());
    // A does not answer its progress report: the service gives up on it and its task stops.
    ASSERT_TRUE(waitFor([&] {
        return deploymentLog(session).find("The client did not answer a progress report within 3 s") !=
               std::string::npos;
    })) << serverLog();
    ASSERT_TRUE(waitFor([] { return serverLog().find("Requested stop") != std::string::npos; })) << serverLog();
    // Another client's task is taken and runs to its end.
    const std::string next = runClient({"async", "wait"});
    EXPECT_NE(next.find("AsyncCall 0x0 0"), std::string::npos) << next;
    EXPECT_NE(next.find("Complete 0 SUCCESS"), std::string::npos) << next;
    // A answers at last and is told how its task ended.
    stuck.open();
    EXPECT_TRUE(a.waitFor("Complete 6 INTERRUPTED")) << a.output();
    ::kill(a.pid, SIGKILL);
    a.wait();
    runClient({"expedite"});
}

// A call-back job gives up on a user's mutex that stays held (as by the user's own long task)
// after the limit, and says so with a call-back of 0, instead of waiting for ever.
TEST_F(DeploymentService, UseCallbackGivesUpOnAMutexThatStaysHeld) {
    const ServiceTestEnvironment limit("BM_TEST_CLIENT_ANSWER_MS", "2000");
    createServiceMutex();
    const fs::path marker = sandbox() / "held";
    auto holder = bw::test::spawnChild("hold_service_mutex", {marker.string()});
    ASSERT_TRUE(waitFor([&] { return fs::exists(marker); }));
    const std::string out = runClient({"usecallback:4", "waitcallback", "expedite"});
    noteServer(out);
    EXPECT_NE(out.find("UseCallback 0x0"), std::string::npos) << out;
    EXPECT_NE(out.find("Callback 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Waited"), std::string::npos) << out;
    EXPECT_EQ(out.find("CBProgressReport"), std::string::npos) << out;
    EXPECT_NE(serverLog().find("ERROR: Service mutex already locked"), std::string::npos) << serverLog();
    ::kill(holder.pid, SIGKILL);
    bw::test::waitChild(holder);
}

// ---- What the caller's files cost the service -------------------------------------------------

// A sparse file of `size` bytes: no disk of its own, but every byte read from it is one written.
fs::path sparseFile(const std::string& name, off_t size) {
    const fs::path p = sandbox() / name;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
}

// The names of the entries made in a folder while it was watched.
struct CreationWatch {
    explicit CreationWatch(const fs::path& folder) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd, 0);
        EXPECT_GE(::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    }
    ~CreationWatch() { ::close(fd); }
    CreationWatch(const CreationWatch&) = delete;
    CreationWatch& operator=(const CreationWatch&) = delete;
    std::vector<std::string> made() const {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if (event->len > 0) names.emplace_back(event->name);
                p += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }
    int fd;
};

// A package or a plan's file is checked through the caller's own descriptor before anything is
// made of it: one that fails costs the service's folder and Program Files nothing. Only the bytes
// a file had when opened are copied.
TEST_F(DeploymentService, AFileThatFailsItsCheckIsNeverCopied) {
    createServiceMutex();
    const fs::path session = makeSessionFolder("costs");
    const fs::path ini = bundleIni(session);
    const fs::path incoming = defaultDeploymentFolder() / "incoming";
    fs::create_directories(incoming);
    const fs::path destination = programFiles() / "Costly";
    fs::create_directories(destination);
    const CreationWatch packages(incoming);
    const CreationWatch files(destination);

    const fs::path big = sparseFile("big.zip", off_t{256} << 20);
    Plan plan;
    bundleStep(plan, destination / "big.bin",
               Plan::AddFile{Plan::FilesystemSource{big}, bundlePermissions(zep::FileOwner::root, 0644),
                             std::string(64, 'a')});
    const fs::path args = writeArgs("costly-plan", deployment2::writeExecuteArguments(plan));
    const std::string out =
        runClient({"configure:" + ini.string() + ":self", "txstart:3", "wait",
                   "install:" + big.string() + ":bad-signature:h1:-:-", "wait",
                   // A file that holds more than it says it does.
                   "install:/proc/version:good-signature:h1:-:-", "wait", "zepexecute:4:" + args.string(), "wait",
                   "zeprollback:4", "wait", "txrollback:3", "wait", "expedite"});
    noteServer(out);
    EXPECT_NE(out.find("Complete 6 Package verification failed"), std::string::npos) << out;
    EXPECT_NE(out.find("Complete 6 Deployed file digest differs from the plan"), std::string::npos) << out;
    const std::string engine = readOrEmpty(engineLog());
    EXPECT_NE(engine.find("install 3 bytes= hosts="), std::string::npos) << engine;
    // The one copy made was the one that passed its check.
    EXPECT_EQ(packages.made().size(), 1u);
    EXPECT_TRUE(files.made().empty());
    EXPECT_TRUE(fs::is_empty(destination));
}

// ---- Descriptors -------------------------------------------------------------------------------

std::vector<fs::path> descriptorTargetsOf(pid_t pid) {
    std::vector<fs::path> targets;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        targets.push_back(fs::read_symlink(e.path(), ec));
    return targets;
}

// A server started on demand outlives its client: it gets none of the client's descriptors.
TEST_F(DeploymentService, AServerStartedOnDemandHoldsNoDescriptorOfItsClient) {
    const fs::path leaked = sandbox() / "leaked";
    bw::test::writeFile(leaked, "x");
    const int fd = ::open(leaked.c_str(), O_RDONLY);  // inheritable on purpose: the client gets it
    ASSERT_GE(fd, 0);
    Program holding = client({"immediate:1", "hold"});
    ::close(fd);
    ASSERT_TRUE(holding.waitFor("Holding")) << holding.output();
    noteServer(holding.output());
    ASSERT_GT(serverPid_, 0);
    const auto inClient = descriptorTargetsOf(holding.pid);
    EXPECT_NE(std::find(inClient.begin(), inClient.end(), leaked), inClient.end());
    const auto inServer = descriptorTargetsOf(static_cast<pid_t>(serverPid_));
    EXPECT_FALSE(inServer.empty());
    EXPECT_EQ(std::find(inServer.begin(), inServer.end(), leaked), inServer.end());
    ::kill(holding.pid, SIGKILL);
    holding.wait();
    runClient({"expedite"});
}

}  // namespace
}  // namespace bw::bm::deployment_service

namespace bw::bm::deployment_service {
namespace {

// ---- Users apart: the service as root, clients of throw-away users -----------------------------

// As the throw-away user args[0] (its folders in args[1]): the raw client args[2] (a copy the
// user can reach) with the steps args[3...].
BM_TEST_CHILD(as_user_client) {
    if (!bw::test::ThrowAwayUser::become(args.at(0), args.at(1))) return 100;
    execDeployClient(args.at(2), args.begin() + 3, args.end());
    std::cerr << "cannot start " << args.at(2) << " as " << args.at(0) << ": " << std::strerror(errno) << std::endl;
    return 101;
}

// As the throw-away user args[0] (its folders in args[1]): what its core program does to start a
// transaction through the service (the proxy connects, then makes the user's service mutex).
// Exit 0 when the transaction args[2] started, 1 (the failure on standard error) when not. With
// args[3], the milliseconds the start took are written to that file. 2: the service never let go
// of this process's call-back.
BM_TEST_CHILD(as_user_transaction) {
    if (!bw::test::ThrowAwayUser::become(args.at(0), args.at(1))) return 100;
    try {
        auto config = Configuration::createDefault();
        const fs::path logs = fs::path(args.at(1)) / "home" / "logs";
        fs::create_directories(logs);
        config->putPath("log.group-folder", logs);
        auto service = deployment2::makeService(*config);
        const auto before = std::chrono::steady_clock::now();
        service->start(std::stoull(args.at(2)));
        if (args.size() > 3)
            std::ofstream(args[3]) << std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - before)
                                          .count();
        // The transaction stays open in the service, which lets go of this process's call-back
        // once its task has ended: then the connection ends, and all it held is released.
        service.reset();
        return waitFor([] { return com::detail::allConnections().empty(); }, std::chrono::seconds(60)) ? 0 : 2;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

// As the throw-away user args[0] (its folders in args[1]): takes what it can of another user's
// objects before that user comes: the service mutex name of uid args[2], the lock files args[3...]
// (made where they are missing). Writes what it got, one line each, to args[1]/home/got, then
// holds it all until killed.
BM_TEST_CHILD(as_user_squat) {
    if (!bw::test::ThrowAwayUser::become(args.at(0), args.at(1))) return 100;
    std::ofstream got(fs::path(args.at(1)) / "home" / "got");
    if (bp::createMutex(nullptr, false, serviceMutexName(static_cast<uid_t>(std::stoul(args.at(2)))).c_str()))
        got << "mutex\n";
    for (std::size_t i = 3; i < args.size(); ++i) {
        const int fd = ::open(args[i].c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) got << "lock " << args[i] << "\n";
    }
    got << "done" << std::endl;
    for (;;) ::pause();
}

// As the throw-away user args[0] (its folders in args[1]): makes the user's service mutex, as its
// core program does, says so in args[1]/home/mutex and keeps it until killed.
BM_TEST_CHILD(as_user_service_mutex) {
    if (!bw::test::ThrowAwayUser::become(args.at(0), args.at(1))) return 100;
    if (!bp::createMutex(nullptr, false, serviceMutexName(::geteuid()).c_str())) return 101;
    std::ofstream(fs::path(args.at(1)) / "home" / "mutex") << "made";
    for (;;) ::pause();
}

class UsersApart : public DeploymentServiceMode {
protected:
    void SetUp() override {
        BM_NEED_THROW_AWAY_USERS();
        DeploymentServiceMode::SetUp();
        ::setenv("BM_FAKE_ENGINE_LOG", engineLog().c_str(), 1);
    }
    static fs::path engineLog() { return sandbox() / "engine.log"; }
    void TearDown() override {
        for (auto& child : children_) {
            ::kill(child.pid, SIGKILL);
            bw::test::waitChild(child);
        }
        if (service_.pid > 0) {
            service_.send("stop");
            EXPECT_TRUE(service_.waitFor("EXIT ")) << service_.output();
            service_.wait();
        }
    }
    void startRootService() {
        service_ = startService("services.exe");
        ASSERT_TRUE(service_.waitFor("STATUS state=4")) << service_.output();
    }
    // The client's lines, run as `user` with `steps` to its end; `pid` gets its process id.
    std::string asUser(const bw::test::ThrowAwayUser& user, std::vector<std::string> steps, pid_t* pid = nullptr) {
        const fs::path out = user.home() / ("client-" + std::to_string(++g_outputs) + ".txt");
        steps.insert(steps.begin(), {user.name(), user.base().string(), clientForUsers(), "--out", out.string()});
        const auto child = bw::test::spawnChild("as_user_client", steps);
        if (pid) *pid = child.pid;
        bw::test::waitChild(child);
        return readOrEmpty(out);
    }
    // The same, left running (killed at the end of the test); its lines are in `out`.
    void asUserInBackground(const bw::test::ThrowAwayUser& user, std::vector<std::string> steps, fs::path* out) {
        *out = user.home() / ("client-" + std::to_string(++g_outputs) + ".txt");
        steps.insert(steps.begin(), {user.name(), user.base().string(), clientForUsers(), "--out", out->string()});
        children_.push_back(bw::test::spawnChild("as_user_client", steps));
    }
    // The raw client where the throw-away users can run it.
    static std::string clientForUsers() {
        return bw::test::ThrowAwayUser::reachableCopy(BM_DEPLOYMENT_CLIENT).string();
    }
    // The user's service mutex, made by a program of the user in the folder the service makes for
    // the user, held until the end of the test.
    void holdServiceMutexOf(const bw::test::ThrowAwayUser& user) {
        ASSERT_NO_THROW(bp::userObjectDir(user.uid(), user.gid()));
        children_.push_back(bw::test::spawnChild("as_user_service_mutex", {user.name(), user.base().string()}));
        ASSERT_TRUE(waitFor([&] { return fs::exists(user.home() / "mutex"); }));
    }
    // A file of `user` in its home.
    fs::path userFile(const bw::test::ThrowAwayUser& user, const std::string& name, const std::string& text) {
        const fs::path p = user.home() / name;
        bw::test::writeFile(p, text);
        EXPECT_EQ(::chown(p.c_str(), user.uid(), user.gid()), 0);
        return p;
    }
    // A configuration of `user` with all its folders in its home.
    fs::path userIni(const bw::test::ThrowAwayUser& user) {
        for (const char* f : {"logs", "zep", "tmp"}) {
            fs::create_directories(user.home() / f);
            EXPECT_EQ(::chown((user.home() / f).c_str(), user.uid(), user.gid()), 0);
        }
        const fs::path company = user.home() / "company";
        return userFile(user, "user.ini",
                        "[application]\ncompany-folder=" + company.string() +
                            "\nbase-folder=" + (company / "base").string() +
                            "\ncoordinator-journal-folder=" + (company / "base/journal").string() +
                            "\nsettings-folder=" + (company / "base/settings").string() + "\n[downloader]\nprefix=" +
                            (company / "base/dl").string() + "\ncache=" + (company / "base/dl/cache").string() +
                            "\n[log]\ngroup-folder=" + (user.home() / "logs").string() + "\n[zep]\nroot_dir=" +
                            (user.home() / "zep").string() + "\ntemp_dir=" + (user.home() / "tmp").string() + "\n");
    }
    // A plan that adds a folder of `user`'s name to Program Files with a file of the user's in it.
    fs::path userPlan(const bw::test::ThrowAwayUser& user) {
        const fs::path source = userFile(user, "plug-in.so", "plug-in of " + user.name());
        Plan plan;
        bundleStep(plan, programFiles() / user.name(),
                   Plan::AddDirectory{bundlePermissions(zep::FileOwner::root, 0755)});
        bundleStep(plan, programFiles() / user.name() / "plug-in.so",
                   Plan::AddFile{Plan::FilesystemSource{source}, bundlePermissions(zep::FileOwner::root, 0644), ""});
        return userFile(user, "plan.json", deployment2::writeExecuteArguments(plan));
    }

    // A throw-away user (or group) that outlives the test's programs, which TearDown ends first.
    const bw::test::ThrowAwayUser& newUser(const std::vector<std::string>& groups = {}) {
        return *users_.emplace_back(std::make_unique<bw::test::ThrowAwayUser>(groups));
    }
    const bw::test::ThrowAwayGroup& newGroup() {
        return *groups_.emplace_back(std::make_unique<bw::test::ThrowAwayGroup>());
    }

    std::vector<std::unique_ptr<bw::test::ThrowAwayGroup>> groups_;
    std::vector<std::unique_ptr<bw::test::ThrowAwayUser>> users_;
    Program service_;
    std::vector<bw::test::ChildProcess> children_;
};

// Each user holds at most eight sessions: the ninth is refused with a clear code, and the other
// users (and the same user once it let some go) are served as before.
TEST_F(UsersApart, EachUserHoldsABoundedNumberOfSessionsAndOthersAreServed) {
    const auto& greedy = newUser();
    const auto& other = newUser();
    startRootService();
    fs::path hogOut;
    asUserInBackground(greedy, {"sessions:8", "hold"}, &hogOut);
    ASSERT_TRUE(waitFor([&] { return readOrEmpty(hogOut).find("Holding") != std::string::npos; }))
        << readOrEmpty(hogOut);
    const std::string hog = readOrEmpty(hogOut);
    EXPECT_NE(hog.find("Session 7 0x0\n"), std::string::npos) << hog;
    EXPECT_NE(hog.find("Session 8 0x80070161\n"), std::string::npos) << hog;
    EXPECT_NE(asUser(greedy, {"immediate:2"}).find("Create 0x80070161"), std::string::npos);
    EXPECT_NE(service_.output().find("Error creating Session object: user " + std::to_string(greedy.uid()) +
                                     " holds 8 sessions, the most one user may hold"),
              std::string::npos)
        << service_.output();

    const std::string served = asUser(other, {"immediate:7"});
    EXPECT_NE(served.find("immediate 0x0 70"), std::string::npos) << served;
    EXPECT_NE(runClient({"immediate:3"}).find("immediate 0x0 30"), std::string::npos);

    // Once its sessions are gone, the user is served again.
    ::kill(children_.front().pid, SIGKILL);
    bw::test::waitChild(children_.front());
    children_.clear();
    ASSERT_TRUE(waitFor([&] {
        const std::string log = service_.output();
        return countOf(log, "(U) Locks: ") == countOf(log, "(C) Locks: ");
    })) << service_.output();
    EXPECT_NE(asUser(greedy, {"immediate:1"}).find("immediate 0x0 10"), std::string::npos);
}

// Nothing of the machine's object folder is another user's to make or lock: a user who comes first
// can neither take a victim's service mutex name nor hold a lock that the victim's programs or the
// root service wait for. The victim's transaction starts as if the intruder were not there.
TEST_F(UsersApart, AnotherUserCanNeitherMakeNorLockAUsersServiceMutex) {
    const auto& deployers = newGroup();
    const auto& victim = newUser({deployers.name()});
    const auto& intruder = newUser();
    writeServiceConfiguration("[authorization]\ngroup=" + deployers.name() + "\n");
    startRootService();
    const fs::path machine = bp::machineNamespaceDir();
    const fs::path victimFolder = machine / std::to_string(victim.uid());
    children_.push_back(bw::test::spawnChild(
        "as_user_squat", {intruder.name(), intruder.base().string(), std::to_string(victim.uid()),
                          (machine / ".objects.lock").string(), (victimFolder / ".objects.lock").string()}));
    const fs::path got = intruder.home() / "got";
    ASSERT_TRUE(waitFor([&] { return readOrEmpty(got).find("done") != std::string::npos; }));
    EXPECT_EQ(readOrEmpty(got), "done\n");

    bp::SpawnOptions options;
    options.argv = {bw::test::selfExe().string(), "--bm-test-child=as_user_transaction", victim.name(),
                    victim.base().string(), "21"};
    bp::Process transaction = bp::Process::spawn(options);
    // Bounded: where the intruder holds a lock the victim waits for, this would never end.
    const auto code = transaction.waitFor(std::chrono::seconds(120));
    if (!code) {
        transaction.terminate(SIGKILL);
        transaction.wait();
    }
    EXPECT_EQ(code.value_or(-1), 0);
    // The victim's mutex was made in the victim's own folder, which the service made for it.
    struct stat st {};
    ASSERT_EQ(::lstat(victimFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, victim.uid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(readOrEmpty(engineLog()).find("start 21 ") != std::string::npos, true) << readOrEmpty(engineLog());
    // Nothing in the machine's folder is open to another user's writes, and no lock file there to
    // anyone but its owner.
    for (const auto& entry : fs::directory_iterator(machine)) {
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        SCOPED_TRACE(entry.path());
        if (S_ISSOCK(st.st_mode)) continue;  // the service's endpoint, which everyone may connect to
        EXPECT_EQ(st.st_mode & 022, 0u);
        if (S_ISREG(st.st_mode)) EXPECT_EQ(st.st_mode & 077, 0u);
    }
}

// One user flooding the service with diagnostic tasks neither keeps its refusals on the worker nor
// keeps another user's work from it: the refusal is answered while the flood's task runs, and the
// other user's transaction (its core program's proxy, which does not ask twice) starts at once.
TEST_F(UsersApart, AUsersFloodOfDiagnosticTasksKeepsNoOtherUsersWorkWaiting) {
    const auto& deployers = newGroup();
    const auto& allowed = newUser({deployers.name()});
    const auto& flooder = newUser();
    writeServiceConfiguration("[authorization]\ngroup=" + deployers.name() + "\n");
    startRootService();
    fs::path floodOut;
    asUserInBackground(flooder, {"mutex", "flood"}, &floodOut);
    ASSERT_TRUE(waitFor([&] { return readOrEmpty(floodOut).find("ReportProgress") != std::string::npos; }))
        << readOrEmpty(floodOut);

    const std::string refused = asUser(flooder, {"mutex", "configure:" + userIni(flooder).string() + ":self",
                                                 "zepexecute:31:" + userPlan(flooder).string(), "wait"});
    EXPECT_NE(refused.find("zepexecute 0x0 0 (OK)"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Complete 6 Not allowed to install for all users; install for this user only\n"),
              std::string::npos)
        << refused;

    const fs::path took = allowed.home() / "took";
    bp::SpawnOptions options;
    options.argv = {bw::test::selfExe().string(),
                    "--bm-test-child=as_user_transaction",
                    allowed.name(),
                    allowed.base().string(),
                    "21",
                    took.string()};
    bp::Process transaction = bp::Process::spawn(options);
    const auto code = transaction.waitFor(std::chrono::seconds(120));
    if (!code) {
        transaction.terminate(SIGKILL);
        transaction.wait();
    }
    ASSERT_EQ(code.value_or(-1), 0) << service_.output();
    EXPECT_NE(readOrEmpty(engineLog()).find("start 21 "), std::string::npos) << readOrEmpty(engineLog());
    // Sooner than one of the flood's tasks would have taken.
    EXPECT_LT(std::stol(readOrEmpty(took)), 8000) << readOrEmpty(took);
    // The flood's task was stopped for it, and the flood goes on once the transaction has had its turn.
    EXPECT_TRUE(waitFor([&] {
        const std::string flood = readOrEmpty(floodOut);
        const auto stopped = flood.find("Complete 6 INTERRUPTED\n");
        return stopped != std::string::npos && flood.find("AsyncCall 0x0 0", stopped) != std::string::npos;
    })) << readOrEmpty(floodOut);
}

// One user chaining calls that may open a transaction as fast as it can (bundle creations that
// fail and that succeed, which open nothing; starts and executions that open one each, never
// finished) keeps the worker from no other user: each of the other's transaction starts is served
// within the turn kept after an opening and one task, not refused after its wait. The kept turn is
// short here, as the chain waits for it.
TEST_F(UsersApart, AUsersChainOfOpeningCallsKeepsNoOtherUsersStartWaiting) {
    const auto& deployers = newGroup();
    const auto& chaining = newUser({deployers.name()});
    const auto& other = newUser({deployers.name()});
    writeServiceConfiguration("[authorization]\ngroup=" + deployers.name() + "\n");
    fs::create_directories(programFiles());
    const ServiceTestEnvironment hold("BM_TEST_FINISH_HOLD_MS", "2000");
    startRootService();
    deployment2::CreateArguments create;
    const fs::path withoutEnvironment = userFile(chaining, "no-env.json", R"({"aCreateArchive":false,"aPaths":{}})");
    const fs::path emptyManifest = userFile(chaining, "empty.json", deployment2::writeCreateArguments(create));
    const fs::path emptyPlan = userFile(chaining, "empty-plan.json", deployment2::writeExecuteArguments(Plan{}));
    fs::path chainOut;
    asUserInBackground(chaining,
                       {"mutex", "configure:" + userIni(chaining).string() + ":self", "repeat",
                        "zepcreate:#:" + withoutEnvironment.string(), "wait", "zepcreate:#:" + emptyManifest.string(),
                        "wait", "txstart:#", "wait", "zepexecute:#0000000:" + emptyPlan.string(), "wait"},
                       &chainOut);
    const auto rounds = [&] { return countOf(readOrEmpty(chainOut), "Complete 0 {\"paths\":[]}"); };
    ASSERT_TRUE(waitFor([&] { return rounds() >= 3; })) << readOrEmpty(chainOut);
    const std::string chained = readOrEmpty(chainOut);
    EXPECT_NE(chained.find("Complete 6 [json.exception.out_of_range.403] key 'aEnv' not found"), std::string::npos)
        << chained;
    EXPECT_NE(chained.find("Complete 0 {\"manifest\":"), std::string::npos) << chained;
    EXPECT_NE(readOrEmpty(engineLog()).find("start 1 "), std::string::npos) << readOrEmpty(engineLog());

    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::size_t before = rounds();
        const fs::path took = other.home() / ("took-" + std::to_string(attempt));
        const std::string id = std::to_string(70 + attempt);
        bp::SpawnOptions options;
        options.argv = {bw::test::selfExe().string(),
                        "--bm-test-child=as_user_transaction",
                        other.name(),
                        other.base().string(),
                        id,
                        took.string()};
        bp::Process transaction = bp::Process::spawn(options);
        const auto code = transaction.waitFor(std::chrono::seconds(120));
        if (!code) {
            transaction.terminate(SIGKILL);
            transaction.wait();
        }
        ASSERT_EQ(code.value_or(-1), 0) << service_.output();
        EXPECT_NE(readOrEmpty(engineLog()).find("start " + id + " "), std::string::npos);
        // The kept turn and one task, with room to spare; a start kept waiting is refused after 30 s.
        EXPECT_LT(std::stol(readOrEmpty(took)), 10000) << readOrEmpty(took);
        // The chain goes on.
        EXPECT_TRUE(waitFor([&] { return rounds() > before; })) << readOrEmpty(chainOut);
    }
}

}  // namespace
}  // namespace bw::bm::deployment_service

namespace bw::bm::deployment_service {
namespace {

// ---- Who may have the service write as root ----------------------------------------------------

// A bus of the test's own in place of the machine's system bus.
class PrivateSystemBus {
public:
    PrivateSystemBus() : socket_(sandbox() / "system-bus"), config_(sandbox() / "system-bus.conf") {
        bw::test::writeFile(config_, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)" + socket_.string() +
                                         R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
        bp::SpawnOptions options;
        options.argv = {"dbus-daemon", "--config-file=" + config_.string(), "--nofork", "--nopidfile"};
        options.searchPath = true;
        options.stdinMode = bp::StdioMode::Null;
        daemon_ = bp::Process::spawn(options);
        // Every user's processes reach it, the root service's and the stand-in's alike.
        ready_ = waitFor([&] {
            bp::DWORD code = 0;
            return bool(bp::connectUnixSocket(socket_, false, &code));
        });
        ::chmod(socket_.c_str(), 0666);
    }
    ~PrivateSystemBus() {
        daemon_.terminate();
        daemon_.wait();
    }
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;
    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + socket_.string(); }

private:
    fs::path socket_;
    fs::path config_;
    bp::Process daemon_;
    bool ready_ = false;
};

// polkit's authority as the test wants it, on the test's bus: it grants the uids given.
class StandinAuthority {
public:
    StandinAuthority(const PrivateSystemBus& bus, const std::vector<uid_t>& allowed)
            : log_(sandbox() / "authority.log"), ready_(sandbox() / "authority.ready") {
        bp::SpawnOptions options;
        options.argv = {BM_POLKIT_STANDIN, "--bus", bus.address(), "--log", log_.string(), "--ready", ready_.string()};
        for (uid_t uid : allowed) options.argv.insert(options.argv.end(), {"--allow", std::to_string(uid)});
        options.stdinMode = bp::StdioMode::Null;
        process_ = bp::Process::spawn(options);
    }
    ~StandinAuthority() { stop(); }
    StandinAuthority(const StandinAuthority&) = delete;
    StandinAuthority& operator=(const StandinAuthority&) = delete;
    bool ready() const {
        return waitFor([&] { return fs::exists(ready_); });
    }
    void stop() {
        if (!process_.valid()) return;
        process_.terminate();
        process_.wait();
        process_ = bp::Process();
    }
    // One line per question asked.
    std::string questions() const { return readOrEmpty(log_); }

private:
    fs::path log_;
    fs::path ready_;
    bp::Process process_;
};

using RootWrites = UsersApart;

// polkit decides for a user's process, and a refusal is a clear error before any change. The
// set-up at a program's start asks without letting the authority ask the user, and leaves the
// service's own folders alone for a user it refuses.
TEST_F(RootWrites, AreAskedOfTheAuthorityForTheCallersProcess) {
    const auto& allowed = newUser();
    const auto& refused = newUser();
    fs::create_directories(programFiles());
    const PrivateSystemBus bus;
    ASSERT_TRUE(bus.ready());
    const StandinAuthority authority(bus, {allowed.uid()});
    ASSERT_TRUE(authority.ready());
    const ServiceTestEnvironment systemBus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    startRootService();
    holdServiceMutexOf(allowed);
    holdServiceMutexOf(refused);

    pid_t allowedPid = 0;
    const std::string yes =
        asUser(allowed,
               {"configure:" + userIni(allowed).string() + ":self", "zepexecute:41:" + userPlan(allowed).string(),
                "wait", "zepcommit:41", "wait", "setup"},
               &allowedPid);
    EXPECT_NE(yes.find("Complete 0 {\"paths\":["), std::string::npos) << yes;
    EXPECT_NE(yes.find("MandatorySetup 0x0"), std::string::npos) << yes;
    EXPECT_EQ(bw::test::readFile(programFiles() / allowed.name() / "plug-in.so"), "plug-in of " + allowed.name());
    EXPECT_EQ(ownerOf(programFiles() / allowed.name() / "plug-in.so"), 0u);

    const bw::test::Tree before = bw::test::snapshot(programFiles());
    const std::string no = asUser(refused, {"configure:" + userIni(refused).string() + ":self",
                                            "zepexecute:42:" + userPlan(refused).string(), "wait", "setup"});
    EXPECT_NE(no.find("Complete 6 Not allowed to install for all users; install for this user only\n"),
              std::string::npos)
        << no;
    EXPECT_NE(no.find("MandatorySetup 0x0"), std::string::npos) << no;
    EXPECT_EQ(bw::test::snapshot(programFiles()), before);
    const fs::path journals = bundleJournals(refused.uid());
    EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals));
    // The set-up made the user's own folders, and the service's only for the user it may.
    EXPECT_EQ(ownerOf(refused.home() / "company/base"), refused.uid());
    EXPECT_TRUE(fs::exists(defaultDeploymentFolder() / "transactions" / std::to_string(allowed.uid())));
    EXPECT_FALSE(fs::exists(defaultDeploymentFolder() / "transactions" / std::to_string(refused.uid())));

    // The questions named the very process that asked, and let the authority ask the user only for
    // a deployment.
    const std::string asked = authority.questions();
    const std::string prefix = std::string(kDeploySystemAction) + " unix-process pid=";
    EXPECT_NE(asked.find(prefix + std::to_string(allowedPid) + " start="), std::string::npos) << asked;
    EXPECT_NE(asked.find(" uid=" + std::to_string(allowed.uid()) + " flags=1\n"), std::string::npos) << asked;
    EXPECT_NE(asked.find(" uid=" + std::to_string(refused.uid()) + " flags=1\n"), std::string::npos) << asked;
    EXPECT_NE(asked.find(" uid=" + std::to_string(refused.uid()) + " flags=0\n"), std::string::npos) << asked;
    EXPECT_EQ(asked.find(" start=0 "), std::string::npos) << asked;
}

// Where no authority answers (a system bus on which nobody serves polkit's name), the members of
// the group the service's own configuration names may, and nobody else; a configuration that others
// may change counts for nothing.
TEST_F(RootWrites, WithoutAnAuthorityTheServicesConfiguredGroupDecides) {
    const auto& deployers = newGroup();
    const auto& member = newUser({deployers.name()});
    const auto& stranger = newUser();
    fs::create_directories(programFiles());
    const PrivateSystemBus bus;
    ASSERT_TRUE(bus.ready());
    const ServiceTestEnvironment systemBus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    startRootService();
    const fs::path configuration = bp::systemRoot() / "etc/brindle-manager/deployment.ini";
    const struct {
        const char* what;
        const char* text;  // null: no configuration
        mode_t mode;
        const bw::test::ThrowAwayUser& user;
        bool allowed;
    } cases[] = {
        {"no group configured", nullptr, 0644, member, false},
        {"a member of the group", "group", 0644, member, true},
        {"not a member", "group", 0644, stranger, false},
        {"a configuration others may change", "group", 0666, member, false},
    };
    holdServiceMutexOf(member);
    holdServiceMutexOf(stranger);
    int id = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(configuration);
        if (c.text) {
            writeServiceConfiguration("[authorization]\ngroup=" + deployers.name() + "\n");
            ASSERT_EQ(::chmod(configuration.c_str(), c.mode), 0);
        }
        const std::string number = std::to_string(++id);
        // A bundle's creation journals as root too: it is asked for the same way.
        const std::string created = std::to_string(id + 100);
        const fs::path create = userFile(c.user, "create.json", deployment2::writeCreateArguments({}));
        std::vector<std::string> steps{"configure:" + userIni(c.user).string() + ":self",
                                       "zepcreate:" + created + ":" + create.string(),
                                       "wait",
                                       "zepexecute:" + number + ":" + userPlan(c.user).string(),
                                       "wait",
                                       "zeprollback:" + number,
                                       "wait"};
        if (c.allowed) steps.insert(steps.end(), {"zeprollback:" + created, "wait"});
        const std::string out = asUser(c.user, steps);
        if (c.allowed) {
            EXPECT_NE(out.find("Complete 0 {\"manifest\":"), std::string::npos) << out;
            EXPECT_NE(out.find("Complete 0 {\"paths\":["), std::string::npos) << out;
        } else {
            EXPECT_EQ(countOf(out, "Complete 6 Not allowed to install for all users; install for this user only\n"), 2u)
                << out;
        }
        EXPECT_FALSE(fs::exists(bundleJournals(c.user.uid()) / created));
        EXPECT_FALSE(fs::exists(programFiles() / c.user.name()));
    }
}

}  // namespace
}  // namespace bw::bm::deployment_service
