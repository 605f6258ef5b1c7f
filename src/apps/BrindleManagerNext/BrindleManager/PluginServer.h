#pragma once
// The core program's endpoint for the plug-ins inside the host applications: listens on the pipe
// "com.bw.core/tray.socket", keeps the connected plug-ins and hands every message to the one
// callback its routing selects; the callbacks do the work (TrayAgentAppPlugins.cpp).
//
//     PluginServer server;
//     server.setConnectedCallback([](nlohmann::json id) { ... });   // before start
//     server.start();                                               // returns at once
//     server.sendMessage(text, [](bool ok, const std::string& report) { ... });
//
// Threads: the pipe loop thread calls the delegate operations, the callbacks (under
// callbackMutex, so a callback must be short and must not call the setters) and the send
// completions. The setters and sendMessage may be called from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/Mutex.h"
#include "uvcomms/Piper.h"
#include "uvcomms/frames/FrameReader.h"

namespace bw::bm::tray_agent {

// The names the plug-ins find the server by.
inline constexpr const char* kPluginCoreName = "com.bw.core";
inline constexpr const char* kPluginTraySocketName = "tray.socket";

// body.command or body.type is the string "asset_update_check" (plug-ins send either); never throws.
bool isAssetUpdateCheck(const nlohmann::json& message);

class PluginServer final : public uvcomms::PiperDelegate {
public:
    using Callback = std::function<void(nlohmann::json)>;
    using Completion = std::function<void(bool success, const std::string& report)>;

    // Starts the pipe loop thread; nothing listens yet and no callback is set.
    PluginServer();
    // Stops delivery to the callbacks, waits for the start tasks, then stops and joins the pipe
    // loop (closing the connections without reporting them) before the callbacks go.
    ~PluginServer() override;
    PluginServer(const PluginServer&) = delete;
    PluginServer& operator=(const PluginServer&) = delete;

    // Each replaces the earlier callable under callbackMutex (waiting while a callback runs).
    void setUiLaunchCallback(Callback callback);
    void setUiShutdownCallback(Callback callback);
    void setUiMessageCallback(Callback callback);
    void setNavigationRequestCallback(Callback callback);
    void setConnectedCallback(Callback callback);
    void setDisconnectedCallback(Callback callback);
    void setAssetUpdateCheckCallback(Callback callback);
    void setTrayMessageCallback(Callback callback);
    void clearTrayMessageCallback();

    // Runs startListening on a thread of its own and returns at once.
    void start();
    // Listens on the pipe and pulses the event "com.bw.core-tray.socket" for the plug-ins waiting
    // on it. A failure is logged "[Plugin Tray Server] Cannot start listening: <text>" and
    // returned; the server then never has clients.
    std::error_code startListening();

    // Sends `text` as one frame to every connected plug-in; `completion` runs once, on the loop
    // thread, when the last write ended (at once, on this thread, when nobody is connected): true
    // and "Ok" when every write succeeded, else false and "Could not send message to F of N
    // connected BWCore plugins". Throws std::runtime_error for a text that cannot be one frame
    // (empty, too long) while a plug-in is connected; the completion then never runs. Once
    // teardown began no completion runs.
    void sendMessage(const std::string& text, Completion completion);

    // How many plug-ins are connected now.
    std::size_t connectedCount();

    // The pipe layer's delegate operations (loop thread).
    void onConnected(std::uint64_t serverId, std::uint64_t clientId) override;
    void onMessage(std::uint64_t clientId, uvcomms::FrameReader& reader) override;
    void onDisconnected(std::uint64_t clientId, std::error_code error) override;

private:
    // Calls `callback` (when set) with `value` unless teardown began.
    void deliver(const Callback& callback, nlohmann::json value) BM_REQUIRES(callbackMutex);

    std::unique_ptr<uvcomms::Piper> piper;
    bw::Mutex startMutex;
    std::vector<std::future<std::error_code>> startTasks BM_GUARDED_BY(startMutex);
    bw::Mutex callbackMutex;
    Callback trayMessageCallback BM_GUARDED_BY(callbackMutex);
    Callback uiLaunchCallback BM_GUARDED_BY(callbackMutex);
    Callback uiShutdownCallback BM_GUARDED_BY(callbackMutex);
    Callback uiMessageCallback BM_GUARDED_BY(callbackMutex);
    Callback navigationRequestCallback BM_GUARDED_BY(callbackMutex);
    Callback assetUpdateCheckCallback BM_GUARDED_BY(callbackMutex);
    Callback connectedCallback BM_GUARDED_BY(callbackMutex);
    Callback disconnectedCallback BM_GUARDED_BY(callbackMutex);
    bw::Mutex connectionMutex;
    std::set<std::int64_t> clients BM_GUARDED_BY(connectionMutex);
    // Per server: one server's end must not silence another's.
    std::atomic<bool> shuttingDown{false};
};

}  // namespace bw::bm::tray_agent
