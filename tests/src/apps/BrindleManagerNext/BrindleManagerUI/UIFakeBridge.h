#pragma once
// A stand-in for a bridge server (the core program's BrindleManagerBridge.Main): a thread with its
// own run loop that accepts the page's connections, answers each message by a script and records
// every method name it was asked for.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "UIListenerThread.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"

namespace bw::test {

class UIFakeBridge : public bw::bm::ipc::Listener::Delegate, public bw::bm::ipc::Connection::Delegate {
public:
    // The texts to send back for one message of the page (runs on the bridge's thread).
    using Script = std::function<std::vector<std::string>(const nlohmann::json& message)>;
    // Listens on `endpoint` before it returns; throws when it cannot.
    UIFakeBridge(std::string endpoint, Script script);
    ~UIFakeBridge() override;

    // A reply text for `message` ("success" with `result`).
    static std::string success(const nlohmann::json& message, const nlohmann::json& result);

    // The method names asked for so far, in order.
    std::vector<std::string> methods() const;
    // Waits until `name` was asked for `count` times; false on time-out.
    bool waitForMethod(const std::string& name, int count = 1, int timeoutMs = 90000) const;

    bool ListenerConnectionAccepted(bw::bm::ipc::Listener*, bw::bm::ipc::Connection* connection) override;
    void ListenerClosed(bw::bm::ipc::Listener*, bw::bm::ipc::Connection*) override {}
    void ConnectionMessageArrived(bw::bm::ipc::Connection* connection, const char* data, unsigned size) override;
    void ConnectionClosed(bw::bm::ipc::Connection*) override {}

private:
    Script script_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> methods_;
    UIListenerThread serving_;  // last: its thread calls the members above, and ends first
};

}  // namespace bw::test
