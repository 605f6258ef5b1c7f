/*
 * Drives a Piper, which carries framed messages over Unix sockets on its own libuv loop thread,
 * and checks the error codes it reports. The test thread posts requests through small helpers that
 * block until the completion runs, while a Recorder stores the loop thread's delegate calls under
 * a mutex for the test to wait on. Child processes play the other end: raw libuv clients, a second
 * Piper, a server to be killed, or peers of another user. They report back through exit codes and
 * result files. A Recorder has to outlive its Piper, because closing still makes delegate calls.
 */
#include "uvcomms/Piper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/RuntimeDir.h"
#include "platform/UnixSocket.h"
#include "platform/Win32Error.h"
#include "support/ForeignUser.h"
#include "support/TestSupport.h"
#include "uvcomms/PipeNames.h"
#include "uvcomms/ServerFlag.h"
#include "uvcomms/UvError.h"
#include "uvcomms/frames/FrameCheck.h"

namespace fs = std::filesystem;
namespace bp = bw::platform;
namespace uc = bw::bm::uvcomms;

namespace {

// Upper bound for a single wait. It only matters on failure: a lost completion then ends as a
// failed expectation instead of a hanging run.
constexpr auto kTimeout = std::chrono::seconds(30);

// A missing argument reads as an empty string, so a child started with too few arguments fails in
// its own steps rather than by an out-of-range access.
std::string arg(const std::vector<std::string>& args, std::size_t i) { return i < args.size() ? args[i] : ""; }

// Puts the header in front of the payload as it goes over the wire: 8 bytes, of which the first 4
// hold the payload length and the next 4 the check value. frame("x") is therefore 9 bytes long.
std::string frame(const std::string& payload) {
    const auto h = uc::makeFrameHeader(static_cast<std::uint32_t>(payload.size()));
    return std::string(h.data(), h.size()) + payload;
}

// Frames travel to the children as command-line arguments, which cannot hold the NUL bytes a
// header contains, hence the hex form.
std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned: with a signed char, 0xAF would be negative and c >> 4 would
    // index before the digits. Here it gives 10 and 15, so "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string fromHex(const std::string& hex) {
    std::string out;
    // Stepping by two with i + 1 < size skips a trailing odd digit: "0a1" yields the single byte
    // 0x0a. Empty input yields an empty string.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Records every delegate call; tests wait on it.
struct Recorder : uc::PiperDelegate {
    // Guards the vectors below. It is not recursive, so code that already holds it must not call
    // messagesOf or waitUntil.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> connected;
    std::vector<std::pair<std::uint64_t, std::string>> messages;
    std::vector<std::pair<std::uint64_t, std::error_code>> disconnected;
    std::vector<std::string> order;  // "disconnected" and "stopped", in call order
    // One entry for each connect, message and disconnect, repeats included; distinct() reduces it.
    // onStopped stays out because it runs on the thread that destroys the piper, not on the loop
    // thread.
    std::vector<std::thread::id> callThreads;
    std::thread::id stoppedOn;
    // Called on the loop thread for each message taken (the recorder takes one per call).
    std::function<void(std::uint64_t, const std::string&)> onPayload;
    // Called on the loop thread once the disconnect is stored. Both hooks are read without the
    // lock, so set them before the event they serve can happen.
    std::function<void(std::uint64_t)> onGone;

    void onConnected(std::uint64_t serverId, std::uint64_t id) override {
        std::lock_guard lock(m);
        connected.emplace_back(serverId, id);
        callThreads.push_back(std::this_thread::get_id());
        cv.notify_all();
    }
    void onMessage(std::uint64_t id, uc::FrameReader& reader) override {
        auto [payload, state] = reader.takeMessage();
        {
            std::lock_guard lock(m);
            messages.emplace_back(id, payload);
            callThreads.push_back(std::this_thread::get_id());
        }
        // Runs with the lock released, so a hook may use the recorder itself. The message is
        // already stored by then: whoever the hook wakes will find it in messages.
        if (onPayload) onPayload(id, payload);
        cv.notify_all();
    }
    void onDisconnected(std::uint64_t id, std::error_code error) override {
        {
            std::lock_guard lock(m);
            disconnected.emplace_back(id, error);
            order.push_back("disconnected");
            callThreads.push_back(std::this_thread::get_id());
        }
        if (onGone) onGone(id);
        cv.notify_all();
    }
    // Notifies nobody: order and stoppedOn are read after the piper's destructor has returned,
    // when this call is over.
    void onStopped() override {
        std::lock_guard lock(m);
        order.push_back("stopped");
        stoppedOn = std::this_thread::get_id();
    }
    // Evaluates the condition with m held, so it can read the vectors directly but must not call
    // messagesOf, which would lock m a second time. Returns false if the condition still fails
    // after kTimeout.
    bool waitUntil(const std::function<bool()>& condition) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, kTimeout, condition);
    }
    std::vector<std::string> messagesOf(std::uint64_t id) {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (const auto& [from, payload] : messages)
            if (from == id) out.push_back(payload);
        return out;
    }
};

