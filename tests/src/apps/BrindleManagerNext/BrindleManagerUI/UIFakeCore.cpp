/*
 * Plays the peer of the user-interface program with its state split in two: the connection pointer
 * belongs to the loop thread, while the received messages and the two flags are shared under the
 * mutex. The delegate callbacks fill the shared part and wake waiting tests. Sending and closing
 * go the other way: they are posted to the loop thread and waited for.
 */
#include "UIFakeCore.h"

#include <chrono>
#include <future>
#include <stdexcept>

namespace bw::test {

namespace bmipc = bw::bm::ipc;

std::vector<UIBadCoreMessage> badCoreMessages() {
    const std::vector<char> exitMessage =
        bw::bm::ipc::messages_uiapp::encode(bw::bm::ipc::messages_uiapp::request_exit{5});
    std::vector<char> index8 = exitMessage;
    // Only this byte differs from the valid message, so the expected error can come from nothing
    // else.
    index8[9] = 8;
    return {{"index 8", index8, "unsupported version"},
            {"short message", std::vector<char>(exitMessage.begin(), exitMessage.end() - 2), "input stream error"}};
}

UIFakeCore::UIFakeCore() : serving_("BrindleManager.TrayAgent", this, "fake core") {}

UIFakeCore::~UIFakeCore() = default;

template <class F>
auto UIFakeCore::onLoop(F&& f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    // The task can be captured by reference because result.get() keeps this frame alive until it
    // has run. An exception thrown by f comes back through the future.
    if (!serving_.post([&task] { task(); })) throw std::runtime_error("fake core: the loop has ended");
    return result.get();
}

std::optional<std::vector<char>> UIFakeCore::message(std::size_t index, int timeoutMs) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() > index; }))
        return std::nullopt;
    return received_[index];
}

bool UIFakeCore::send(std::vector<char> bytes) {
    {
        std::unique_lock lock(mutex_);
        // connected_ is not reset when a connection ends, so this wait covers only the first
        // accept; the null check on the loop thread catches a connection that has gone since.
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [this] { return connected_; })) return false;
    }
    return onLoop([this, &bytes] {
        return connection_ != nullptr && connection_->send(bytes.data(), static_cast<unsigned>(bytes.size()));
    });
}

void UIFakeCore::closeAll() {
    onLoop([this] {
        // Cleared before the listener goes, so a later send finds null and returns false.
        connection_ = nullptr;
        serving_.closeListener();
    });
}

bool UIFakeCore::waitPeerClosed(int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return peerClosed_; });
}

bool UIFakeCore::ListenerConnectionAccepted(bmipc::Listener*, bmipc::Connection* connection) {
    connection->setDelegate(this);
    connection_ = connection;
    {
        std::lock_guard lock(mutex_);
        connected_ = true;
    }
    changed_.notify_all();
    return true;
}

void UIFakeCore::ListenerClosed(bmipc::Listener*, bmipc::Connection* connection) {
    if (connection == connection_) connection_ = nullptr;
}

void UIFakeCore::ConnectionMessageArrived(bmipc::Connection*, const char* data, unsigned size) {
    {
        std::lock_guard lock(mutex_);
        received_.emplace_back(data, data + size);
    }
    changed_.notify_all();
}

void UIFakeCore::ConnectionClosed(bmipc::Connection*) {
    {
        std::lock_guard lock(mutex_);
        peerClosed_ = true;
    }
    changed_.notify_all();
}

}  // namespace bw::test
