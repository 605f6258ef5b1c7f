/*
 * Drives an external agent program as a child process and turns its exit code and output text into
 * a yes, a no or a list. The install, remove and list operations check their arguments, expand the
 * home folder, let runAgent do the launching and waiting, and then judge the AgentRun they get
 * back. Expected failures are logged and returned as false or as an error text. The installed
 * check searches the list text, and manageInstallation chains a removal and an install. The
 * operations share only the time-out.
 */
#include "bmcore/zep/IllexDeploymentWin.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "bmcore/logging/Log.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/Win32Error.h"

namespace fs = std::filesystem;

namespace bw::bm::zep {

// No shell sees these paths, so the shorthand has to be resolved here. With HOME "/h",
// "$HOME/agent" gives "/h/agent", "~" gives "/h", and "~other/x" stays as it is; without HOME
// nothing changes.
std::string expandHomePath(const std::string& text) {
    if (text.empty()) return text;
    auto home = platform::getEnv("HOME");
    if (!home) return text;
    std::string out = text;
    if (out.compare(0, 5, "$HOME") == 0) out = *home + out.substr(5);
    if (!out.empty() && out[0] == '~' && (out.size() == 1 || out[1] == '/' || out[1] == '\\')) {
        out = *home + out.substr(1);
    }
    return out;
}

std::unique_ptr<IllexDeployment> IllexDeployment::create(std::chrono::milliseconds agentTimeout) {
    return std::make_unique<IllexDeploymentWin>(agentTimeout);
}

namespace {

constexpr const char* kTag = "[IllexDeploymentWin] ";

// The outcome of one run. startError excludes the rest, but readError and stopped can both be set,
// when the read fails and the agent then outlasts the deadline. exitCode keeps -1 when nothing
// started.
struct AgentRun {
    std::optional<std::string> startError;  // set when the agent did not start
    std::optional<std::string> readError;   // a failed read of its output; what was read is kept
    std::optional<std::string> stopped;     // set when it was stopped (time-out, too much output)
    std::string output;
    int exitCode = -1;
};

// 300000 ms reads "300 s", while 1500 ms stays "1500 ms" instead of being rounded.
std::string secondsText(std::chrono::milliseconds d) {
    std::ostringstream s;
    if (d.count() % 1000 == 0) {
        s << d.count() / 1000 << " s";
    } else {
        s << d.count() << " ms";
    }
    return s.str();
}

// A time-out too long for the clock (a "never" from the configuration) waits as long as the clock
// can count instead of overflowing into the past; none at all has passed already.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (timeout <= std::chrono::milliseconds::zero()) return now;
    // The room left is compared before the addition, because now + timeout would overflow first
    // and only then be tested.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (timeout >= room) return Clock::time_point::max();
    return now + timeout;
}

// No shell: the agent gets exactly these argv elements. Its whole process group is killed when it
// outlasts the time-out or writes too much, so that a child holding the pipe cannot keep us waiting.
AgentRun runAgent(const std::string& agent, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    AgentRun run;
    // A "~/agent" left unexpanded for want of HOME ends here too, with nothing started.
    if (!fs::path(agent).is_absolute()) {
        run.startError = "the agent path is not absolute: " + agent;
        return run;
    }
    platform::SpawnOptions options;
    options.argv.push_back(agent);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // With no input to read, an agent that asks a question gets end of file instead of waiting for
    // an answer.
    options.stdinMode = platform::StdioMode::Null;
    options.stdoutMode = platform::StdioMode::Pipe;
    // Error output goes where this process's own goes: it is neither searched for failure words
    // nor counted against the size limit.
    options.stderrMode = platform::StdioMode::Inherit;
    // killGroup depends on this: the agent's children fall with it, and this process stays outside
    // the group.
    options.newProcessGroup = true;
    platform::Process process;
    try {
        process = platform::Process::spawn(options);
    } catch (const platform::Win32Error& e) {
        run.startError = e.what();
        return run;
    }
    // One deadline covers both reading and exiting. If the output ends 290 s into a limit of 300
    // s, the agent has 10 s left to exit.
    const auto deadline = deadlineAfter(timeout);
    auto stop = [&](std::string why) {
        // Kill before wait, or the wait could last as long as the agent does. The exit code stored
        // is that of a stopped process, so callers look at stopped first.
        process.killGroup();
        run.stopped = std::move(why);
        run.exitCode = process.wait();
    };
    try {
        // The pipe is emptied before the exit is awaited; an agent blocked on a full pipe would
        // never end.
        auto read = process.readStdoutUntil(deadline, IllexDeploymentWin::kMaxAgentOutput);
        run.output = std::move(read.data);
        if (read.end == platform::Process::ReadEnd::Deadline) {
            stop("the agent did not finish within the time-out of " + secondsText(timeout) + " and was stopped");
            return run;
        }
        if (read.end == platform::Process::ReadEnd::TooLarge) {
            stop("the agent wrote more than " + std::to_string(IllexDeploymentWin::kMaxAgentOutput) +
                 " bytes of output and was stopped");
            return run;
        }
    } catch (const platform::Win32Error& e) {
        // Not the end of the run: the agent may still finish its work, so its exit code is
        // collected below.
        run.readError = e.what();
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // An agent can close its output and go on running, so the exit has its own wait. Past the
    // deadline the remainder is negative and is raised to zero.
    auto code = process.waitFor(std::max(left, std::chrono::milliseconds(0)));
    if (!code) {
        stop("the agent did not finish within the time-out of " + secondsText(timeout) + " and was stopped");
        return run;
    }
    run.exitCode = *code;
    return run;
}

// Ids the agent would read as an option, or that could break a log line, are refused.
bool idIsAcceptable(const std::string& id) {
    if (id.empty() || id[0] == '/' || id[0] == '-') return false;
    // Unsigned, so that UTF-8 bytes from 0x80 up pass; as negative char values they would count as
    // below 0x20.
    for (unsigned char c : id) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// For refused ids on their way to the log: "a", a line feed and "b" become "a?b", which stays on
// one log line.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return out;
}

// Judges an install or remove run; `what` is "Install" or "Remove", `subject` the package or id.
bool judge(const AgentRun& run, const std::string& what, const std::string& subject) {
    if (run.stopped) {
        LOG(error) << kTag << what << " for '" << subject << "' failed: " << *run.stopped << ".";
        return false;
    }
    if (run.exitCode == 0) {
        // Exit code 0 is not enough: "Failed" anywhere in the output, in this spelling, turns the
        // run into a failure.
        if (run.output.find("Failed") != std::string::npos) {
            LOG(error) << kTag << what << " for '" << subject
                       << "' reported failure in output despite exit code 0. Output:\n"
                       << run.output;
            return false;
        }
        LOG(info) << kTag << what << " for '" << subject
                  << "' executed successfully (exit code 0) and no failure messages in output.";
        return true;
    }
    LOG(error) << kTag << what << " for '" << subject << "' failed. Exit code: " << run.exitCode << ". Output:\n"
               << run.output;
    return false;
}

// Whole words only: a plain search for "com.example.panel" would also hit "com.example.panel2".
bool containsToken(const std::string& text, const std::string& token) {
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (word == token) return true;
    }
    return false;
}

// Used both to build the warning and to recognise it, so a change of wording cannot separate the
// two.
constexpr const char* kListWarningStart = "[IllexDeploymentWin] /list command (Agent: ";
constexpr const char* kListWarningMiddle = ") finished with non-zero exit code: ";

}  // namespace

