#include "AsyncTask.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "ClientCalls.h"
#include "Liveness.h"
#include "ModuleObject.h"
#include "Session.h"
#include "common/OwnedThreads.h"
#include "common/Utf8.h"
#include "deployment2/ServiceMutex.h"
#include "platform/ComError.h"
#include "platform/Handle.h"
#include "platform/MutexOwner.h"
#include "platform/Synch.h"
#include "winsupport/ComText.h"

namespace bw::bm::deployment_service {

namespace bp = bw::platform;
using bw::platform::com::ComPtr;

namespace {

constexpr bp::DWORD kMutexWaitMs = 500;
// How long work waits for its turn while other users' tasks run before it is refused.
constexpr auto kTurnWait = std::chrono::seconds(30);
// How long the turn waits for the commit or rollback of a transaction that a task opened: its client
// sends it as soon as it has the outcome, so only a client that has gone makes others wait that long.
std::atomic<std::chrono::milliseconds::rep> g_finishHoldMs{10000};
// Transactions of one user remembered as having had their kept turn: a user who opens more and
// finishes none makes the service forget the oldest rather than grow.
constexpr std::size_t kHeldTransactionsPerUid = 64;
// Answers without a task one user may have on their way at once: each holds threads until its
// client takes it, which a client may put off for as long as its connection lasts.
constexpr std::size_t kAnswersPerUid = 4;

struct WorkerState {
    std::mutex lock;
    Session* running = nullptr;  // holds one reference
    std::uint64_t runningTask = 0;
    std::uint64_t lastTask = 0;  // numbers the tasks
    bool stop = false;
    // The running task's user and kind, and the user whose task started last.
    uid_t runningUid = 0;
    TaskKind runningKind = TaskKind::Work;
    TaskStep runningStep = TaskStep::New;
    TaskTransaction runningTransaction;
    std::optional<uid_t> lastServed;
    // The turn kept until then for the commit or rollback of the transaction a finished task opened.
    struct Held {
        uid_t uid;
        TaskTransaction transaction;
        std::chrono::steady_clock::time_point until;
    };
    std::optional<Held> held;
    // By user, the transactions that have had their kept turn and whose commit or rollback has not
    // started: a later step of one keeps no turn again.
    std::map<uid_t, std::deque<TaskTransaction>> heldBefore;
    // Work waiting in AsyncTaskStart for its turn, in the order it came.
    struct Waiter {
        std::uint64_t ticket;
        uid_t uid;
        TaskStep step;
        TaskTransaction transaction;
    };
    std::deque<Waiter> waiters;
    std::uint64_t lastTicket = 0;
    // Answers on their way (AsyncTaskAnswer) by user, until their client has taken them.
    std::map<uid_t, std::size_t> answering;
    // Tasks whose slot is free but whose Complete is still being sent, with their session (compared
    // only, never used: the session may be gone).
    std::map<std::uint64_t, const Session*> completing;
    std::condition_variable finished;
};

WorkerState& worker() {
    static WorkerState* state = new WorkerState;  // lives to the end: workers still running at exit use it
    return *state;
}

bool isHeldFinish(const WorkerState& w, uid_t uid, TaskStep step, const TaskTransaction& transaction) {
    return w.held && w.held->uid == uid && step == TaskStep::Finishes && w.held->transaction == transaction;
}

// Under the worker's lock: the turn is kept for the commit or rollback of `transaction`, unless it was
// kept for it before.
void keepTurnFor(WorkerState& w, uid_t uid, const TaskTransaction& transaction) {
    std::deque<TaskTransaction>& before = w.heldBefore[uid];
    if (std::find(before.begin(), before.end(), transaction) != before.end()) return;
    before.push_back(transaction);
    if (before.size() > kHeldTransactionsPerUid) before.pop_front();
    w.held = WorkerState::Held{uid, transaction,
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(g_finishHoldMs.load())};
}

// Under the worker's lock: the commit or rollback of `transaction` starts.
void finishStarts(WorkerState& w, uid_t uid, const TaskTransaction& transaction) {
    if (isHeldFinish(w, uid, TaskStep::Finishes, transaction)) w.held.reset();
    const auto before = w.heldBefore.find(uid);
    if (before == w.heldBefore.end()) return;
    std::erase(before->second, transaction);
    if (before->second.empty()) w.heldBefore.erase(before);
}

void releaseSession(Session* s) {
    if (s) s->Release();
}

long long limitSeconds() { return std::chrono::duration_cast<std::chrono::seconds>(clientAnswerLimit()).count(); }

bool reportProgress(ClientCallLine& line, const ComPtr<IDeploymentClient2>& client, std::uint32_t progress,
                    const std::string& text, const bw::log::Logger& log) {
    if (!line.lost()) {
        // A failed report does not stop the task (the client may be gone); one left unanswered does,
        // so that the client cannot hold the one task of the service.
        const bp::HRESULT hr = line.call([client, progress, text = utils::escapedInvalidUtf8(text)] {
            return client->ReportProgress(progress, BW::Winsupport::toBSTR(text).get());
        });
        if (hr == bp::RPC_E_TIMEOUT)
            LOG_TO(log, error) << "The client did not answer a progress report within " << limitSeconds()
                               << " s; its task is asked to stop";
    }
    if (line.lost()) return false;
    const ModuleObject* module = ModuleObject::instance();
    if (module && module->isExiting()) return false;
    std::lock_guard g(worker().lock);
    return !worker().stop;
}

// The task's beat: its client hears that it still works in a long step.
void sendBeat(ClientCallLine& line, const ComPtr<IDeploymentClient2>& client, std::uint32_t progress) {
    if (line.lost()) return;
    line.call([client, progress] { return client->CBProgressReport(static_cast<int>(progress)); });
}

class AsyncTask {
public:
    AsyncTask(TaskBody body, IDeploymentClient2* client, bp::HANDLE mutex, bp::HANDLE started, bw::log::Logger log)
            : body_(std::move(body)),
              progressClient_(client),
              mutex_(mutex),
              completionClient_(client),
              started_(started),
              log_(std::move(log)) {}

