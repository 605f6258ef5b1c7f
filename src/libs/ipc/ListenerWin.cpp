/*
 * Runs a server endpoint on the thread of its run loop. One readiness set reports the listening
 * socket, the retry timer and the kept connections, and dispatch tells them apart by token. A new
 * client passes the peer check, is registered, is offered to the delegate, and is then either read
 * or removed. Delegate calls may destroy the listener itself, so methods that go on after one hold
 * a copy of the shared guard and check its pointer before touching members again.
 */
#include "ipc/ListenerWin.h"

#include <exception>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "bmcore/logging/Log.h"
#include "ipc/PipePath.h"
#include "platform/SocketReadiness.h"
#include "platform/Win32Error.h"
#include "winsupport/APIException.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm::ipc {

namespace bp = bw::platform;
using BW::Winsupport::APIException;
using BW::Winsupport::WinRunLoop;

namespace {

// Both tokens lie below 16, where nextToken_ starts, so a connection's token never equals either
// of them.
constexpr std::uint64_t kListenToken = 1;
constexpr std::uint64_t kRetryToken = 2;
// Pause after a failed accept (out of descriptors, say) before trying again.
constexpr unsigned kAcceptRetryMs = 200;
// Clients accepted in one turn of the loop before other work gets its chance.
constexpr int kAcceptBatch = 32;

std::atomic<std::uint64_t> g_nextConnectionId{1};

}  // namespace

// Outlives the listener in the run loop's call-back and in running methods; a null self means the
// listener is gone.
struct ListenerWin::Guard {
    ListenerWin* self;
};

std::pair<int, std::unique_ptr<Listener>> Listener::create(const std::string& name, Delegate* delegate) {
    return {0, std::make_unique<ListenerWin>(name, delegate)};
}

// Relaxed order is enough, because only the uniqueness of the number matters and it publishes no
// other data.
std::uint64_t nextConnectionId() { return g_nextConnectionId.fetch_add(1, std::memory_order_relaxed); }

Connection* findConnectionById(const Listener* listener, std::uint64_t id) {
    if (!listener) return nullptr;
    for (const auto& c : listener->connections()) {
        // The pointer form of any_cast gives null for a tag of another type instead of throwing.
        const auto* value = boost::any_cast<std::uint64_t>(&c->tag());
        if (value && *value == id) return c.get();
    }
    return nullptr;
}

ListenerWin::ListenerWin(const std::string& name, Listener::Delegate* delegate)
        : name_(name), delegate_(delegate), guard_(std::make_shared<Guard>(Guard{this})) {
    // Asked for first, so a thread without a run loop fails before a socket exists.
    WinRunLoop& loop = WinRunLoop::current();
    pipePath(name);  // utfcpp's errors for a name that is not UTF-8
    try {
        socket_ = bp::listenUnixSocket(bp::socketPathForName(name, bp::SocketNamespace::User, true));
    } catch (const bp::Win32Error& e) {
        LOG(warning) << "[ipc] Cannot listen on " << name << ": " << e.what();
        // The socket layer's own sentence says what happened here; the coded text travels as its detail.
        std::throw_with_nested(APIException("Unable to create a named pipe", e.code()));
    }
    try {
        auto [handle, set] = bp::SocketReadiness::create();
        handle_ = handle;
        readiness_ = std::move(set);
    } catch (const bp::Win32Error& e) {
        // The destructor does not run when a constructor throws, so each failure path removes the
        // socket file itself.
        bp::removeSocketIfSame(socket_.path, socket_.id);
        throw APIException("Cannot create an Event object", e.code());
    }
    try {
        // The retry timer is made now: it is needed when descriptors have run out.
        if (!readiness_->prepareTimer() ||
            !readiness_->add(socket_.fd.get(), bp::SocketReadiness::Readable, kListenToken)) {
            throw APIException("Cannot create an Event object", bp::getLastError());
        }
        // The call-back captures the guard, not the listener, so a late call finds null and does
        // nothing.
        loop.addHandle(handle_, [guard = guard_](bp::HANDLE, bool) {
            if (guard->self) guard->self->dispatch();
        });
    } catch (...) {
        bp::closeHandle(handle_);
        bp::removeSocketIfSame(socket_.path, socket_.id);
        throw;
    }
}

ListenerWin::~ListenerWin() {
    // Cleared before anything is torn down, so methods still on the stack stop at their next
    // check.
    guard_->self = nullptr;
    // Connections close without telling anyone.
    byToken_.clear();
    connections_.clear();
    // The handle leaves the loop before it is closed; the thread may no longer have a loop by now.
    if (WinRunLoop* loop = WinRunLoop::currentOrNull()) loop->removeHandle(handle_);
    bp::closeHandle(handle_);
    // Another server may have taken the name since; its socket stays.
    bp::removeSocketIfSame(socket_.path, socket_.id);
}