using IdResult = std::pair<std::uint64_t, std::error_code>;

// Turns a timeout into an ordinary result with id 0, the id a refused request also gives. The
// future is consumed by get(), so each one can be waited for once.
IdResult waitResult(std::future<IdResult>& f) {
    if (f.wait_for(kTimeout) != std::future_status::ready) return {0, std::make_error_code(std::errc::timed_out)};
    return f.get();
}

// Blocks until the completion has run on the loop thread. Called from a delegate hook it would
// hold up the very thread it waits for, so use it from test threads only.
IdResult listen(uc::Piper& piper, const std::string& name) {
    std::promise<IdResult> p;
    auto f = p.get_future();
    piper.post(std::make_unique<uc::dt::ListenRequestImpl>(name, uc::dt::promisingCallback(std::move(p))));
    return waitResult(f);
}

IdResult connect(uc::Piper& piper, const std::string& name) {
    std::promise<IdResult> p;
    auto f = p.get_future();
    piper.post(std::make_unique<uc::dt::ConnectRequestImpl>(name, uc::dt::promisingCallback(std::move(p))));
    return waitResult(f);
}

std::error_code write(uc::Piper& piper, std::uint64_t id, const std::string& payload) {
    // Shared rather than moved into the lambda: the callback stays copyable, and the promise
    // survives if the completion arrives after the wait below has timed out and this function has
    // returned.
    auto p = std::make_shared<std::promise<std::error_code>>();
    auto f = p->get_future();
    piper.post(std::make_unique<uc::dt::WriteRequestImpl>(id, payload, [p](std::error_code e) { p->set_value(e); }));
    if (f.wait_for(kTimeout) != std::future_status::ready) return std::make_error_code(std::errc::timed_out);
    return f.get();
}

// Does not wait for the result, which makes it the form to use inside hooks on the loop thread,
// where write() would block its own completion.
void postWrite(uc::Piper& piper, std::uint64_t id, const std::string& payload) {
    piper.post(std::make_unique<uc::dt::WriteRequestImpl>(id, payload, nullptr));
}

std::string trayPipe() { return uc::makePipeName("com.bw.core", "tray.socket"); }

std::string trayEvent() { return uc::makeEventName("com.bw.core", "tray.socket"); }

// A raw libuv client: connects to args[0], writes each hex chunk of args[3...] as one write (in
// order, each after the previous completed), then reads: with mode args[2] "frame" until one whole
// frame arrived, then closes; with "eof" until the stream ends. The bytes read go to the file
// args[1], how reading ended ("EOF", "frame" or libuv's error name) to args[1] + ".end".
struct RawClient {
    uv_loop_t loop{};
    // The data pointers of the pipe and both requests lead back to this object, so it must stay in
    // place until the loop has finished.
    uv_pipe_t pipe{};
    uv_connect_t connectReq{};
    uv_write_t writeReq{};
    std::vector<std::string> chunks;
    std::size_t next = 0;
    std::string mode;
    std::string received;
    std::string end = "none";

