#include "ipc/Listener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <set>
#include <thread>

#include "IpcTestSupport.h"
#include "bmcore/logging/Log.h"
#include "common/ExceptionText.h"
#include "ipc/Connect.h"
#include "ipc/ConnectionWin.h"
#include "ipc/PipePath.h"
#include "platform/Synch.h"
#include "platform/UnixSocket.h"
#include "platform/Win32Error.h"
#include "support/ForeignUser.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "winsupport/APIException.h"

namespace bp = bw::platform;
namespace ipc = bw::bm::ipc;
using BW::Winsupport::WinRunLoop;
using ipc::test::pumpUntil;
using ipc::test::Recorder;

namespace {

std::string arg(const std::vector<std::string>& args, std::size_t i) { return i < args.size() ? args[i] : ""; }

const std::size_t kSizes[] = {0, 1, 1024, 1025, 1024 * 1024, ipc::kMaxMessageSize};

std::string lengthPrefix(std::uint32_t n) {
    return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

bool rawWrite(int fd, const std::string& bytes) {
    bp::ConstBuffer b{bytes.data(), bytes.size()};
    return bp::sendAllSocket(fd, &b, 1);
}

std::string rawRead(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        long r = bp::readSocket(fd, out.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// Echoing client that checks the echo of every message before sending the next.
struct EchoChecker : ipc::Connection::Delegate {
    std::vector<std::string> echoes;
    bool closed = false;
    void ConnectionMessageArrived(ipc::Connection*, const char* d, unsigned n) override { echoes.emplace_back(d, n); }
    void ConnectionClosed(ipc::Connection*) override { closed = true; }
};

}  // namespace

// Sends a message of every size in kSizes and checks each echo; 0 when all came back equal.
BM_TEST_CHILD(sizes_client) {
    WinRunLoop loop;
    EchoChecker d;
    auto r = ipc::tryConnect(arg(args, 0), &d);
    if (!r.connection) return 10;
    unsigned seed = 0;
    for (std::size_t size : kSizes) {
        const std::string m = ipc::test::patterned(size, seed++);
        if (!r.connection->send(m.data(), static_cast<unsigned>(m.size()))) return 11;
        const std::size_t want = d.echoes.size() + 1;
        if (!pumpUntil(loop, [&] { return d.echoes.size() == want || d.closed; })) return 12;
        if (d.echoes.size() != want || d.echoes.back() != m) return 13;
    }
    return 0;
}

// Connects without the layer and writes part of a 100-byte message, then exits ("exit") or waits to
// be killed ("wait").
BM_TEST_CHILD(partial_then_end) {
    auto fd = bp::connectUnixSocket(arg(args, 0));
    if (!fd) return 10;
    if (!rawWrite(fd.get(), lengthPrefix(100) + std::string(10, 'p'))) return 11;
    std::cout << "sent" << std::endl;
    if (arg(args, 1) == "wait") ::pause();
    return 0;
}

// Holds a listener on args[0] until killed.
BM_TEST_CHILD(hold_listener) {
    WinRunLoop loop;
    Recorder d;
    auto l = ipc::Listener::create(arg(args, 0), &d);
    std::cout << "ready" << std::endl;
    ::pause();
    return 0;
}

// As uid 65534 (with CAP_DAC_OVERRIDE): connects to args[0] without the layer, then waits for the
// server to close: 0 when it did without a byte.
BM_TEST_CHILD(foreign_raw_connect) {
    if (!bw::test::becomeUserKeepingDacOverride(65534)) return 100;
    auto fd = bp::connectUnixSocket(arg(args, 0));
    if (!fd) return 10;
    std::cout << "connected" << std::endl;
    char c;
    return bp::readSocket(fd.get(), &c, 1) == 0 ? 0 : 11;
}

// As uid 65534 (with CAP_DAC_OVERRIDE): listens on the path args[0] without the layer until killed.
BM_TEST_CHILD(foreign_raw_listen) {
    if (!bw::test::becomeUserKeepingDacOverride(65534)) return 100;
    try {
        auto s = bp::listenUnixSocket(arg(args, 0), {.nonBlocking = false});
        std::cout << "ready" << std::endl;
        ::pause();
    } catch (...) {
        return 10;
    }
    return 0;
}

namespace bw::bm::ipc {
namespace {

const std::string kName = "BrindleManager.TrayAgent";

struct Echo : Recorder {
    void ConnectionMessageArrived(Connection* c, const char* data, unsigned size) override {
        Recorder::ConnectionMessageArrived(c, data, size);
        c->send(data, size);
    }
};

TEST(Listener, MessagesArriveWholeOnceAndInOrder) {
    WinRunLoop loop;
    Echo server;
    auto [code, listener] = Listener::create(kName, &server);
    EXPECT_EQ(code, 0);
    auto child = bw::test::spawnChild("sizes_client", {kName});
    ASSERT_TRUE(pumpUntil(loop, [&] { return server.count("listener-closed") == 1; }));
    EXPECT_EQ(bw::test::waitChild(child), 0);
    ASSERT_EQ(server.messages.size(), std::size(kSizes));
    for (std::size_t i = 0; i < std::size(kSizes); ++i) {
        SCOPED_TRACE(kSizes[i]);
        EXPECT_EQ(server.messages[i], test::patterned(kSizes[i], static_cast<unsigned>(i)));
    }
    EXPECT_EQ(server.events.front(), "accepted");
    EXPECT_EQ(server.events[server.events.size() - 2], "closed");
    EXPECT_TRUE(listener->connections().empty());
}

// Back to back, several messages share a read and one spans many: each still arrives once, whole.
TEST(Listener, MessagesSentBackToBackArriveWholeOnceAndInOrder) {
    WinRunLoop loop;
    Recorder server;
    auto listener = Listener::create(kName, &server).second;
    auto raw = bp::connectUnixSocket(pipePath(kName), false);
    ASSERT_TRUE(raw);
    std::vector<std::string> sent;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t size : kSizes) sent.push_back(test::patterned(size, static_cast<unsigned>(sent.size())));
    }
    std::string stream;
    for (const auto& m : sent) stream += lengthPrefix(static_cast<std::uint32_t>(m.size())) + m;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        written = rawWrite(raw.get(), stream);
        ::shutdown(raw.get(), SHUT_WR);
    });
    const bool ended = pumpUntil(loop, [&] { return server.count("listener-closed") == 1; });
    writer.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(written);
    ASSERT_EQ(server.messages.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(server.messages[i] == sent[i]) << server.messages[i].size() << " bytes, not " << sent[i].size();
    }
}

TEST(Listener, OversizedMessagesAreRefusedBothWays) {
    WinRunLoop loop;
    Recorder server;
    auto listener = Listener::create(kName, &server).second;
    auto raw = bp::connectUnixSocket(pipePath(kName));
    ASSERT_TRUE(raw);
    ASSERT_TRUE(pumpUntil(loop, [&] { return server.count("accepted") == 1; }));
    Connection* c = listener->connections().front().get();

    // Sending more than the limit writes nothing: the next message is the first the peer sees.
    std::string big(kMaxMessageSize + 1, 'b');
    EXPECT_FALSE(c->send(big.data(), static_cast<unsigned>(big.size())));
    EXPECT_TRUE(c->send("x", 1));
    EXPECT_EQ(rawRead(raw.get(), 5), lengthPrefix(1) + "x");

    // A peer announcing more than the limit is cut off before anything is delivered.
    ASSERT_TRUE(rawWrite(raw.get(), lengthPrefix(kMaxMessageSize + 1) + "abc"));
    ASSERT_TRUE(pumpUntil(loop, [&] { return server.count("listener-closed") == 1; }));
    EXPECT_EQ(server.events, (std::vector<std::string>{"accepted", "closed", "listener-closed"}));
    EXPECT_EQ(server.connectionsAtClose, std::vector<std::size_t>{1});
    EXPECT_TRUE(listener->connections().empty());
    char byte;
    EXPECT_EQ(bp::readSocket(raw.get(), &byte, 1), 0);
}

TEST(Listener, RefusedClientIsClosedAndTheNextOneIsAccepted) {
    WinRunLoop loop;
    Recorder server;
    int offered = 0;
    server.accept = [&](Connection*) { return ++offered > 1; };
    auto listener = Listener::create(kName, &server).second;
    Recorder first, second;
    auto a = tryConnect(kName, &first);
    ASSERT_TRUE(a.connection);
    ASSERT_TRUE(pumpUntil(loop, [&] { return first.count("closed") == 1; }));
    EXPECT_TRUE(listener->connections().empty());
    auto b = tryConnect(kName, &second);
    ASSERT_TRUE(b.connection);
    ASSERT_TRUE(b.connection->send("hi", 2));
    ASSERT_TRUE(pumpUntil(loop, [&] { return server.messages.size() == 1; }));
    EXPECT_EQ(server.messages[0], "hi");
    EXPECT_EQ(server.events, (std::vector<std::string>{"accepted", "accepted", "message 2"}));
    EXPECT_EQ(listener->connections().size(), 1u);
    EXPECT_TRUE(second.events.empty());
    // An accepted connection answers on the same socket.
    ASSERT_TRUE(listener->connections().front()->send("back", 4));
    ASSERT_TRUE(pumpUntil(loop, [&] { return second.messages.size() == 1; }));
    EXPECT_EQ(second.messages[0], "back");
}

TEST(Listener, HundredClientsTakeOneRunLoopSlot) {
    WinRunLoop loop;
    Recorder server;
    auto listener = Listener::create(kName, &server).second;
    std::vector<bw::bm::utils::UniqueFd> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(bp::connectUnixSocket(pipePath(kName)));
        ASSERT_TRUE(clients.back());
    }
    ASSERT_TRUE(pumpUntil(loop, [&] { return server.count("accepted") == 100; }));
    ASSERT_TRUE(rawWrite(clients[57].get(), lengthPrefix(3) + "57!"));
    ASSERT_TRUE(pumpUntil(loop, [&] { return server.messages.size() == 1; }));
    EXPECT_EQ(server.messages[0], "57!");

