#include "ClientCalls.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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
    bool finished BM_GUARDED_BY(lock) = false;   // work() has returned
    bool abandoned BM_GUARDED_BY(lock) = false;  // the exit no longer waits for the line

    void work() {
        bw::MutexLock g(lock);
        for (;;) {
            while (!ending && queue.empty()) g.wait(changed);
            // Once the exit began no further call is made (it may have begun while the last
            // call's hold was let go): what is queued stays, unreleased, as below.
            if (queue.empty() || abandoned) {
                finished = true;
                changed.notify_all();
                return;
            }
            const std::shared_ptr<Item> item = queue.front();
            queue.pop_front();
            g.unlock();
            bp::HRESULT hr = bp::E_FAIL;
            try {
                hr = item->call();
            } catch (...) {
                // The call's own failure: nothing of it may end the line.
            }
            g.lock();
            if (abandoned) {
                // A lost client answered during the exit: the object RPC it calls through is going
                // with the process's statics. No further call is made, and nothing the calls hold
                // is released: the list of lost lines keeps this state (and the calls) to the end.
                queue.push_front(item);
                item->result = hr;
                finished = true;
                changed.notify_all();
                return;
            }
            g.unlock();
            item->call = nullptr;  // the client's reference goes now, not with the line
            g.lock();
            item->result = hr;
            changed.notify_all();
        }
    }
};

// The lines whose client was lost and whose thread an owned thread waits for. At exit those waits
// are cancelled before the owner of the threads waits for them, and the lines' threads are kept
// here, never joined, to end with the process.
struct ClientCallLine::LostLines {
    bw::Mutex lock;  // taken before a line's own lock, never after it
    std::vector<std::weak_ptr<State>> lines BM_GUARDED_BY(lock);
    std::vector<std::thread> left BM_GUARDED_BY(lock);
    // The lines abandoned at exit, kept to the end with whatever their calls hold.
    std::vector<std::shared_ptr<State>> abandonedLines BM_GUARDED_BY(lock);
    bool cancelled BM_GUARDED_BY(lock) = false;

    void add(const std::shared_ptr<State>& state) {
        bw::MutexLock g(lock);
        std::erase_if(lines, [](const std::weak_ptr<State>& w) { return w.expired(); });
        if (cancelled) {
            abandonedLines.push_back(state);
            bw::MutexLock s(state->lock);
            state->abandoned = true;
            return;
        }
        lines.push_back(state);
    }
    void keep(std::thread thread) {
        bw::MutexLock g(lock);
        left.push_back(std::move(thread));
    }
    void cancel() noexcept {
        bw::MutexLock g(lock);
        cancelled = true;
        for (const auto& w : lines) {
            if (const auto state = w.lock()) {
                abandonedLines.push_back(state);
                bw::MutexLock s(state->lock);
                state->abandoned = true;
                state->changed.notify_all();
            }
        }
    }
};

ClientCallLine::LostLines& ClientCallLine::lostLines() {
    // Never freed: kept threads outlive every static. Made after the owner of the threads, so that
    // its stop at exit runs after this cancel.
    static LostLines* lines = (utils::runningOwnedThreads(), new LostLines);
    static struct Canceller {
        ~Canceller() { lines->cancel(); }
    } canceller;
    return *lines;
}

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
    // of the process joins it when it ends (at exit that wait is cancelled and the thread is kept,
    // unjoined, to end with the process).
    if (!lost) {
        thread_.join();
        return;
    }
    LostLines& lostLines = ClientCallLine::lostLines();
    lostLines.add(state_);
    auto line = std::make_shared<std::thread>(std::move(thread_));
    bool handedOver = false;
    try {
        handedOver = utils::startOwnedThread([line, state = state_, &lostLines] {
            bool finished = false;
            {
                bw::MutexLock g(state->lock);
                while (!state->finished && !state->abandoned) g.wait(state->changed);
                finished = state->finished;
            }
            if (finished)
                line->join();
            else
                lostLines.keep(std::move(*line));
        });
    } catch (...) {}
    // No thread for the wait (the process is ending): the line's thread ends with the process.
    if (!handedOver) lostLines.keep(std::move(*line));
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
