// Object RPC figures.
//   RpcVsSocket: a call with an int in and an int out on a live connection to a server process,
//     beside the same exchange (a length-prefixed int each way) over a bare Unix socket to a
//     process that echoes it, in alternating short rounds so that a busy machine slows both
//     alike. Counters: the median of the per-round ratios of the median latencies, and the
//     median call and ping-pong latencies (microseconds).
//   RpcActivation: from no server to the first reply (start, bind, connect, create, call); the
//     median and the 99th percentile of its samples (microseconds).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/ToolUsage.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/com/Com.h"

namespace bp = bw::platform;
namespace com = bw::platform::com;
using Clock = std::chrono::steady_clock;

namespace {

// Client and server are the same executable, so both sides agree on these two ids. They differ in
// the last byte.
constexpr com::CLSID CLSID_Ping{0x3e0f9a51, 0x77d2, 0x4b19, {0x92, 0x4c, 0x10, 0x5e, 0x6b, 0x21, 0x0a, 0x01}};
constexpr com::IID IID_IPing{0x3e0f9a51, 0x77d2, 0x4b19, {0x92, 0x4c, 0x10, 0x5e, 0x6b, 0x21, 0x0a, 0x02}};

class IPing : public com::IUnknown {
public:
    // Lets Pinger::QueryInterface compare against the interface's own id without naming the
    // constant.
    static constexpr const com::IID& iid() { return IID_IPing; }
    virtual bp::HRESULT Ping(int in, int* out) = 0;
};

class PingProxy : public com::Proxy<IPing> {
public:
    using Proxy::Proxy;
    // Client half of the call: it writes the argument, sends it as method 0 and reads the result
    // from the reply. The order of putInt and getInt has to mirror pingStub.
    bp::HRESULT Ping(int in, int* out) override {
        com::Writer w = args();
        w.putInt(in);
        return call(0, w, [&](com::Reader& r) { *out = r.getInt(); });
    }
};

// Server half: unpacks the argument, calls the real object and packs the result. The method number
// is ignored because IPing adds a single method. `v` starts at 0, so the reply carries a defined
// int even if Ping does not set it.
bp::HRESULT pingStub(IPing* obj, std::uint32_t, com::Reader& in, com::Writer& out) {
    int v = 0;
    const bp::HRESULT hr = obj->Ping(in.getInt(), &v);
    out.putInt(v);
    return hr;
}

std::mutex gMutex;
std::condition_variable gCv;
// The number of Pinger objects alive in the server process; serve() ends when it falls back to 0.
int gLive = 0;  // guarded by gMutex
// Also guarded by gMutex. It tells "no object yet" from "all objects gone", as gLive is 0 in both
// cases.
bool gMade = false;

class Pinger : public IPing {
public:
    Pinger() {
        std::lock_guard lock(gMutex);
        ++gLive;
        gMade = true;
    }
    // Answers for IUnknown and IPing, and every pointer handed out carries its own reference.
    bp::HRESULT QueryInterface(const com::IID& iid, void** out) override {
        if (iid != com::IID_IUnknown && iid != IPing::iid()) {
            *out = nullptr;
            return bp::E_NOINTERFACE;
        }
        *out = static_cast<IPing*>(this);
        AddRef();
        return bp::S_OK;
    }
    bp::ULONG AddRef() override { return ++refs_; }
    // The count is kept in `left` because refs_ is gone after the delete. What follows touches
    // globals alone: it lowers gLive under the lock and wakes serve().
    bp::ULONG Release() override {
        const bp::ULONG left = --refs_;
        if (left == 0) {
            delete this;
            std::lock_guard lock(gMutex);
            --gLive;
            gCv.notify_all();
        }
        return left;
    }
    bp::HRESULT Ping(int in, int* out) override {
        *out = in + 1;
        return bp::S_OK;
    }

private:
    // Private, so that code outside the class cannot delete a Pinger or put one on the stack; its
    // life ends through Release.
    virtual ~Pinger() = default;
    // Starts at 1, the reference that belongs to whoever created the object.
    std::atomic<bp::ULONG> refs_{1};
};

class Factory : public com::IClassFactory {
public:
    bp::HRESULT QueryInterface(const com::IID& iid, void** out) override {
        *out = static_cast<com::IClassFactory*>(this);
        return iid == com::IID_IUnknown || iid == com::IID_IClassFactory ? bp::S_OK : bp::E_NOINTERFACE;
    }
    // Constant counts, because the factory is a static object in serve() and is not freed by
    // reference counting.
    bp::ULONG AddRef() override { return 2; }
    bp::ULONG Release() override { return 1; }
    // The object's initial reference passes to the caller, so no AddRef is needed here.
    bp::HRESULT CreateInstance(com::IUnknown*, const com::IID&, void** out) override {
        *out = static_cast<IPing*>(new Pinger);
        return bp::S_OK;
    }
    bp::HRESULT LockServer(com::BOOL) override { return bp::S_OK; }
};

// Body of the server process: it offers the class, waits until its objects have come and gone,
// withdraws the class and exits. Leaving after the last release is what lets RpcActivation start
// each sample without a server. A failed registration gives exit code 3.
int serve() {
    com::coInitializeEx(nullptr, com::COINIT_MULTITHREADED);
    static Factory factory;
    bp::DWORD cookie = 0;
    if (bp::failed(com::coRegisterClassObject(CLSID_Ping, &factory, com::CLSCTX_LOCAL_SERVER, com::REGCLS_MULTIPLEUSE,
                                              &cookie)))
        return 3;
    {
        std::unique_lock lock(gMutex);
        gCv.wait(lock, [] { return gMade && gLive == 0; });
    }
    com::coRevokeClassObject(cookie);
    return 0;
}

// Sorts the caller's samples in place. With 30 samples the median is at index 15 and the 99th
// percentile at 30 * 99 / 100 = 29, the largest. Without samples no counter is set.
void report(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Registers this very executable with the argument --serve as the server for the class. Doing so
// on each client run keeps the path right when the binary has moved.
void registerServer() {
    const std::string key = "Software\\Classes\\CLSID\\" + com::toString(CLSID_Ping) + "\\LocalServer32";
    bp::HKEY k = nullptr;
    bp::regCreateKeyEx(bp::HKEY_CURRENT_USER, key.c_str(), bp::KEY_ALL_ACCESS, &k);
    bp::regSetValue(k, "", bp::RegValue::multi({bp::currentExecutablePath().string(), "--serve"}));
    bp::regCloseKey(k);
}

// Starts the server if none is running and returns a live object. A failure aborts the process, so
// callers use the pointer without a check.
com::ComPtr<IPing> activate() {
    com::ComPtr<IPing> p;
    const bp::HRESULT hr = com::coCreateInstance(CLSID_Ping, &p);
    if (hr != bp::S_OK) {
        std::fprintf(stderr, "activation failed: 0x%08x\n", static_cast<unsigned>(hr));
        std::abort();
    }
    return p;
}

double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Times each exchange on its own and returns the median, so a few stalled trips barely move the
// round's figure. The space is reserved up front, so the vector does not reallocate between
// samples.
template <class Exchange>
double medianLatencyUs(int trips, Exchange exchange) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(trips));
    for (int i = 0; i < trips; ++i) {
        const auto t0 = Clock::now();
        exchange();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return medianOf(std::move(us));
}

void RpcVsSocket(benchmark::State& state) {
    auto p = activate();
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    // The echo runs in a process of its own, as the RPC server does, so both sides pay for
    // switching processes. The child closes its copy of sv[0], without which it would not see the
    // end of the stream, and leaves through _exit, so it does not run exit handlers inherited from
    // the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(sv[0]);
        std::uint32_t frame[2];
        // MSG_WAITALL waits for the full 8 bytes. Once the parent closes its end, recv returns 0
        // and the loop stops.
        while (::recv(sv[1], frame, sizeof frame, MSG_WAITALL) == sizeof frame) {
            // Adds one, the same work that Pinger::Ping does.
            ++frame[1];
            if (::send(sv[1], frame, sizeof frame, 0) != sizeof frame) break;
        }
        ::_exit(0);
    }
    ::close(sv[1]);
    constexpr int kRounds = 40, kTrips = 500;
    std::vector<double> ratios, callUs, socketUs;
    int v = 0;
    // The first word is the length of what follows, 4 bytes, and the second is the int itself.
    std::uint32_t frame[2] = {4, 0};
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            // `v` is both input and output, so it goes up by one with each call, just as frame[1]
            // does on the socket side.
            const double call = medianLatencyUs(kTrips, [&] { p->Ping(v, &v); });
            const double socket = medianLatencyUs(kTrips, [&] {
                ::send(sv[0], frame, sizeof frame, 0);
                ::recv(sv[0], frame, sizeof frame, MSG_WAITALL);
            });
            ratios.push_back(call / socket);
            callUs.push_back(call);
            socketUs.push_back(socket);
        }
    }
    ::close(sv[0]);
    ::waitpid(child, nullptr, 0);
    // The activation figure starts from no server: let this one go first.
    p.reset();
    // The path disappears when the server lets go of its endpoint, so its absence serves as the
    // sign that the server is finished.
    const auto endpoint = com::classEndpoint(CLSID_Ping, false);
    while (std::filesystem::exists(endpoint)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.counters["ratio"] = medianOf(ratios);
    state.counters["call_us"] = medianOf(callUs);
    state.counters["socket_us"] = medianOf(socketUs);
}
BENCHMARK(RpcVsSocket)->Iterations(1)->UseRealTime();

