/*
 * Puts the bridge connections on one worker thread and moves work across its borders. Callers on
 * other threads go through connect, send and disconnect, which post a task and hand back a future;
 * what a connection reports is posted on to TID_RENDERER for its proxy. While the loop runs, the
 * connection list is used on the worker alone and so has no lock, whereas lock_ guards the
 * hand-over of tasks during start and stop.
 */
#include "BrindleManagerNext/bm_cef_helper/IPCWorker.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include "BrindleManagerNext/bm_cef_helper/CppProxy.h"
#include "bmcore/logging/Log.h"
#include "ipc/Connect.h"
#include "platform/MessageQueue.h"

namespace bw::bm::cefhelper {

namespace {

std::atomic<IPCWorker*> g_workerInstance{nullptr};
std::atomic<std::uint64_t> g_workerNextConnectionId{1};

}  // namespace

// fetch_add returns the value before the addition, so the first id is 1 and differs from the 0 a
// CppProxy starts with.
std::uint64_t nextConnectionId() { return g_workerNextConnectionId.fetch_add(1); }

IPCWorker::IPCWorker() { g_workerInstance.store(this); }

IPCWorker::~IPCWorker() {
    IPCWorker* self = this;
    // Clears the global only if it still points here; a worker constructed later stays registered.
    g_workerInstance.compare_exchange_strong(self, nullptr);
    std::cout << "IPCWorker dtor" << std::endl;
    connections_.clear();
}

IPCWorker& IPCWorker::instance() {
    IPCWorker* w = g_workerInstance.load();
    if (!w) throw std::runtime_error("IPCWorker instance has not been created");
    return *w;
}

// The returned future must not be waited on from the worker thread, since the task that fulfils it
// needs that same thread.
std::future<std::uint64_t> IPCWorker::connect(const std::string& pipeName, std::shared_ptr<CppProxy> proxy) {
    return execMethod(&IPCWorker::connectOnWorker, pipeName, std::move(proxy));
}

std::future<bool> IPCWorker::send(std::uint64_t id, const std::string& text) {
    return execMethod(&IPCWorker::sendOnWorker, id, text);
}

std::future<bool> IPCWorker::disconnect(std::uint64_t id) { return execMethod(&IPCWorker::disconnectOnWorker, id); }

std::uint64_t IPCWorker::connectOnWorker(const std::string& pipeName, std::shared_ptr<CppProxy> proxy) {
    ipc::ConnectResult r = ipc::connect(pipeName, this);
    // The exception ends up in the caller's future through execMethod, and a failed attempt uses
    // up no id.
    if (!r.connection)
        throw std::runtime_error("Cannot connect to the Cpp bridging service, error code " +
                                 std::to_string(static_cast<std::int32_t>(r.errorCode)));
    const std::uint64_t id = nextConnectionId();
    connections_.push_back({std::move(r.connection), id, std::move(proxy)});
    return id;
}

bool IPCWorker::sendOnWorker(std::uint64_t id, const std::string& text) {
    const auto it = std::find_if(connections_.begin(), connections_.end(), [id](const Entry& e) { return e.id == id; });
    if (it == connections_.end()) return false;
    return it->connection->send(text.data(), static_cast<unsigned>(text.size()));
}

bool IPCWorker::disconnectOnWorker(std::uint64_t id) {
    const auto it = std::find_if(connections_.begin(), connections_.end(), [id](const Entry& e) { return e.id == id; });
    if (it == connections_.end()) return false;
    // Taken out of the list first, so the connection is destroyed on return, when a lookup by id
    // or pointer no longer finds it.
    Entry gone = std::move(*it);
    connections_.erase(it);
    return true;
}

void IPCWorker::ConnectionMessageArrived(ipc::Connection* connection, const char* data, unsigned size) {
    const auto it = std::find_if(connections_.begin(), connections_.end(),
                                 [connection](const Entry& e) { return e.connection.get() == connection; });
    if (it == connections_.end()) return;
    // The task owns a copy of the bytes and a share of the proxy, so both last until the render
    // thread has run it.
    auto run = [text = std::string(data, size), proxy = it->proxy] { proxy->messageArrived(text); };
    if (!bw::bmcef::CefPostTask(bw::bmcef::TID_RENDERER, new CefFunctionTask<decltype(run)>(std::move(run))))
        LOG(warning) << "[helper] A bridge message was dropped: the render thread does not run.";
}

void IPCWorker::ConnectionClosed(ipc::Connection* connection) {
    const auto it = std::find_if(connections_.begin(), connections_.end(),
                                 [connection](const Entry& e) { return e.connection.get() == connection; });
    if (it == connections_.end()) return;
    std::shared_ptr<CppProxy> proxy = it->proxy;
    const std::uint64_t id = it->id;
    // The connection is destroyed after this call returns, not inside it.
    auto gone = std::make_shared<Entry>(std::move(*it));
    connections_.erase(it);
    // A std::function must be copyable and Entry holds a unique_ptr, hence the shared_ptr around
    // it; the empty task exists just to carry the last reference.
    post([gone] {});
    auto run = [proxy, id] { proxy->connectionClosed(id); };
    bw::bmcef::CefPostTask(bw::bmcef::TID_RENDERER, new CefFunctionTask<decltype(run)>(std::move(run)));
}

void IPCWorker::closeAll() { connections_.clear(); }

// ---------------------------------------------------------------- the thread

std::unique_ptr<IPCWorkerWin> IPCWorkerWin::create() {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<IPCWorkerWin> worker(new IPCWorkerWin());
    worker->start();
    return worker;
}

std::unique_ptr<IPCWorkerWin> IPCWorkerWin::make() { return std::unique_ptr<IPCWorkerWin>(new IPCWorkerWin()); }

// Stopping belongs here and not in the base destructor: the thread uses the lock, the poster and
// the virtual methods of this class.
IPCWorkerWin::~IPCWorkerWin() { stop(); }

// Returns once the loop can take tasks. If the loop could not be built, get() rethrows that error
// here, and the thread is joined first because destroying a joinable std::thread terminates the
// process.
void IPCWorkerWin::start() {
    std::promise<int> started;
    std::future<int> done = started.get_future();
    thread_ = std::thread([this, p = std::move(started)]() mutable { threadMain(std::move(p)); });
    try {
        done.get();
    } catch (...) {
        thread_.join();
        throw;
    }
}

void IPCWorkerWin::threadMain(std::promise<int> started) {
    std::cout << "IPC WORKER STARTED" << std::endl;
    // The optional lets the loop be built on this thread and inside the try block, yet live until
    // the function ends.
    std::optional<BW::Winsupport::WinRunLoop> loop;
    try {
        loop.emplace();
    } catch (...) {
        {
            std::lock_guard g(lock_);
            loopEnded_ = true;
        }
        changed_.notify_all();
        started.set_exception(std::current_exception());
        return;
    }
    {
        std::lock_guard g(lock_);
        // The poster is set and the early tasks are moved under one lock, so a concurrent post()
        // cannot slip in ahead of them.
        poster_ = loop->poster();
        // What came before the loop runs in its first wait, in order.
        for (auto& t : early_) poster_.post(std::move(t));
        early_.clear();
    }
    changed_.notify_all();
    started.set_value(1);
    loop->run();
    std::cout << "IPC WORKER DONE" << std::endl;
    closeAll();
    {
        std::lock_guard g(lock_);
        poster_ = BW::Winsupport::RunLoopPoster();
        loopEnded_ = true;
    }
    changed_.notify_all();
}

void IPCWorkerWin::stop() {
    {
        std::unique_lock g(lock_);
        if (stopping_ || !thread_.joinable()) return;
        stopping_ = true;
        // The wait releases the lock so that threadMain can set the poster; a start-up that failed
        // sets loopEnded_ instead and ends the wait too.
        changed_.wait(g, [this] { return static_cast<bool>(poster_) || loopEnded_; });
        if (poster_) poster_.post([] { bw::platform::postQuitMessage(0); });
    }
    // Joined without the lock, because threadMain takes it once more on its way out.
    thread_.join();
}

bool IPCWorkerWin::post(Task task) {
    if (!task) return false;
    std::lock_guard g(lock_);
    if (loopEnded_) return false;
    // True here means queued, not run: a future from a worker that was only made stays unready
    // until start().
    if (!poster_) {
        early_.push_back(std::move(task));
        return true;
    }
    return poster_.post(std::move(task));
}

}  // namespace bw::bm::cefhelper
