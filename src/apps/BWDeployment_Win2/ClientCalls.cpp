#include "ClientCalls.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/Mutex.h"
#include "common/OwnedThreads.h"
#include "platform/ComError.h"

namespace bw::bm::deployment_service {

namespace bp = bw::platform;

namespace {

std::atomic<long long> g_clientAnswerLimitMs{30000};

}  // namespace

std::chrono::milliseconds clientAnswerLimit() { return std::chrono::milliseconds(g_clientAnswerLimitMs.load()); }

void setClientAnswerLimit(std::chrono::milliseconds limit) { g_clientAnswerLimitMs.store(limit.count()); }

// Shared with the line's thread, which may outlive the line while a call stays unanswered.
struct ClientCallLine::State {
    struct Item {
        std::function<bp::HRESULT()> call;
        std::optional<bp::HRESULT> result;  // set by the thread when the call has returned
    };
    bw::Mutex lock;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Item>> queue BM_GUARDED_BY(lock);
    bool ending BM_GUARDED_BY(lock) = false;
    bool lost BM_GUARDED_BY(lock) = false;

    void work() {
        bw::MutexLock g(lock);
        for (;;) {
            while (!ending && queue.empty()) g.wait(changed);
            if (queue.empty()) return;
            const std::shared_ptr<Item> item = queue.front();
            queue.pop_front();
            g.unlock();
            bp::HRESULT hr = bp::E_FAIL;
            try {
                hr = item->call();
            } catch (...) {
                // The call's own failure: nothing of it may end the line.
            }
            item->call = nullptr;  // the client's reference goes now, not with the line
            g.lock();
            item->result = hr;
            changed.notify_all();
        }
    }
};

ClientCallLine::ClientCallLine() : state_(std::make_shared<State>()), thread_([state = state_] { state->work(); }) {}

ClientCallLine::~ClientCallLine() {
    bool lost = false;
    {
        bw::MutexLock g(state_->lock);
        state_->ending = true;
        lost = state_->lost;
    }
    state_->changed.notify_all();
    // A client that answered every call leaves nothing running: the line's thread ends now. A
    // lost client's call may never return; its thread keeps the shared state, and an owned thread
    // of the process joins it when it ends (at exit it is waited for only a bounded time).
    if (!lost) {
        thread_.join();
        return;
    }
    auto line = std::make_shared<std::thread>(std::move(thread_));
    bool handedOver = false;
    try {
        handedOver = utils::startOwnedThread([line] { line->join(); });
    } catch (...) {}
    // No thread for the wait (the process is ending): the line's thread ends with the process.
    if (!handedOver) static_cast<void>(new std::thread(std::move(*line)));
}

bp::HRESULT ClientCallLine::call(std::function<bp::HRESULT()> call) { return run(std::move(call), false); }

bp::HRESULT ClientCallLine::callEvenIfLost(std::function<bp::HRESULT()> call) { return run(std::move(call), true); }

bool ClientCallLine::lost() const {
    bw::MutexLock g(state_->lock);
    return state_->lost;
}

bp::HRESULT ClientCallLine::run(std::function<bp::HRESULT()> call, bool evenIfLost) {
    auto item = std::make_shared<State::Item>();
    item->call = std::move(call);
    bw::MutexLock g(state_->lock);
    if (state_->lost && !evenIfLost) return bp::RPC_E_TIMEOUT;
    state_->queue.push_back(item);
    state_->changed.notify_all();
    if (state_->lost) return bp::RPC_E_TIMEOUT;
    const auto answerBy = std::chrono::steady_clock::now() + clientAnswerLimit();
    while (!item->result.has_value()) {
        if (g.waitUntil(state_->changed, answerBy) == std::cv_status::timeout && !item->result.has_value()) {
            state_->lost = true;
            return bp::RPC_E_TIMEOUT;
        }
    }
    return *item->result;
}

}  // namespace bw::bm::deployment_service
