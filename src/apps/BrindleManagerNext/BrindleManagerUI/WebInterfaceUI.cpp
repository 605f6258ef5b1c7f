#include "BrindleManagerNext/BrindleManagerUI/WebInterfaceUI.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "BrindleManagerNext/BrindleManagerUI/AppWindow.h"
#include "BrindleManagerNext/BrindleManagerUI/UIApplication.h"
#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/FileDialogs.h"
#include "bmcore/logging/Log.h"
#include "jcpp/tray/HostAppSetArgument.h"

namespace bw::bm {

namespace {

// Opens are started on one thread that lives while requests are queued (an injected launcher
// may wait there; xdg-open's end is awaited by the child watch): the UI thread never waits, and a
// page cannot start threads without bound. The queue owns that thread and joins it, at the latest
// when the program ends.
class OpenerQueue {
public:
    OpenerQueue() = default;
    OpenerQueue(const OpenerQueue&) = delete;
    OpenerQueue& operator=(const OpenerQueue&) = delete;

    ~OpenerQueue() {
        std::thread last;
        {
            std::lock_guard lock(mutex_);
            last = std::move(worker_);
        }
        if (last.joinable()) last.join();
    }

    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        if (running_) return;
        running_ = true;
        // A previous worker has left its loop and needs the lock no more: it ends at once.
        if (worker_.joinable()) worker_.join();
        worker_ = std::thread([this] { drain(); });
    }

private:
    void drain() {
        std::unique_lock lock(mutex_);
        while (!queue_.empty()) {
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
        running_ = false;
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;  // guarded by mutex_
    bool running_ = false;                     // guarded by mutex_
    std::thread worker_;                       // guarded by mutex_
};

OpenerQueue& openerQueue() {
    static OpenerQueue queue;
    return queue;
}

}  // namespace

namespace entities {
void to_json(nlohmann::json& json, const SendReport& report) {
    json = nlohmann::json{{"mSuccess", report.mSuccess}, {"mUiCustomMessage", report.mUiCustomMessage}};
}
}  // namespace entities

std::string WebInterfaceUIImpl::sampleMethod(std::string&& text) {
    LOG(debug) << "WEBINTERFACEUI SAMPLEMETHOD arg:" << text;
    std::reverse(text.begin(), text.end());
    return std::move(text);
}

platform::HWND WebInterfaceUIImpl::ownerWindow() const {
    AppWindow* window = application_ != nullptr ? application_->appWindow() : nullptr;
    return window != nullptr ? window->nativeHandle() : nullptr;
}

boost::optional<std::string> WebInterfaceUIImpl::showDirectoryPicker(boost::optional<std::string>&& defaultPath) {
    return fsdialogs::showDirectoryPicker(ownerWindow(), defaultPath);
}

std::vector<fsdialogs::FileInfo> WebInterfaceUIImpl::showFileDialog(const nlohmann::json& options) {
    return fsdialogs::showFileDialog(ownerWindow(), fsdialogs::readFileDialogOptions(options));
}

boost::future<bool> WebInterfaceUIImpl::openFilesystemBrowser(std::string&& path) {
    auto promise = std::make_shared<boost::promise<bool>>();
    boost::future<bool> opened = promise->get_future();
    openerQueue().post([promise, path = std::move(path)] {
        try {
            fsdialogs::openInShell(path, [promise](const std::string& failure) {
                if (failure.empty())
                    promise->set_value(true);
                else
                    promise->set_exception(boost::copy_exception(std::runtime_error(failure)));
            });
        } catch (...) {
            try {
                promise->set_exception(boost::current_exception());
            } catch (const boost::promise_already_satisfied&) {
                // Answered already: what failed after it changes nothing.
            }
        }
    });
    return opened;
}

// [plug-in server]
boost::future<entities::SendReport> WebInterfaceUIImpl::sendMessage(const nlohmann::json& message,
                                                                    std::shared_ptr<entities::HostAppInstanceSet>) {
    // On the UI thread, with no thread of its own: a page could otherwise start them without bound.
    try {
        const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return application_->sendMessageToPlugins(text);
    } catch (const std::exception& e) {
        return boost::make_exceptional_future<entities::SendReport>(std::runtime_error(e.what()));
    }
}

// The page may send it as a notification; nothing is done with it.
void WebInterfaceUIImpl::uiMessageReceived(const nlohmann::json&) {}
// [/plug-in server]

}  // namespace bw::bm

namespace bw::bm::jcpp {
void JCppTraits<bw::bm::WebInterfaceUI>::registerExports(jmeta::CppExportedObject<bw::bm::WebInterfaceUI>& exports) {
    using I = bw::bm::WebInterfaceUI;
    exports.addMethod("sampleMethod", &I::sampleMethod);
    exports.addMethod("showDirectoryPicker", &I::showDirectoryPicker);
    exports.addMethod("showFileDialog", &I::showFileDialog);
    exports.addMethod("openFilesystemBrowser", &I::openFilesystemBrowser);
    exports.addMethod("sendMessage", &I::sendMessage);
    exports.addNotification("uiMessageReceived", &I::uiMessageReceived);
}
}  // namespace bw::bm::jcpp
