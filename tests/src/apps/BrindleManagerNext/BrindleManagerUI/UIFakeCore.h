#pragma once
// A stand-in for the core program on BrindleManager.TrayAgent: a thread with its own run loop that
// accepts the user-interface program's connection, records every message it receives and sends
// the bytes a test gives it.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "UIListenerThread.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"
#include "ipc/messages/Messages.h"

namespace bw::test {

// The core program's request_exit spoiled two ways, with the error its reader gives for each: an
// unknown version ("unsupported version") and a message cut short ("input stream error").
struct UIBadCoreMessage {
    std::string name;
    std::vector<char> bytes;
    std::string error;
};
std::vector<UIBadCoreMessage> badCoreMessages();

class UIFakeCore : public bw::bm::ipc::Listener::Delegate, public bw::bm::ipc::Connection::Delegate {
public:
    // Listens before it returns; throws when the endpoint cannot be made.
    UIFakeCore();
    ~UIFakeCore() override;

    // The `index`-th message received (0 first), or nothing when none came in time.
    std::optional<std::vector<char>> message(std::size_t index, int timeoutMs = 30000);
    // Sends on the accepted connection (waits for it); false when there is none or the send failed.
    bool send(std::vector<char> bytes);
    bool send(const bw::bm::ipc::messages_uiapp::Message& message) {
        return send(bw::bm::ipc::messages_uiapp::encode(message));
    }
    // Closes every connection and stops listening, as a core program that ends.
    void closeAll();
    // Whether the peer closed the connection.
    bool waitPeerClosed(int timeoutMs = 30000);

    bool ListenerConnectionAccepted(bw::bm::ipc::Listener*, bw::bm::ipc::Connection* connection) override;
    void ListenerClosed(bw::bm::ipc::Listener*, bw::bm::ipc::Connection*) override;
    void ConnectionMessageArrived(bw::bm::ipc::Connection*, const char* data, unsigned size) override;
    void ConnectionClosed(bw::bm::ipc::Connection*) override;

private:
    template <class F>
    auto onLoop(F&& f) -> decltype(f());

    bw::bm::ipc::Connection* connection_ = nullptr;  // loop thread only

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<char>> received_;
    bool connected_ = false;
    bool peerClosed_ = false;
    UIListenerThread serving_;  // last: its thread calls the members above, and ends first
};

}  // namespace bw::test