    // Every other slot of the loop is still free.
    std::vector<bp::UniqueHandle> events;
    std::size_t added = 0;
    try {
        for (;;) {
            events.emplace_back(bp::createEvent(nullptr, true, false, nullptr));
            loop.addHandle(events.back().get(), [](bp::HANDLE, bool) {});
            ++added;
        }
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WinRunLoop exceeded the limit on waitable handles");
    }
    EXPECT_EQ(added, WinRunLoop::kMaxHandles - 1);
    for (std::size_t i = 0; i < added; ++i) loop.removeHandle(events[i].get());
}

TEST(Listener, PeerExitEndsTheConnectionAndDropsACutMessage) {
    for (const char* how : {"exit", "wait"}) {
        SCOPED_TRACE(how);
        WinRunLoop loop;
        Recorder server;
        auto listener = Listener::create(kName, &server).second;
        auto child = test::spawnWithOutput("partial_then_end", {pipePath(kName).string(), how});
        ASSERT_EQ(test::readLine(child), "sent\n");
        if (std::string(how) == "wait") ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
        ASSERT_TRUE(pumpUntil(loop, [&] { return server.count("listener-closed") == 1; }));
        EXPECT_EQ(server.events, (std::vector<std::string>{"accepted", "closed", "listener-closed"}));
        EXPECT_TRUE(server.messages.empty());
        EXPECT_EQ(server.connectionsAtClose, std::vector<std::size_t>{1});
        EXPECT_TRUE(listener->connections().empty());
        EXPECT_EQ(test::finish(child), std::string(how) == "wait" ? 128 + SIGKILL : 0);
    }
}

