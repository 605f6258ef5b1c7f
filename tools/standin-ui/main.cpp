// bm-standin-ui: stands in for the user-interface program. The core program starts it as
// `BrindleManagerUI`; it connects to the core program's pipe, says `ui_started`, writes what it
// is given and what it receives to a log (one JSON object a line) and ends with `request_exit`'s
// code. A control file in HOME makes it misbehave on purpose. Details: tools/README.md.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/ToolUsage.h"
#include "common/FileIo.h"
#include "ipc/Connect.h"
#include "ipc/Connection.h"
#include "ipc/messages/Messages.h"
#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "winsupport/WinRunLoop.h"

namespace {

// The core program's endpoint (kTrayAgentEndpoint there).
const char* const kStandinUiEndpoint = "BrindleManager.TrayAgent";

// The defaults describe a well-behaved run; readStandinUiControl changes what the control file
// names.
struct StandinUiControl {
    std::string logPath;
    // Unset means that the message is not sent at all, which differs from sending false.
    std::optional<bool> requestOpenInBrowser;
    // Also keeps the program running when the connection closes, not just on request_exit.
    bool ignoreRequestExit = false;
    bool ignoreSigterm = false;
    bool crashAfterConnect = false;
    bool neverConnect = false;
    bool sendUndecodable = false;
    std::string connectGate;  // a FIFO: connects only once the test has opened it
    std::string failWith;     // says this as ui_failed once connected, then ends with failExitCode
    int failExitCode = 1;
};

// An unset and an empty HOME are treated alike: both fall back to the current directory.
std::filesystem::path standinUiHome() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::filesystem::path(home) : std::filesystem::current_path();
}

// Throws on a control file that is not a JSON object.
StandinUiControl readStandinUiControl() {
    StandinUiControl control;
    const auto home = standinUiHome();
    // Set before the file is looked for, so a run without a control file still has a place to log.
    control.logPath = (home / "standin-ui.log").string();
    std::ifstream in(home / "standin-ui.json");
    if (!in) return control;
    // Text that is not JSON throws here, and a key holding the wrong type throws in the reads
    // below; main turns either into exit code 3.
    const auto doc = nlohmann::json::parse(in);
    if (!doc.is_object()) throw std::runtime_error("standin-ui.json is not a JSON object");
    if (doc.contains("log")) control.logPath = doc.at("log").get<std::string>();
    // Read with contains and not with value, which would need a default and so lose the difference
    // between absent and false.
    if (doc.contains("request_open_in_browser"))
        control.requestOpenInBrowser = doc.at("request_open_in_browser").get<bool>();
    control.ignoreRequestExit = doc.value("ignore_request_exit", false);
    control.ignoreSigterm = doc.value("ignore_sigterm", false);
    control.crashAfterConnect = doc.value("crash_after_connect", false);
    control.neverConnect = doc.value("never_connect", false);
    control.sendUndecodable = doc.value("send_undecodable", false);
    control.connectGate = doc.value("connect_gate", std::string());
    control.failWith = doc.value("fail_with", std::string());
    control.failExitCode = doc.value("fail_exit_code", 1);
    return control;
}

