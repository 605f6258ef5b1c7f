#include "ipc/ConnectionWin.h"

#include <cerrno>
#include <cstring>

#include "bmcore/logging/Log.h"
#include "ipc/ListenerWin.h"
#include "ipc/PipePath.h"
#include "platform/SocketReadiness.h"
#include "platform/UnixSocket.h"
#include "platform/Win32Error.h"
#include "winsupport/APIException.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm::ipc {

namespace bp = bw::platform;
using BW::Winsupport::APIException;
using BW::Winsupport::WinRunLoop;

namespace {

constexpr std::size_t kHeader = 4;
// Room for a 1024-byte message with its length.
constexpr std::size_t kInitialBuffer = kHeader + 1024;
// Bytes read in one turn of the loop before other work gets its chance.
constexpr std::size_t kReadBudget = 4u * 1024u * 1024u;

std::uint32_t lengthAt(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint32_t>(u[0]) | (static_cast<std::uint32_t>(u[1]) << 8) |
           (static_cast<std::uint32_t>(u[2]) << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}

}  // namespace

// The run loop's call-back holds this; the connection clears it when it goes.
struct ConnectionWin::Guard {
    ConnectionWin* self;
};

ConnectionWin::ConnectionWin(const std::string& name, Connection::Delegate* delegate)
        : guard_(std::make_shared<Guard>(Guard{this})), token_(1), buffer_(kInitialBuffer, 0) {
    setDelegate(delegate);
    WinRunLoop& loop = WinRunLoop::current();
    std::filesystem::path path;
    try {
        path = pipePath(name);
    } catch (const bp::Win32Error& e) {
        throw APIException("Cannot establish a pipe connection", e.code());
    }
    bp::DWORD code = bp::ERROR_SUCCESS;
    fd_ = bp::connectUnixSocket(path, true, &code);
    if (!fd_) throw APIException("Cannot establish a pipe connection", code);
    bp::PeerCredentials peer;
    if (!bp::checkPeer(fd_.get(), bp::PeerPolicy::SameUser, &peer)) {
        LOG(warning) << "[ipc] The server of " << name << " runs as user " << peer.uid
                     << ", not as this user; the connection is refused.";
        throw APIException("Cannot establish a pipe connection", bp::ERROR_ACCESS_DENIED);
    }
    try {
        auto [handle, set] = bp::SocketReadiness::create();
        ownHandle_ = handle;
        readiness_ = std::move(set);
    } catch (const bp::Win32Error& e) {
        throw APIException("Cannot create an Event object", e.code());
    }
    try {
        loop.addHandle(ownHandle_, [guard = guard_, readiness = readiness_](bp::HANDLE, bool) {
            // The only descriptor in the set is this connection's.
            readiness->collect();
            if (guard->self) guard->self->onReadable();
        });
    } catch (...) {
        bp::closeHandle(ownHandle_);
        throw;
    }
    if (!startReading()) {
        const bp::DWORD err = bp::getLastError();
        loop.removeHandle(ownHandle_);
        bp::closeHandle(ownHandle_);
        throw APIException("Cannot establish a pipe connection", err);
    }
}

ConnectionWin::ConnectionWin(ListenerWin* listener, bw::bm::utils::UniqueFd fd,
                             std::shared_ptr<bp::SocketReadiness> readiness, std::uint64_t token)
        : listener_(listener),
          readiness_(std::move(readiness)),
          guard_(std::make_shared<Guard>(Guard{this})),
          token_(token),
          fd_(std::move(fd)),
          buffer_(kInitialBuffer, 0) {}

ConnectionWin::~ConnectionWin() {
    guard_->self = nullptr;
    close();
}

Listener* ConnectionWin::listener() const { return listener_; }

bool ConnectionWin::startReading() {
    if (reading_ || !fd_) return reading_;
    reading_ = readiness_->add(fd_.get(), bp::SocketReadiness::Readable, token_);
    return reading_;
}

bool ConnectionWin::send(const void* data, unsigned size) {
    if (size > kMaxMessageSize) return false;
    const unsigned char header[kHeader] = {
        static_cast<unsigned char>(size & 0xffu), static_cast<unsigned char>((size >> 8) & 0xffu),
        static_cast<unsigned char>((size >> 16) & 0xffu), static_cast<unsigned char>((size >> 24) & 0xffu)};
    const bp::ConstBuffer buffers[2] = {{header, kHeader}, {data, size}};
    std::lock_guard lock(sendLock_);
    if (closed_ || !fd_) return false;
    return bp::sendAllSocket(fd_.get(), buffers, size ? 2 : 1);
}

void ConnectionWin::close() {
    std::lock_guard closing(closeLock_);
    if (closed_.exchange(true)) return;
    // A send blocked on a full socket returns once the socket is shut down; only then can the
    // descriptor be closed.
    if (fd_) bp::shutdownSocket(fd_.get());
    {
        std::lock_guard sending(sendLock_);
        if (fd_ && reading_) readiness_->remove(fd_.get());
        reading_ = false;
        fd_.reset();
    }
    if (ownHandle_) {
        // The loop may already be gone (a connection may outlive it); then there is nothing to
        // unregister from.
        if (WinRunLoop* loop = WinRunLoop::currentOrNull()) loop->removeHandle(ownHandle_);
        bp::closeHandle(ownHandle_);
        ownHandle_ = nullptr;
    }
}

void ConnectionWin::end() {
    if (!closed_) endConnection(0);
}

void ConnectionWin::endConnection(int error) {
    auto guard = guard_;
    close();
    if (Connection::Delegate* d = delegate()) d->ConnectionClosed(this);
    if (!guard->self || !listener_) return;
    listener_->onConnectionClosed(this, error);  // destroys this
}

void ConnectionWin::onReadable() {
    auto guard = guard_;
    std::size_t budget = kReadBudget;
    while (guard->self && fd_ && !closed_) {
        if (start_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + start_, filled_ - start_);
            filled_ -= start_;
            start_ = 0;
        }
        std::size_t want = kHeader;
        if (filled_ >= kHeader) {
            const std::uint32_t length = lengthAt(buffer_.data());
            if (length > kMaxMessageSize) {
                LOG(warning) << "[ipc] A peer announced a message of " << length
                             << " bytes, more than the limit; the connection is closed.";
                endConnection(EMSGSIZE);
                return;
            }
            want = kHeader + length;
        }
        if (buffer_.size() < want) buffer_.resize(std::max(want, buffer_.size() + 1024));
        if (filled_ == buffer_.size()) buffer_.resize(buffer_.size() + 1024);

        const long n = bp::readSocket(fd_.get(), buffer_.data() + filled_, buffer_.size() - filled_);
        if (n < 0) {
            if (errno == EAGAIN) return;
            endConnection(errno);
            return;
        }
        if (n == 0) {
            // A message cut by the end of the stream is dropped.
            endConnection(0);
            return;
        }
        const bool drained = static_cast<std::size_t>(n) < buffer_.size() - filled_;
        filled_ += static_cast<std::size_t>(n);

        while (filled_ - start_ >= kHeader) {
            const std::uint32_t length = lengthAt(buffer_.data() + start_);
            if (length > kMaxMessageSize || filled_ - start_ - kHeader < length) break;
            const char* message = buffer_.data() + start_ + kHeader;
            // Consumed before the call, so that a delegate that throws never sees it twice.
            start_ += kHeader + length;
            if (Connection::Delegate* d = delegate()) d->ConnectionMessageArrived(this, message, length);
            if (!guard->self || closed_) return;
        }
        // A short read emptied the socket; the loop calls again when more arrives, or at once
        // while data waits after the budget ran out.
        // While a message is incomplete the sender is likely still writing: read on.
        if ((drained && filled_ == start_) || budget <= static_cast<std::size_t>(n)) return;
        budget -= static_cast<std::size_t>(n);
    }
}

}  // namespace bw::bm::ipc