    void writeNext() {
        // With the last chunk written, or with none given at all, the client turns to reading.
        // Nothing is read before that.
        if (next == chunks.size()) {
            uv_read_start(
                reinterpret_cast<uv_stream_t*>(&pipe),
                [](uv_handle_t*, std::size_t n, uv_buf_t* b) {
                    *b = uv_buf_init(new char[n], static_cast<unsigned>(n));
                },
                [](uv_stream_t* s, ssize_t n, const uv_buf_t* b) {
                    auto* self = static_cast<RawClient*>(s->data);
                    // Takes over the buffer from the allocation callback, so it is freed on every
                    // path, including errors and reads of zero bytes.
                    std::unique_ptr<char[]> owned(b->base);
                    if (n > 0) self->received.append(b->base, static_cast<std::size_t>(n));
                    if (n < 0) {
                        // Keeps an orderly end apart from a broken one: a reset connection would
                        // be recorded as "ECONNRESET", and tests compare against "EOF".
                        self->end = n == UV_EOF ? "EOF" : uv_err_name(static_cast<int>(n));
                        uv_close(reinterpret_cast<uv_handle_t*>(s), nullptr);
                    } else if (self->mode == "frame" && self->received.size() >= 8) {
                        std::uint32_t length;
                        std::memcpy(&length, self->received.data(), 4);
                        // The stream may deliver a frame in pieces, so the client waits for header
                        // plus payload. For "reply" the length is 5 and the frame is whole at 13
                        // bytes; with 12 it keeps reading.
                        if (self->received.size() >= 8 + std::size_t{length}) {
                            self->end = "frame";
                            uv_close(reinterpret_cast<uv_handle_t*>(s), nullptr);
                        }
                    }
                });
            return;
        }
        // Points straight into chunks, which has to stay unchanged until the callback. One
        // writeReq is enough because the next write starts only from the callback of the previous
        // one.
        uv_buf_t buf = uv_buf_init(chunks[next].data(), static_cast<unsigned>(chunks[next].size()));
        ++next;
        uv_write(&writeReq, reinterpret_cast<uv_stream_t*>(&pipe), &buf, 1, [](uv_write_t* w, int status) {
            auto* self = static_cast<RawClient*>(w->data);
            if (status < 0) {
                self->end = std::string("write ") + uv_err_name(status);
                uv_close(reinterpret_cast<uv_handle_t*>(&self->pipe), nullptr);
                return;
            }
            self->writeNext();
        });
    }
};

BM_TEST_CHILD(raw_client) {
    RawClient c;
    c.mode = arg(args, 2);
    for (std::size_t i = 3; i < args.size(); ++i) c.chunks.push_back(fromHex(args[i]));
    // The pipe is the loop's only handle, and every way the client can end closes it. That is what
    // lets uv_run below return and uv_loop_close find nothing open.
    uv_loop_init(&c.loop);
    uv_pipe_init(&c.loop, &c.pipe, 0);
    c.pipe.data = &c;
    c.connectReq.data = &c;
    c.writeReq.data = &c;
    uv_pipe_connect(&c.connectReq, &c.pipe, arg(args, 0).c_str(), [](uv_connect_t* req, int status) {
        auto* self = static_cast<RawClient*>(req->data);
        if (status < 0) {
            self->end = std::string("connect ") + uv_err_name(status);
            uv_close(reinterpret_cast<uv_handle_t*>(&self->pipe), nullptr);
            return;
        }
        self->writeNext();
    });
    uv_run(&c.loop, UV_RUN_DEFAULT);
    uv_loop_close(&c.loop);
    // Written whatever happened, and the exit code is 0 even after a failed connect. A test that
    // cares how the connection ended must look at the ".end" file.
    bw::test::writeFile(arg(args, 1), c.received);
    bw::test::writeFile(arg(args, 1) + ".end", c.end);
    return 0;
}

// Hex chunks that write `bytes` one byte per write.
std::vector<std::string> bytewise(const std::string& bytes) {
    // Splits the header as well as the payload, so the receiver has to cope with partial headers.
    // "one byte at a time" has 18 characters and becomes 26 writes.
    std::vector<std::string> out;
    for (char c : bytes) out.push_back(toHex(std::string(1, c)));
    return out;
}

bw::test::ChildProcess spawnRaw(const std::string& pipe, const fs::path& out, const std::string& mode,
                                std::vector<std::string> chunks = {}) {
    // The order must match what raw_client reads: pipe name, output file, mode, and from index 3
    // on the chunks.
    std::vector<std::string> args{pipe, out.string(), mode};
    args.insert(args.end(), chunks.begin(), chunks.end());
    return bw::test::spawnChild("raw_client", args);
}

// A client through a second Piper: sends "ping", answers "pong" with "echo:pong", and on "bye"
// destroys its piper. Exit code 0 when every step went as expected.
BM_TEST_CHILD(piper_client) {
    Recorder events;
    std::promise<void> bye;
    auto byeSeen = bye.get_future();
    // Filled in after construction. The hook reads it only when a payload arrives, which cannot
    // happen before connect() below, so it is never used while null.
    uc::Piper* self = nullptr;
    events.onPayload = [&](std::uint64_t id, const std::string& payload) {
        if (payload == "pong") postWrite(*self, id, "echo:pong");
        if (payload == "bye") bye.set_value();
    };
    auto piper = std::make_unique<uc::Piper>(&events);
    self = piper.get();
    auto [id, error] = connect(*piper, arg(args, 0));
    // Ids start at 1 in each piper, and this connection is the first thing the fresh piper makes.
    // Each failing step has its own exit code, 10 to 13, to show where the exchange broke off.
    if (error || id != 1) return 10;
    if (write(*piper, id, "ping")) return 11;
    if (byeSeen.wait_for(kTimeout) != std::future_status::ready) return 12;
    // Closing the piper is what the server sees as this client's disconnect. Once reset returns no
    // delegate call is left, so the message list compared next is final.
    piper.reset();
    return events.messagesOf(id) == std::vector<std::string>{"pong", "bye"} ? 0 : 13;
}

