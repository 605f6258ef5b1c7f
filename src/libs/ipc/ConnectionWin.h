#pragma once
// A connection over a Unix stream socket, read on its thread's WinRunLoop.
//
// Each message travels as its length (4 bytes, little-endian) and its bytes. Reads and delegate
// calls happen on the thread whose run loop serves the connection; `send` may run on any thread
// (sends and close share a lock, so a send never writes to a descriptor that was closed and
// reused). Sends block until the whole message is written.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/UniqueFd.h"
#include "ipc/Connection.h"
#include "platform/Handle.h"

namespace bw::platform {
class SocketReadiness;
}

namespace bw::bm::ipc {

class ListenerWin;

class ConnectionWin final : public Connection {
public:
    // Client side: connects to endpoint `name` and reads on the calling thread's run loop.
    // Throws BW::Winsupport::APIException "Cannot establish a pipe connection" (2 when nobody
    // serves the name, 5 when the server is another user, 231 when it is too busy, ...) or
    // "Cannot create an Event object"; std::runtime_error without a run loop; utfcpp's errors for
    // a name that is not UTF-8.
    ConnectionWin(const std::string& name, Connection::Delegate* delegate);
    // Server side: an accepted socket read through the listener's readiness set under `token`.
    ConnectionWin(ListenerWin* listener, bw::bm::utils::UniqueFd fd,
                  std::shared_ptr<bw::platform::SocketReadiness> readiness, std::uint64_t token);
    ~ConnectionWin() override;

    Listener* listener() const override;
    bool send(const void* data, unsigned size) override;
    // Releases the socket without calling any delegate; a second call does nothing. On the
    // connection's own thread.
    void close();
    // Ends the connection as the peer's close would: ConnectionClosed, then the listener's
    // ListenerClosed, after which a listener's connection is destroyed. On the connection's own
    // thread; a delegate may call it from ConnectionMessageArrived and must return at once.
    void end();

    // For the listener: starts reading once the connection is kept.
    bool startReading();
    // Reads what has arrived, delivers whole messages, and ends the connection on the end of the
    // stream or a failure (which may destroy this object through the listener).
    void onReadable();

private:
    struct Guard;
    void endConnection(int error);

    ListenerWin* listener_ = nullptr;  // none on the client side
    std::shared_ptr<bw::platform::SocketReadiness> readiness_;
    bw::platform::HANDLE ownHandle_ = nullptr;  // client side: the readiness handle in the run loop
    std::shared_ptr<Guard> guard_;              // lets the run loop's call-back outlive this object
    std::uint64_t token_ = 0;

    std::mutex closeLock_;  // taken before sendLock_; serialises close against itself
    std::mutex sendLock_;   // guards fd_ against a close during a send
    bw::bm::utils::UniqueFd fd_;
    std::atomic<bool> closed_{false};
    bool reading_ = false;

    // Owner thread only. Messages sit at [start_, filled_) with their length prefixes.
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace bw::bm::ipc
