// The named-pipe layer against plain Unix sockets, in one run.
//   LayerRoundTrip64 / RawRoundTrip64: one 64-byte message there and back. The layer's ends are
//     a listener and a client connection, each on a run loop of its own thread; the raw ends are
//     a connected socket pair with a blocking read and write on each side.
//   LayerThroughput1MiB / RawThroughput1MiB: 1 MiB messages one way, the receiver on its run
//     loop (layer) or in a blocking read loop (raw); bytes per second.
//   RoundTripRatio / ThroughputRatio: the same two measurements in alternating short rounds, so
//     that a busy machine slows both alike; counters give the median of the per-round ratios.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/ToolUsage.h"
#include "ipc/Connect.h"
#include "ipc/Listener.h"
#include "platform/MessageQueue.h"
#include "platform/UnixSocket.h"
#include "winsupport/WinRunLoop.h"

namespace bp = bw::platform;
namespace ipc = bw::bm::ipc;
using BW::Winsupport::RunLoopPoster;
using BW::Winsupport::WinRunLoop;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// A listener on its own thread's run loop; it echoes or counts what arrives.
class Server : public ipc::Listener::Delegate, public ipc::Connection::Delegate {
public:
    // Returns once the listener has been created on the new thread, so a benchmark can connect
    // straight away. The thread starts in the body and not in the initializer list, because it
    // uses `lock_`, `cv_` and `poster_`, which are declared after `thread_` and must be
    // constructed first.
    explicit Server(bool echo) : echo_(echo) {
        thread_ = std::thread([this] {
            WinRunLoop loop;
            auto listener = ipc::Listener::create(kName, this).second;
            {
                std::lock_guard g(lock_);
                // Publishing the poster is the ready signal, so it has to follow the creation of
                // the listener.
                poster_ = loop.poster();
            }
            cv_.notify_all();
            loop.run();
        });
        std::unique_lock g(lock_);
        // The predicate covers a notification sent before this wait begins as well as a spurious
        // wake-up.
        cv_.wait(g, [&] { return static_cast<bool>(poster_); });
    }
    // The quit message belongs to the thread that posts it, so the call is sent to the loop's
    // thread instead of being made here. The join then keeps the members alive until that thread
    // has finished with them.
    ~Server() override {
        poster_.post([] { bp::postQuitMessage(0); });
        thread_.join();
    }
    // Makes this object the receiver of the new connection's messages, which is what leads them to
    // ConnectionMessageArrived.
    bool ListenerConnectionAccepted(ipc::Listener*, ipc::Connection* c) override {
        c->setDelegate(this);
        return true;
    }
    void ListenerClosed(ipc::Listener*, ipc::Connection*) override {}
    // Runs on the server's loop thread. An echo goes back over the connection it came from;
    // otherwise the size is added to the total that the benchmark thread polls.
    void ConnectionMessageArrived(ipc::Connection* c, const char* data, unsigned size) override {
        if (echo_) {
            c->send(data, size);
        } else {
            received += size;
        }
    }
    void ConnectionClosed(ipc::Connection*) override {}

    // One fixed name is enough because the benchmarks run one after another, and each destroys its
    // Server before the next begins.
    static constexpr const char* kName = "Bench.Ipc";
    // Atomic because the loop thread adds to it while the benchmark thread reads it. It is not
    // reset during a Server's life, so callers compare it with a running total.
    std::atomic<std::size_t> received{0};

private:
    // Set before the thread starts and not changed afterwards, so it is read without the lock.
    bool echo_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable cv_;
    RunLoopPoster poster_;
};

// Counts replies on the client side. A plain int is enough because the callbacks run on the
// benchmark's own thread, from inside loop.waitOnce().
struct Replies : ipc::Connection::Delegate {
    int count = 0;
    void ConnectionMessageArrived(ipc::Connection*, const char*, unsigned) override { ++count; }
    void ConnectionClosed(ipc::Connection*) override {}
};

// The order of the locals matters at the end: the client connection goes first, while its
// delegate, the loop and the server still exist.
void LayerRoundTrip64(benchmark::State& state) {
    Server server(true);
    WinRunLoop loop;
    Replies replies;
    auto client = ipc::tryConnect(Server::kName, &replies);
    if (!client.connection) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::string message(64, 'm');
    for (auto _ : state) {
        // The count runs on across iterations, so the goal is relative to it: with two replies
        // seen so far, the third trip waits for 3.
        const int want = replies.count + 1;
        client.connection->send(message.data(), 64);
        while (replies.count < want) loop.waitOnce();
    }
}
// Real time is used because much of the work happens on the server's thread, which the CPU time of
// this thread would leave out.
BENCHMARK(LayerRoundTrip64)->MinTime(1.0)->UseRealTime();

