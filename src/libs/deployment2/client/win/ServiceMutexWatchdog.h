#pragma once
// Watches the service mutex for every accepted call: when the service process dies during its
// task the mutex is found abandoned, and the watch completes the call's client with
// ServiceUnavailable and serviceCrashedText ("The service process has crashed. Try again: ...").
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "deployment2/Status.h"
#include "platform/Handle.h"

namespace bw::bm::deployment2 {

class ServiceMutexWatchdog {
public:
    // `serviceMutex` is not owned. std::runtime_error "ERROR: Invalid service mutex for watchdog"
    // without one, "ERROR: Failed to create deployment service watchdog cancel event".
    explicit ServiceMutexWatchdog(bw::platform::HANDLE serviceMutex);
    ~ServiceMutexWatchdog();
    ServiceMutexWatchdog(const ServiceMutexWatchdog&) = delete;
    ServiceMutexWatchdog& operator=(const ServiceMutexWatchdog&) = delete;

    // One watch thread for the client; finished watches are joined first.
    void watch(std::shared_ptr<IClient> client);
    // Ends every watch without completing its client and joins the threads. Later watches end at once.
    void stop();
    // Watches in the list (running, or finished and not yet joined).
    std::size_t watchCount() const;
    // Watches still waiting for the service's mutex or the cancel event.
    std::size_t activeWatchCount() const;

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    bw::platform::HANDLE serviceMutex_;
    bw::platform::UniqueHandle cancel_;
    mutable std::mutex lock_;
    std::vector<Entry> watches_;
};

}  // namespace bw::bm::deployment2
