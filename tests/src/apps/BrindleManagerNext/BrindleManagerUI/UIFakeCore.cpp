#include "UIFakeCore.h"

#include <chrono>
#include <future>
#include <stdexcept>

#include "platform/MessageQueue.h"

namespace bw::test {

namespace bmipc = bw::bm::ipc;

UIFakeCore::UIFakeCore() {
    thread_ = std::thread([this] {
        BW::Winsupport::WinRunLoop loop;
        try {
            auto created = bmipc::Listener::create("BrindleManager.TrayAgent", this);
            listener_ = std::move(created.second);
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
        throw std::runtime_error("fake core: " + startError_);
    }
}

UIFakeCore::~UIFakeCore() {
    poster_.post([] { bw::platform::postQuitMessage(0); });
    thread_.join();
}

template <class F>
auto UIFakeCore::onLoop(F&& f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    if (!poster_.post([&task] { task(); })) throw std::runtime_error("fake core: the loop has ended");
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
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [this] { return connected_; })) return false;
    }
    return onLoop([this, &bytes] {
        return connection_ != nullptr && connection_->send(bytes.data(), static_cast<unsigned>(bytes.size()));
    });
}

void UIFakeCore::closeAll() {
    onLoop([this] {
        connection_ = nullptr;
        listener_.reset();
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
