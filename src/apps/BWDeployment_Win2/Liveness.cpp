/*
 * Tracks whether the worker's current task still shows life and lets two kinds of background
 * thread act on it. Tasks and their reports stamp one shared atomic time, and workerStuck compares
 * its age with the bound. TaskBeat asks before a beat and WatchdogPings before a ping, so a stuck
 * worker silences both. Each thread sleeps on its object's condition variable and is joined by the
 * destructor.
 */
#include "Liveness.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/ServiceManager.h"

namespace bw::bm::deployment_service {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long long> g_stuckBoundMs{60000};
std::atomic<bool> g_taskRuns{false};
std::atomic<Clock::rep> g_lastSign{0};

void noteSign() { g_lastSign.store(Clock::now().time_since_epoch().count()); }

// WATCHDOG_USEC when systemd asks this very process for pings; zero otherwise.
std::chrono::microseconds watchdogInterval() {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (!usec || !std::getenv("NOTIFY_SOCKET")) return std::chrono::microseconds(0);
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid && std::atol(pid) != static_cast<long>(::getpid()))
        return std::chrono::microseconds(0);
    char* end = nullptr;
    const long long value = std::strtoll(usec, &end, 10);
    // A value such as "30s" leaves `end` at the 's' and turns the pings off, as do an empty text,
    // zero and a negative number.
    if (end == usec || *end != '\0' || value <= 0) return std::chrono::microseconds(0);
    return std::chrono::microseconds(value);
}

}  // namespace

void workerTaskBegins() {
    // The stamp comes before the flag: the other way round, workerStuck could see a running task
    // with a stamp left from before a long idle time.
    noteSign();
    g_taskRuns.store(true);
}

void workerTaskEnds() {
    g_taskRuns.store(false);
    noteSign();
}

void workerShowsLife() noexcept { noteSign(); }

bool workerStuck() {
    if (!g_taskRuns.load()) return false;
    const Clock::time_point last{Clock::duration(g_lastSign.load())};
    return Clock::now() - last >= workerStuckBound();
}

std::chrono::milliseconds workerStuckBound() { return std::chrono::milliseconds(g_stuckBoundMs.load()); }

void setWorkerStuckBound(std::chrono::milliseconds bound) { g_stuckBoundMs.store(bound.count()); }

TaskBeat::TaskBeat(std::function<void()> beat, std::chrono::milliseconds interval)
        : beat_(std::move(beat)), interval_(interval), due_(Clock::now() + interval) {
    thread_ = std::thread([this] { run(); });
}

TaskBeat::~TaskBeat() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

TaskBeat::Reporting::Reporting(TaskBeat& beat) : beat_(beat) {
    std::lock_guard guard(beat_.lock_);
    beat_.reporting_ = true;
}

TaskBeat::Reporting::~Reporting() {
    std::lock_guard guard(beat_.lock_);
    beat_.reporting_ = false;
    beat_.due_ = Clock::now() + beat_.interval_;
}

void TaskBeat::run() {
    std::unique_lock guard(lock_);
    while (!stop_) {
        if (reporting_ || Clock::now() < due_) {
            changed_.wait_until(guard, reporting_ ? Clock::now() + interval_ : due_);
            continue;
        }
        // Moved on before the stuck check, so that a stuck worker is looked at again an interval
        // later and not in a tight loop.
        due_ = Clock::now() + interval_;
        // A stuck worker's client hears nothing: it ends the call as it would a stopped service's.
        if (workerStuck()) continue;
        // The beat runs unlocked, so a slow one holds up neither a Reporting nor the setting of
        // stop_; the destructor's join still waits for it.
        guard.unlock();
        beat_();
        guard.lock();
    }
}

WatchdogPings::WatchdogPings() {
    const std::chrono::microseconds interval = watchdogInterval();
    if (interval.count() == 0) return;
    // A watchdog time of 30000000 microseconds, for example, gives a ping every 7.5 s.
    thread_ = std::thread([this, every = interval / 4] {
        std::unique_lock guard(lock_);
        while (!stop_) {
            guard.unlock();
            if (!workerStuck()) bw::platform::notifySystemd("WATCHDOG=1");
            guard.lock();
            changed_.wait_for(guard, every, [this] { return stop_; });
        }
    });
}

WatchdogPings::~WatchdogPings() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace bw::bm::deployment_service
