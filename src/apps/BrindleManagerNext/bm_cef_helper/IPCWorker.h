#pragma once
// The render process's bridge connections, held on a thread of their own.
//
//   auto worker = IPCWorkerWin::create();                      // the process's one worker
//   auto id = IPCWorker::instance().connect("BrindleManagerBridge.Main", proxy).get();
//   bool sent = IPCWorker::instance().send(id, text).get();    // false: not connected (any more)
//
// Every connection's messages reach its proxy's `messageArrived` on TID_RENDERER, in order; its
// end reaches `connectionClosed` there.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bmcef/CefBase.h"
#include "ipc/Connection.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm::cefhelper {

class CppProxy;

// What the worker hands the render thread: one call of `fn`.
template <class F>
class CefFunctionTask : public bw::bmcef::CefTask {
public:
    explicit CefFunctionTask(F fn) : fn_(std::move(fn)) {}
    void Execute() override { fn_(); }

private:
    F fn_;
    IMPLEMENT_REFCOUNTING(CefFunctionTask);
};

// 1, 2, 3, ... for the connections of this process.
std::uint64_t nextConnectionId();

class IPCWorker : public ipc::Connection::Delegate {
public:
    using Task = std::function<void()>;

    // Throws std::runtime_error "IPCWorker instance has not been created" when there is none.
    static IPCWorker& instance();

    // Each runs on the worker; a task that cannot be posted fails its future.
    std::future<std::uint64_t> connect(const std::string& pipeName, std::shared_ptr<CppProxy> proxy);
    std::future<bool> send(std::uint64_t id, const std::string& text);
    std::future<bool> disconnect(std::uint64_t id);

    // On the worker. Throws "Cannot connect to the Cpp bridging service, error code N".
    std::uint64_t connectOnWorker(const std::string& pipeName, std::shared_ptr<CppProxy> proxy);
    bool sendOnWorker(std::uint64_t id, const std::string& text);
    bool disconnectOnWorker(std::uint64_t id);

    void ConnectionMessageArrived(ipc::Connection* connection, const char* data, unsigned size) override;
    void ConnectionClosed(ipc::Connection* connection) override;

    ~IPCWorker() override;

    virtual void threadMain(std::promise<int> started) = 0;
    virtual void stop() = 0;
    // False when the task cannot reach the worker (it is dropped then).
    virtual bool post(Task task) = 0;

protected:
    IPCWorker();
    // Closes every connection (on the worker while it runs, else here).
    void closeAll();

    template <class R, class... Params, class... Args>
    std::future<R> execMethod(R (IPCWorker::*member)(Params...), Args&&... args) {
        auto promise = std::make_shared<std::promise<R>>();
        std::future<R> future = promise->get_future();
        const bool posted =
            post([this, member, promise, ... stored = std::decay_t<Args>(std::forward<Args>(args))]() mutable {
                try {
                    promise->set_value((this->*member)(std::move(stored)...));
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            });
        if (!posted)
            promise->set_exception(std::make_exception_ptr(std::runtime_error("The IPC worker does not run.")));
        return future;
    }

    std::thread thread_;

private:
    struct Entry {
        std::unique_ptr<ipc::Connection> connection;
        std::uint64_t id;
        std::shared_ptr<CppProxy> proxy;
    };
    std::vector<Entry> connections_;
};

class IPCWorkerWin final : public IPCWorker {
public:
    // A started worker; throws what the thread's start-up threw.
    static std::unique_ptr<IPCWorkerWin> create();
    // Not started yet: what is posted now runs once the loop first waits.
    static std::unique_ptr<IPCWorkerWin> make();
    ~IPCWorkerWin() override;

    void start();
    void threadMain(std::promise<int> started) override;
    // Ends the loop and joins the thread; waits for the loop when it does not exist yet.
    void stop() override;
    bool post(Task task) override;

private:
    IPCWorkerWin() = default;

    std::mutex lock_;
    std::condition_variable changed_;
    BW::Winsupport::RunLoopPoster poster_;  // set while the loop exists
    std::vector<Task> early_;               // posted before the loop existed
    bool loopEnded_ = false;
    bool stopping_ = false;
};

}  // namespace bw::bm::cefhelper
