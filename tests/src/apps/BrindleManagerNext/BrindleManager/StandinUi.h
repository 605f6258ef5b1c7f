#pragma once
// The stand-in user-interface program (tools/standin-ui) as tests use it: placing it as
// `BrindleManagerUI` beside a program under test, steering it through its control file and
// reading its log. Both files are in HOME, which is the test's sandbox.
//
//     const auto program = placeWithStandinUi(BM_TRAY_AGENT_PROGRAM, makeTempDir("programs"));
//     writeStandinUiControl({.ignoreRequestExit = true});
//     auto started = waitForStandinUiEntry([](const auto& e) { return e["event"] == "started"; });
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace bw::test {

// The name the core program starts beside itself.
inline constexpr const char* kStandinUiFileName = "BrindleManagerUI";

// The built stand-in.
std::filesystem::path standinUiProgram();

// Puts `program` into `folder` under its own name (a hard link, else a copy) with the stand-in
// beside it as BrindleManagerUI (unless `withStandin` is false); returns the placed program.
std::filesystem::path placeWithStandinUi(const std::filesystem::path& program, const std::filesystem::path& folder,
                                         bool withStandin = true);

// What the next stand-in to start does differently (read at each start).
struct StandinUiControl {
    std::optional<bool> requestOpenInBrowser;  // sends request_open_in_browser after ui_started
    bool ignoreRequestExit = false;            // stays after request_exit and after the pipe closes
    bool ignoreSigterm = false;                // only SIGKILL ends it
    bool crashAfterConnect = false;            // aborts once connected, before ui_started
    bool neverConnect = false;                 // waits for a signal without connecting
    bool sendUndecodable = false;              // sends bytes that are no message instead of ui_started
    std::string connectGate;                   // a FIFO: connects once the test opens it for writing
    std::string failWith;                      // once connected, says this as ui_failed and ends with failExitCode
    int failExitCode = 1;
};
// Writes HOME/standin-ui.json; an all-default control removes it.
void writeStandinUiControl(const StandinUiControl& control);

// HOME/standin-ui.log: one JSON object a line, each with "event" and "pid". Events: "started"
// (argv, loggroup, disable_gpu, config_base64, config = the decoded text, unknown, fds = the open
// descriptors it was given, each {fd, target}), "connected",
// "connect_failed" (error), "waiting", "crash", "message" (type and the message's fields),
// "disconnected", "exit" (code).
std::filesystem::path standinUiLogPath();
// Every entry so far (a torn last line is left out).
std::vector<nlohmann::json> readStandinUiLog();
// The entries for which `match` holds.
std::vector<nlohmann::json> standinUiEntries(const std::function<bool(const nlohmann::json&)>& match);
// Waits until `count` entries match; returns the count-th of them, nullopt on time-out.
std::optional<nlohmann::json> waitForStandinUiEntry(const std::function<bool(const nlohmann::json&)>& match,
                                                    std::size_t count = 1,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Matchers: an event, and a received message of a type.
std::function<bool(const nlohmann::json&)> standinUiEvent(const std::string& event);
std::function<bool(const nlohmann::json&)> standinUiMessage(const std::string& type);

}  // namespace bw::test