// Each way carries 68 bytes, the 64 of the message and 4 in front for a length. The echo thread
// does not look at the length; it relies on the fixed frame size.
void RawRoundTrip64(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    std::thread echo([fd = fds[1]] {
        char buf[68];
        for (;;) {
            std::size_t got = 0;
            // A stream socket keeps no message boundaries, so one read may bring part of a frame,
            // say 40 bytes and then 28. The echo waits for all 68.
            while (got < sizeof buf) {
                ssize_t n = ::read(fd, buf + got, sizeof buf - got);
                // Zero means that the other side was shut down, which is how this thread is told
                // to end.
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
            if (::write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return;
        }
    });
    // Sets the first byte to 64 and the rest to zero, which on a little-endian machine reads as a
    // 32-bit length of 64.
    char out[68] = {64};
    char in[68];
    for (auto _ : state) {
        if (::write(fds[0], out, sizeof out) != static_cast<ssize_t>(sizeof out)) break;
        std::size_t got = 0;
        while (got < sizeof in) {
            ssize_t n = ::read(fds[0], in + got, sizeof in - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    ::shutdown(fds[0], SHUT_RDWR);
    // The shutdown above wakes the echo thread from its blocking read. The descriptors are closed
    // after the join, since the thread uses one of them until then.
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(RawRoundTrip64)->MinTime(1.0)->UseRealTime();

void LayerThroughput1MiB(benchmark::State& state) {
    Server server(false);
    WinRunLoop loop;
    Replies replies;
    auto client = ipc::tryConnect(Server::kName, &replies);
    if (!client.connection) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::string message(kMiB, 't');
    std::size_t sent = 0;
    for (auto _ : state) {
        client.connection->send(message.data(), static_cast<unsigned>(message.size()));
        sent += message.size();
    }
    // Counted once the receiver has every byte.
    while (server.received.load() < sent) std::this_thread::yield();
    state.SetBytesProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(LayerThroughput1MiB)->MinTime(1.0)->UseRealTime();

void RawThroughput1MiB(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    // Shared by the sink thread, which adds to it, and this thread, which waits for it to reach
    // `sent`.
    std::atomic<std::size_t> received{0};
    std::thread sink([fd = fds[1], &received] {
        std::string buf(kMiB + 4, '\0');
        for (;;) {
            // No frames are put together here: whatever has arrived is counted, and its content is
            // ignored.
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) return;
            received += static_cast<std::size_t>(n);
        }
    });
    const std::string message(kMiB + 4, 't');
    std::size_t sent = 0;
    for (auto _ : state) {
        // A write may take part of the buffer, so the offset moves on until the whole message is
        // in the socket.
        std::size_t off = 0;
        while (off < message.size()) {
            ssize_t n = ::write(fds[0], message.data() + off, message.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        sent += message.size();
    }
    while (received.load() < sent) std::this_thread::yield();
    // Takes the 4 extra bytes of each message off again, so that both throughput benchmarks report
    // payload. Three messages are 3145740 bytes sent, less 12, which gives 3145728, exactly 3 MiB.
    state.SetBytesProcessed(static_cast<std::int64_t>(sent - sent / (kMiB + 4) * 4));
    ::shutdown(fds[0], SHUT_RDWR);
    sink.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(RawThroughput1MiB)->MinTime(1.0)->UseRealTime();

// Raw ends for the alternating rounds: an echo thread, or a sink thread counting bytes.
class RawPeer {
public:
    // Both descriptors are stored before the thread starts, because the thread reads `theirs_`
    // from the object. The echo buffer holds one 68-byte frame, the sink buffer one framed 1 MiB
    // message.
    explicit RawPeer(bool echo) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        mine_ = fds[0];
        theirs_ = fds[1];
        thread_ = std::thread([this, echo] {
            std::string buf(echo ? 68 : kMiB + 4, '\0');
            for (;;) {
                if (echo) {
                    std::size_t got = 0;
                    while (got < 68) {
                        ssize_t n = ::read(theirs_, buf.data() + got, 68 - got);
                        if (n <= 0) return;
                        got += static_cast<std::size_t>(n);
                    }
                    if (::write(theirs_, buf.data(), 68) != 68) return;
                } else {
                    ssize_t n = ::read(theirs_, buf.data(), buf.size());
                    if (n <= 0) return;
                    received += static_cast<std::size_t>(n);
                }
            }
        });
    }
    // Shutting down `mine_` makes the peer's read return 0 and its thread end. Closing waits for
    // the join, so that the thread cannot be left using a closed or reused descriptor number.
    ~RawPeer() {
        ::shutdown(mine_, SHUT_RDWR);
        thread_.join();
        ::close(mine_);
        ::close(theirs_);
    }
    void writeAll(const char* p, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(mine_, p, n);
            if (w <= 0) return;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    // Returns when n bytes have arrived, however the socket splits them, so one call matches one
    // echoed frame.
    void readAll(char* p, std::size_t n) {
        while (n > 0) {
            ssize_t r = ::read(mine_, p, n);
            if (r <= 0) return;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
    }
    // Counts the 4 extra bytes of each message too, so it is compared with framed sizes and not
    // with payload.
    std::atomic<std::size_t> received{0};

private:
    int mine_ = -1;
    int theirs_ = -1;
    std::thread thread_;
};

// Works on a copy, so the caller's samples keep their order. There must be at least one sample.
// For an even count it takes the upper of the two middle values: of 40, the one at index 20.
double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs `f` once and returns the wall time, including any waiting that `f` does for another thread.
template <typename F>
double secondsOf(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each of the 40 rounds times 300 trips through the layer and then 300 through the raw sockets.
// Both halves of a ratio are thus taken close together, and load that comes and goes affects them
// alike.
void RoundTripRatio(benchmark::State& state) {
    Server server(true);
    WinRunLoop loop;
    Replies replies;
    auto client = ipc::tryConnect(Server::kName, &replies);
    RawPeer raw(true);
    if (!client.connection) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::string message(64, 'm');
    char out[68] = {64};
    char in[68];
    constexpr int kTrips = 300;
    std::vector<double> ratios, layerUs, rawUs;
    for (auto _ : state) {
        for (int round = 0; round < 40; ++round) {
            const double layer = secondsOf([&] {
                for (int i = 0; i < kTrips; ++i) {
                    const int want = replies.count + 1;
                    client.connection->send(message.data(), 64);
                    while (replies.count < want) loop.waitOnce();
                }
            });
            const double plain = secondsOf([&] {
                for (int i = 0; i < kTrips; ++i) {
                    raw.writeAll(out, sizeof out);
                    raw.readAll(in, sizeof in);
                }
            });
            // Above 1 means that the layer is slower.
            ratios.push_back(layer / plain);
            // Turns the time of a round into microseconds for one trip: 0.006 s for 300 trips
            // gives 20.
            layerUs.push_back(layer * 1e6 / kTrips);
            rawUs.push_back(plain * 1e6 / kTrips);
        }
    }
    // The median of the per-round ratios, which need not equal layer_us divided by raw_us.
    state.counters["ratio"] = medianOf(ratios);
    state.counters["layer_us"] = medianOf(layerUs);
    state.counters["raw_us"] = medianOf(rawUs);
}
// One iteration, because the rounds inside already repeat the work and the counters, not the
// library's own time, carry the result.
BENCHMARK(RoundTripRatio)->Iterations(1)->UseRealTime();

void ThroughputRatio(benchmark::State& state) {
    Server server(false);
    WinRunLoop loop;
    Replies replies;
    auto client = ipc::tryConnect(Server::kName, &replies);
    RawPeer raw(false);
    if (!client.connection) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::string message(kMiB, 't');
    const std::string framed(kMiB + 4, 't');
    constexpr int kMessages = 64;
    std::vector<double> ratios, layerMBps, rawMBps;
    std::size_t layerSent = 0, rawSent = 0;
    for (auto _ : state) {
        for (int round = 0; round < 20; ++round) {
            const double layer = secondsOf([&] {
                for (int i = 0; i < kMessages; ++i) client.connection->send(message.data(), kMiB);
                // `received` keeps growing over the rounds, so the goal is cumulative as well.
                // Waiting inside the timed call makes the round end when the last byte has
                // arrived, not when the last send returns.
                layerSent += kMessages * kMiB;
                while (server.received.load() < layerSent) std::this_thread::yield();
            });
            const double plain = secondsOf([&] {
                for (int i = 0; i < kMessages; ++i) raw.writeAll(framed.data(), framed.size());
                rawSent += kMessages * framed.size();
                while (raw.received.load() < rawSent) std::this_thread::yield();
            });
            // Payload in units of a million bytes, 64 * 1048576 / 1e6 = 67.108864, used for both
            // sides so that the raw side gets no credit for its 4 extra bytes.
            const double mb = kMessages * kMiB / 1e6;
            layerMBps.push_back(mb / layer);
            rawMBps.push_back(mb / plain);
            // The size cancels out, leaving plain / layer. Here a value below 1 means that the
            // layer is slower, the reverse of RoundTripRatio: 0.05 s against 0.04 s gives 0.8.
            ratios.push_back((mb / layer) / (mb / plain));
        }
    }
    state.counters["ratio"] = medianOf(ratios);
    state.counters["layer_MBps"] = medianOf(layerMBps);
    state.counters["raw_MBps"] = medianOf(rawMBps);
}
BENCHMARK(ThroughputRatio)->Iterations(1)->UseRealTime();

}  // namespace

// Printed for --help or -h, which starts nothing.
constexpr const char* kIpcBenchUsage =
    "Usage: bm_ipc_bench [options]\n"
    "The named-pipe layer against plain Unix sockets: round trips of 64 bytes and throughput of\n"
    "1 MiB messages.\n"
    "The options are Google Benchmark's (--benchmark_filter=REGEX, --benchmark_list_tests,\n"
    "--benchmark_format=json, --benchmark_repetitions=N, ...).\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kIpcBenchUsage);
    // Takes the options it knows out of argv, so whatever remains for the next check is unknown
    // and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
