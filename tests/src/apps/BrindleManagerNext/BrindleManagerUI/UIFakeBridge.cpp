#include "UIFakeBridge.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "platform/MessageQueue.h"

namespace bw::test {

namespace bmipc = bw::bm::ipc;
using json = nlohmann::json;

UIFakeBridge::UIFakeBridge(std::string endpoint, Script script) : script_(std::move(script)) {
    thread_ = std::thread([this, endpoint] {
        BW::Winsupport::WinRunLoop loop;
        try {
            listener_ = bmipc::Listener::create(endpoint, this).second;
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex_);
            startError_ = e.what();
        }
        {
            std::lock_guard lock(mutex_);
            poster_ = loop.poster();
            started_ = true;
        }
        changed_.notify_all();
        if (listener_) loop.run();
        listener_.reset();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
    if (!startError_.empty()) {
        lock.unlock();
        thread_.join();
        throw std::runtime_error("fake bridge: " + startError_);
    }
}

UIFakeBridge::~UIFakeBridge() {
    poster_.post([] { bw::platform::postQuitMessage(0); });
    thread_.join();
}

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
    if (!message.is_object()) return;
    if (message.value("type", std::string()) == "method") {
        {
            std::lock_guard lock(mutex_);
            methods_.push_back(message.value("name", std::string()));
        }
        changed_.notify_all();
    }
    for (const auto& reply : script_(message)) connection->send(reply.data(), static_cast<unsigned>(reply.size()));
}

}  // namespace bw::test
