#pragma once
// The part of a bridge server that outlives it for as long as continuations and posted tasks
// hold it: the export state, the promise counter and the way back to the server's thread.
//
// Everything that writes to a connection runs on the server's thread (the thread that made the
// server), posted through that thread's run loop. Continuations on other threads hold a weak
// reference and do nothing once the server is gone.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/thread/future.hpp>

#include "common/Mutex.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm::ipc {
class Listener;
}

namespace bw::bm::jcpp {

class ServerCore : public std::enable_shared_from_this<ServerCore> {
public:
    ServerCore(std::string endpointName, BW::Winsupport::RunLoopPoster poster);

    const std::string& endpointName() const noexcept { return endpointName_; }

    // 1, 2, 3, ... for the server's life; any thread.
    std::uint64_t nextPromiseId() noexcept { return promiseIdCounter_.fetch_add(1); }

    // Queues the writing of `text` to connection `connectionId` on the server's thread; then fulfils
    // `sent` (when given) whether the write succeeded, failed or found no connection. When the task
    // cannot run (the thread has ended, the server is gone) `sent` is broken. Any thread.
    void postWrite(std::uint64_t connectionId, std::string text, std::shared_ptr<boost::promise<void>> sent = {});

    // Writes at once; server's thread only. False once the server is being destroyed; true
    // otherwise, also when no connection has the id (nothing is written then) or the send failed.
    bool writeNow(std::uint64_t connectionId, const std::string& text);

    // The exporting page's connection when it exported `name`, else 0. Any thread.
    std::uint64_t notificationTarget(const std::string& name) const;
    // Queues `text` to `connectionId` (postWrite without a signal); false when it is larger than a
    // message may be or the server's thread has ended. Any thread; one sender's texts keep their order.
    bool queueWrite(std::uint64_t connectionId, std::string text);

    // A diagnostic line, logged at debug.
    void printLine(const std::string& line) const;
    // A warning in the log: "[bridge] " and `text`.
    void warn(const std::string& text) const;

    // Export state: changed on the server's thread, read anywhere.
    void setExport(std::uint64_t connectionId, std::set<std::string> names);
    // Clears the export when `connectionId` is the exporter's; true when it was.
    bool clearExportOf(std::uint64_t connectionId);
    std::uint64_t exporterConnectionId() const;
    std::set<std::string> exportedNames() const;

    // Server's thread: the listener the writes go through; null once the server is being destroyed.
    void setListener(ipc::Listener* listener);

private:
    bool postTask(std::weak_ptr<ServerCore> self, std::uint64_t connectionId, std::string text,
                  std::shared_ptr<boost::promise<void>> sent);

    const std::string endpointName_;
    const BW::Winsupport::RunLoopPoster poster_;
    std::atomic<std::uint64_t> promiseIdCounter_{1};

    mutable bw::Mutex mutex_;
    std::uint64_t exporterConnectionId_ BM_GUARDED_BY(mutex_) = 0;
    std::set<std::string> exportedNames_ BM_GUARDED_BY(mutex_);
    ipc::Listener* listener_ = nullptr;  // touched only on the server's thread
};

}  // namespace bw::bm::jcpp
