/*
 * Accepts plug-in connections on a local pipe, passes each whole JSON message to one registered
 * callback and broadcasts text to the connected clients. The Piper made here calls back into
 * onConnected, onMessage and onDisconnected, which keep the client set up to date and hand values
 * on through deliver. Separate locks cover the start tasks, the callbacks and the client set, and
 * the connection handlers let go of the client set before they take the callback lock. The
 * destructor depends on a fixed order: silence the callbacks, finish the start tasks, then end the
 * loop.
 */
#include "BrindleManagerNext/BrindleManager/PluginServer.h"

#include <pthread.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

#include "bmcore/logging/Log.h"
#include "uvcomms/PipeNames.h"
#include "uvcomms/ServerFlag.h"
#include "uvcomms/frames/Requests.h"
#include "uvcomms/pluginmessages/PluginMessages.h"

namespace bw::bm::tray_agent {

namespace {

// What one sendMessage call shares with its writes.
struct PluginSendRecord {
    // Held while a finished write updates the counters, and released before the completion is
    // called.
    std::mutex mutex;
    // Keeps the number of clients at the time of the send, so the final report can still name the
    // total.
    std::size_t posted = 0;
    std::size_t failed = 0;
    // Counts down from the number of writes; the write that brings it to zero is the one that
    // reports.
    std::size_t outstanding = 0;
    PluginServer::Completion completion;
};

std::string pluginSendReport(std::size_t failed, std::size_t posted) {
    return "Could not send message to " + std::to_string(failed) + " of " + std::to_string(posted) +
           " connected BWCore plugins";
}

// libuv writes with plain write(2): a plug-in gone in the middle of a write would raise SIGPIPE and
// end the program. The loop thread takes the mask of the thread that makes it, so it keeps SIGPIPE
// blocked and its writes fail with EPIPE instead.
std::unique_ptr<uvcomms::Piper> makePluginPiper(uvcomms::PiperDelegate* delegate) {
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // Adds SIGPIPE to the caller's mask and saves the old mask, so the other signals keep their
    // state.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    try {
        auto piper = std::make_unique<uvcomms::Piper>(delegate);
        // The loop thread has taken its mask by now, so the caller can have its own back.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return piper;
    } catch (...) {
        // A failed construction must not leave the calling thread with SIGPIPE blocked.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
}

}  // namespace

bool isAssetUpdateCheck(const nlohmann::json& message) { return plugin_messages::isAssetUpdateCheck(message); }

// piper is the first member and is built before the locks and the client set; this relies on no
// delegate call coming before a listen request is posted.
PluginServer::PluginServer() : piper(makePluginPiper(this)) {}

PluginServer::~PluginServer() {
    {
        // Taken so that a callback running now finishes before teardown goes on, and none starts after.
        bw::MutexLock lock(callbackMutex);
        // The flag is atomic because the delegate operations and the write callbacks also read it
        // without this lock.
        shuttingDown = true;
    }
    {
        bw::MutexLock lock(startMutex);
        // A start task may still be waiting for the answer to its listen request, so the tasks are
        // finished while the pipe loop is still running.
        for (auto& task : startTasks)
            if (task.valid()) task.get();
    }
    // Joins the loop thread: no delegate call comes after this line.
    piper.reset();
}

// This and the setters below accept an empty callable, which switches that route off because
// deliver skips it.
void PluginServer::setUiLaunchCallback(Callback callback) {
    bw::MutexLock lock(callbackMutex);
    uiLaunchCallback = std::move(callback);
}
void PluginServer::setUiShutdownCallback(Callback callback) {
    bw::MutexLock lock(callbackMutex);
    uiShutdownCallback = std::move(callback);
}
void PluginServer::setUiMessageCallback(Callback callback) {
    bw::MutexLock lock(callbackMutex);
    uiMessageCallback = std::move(callback);
}
void PluginServer::setNavigationRequestCallback(Callback callback) {
    bw::MutexLock lock(callbackMutex);
    navigationRequestCallback = std::move(callback);
}
void PluginServer::setConnectedCallback(Callback callback) {
    bw::MutexLock lock(callbackMutex);
    connectedCallback = std::move(callback);
}
void PluginServer::setDisconnectedCallback(Callback callback) {
    bw::MutexLock lock(callbackMutex);
    disconnectedCallback = std::move(callback);
}
void PluginServer::setAssetUpdateCheckCallback(Callback callback) {
    bw::MutexLock lock(callbackMutex);
    assetUpdateCheckCallback = std::move(callback);
}
void PluginServer::setTrayMessageCallback(Callback callback) {
    bw::MutexLock lock(callbackMutex);
    trayMessageCallback = std::move(callback);
}

void PluginServer::clearTrayMessageCallback() {
    bw::MutexLock lock(callbackMutex);
    // Messages routed to the tray are still parsed after this, then dropped by deliver.
    trayMessageCallback = nullptr;
}

void PluginServer::start() {
    bw::MutexLock lock(startMutex);
    // The future is stored because one returned by std::async waits for its task when destroyed;
    // dropping it here would make start block.
    startTasks.push_back(std::async(std::launch::async, [this] { return startListening(); }));
}

std::error_code PluginServer::startListening() {
    std::string name;
    try {
        // Makes the private sub-folder; the listen replaces a stale socket under its lock.
        name = uvcomms::makePipeName(kPluginCoreName, kPluginTraySocketName);
    } catch (const std::exception& e) {
        LOG(error) << "[Plugin Tray Server] Cannot start listening: " << e.what();
        // The caller gets this one code whatever went wrong with the name; the actual reason is
        // only in the log.
        return std::make_error_code(std::errc::invalid_argument);
    }
    // The listen request answers through a callback, and the promise turns that answer into a
    // blocking wait for this thread.
    std::promise<std::pair<std::uint64_t, std::error_code>> promise;
    auto listened = promise.get_future();
    piper->post(
        std::make_unique<uvcomms::dt::ListenRequestImpl>(name, uvcomms::dt::promisingCallback(std::move(promise))));
    const std::error_code error = listened.get().second;
    if (error) {
        LOG(error) << "[Plugin Tray Server] Cannot start listening: " << error.message();
        return error;
    }
    // Set for an instant: releases the plug-ins waiting on it; nobody finds it set later.
    uvcomms::ServerFlag flag(uvcomms::makeEventName(kPluginCoreName, kPluginTraySocketName));
    return {};
}

void PluginServer::sendMessage(const std::string& text, Completion completion) {
    bw::MutexLock lock(connectionMutex);
    if (clients.empty()) {
        // Runs before sendMessage returns, with connectionMutex still held, and reports "0 of 0".
        if (completion) completion(false, pluginSendReport(0, 0));
        return;
    }
    // Checked before anything is posted, so a text that is refused reaches no client instead of
    // some of them. It comes after the empty check, so with nobody connected a bad text gives a
    // false result and no exception.
    uvcomms::dt::checkPayloadLength(text.size());
    // Shared by the write callbacks, which keep it alive after sendMessage has returned.
    auto record = std::make_shared<PluginSendRecord>();
    record->posted = clients.size();
    // Set to the full number before the first post; counting up inside the loop could let an early
    // write reach zero while others are still to be posted.
    record->outstanding = clients.size();
    record->completion = std::move(completion);
    // connectionMutex is held through the loop, so the set cannot change between the count above
    // and the last post.
    for (const std::int64_t client : clients) {
        auto request = std::make_unique<uvcomms::dt::WriteRequestImpl>(
            static_cast<std::uint64_t>(client), text, [this, record](std::error_code error) {
                std::unique_lock recordLock(record->mutex);
                if (error) {
                    ++record->failed;
                    LOG(warning) << "[TRAY] A write to a plug-in failed: " << error.message();
                }
                // With three clients and one failed write, outstanding goes 3, 2, 1, 0, and the
                // last callback reports "1 of 3" whichever write failed.
                if (--record->outstanding != 0) return;
                const bool ok = record->failed == 0;
                const std::string report = ok ? "Ok" : pluginSendReport(record->failed, record->posted);
                // Moved out and called after the unlock, so the completion never runs under the
                // record's lock.
                auto done = std::move(record->completion);
                recordLock.unlock();
                if (done && !shuttingDown) done(ok, report);
            });
        piper->post(std::move(request));
    }
}

std::size_t PluginServer::connectedCount() {
    bw::MutexLock lock(connectionMutex);
    return clients.size();
}

void PluginServer::deliver(const Callback& callback, nlohmann::json value) {
    // Checked again here because the handlers test the flag before they hold callbackMutex, and
    // teardown may have begun while they waited for it.
    if (shuttingDown || !callback) return;
    callback(std::move(value));
}

void PluginServer::onConnected(std::uint64_t /*serverId*/, std::uint64_t clientId) {
    if (shuttingDown) return;
    {
        bw::MutexLock lock(connectionMutex);
        // Inserted before the callback runs, so a message sent in answer to the connection also
        // reaches the new client. The lock ends with this block, which lets the callback use
        // sendMessage.
        clients.insert(static_cast<std::int64_t>(clientId));
    }
    try {
        bw::MutexLock lock(callbackMutex);
        deliver(connectedCallback, nlohmann::json(static_cast<std::int64_t>(clientId)));
    } catch (const std::exception& e) {
        LOG(error) << "[Plugin Tray Server] Exception: " << e.what();
    }
}

void PluginServer::onMessage(std::uint64_t /*clientId*/, uvcomms::FrameReader& reader) {
    if (shuttingDown) return;
    try {
        auto [text, state] = reader.takeMessage();
        // Anything other than a whole message ends the call here, without parsing or logging.
        if (state != uvcomms::FrameReader::kWhole) return;
        // Parsed before the lock is taken, so a long or malformed text does not hold up the
        // setters.
        nlohmann::json message = plugin_messages::parse(text);
        // The member is read under the lock, so a setter running now is either before or after.
        bw::MutexLock lock(callbackMutex);
        const Callback* selected = nullptr;
        switch (plugin_messages::route(message)) {
            case plugin_messages::Rule::UILaunch: selected = &uiLaunchCallback; break;
            case plugin_messages::Rule::AssetUpdateCheck: selected = &assetUpdateCheckCallback; break;
            case plugin_messages::Rule::UIShutdown: selected = &uiShutdownCallback; break;
            case plugin_messages::Rule::NavigationRequest: selected = &navigationRequestCallback; break;
            case plugin_messages::Rule::AddressedToUI: selected = &uiMessageCallback; break;
            case plugin_messages::Rule::AddressedToTray: selected = &trayMessageCallback; break;
            // A message that matches no rule is dropped without a log line.
            case plugin_messages::Rule::None: return;
        }
        // The pointer refers to the member itself, not a copy, so the lock must stay held until
        // the callback returns.
        deliver(*selected, std::move(message));
    } catch (const std::exception& e) {
        LOG(error) << "[Plugin Tray Server] Exception: " << e.what();
    }
}

void PluginServer::onDisconnected(std::uint64_t clientId, std::error_code /*error*/) {
    if (shuttingDown) return;
    {
        bw::MutexLock lock(connectionMutex);
        clients.erase(static_cast<std::int64_t>(clientId));
        // Only the departure that empties the set is reported: with two clients, the first to
        // leave stops here and the second goes on to the callback.
        if (!clients.empty()) return;
    }
    try {
        bw::MutexLock lock(callbackMutex);
        // The 0 is a fixed value, not the id of the client that left.
        deliver(disconnectedCallback, nlohmann::json(0));
    } catch (const std::exception& e) {
        LOG(error) << "[Plugin Tray Server] Exception: " << e.what();
    }
}

}  // namespace bw::bm::tray_agent
