// Latency of the run loop and of waitable timers.
//   RunLoopPostToRun: a call posted from another thread until it runs on an idle loop's thread.
//   WaitableTimer10ms: how late a 10 ms waitable timer releases its waiter.
// Each reports the median and the 99th percentile of its samples as counters (microseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/ToolUsage.h"
#include "platform/Synch.h"
#include "winsupport/WinRunLoop.h"

namespace bp = bw::platform;
using Clock = std::chrono::steady_clock;

namespace {

void report(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["samples"] = static_cast<double>(us.size());
}

void RunLoopPostToRun(benchmark::State& state) {
    std::mutex lock;
    std::condition_variable cv;
    BW::Winsupport::RunLoopPoster poster;
    std::thread loopThread([&] {
        BW::Winsupport::WinRunLoop loop;
        {
            std::lock_guard g(lock);
            poster = loop.poster();
        }
        cv.notify_all();
        loop.run();
    });
    {
        std::unique_lock g(lock);
        cv.wait(g, [&] { return static_cast<bool>(poster); });
    }
    std::vector<double> us;
    std::atomic<bool> done{false};
    for (auto _ : state) {
        done = false;
        auto t0 = Clock::now();
        Clock::time_point ranAt;
        poster.post([&] {
            ranAt = Clock::now();
            done.store(true, std::memory_order_release);
        });
        // The poster spins so that its own wake-up is not part of the figure.
        while (!done.load(std::memory_order_acquire)) {}
        us.push_back(std::chrono::duration<double, std::micro>(ranAt - t0).count());
        // Let the loop go back to sleep so that every sample measures a wake-up.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    poster.post([] { bp::postQuitMessage(0); });
    loopThread.join();
    report(state, us);
}
BENCHMARK(RunLoopPostToRun)->Iterations(2000)->UseRealTime();

void WaitableTimer10ms(benchmark::State& state) {
    bp::UniqueHandle timer(bp::createWaitableTimer(nullptr, false, nullptr));
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bp::setWaitableTimer(timer.get(), -10 * 10000, 0);
        bp::waitForSingleObject(timer.get(), bp::INFINITE);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() - 10000.0);
    }
    report(state, us);
}
BENCHMARK(WaitableTimer10ms)->Iterations(200)->UseRealTime();

}  // namespace

// Printed for --help or -h, which starts nothing.
constexpr const char* kPlatformBenchUsage =
    "Usage: bm_platform_bench [options]\n"
    "The latency of the run loop and of waitable timers.\n"
    "The options are Google Benchmark's (--benchmark_filter=REGEX, --benchmark_list_tests,\n"
    "--benchmark_format=json, --benchmark_repetitions=N, ...).\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kPlatformBenchUsage);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
