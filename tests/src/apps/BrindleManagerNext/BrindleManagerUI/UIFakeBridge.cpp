/*
 * Answers a page's messages from a script on the listener's own loop thread, while the test's
 * threads read the recorded method names under the mutex. An arriving text is parsed, a method's
 * name is recorded and waiters are woken, and then the script's replies go out on the same
 * connection, one send for each text.
 */
#include "UIFakeBridge.h"

#include <algorithm>
#include <chrono>

namespace bw::test {

namespace bmipc = bw::bm::ipc;
using json = nlohmann::json;

UIFakeBridge::UIFakeBridge(std::string endpoint, Script script)
        : script_(std::move(script)), serving_(endpoint, this, "fake bridge") {}

UIFakeBridge::~UIFakeBridge() = default;

std::string UIFakeBridge::success(const json& message, const json& result) {
    return json{{"type", "success"}, {"uid", message.value("uid", json())}, {"result", result}}.dump();
}

std::vector<std::string> UIFakeBridge::methods() const {
    std::lock_guard lock(mutex_);
    return methods_;
}

bool UIFakeBridge::waitForMethod(const std::string& name, int count, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return std::count(methods_.begin(), methods_.end(), name) >= count; });
}

bool UIFakeBridge::ListenerConnectionAccepted(bmipc::Listener*, bmipc::Connection* connection) {
    connection->setDelegate(this);
    return true;
}

void UIFakeBridge::ConnectionMessageArrived(bmipc::Connection* connection, const char* data, unsigned size) {
    const json message = json::parse(std::string(data, size), nullptr, false);
    // With exceptions switched off, bad JSON parses to a discarded value, which is not an object,
    // so such a message gets neither a record nor a reply.
    if (!message.is_object()) return;
    if (message.value("type", std::string()) == "method") {
        {
            // Recorded before the script runs, so a waiter may wake before the reply has been
            // sent.
            std::lock_guard lock(mutex_);
            methods_.push_back(message.value("name", std::string()));
        }
        changed_.notify_all();
    }
    for (const auto& reply : script_(message)) connection->send(reply.data(), static_cast<unsigned>(reply.size()));
}

}  // namespace bw::test
