// The object RPC across real processes over real sockets: activation, marshalling, call-backs,
// the ends of connections, registration and peer checks.
#include <dirent.h>
#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "TestInterfaces.h"
#include "TestServer.h"
#include "common/OwnedThreads.h"
#include "platform/Registry.h"
#include "platform/RuntimeDir.h"
#include "platform/com/Com.h"
#include "platform/com/Connection.h"
#include "support/ForeignUser.h"
#include "support/TestSupport.h"

namespace bw::platform::com::testing {
namespace {

using bw::test::readFile;
using bw::test::selfExe;
using bw::test::waitFor;

constexpr uid_t kOtherUid = 65534;

// Stores the server's command line as a list with one entry per argument in the class's
// LocalServer32 key. The hive decides whether the class is registered for this user or for the
// machine. It returns void because the ASSERT macros need that; a failure inside ends this
// function but not the calling test.
void registerClass(HKEY hive, const std::vector<std::string>& argv) {
    const std::string key = "Software\\Classes\\CLSID\\" + toString(CLSID_TestServer) + "\\LocalServer32";
    HKEY k = nullptr;
    ASSERT_EQ(regCreateKeyEx(hive, key.c_str(), KEY_ALL_ACCESS, &k), 0);
    ASSERT_EQ(regSetValue(k, "", RegValue::multi(argv)), 0);
    regCloseKey(k);
}

// Registers this test program as the server: activation starts it again with the rpc_server child
// name, and the extra arguments reach runTestServer, where they choose behaviours such as
// stop-once or secure.
void registerTestServer(HKEY hive = HKEY_CURRENT_USER, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{selfExe().string(), "--bm-test-child=rpc_server"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    registerClass(hive, argv);
}

std::filesystem::path userEndpoint() { return classEndpoint(CLSID_TestServer, false); }
std::filesystem::path machineEndpoint() { return classEndpoint(CLSID_TestServer, true); }
// The output of a started server lands beside its endpoint, including what a child prints to
// stdout; the tests follow a server's life by the lines in it.
std::filesystem::path serverLog() { return userEndpoint().string() + ".log"; }

// A file that does not exist yet reads as empty, so waitFor can poll the log before a server has
// written anything.
std::string readFileOrEmpty(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool logHas(const std::string& text) { return readFileOrEmpty(serverLog()).find(text) != std::string::npos; }

// Client-side object that the server calls back. It starts with one reference held by the test, so
// a count back at 1 means that the server has returned its own. Both counters are atomic because
// call-backs arrive on RPC threads, several at a time.
class Callback : public ITestCallback {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == ITestCallback::iid()) {
            *out = static_cast<ITestCallback*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }  // lives on the test's stack
    // Doubling gives each value an answer of its own, from which the tests compute the sums and
    // replies they expect.
    HRESULT Notify(int value, int* answer) override {
        ++calls;
        *answer = value * 2;
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
    std::atomic<int> calls{0};
};

// Joins the test's thread to the multithreaded apartment and leaves it afterwards; apartment
// membership belongs to a thread, so threads that a test starts for activations call
// coInitializeEx themselves. The interfaces are registered first, before a proxy or a call needs
// them.
class ComRpc : public ::testing::Test {
protected:
    void SetUp() override {
        registerTestInterfaces();
        ASSERT_EQ(coInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override { coUninitialize(); }

    ComPtr<ITestSession> activate() {
        ComPtr<ITestSession> s;
        const HRESULT hr = coCreateInstance(CLSID_TestServer, &s);
        EXPECT_EQ(hr, S_OK) << std::hex << hr;
        return s;
    }
};

// Sockets of this process that listen (SO_ACCEPTCONN).
int listeningSockets() {
    int count = 0;
    DIR* d = ::opendir("/proc/self/fd");
    // Lists this process's descriptors. The entries . and .. turn into 0 with atoi and drop out
    // with the standard streams, as does the descriptor of the listing itself. On something that
    // is not a socket getsockopt fails, and it is not counted.
    while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == ::dirfd(d)) continue;
        int accepting = 0;
        socklen_t len = sizeof accepting;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting) ++count;
    }
    ::closedir(d);
    return count;
}

TEST(ComApartments, InitialisationAndSecurityCodes) {
    // Starts as a non-null value, so the null found later must have been written by the failing
    // call.
    void* out = &out;
    EXPECT_EQ(coCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(out, nullptr);
    struct Case {
        DWORD model;
        HRESULT expected;
    } cases[] = {
        {COINIT_MULTITHREADED, S_OK},
        {COINIT_MULTITHREADED, S_FALSE},
        {COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE},
    };
    // S_FALSE still counts as an initialisation while RPC_E_CHANGED_MODE does not, so the three
    // calls need two calls of coUninitialize.
    for (const auto& c : cases) EXPECT_EQ(coInitializeEx(nullptr, c.model), c.expected);
    coUninitialize();
    coUninitialize();
    // Fully uninitialised, the thread may join the other model.
    EXPECT_EQ(coInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // The new thread joins the other model although this one is in an apartment, since the choice
    // is made per thread.
    std::thread([] { EXPECT_EQ(coInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }).join();
    EXPECT_EQ(coInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY,
                                   nullptr, EOAC_NONE, nullptr),
              S_OK);
    EXPECT_EQ(coInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY,
                                   nullptr, EOAC_NONE, nullptr),
              RPC_E_TOO_LATE);
    coUninitialize();
}

TEST(ComGuid, TextRoundTripAndRejects) {
    const GUID g = guidOf("{AB17F411-E431-4322-A371-D115F3B660CF}");
    EXPECT_EQ(toString(g), "{ab17f411-e431-4322-a371-d115f3b660cf}");
    EXPECT_EQ(parseGuid(toString(g)), g);
    // Among the rejects are a text one digit short, one without braces and with a letter in place
    // of a hyphen, and one with a digit that is not hexadecimal.
    for (const char* bad : {"", "{ab17f411-e431-4322-a371-d115f3b660c}", "ab17f411xe431-4322-a371-d115f3b660cf",
                            "{zb17f411-e431-4322-a371-d115f3b660cf}"})
        EXPECT_FALSE(parseGuid(bad)) << bad;
}

TEST(ComMarshal, AStringSentAsUtf8ComesBackAsTheSameCodeUnitsInHalfTheBytesOfAsciiText) {
    // Sizes are the four-byte prefix plus the UTF-8 length. The ASCII text has 11 characters and
    // takes 4 + 11 = 15 bytes where its UTF-16 units alone would take 22; the surrogate pair is
    // two units but one character of four bytes, so 4 + 4 = 8.
    const struct {
        const char* name;
        std::u16string units;
        std::size_t bytes;  // on the wire, length prefix included
    } cases[] = {
        {"ascii", u"{\"aPlan\":1}", 4 + 11},
        {"empty", u"", 4},
        {"two- and three-byte forms", u"\u00e9\u20ac", 4 + 2 + 3},
        {"a pair beyond the first plane", u"\U0001F600", 4 + 4},
        {"a NUL unit", std::u16string(u"a\0b", 3), 4 + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bstr sent = Bstr::copyOf(c.units);
        Writer w(nullptr);
        w.putBstrAsUtf8(sent.get());
        EXPECT_EQ(w.bytes().size(), c.bytes);
        Reader r(nullptr, w.bytes());
        const Bstr back = r.getBstrFromUtf8();
        EXPECT_FALSE(back.isNull());
        EXPECT_EQ(back.view(), c.units);
        EXPECT_EQ(r.remaining(), 0u);
    }
    Writer null(nullptr);
    null.putBstrAsUtf8(nullptr);
    EXPECT_TRUE(Reader(nullptr, null.bytes()).getBstrFromUtf8().isNull());

    // An unpaired surrogate is not sent; bytes that are not UTF-8, or fewer than announced, are not read.
    Writer unpaired(nullptr);
    const Bstr lone = Bstr::copyOf(std::u16string(1, static_cast<char16_t>(0xD800)));
    EXPECT_THROW(unpaired.putBstrAsUtf8(lone.get()), ComError);
    // C0 80 is an overlong form of NUL, ED A0 80 encodes the lone surrogate D800, FF occurs
    // nowhere in UTF-8, and the last entry announces four bytes but brings one.
    for (const std::vector<std::uint8_t>& bad :
         {std::vector<std::uint8_t>{2, 0, 0, 0, 0xC0, 0x80}, std::vector<std::uint8_t>{3, 0, 0, 0, 0xED, 0xA0, 0x80},
          std::vector<std::uint8_t>{1, 0, 0, 0, 0xFF}, std::vector<std::uint8_t>{4, 0, 0, 0, 'a'}}) {
        Reader r(nullptr, bad);
        EXPECT_THROW(r.getBstrFromUtf8(), ComError);
    }
}

TEST_F(ComRpc, ConcurrentActivationsStartOneServerAndValuesCrossWhole) {
    registerTestServer();
    ComPtr<ITestSession> a, b;
    HRESULT hrA = E_FAIL, hrB = E_FAIL;
    // Both threads ask at about the same time while no server runs. Equal pids at the end show
    // that one server was started and shared.
    std::thread ta([&] {
        coInitializeEx(nullptr, COINIT_MULTITHREADED);
        hrA = coCreateInstance(CLSID_TestServer, &a);
    });
    std::thread tb([&] {
        coInitializeEx(nullptr, COINIT_MULTITHREADED);
        hrB = coCreateInstance(CLSID_TestServer, &b);
    });
    ta.join();
    tb.join();
    ASSERT_EQ(hrA, S_OK);
    ASSERT_EQ(hrB, S_OK);
    unsigned pidA = 0, pidB = 0;
    ASSERT_EQ(a->ServerPid(&pidA), S_OK);
    ASSERT_EQ(b->ServerPid(&pidB), S_OK);
    EXPECT_EQ(pidA, pidB);
    EXPECT_NE(pidA, static_cast<unsigned>(::getpid()));
    EXPECT_EQ(proxyPeerCredentials(a.get())->pid, static_cast<pid_t>(pidA));

    int out = 0;
    EXPECT_EQ(a->AddOne(41, &out), S_OK);
    EXPECT_EQ(out, 42);

    // The rows carry values that a narrowing or a missing flag would damage: (1 << 32) + 5 would
    // become 5 in 32 bits, a null string differs from an empty one, a null list from a list of no
    // elements, and a null element from an empty string. Lower bounds of 3 and -2 check that the
    // array's first index travels too.
    struct Case {
        std::int64_t v;
        unsigned u;
        std::optional<std::u16string> text;
        std::optional<std::vector<std::optional<std::u16string>>> list;
        LONG lower;
    } cases[] = {
        {(std::int64_t(1) << 32) + 5, 0xFFFFFFFFu, std::nullopt, std::nullopt, 0},
        {INT64_MIN, 0, u"", std::vector<std::optional<std::u16string>>{}, 0},
        {INT64_MAX, 7, std::u16string(u"a\0b\U0001F600", 5),
         std::vector<std::optional<std::u16string>>{u"x", std::nullopt, u""}, 3},
        {-1, 1, u"plain", std::vector<std::optional<std::u16string>>{std::nullopt}, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        Bstr text = c.text ? Bstr::copyOf(*c.text) : Bstr();
        SafeArray list;
        if (c.list) {
            list.reset(safeArrayCreateVector(VT_BSTR, c.lower, static_cast<ULONG>(c.list->size())));
            for (std::size_t i = 0; i < c.list->size(); ++i)
                list.get()->pvData[i] = (*c.list)[i] ? Bstr::copyOf(*(*c.list)[i]).release() : nullptr;
        }
        std::int64_t v = 0;
        unsigned u = 0;
        // Both outputs start as invalid non-null addresses, so a null result must have been stored
        // by the call.
        BSTR textOut = reinterpret_cast<BSTR>(1);
        SAFEARRAY* listOut = reinterpret_cast<SAFEARRAY*>(1);
        ASSERT_EQ(a->Echo(c.v, c.u, text.get(), list.get(), &v, &u, &textOut, &listOut), S_OK);
        Bstr gotText = Bstr::attach(textOut);
        SafeArray gotList(listOut);
        EXPECT_EQ(v, c.v);
        EXPECT_EQ(u, c.u);
        EXPECT_EQ(gotText.isNull(), !c.text);
        if (c.text) EXPECT_EQ(std::u16string(gotText.view()), *c.text);
        ASSERT_EQ(gotList.get() == nullptr, !c.list);
        if (c.list) {
            EXPECT_EQ(gotList.get()->lLbound, c.lower);
            ASSERT_EQ(gotList.get()->cElements, c.list->size());
            for (std::size_t i = 0; i < c.list->size(); ++i) {
                BSTR e = gotList.get()->pvData[i];
                EXPECT_EQ(e == nullptr, !(*c.list)[i]) << i;
                if (e && (*c.list)[i]) EXPECT_EQ(std::u16string(e, sysStringLen(e)), *(*c.list)[i]);
            }
        }
    }
    // A proxy answers QueryInterface for what the object offers and refuses the rest.
    ComPtr<IUnknown> unk;
    EXPECT_EQ(a->QueryInterface(IID_IUnknown, unk.putVoid()), S_OK);
    ComPtr<IUnknown> none;
    EXPECT_EQ(a->QueryInterface(IID_IClassFactory, none.putVoid()), E_NOINTERFACE);
    EXPECT_FALSE(none);
}

TEST_F(ComRpc, ServerCallsBackFromItsOwnThreadWhileTheClientWaitsInAnotherCall) {
    registerTestServer();
    auto s = activate();
    ASSERT_TRUE(s);
    Callback cb;
    constexpr int kCount = 200;
    ASSERT_EQ(s->StartCallbacks(&cb, kCount), S_OK);
    // Meanwhile other client threads call in and are called back inside their calls.
    std::vector<std::thread> others;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        others.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                int answer = 0;
                // The value names its thread and round, so an answer delivered to the wrong call
                // shows: thread 2 in round 3 sends 2003 and accepts nothing but 4006.
                if (s->CallBackNow(&cb, t * 1000 + i, &answer) == S_OK && answer == 2 * (t * 1000 + i)) ++good;
            }
        });
    }
    int sum = 0;
    ASSERT_EQ(s->WaitCallbacks(&sum), S_OK);
    for (auto& t : others) t.join();
    EXPECT_EQ(sum, kCount * (kCount + 1));  // 2 * (1 + ... + count)
    EXPECT_EQ(good.load(), 100);
    EXPECT_EQ(cb.calls.load(), kCount + 100);

    // Our own object comes back as itself, not as a proxy of a proxy.
    ComPtr<ITestCallback> back;
    ASSERT_EQ(s->Reflect(&cb, back.put()), S_OK);
    EXPECT_EQ(back.get(), &cb);
    back.reset();
    // The client opened no endpoint of its own, so the call-backs above came in over the
    // connection it had made to the server.
    EXPECT_EQ(listeningSockets(), 0);
    s.reset();
    // Every reference the server took on the call-back is given back.
    EXPECT_TRUE(waitFor([&] { return cb.refs.load() == 1; }));
}

BM_TEST_CHILD(rpc_server) { return runTestServer(args); }

// Holds two sessions and a call-back exported to the server, then waits to be killed.
BM_TEST_CHILD(rpc_client_hold) {
    registerTestInterfaces();
    coInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComPtr<ITestSession> s;
    if (coCreateInstance(CLSID_TestServer, &s) != S_OK) return 2;
    ComPtr<ITestSession> second;
    if (s->NewSession(second.put()) != S_OK || !second) return 3;
    unsigned pid = 0;
    s->ServerPid(&pid);
    bw::test::writeFile(args.at(0), std::to_string(pid));
    for (;;) ::pause();
}

TEST_F(ComRpc, KilledClientReleasesEveryObjectItHeldAtOnce) {
    registerTestServer();
    const auto ready = bw::test::makeTempDir() / "ready";
    auto child = bw::test::spawnChild("rpc_client_hold", {ready.string()});
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(ready) && !readFile(ready).empty(); }));
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    // A child ended by a signal is reported as 128 plus its number: 128 + 9 = 137.
    EXPECT_EQ(bw::test::waitChild(child), 128 + SIGKILL);
    // The client died without sending a release, so these lines come from the server noticing the
    // end of the connection. That happens in its own time, hence the wait.
    ASSERT_TRUE(waitFor([] { return logHas("session 2 destroyed") && logHas("session 1 destroyed"); }));
    const std::string log = readFileOrEmpty(serverLog());
    for (const char* id : {"1", "2"}) {
        SCOPED_TRACE(id);
        const std::string s = std::string("session ") + id;
        // For either session the log must show the connection counted, then released, then the
        // object destroyed. The asserts come before the comparisons because npos, the largest
        // value, would make an order out of a missing line.
        const auto add = log.find(s + " AddConnection 1");
        const auto rel = log.find(s + " ReleaseConnection 1 1");
        const auto gone = log.find(s + " destroyed");
        ASSERT_NE(add, std::string::npos);
        ASSERT_NE(rel, std::string::npos);
        EXPECT_LT(add, rel);
        EXPECT_LT(rel, gone);
    }
    // Nothing left: the server leaves on its own.
    EXPECT_TRUE(waitFor([] { return logHas("exiting"); }));
}