// rfind with position 0 tests the beginning only, while the last two phrases count anywhere in the
// text. An empty text is no failure; it is a list without entries.
bool isFailedListText(const std::string& list) {
    return list.rfind("Error:", 0) == 0 ||
           (list.rfind(kListWarningStart, 0) == 0 && list.find(kListWarningMiddle) != std::string::npos) ||
           list.find("Failed to launch") != std::string::npos || list.find("Error reading stdout") != std::string::npos;
}

IllexDeploymentWin::IllexDeploymentWin(std::chrono::milliseconds agentTimeout) : agentTimeout_(agentTimeout) {}

std::string IllexDeploymentWin::getExtensionIdFromZxpPath(const fs::path& zxpPath) {
    // Everything before the last dot of the name: ".zxp" has an empty stem here.
    std::string stem = zxpPath.filename().string();
    if (auto dot = stem.rfind('.'); dot != std::string::npos) stem.erase(dot);
    if (!stem.empty()) return stem;
    LOG(warning) << kTag << "Could not determine stem from Illex path: " << zxpPath.string();
    return {};
}

bool IllexDeploymentWin::installExtension(const fs::path& zxpPath, const fs::path& agentPath) {
    const std::string zxp = expandHomePath(zxpPath.string());
    // Links are followed; only a regular file is a package. Errors other than absence pass on.
    if (zxp.empty() || !fs::is_regular_file(fs::status(zxp))) {
        LOG(error) << kTag << "Illex path for install is invalid: '" << zxp << "'.";
        return false;
    }
    if (agentPath.empty()) {
        LOG(error) << kTag << "Agent path for install is empty.";
        return false;
    }
    const std::string agent = expandHomePath(agentPath.string());
    LOG(debug) << kTag << "Installing extension '" << zxp << "' using agent: " << agent;
    AgentRun run = runAgent(agent, {"/install", zxp}, agentTimeout_);
    if (run.startError) {
        LOG(error) << kTag << "Failed to launch install for '" << zxp << "': " << *run.startError;
        return false;
    }
    if (run.readError) LOG(warning) << kTag << "Error reading stdout from install operation: " << *run.readError;
    if (!run.stopped) {
        LOG(debug) << kTag << "Install command for '" << zxp << "' full output:\n" << run.output;
    }
    return judge(run, "Install", zxp);
}

