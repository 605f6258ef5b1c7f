#pragma once
// The user-interface program's endpoint for the plug-ins inside the host applications: listens on
// the pipe "com.bw.core/ui.socket" while the page is up, hands every plug-in message to the
// registered callbacks and writes the page's texts to every connected plug-in.
//
//     auto server = std::make_shared<PluginServer>();
//     server->addMessageCallback([](const nlohmann::json& message) { ... });
//     server->start();                                                // returns at once
//     server->sendMessage(text, [](entities::SendReport report) { ... });
//
// Threads: the pipe layer's loop thread calls the delegate operations, the callbacks (under
// callbackLock) and the send completions; start, addMessageCallback and sendMessage may be called
// from any thread. Failures are written to standard error and to the log ("[Plugin UI Server]").
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/Mutex.h"
#include "common/UniqueFunction.h"
#include "uvcomms/Piper.h"
#include "uvcomms/frames/FrameReader.h"

namespace bw::bm {

namespace entities {
struct SendReport;
}

// The names the plug-ins find the server by.
inline constexpr const char* kPluginUICoreName = "com.bw.core";
inline constexpr const char* kPluginUISocketName = "ui.socket";

class PluginServer : public uvcomms::PiperDelegate {
public:
    using MessageCallback = functional::unique_function<void(const nlohmann::json&)>;
    using Completion = functional::unique_function<void(entities::SendReport)>;

    // Starts the pipe layer's loop thread; nothing listens yet. Throws what the pipe layer throws.
    PluginServer();
    // Stops every callback (one running now finishes first), waits for the start tasks, then stops
    // and joins the pipe layer before the tables go: no callback runs once this began.
    ~PluginServer() override;
    PluginServer(const PluginServer&) = delete;
    PluginServer& operator=(const PluginServer&) = delete;

    // Runs startListening as a task of its own and returns at once.
    void start();
    // Listens on the pipe and pulses the event "com.bw.core-ui.socket" for the plug-ins waiting on
    // it. A failure is written as "[Plugin UI Server] Cannot start listening: <text>" and returned.
    std::error_code startListening();

    // Appended to the callbacks, which are called in order of registration for each message.
    void addMessageCallback(MessageCallback callback);

    // Writes `text` as one frame to every connected plug-in, in order of their ids. `completion`
    // runs once with the report when every write has ended (on the loop thread): true and "Ok" when
    // each succeeded, else false and "Could not send message to F of N connected BWCore plugins".
    // With no plug-in connected it runs at once, on this thread, with 0 of 0. A text that cannot be
    // one frame (empty, over the frame cap) while a plug-in is connected throws std::runtime_error
    // before anything is written; the completion is then never called.
    void sendMessage(std::string text, Completion completion);

    // The pipe layer's delegate operations (loop thread).
    void onConnected(std::uint64_t serverId, std::uint64_t clientId) override;
    void onMessage(std::uint64_t clientId, uvcomms::FrameReader& reader) override;
    void onDisconnected(std::uint64_t clientId, std::error_code error) override;

private:
    std::unique_ptr<uvcomms::Piper> piper;
    bw::Mutex startLock;
    std::vector<std::future<std::error_code>> startTasks BM_GUARDED_BY(startLock);
    bw::Mutex callbackLock;
    std::vector<MessageCallback> callbacks BM_GUARDED_BY(callbackLock);
    bw::Mutex clientLock;
    std::map<std::uint64_t, std::string> clients BM_GUARDED_BY(clientLock);
    // Set first by the destructor, never cleared; read under callbackLock before each delivery.
    std::atomic<bool> shuttingDown{false};
};

}  // namespace bw::bm
