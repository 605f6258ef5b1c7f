#pragma once
// The listener over a Unix stream socket. The listening socket and every kept connection share
// one readiness handle, so a listener takes one slot of its thread's run loop however many
// clients it serves.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "ipc/ConnectionWin.h"
#include "ipc/Listener.h"
#include "platform/UnixSocket.h"

namespace bw::bm::ipc {

class ListenerWin final : public Listener {
public:
    // Binds `name` and starts accepting on the calling thread's run loop (see Listener::create).
    ListenerWin(const std::string& name, Listener::Delegate* delegate);
    ~ListenerWin() override;

    const std::list<std::unique_ptr<Connection>>& connections() const override { return connections_; }
    const std::string& name() const noexcept { return name_; }

    // A kept connection has ended: tells the delegate, then removes and destroys the connection.
    void onConnectionClosed(ConnectionWin* connection, int error);

private:
    struct Guard;
    void dispatch();
    void acceptClients();
    void pauseAccepting(int error);
    void removeConnection(ConnectionWin* connection);

    std::string name_;
    Listener::Delegate* delegate_;  // not owned
    bw::platform::ListeningSocket socket_;
    std::shared_ptr<bw::platform::SocketReadiness> readiness_;
    bw::platform::HANDLE handle_ = nullptr;
    std::shared_ptr<Guard> guard_;

    // All owner thread.
    std::list<std::unique_ptr<Connection>> connections_;
    std::unordered_map<std::uint64_t, ConnectionWin*> byToken_;
    std::uint64_t nextToken_ = 16;
    bool acceptPaused_ = false;
};

}  // namespace bw::bm::ipc