// Listens on args[0] and holds the server flag until killed.
BM_TEST_CHILD(piper_server) {
    Recorder events;
    uc::Piper piper(&events);
    if (listen(piper, arg(args, 0)).second) return 10;
    // Set only after listen() has succeeded, so that whoever sees the flag can already connect.
    uc::ServerFlag flag(trayEvent());
    ::pause();
    return 0;
}

// Runs the probe_event child (ServerFlagTest.cpp): 0 set, 1 absent, 2 not set.
int probeEvent(const std::string& name) { return bw::test::waitChild(bw::test::spawnChild("probe_event", {name})); }

std::vector<std::thread::id> distinct(std::vector<std::thread::id> ids) {
    // std::unique removes only neighbouring duplicates, so the ids have to be sorted first.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

TEST(Piper, ServesFramesBothWaysToClientsInOtherProcesses) {
    Recorder server;
    uc::Piper piper(&server);
    uc::Piper* self = &piper;
    // Carries the whole conversation. The piper client sends "ping", gets "pong", answers
    // "echo:pong", gets "bye" and closes; the raw client sends its one frame, gets "reply" and
    // closes. Both sides thus end by themselves, which the wait for two disconnects relies on.
    server.onPayload = [&](std::uint64_t id, const std::string& payload) {
        if (payload == "ping") postWrite(*self, id, "pong");
        if (payload == "echo:pong") postWrite(*self, id, "bye");
        if (payload == "one byte at a time") postWrite(*self, id, "reply");
    };
    const auto [listenId, listenError] = listen(piper, trayPipe());
    ASSERT_FALSE(listenError) << listenError.message();
    EXPECT_EQ(listenId, 1u);
    uc::ServerFlag flag(trayEvent());

    const fs::path out = bw::test::makeTempDir() / "raw";
    auto viaPiper = bw::test::spawnChild("piper_client", {trayPipe()});
    auto raw = spawnRaw(trayPipe(), out, "frame", bytewise(frame("one byte at a time")));
    ASSERT_TRUE(server.waitUntil([&] { return server.disconnected.size() == 2; }));
    EXPECT_EQ(bw::test::waitChild(viaPiper), 0);
    EXPECT_EQ(bw::test::waitChild(raw), 0);

    // Both clients are gone at this point, so the recorder's vectors have stopped growing and are
    // read without the lock.
    ASSERT_EQ(server.connected.size(), 2u);
    const auto [server1, a] = server.connected[0];
    const auto [server2, b] = server.connected[1];
    EXPECT_EQ(server1, 1u);
    EXPECT_EQ(server2, 1u);
    // The listener already holds id 1 and shares its numbering with the connections, so accepted
    // clients get higher ids.
    EXPECT_GT(a, 1u);
    EXPECT_GT(b, 1u);
    EXPECT_NE(a, b);
    for (const auto& [id, error] : server.disconnected) EXPECT_FALSE(error) << id << ": " << error.message();

    // Which id is which client follows from what each sent.
    const std::uint64_t rawId = server.messagesOf(a) == std::vector<std::string>{"one byte at a time"} ? a : b;
    const std::uint64_t piperId = rawId == a ? b : a;
    EXPECT_EQ(server.messagesOf(rawId), std::vector<std::string>{"one byte at a time"});
    EXPECT_EQ(server.messagesOf(piperId), (std::vector<std::string>{"ping", "echo:pong"}));
    EXPECT_EQ(bw::test::readFile(out), frame("reply"));
    EXPECT_EQ(bw::test::readFile(out.string() + ".end"), "frame");

    const auto loopThreads = distinct(server.callThreads);
    ASSERT_EQ(loopThreads.size(), 1u);
    EXPECT_NE(loopThreads[0], std::this_thread::get_id());

    // Two closed connections, the listener's own id and an id never handed out all give the same
    // answer to a write: not connected.
    for (std::uint64_t gone : {rawId, piperId, std::uint64_t{1}, std::uint64_t{12345}})
        EXPECT_EQ(write(piper, gone, "late"), uc::makeErrorCode(UV_ENOTCONN)) << gone;
}

TEST(Piper, CorruptHeaderEndsTheConnectionAfterTheFramesBeforeIt) {
    std::string offByOne = frame("x").substr(0, 8);
    // Byte 4 is the first byte of the check value. The length in bytes 0 to 3 stays right, so the
    // check alone has to reject this header.
    offByOne[4] = static_cast<char>(offByOne[4] + 1);
    // The header comes from makeFrameHeader itself, so what is wrong with it is the length, one
    // byte over the limit. No payload needs to follow.
    const auto h = uc::makeFrameHeader(static_cast<std::uint32_t>(uc::kMaxFrameLength + 1));
    const struct {
        const char* name;
        std::string tail;
    } cases[] = {
        {"check value off by one", offByOne + "x"},
        {"length above 16 MiB", std::string(h.data(), h.size())},
    };
    Recorder server;
    uc::Piper piper(&server);
    ASSERT_FALSE(listen(piper, trayPipe()).second);
    // Both cases use the same server, so each waits for one disconnect more than the last: 1, then
    // 2. The second case also shows that the listener outlives a corrupt client.
    std::size_t ended = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = bw::test::makeTempDir() / "raw";
        // Two good frames and the bad header go out in a single write. The good ones must still be
        // delivered, although the error may already sit in the same buffer.
        auto raw = spawnRaw(trayPipe(), out, "eof", {toHex(frame("first") + frame("second") + c.tail)});
        ++ended;
        ASSERT_TRUE(server.waitUntil([&] { return server.disconnected.size() == ended; }));
        EXPECT_EQ(bw::test::waitChild(raw), 0);
        const auto [id, error] = server.disconnected.back();
        EXPECT_EQ(error, uc::makeErrorCode(UV_ECONNABORTED));
        EXPECT_EQ(server.messagesOf(id), (std::vector<std::string>{"first", "second"}));
        EXPECT_EQ(bw::test::readFile(out.string() + ".end"), "EOF");
    }
}

