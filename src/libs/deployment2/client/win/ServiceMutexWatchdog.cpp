/*
 * Runs one thread per watched client, each blocked on its own duplicate handles to the service
 * mutex and to a shared cancel event. A thread raises its finished flag as its last act, and a
 * later watch() or stop() joins it. The lock guards the list of watches, and joins happen outside
 * it.
 */
#include "deployment2/client/win/ServiceMutexWatchdog.h"

#include <stdexcept>
#include <utility>

#include "bmcore/logging/Log.h"
#include "deployment2/client/futuristic.h"
#include "platform/Synch.h"

namespace bw::bm::deployment2 {

namespace {

namespace wdp = bw::platform;

// One watch: the service's task ends normally (mutex obtained), the service dies (mutex
// abandoned: the client is completed) or the watchdog stops (cancel event).
void runMutexWatch(wdp::UniqueHandle mutex, wdp::UniqueHandle cancel, std::shared_ptr<IClient> client,
                   std::shared_ptr<std::atomic<bool>> finished) {
    const wdp::HANDLE handles[2] = {mutex.get(), cancel.get()};
    const wdp::DWORD result = wdp::waitForMultipleObjects(2, handles, false, wdp::INFINITE);
    if (result == wdp::WAIT_OBJECT_0) {
        wdp::releaseMutex(mutex.get());
    } else if (result == wdp::WAIT_ABANDONED_0) {
        // An abandoned wait still grants ownership, so the mutex is released before the client
        // runs its completion; otherwise other waiters would be held up meanwhile.
        wdp::releaseMutex(mutex.get());
        client->Complete(Status::ServiceUnavailable, serviceCrashedText);
    } else if (result != wdp::WAIT_OBJECT_0 + 1) {
        LOG(warning) << "[deployment] WARNING: Service watchdog wait failed: " << std::dec << result;
    }
    // Handles and client are let go before the flag is raised, so an entry seen as finished no
    // longer holds them.
    mutex.reset();
    cancel.reset();
    client.reset();
    finished->store(true);
}

}  // namespace

ServiceMutexWatchdog::ServiceMutexWatchdog(wdp::HANDLE serviceMutex) : serviceMutex_(serviceMutex) {
    if (!serviceMutex_) throw std::runtime_error("ERROR: Invalid service mutex for watchdog");
    // Manual reset: one signal wakes every watch and stays set for later ones.
    cancel_.reset(wdp::createEvent(nullptr, true, false, nullptr));
    if (!cancel_) throw std::runtime_error("ERROR: Failed to create deployment service watchdog cancel event");
}

ServiceMutexWatchdog::~ServiceMutexWatchdog() { stop(); }

void ServiceMutexWatchdog::watch(std::shared_ptr<IClient> client) {
    std::vector<Entry> done;
    {
        std::lock_guard guard(lock_);
        for (auto it = watches_.begin(); it != watches_.end();) {
            if (it->finished->load()) {
                done.push_back(std::move(*it));
                it = watches_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A std::thread destroyed while still joinable would terminate the process.
    for (auto& entry : done) entry.thread.join();

    wdp::UniqueHandle mutex(wdp::duplicateHandle(serviceMutex_));
    if (!mutex) throw std::runtime_error("ERROR: Failed to duplicate deployment service mutex for watchdog");
    wdp::UniqueHandle cancel(wdp::duplicateHandle(cancel_.get()));
    if (!cancel) throw std::runtime_error("ERROR: Failed to duplicate deployment service watchdog cancel event");
    auto finished = std::make_shared<std::atomic<bool>>(false);
    Entry entry{std::thread(runMutexWatch, std::move(mutex), std::move(cancel), std::move(client), finished), finished};
    std::lock_guard guard(lock_);
    watches_.push_back(std::move(entry));
}

void ServiceMutexWatchdog::stop() {
    std::vector<Entry> all;
    {
        std::lock_guard guard(lock_);
        wdp::setEvent(cancel_.get());
        // The swap empties the list, so a second stop(), such as the destructor's, has nothing to
        // join.
        all.swap(watches_);
    }
    for (auto& entry : all) entry.thread.join();
}

std::size_t ServiceMutexWatchdog::watchCount() const {
    std::lock_guard guard(lock_);
    return watches_.size();
}

std::size_t ServiceMutexWatchdog::activeWatchCount() const {
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    // With three entries, one finished but unjoined, this gives 2 while watchCount() gives 3.
    for (const auto& entry : watches_) n += entry.finished->load() ? 0 : 1;
    return n;
}

}  // namespace bw::bm::deployment2
