/*
 * Runs queued units one at a time on a worker thread and lets other threads hold, drop, count or
 * wait for them. The callables from host() lead back here: push() appends to the queue and run()
 * takes from its front. One mutex guards the queue, the flags and the counter. The worker and the
 * waiting tests share one condition variable, so changes are announced with notify_all.
 */
#include "TestApplicationHost.h"

#include <exception>
#include <utility>

namespace bw::test {

TestApplicationHost::TestApplicationHost(std::filesystem::path journalFolder, HostVariableTable variables,
                                         const bm::transactional::ActorLoaderList& loaders)
        : coordinator_(std::move(journalFolder), loaders),
          variables_(std::move(variables)),
          worker_([this] { run(); }) {}

TestApplicationHost::~TestApplicationHost() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Joining first means the worker can take no more units when dropQueued() empties the queue.
    worker_.join();
    dropQueued();
}

bm::zep::ApplicationHost TestApplicationHost::host() {
    return bm::zep::ApplicationHost(
        [this] { return coordinator_.startTransaction(); },
        [this](const bm::zep::Requirements& requirements) { return variablesFor(requirements); },
        [this](bm::functional::unique_function<void()> unit) { push(std::move(unit)); });
}

void TestApplicationHost::push(bm::functional::unique_function<void()> unit) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(unit));
    }
    changed_.notify_all();
}

std::map<std::string, std::string> TestApplicationHost::variablesFor(const bm::zep::Requirements& requirements) const {
    const auto hostId = requirements.lookup("host.id");
    if (!hostId) return {};
    const auto it = variables_.find(*hostId);
    return it == variables_.end() ? std::map<std::string, std::string>{} : it->second;
}

// Needs no notify, since holding can't make any wait condition true. A unit already running
// carries on.
void TestApplicationHost::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void TestApplicationHost::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

std::size_t TestApplicationHost::dropQueued() {
    std::deque<bm::functional::unique_function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }
    // An emptied queue can satisfy waitIdle(), so its waiters must wake.
    changed_.notify_all();
    // Destroyed outside the lock: a broken promise may run continuations.
    const auto count = dropped.size();
    dropped.clear();
    return count;
}

std::size_t TestApplicationHost::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::size_t TestApplicationHost::ran() const {
    std::lock_guard lock(mutex_);
    return ran_;
}

bool TestApplicationHost::waitQueued(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts waiting units only; one the worker has taken no longer counts, so hold the worker
    // first for a reliable result.
    return changed_.wait_for(lock, timeout, [&] { return queue_.size() >= count; });
}

bool TestApplicationHost::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Both conditions are needed: a unit leaves the queue before it runs, so an empty queue alone
    // doesn't mean idle.
    return changed_.wait_for(lock, timeout, [&] { return queue_.empty() && !running_; });
}

void TestApplicationHost::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Stopping overrides a hold, otherwise the destructor would wait forever in join() on a
        // held host.
        changed_.wait(lock, [&] { return stopping_ || (!held_ && !queue_.empty()); });
        if (stopping_) return;
        auto unit = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
        lock.unlock();
        try {
            unit();
        } catch (const std::exception&) {
            // A unit of the store never throws (its task keeps the exception); a raw one may.
        }
        // Destroys the unit and its captures without the lock and before running_ is cleared, so
        // once waitIdle() returns true they are gone too.
        unit = nullptr;
        lock.lock();
        running_ = false;
        ++ran_;
        changed_.notify_all();
    }
}

}  // namespace bw::test