TEST(Piper, DestroyingClosesClientsAndCompletesEveryRequest) {
    auto server = std::make_unique<Recorder>();
    auto piper = std::make_unique<uc::Piper>(server.get());
    ASSERT_FALSE(listen(*piper, trayPipe()).second);
    const fs::path dir = bw::test::makeTempDir();
    auto first = spawnRaw(trayPipe(), dir / "first", "eof");
    auto second = spawnRaw(trayPipe(), dir / "second", "eof");
    ASSERT_TRUE(server->waitUntil([&] { return server->connected.size() == 2; }));
    const std::uint64_t client = server->connected[0].second;

    // Guards completions and posted, which are touched by both the loop thread and this one.
    std::mutex m;
    std::vector<std::error_code> completions;
    int posted = 0;
    auto record = [&](std::error_code e) {
        std::lock_guard lock(m);
        completions.push_back(e);
    };
    // Requests posted from onDisconnected, while the piper shuts down.
    uc::Piper* raw = piper.get();
    // Uses the plain pointer because unique_ptr::reset clears itself before it runs the
    // destructor: piper.get() would be null here, while the object still accepts posts.
    server->onGone = [&](std::uint64_t id) {
        {
            std::lock_guard lock(m);
            ++posted;
        }
        raw->post(std::make_unique<uc::dt::WriteRequestImpl>(id, "too late", record));
    };

    // Hold the loop thread in a completion until the destructor has begun, so that requests posted
    // meanwhile are certainly still queued when it stops.
    std::promise<void> inside;
    auto holding = inside.get_future();
    // No connection has id 99999; the request is there for its completion, which blocks the loop
    // thread until stopping() turns true. That happens only in the reset below, so the three
    // writes in between cannot be handled early.
    piper->post(std::make_unique<uc::dt::CloseRequestImpl>(99999, 0, [&](std::error_code) {
        inside.set_value();
        bw::test::waitFor([&] { return raw->stopping(); });
    }));
    ASSERT_EQ(holding.wait_for(kTimeout), std::future_status::ready);
    for (int i = 0; i < 3; ++i) {
        piper->post(std::make_unique<uc::dt::WriteRequestImpl>(client, "queued", record));
        std::lock_guard lock(m);
        ++posted;
    }
    piper.reset();

    // Three writes queued by the loop plus one from each of the two onDisconnected calls. Every
    // one must complete, exactly once, with the abort error.
    EXPECT_EQ(posted, 5);
    ASSERT_EQ(completions.size(), 5u);
    for (const auto& e : completions) EXPECT_EQ(e, uc::makeErrorCode(UV_ECONNABORTED));
    EXPECT_EQ(server->disconnected.size(), 2u);
    // onStopped has to be the last call, after both clients were reported gone, and it runs on the
    // thread that destroyed the piper.
    EXPECT_EQ(server->order, (std::vector<std::string>{"disconnected", "disconnected", "stopped"}));
    EXPECT_EQ(server->stoppedOn, std::this_thread::get_id());
    const auto loopThreads = distinct(server->callThreads);
    ASSERT_EQ(loopThreads.size(), 1u);
    EXPECT_NE(loopThreads[0], std::this_thread::get_id());

    EXPECT_EQ(bw::test::waitChild(first), 0);
    EXPECT_EQ(bw::test::waitChild(second), 0);
    EXPECT_EQ(bw::test::readFile(dir / "first.end"), "EOF");
    EXPECT_EQ(bw::test::readFile(dir / "second.end"), "EOF");
    EXPECT_FALSE(fs::exists(trayPipe())) << "the listening socket is removed when it closes";
}

