#pragma once
// A plug-in as the tests play it: a client of the plug-in pipe layer in this process, and the
// child-process plug-in (BM_TEST_CHILD "plugin_child") built on it.
//
//     PluginServerTestClient plugin;
//     ASSERT_FALSE(plugin.connect());
//     plugin.send(R"({"header":{"recipient":"tray"},"body":{"command":"uilaunch"}})");
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "support/TestSupport.h"

namespace bw::test {

class PluginServerTestClient {
public:
    PluginServerTestClient();
    // A client of another plug-in pipe of "com.bw.core" ("ui.socket": the user-interface program's).
    explicit PluginServerTestClient(const std::string& socketName);
    ~PluginServerTestClient();
    PluginServerTestClient(const PluginServerTestClient&) = delete;
    PluginServerTestClient& operator=(const PluginServerTestClient&) = delete;

    // Connects to the plug-in pipe (the tray agent's unless named); waits for the result.
    std::error_code connect();
    // Sends one frame and waits until it was written.
    std::error_code send(const std::string& payload);
    // Waits until `count` frames arrived.
    bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<std::string> messages() const;
    // Waits until the server ended the connection.
    bool waitForDisconnection(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A plug-in in a child process: "plugin_child" with args
//   <folder> [--socket NAME] [--wait-event] [--read N] [--no-read | --shut-read] [--keep-sending]
//            [frame payload...]
// --socket names the pipe ("tray.socket" unless given; the event is "com.bw.core-" NAME).
// With --wait-event it first creates the event "com.bw.core-tray.socket" and writes
// <folder>/waiting, then waits for the event (exit 3 when it never comes). It connects (exit 4 on
// failure), writes <folder>/connected, sends the payloads, and then: with --read N waits for N
// frames and writes them, one per line, to <folder>/received, exit 0; otherwise it stays
// connected (never reading with --no-read; with --shut-read its socket no longer takes data, so a
// write to it fails with EPIPE) until it is killed. With --keep-sending it sends the payloads
// over and over until the server ends the connection, then exits 0.
ChildProcess spawnPluginChild(const std::filesystem::path& folder, const std::vector<std::string>& args);

}  // namespace bw::test
