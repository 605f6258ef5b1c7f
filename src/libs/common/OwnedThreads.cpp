/*
 * Runs work on threads that a single process-wide owner keeps until they can be joined. A start
 * puts the new std::thread in a map; when its work is over, the thread moves its own object to a
 * list of ended ones, and the next successful start or the stop at exit joins it. One mutex guards
 * both containers and the running count, and a condition variable wakes the stop as the count
 * drops. The free functions share this owner, whose first use also sets up the stop at exit.
 */
#include "common/OwnedThreads.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace bw::bm::utils {

namespace {

// Set by run() on its own thread, so that stop() can tell whether an owned thread is calling it.
thread_local bool tlsOwnedThread = false;

class ThreadOwner {
public:
    bool start(functional::unique_function<void()> work) {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            if (failuresForTests_ > 0) {
                --failuresForTests_;
                if (failureForTests_ == OwnedThreadStartFailure::Refused) return false;
                throw std::system_error(EAGAIN, std::generic_category(), "No thread can be made (test)");
            }
            const std::uint64_t id = nextId_++;
            // Made under the mutex: a thread whose work ends at once waits in run() until its
            // entry is in the map. If no thread can be made, this throws before the count or
            // ended_ changes, and the ended threads stay there for a later join.
            threads_.emplace(id, std::thread([this, id, work = std::move(work)]() mutable { run(id, work); }));
            ++running_;
            ended.swap(ended_);
        }
        for (auto& t : ended) t.join();
        return true;
    }

    std::size_t running() {
        std::lock_guard lock(mutex_);
        return running_;
    }

    void setExitWait(std::chrono::milliseconds wait) { exitWaitMs_ = wait.count(); }

    void failNextStarts(int count, OwnedThreadStartFailure how) {
        std::lock_guard lock(mutex_);
        failuresForTests_ = count;
        failureForTests_ = how;
    }

    void stop() noexcept {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        // An owned thread that called exit() is still counted and cannot end before this returns,
        // so the wait is then for a count of 1, not 0.
        const std::size_t self = tlsOwnedThread ? 1 : 0;
        changed_.wait_for(lock, std::chrono::milliseconds(exitWaitMs_.load()), [&] { return running_ == self; });
        std::vector<std::thread> ended;
        ended.swap(ended_);
        lock.unlock();
        for (auto& t : ended) t.join();
    }

private:
    void run(std::uint64_t id, functional::unique_function<void()>& work) {
        tlsOwnedThread = true;
        try {
            work();
        } catch (...) {
            // The work reports its own failures; the owner only keeps the thread.
        }
        // Destroys what the work captured before the mutex is taken: a destructor that starts
        // another owned thread would otherwise deadlock.
        work = nullptr;
        std::lock_guard lock(mutex_);
        // The thread cannot join itself: it hands its object to whoever joins next.
        auto it = threads_.find(id);
        ended_.push_back(std::move(it->second));
        threads_.erase(it);
        --running_;
        changed_.notify_all();
    }

    std::atomic<long long> exitWaitMs_{5000};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<std::uint64_t, std::thread> threads_;  // guarded by mutex_: not ended yet
    std::vector<std::thread> ended_;                          // guarded by mutex_: ended, not joined
    std::size_t running_ = 0;                                 // guarded by mutex_
    std::uint64_t nextId_ = 1;                                // guarded by mutex_
    bool stopping_ = false;                                   // guarded by mutex_
    int failuresForTests_ = 0;                                // guarded by mutex_
    OwnedThreadStartFailure failureForTests_ = OwnedThreadStartFailure::Refused;  // guarded by mutex_
};

ThreadOwner& processThreadOwner() {
    // Never freed: a thread still running at exit keeps using it.
    static auto* owner = new ThreadOwner;
    static struct Stopper {
        ~Stopper() { owner->stop(); }
    } stopper;
    return *owner;
}

}  // namespace

bool startOwnedThread(functional::unique_function<void()> work) { return processThreadOwner().start(std::move(work)); }

std::size_t runningOwnedThreads() { return processThreadOwner().running(); }

void setOwnedThreadsExitWait(std::chrono::milliseconds wait) { processThreadOwner().setExitWait(wait); }

void failNextOwnedThreadStartsForTests(int count, OwnedThreadStartFailure how) {
    processThreadOwner().failNextStarts(count, how);
}

}  // namespace bw::bm::utils
