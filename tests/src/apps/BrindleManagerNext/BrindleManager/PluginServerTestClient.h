#pragma once
// A plug-in as the tests play it: a client of the plug-in pipe layer in this process, and the
// child-process plug-in (BM_TEST_CHILD "plugin_child") built on it.
//
//     PluginServerTestClient plugin;
//     ASSERT_FALSE(plugin.connect());
//     plugin.send(R"({"header":{"recipient":"tray"},"body":{"command":"uilaunch"}})");
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "support/TestSupport.h"
#include "uvcomms/Piper.h"

namespace bw::test {

class PluginServerTestClient final : public bm::uvcomms::PiperDelegate {
public:
    PluginServerTestClient();
    ~PluginServerTestClient() override;

    // Connects to the tray agent's plug-in pipe; waits for the result.
    std::error_code connect();
    // Sends one frame and waits until it was written.
    std::error_code send(const std::string& payload);
    // Sends one frame without waiting.
    void post(const std::string& payload);
    // Waits until `count` frames arrived.
    bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<std::string> messages() const;
    // Waits until the server ended the connection.
    bool waitForDisconnection(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    void onConnected(std::uint64_t, std::uint64_t) override {}
    void onMessage(std::uint64_t connectionId, bm::uvcomms::FrameReader& reader) override;
    void onDisconnected(std::uint64_t connectionId, std::error_code error) override;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;
    bool disconnected_ = false;
    std::uint64_t id_ = 0;
    std::unique_ptr<bm::uvcomms::Piper> piper_;
};

// A plug-in in a child process: "plugin_child" with args
//   <folder> [--wait-event] [--read N] [--no-read | --shut-read] [frame payload...]
// With --wait-event it first creates the event "com.bw.core-tray.socket" and writes
// <folder>/waiting, then waits for the event (exit 3 when it never comes). It connects (exit 4 on
// failure), writes <folder>/connected, sends the payloads, and then: with --read N waits for N
// frames and writes them, one per line, to <folder>/received, exit 0; otherwise it stays
// connected (never reading with --no-read; with --shut-read its socket no longer takes data, so a
// write to it fails with EPIPE) until it is killed.
ChildProcess spawnPluginChild(const std::filesystem::path& folder, const std::vector<std::string>& args);

}  // namespace bw::test
