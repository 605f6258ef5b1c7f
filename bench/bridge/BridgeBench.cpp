// Bridge figures beside plain Unix sockets carrying the same bytes, printed as one JSON object:
//   call round trip: a page's plain call and its reply, against a ping-pong of the same two texts
//   over a socket pair with an echoing thread;
//   notification rate: 10,000 notifications from a worker thread to an exported page, against
//   the same texts written over a socket pair by one thread and read by another.
// Both are measured in alternating rounds, so that a busy machine slows both alike; each figure
// is the median of the per-round ratios.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/ToolUsage.h"
#include "ipc/PipePath.h"
#include "jcpp/CppExportedObject.h"
#include "jcpp/CppTypeFormatter.h"
#include "jcpp/JCppServer.h"
#include "platform/MessageQueue.h"
#include "platform/UnixSocket.h"
#include "winsupport/WinRunLoop.h"

namespace bp = bw::platform;
using Clock = std::chrono::steady_clock;

namespace {

// Times calls and notifications through a JCppServer that runs on its own run-loop thread, and the
// same texts over a bare socket pair. main connects to the server's pipe as a page, announces its
// export, warms up, then measures in rounds. Both sides send and read with the same framing
// helpers. The bridge measurements share one page connection, so each must read exactly the frames
// it caused; a frame left over would be taken for the next measurement's answer.
class BenchInterface {
public:
    virtual ~BenchInterface() = default;
    virtual int add(int a, int b) { return a + b; }
};

}  // namespace

namespace bw::bm::jcpp {
template <>
struct JCppTraits<BenchInterface> {
    // main connects to the pipe of this same name, so the two texts must change together.
    static constexpr const char* endpointName = "BridgeBench.Main";
    using Formatter = jmeta::PlainCppTypeFormatter<BenchInterface>;
    // The name given here is the one kCall carries; the server finds the method by that text.
    static void registerExports(jmeta::CppExportedObject<BenchInterface>& e) {
        e.addMethod("add", &BenchInterface::add);
    }
};
}  // namespace bw::bm::jcpp

namespace {

using Server = bw::bm::jcpp::JCppServer<BenchInterface>;

// A frame is a four-byte length, lowest byte first, then the text. A text of 300 bytes (0x12C)
// gets the header 2C 01 00 00.
void sendFrame(int fd, const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    const unsigned char header[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                     static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    // Header and text go out as two buffers of one call, which spares joining them in a new
    // string.
    const bp::ConstBuffer buffers[2] = {{header, 4}, {text.data(), text.size()}};
    if (!bp::sendAllSocket(fd, buffers, 2)) throw std::runtime_error("send failed");
}

// A stream socket may hand over fewer bytes than asked for, so this reads on until the size is
// reached. End of stream counts as failure, like an error; a size of 0 returns without reading.
void readExactly(int fd, char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const long n = bp::readSocket(fd, data + got, size - got);
        if (n <= 0) throw std::runtime_error("read failed");
        got += static_cast<std::size_t>(n);
    }
}

std::string readFrame(int fd) {
    unsigned char header[4];
    readExactly(fd, reinterpret_cast<char*>(header), 4);
    // The top byte is widened to unsigned before its shift, because 128 or more shifted by 24 does
    // not fit a signed int.
    const std::uint32_t n = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t(header[3]) << 24);
    std::string text(n, '\0');
    readExactly(fd, text.data(), n);
    return text;
}

// The server on a thread of its own with its run loop.
class ServerThread {
public:
    // Returns only once the thread has built its loop and server, so server() never meets a null
    // pointer.
    ServerThread() {
        thread_ = std::thread([this] {
            BW::Winsupport::WinRunLoop loop;
            auto server = std::make_unique<Server>(std::make_shared<BenchInterface>());
            {
                // Pointer and poster are set under one lock, so the waiting constructor sees both
                // or neither. The thread's unique_ptr keeps ownership; server_ only borrows.
                std::lock_guard g(lock_);
                server_ = server.get();
                poster_ = loop.poster();
            }
            cv_.notify_all();
            // Blocks until the destructor's quit request. The server is then destroyed on the
            // thread that made it, while the loop still exists.
            loop.run();
            server.reset();
        });
        std::unique_lock g(lock_);
        // The condition covers both a spurious wake-up and a server that was ready before the wait
        // began.
        cv_.wait(g, [&] { return server_ != nullptr; });
    }
    ~ServerThread() {
        // The quit request is posted so that the loop's thread makes it, not the caller's; join
        // then waits until the server is gone.
        poster_.post([] { bp::postQuitMessage(0); });
        thread_.join();
    }
    Server& server() { return *server_; }

private:
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable cv_;
    Server* server_ = nullptr;
    BW::Winsupport::RunLoopPoster poster_;
};

// bridgeRoundTrips compares the reply as text, so kReply must match to the byte, key order
// included: 30 + 7 gives the 37 in it.
const std::string kCall = R"({"type":"method","name":"add","uid":1,"args":[30,7]})";
const std::string kReply = R"({"result":37,"type":"success","uid":1})";