TEST(Piper, ListenAndConnectRefusals) {
    Recorder server;
    uc::Piper piper(&server);
    ASSERT_EQ(listen(piper, trayPipe()), IdResult(1, std::error_code()));
    // The file name alone is as long as the longest permitted path, so with the directory in front
    // the whole is certainly too long.
    const std::string tooLong = (bp::runtimeDir() / std::string(bp::maxSocketPathLength(), 'n')).string();
    const std::string missing = uc::makePipeName("com.bw.core", "nobody.socket");

    // The names with a NUL are built with an explicit length of 3, for NUL, dot and x. Without it
    // the literal would end at its first byte and add nothing, leaving a perfectly valid name.
    const struct {
        const char* name;
        bool isListen;
        std::string pipe;
        int expected;
    } cases[] = {
        {"second listen on a live name", true, trayPipe(), UV_EADDRINUSE},
        {"listen on a name too long for sun_path", true, tooLong, UV_ENAMETOOLONG},
        {"connect to a name too long for sun_path", false, tooLong, UV_ENAMETOOLONG},
        // libuv would act on the name cut at its NUL: here a free name and the live one.
        {"listen on a name with a NUL", true, missing + std::string("\0.x", 3), UV_EINVAL},
        {"connect to a name with a NUL", false, trayPipe() + std::string("\0.x", 3), UV_EINVAL},
        {"connect to a name nobody serves", false, missing, UV_ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [id, error] = c.isListen ? listen(piper, c.pipe) : connect(piper, c.pipe);
        EXPECT_EQ(error, uc::makeErrorCode(c.expected)) << error.message();
        // A refused request hands out no id; 0 stands for none.
        EXPECT_EQ(id, 0u);
    }
    // Nothing was made at a truncated path.
    for (const auto& entry : fs::directory_iterator(bp::runtimeDir()))
        EXPECT_EQ(entry.path().filename().string().find("nnnn"), std::string::npos) << entry.path();
}

TEST(Piper, SocketOfAKilledServerIsReplaced) {
    auto child = bw::test::spawnChild("piper_server", {trayPipe()});
    // The flag is set once the server listens, and goes with the killed process.
    ASSERT_TRUE(bw::test::waitFor([] { return probeEvent(trayEvent()) == 0; }));
    // Proves the socket is live before the kill, so what remains afterwards is a socket file that
    // did have a server.
    ASSERT_TRUE(bp::connectUnixSocket(trayPipe()));
    ::kill(child.pid, SIGKILL);
    // waitChild reports death by a signal as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(bw::test::waitChild(child), 128 + SIGKILL);
    EXPECT_EQ(probeEvent(trayEvent()), 1);
    // SIGKILL leaves no chance to clean up, so the file outlasts its server. symlink_status looks
    // at the entry itself without following it.
    ASSERT_TRUE(fs::exists(fs::symlink_status(trayPipe())));

    Recorder server;
    uc::Piper piper(&server);
    ASSERT_EQ(listen(piper, trayPipe()), IdResult(1, std::error_code()));
    const auto [id, error] = connect(piper, trayPipe());
    EXPECT_FALSE(error) << error.message();
    // The listener took id 1, so the outgoing connection gets 2. The accepted end of the same
    // connection is what onConnected reports.
    EXPECT_EQ(id, 2u);
    EXPECT_TRUE(server.waitUntil([&] { return server.connected.size() == 1; }));
}

// A second server starting meanwhile runs the stale-socket step under the lock: it must never
// find our socket bound but not yet listening and remove it as stale (we would then serve a
// name nobody can reach, and our close would unlink the other server's socket).
TEST(Piper, ListeningSocketIsNeverTakenForStaleByAnotherServer) {
    const fs::path path = trayPipe();
    std::atomic<bool> done{false};
    std::atomic<int> removed{0};
    std::atomic<int> probes{0};
    std::thread rival([&] {
        while (!done.load()) {
            try {
                bp::SocketPathLock lock(path);
                if (bp::clearStaleSocket(path) == bp::StaleSocket::Removed) ++removed;
            } catch (const bp::Win32Error&) {
                // busy: the piper listens
            }
            ++probes;
        }
    });
    // Each round makes and destroys a piper, giving the rival a new bind-to-listen gap to hit. The
    // loop stops at the first removal, since one is enough to fail.
    for (int i = 0; i < 300 && removed.load() == 0; ++i) {
        Recorder server;
        uc::Piper piper(&server);
        const auto [id, error] = listen(piper, path);
        // Has to be an EXPECT: an ASSERT would leave the function with the rival thread still
        // joinable, and its destructor would terminate the program.
        EXPECT_FALSE(error) << error.message();
    }
    done = true;
    rival.join();
    // Without at least one probe the check below would pass without having tested anything.
    EXPECT_GT(probes.load(), 0);
    EXPECT_EQ(removed.load(), 0) << "a listening piper's socket was removed as stale";
}

// As uid 65534 (keeping CAP_DAC_OVERRIDE): listens raw on args[0] until killed.
BM_TEST_CHILD(foreign_listen) {
    // The kept capability lets this user get past the file permissions of the runtime directory,
    // so a refusal comes from the check on the peer's user and not from the path. Exit code 100
    // marks a failed switch of user.
    if (!bw::test::becomeUserKeepingDacOverride(65534)) return 100;
    try {
        auto s = bp::listenUnixSocket(arg(args, 0), {.nonBlocking = false});
        ::pause();
    } catch (...) {
        return 10;
    }
    return 0;
}

// As uid 65534: connects raw to args[0] and reads until the end of the stream.
BM_TEST_CHILD(foreign_connect) {
    if (!bw::test::becomeUserKeepingDacOverride(65534)) return 100;
    auto fd = bp::connectUnixSocket(arg(args, 0));
    if (!fd) return 10;
    // A complete, valid frame, so that a server which failed to refuse this peer would have a
    // message to report.
    const std::string hello = frame("let me in");
    bp::ConstBuffer b{hello.data(), hello.size()};
    bp::sendAllSocket(fd.get(), &b, 1);
    // Closed unread: the end of the stream, or a reset when our frame was still queued there.
    char c;
    const long n = bp::readSocket(fd.get(), &c, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 11;
}

TEST(Piper, PeersOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    const std::string squatted = uc::makePipeName("com.bw.core", "squatted.socket");
    auto squatter = bw::test::spawnChild("foreign_listen", {squatted});
    ASSERT_TRUE(bw::test::waitFor([&] { return static_cast<bool>(bp::connectUnixSocket(squatted)); }));
    // Identifies the socket file itself, so a file removed and made anew under the same name would
    // also be noticed.
    const auto before = bp::socketFileId(squatted);
    ASSERT_TRUE(before);

    Recorder server;
    uc::Piper piper(&server);
    // The squatter is listening, yet the answer is "access denied" and not the "address in use" a
    // live socket of one's own user gives.
    EXPECT_EQ(listen(piper, squatted), IdResult(0, uc::makeErrorCode(UV_EACCES)));
    EXPECT_EQ(bp::socketFileId(squatted), before) << "the foreign socket is left in place";
    EXPECT_EQ(connect(piper, squatted), IdResult(0, uc::makeErrorCode(UV_EACCES)));
    ::kill(squatter.pid, SIGKILL);
    bw::test::waitChild(squatter);

    const auto [serverId, error] = listen(piper, trayPipe());
    ASSERT_FALSE(error);
    auto intruder = bw::test::spawnChild("foreign_connect", {trayPipe()});
    EXPECT_EQ(bw::test::waitChild(intruder), 0) << "the intruder sees its connection closed";
    // A client of our own comes next; it is the only one reported.
    const auto [own, ownError] = connect(piper, trayPipe());
    ASSERT_FALSE(ownError);
    ASSERT_TRUE(server.waitUntil([&] { return server.connected.size() == 1; }));
    EXPECT_EQ(server.connected[0].first, serverId);
    // The intruder's frame never reached the delegate, and since it was never reported as
    // connected, no disconnect follows either.
    EXPECT_TRUE(server.messages.empty());
    EXPECT_TRUE(server.disconnected.empty());
}

TEST(Piper, FramesNotTakenOrThrowingAreDroppedAndReadingGoesOn) {
    struct Picky : Recorder {
        // Counts calls, not frames taken. A frame that was offered again after a throw or a
        // refusal would push it past 3.
        int calls = 0;
        void onMessage(std::uint64_t id, uc::FrameReader& reader) override {
            ++calls;
            if (calls == 1) throw std::runtime_error("refused");
            if (calls == 2) return;  // leaves the frame
            Recorder::onMessage(id, reader);
        }
    };
    Picky server;
    uc::Piper piper(&server);
    ASSERT_FALSE(listen(piper, trayPipe()).second);
    const fs::path out = bw::test::makeTempDir() / "raw";
    // The first two frames share one write, so the second must still be offered after the first
    // has thrown. The third comes in a write of its own and shows that reading goes on.
    auto raw = spawnRaw(trayPipe(), out, "eof", {toHex(frame("thrown") + frame("ignored")), toHex(frame("taken"))});
    ASSERT_TRUE(server.waitUntil([&] { return server.messages.size() == 1; }));
    EXPECT_EQ(server.messages[0].second, "taken");
    EXPECT_EQ(server.calls, 3);
    ::kill(raw.pid, SIGKILL);
    bw::test::waitChild(raw);
}

// When a constructor throws, the destructor does not run, so the loop has to be ended before the
// exception leaves. The message must arrive unchanged.
TEST(Piper, StartFailureStopsTheLoopAndLeavesTheConstructor) {
    struct Failing : Recorder {
        void onStarted(uc::Piper*) override { throw std::runtime_error("cannot start"); }
    } failing;
    EXPECT_EQ(bw::test::failureOf([&] { uc::Piper piper(&failing); }), "cannot start");
}

// Runs out of descriptors, then makes a piper: its loop cannot be made.
BM_TEST_CHILD(no_descriptors) {
    {
        // Builds and destroys one piper while descriptors are still plentiful, so that the failure
        // later comes from the new loop and not from this set-up.
        Recorder warmUp;
        uc::Piper once(&warmUp);
    }  // libuv's one-time set-up needs descriptors too
    {
        // The sanitizer's type check needs a pipe the first time it meets a type; meet it now.
        std::system_error warm(uc::makeErrorCode(UV_EMFILE), "warm");
        if (std::string(warm.code().category().name()).empty() || warm.code().message().empty()) return 9;
    }
    // A low limit keeps the filling loop short. With only descriptors 0 to 2 open, dup yields 3 to
    // 63, which is 61 copies, and then fails.
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    Recorder events;
    try {
        uc::Piper piper(&events);
    } catch (const std::system_error& e) {
        // Gives the descriptors back first, since the checks that follow and the exit of the
        // process may need some.
        for (int fd : taken) ::close(fd);
        const bool expected = std::string(e.code().category().name()) == "libuv_error" &&
                              e.code().value() == UV_EMFILE &&
                              std::string(e.what()).find("Cannot initialize the loop object") != std::string::npos;
        return expected ? 0 : 11;
    }
    return 12;
}

TEST(Piper, LoopThatCannotBeMadeThrowsFromTheConstructor) {
    // Runs in a child because using up the descriptors would also cripple the test process and the
    // tests after it.
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("no_descriptors")), 0);
}

TEST(UvError, CategoryNamesAndConditions) {
    const struct {
        int status;
        std::errc condition;
    } cases[] = {
        {UV_ENOTCONN, std::errc::not_connected},
        {UV_ECONNABORTED, std::errc::connection_aborted},
        {UV_ENOMEM, std::errc::not_enough_memory},
    };
    for (const auto& c : cases) {
        const auto code = uc::makeErrorCode(c.status);
        EXPECT_STREQ(code.category().name(), "libuv_error");
        EXPECT_EQ(code.message(), uv_strerror(c.status));
        // Compares a code with a portable condition, so it holds only if the category maps libuv's
        // value to the matching errc. Callers can then test for std::errc values without knowing
        // libuv.
        EXPECT_EQ(code, c.condition);
    }
    // std::error_code compares categories by address. A second category object would make two
    // codes with the same value unequal, and the EXPECT_EQ checks on errors above would fail.
    EXPECT_EQ(&uc::makeErrorCode(UV_EOF).category(), &uc::makeErrorCode(0).category());
    EXPECT_EQ(uc::makeErrorCode(UV_EOF).message(), "end of file");
}

}  // namespace
