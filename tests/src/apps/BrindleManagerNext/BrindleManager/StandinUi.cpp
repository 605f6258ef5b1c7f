#include "StandinUi.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/TestSupport.h"

namespace bw::test {

namespace {

std::filesystem::path standinUiHomeFolder() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw std::runtime_error("HOME is not set");
    return home;
}

// Replaces whatever is at `to`. The old entry goes first because a hard link cannot be made over
// an existing name. Where linking fails, for instance across file systems, the file is copied, and
// a failure of that copy throws.
void linkOrCopyForStandinUi(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::remove(to, ec);
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

std::filesystem::path standinUiProgram() { return BM_STANDIN_UI_PROGRAM; }

std::filesystem::path placeWithStandinUi(const std::filesystem::path& program, const std::filesystem::path& folder,
                                         bool withStandin) {
    std::filesystem::create_directories(folder);
    const auto placed = folder / program.filename();
    linkOrCopyForStandinUi(program, placed);
    if (withStandin) linkOrCopyForStandinUi(standinUiProgram(), folder / kStandinUiFileName);
    return placed;
}

// Just the settings that differ from their defaults are written. With failWith "x" and
// failExitCode 3 the file holds {"fail_with":"x","fail_exit_code":3}.
void writeStandinUiControl(const StandinUiControl& control) {
    const auto path = standinUiHomeFolder() / "standin-ui.json";
    nlohmann::json doc = nlohmann::json::object();
    // An optional, so an explicit false is written too and stays distinct from not set.
    if (control.requestOpenInBrowser) doc["request_open_in_browser"] = *control.requestOpenInBrowser;
    if (control.ignoreRequestExit) doc["ignore_request_exit"] = true;
    if (control.ignoreSigterm) doc["ignore_sigterm"] = true;
    if (control.crashAfterConnect) doc["crash_after_connect"] = true;
    if (control.neverConnect) doc["never_connect"] = true;
    if (!control.connectGate.empty()) doc["connect_gate"] = control.connectGate;
    if (control.sendUndecodable) doc["send_undecodable"] = true;
    if (!control.failWith.empty()) doc["fail_with"] = control.failWith;
    if (control.failExitCode != 1) doc["fail_exit_code"] = control.failExitCode;
    std::error_code ec;
    if (doc.empty()) {
        // All defaults means no control file, which also clears the settings of an earlier call.
        // The error code keeps an absent file from throwing.
        std::filesystem::remove(path, ec);
        return;
    }
    // Written aside and renamed: a stand-in starting meanwhile reads the old or the new file.
    const auto temp = path.string() + ".new";
    writeFile(temp, doc.dump());
    std::filesystem::rename(temp, path);
}

std::filesystem::path standinUiLogPath() { return standinUiHomeFolder() / "standin-ui.log"; }

std::vector<nlohmann::json> readStandinUiLog() {
    std::vector<nlohmann::json> entries;
    std::error_code ec;
    if (!std::filesystem::exists(standinUiLogPath(), ec)) return entries;
    std::istringstream in(readFile(standinUiLogPath()));
    std::string line;
    while (std::getline(in, line)) {
        // For the text `{"a":1}` with a newline and then `{"b`, the first line is taken and the
        // second ends the loop, to be read in full by a later call.
        if (in.eof()) break;  // no newline yet: still being written
        // Parsing without exceptions turns a malformed line into a discarded value, which is then
        // skipped.
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_discarded()) entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<nlohmann::json> standinUiEntries(const std::function<bool(const nlohmann::json&)>& match) {
    std::vector<nlohmann::json> matching;
    for (auto& entry : readStandinUiLog())
        if (match(entry)) matching.push_back(std::move(entry));
    return matching;
}

// `count` starts at 1 and picks the match to return: with three matches, 2 gives the second. The
// result is empty when there are still fewer matches at the timeout.
std::optional<nlohmann::json> waitForStandinUiEntry(const std::function<bool(const nlohmann::json&)>& match,
                                                    std::size_t count, std::chrono::milliseconds timeout) {
    std::optional<nlohmann::json> found;
    waitFor(
        [&] {
            auto matching = standinUiEntries(match);
            if (matching.size() < count) return false;
            found = matching[count - 1];
            return true;
        },
        timeout);
    return found;
}

std::function<bool(const nlohmann::json&)> standinUiEvent(const std::string& event) {
    // value() gives "" for a missing key but throws on an entry that is not an object, so the log
    // has to consist of JSON objects.
    return [event](const nlohmann::json& entry) { return entry.value("event", "") == event; };
}

std::function<bool(const nlohmann::json&)> standinUiMessage(const std::string& type) {
    return [type](const nlohmann::json& entry) {
        return entry.value("event", "") == "message" && entry.value("type", "") == type;
    };
}

}  // namespace bw::test