void RpcActivation(benchmark::State& state) {
    const auto endpoint = com::classEndpoint(CLSID_Ping, false);
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto p = activate();
        int v = 0;
        // The sample includes a first call, so it ends with a reply and not merely with a created
        // object.
        p->Ping(1, &v);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        // Keeps the wait for the old server out of the library's own time; the sample in `us` is
        // already complete.
        state.PauseTiming();
        p.reset();
        // Wait for that server to let go of its endpoint so that the next sample starts from nothing.
        while (std::filesystem::exists(endpoint)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
    }
    report(state, us);
}
BENCHMARK(RpcActivation)->Iterations(30)->UseRealTime();

}  // namespace

// Printed for --help or -h, which starts nothing.
constexpr const char* kRpcBenchUsage =
    "Usage: bm_rpc_bench [options]\n"
    "Object RPC figures: a call on a live connection beside the same exchange over a bare Unix\n"
    "socket, and the time from no server to the first reply.\n"
    "The options are Google Benchmark's (--benchmark_filter=REGEX, --benchmark_list_tests,\n"
    "--benchmark_format=json, --benchmark_repetitions=N, ...).\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kRpcBenchUsage);
    // Done before the two roles part, because the client needs the proxy and the server needs the
    // stub.
    com::registerInterface<IPing, PingProxy>(&pingStub);
    // Checked before the benchmark library sees the arguments, so a process started as the server
    // runs no benchmarks.
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve();
    ::signal(SIGPIPE, SIG_IGN);
    com::coInitializeEx(nullptr, com::COINIT_MULTITHREADED);
    // Must precede the benchmarks, because activate() depends on this entry to find the server's
    // command line.
    registerServer();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