    void operator()() {
        bool owned = false;
        try {
            const bp::DWORD wait = bp::waitForSingleObject(mutex_, kMutexWaitMs);
            bp::setEvent(started_);
            if (wait != bp::WAIT_OBJECT_0 && wait != bp::WAIT_ABANDONED_0) {
                bp::closeHandle(mutex_);
                mutex_ = nullptr;
                throw std::runtime_error("ERROR: Service mutex already locked");
            }
            owned = true;
            const TaskResult result = runBody();
            finish(result.first, result.second, owned);
        } catch (const std::exception& e) {
            LOG_TO(log_, error) << "Error in asynchronous task: " << e.what();
            finish(deployment2::Status::Error, e.what(), owned);
        } catch (...) {
            LOG_TO(log_, error) << "Error in asynchronous task (undefined)";
            finish(deployment2::Status::Error, "Unknown error", owned);
        }
    }

private:
    // The body, its client hearing a beat while it runs; the beat ends before the completion.
    TaskResult runBody() {
        workerTaskBegins();
        std::atomic<std::uint32_t> last{0};
        TaskBeat beat([this, &last] { sendBeat(line_, progressClient_, last.load()); }, kTaskBeatInterval);
        const ProgressCallback progress = [this, &beat, &last](std::uint32_t value, const std::string& text) {
            last.store(value);
            workerShowsLife();
            const TaskBeat::Reporting reporting(beat);
            return reportProgress(line_, progressClient_, value, text, log_);
        };
        return body_(progress);
    }