// Mean microseconds per call with one call outstanding at a time: 300 calls in 15 ms give 15,000 /
// 300 = 50.
double bridgeRoundTrips(int page, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        sendFrame(page, kCall);
        if (readFrame(page) != kReply) throw std::runtime_error("unexpected reply");
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

// The echoing thread serves exactly count frames and then ends by itself, so both loops must use
// the same count.
double rawRoundTrips(int count) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    bp::UniqueFd a(fds[0]), b(fds[1]);
    std::thread echo([&] {
        for (int i = 0; i < count; ++i) {
            // The request is dropped unparsed and a fixed reply sent, so this side measures
            // transport and framing without any JSON work.
            readFrame(b.get());
            sendFrame(b.get(), kReply);
        }
    });
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        sendFrame(a.get(), kCall);
        readFrame(a.get());
    }
    // The time is taken before the join, which keeps the thread's ending out of the figure.
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
    echo.join();
    return us;
}

// Spells out the text that the bridge's notification is measured against; a change to the
// arguments in bridgeNotifications has to be repeated here.
std::string tickText(int i) {
    return R"({"args":[)" + std::to_string(i) + R"(,"progress of the operation"],"name":"tick","type":"notification"})";
}

// Reads while the worker emits, and stops after count frames, which leaves the connection empty
// for the next round. 10,000 frames in 0.05 s give 200,000 per second.
double bridgeNotifications(Server& server, int page, int count) {
    const auto start = Clock::now();
    std::thread worker([&] {
        for (int i = 0; i < count; ++i) server.emitNotification("tick", i, "progress of the operation");
    });
    for (int i = 0; i < count; ++i) readFrame(page);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    worker.join();
    return count / seconds;
}

double rawNotifications(int count) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    bp::UniqueFd a(fds[0]), b(fds[1]);
    const auto start = Clock::now();
    std::thread worker([&] {
        // The text is built inside the timed span, so this side pays for its formatting as well.
        for (int i = 0; i < count; ++i) sendFrame(a.get(), tickText(i));
    });
    for (int i = 0; i < count; ++i) readFrame(b.get());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    worker.join();
    return count / seconds;
}

// Takes a copy, so the caller's rounds keep their order. Index size / 2 is the middle of an odd
// count: 10 of 21, 3 of 7. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// Printed for --help or -h, which starts nothing.
constexpr const char* kBridgeBenchUsage =
    "Usage: bm_bridge_bench\n"
    "Times the bridge's calls and notifications beside plain Unix sockets carrying the same bytes\n"
    "and prints the figures as one JSON object. It takes no arguments.\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kBridgeBenchUsage);
    // Declared before the page connection, so on return the connection closes first and the server
    // stops after it.
    ServerThread thread;
    bp::UniqueFd page = bp::connectUnixSocket(bw::bm::ipc::pipePath("BridgeBench.Main"));
    if (!page) throw std::runtime_error("cannot connect");
    // Names the notification that bridgeNotifications emits later.
    sendFrame(page.get(), R"({"type":"export","names":["tick"]})");
    bridgeRoundTrips(page.get(), 200);  // warm up; the export is handled before the first call

    constexpr int kRounds = 21, kCalls = 300, kNotifications = 10000;
    std::vector<double> callRatios, notifyRatios, bridgeUs, rawUs, bridgeRate, rawRate;
    for (int r = 0; r < kRounds; ++r) {
        bridgeUs.push_back(bridgeRoundTrips(page.get(), kCalls));
        rawUs.push_back(rawRoundTrips(kCalls));
        callRatios.push_back(bridgeUs.back() / rawUs.back());
    }
    for (int r = 0; r < 7; ++r) {
        bridgeRate.push_back(bridgeNotifications(thread.server(), page.get(), kNotifications));
        rawRate.push_back(rawNotifications(kNotifications));
        // Bridge over socket, as with the calls, but of rates, so here higher is better: 100,000
        // against 300,000 per second gives 0.333.
        notifyRatios.push_back(bridgeRate.back() / rawRate.back());
    }
    // Each median is taken on its own, so a printed ratio need not equal the quotient of the two
    // printed figures.
    std::printf(
        "{\"bridge.call_roundtrip_vs_socket\": {\"value\": %.3f, \"unit\": \"x\", \"reference\": null, "
        "\"target\": 3, \"better\": \"lower\"}, "
        "\"bridge.call_roundtrip_us\": {\"value\": %.2f, \"unit\": \"us\", \"reference\": null}, "
        "\"bridge.socket_roundtrip_us\": {\"value\": %.2f, \"unit\": \"us\", \"reference\": null}, "
        "\"bridge.notify_rate_vs_socket\": {\"value\": %.3f, \"unit\": \"x\", \"reference\": null, "
        "\"target\": 0.333, \"better\": \"higher\"}, "
        "\"bridge.notify_per_s\": {\"value\": %.0f, \"unit\": \"1/s\", \"reference\": null}, "
        "\"bridge.socket_notify_per_s\": {\"value\": %.0f, \"unit\": \"1/s\", \"reference\": null}}\n",
        median(callRatios), median(bridgeUs), median(rawUs), median(notifyRatios), median(bridgeRate), median(rawRate));
    return 0;
}
