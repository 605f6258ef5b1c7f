#pragma once
// One message connection between two programs: whole messages in, whole messages out.
#include <boost/any.hpp>

namespace bw::bm::ipc {

class Listener;

// Largest message either way. A longer one announced by the peer ends the connection; `send`
// refuses a longer one.
inline constexpr unsigned kMaxMessageSize = 16u * 1024u * 1024u;

class Connection {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // One whole message; the bytes are valid only during the call. The next message is read
        // only after this call has returned; an exception leaves the run loop's wait.
        virtual void ConnectionMessageArrived(Connection* connection, const char* data, unsigned size) = 0;
        // The peer closed the connection or it failed; called once, after the socket was closed.
        virtual void ConnectionClosed(Connection* connection) = 0;
    };

    virtual ~Connection() = default;
    // The listener that accepted this connection; none for a client-side connection.
    virtual Listener* listener() const = 0;
    // Writes one message whole; false when the connection is closed, the message is larger than
    // kMaxMessageSize (nothing is written then) or the write failed.
    virtual bool send(const void* data, unsigned size) = 0;

    Delegate* delegate() const noexcept { return delegate_; }
    void setDelegate(Delegate* delegate) noexcept { delegate_ = delegate; }
    // Whatever the owner keeps with the connection (the delegates keep a 64-bit identifier here).
    boost::any& tag() noexcept { return tag_; }
    const boost::any& tag() const noexcept { return tag_; }

protected:
    Connection() = default;

private:
    Delegate* delegate_ = nullptr;  // not owned
    boost::any tag_;
};

}  // namespace bw::bm::ipc