    void finish(deployment2::Status status, const std::string& text, bool owned) {
        workerTaskEnds();
        if (mutex_) {
            if (owned) bp::releaseMutex(mutex_);
            bp::closeHandle(mutex_);
            mutex_ = nullptr;
        }
        // The body goes first: it may hold the session's and the client's references.
        body_ = TaskBody();
        WorkerState& w = worker();
        std::uint64_t task = 0;
        {
            // The slot is free before Complete, so that the client may start its next task from it;
            // a waiter for this task still waits until Complete has been sent.
            std::lock_guard g(w.lock);
            task = w.runningTask;
            // The commit or rollback of the transaction this step opened keeps the turn, once; a step
            // that failed opened nothing, and a client that has gone sends neither (what it opened
            // was rolled back, or waits for its next start).
            const ModuleObject* module = ModuleObject::instance();
            if (w.runningStep == TaskStep::Opens && status == deployment2::Status::OK && !w.running->clientGone() &&
                !(module && module->isExiting()))
                keepTurnFor(w, w.runningUid, w.runningTransaction);
            w.completing[task] = w.running;
            releaseSession(w.running);
            w.running = nullptr;
            w.runningTask = 0;
        }
        w.finished.notify_all();  // work waiting for the slot need not wait for this Complete
        // A message that names a file of bad bytes still reaches the client, those bytes escaped.
        const bp::HRESULT sent =
            line_.callEvenIfLost([client = completionClient_, status, text = utils::escapedInvalidUtf8(text)] {
                return client->Complete(static_cast<unsigned>(status), BW::Winsupport::toBSTR(text).get());
            });
        if (sent == bp::RPC_E_TIMEOUT)
            LOG_TO(log_, error) << "The client did not take the completion of its task within " << limitSeconds()
                                << " s; it gets it if it answers later";
        {
            std::lock_guard g(w.lock);
            w.completing.erase(task);
        }
        w.finished.notify_all();
    }

