#pragma once
// The worker's signs of life. A running task shows them through its reports and through the long
// steps that report nothing (utils::stillWorking: chunks copied or hashed, journal steps, a flush
// that moves); while it runs its client hears a beat every few seconds (so that a client can tell a
// service that stopped from a long step), and systemd's watchdog is pinged while the worker is idle
// or shows signs of life, so that a stuck worker has the service restarted.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace bw::bm::deployment_service {

// A task began or ended on the worker; each of its reports, and each utils::stillWorking of the
// process (the program's life sink), is a sign of life.
void workerTaskBegins();
void workerTaskEnds();
void workerShowsLife() noexcept;
// True while a task runs that has shown no sign of life for workerStuckBound().
bool workerStuck();
// How long a running task may go without a report before the worker counts as stuck: 60 s unless
// set (a test program sets less).
std::chrono::milliseconds workerStuckBound();
void setWorkerStuckBound(std::chrono::milliseconds bound);

// How often a running task's client hears from it at least.
inline constexpr std::chrono::seconds kTaskBeatInterval{2};

// Calls `beat` (on a thread of its own) whenever an interval has passed in which the task sent its
// client nothing, unless the worker is stuck. Stops, and waits for a beat on its way, when it goes.
class TaskBeat {
public:
    TaskBeat(std::function<void()> beat, std::chrono::milliseconds interval);
    ~TaskBeat();
    TaskBeat(const TaskBeat&) = delete;
    TaskBeat& operator=(const TaskBeat&) = delete;

    // While it lives the task is sending its client a report: no beat goes (it would only queue
    // behind a report that its client may leave unanswered), and the next is due an interval after.
    class Reporting {
    public:
        explicit Reporting(TaskBeat& beat);
        ~Reporting();
        Reporting(const Reporting&) = delete;
        Reporting& operator=(const Reporting&) = delete;

    private:
        TaskBeat& beat_;
    };

private:
    void run();

    std::function<void()> beat_;
    const std::chrono::milliseconds interval_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point due_;  // guarded by lock_
    bool reporting_ = false;                     // guarded by lock_
    bool stop_ = false;                          // guarded by lock_
    std::thread thread_;
};

// Under systemd with a watchdog for this process (WATCHDOG_USEC, and WATCHDOG_PID when set naming
// it): sends "WATCHDOG=1" every quarter of that time while the worker is not stuck, until the object
// goes. Without one it does nothing.
class WatchdogPings {
public:
    WatchdogPings();
    ~WatchdogPings();
    WatchdogPings(const WatchdogPings&) = delete;
    WatchdogPings& operator=(const WatchdogPings&) = delete;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool stop_ = false;  // guarded by lock_
    std::thread thread_;
};

}  // namespace bw::bm::deployment_service