TEST(Listener, DestroyingTheListenerClosesItsClientsSilently) {
    WinRunLoop loop;
    Recorder server, one, two;
    auto listener = Listener::create(kName, &server).second;
    auto a = tryConnect(kName, &one);
    auto b = tryConnect(kName, &two);
    ASSERT_TRUE(a.connection && b.connection);
    ASSERT_TRUE(pumpUntil(loop, [&] { return server.count("accepted") == 2; }));
    const auto path = pipePath(kName);
    listener.reset();
    EXPECT_EQ(server.events, (std::vector<std::string>{"accepted", "accepted"}));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    ASSERT_TRUE(pumpUntil(loop, [&] { return one.count("closed") == 1 && two.count("closed") == 1; }));
    EXPECT_FALSE(a.connection->send("late", 4));
}

TEST(Listener, ConnectionIdsAndLookUp) {
    // The counter starts at 1 in a fresh process and never repeats across threads.
    EXPECT_EQ(nextConnectionId(), 1u);
    std::vector<std::vector<std::uint64_t>> seen(4);
    std::vector<std::thread> threads;
    for (auto& s : seen) {
        threads.emplace_back([&s] {
            for (int i = 0; i < 5000; ++i) s.push_back(nextConnectionId());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::uint64_t> all;
    for (const auto& s : seen) all.insert(s.begin(), s.end());
    EXPECT_EQ(all.size(), 20000u);
    EXPECT_EQ(*all.begin(), 2u);
    EXPECT_EQ(*all.rbegin(), 20001u);

    WinRunLoop loop;
    Recorder server;
    auto listener = Listener::create(kName, &server).second;
    std::vector<ConnectResult> clients;
    Recorder sink;
    for (int i = 0; i < 4; ++i) clients.push_back(tryConnect(kName, &sink));
    ASSERT_TRUE(pumpUntil(loop, [&] { return listener->connections().size() == 4; }));
    auto it = listener->connections().begin();
    Connection* empty = (it++)->get();
    Connection* foreign = (it++)->get();
    Connection* wanted = (it++)->get();
    Connection* other = (it++)->get();
    (void)empty;
    foreign->tag() = 7;  // an int, not a 64-bit unsigned value
    wanted->tag() = std::uint64_t{7};
    other->tag() = std::uint64_t{8};
    EXPECT_EQ(findConnectionById(listener.get(), 7), wanted);
    EXPECT_EQ(findConnectionById(listener.get(), 8), other);
    EXPECT_EQ(findConnectionById(listener.get(), 9), nullptr);
    EXPECT_EQ(findConnectionById(nullptr, 7), nullptr);
}

TEST(Listener, StaleSocketIsReplacedAndALiveOneIsBusy) {
    WinRunLoop loop;
    Recorder server;
    auto holder = test::spawnWithOutput("hold_listener", {kName});
    ASSERT_EQ(test::readLine(holder), "ready\n");
    try {
        Listener::create(kName, &server);
        ADD_FAILURE() << "a second listener on a live name";
    } catch (const BW::Winsupport::APIException& e) {
        EXPECT_EQ(e.errorCode(), bp::ERROR_PIPE_BUSY);
        EXPECT_EQ(std::string(e.what()).rfind("Unable to create a named pipe", 0), 0u) << e.what();
        // Shown, it says what happened here first; the Windows-coded text comes last, as a detail.
        const std::string shown = bw::bm::utils::describeException(e);
        EXPECT_EQ(shown, "The socket " + pipePath(kName).string() +
                             " is in use: another process of this user already listens on it\nDetails: " + e.what());
    }
    ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
    EXPECT_EQ(test::finish(holder), 128 + SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(pipePath(kName))));

    auto listener = Listener::create(kName, &server).second;
    Recorder client;
    auto c = tryConnect(kName, &client);
    ASSERT_TRUE(c.connection);
    ASSERT_TRUE(pumpUntil(loop, [&] { return server.count("accepted") == 1; }));
}

TEST(Listener, ForeignUsersAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch a child to another user";
    bw::test::LogCapture log;
    WinRunLoop loop;
    Recorder server;
    auto listener = Listener::create(kName, &server).second;

    // Its raw connection is closed before any delegate hears of it, and accepting goes on.
    auto intruder = test::spawnWithOutput("foreign_raw_connect", {pipePath(kName).string()});
    ASSERT_EQ(test::readLine(intruder), "connected\n");
    ASSERT_TRUE(pumpUntil(loop, [&] { return log.contains("running as user 65534"); }));
    EXPECT_EQ(test::finish(intruder), 0);
    EXPECT_TRUE(server.events.empty());
    Recorder client;
    auto c = tryConnect(kName, &client);
    ASSERT_TRUE(c.connection);
    ASSERT_TRUE(pumpUntil(loop, [&] { return server.count("accepted") == 1; }));

    // Its listening socket is neither trusted by a client nor replaced by a listener.
    const std::string squatted = "Squatted.Name";
    const auto path = pipePath(squatted);
    auto squatter = test::spawnWithOutput("foreign_raw_listen", {path.string()});
    ASSERT_EQ(test::readLine(squatter), "ready\n");
    Recorder victim;
    auto r = tryConnect(squatted, &victim);
    EXPECT_EQ(r.errorCode, bp::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(r.connection);
    try {
        Listener::create(squatted, &server);
        ADD_FAILURE() << "a listener over another user's socket";
    } catch (const BW::Winsupport::APIException& e) {
        EXPECT_EQ(e.errorCode(), bp::ERROR_ACCESS_DENIED);
        EXPECT_EQ(std::string(e.what()).rfind("Unable to create a named pipe", 0), 0u) << e.what();
    }
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    ::kill(squatter.pid, SIGKILL);
    test::finish(squatter);
}

TEST(Listener, SendsFromAnotherThreadEndWhenTheConnectionCloses) {
    WinRunLoop loop;
    Recorder server;
    auto listener = Listener::create(kName, &server).second;
    auto raw = bp::connectUnixSocket(pipePath(kName));  // never reads
    ASSERT_TRUE(pumpUntil(loop, [&] { return server.count("accepted") == 1; }));
    auto* c = dynamic_cast<ConnectionWin*>(listener->connections().front().get());
    ASSERT_NE(c, nullptr);
    std::atomic<int> sent{0};
    std::thread sender([&] {
        const std::string m(16 * 1024, 's');
        while (c->send(m.data(), static_cast<unsigned>(m.size()))) ++sent;
    });
    // The first messages fit the socket's buffers; the sender then blocks on a full socket.
    ASSERT_TRUE(bw::test::waitFor([&] { return sent.load() >= 1; }));
    c->close();
    sender.join();
    EXPECT_FALSE(c->send("x", 1));

    // A peer that has gone gives false, not SIGPIPE.
    Recorder client;
    auto d = tryConnect(kName, &client);
    ASSERT_TRUE(pumpUntil(loop, [&] { return server.count("accepted") == 2; }));
    d.connection.reset();
    Connection* second = listener->connections().back().get();
    bool failed = false;
    const std::string m(64 * 1024, 'd');
    for (int i = 0; i < 64 && !failed; ++i) failed = !second->send(m.data(), static_cast<unsigned>(m.size()));
    EXPECT_TRUE(failed);
}

TEST(Listener, FailedAcceptIsRetriedOnATimer) {
    bw::test::LogCapture log;
    WinRunLoop loop;
    Recorder server;
    auto listener = Listener::create(kName, &server).second;
    // One accept and one warning before the descriptors run out, so that the sanitizers' own
    // first-use work (which needs descriptors) is done.
    auto first = bp::connectUnixSocket(pipePath(kName));
    ASSERT_TRUE(pumpUntil(loop, [&] { return server.count("accepted") == 1; }));
    LOG(warning) << "[test] Descriptors run out now.";
    auto client = bp::connectUnixSocket(pipePath(kName));
    ASSERT_TRUE(client);

    // Use up every descriptor the process may open.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<bw::bm::utils::UniqueFd> spare;
    int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe) + 16;
    ::close(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) spare.emplace_back(fd);

    // Two failed accepts with the pause between them: a handful of wake-ups, not a busy loop.
    int turns = 0;
    const auto failures = [&] {
        int n = 0;
        for (const auto& line : log.lines()) n += line.find("Accepting a client on") != std::string::npos;
        return n;
    };
    EXPECT_TRUE(pumpUntil(loop, [&] {
        ++turns;
        return failures() >= 2;
    }));
    EXPECT_LE(turns, 12);
    EXPECT_EQ(server.count("accepted"), 1u);

    spare.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(pumpUntil(loop, [&] { return server.count("accepted") == 2; }));
}

TEST(Listener, ClientConnectionOutlivesItsRunLoop) {
    WinRunLoop loop;
    Recorder server, client;
    auto listener = Listener::create(kName, &server).second;
    std::thread t([&] {
        auto own = std::make_unique<WinRunLoop>();
        auto r = tryConnect(kName, &client);
        if (!r.connection) return;
        r.connection->send("bye", 3);
        own.reset();
        r.connection.reset();
    });
    t.join();
    ASSERT_TRUE(pumpUntil(loop, [&] { return server.count("listener-closed") == 1; }));
    EXPECT_EQ(server.events, (std::vector<std::string>{"accepted", "message 3", "closed", "listener-closed"}));
    EXPECT_TRUE(client.events.empty());
}

TEST(Listener, NeedsARunLoop) {
    Recorder server;
    std::string error;
    std::thread([&] {
        try {
            Listener::create(kName, &server);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    }).join();
    EXPECT_EQ(error, "The current thread has no WinRunLoop object associated with it");
    EXPECT_FALSE(std::filesystem::exists(pipePath(kName)));
}

}  // namespace
}  // namespace bw::bm::ipc