// Every entry is written with one append, so that lines of two stand-ins never mix.
void appendStandinUiLog(const std::string& path, nlohmann::json entry) {
    // The entry is a copy, so the caller's object does not gain the pid.
    entry["pid"] = bw::platform::currentProcessId();
    // The newline is joined to the text beforehand, so that a single write under O_APPEND carries
    // the whole line.
    const auto line = entry.dump() + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // A log that cannot be opened is reported, but the run goes on.
    if (fd < 0) {
        bw::bm::utils::writeLine(STDERR_FILENO, "bm-standin-ui: cannot write " + path);
        return;
    }
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

// RFC 4648 Base64; nullopt for text that is not.
std::optional<std::string> decodeStandinUiBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Padding is required, so a length that is no multiple of 4 is refused. Empty text passes and
    // gives an empty string, not nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Allows '=' in the last two places only: with 8 characters, at index 6 and 7.
            if (i + 2 < text.size()) return std::nullopt;
            ++padding;
            continue;
        }
        // A character after padding, as in "TQ=A", makes the text invalid.
        if (padding) return std::nullopt;
        const auto value = alphabet.find(c);
        if (value == std::string::npos) return std::nullopt;
        // Collects six bits a character and takes a byte out once eight are there. For "TWE=", T
        // and W give 12 bits, so 'M' comes out and 4 stay; E makes 10, so 'a' comes out and the
        // last 2 are dropped. Old bits shifted out at the top of the unsigned buffer do no harm,
        // as at most 12 are in use.
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// The descriptors this program was given (its own listing's descriptor left out).
nlohmann::json standinUiOpenDescriptors() {
    auto fds = nlohmann::json::array();
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    std::vector<int> numbers;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which atoi would turn into descriptor 0.
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) numbers.push_back(fd);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the log comparable between runs.
    std::sort(numbers.begin(), numbers.end());
    for (const int fd : numbers) {
        // Each with what it names, so that a leaked one can be told.
        std::error_code error;
        // Gives a path for a file and a text such as "pipe:[1234]" for a pipe. If the link cannot
        // be read, the descriptor is still listed, with an empty target.
        const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        fds.push_back({{"fd", fd}, {"target", error ? std::string() : target.string()}});
    }
    return fds;
}

// Turns a decoded message into its log form. The visitor needs an overload for each alternative of
// the variant, so a new message type does not compile until it is added here.
nlohmann::json standinUiMessageJson(const bw::bm::ipc::messages_uiapp::Message& message) {
    namespace m = bw::bm::ipc::messages_uiapp;
    struct Visitor : boost::static_visitor<nlohmann::json> {
        nlohmann::json operator()(const m::idle&) const { return {{"type", "idle"}}; }
        nlohmann::json operator()(const m::activate& a) const {
            return {{"type", "activate"},
                    {"hasLocation", a.context.hasLocation},
                    {"x", a.context.x},
                    {"y", a.context.y},
                    {"pageRequest", a.context.pageRequest}};
        }
        nlohmann::json operator()(const m::resize_window& r) const {
            return {{"type", "resize_window"}, {"width", r.width}, {"height", r.height}, {"value", r.value}};
        }
        nlohmann::json operator()(const m::request_exit& r) const {
            return {{"type", "request_exit"}, {"code", r.code}};
        }
        nlohmann::json operator()(const m::window_size_limit& w) const {
            return {{"type", "window_size_limit"}, {"width", w.width}, {"height", w.height}, {"kind", w.kind}};
        }
        nlohmann::json operator()(const m::active_hostapps& a) const {
            return {{"type", "active_hostapps"}, {"text", a.text}};
        }
        nlohmann::json operator()(const m::open_in_browser& o) const {
            return {{"type", "open_in_browser"}, {"flag", o.flag}};
        }
        nlohmann::json operator()(const m::navigate_to_page& n) const {
            return {{"type", "navigate_to_page"}, {"pageRequest", n.pageRequest}};
        }
    };
    Visitor visitor;
    return boost::apply_visitor(visitor, message);
}

// Receives the connection's callbacks, logs them and turns two of them, request_exit and the
// close, into the end of the loop that main runs.
class StandinUiClient : public bw::bm::ipc::Connection::Delegate {
public:
    explicit StandinUiClient(const StandinUiControl& control) : control_(control) {}

    void ConnectionMessageArrived(bw::bm::ipc::Connection*, const char* data, unsigned size) override {
        namespace m = bw::bm::ipc::messages_uiapp;
        nlohmann::json entry;
        // Stays empty when decoding throws, so that the exit test below is skipped for such data
        // while the entry is still logged.
        std::optional<m::Message> message;
        try {
            message = m::decode(data, size);
            entry = standinUiMessageJson(*message);
        } catch (const std::exception& e) {
            entry = {{"type", "undecodable"}, {"size", size}, {"error", e.what()}};
        }
        entry["event"] = "message";
        appendStandinUiLog(control_.logPath, entry);
        // The 3 must remain the position of request_exit in the variant: boost::get on a reference
        // throws if another alternative is held. The message is logged before the quit is posted,
        // so the log shows it ahead of the exit entry.
        if (message && message->which() == 3 && !control_.ignoreRequestExit)
            bw::platform::postQuitMessage(boost::get<m::request_exit>(*message).code);
    }