void ListenerWin::dispatch() {
    auto guard = guard_;
    for (const auto& ready : readiness_->collect()) {
        if (!guard->self) return;
        if (ready.token == kListenToken) {
            acceptClients();
        } else if (ready.token == kRetryToken) {
            // If the socket cannot be watched again yet, accepting stays paused and the timer is
            // armed for another round.
            if (acceptPaused_ && readiness_->add(socket_.fd.get(), bp::SocketReadiness::Readable, kListenToken)) {
                acceptPaused_ = false;
                acceptClients();
            } else if (acceptPaused_) {
                readiness_->armTimer(kRetryToken, kAcceptRetryMs);
            }
        } else if (auto it = byToken_.find(ready.token); it != byToken_.end()) {
            it->second->onReadable();
        }
    }
}

void ListenerWin::pauseAccepting(int error) {
    LOG(warning) << "[ipc] Accepting a client on " << name_ << " failed (" << std::strerror(error)
                 << "); trying again shortly.";
    // Level-triggered readiness would wake the loop at once again: stop watching the socket until
    // the timer fires.
    readiness_->remove(socket_.fd.get());
    acceptPaused_ = true;
    // Without a timer nothing would end the pause, so the socket is watched again at once.
    if (!readiness_->armTimer(kRetryToken, kAcceptRetryMs)) {
        LOG(error) << "[ipc] Cannot arm the retry timer of " << name_ << "; accepting resumes at once.";
        readiness_->add(socket_.fd.get(), bp::SocketReadiness::Readable, kListenToken);
        acceptPaused_ = false;
    }
}

void ListenerWin::acceptClients() {
    auto guard = guard_;
    // Failed and refused clients count towards the batch too. With 40 waiting, one turn takes 32
    // and the still-readable socket brings the loop back for the other 8.
    for (int i = 0; i < kAcceptBatch && guard->self && !acceptPaused_; ++i) {
        bw::bm::utils::UniqueFd fd = bp::acceptUnixSocket(socket_.fd.get(), true);
        if (!fd) {
            // Saved at once, since later calls may change errno.
            const int err = errno;
            if (err == EAGAIN) return;
            // These concern one call or one client, not the listening socket, so the next client
            // is tried without a pause.
            if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
            pauseAccepting(err);
            return;
        }
        bp::PeerCredentials peer;
        if (!bp::checkPeer(fd.get(), bp::PeerPolicy::SameUser, &peer)) {
            LOG(warning) << "[ipc] Refused a client of " << name_ << " running as user " << peer.uid << " (process "
                         << peer.pid << ").";
            continue;
        }
        const std::uint64_t token = nextToken_++;
        auto connection = std::make_unique<ConnectionWin>(this, std::move(fd), readiness_, token);
        ConnectionWin* raw = connection.get();
        // Registered before the delegate is asked, so the delegate already sees it in
        // connections(). Reading starts only after it is kept.
        connections_.push_back(std::move(connection));
        byToken_[token] = raw;
        bool keep = false;
        try {
            // Without a delegate no client is kept.
            keep = delegate_ && delegate_->ListenerConnectionAccepted(this, raw);
        } catch (...) {
            if (guard->self) removeConnection(raw);
            throw;
        }
        if (!guard->self) return;
        if (!keep || !raw->startReading()) removeConnection(raw);
    }
}

void ListenerWin::removeConnection(ConnectionWin* connection) {
    // The map holds plain pointers, so its entry goes before the list destroys the connection.
    std::erase_if(byToken_, [connection](const auto& entry) { return entry.second == connection; });
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [connection](const auto& c) { return c.get() == connection; });
    if (it != connections_.end()) connections_.erase(it);
}

void ListenerWin::onConnectionClosed(ConnectionWin* connection, int) {
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [connection](const auto& c) { return c.get() == connection; });
    if (it == connections_.end()) {
        throw std::logic_error("Logic error: the Connection object is not registered with the Listener");
    }
    auto guard = guard_;
    // Removes the connection when the method is left, also when the delegate throws, but not when
    // the delegate has destroyed the listener.
    struct Remove {
        ListenerWin* self;
        ConnectionWin* connection;
        std::shared_ptr<Guard> guard;
        ~Remove() {
            if (guard->self) self->removeConnection(connection);
        }
    } remove{this, connection, guard};
    if (delegate_) delegate_->ListenerClosed(this, connection);
}

}  // namespace bw::bm::ipc