TEST_F(ComRpc, KilledServerFailsTheCallUnderWayThenLaterCallsAndTellsTheClient) {
    registerTestServer();
    auto s = activate();
    ASSERT_TRUE(s);
    unsigned pid = 0;
    ASSERT_EQ(s->ServerPid(&pid), S_OK);
    std::promise<void> told;
    ASSERT_EQ(coAdviseDisconnect(s.get(), [&] { told.set_value(); }), S_OK);
    auto blocked = std::async(std::launch::async, [&] { return s->Block(); });
    // The kill has to hit a call already inside the server; a server killed earlier would make
    // Block fail like a call begun afterwards, with another code.
    ASSERT_TRUE(waitFor([] { return logHas("blocking"); }));
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // A call under way ends as disconnected, while one begun after the end finds the server
    // unavailable.
    EXPECT_EQ(blocked.get(), RPC_E_DISCONNECTED);
    int out = 0;
    EXPECT_EQ(s->AddOne(1, &out), RPC_S_SERVER_UNAVAILABLE_HR);
    EXPECT_EQ(told.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Told at once also when asked after the end.
    std::promise<void> late;
    ASSERT_EQ(coAdviseDisconnect(s.get(), [&] { late.set_value(); }), S_OK);
    EXPECT_EQ(late.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Callback notAProxy;
    EXPECT_EQ(coAdviseDisconnect(&notAProxy, [] {}), E_INVALIDARG);
}

TEST_F(ComRpc, ExitingServerIsWaitedOutAndReplaced) {
    const auto marker = bw::test::makeTempDir() / "refused-once";
    registerTestServer(HKEY_CURRENT_USER, {"stop-once", marker.string()});
    auto s = activate();
    ASSERT_TRUE(s);
    unsigned pid = 0;
    ASSERT_EQ(s->ServerPid(&pid), S_OK);
    const std::string log = readFileOrEmpty(serverLog());
    const auto refusing = log.find("refusing pid ");
    ASSERT_NE(refusing, std::string::npos) << log;
    // 13 is the length of the text searched for, so the substring is the pid up to the line's end.
    // It must differ from the pid that answered: the refusing server was replaced, not asked
    // again.
    EXPECT_NE(std::to_string(pid), log.substr(refusing + 13, log.find('\n', refusing) - refusing - 13));
}

TEST_F(ComRpc, AServerThatDiesBeforeItAnswersIsReplaced) {
    registerTestServer();
    // A server that took the connection into its backlog and died before answering: it listens,
    // never accepts, and its socket goes once the client's request waits there.
    const int dying = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, userEndpoint().c_str());
    ASSERT_EQ(::bind(dying, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(dying, 4), 0);
    auto activation = std::async(std::launch::async, [] {
        coInitializeEx(nullptr, COINIT_MULTITHREADED);
        ComPtr<ITestSession> s;
        const HRESULT hr = coCreateInstance(CLSID_TestServer, &s);
        unsigned pid = 0;
        if (s) s->ServerPid(&pid);
        coUninitialize();
        return std::make_pair(hr, pid);
    });
    // A listening socket polls readable once a connection waits in its backlog; closing before
    // that would make the client see a dead socket instead.
    pollfd pending{dying, POLLIN, 0};
    ASSERT_EQ(::poll(&pending, 1, 30000), 1);
    ::close(dying);
    ASSERT_EQ(activation.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto [hr, pid] = activation.get();
    EXPECT_EQ(hr, S_OK) << std::hex << hr;
    EXPECT_GT(pid, 0u);
    EXPECT_NE(pid, static_cast<unsigned>(::getpid()));
    // Without the check a failed activation would leave pid at 0, and kill with 0 signals this
    // whole process group.
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

BM_TEST_CHILD(rpc_exit_at_once) { return 0; }
BM_TEST_CHILD(rpc_idle) {
    std::printf("idle pid %d\n", static_cast<int>(::getpid()));
    // Output to a file is buffered, and this child is killed rather than exiting, so the line
    // would be lost without the flush.
    std::fflush(stdout);
    for (;;) ::pause();
}

TEST_F(ComRpc, ActivationFailuresHaveTheirCodes) {
    ComPtr<ITestSession> s;
    EXPECT_EQ(coCreateInstance(CLSID_TestServer, &s), REGDB_E_CLASSNOTREG);
    Callback outer;
    EXPECT_EQ(coCreateInstance(CLSID_TestServer, &outer, CLSCTX_LOCAL_SERVER, ITestSession::iid(), s.putVoid()),
              CLASS_E_NOAGGREGATION);

    // Shortens the wait for a server that stays alive without registering, the last case below.
    coSetActivationTimeout(std::chrono::seconds(2));
    struct Case {
        const char* name;
        std::vector<std::string> argv;
    } cases[] = {
        {"missing program", {"/nonexistent/bm-server"}},
        {"exits without registering", {selfExe().string(), "--bm-test-child=rpc_exit_at_once"}},
        {"never registers", {selfExe().string(), "--bm-test-child=rpc_idle"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registerClass(HKEY_CURRENT_USER, c.argv);
        EXPECT_EQ(coCreateInstance(CLSID_TestServer, &s), CO_E_SERVER_EXEC_FAILURE);
        EXPECT_FALSE(s);
    }
    const std::string log = readFileOrEmpty(serverLog());
    const auto at = log.find("idle pid ");
    // The idle child outlives the failed activation and has to be ended here. 9 is the length of
    // "idle pid ", after which atoi reads the number.
    ASSERT_NE(at, std::string::npos);
    ::kill(std::atoi(log.c_str() + at + 9), SIGKILL);
}

// Run while the parent holds the registration: 0 means that this second process was told the class
// is already taken.
BM_TEST_CHILD(rpc_register_again) {
    coInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD cookie = 0;
    const HRESULT hr =
        coRegisterClassObject(CLSID_TestServer, testFactory(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    return hr == CO_E_OBJISREG ? 0 : 1;
}

TEST_F(ComRpc, RegistrationReplacesAStaleSocketAndRefusesALiveOne) {
    // A socket file left by a server that died.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, userEndpoint().c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    DWORD cookie = 0;
    ASSERT_EQ(coRegisterClassObject(CLSID_TestServer, testFactory(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    DWORD second = 0;
    // The class is taken for a second registration in this process and, on the next line, in
    // another process as well.
    EXPECT_EQ(coRegisterClassObject(CLSID_TestServer, testFactory(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &second),
              CO_E_OBJISREG);
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("rpc_register_again")), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(userEndpoint().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same process is its own client here; the registration is only needed to find the endpoint.
    registerClass(HKEY_CURRENT_USER, {"/nonexistent/not-started"});
    auto s = activate();
    ASSERT_TRUE(s);
    unsigned uid = 1, pid = 0;
    ASSERT_EQ(s->WhoCalls(&uid, &pid), S_OK);
    EXPECT_EQ(uid, ::geteuid());
    EXPECT_EQ(pid, static_cast<unsigned>(::getpid()));

    ASSERT_EQ(liveSessions(), 1);
    s.reset();
    // The release travels to the serving side on its own, so the session may outlive the reset for
    // a moment; revoking waits until it has gone.
    EXPECT_TRUE(waitUntilIdle(30));
    EXPECT_EQ(coRevokeClassObject(cookie), S_OK);
    EXPECT_FALSE(std::filesystem::exists(userEndpoint()));
    EXPECT_EQ(coRevokeClassObject(cookie), CO_E_OBJNOTREG);
}

TEST_F(ComRpc, DisconnectingAnObjectReleasesItAndFailsItsClient) {
    DWORD cookie = 0;
    ASSERT_EQ(coRegisterClassObject(CLSID_TestServer, testFactory(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    registerClass(HKEY_CURRENT_USER, {"/nonexistent/not-started"});
    auto s = activate();
    ASSERT_TRUE(s);
    // A direct reference to the served object, taken beside the client's proxy. It keeps the
    // object alive through the disconnect, so destruction is logged when serverSide is reset and
    // not before.
    ComPtr<ITestSession> serverSide = lastSession();
    ASSERT_TRUE(serverSide);
    ASSERT_EQ(coDisconnectObject(serverSide.get(), 0), S_OK);
    const auto events = serverEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "session 1 ReleaseConnection 1 1");
    int out = 0;
    const HRESULT hr = s->AddOne(1, &out);
    EXPECT_TRUE(hr == RPC_E_DISCONNECTED || hr == RPC_S_SERVER_UNAVAILABLE_HR) << std::hex << hr;
    serverSide.reset();
    EXPECT_EQ(serverEvents().back(), "session 1 destroyed");
    EXPECT_EQ(coRevokeClassObject(cookie), S_OK);
}

// As another user: activates the class and checks what the server saw.
// args: expected HRESULT in hex.
BM_TEST_CHILD(rpc_foreign_client) {
    if (!bw::test::becomeUserKeepingDacOverride(kOtherUid)) return 10;
    registerTestInterfaces();
    coInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComPtr<ITestSession> s;
    const HRESULT hr = coCreateInstance(CLSID_TestServer, &s);
    // The code is passed as unsigned hex, since a failure has its top bit set: 80070005 is parsed
    // by stoul and cast back to the negative E_ACCESSDENIED.
    if (hr != static_cast<HRESULT>(std::stoul(args.at(0), nullptr, 16))) return 11;
    if (failed(hr)) return 0;
    unsigned uid = 0, pid = 0;
    if (s->WhoCalls(&uid, &pid) != S_OK) return 12;
    return uid == kOtherUid && pid == static_cast<unsigned>(::getpid()) ? 0 : 13;
}

TEST_F(ComRpc, ServerAdmitsOtherUsersOnlyUnderTheServicePolicy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a child of another uid";
    struct Case {
        const char* mode;
        HRESULT expected;
    } cases[] = {{"normal", E_ACCESSDENIED}, {"secure", S_OK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The machine hive is used because the child, being another user, has to find the same
        // registration and endpoint.
        registerTestServer(HKEY_LOCAL_MACHINE, {c.mode});
        auto mine = activate();  // starts the server as root and keeps it up
        ASSERT_TRUE(mine);
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c.expected));
        EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("rpc_foreign_client", {hex})), 0);
        const std::string log = readFileOrEmpty(machineEndpoint().string() + ".log");
        // Under the normal policy no object may have been created for the other user, not even
        // briefly; under secure the line must be there.
        EXPECT_EQ(log.find("created for uid " + std::to_string(kOtherUid)) != std::string::npos, succeeded(c.expected))
            << log;
        mine.reset();
        // The server leaves after its last session. The next mode needs a fresh process and an
        // empty log, or it would find the old server and the old lines.
        ASSERT_TRUE(waitFor([] { return !std::filesystem::exists(machineEndpoint()); }));
        std::filesystem::remove(machineEndpoint().string() + ".log");
    }
}

// As another user: serves the class until killed.
BM_TEST_CHILD(rpc_foreign_server) {
    if (!bw::test::becomeUserKeepingDacOverride(kOtherUid)) return 10;
    coInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD cookie = 0;
    if (failed(
            coRegisterClassObject(CLSID_TestServer, testFactory(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
        return 11;
    for (;;) ::pause();
}

TEST_F(ComRpc, ClientRefusesAServerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a child of another uid";
    registerClass(HKEY_LOCAL_MACHINE, {"/nonexistent/not-started"});
    auto child = bw::test::spawnChild("rpc_foreign_server");
    ASSERT_TRUE(waitFor([] {
        struct stat st {};
        // Waits for the socket to exist with the other user as owner; activating earlier would
        // find no server and fail for a different reason.
        return ::lstat(machineEndpoint().c_str(), &st) == 0 && st.st_uid == kOtherUid;
    }));
    ComPtr<ITestSession> s;
    // The registered program does not exist, so the code shows that the running server was found
    // and turned down for its owner.
    EXPECT_EQ(coCreateInstance(CLSID_TestServer, &s), E_ACCESSDENIED);
    EXPECT_FALSE(s);
    ::kill(child.pid, SIGKILL);
    bw::test::waitChild(child);
}

// A frame is a four-byte length in host byte order followed by that many bytes of body.
// MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal that would end the tests.
void sendLength(int fd, std::uint32_t len) { ASSERT_EQ(::send(fd, &len, sizeof len, MSG_NOSIGNAL), 4); }

// True just for an orderly end within 30 s: the descriptor turns readable and recv returns 0.
// Waiting data, a reset or a timeout count as not closed.
bool closedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
}

TEST_F(ComRpc, OversizedFrameEndsTheConnectionOnEitherSide) {
    // Server side: a client announcing more than 16 MiB is dropped.
    DWORD cookie = 0;
    ASSERT_EQ(coRegisterClassObject(CLSID_TestServer, testFactory(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    {
        UniqueFd raw = connectUnixSocket(userEndpoint());
        ASSERT_TRUE(raw.get() >= 0);
        // The length alone is sent, so the connection has to be dropped on the announcement
        // without waiting for a body.
        sendLength(raw.get(), detail::kMaxFrame + 1);
        EXPECT_TRUE(closedByPeer(raw.get()));
    }
    ASSERT_EQ(coRevokeClassObject(cookie), S_OK);

    // Client side: a server answering with such a frame fails the call waiting for it.
    registerClass(HKEY_CURRENT_USER, {"/nonexistent/not-started"});
    // Takes the place of a server at the endpoint before the client starts. The false makes accept
    // wait for it.
    ListeningSocket fake = listenUnixSocket(userEndpoint(), ListenOptions{128, 0600, false});
    auto pending = std::async(std::launch::async, [] {
        coInitializeEx(nullptr, COINIT_MULTITHREADED);
        ComPtr<ITestSession> s;
        return coCreateInstance(CLSID_TestServer, &s);
    });
    UniqueFd peer = acceptUnixSocket(fake.fd.get(), false);
    ASSERT_TRUE(peer.get() >= 0);
    std::uint32_t len = 0;
    // Reading the request whole, first its length and then its body, makes sure that the client is
    // waiting for the answer when the bad length arrives.
    ASSERT_EQ(::recv(peer.get(), &len, 4, MSG_WAITALL), 4);
    std::vector<char> request(len);
    ASSERT_EQ(::recv(peer.get(), request.data(), len, MSG_WAITALL), static_cast<ssize_t>(len));
    sendLength(peer.get(), detail::kMaxFrame + 1);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(pending.get(), RPC_E_DISCONNECTED);
    EXPECT_TRUE(closedByPeer(peer.get()));
}

// Resident memory of a process, in KiB.
long residentKiB(unsigned pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // Takes the number after the six characters of VmRSS:; stol skips the blanks before it and
    // stops at the unit. A process that has gone gives -1.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Bytes written on `fd` that the peer has not read yet (or dropped with its end).
int unreadByPeer(int fd) {
    int n = -1;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

TEST_F(ComRpc, FramesAnnouncedButNotSentCostTheServerOnlyWhatArrivedAndAUserHasBoundedConnections) {
    registerTestServer();
    auto s = activate();
    ASSERT_TRUE(s);
    unsigned pid = 0;
    ASSERT_EQ(s->ServerPid(&pid), S_OK);
    const long before = residentKiB(pid);
    ASSERT_GT(before, 0);

    // Each connection announces a call of the largest size a peer may send and sends two bytes of it.
    constexpr int kConnections = 64;
    std::vector<UniqueFd> raw;
    // An ASSERT in a lambda leaves the lambda alone, which is why the calls are wrapped in
    // ASSERT_NO_FATAL_FAILURE.
    const auto sendAll = [&](const std::uint8_t* bytes, std::size_t size) {
        for (const auto& fd : raw) {
            // A connection the server refused may be closed already.
            const ssize_t sent = ::send(fd.get(), bytes, size, MSG_NOSIGNAL);
            ASSERT_TRUE(sent == static_cast<ssize_t>(size) || (sent < 0 && (errno == EPIPE || errno == ECONNRESET)))
                << std::strerror(errno);
        }
    };
    const auto serverTookEverything = [&] {
        return waitFor([&] {
            for (const auto& fd : raw)
                if (unreadByPeer(fd.get()) != 0) return false;
            return true;
        });
    };
    for (int i = 0; i < kConnections; ++i) {
        raw.push_back(connectUnixSocket(userEndpoint()));
        ASSERT_TRUE(raw.back().get() >= 0);
    }
    std::uint8_t head[5];
    const std::uint32_t len = detail::kMaxFrame;
    std::memcpy(head, &len, sizeof len);
    // Type 1 is a call. These five bytes are the announced length and the first byte of a body
    // that stays incomplete.
    head[4] = 1;
    ASSERT_NO_FATAL_FAILURE(sendAll(head, sizeof head));
    ASSERT_TRUE(serverTookEverything());
    // The last byte goes only after the server read the first ones: whatever it sized from the
    // announced length before reading on is in its memory once it took this byte too.
    ASSERT_NO_FATAL_FAILURE(sendAll(head + 4, 1));
    ASSERT_TRUE(serverTookEverything());
    const long grown = residentKiB(pid) - before;
    // 64 connections announcing 16 MiB each make 1 GiB; growth under 64 MiB shows that buffers
    // follow the bytes that arrived.
    EXPECT_LT(grown, 64 * 1024) << "announced " << kConnections * (detail::kMaxFrame / 1024) << " KiB";

    // The user's connections beyond the bound (the activation's counts) were refused, saying why.
    int refused = 0;
    for (const auto& fd : raw) {
        pollfd p{fd.get(), POLLIN, 0};
        // An admitted connection has nothing to read, since its frame is incomplete; a refused one
        // has its answer waiting.
        if (::poll(&p, 1, 0) != 1) continue;
        // Nine bytes: four of length, the type 5 of a refusal, and its HRESULT at offset 5.
        std::uint8_t frame[9];
        ASSERT_EQ(::recv(fd.get(), frame, sizeof frame, MSG_WAITALL), static_cast<ssize_t>(sizeof frame));
        HRESULT hr = S_OK;
        std::memcpy(&hr, frame + 5, sizeof hr);
        EXPECT_EQ(frame[4], 5);
        EXPECT_EQ(hr, RPC_S_SERVER_TOO_BUSY_HR) << std::hex << hr;
        ++refused;
    }
    // The session s holds one place already, so kMaxConnectionsPerUser - 1 of the 64 get in and
    // the rest are refused.
    EXPECT_EQ(refused, kConnections - static_cast<int>(detail::kMaxConnectionsPerUser - 1));
    int out = 0;
    EXPECT_EQ(s->AddOne(1, &out), S_OK);
    EXPECT_EQ(out, 2);
}

// A user made with useradd for one test and removed with userdel when it goes, also when the test fails.
class RpcThrowAwayUser {
public:
    // The pid keeps the names of test runs going on at the same time apart. uid_ stays 0 when
    // useradd or the lookup fails, and made() goes by it.
    RpcThrowAwayUser() : name_("bmrpc" + std::to_string(::getpid())) {
        made_ = bw::test::runTool({"/usr/sbin/useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                                   "/usr/sbin/nologin", name_}) == 0;
        const passwd* pw = made_ ? ::getpwnam(name_.c_str()) : nullptr;
        if (pw) uid_ = pw->pw_uid;
    }
    ~RpcThrowAwayUser() {
        // Depends on made_ and not on uid_, so a user that was created but not found again is
        // still removed.
        if (made_) bw::test::runTool({"/usr/sbin/userdel", "--force", name_});
    }
    RpcThrowAwayUser(const RpcThrowAwayUser&) = delete;
    RpcThrowAwayUser& operator=(const RpcThrowAwayUser&) = delete;
    bool made() const { return uid_ != 0; }
    uid_t uid() const { return uid_; }

private:
    std::string name_;
    bool made_ = false;
    uid_t uid_ = 0;
};

// As the user of uid args[0]: activates the class and checks that the server saw that user.
BM_TEST_CHILD(rpc_other_user_client) {
    const auto uid = static_cast<uid_t>(std::stoul(args.at(0)));
    // 10 to 13 name the step that failed: switching user, activating, asking the server, and the
    // uid it saw.
    if (!bw::test::becomeUserKeepingDacOverride(uid)) return 10;
    registerTestInterfaces();
    coInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComPtr<ITestSession> s;
    if (coCreateInstance(CLSID_TestServer, &s) != S_OK) return 11;
    unsigned who = 0, pid = 0;
    if (s->WhoCalls(&who, &pid) != S_OK) return 12;
    return who == uid ? 0 : 13;
}

TEST_F(ComRpc, AUserAtItsConnectionBoundIsRefusedWhileAnotherUserConnects) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a throw-away user";
    if (::access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs useradd to make a throw-away user";
    // Declared before the connections and sessions, so it is destroyed after them and the account
    // goes last.
    RpcThrowAwayUser other;
    ASSERT_TRUE(other.made());
    // The machine's registration only: one of the user's would be found first.
    regDeleteTree(HKEY_CURRENT_USER, ("Software\\Classes\\CLSID\\" + toString(CLSID_TestServer)).c_str());
    registerTestServer(HKEY_LOCAL_MACHINE, {"secure"});
    auto mine = activate();
    ASSERT_TRUE(mine);
    std::vector<UniqueFd> held;
    // Counts from 1 because mine already takes one of the places. The raw connections send nothing
    // and still count.
    for (std::size_t i = 1; i < detail::kMaxConnectionsPerUser; ++i) {
        held.push_back(connectUnixSocket(machineEndpoint()));
        ASSERT_TRUE(held.back().get() >= 0);
    }
    // The server accepts in order: these connections came first, so the next one of root's is refused.
    ComPtr<ITestSession> more;
    EXPECT_EQ(coCreateInstance(CLSID_TestServer, &more), RPC_S_SERVER_TOO_BUSY_HR);
    // The bound is kept per user: root is full at this moment and the other user still gets in.
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("rpc_other_user_client", {std::to_string(other.uid())})), 0);
    // A connection that ends gives its place back.
    held.pop_back();
    // The server learns of the closed connection in its own time, so activation is tried until a
    // place is free.
    EXPECT_TRUE(waitFor([] {
        ComPtr<ITestSession> again;
        return coCreateInstance(CLSID_TestServer, &again) == S_OK;
    }));
    held.clear();
    mine.reset();
    ASSERT_TRUE(waitFor([] { return !std::filesystem::exists(machineEndpoint()); }));
    std::filesystem::remove(machineEndpoint().string() + ".log");
}

// Appends the bytes as they lie in memory, so numbers are in host byte order; it suits plain
// values such as integers and GUIDs, not types holding pointers.
template <class T>
void appendValue(std::vector<std::uint8_t>& b, const T& v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

void sendFrame(int fd, const std::vector<std::uint8_t>& body) {
    sendLength(fd, static_cast<std::uint32_t>(body.size()));
    ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
}

TEST_F(ComRpc, StrayFramesFromAPeerLeaveItsConnectionServing) {
    DWORD cookie = 0;
    ASSERT_EQ(coRegisterClassObject(CLSID_TestServer, testFactory(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    // The first byte of a body is its type: 1 call, 2 reply, 3 release, 4 creation, 5 refusal. The
    // stray frames have a correct length but name something unknown or end too soon, and a fault
    // inside one frame must not end the connection.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
    };
    std::vector<Case> cases;
    {
        std::vector<std::uint8_t> f{2};  // a reply to a call never made
        appendValue(f, std::uint32_t(4242));
        appendValue(f, HRESULT(S_OK));
        appendValue(f, std::uint32_t(0));
        cases.push_back({"reply to no call", f});
    }
    {
        std::vector<std::uint8_t> f{3};  // a release of an object never exported
        appendValue(f, std::uint64_t(99));
        appendValue(f, std::uint32_t(1));
        cases.push_back({"release of no object", f});
    }
    cases.push_back({"unknown type", {0x7f, 1, 2, 3}});
    cases.push_back({"truncated call", {1, 0, 0}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UniqueFd raw = connectUnixSocket(userEndpoint());
        ASSERT_TRUE(raw.get() >= 0);
        sendFrame(raw.get(), c.frame);
        // The connection still answers a creation after the stray frame.
        std::vector<std::uint8_t> create{4};
        // The call id is the caller's choice and comes back in the reply, which is how the 7
        // checked below ties the answer to this request.
        appendValue(create, std::uint32_t(7));
        appendValue(create, CLSID_TestServer);
        appendValue(create, IID_IUnknown);
        sendFrame(raw.get(), create);
        pollfd p{raw.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);
        std::uint32_t len = 0;
        ASSERT_EQ(::recv(raw.get(), &len, 4, MSG_WAITALL), 4);
        // A reply has at least 1 + 4 + 4 + 4 = 13 bytes: type, call id, HRESULT and one more
        // 32-bit field. The copies below from offsets 1 and 5 rely on that.
        ASSERT_GE(len, 13u);
        std::vector<std::uint8_t> reply(len);
        ASSERT_EQ(::recv(raw.get(), reply.data(), len, MSG_WAITALL), static_cast<ssize_t>(len));
        EXPECT_EQ(reply[0], 2);
        std::uint32_t callId = 0;
        HRESULT hr = E_FAIL;
        std::memcpy(&callId, reply.data() + 1, 4);
        std::memcpy(&hr, reply.data() + 5, 4);
        EXPECT_EQ(callId, 7u);
        EXPECT_EQ(hr, S_OK);
    }
    EXPECT_TRUE(waitUntilIdle(30));
    EXPECT_EQ(coRevokeClassObject(cookie), S_OK);
}

TEST_F(ComRpc, ARefusalCarryingSuccessStillFailsLaterCalls) {
    registerClass(HKEY_CURRENT_USER, {"/nonexistent/not-started"});
    ListeningSocket fake = listenUnixSocket(userEndpoint(), ListenOptions{128, 0600, false});
    auto pending = std::async(std::launch::async, [] {
        coInitializeEx(nullptr, COINIT_MULTITHREADED);
        ComPtr<ITestSession> s;
        const HRESULT hr = coCreateInstance(CLSID_TestServer, &s);
        return std::make_pair(hr, std::move(s));
    });
    UniqueFd peer = acceptUnixSocket(fake.fd.get(), false);
    ASSERT_TRUE(peer.get() >= 0);
    std::uint32_t len = 0;
    ASSERT_EQ(::recv(peer.get(), &len, 4, MSG_WAITALL), 4);
    std::vector<std::uint8_t> request(len);
    ASSERT_EQ(::recv(peer.get(), request.data(), len, MSG_WAITALL), static_cast<ssize_t>(len));
    std::uint32_t callId = 0;
    // The creation's call id follows its type byte. The forged reply must repeat it, or it would
    // be a reply to no call and the client would keep waiting.
    std::memcpy(&callId, request.data() + 1, 4);
    // The creation succeeds with object 1, then the peer ends the connection with a "refusal" of S_OK.
    std::vector<std::uint8_t> reply{2};
    appendValue(reply, callId);
    appendValue(reply, HRESULT(S_OK));
    appendValue(reply, std::uint32_t(0));
    reply.push_back(1);
    appendValue(reply, std::uint64_t(1));
    appendValue(reply, ITestSession::iid());
    sendFrame(peer.get(), reply);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [hr, s] = pending.get();
    ASSERT_EQ(hr, S_OK);
    std::promise<void> told;
    ASSERT_EQ(coAdviseDisconnect(s.get(), [&] { told.set_value(); }), S_OK);
    std::vector<std::uint8_t> refusal{5};
    appendValue(refusal, HRESULT(S_OK));
    sendFrame(peer.get(), refusal);
    // Waiting for the notice makes sure that the client has handled the refusal, so the call that
    // follows is a later one.
    ASSERT_EQ(told.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // If the refusal's S_OK were handed on as the result, the caller would take a call that went
    // nowhere for done.
    EXPECT_TRUE(failed(s->StartCallbacks(nullptr, 0)));
}

// A creation over a connected pair of this process, whose server side knows no class, run on a
// thread of its own after `beforeCall`: its answer, or this process ends with `hungCode` after 30 s
// (a thread that waits for ever cannot be joined).
HRESULT comTestCreateOnAPair(int hungCode, std::shared_ptr<detail::Connection>* serverSide = nullptr,
                             const std::function<void()>& beforeCall = {}) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return E_FAIL;
    const PeerCredentials self{::getpid(), ::geteuid(), ::getegid()};
    // The class lookup returns null for whatever is asked, so a working pair answers a creation
    // with CO_E_SERVER_STOPPING, the value the later checks look for.
    auto server = detail::Connection::open(UniqueFd(sv[0]), self, detail::Connection::Role::Server,
                                           [](const CLSID&) -> IUnknown* { return nullptr; });
    auto client = detail::Connection::open(UniqueFd(sv[1]), self, detail::Connection::Role::Client);
    if (serverSide) *serverSide = server;
    // Both ends are open by now, so what is armed here affects the handling of the call and not
    // the set-up.
    if (beforeCall) beforeCall();
    auto created = std::async(std::launch::async, [client] {
        void* out = nullptr;
        return client->create(CLSID_TestServer, IID_IUnknown, &out);
    });
    if (created.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // _Exit runs no destructors and need not flush anything, so the output is flushed first.
        // Returning would not do: the future of std::async waits for its thread when destroyed.
        std::fflush(nullptr);
        std::_Exit(hungCode);
    }
    return created.get();
}

// args: poller|pool, refused|nothread: which first thread of the object RPC cannot be started, and
// how. 1: the creation hung; 2: it got an answer; 3: the server side lives on; 4: a later pair
// does not work.
BM_TEST_CHILD(rpc_without_a_thread) {
    const auto how = args.at(1) == "refused" ? bm::utils::OwnedThreadStartFailure::Refused
                                             : bm::utils::OwnedThreadStartFailure::NoThread;
    // The poller's thread starts with this process's first connection, the pool's first thread
    // with the first frame that arrives.
    const bool poller = args.at(0) == "poller";
    // Armed before the first pair is opened, so the failure meets the poller's thread; for the
    // pool it is armed in the call-back below, after the poller has started.
    if (poller) bm::utils::failNextOwnedThreadStartsForTests(1, how);
    std::shared_ptr<detail::Connection> server;
    const HRESULT hr = comTestCreateOnAPair(1, &server, [&] {
        if (!poller) bm::utils::failNextOwnedThreadStartsForTests(1, how);
    });
    if (hr != RPC_E_DISCONNECTED && hr != RPC_S_SERVER_UNAVAILABLE_HR) return 2;
    if (server->alive()) return 3;
    // The next connection gets its thread.
    if (comTestCreateOnAPair(1) != CO_E_SERVER_STOPPING) return 4;
    return 0;
}

// A connection ends while no pool thread can be started: its end listeners run on the poller's
// thread, the first one throws. 1: the second listener did not run; 2: a later pair's call hung
// (the poller stopped watching); 3: it got another answer.
BM_TEST_CHILD(rpc_end_listener_that_throws_without_a_thread) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 10;
    const PeerCredentials self{::getpid(), ::geteuid(), ::getegid()};
    auto server = detail::Connection::open(UniqueFd(sv[0]), self, detail::Connection::Role::Server);
    auto client = detail::Connection::open(UniqueFd(sv[1]), self, detail::Connection::Role::Client);
    auto secondRan = std::make_shared<std::promise<void>>();
    server->adviseEnd([] { throw std::runtime_error("an end listener's own failure"); });
    server->adviseEnd([secondRan] { secondRan->set_value(); });
    // Every start from now on fails, whichever end the poller reports first.
    bm::utils::failNextOwnedThreadStartsForTests(1000, bm::utils::OwnedThreadStartFailure::NoThread);
    ::shutdown(sv[1], SHUT_RDWR);
    const bool ran = secondRan->get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Lifted again so that the pair opened next can get its threads.
    bm::utils::failNextOwnedThreadStartsForTests(0, bm::utils::OwnedThreadStartFailure::NoThread);
    if (!ran) return 1;
    if (comTestCreateOnAPair(2) != CO_E_SERVER_STOPPING) return 3;
    return 0;
}

TEST(ComRpcWithoutAThread, ACallThatNoThreadCanServeFailsAtOnce) {
    for (const char* part : {"poller", "pool"}) {
        for (const char* how : {"refused", "nothread"}) {
            SCOPED_TRACE(std::string(part) + " " + how);
            // The poller and the pool start their first thread once in a process, so a combination
            // gets a child of its own; its exit code names what went wrong.
            EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("rpc_without_a_thread", {part, how})), 0);
        }
    }
}

TEST(ComRpcWithoutAThread, AnEndListenerThatThrowsStopsNeitherTheOthersNorThePoller) {
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("rpc_end_listener_that_throws_without_a_thread")), 0);
}

}  // namespace
}  // namespace bw::platform::com::testing