    TaskBody body_;
    ComPtr<IDeploymentClient2> progressClient_;
    bp::HANDLE mutex_;
    ComPtr<IDeploymentClient2> completionClient_;
    bp::HANDLE started_;
    bw::log::Logger log_;
    ClientCallLine line_;  // every call to the client, in order
};

}  // namespace

bp::HANDLE openServiceMutex(uid_t uid) {
    bp::HANDLE h = bp::openMutexOfUser(uid, serviceMutexName(uid).c_str());
    if (!h) return nullptr;
    uid_t owner = 0;
    if (!bp::getNamedMutexOwner(h, &owner) || (owner != uid && owner != 0)) {
        bp::closeHandle(h);
        return nullptr;
    }
    return h;
}

std::string serviceMutexName(uid_t uid) { return deployment2::serviceMutexName(uid); }

namespace {

// The waiting work whose turn is next: while the turn is kept, only the commit or rollback it is kept
// for; else the first of a user other than the one served last (users take turns), else the first.
std::optional<std::uint64_t> nextTurn(const WorkerState& w) {
    if (w.held) {
        for (const WorkerState::Waiter& waiter : w.waiters)
            if (isHeldFinish(w, waiter.uid, waiter.step, waiter.transaction)) return waiter.ticket;
        return std::nullopt;
    }
    for (const WorkerState::Waiter& waiter : w.waiters)
        if (!w.lastServed || waiter.uid != *w.lastServed) return waiter.ticket;
    if (w.waiters.empty()) return std::nullopt;
    return w.waiters.front().ticket;
}

// Under the worker's lock: a kept turn is let go when its time is up, or when its user's other work
// waits (the commit or rollback is not that user's next step then, and the worker would stand idle).
// True when let go now.
bool dropSpentHold(WorkerState& w) {
    if (!w.held) return false;
    const bool otherWorkWaits = std::any_of(w.waiters.begin(), w.waiters.end(), [&w](const auto& waiter) {
        return waiter.uid == w.held->uid && !isHeldFinish(w, waiter.uid, waiter.step, waiter.transaction);
    });
    if (!otherWorkWaits && std::chrono::steady_clock::now() < w.held->until) return false;
    w.held.reset();
    return true;
}

// Under the worker's lock: the running task is the user's own, from a client that is still there.
bool ownTaskRuns(const WorkerState& w, uid_t uid) {
    return w.running && w.runningUid == uid && !w.running->clientGone();
}

// Under the worker's lock: whether `uid` has the free slot now. A user's task that runs refuses the
// user's next one at once (unless its client has gone: then its rollback is waited for), as does
// any task a diagnostic would find and a second waiting start of the user; work that finds another
// user's task, or the turn held for another user, waits for its turn (a diagnostic one is asked to
// stop for it), at most kTurnWait.
bool waitForTurn(WorkerState& w, std::unique_lock<std::mutex>& g, uid_t uid, TaskKind kind, TaskStep step,
                 const TaskTransaction& transaction, const bw::log::Logger& log) {
    dropSpentHold(w);
    const bool free = !w.running && w.waiters.empty() && (!w.held || w.held->uid == uid);
    if (free) return true;
    if (ownTaskRuns(w, uid) || kind == TaskKind::Diagnostic) {
        LOG_TO(log, error) << "Cannot start an async task. Service busy";
        return false;
    }
    // One start of a user waits at a time: its turn is the user's turn, and each waiting start
    // holds a thread of the service for as long as it waits.
    if (std::any_of(w.waiters.begin(), w.waiters.end(), [uid](const auto& waiter) { return waiter.uid == uid; })) {
        LOG_TO(log, error) << "Cannot start an async task. Service busy: a task of this user waits for its turn";
        return false;
    }
    if (w.running && w.runningUid == uid)
        LOG_TO(log, info) << "The service finishes this user's earlier task, whose client has gone, first";
    const std::uint64_t ticket = ++w.lastTicket;
    w.waiters.push_back({ticket, uid, step, transaction});
    const auto deadline = std::chrono::steady_clock::now() + kTurnWait;
    bool turn = false;
    for (;;) {
        if (dropSpentHold(w)) w.finished.notify_all();  // the others' turn may have come
        if (ownTaskRuns(w, uid)) break;
        if (w.running && w.runningKind == TaskKind::Diagnostic && !w.stop) {
            LOG_TO(log, info) << "Another user's diagnostic task is asked to stop for this user's work";
            w.stop = true;
        }
        turn = !w.running && nextTurn(w) == ticket;
        if (turn || std::chrono::steady_clock::now() >= deadline) break;
        // A held turn runs out without a call to wake anyone.
        w.finished.wait_until(g, w.held ? std::min(deadline, w.held->until) : deadline);
    }
    std::erase_if(w.waiters, [&](const auto& waiter) { return waiter.ticket == ticket; });
    if (turn) return true;
    w.finished.notify_all();  // the next waiter may have its turn now
    LOG_TO(log, error) << "Cannot start an async task. Service busy: other users' tasks held it for "
                       << std::chrono::duration_cast<std::chrono::seconds>(kTurnWait).count() << " s";
    return false;
}

}  // namespace

bool AsyncTaskAnswer(Session* session, IDeploymentClient2* client, deployment2::Status status, std::string text) {
    WorkerState& w = worker();
    const uid_t uid = session->uid();
    {
        std::lock_guard g(w.lock);
        if (w.answering[uid] >= kAnswersPerUid) {
            LOG_TO(session->logger(), error) << "Cannot answer the call. Service busy: the client has not taken "
                                             << kAnswersPerUid << " earlier answers";
            return false;
        }
        ++w.answering[uid];
    }
    // The answer counts until the call to the client is done with (its Complete returned, also after
    // the line stopped waiting for it) or never made.
    std::shared_ptr<void> counted(nullptr, [uid](void*) {
        WorkerState& w = worker();
        std::lock_guard g(w.lock);
        if (--w.answering[uid] == 0) w.answering.erase(uid);
    });
    bool started = false;
    try {
        started = bw::bm::utils::startOwnedThread([client = ComPtr<IDeploymentClient2>(client), status,
                                                   text = utils::escapedInvalidUtf8(text),
                                                   counted = std::move(counted)]() mutable {
            ClientCallLine line;
            line.callEvenIfLost([client, status, text, counted = std::move(counted)] {
                return client->Complete(static_cast<unsigned>(status), BW::Winsupport::toBSTR(text).get());
            });
        });
    } catch (const std::exception& e) {
        LOG_TO(session->logger(), error) << "ERROR: Cannot answer the call: no thread for it (" << e.what() << ")";
    }
    return started;
}

void setAsyncTaskFinishHold(std::chrono::milliseconds hold) { g_finishHoldMs.store(hold.count()); }

bool AsyncTaskStart(Session* session, IDeploymentClient2* client, TaskBody task, TaskKind kind, TaskStep step,
                    TaskTransaction transaction) {
    WorkerState& w = worker();
    std::unique_lock g(w.lock);
    if (!waitForTurn(w, g, session->uid(), kind, step, transaction, session->logger())) return false;
    // What the turn was kept for has come (also when it fails to start below: it came).
    if (step == TaskStep::Finishes) finishStarts(w, session->uid(), transaction);
    // A start that fails after its turn came passes the turn on: the next waiter was not woken for it.
    const auto passTurnOn = [&w] { w.finished.notify_all(); };
    bp::HANDLE mutex = openServiceMutex(session->uid());
    if (!mutex) {
        LOG_TO(session->logger(), error) << "ERROR: Cannot open the service mutex";
        passTurnOn();
        return false;
    }
    session->AddRef();
    w.running = session;
    w.runningTask = ++w.lastTask;
    w.runningUid = session->uid();
    w.runningKind = kind;
    w.runningStep = step;
    w.runningTransaction = transaction;
    bp::HANDLE started = bp::createEvent(nullptr, false, false, nullptr);
    if (!started) {
        LOG_TO(session->logger(), error) << "ERROR: Failed to create WorkerStartedEvent";
        bp::closeHandle(mutex);
        w.running = nullptr;
        w.runningTask = 0;
        session->Release();
        passTurnOn();
        return false;
    }
    w.stop = false;
    // Without a thread the task never runs and never signals `started`: the slot is given back and
    // the start refused (the work, and what it held, is dropped unrun).
    std::string noThread;
    try {
        if (!bw::bm::utils::startOwnedThread([t = std::make_shared<AsyncTask>(std::move(task), client, mutex, started,
                                                                              session->logger())] { (*t)(); }))
            noThread = "the service is exiting";
    } catch (const std::exception& e) {
        noThread = e.what();
    }
    if (!noThread.empty()) {
        LOG_TO(session->logger(), error) << "ERROR: Cannot start an async task: no thread for it (" << noThread << ")";
        bp::closeHandle(mutex);
        bp::closeHandle(started);
        w.running = nullptr;
        w.runningTask = 0;
        session->Release();
        passTurnOn();
        return false;
    }
    w.lastServed = session->uid();
    bp::waitForSingleObject(started, bp::INFINITE);
    bp::closeHandle(started);
    return true;
}

void AsyncTaskServiceStopping() {
    WorkerState& w = worker();
    {
        std::lock_guard g(w.lock);
        w.held.reset();
    }
    w.finished.notify_all();
}

std::size_t AsyncTaskWaitingStarts() {
    WorkerState& w = worker();
    std::lock_guard g(w.lock);
    return w.waiters.size();
}

bool AsyncTaskStop(Session* session) {
    WorkerState& w = worker();
    std::lock_guard g(w.lock);
    if (!w.running || (session && session != w.running)) return w.stop;
    w.stop = true;
    return true;
}

bool AsyncTaskWait(Session* session) {
    WorkerState& w = worker();
    std::unique_lock g(w.lock);
    if (!session) return false;
    std::uint64_t task = 0;
    if (w.running == session) {
        task = w.runningTask;
    } else {
        for (const auto& [number, s] : w.completing)
            if (s == session) task = number;
        if (task == 0) return false;
    }
    // Only this task counts: one started from inside its Complete is not waited for.
    w.finished.wait(g, [&] { return w.runningTask != task && w.completing.count(task) == 0; });
    return true;
}

}  // namespace bw::bm::deployment_service