    void ConnectionClosed(bw::bm::ipc::Connection*) override {
        appendStandinUiLog(control_.logPath, {{"event", "disconnected"}});
        // Without this, a core program that went away without sending request_exit would leave
        // this one running.
        if (!control_.ignoreRequestExit) bw::platform::postQuitMessage(0);
    }

private:
    // A reference, so the control object must outlive the client; main declares it first.
    const StandinUiControl& control_;
};

// Encodes for the other direction than standinUiMessageJson, which handles messages from the core
// program. Returns what send reports.
bool sendStandinUiMessage(bw::bm::ipc::Connection& connection, const bw::bm::ipc::messages_tray_agent::Message& m) {
    const auto bytes = bw::bm::ipc::messages_tray_agent::encode(m);
    return connection.send(bytes.data(), static_cast<unsigned>(bytes.size()));
}

// As the user-interface program: one started by the core program beside it waits for that
// program to listen for as long as it runs; any other makes up to 16 attempts.
bw::bm::ipc::ConnectResult connectStandinUi(bw::bm::ipc::Connection::Delegate* client) {
    namespace bp = bw::platform;
    // Remembered before the first attempt, because a changed parent id is how the loop below
    // learns that the core program has ended.
    const auto parent = bp::parentProcessId(bp::currentProcessId());
    const auto image = parent ? bp::processImagePath(*parent) : std::nullopt;
    // Compares the parent's image with the BrindleManager file in this program's own directory; a
    // parent whose image cannot be found counts as a stranger.
    if (!image || !bp::sameFile(*image, bp::currentExecutablePath().parent_path() / "BrindleManager"))
        return bw::bm::ipc::connect(kStandinUiEndpoint, client);
    for (;;) {
        auto result = bw::bm::ipc::tryConnect(kStandinUiEndpoint, client);
        // Tests the result first, so a connection made just as the parent ends is still returned.
        // If the parent is gone, the failed result goes back with its error code for main to log.
        if (result.connection || bp::parentProcessId(bp::currentProcessId()) != parent) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

constexpr const char* kStandinUiUsage =
    "Usage: bm-standin-ui [--loggroup=FOLDER] [--disable-gpu] [--config=BASE64]\n"
    "Stands in for BrindleManagerUI: connects to the core program's pipe, says ui_started and logs what\n"
    "it receives to $HOME/standin-ui.log; $HOME/standin-ui.json makes it misbehave. Other words are\n"
    "logged as unknown, as the user-interface program ignores them. See tools/README.md.\n";

// Records how it was started, applies the control file, connects, greets and then runs the loop
// until a quit code arrives. Exit code 3 means a bad control file and 2 a failed connection;
// otherwise the code comes from the loop or from fail_exit_code.
int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kStandinUiUsage);
    // Taken before the control file, the log or the connection is opened, so that none of their
    // descriptors can appear in the list.
    const auto inherited = standinUiOpenDescriptors();
    StandinUiControl control;
    try {
        control = readStandinUiControl();
    } catch (const std::exception& e) {
        // Goes to standard error, as the path of the log is itself read from the control file.
        bw::bm::utils::writeLine(STDERR_FILENO, std::string("bm-standin-ui: bad control file: ") + e.what());
        return 3;
    }
    // In force before the "started" entry is written, so a test that waits for that entry can send
    // SIGTERM without a race.
    if (control.ignoreSigterm) ::signal(SIGTERM, SIG_IGN);

    nlohmann::json started = {
        {"event", "started"}, {"argv", nlohmann::json::array()}, {"unknown", nlohmann::json::array()}};
    started["disable_gpu"] = false;
    started["fds"] = inherited;
    // Includes argv[0], the name it was started under; the option loop below starts at 1.
    for (int i = 0; i < argc; ++i) started["argv"].push_back(argv[i]);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--loggroup=", 0) == 0) {
            // 11 is the length of "--loggroup=", as 9 is that of "--config=" below. When an option
            // is repeated, the last one is kept.
            started["loggroup"] = arg.substr(11);
        } else if (arg == "--disable-gpu") {
            started["disable_gpu"] = true;
        } else if (arg.rfind("--config=", 0) == 0) {
            started["config_base64"] = arg.substr(9);
            const auto text = decodeStandinUiBase64(arg.substr(9));
            // Text that is not Base64 is logged as null, which differs from no --config at all,
            // where the key is absent. The raw text is kept beside it either way.
            started["config"] = text ? nlohmann::json(*text) : nlohmann::json();
        } else {
            started["unknown"].push_back(arg);
        }
    }
    // Text that is not UTF-8 would make dump throw: replace it.
    const auto startedLine = started.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Parsed back because the log function takes JSON and dumps it strictly; after the replacement
    // the text is valid UTF-8.
    appendStandinUiLog(control.logPath, nlohmann::json::parse(startedLine));

    BW::Winsupport::WinRunLoop loop;
    // Runs the loop without a client, so no message and no closed connection can end it.
    if (control.neverConnect) {
        appendStandinUiLog(control.logPath, {{"event", "waiting"}});
        const int code = loop.run();
        appendStandinUiLog(control.logPath, {{"event", "exit"}, {"code", code}});
        return code;
    }
    if (!control.connectGate.empty()) {
        // Logged first because the open below blocks; the entry tells the test that it may now
        // open the FIFO.
        appendStandinUiLog(control.logPath, {{"event", "waiting"}});
        // Opening a FIFO for reading blocks until somebody opens it for writing. Nothing is read,
        // and if the open fails the connection is tried at once.
        const int gate = ::open(control.connectGate.c_str(), O_RDONLY | O_CLOEXEC);
        if (gate >= 0) ::close(gate);
    }
    // Declared before the result, so that the connection is destroyed first and its delegate is
    // still there at that time, on the early returns as well.
    StandinUiClient client(control);
    auto result = connectStandinUi(&client);
    if (!result.connection) {
        appendStandinUiLog(control.logPath, {{"event", "connect_failed"}, {"error", result.errorCode}});
        return 2;
    }
    appendStandinUiLog(control.logPath, {{"event", "connected"}});
    if (control.crashAfterConnect) {
        // Logged beforehand, since abort runs no destructors and nothing after it. This case also
        // comes before fail_with when both are set.
        appendStandinUiLog(control.logPath, {{"event", "crash"}});
        std::abort();
    }
    if (!control.failWith.empty()) {
        // Sent in place of ui_started, and the loop is never run, so messages from the core
        // program do not affect the exit code.
        sendStandinUiMessage(*result.connection, bw::bm::ipc::messages_tray_agent::ui_failed{control.failWith});
        appendStandinUiLog(control.logPath, {{"event", "exit"}, {"code", control.failExitCode}});
        return control.failExitCode;
    }
    if (control.sendUndecodable) {
        // These bytes replace ui_started, so the core program does not get that message in this
        // mode.
        const char bytes[] = {'\x7f', '\x7f', '\x7f'};
        result.connection->send(bytes, sizeof bytes);
    } else {
        sendStandinUiMessage(*result.connection, bw::bm::ipc::messages_tray_agent::ui_started{});
    }
    // Tests whether the option was given, not its value, so a false is sent too. It follows the
    // greeting, or the undecodable bytes, on the same connection.
    if (control.requestOpenInBrowser)
        sendStandinUiMessage(*result.connection,
                             bw::bm::ipc::messages_tray_agent::request_open_in_browser{*control.requestOpenInBrowser});
    const int code = loop.run();
    appendStandinUiLog(control.logPath, {{"event", "exit"}, {"code", code}});
    // Closes the connection only after the exit entry is written, so the log already holds the
    // code when the other side notices the end.
    result.connection.reset();
    return code;
}
