/*
 * Records which application object is current and lets teardown wait for requests on other
 * threads. The object is known by its address and by a number, so work begun for an earlier one
 * can notice the change. Registrations share a counted state with the context; the final wait
 * closes that state and sleeps until the count is zero.
 */
#include "bmcore/app/context/CoreAppContext.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace bw::bm {
namespace {

std::atomic<CoreAppContext*> currentInstance{nullptr};
std::atomic<std::uint64_t> currentInstanceIdentity{0};
std::atomic<std::uint64_t> lastContextIdentity{0};

}  // namespace

// Shared with the registrations, so that a request ending after teardown never touches freed memory.
struct CoreAppContext::RequestRegistration::State {
    std::mutex lock;
    std::condition_variable ended;
    std::size_t running = 0;
    bool closed = false;
    std::atomic<std::uint64_t> generation{0};
};

CoreAppContext::RequestRegistration::~RequestRegistration() { release(); }

CoreAppContext::RequestRegistration& CoreAppContext::RequestRegistration::operator=(
    RequestRegistration&& other) noexcept {
    // Without this test a self-assignment would give up the registration it should keep.
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void CoreAppContext::RequestRegistration::release() noexcept {
    if (!state_) return;
    {
        std::lock_guard lock(state_->lock);
        --state_->running;
        state_->ended.notify_all();
    }
    // Reset only after the lock's block: this may be the last owner, and the mutex must not be
    // destroyed while locked.
    state_.reset();
}

CoreAppContext::CoreAppContext()
        : identity_(lastContextIdentity.fetch_add(1) + 1), requests_(std::make_shared<RequestRegistration::State>()) {}

CoreAppContext::~CoreAppContext() {
    // A derived class that forgot to clear the instance must not leave it dangling.
    CoreAppContext* self = this;
    std::uint64_t identity = identity_;
    // Exchanges only if this object is still recorded, so a successor's entry survives.
    currentInstanceIdentity.compare_exchange_strong(identity, 0);
    currentInstance.compare_exchange_strong(self, nullptr);
}

CoreAppContext* CoreAppContext::instance() noexcept { return currentInstance.load(); }

bool CoreAppContext::isInstance(std::uint64_t identity) noexcept {
    // Zero is what is stored while no instance exists, so it must not match.
    return identity != 0 && currentInstanceIdentity.load() == identity;
}

void CoreAppContext::setInstance(CoreAppContext* app) noexcept {
    currentInstanceIdentity.store(app ? app->identity_ : 0);
    currentInstance.store(app);
}

std::uint64_t CoreAppContext::loginGeneration() const noexcept { return requests_->generation.load(); }

void CoreAppContext::raiseLoginGeneration() noexcept { ++requests_->generation; }

std::optional<CoreAppContext::RequestRegistration> CoreAppContext::registerRequest() {
    std::lock_guard lock(requests_->lock);
    // Tested and counted under the lock that waitForRequests takes, so a request is either waited
    // for or refused.
    if (requests_->closed || closing()) return std::nullopt;
    ++requests_->running;
    return RequestRegistration(requests_);
}

void CoreAppContext::waitForRequests() {
    std::unique_lock lock(requests_->lock);
    requests_->closed = true;
    requests_->ended.wait(lock, [this] { return requests_->running == 0; });
}

}  // namespace bw::bm