bool IllexDeploymentWin::removeExtension(const std::string& extensionId, const fs::path& agentPath) {
    if (extensionId.empty()) {
        LOG(error) << kTag << "Extension ID for remove is empty.";
        return false;
    }
    if (!idIsAcceptable(extensionId)) {
        LOG(error) << kTag << "Extension ID for remove is invalid: '" << printable(extensionId) << "'.";
        return false;
    }
    if (agentPath.empty()) {
        LOG(error) << kTag << "Agent path for remove is empty.";
        return false;
    }
    const std::string agent = expandHomePath(agentPath.string());
    LOG(debug) << kTag << "Removing extension '" << extensionId << "' using agent: " << agent;
    AgentRun run = runAgent(agent, {"/remove", extensionId}, agentTimeout_);
    if (run.startError) {
        LOG(error) << kTag << "Failed to launch popen for remove '" << extensionId << "': " << *run.startError;
        return false;
    }
    if (run.readError) LOG(warning) << kTag << "Error reading stdout from remove operation: " << *run.readError;
    if (!run.stopped) {
        LOG(debug) << kTag << "Remove command for '" << extensionId << "' full output:\n" << run.output;
    }
    return judge(run, "Remove", extensionId);
}

std::string IllexDeploymentWin::listInstalledExtensionsRaw(const fs::path& agentPath) {
    if (agentPath.empty()) {
        LOG(error) << kTag << "Agent path is empty for list command.";
        return "Error: Agent path is empty.";
    }
    const std::string agent = expandHomePath(agentPath.string());
    LOG(debug) << kTag << "Executing agent for /list: " << agent << " with args: /list all";
    AgentRun run = runAgent(agent, {"/list", "all"}, agentTimeout_);
    if (run.startError) {
        std::string message =
            std::string(kTag) + "Failed to launch popen for /list with agent '" + agent + "': " + *run.startError;
        LOG(error) << message;
        return "Error: " + message;
    }
    // Tested before readError, so when both are set the text reports the stop.
    if (run.stopped) {
        std::string message = std::string(kTag) + "/list command (Agent: " + agent + ") failed: " + *run.stopped;
        LOG(error) << message;
        return "Error: " + message;
    }
    // An incomplete list must not be returned, because an id missing from it would look like one
    // not installed.
    if (run.readError) {
        std::string message =
            std::string(kTag) + "Error reading stdout from /list command (Agent: " + agent + "): " + *run.readError;
        LOG(error) << message;
        return "Error: " + message;
    }
    if (run.exitCode != 0) {
        // With agent "/opt/agent" and code 3 the text ends in "(Agent: /opt/agent) finished with
        // non-zero exit code: 3". It lacks the "Error:" prefix, which is why isFailedListText has
        // a separate test for it.
        std::string message = kListWarningStart + agent + kListWarningMiddle + std::to_string(run.exitCode);
        LOG(warning) << message;
        return message;
    }
    LOG(debug) << kTag << "/list command (Agent: " << agent << ") finished successfully (exit code 0).";
    return run.output;
}

