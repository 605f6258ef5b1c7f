#include "BrindleManagerNext/BrindleManagerUI/UIPluginServer.h"

#include <pthread.h>
#include <signal.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

#include "BrindleManagerNext/BrindleManagerUI/WebInterfaceUI.h"
#include "bmcore/logging/Log.h"
#include "common/Mutex.h"
#include "uvcomms/PipeNames.h"
#include "uvcomms/ServerFlag.h"
#include "uvcomms/frames/Requests.h"
#include "uvcomms/pluginmessages/PluginMessages.h"

namespace bw::bm {

namespace {

void uiPluginServerLine(const std::string& text) { LOG(warning) << "[Plugin UI Server] " << text; }

// One sendMessage call, shared by its writes: the report is made when the last write has ended.
class UIPluginSend {
public:
    UIPluginSend(std::size_t clientCount, PluginServer::Completion completion)
            : total_(clientCount), outstanding_(clientCount), completion_(std::move(completion)) {}

    void writeEnded(std::error_code error) {
        bw::MutexLock lock(mutex_);
        if (error) {
            ++failed_;
            LOG(warning) << "[Plugin UI Server] A write to a plug-in failed: " << error.message();
        }
        if (--outstanding_ != 0) return;
        entities::SendReport report;
        report.mSuccess = failed_ == 0;
        report.mUiCustomMessage =
            report.mSuccess
                ? "Ok"
                : fmt::format("Could not send message to {} of {} connected BWCore plugins", failed_, total_);
        auto completion = std::move(completion_);
        lock.unlock();
        if (completion) completion(std::move(report));
    }

private:
    bw::Mutex mutex_;
    const std::size_t total_;
    std::size_t outstanding_ BM_GUARDED_BY(mutex_);
    std::size_t failed_ BM_GUARDED_BY(mutex_) = 0;
    PluginServer::Completion completion_ BM_GUARDED_BY(mutex_);
};

// libuv writes with plain write(2): a plug-in gone in the middle of a write would raise SIGPIPE
// and end the program. The loop thread inherits the mask of the thread that makes it, so it is
// made with SIGPIPE blocked and its writes fail with EPIPE instead.
class UIPipeSignalBlock {
public:
    UIPipeSignalBlock() {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous_);
    }
    ~UIPipeSignalBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    UIPipeSignalBlock(const UIPipeSignalBlock&) = delete;
    UIPipeSignalBlock& operator=(const UIPipeSignalBlock&) = delete;

private:
    sigset_t previous_;
};

std::unique_ptr<uvcomms::Piper> makeUIPluginPiper(uvcomms::PiperDelegate* delegate) {
    const UIPipeSignalBlock block;
    return std::make_unique<uvcomms::Piper>(delegate);
}

}  // namespace

PluginServer::PluginServer() : piper(makeUIPluginPiper(this)) {}

PluginServer::~PluginServer() {
    // No callback starts from here on; one running now ends before teardown goes on.
    shuttingDown = true;
    { const bw::MutexLock lock(callbackLock); }
    {
        bw::MutexLock lock(startLock);
        for (auto& task : startTasks)
            if (task.valid()) task.wait();
    }
    // Joins the loop thread: no delegate call comes after this line. Writes still running end
    // here (cancelled), so their sends report the failures.
    piper.reset();
    bw::MutexLock lock(clientLock);
    clients.clear();
}

void PluginServer::start() {
    bw::MutexLock lock(startLock);
    startTasks.push_back(std::async(std::launch::async, [this] { return startListening(); }));
}

std::error_code PluginServer::startListening() {
    std::string name;
    try {
        // Makes the private sub-folder of the namespace; the listen itself replaces a stale socket
        // file under its lock.
        name = uvcomms::makePipeName(kPluginUICoreName, kPluginUISocketName);
    } catch (const std::exception& e) {
        uiPluginServerLine(std::string("Cannot create the socket directory: ") + e.what());
        return std::make_error_code(std::errc::invalid_argument);
    }
    std::promise<std::pair<std::uint64_t, std::error_code>> promise;
    auto listened = promise.get_future();
    piper->post(
        std::make_unique<uvcomms::dt::ListenRequestImpl>(name, uvcomms::dt::promisingCallback(std::move(promise))));
    const std::error_code error = listened.get().second;
    if (error) {
        uiPluginServerLine("Cannot start listening: " + error.message());
        return error;
    }
    // Set for an instant: releases the plug-ins waiting on it; nobody finds it set later.
    uvcomms::ServerFlag flag(uvcomms::makeEventName(kPluginUICoreName, kPluginUISocketName));
    return {};
}

void PluginServer::addMessageCallback(MessageCallback callback) {
    bw::MutexLock lock(callbackLock);
    callbacks.push_back(std::move(callback));
}

void PluginServer::sendMessage(std::string text, Completion completion) {
    bw::MutexLock lock(clientLock);
    if (clients.empty()) {
        lock.unlock();
        entities::SendReport report;
        report.mUiCustomMessage = fmt::format("Could not send message to {} of {} connected BWCore plugins", 0, 0);
        if (completion) completion(std::move(report));
        return;
    }
    // Every write is made before any is posted: a text that cannot be a frame sends nothing.
    auto send = std::make_shared<UIPluginSend>(clients.size(), std::move(completion));
    std::vector<std::unique_ptr<uvcomms::dt::Request>> writes;
    writes.reserve(clients.size());
    for (const auto& client : clients) {
        writes.push_back(std::make_unique<uvcomms::dt::WriteRequestImpl>(
            client.first, text, [send](std::error_code error) { send->writeEnded(error); }));
    }
    for (auto& write : writes) piper->post(std::move(write));
}

void PluginServer::onConnected(std::uint64_t /*serverId*/, std::uint64_t clientId) {
    bw::MutexLock lock(clientLock);
    clients[clientId] = "my id";
}

void PluginServer::onMessage(std::uint64_t /*clientId*/, uvcomms::FrameReader& reader) {
    auto [text, state] = reader.takeMessage();
    if (state != uvcomms::FrameReader::kWhole) return;
    try {
        const nlohmann::json message = plugin_messages::parse(text);
        bw::MutexLock lock(callbackLock);
        if (shuttingDown) return;
        for (auto& callback : callbacks)
            if (callback) callback(message);
    } catch (const std::exception& e) {
        uiPluginServerLine(std::string("Exception: ") + e.what());
    }
}

void PluginServer::onDisconnected(std::uint64_t clientId, std::error_code /*error*/) {
    if (shuttingDown) return;
    bw::MutexLock lock(clientLock);
    clients.erase(clientId);
}

}  // namespace bw::bm