// False means not found or not known: a refused argument and a failed list give the same answer,
// told apart only in the log.
bool IllexDeploymentWin::isExtensionInstalled(const std::string& extensionId, const fs::path& agentPath) {
    if (extensionId.empty()) {
        LOG(error) << kTag << "Extension ID is empty, cannot check status.";
        return false;
    }
    if (!idIsAcceptable(extensionId)) {
        LOG(error) << kTag << "Extension ID is invalid, cannot check status: '" << printable(extensionId) << "'.";
        return false;
    }
    if (agentPath.empty()) {
        LOG(error) << kTag << "Agent path is empty, cannot check status.";
        return false;
    }
    const std::string list = listInstalledExtensionsRaw(agentPath);
    if (isFailedListText(list)) return false;
    if (containsToken(list, extensionId)) {
        LOG(info) << kTag << "Extension '" << extensionId << "' found in list output.";
        return true;
    }
    LOG(info) << kTag << "Extension '" << extensionId << "' not found in list output.";
    return false;
}

bool IllexDeploymentWin::manageInstallation(const fs::path& zxpPath, const fs::path& agentPath,
                                            std::string* extensionId) {
    if (zxpPath.empty()) {
        LOG(error) << kTag << "Illex path empty in manageInstallation.";
        return false;
    }
    if (agentPath.empty()) {
        LOG(error) << kTag << "Agent path empty in manageInstallation.";
        return false;
    }
    const std::string id = getExtensionIdFromZxpPath(zxpPath);
    if (id.empty()) {
        LOG(error) << kTag << "Could not get ID from Illex: " << zxpPath.string();
        return false;
    }
    // Set before either agent run, so the caller has the id even when the install fails; the
    // earlier returns leave it untouched.
    if (extensionId) *extensionId = id;
    const std::string zxp = zxpPath.string();
    LOG(info) << kTag << "Managing ID: '" << id << "', ZXP: '" << zxp << "', Agent: '" << agentPath.string() << "'";
    LOG(info) << kTag << "Attempting pre-emptive removal of '" << id << "' (if it exists).";
    // A failed removal does not stop the install, as a package that was never installed may have
    // nothing to remove. Two runs, each with its own time-out, can take about 600 s at the default
    // of 300 s.
    if (removeExtension(id, agentPath)) {
        LOG(info) << kTag << "Pre-emptive removal of '" << id << "' reported success (or was not present).";
    } else {
        LOG(warning) << kTag << "Pre-emptive removal of '" << id
                     << "' reported failure. Proceeding with installation attempt.";
    }
    LOG(info) << kTag << "Attempting install for '" << id << "' from Illex: '" << zxp << "'.";
    if (installExtension(zxpPath, agentPath)) {
        LOG(info) << kTag << "manageInstallation completed successfully for '" << id << "'.";
        return true;
    }
    LOG(error) << kTag << "Failed to install '" << id << "' from Illex: '" << zxp << "'. manageInstallation failed.";
    return false;
}

}  // namespace bw::bm::zep
