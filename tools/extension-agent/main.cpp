// Stand-in for the extension install agent: "/list all", "/install <file>", "/remove <id>".
// State, argument log and a one-shot control file live in $BM_EXTENSION_AGENT_DIR
// (default $XDG_DATA_HOME/bm-extension-agent).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/ToolUsage.h"

namespace fs = std::filesystem;

namespace {

// Imitates an install agent with plain files in one directory, found through environment variables
// in which an empty value counts as unset. Each run logs its arguments and takes the control file
// if it applies. It then acts out the faults asked for there, such as a delay, a hang or bulk
// output, and only afterwards carries out the command on the list of installed ids. The command's
// text is collected first, so the control file can silence it, add to it or replace the exit code.
fs::path stateDir() {
    if (const char* d = std::getenv("BM_EXTENSION_AGENT_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "bm-extension-agent";
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/tmp") / ".local/share/bm-extension-agent";
}

// A missing file gives an empty list, which is the state before the first install. Empty lines are
// skipped.
std::vector<std::string> readIds(const fs::path& file) {
    std::vector<std::string> ids;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) ids.push_back(line);
    return ids;
}

// Rewrites the whole list, so the caller must pass all the ids to be kept and not only the changed
// one.
void writeIds(const fs::path& file, const std::vector<std::string>& ids) {
    std::ofstream out(file, std::ios::trunc);
    for (const auto& id : ids) out << id << '\n';
}

// Keeps running and holding the inherited stdout until killed; its pid is added to `children` so
// that a test can see it gone.
void startLingeringChild(const fs::path& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child must never leave this loop: it has a copy of the parent's unflushed output,
        // which a normal exit would print a second time.
        for (;;) ::pause();
    }
    if (pid > 0) std::ofstream(dir / "children", std::ios::app) << pid << '\n';
}

}  // namespace

constexpr const char* kAgentUsage =
    "Usage: extension-agent /list all | /install FILE | /remove ID\n"
    "A stand-in for the external extension install agent. State, argument log and control file:\n"
    "$BM_EXTENSION_AGENT_DIR (default $XDG_DATA_HOME/bm-extension-agent); see tools/README.md.\n";

int main(int argc, char** argv) {
    // Any other word is the agent's own business: it fails as the real agent does.
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kAgentUsage);
    const fs::path dir = stateDir();
    fs::create_directories(dir);
    std::vector<std::string> args(argv + 1, argv + argc);
    {
        // Written before the control file is acted on, so a run that hangs or is killed is still
        // logged. The inner scope closes the file at once.
        std::ofstream log(dir / "args.jsonl", std::ios::app);
        log << nlohmann::json(args).dump() << '\n';
    }

    nlohmann::json control = nlohmann::json::object();
    const fs::path controlFile = dir / "control.json";
    if (fs::exists(controlFile)) {
        std::ifstream in(controlFile);
        // Text that is not JSON gives a discarded value instead of an exception. It is no object,
        // so the file counts as applying, is removed, and the run goes on with no controls.
        control = nlohmann::json::parse(in, nullptr, false);
        in.close();
        // With "when", only the run with exactly those arguments takes it; others leave it in place.
        const bool applies =
            !control.is_object() || !control.contains("when") || control["when"] == nlohmann::json(args);
        if (applies) {
            // Removed before its effects begin, so a run that hangs or dies by a signal does not
            // leave it for the next one.
            fs::remove(controlFile);
        } else {
            control = nlohmann::json::object();
        }
        if (!control.is_object()) control = nlohmann::json::object();
    }

    if (control.contains("stderr")) std::cerr << control["stderr"].get<std::string>() << std::flush;
    if (control.value("readStdin", false)) {
        // Reads until end of input, so the run blocks here until the caller closes its end.
        std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        std::cout << "Read " << all.size() << " bytes of input\n";
    }
    if (control.value("child", false)) startLingeringChild(dir);
    // Without this flush, a hang below would keep the text so far in the buffer, where the caller
    // could not see it.
    std::cout << std::flush;
    if (control.value("hang", false)) {
        for (;;) ::pause();
    }
    // usleep takes microseconds: 250 ms become 250000.
    if (int ms = control.value("sleepMs", 0); ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000);
    if (int mib = control.value("outputMiB", 0); mib > 0) {
        const std::string block(1024 * 1024, 'x');
        for (int i = 0; i < mib; ++i) std::cout.write(block.data(), static_cast<std::streamsize>(block.size()));
        std::cout << '\n';
    }

    // "quiet" keeps the command's effect but not its own output.
    std::ostringstream said;
    int code = 0;
    const fs::path installed = dir / "installed";
    auto ids = readIds(installed);
    if (args.size() == 2 && args[0] == "/list" && args[1] == "all") {
        for (const auto& id : ids) said << id << '\n';
    } else if (args.size() == 2 && args[0] == "/install") {
        std::error_code ec;
        // The overload with an error code reports a path that cannot be examined as no regular
        // file instead of throwing.
        if (!fs::is_regular_file(args[1], ec)) {
            said << "Failed to install: no package file at " << args[1] << '\n';
            code = 1;
        } else {
            // The id is the file name without its last extension: "/tmp/a.b.zip" gives "a.b".
            // Installing the same id again leaves one entry and still reports success.
            const std::string id = fs::path(args[1]).stem().string();
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
            writeIds(installed, ids);
            said << "Installed " << id << '\n';
        }
    } else if (args.size() == 2 && args[0] == "/remove") {
        auto it = std::find(ids.begin(), ids.end(), args[1]);
        if (it == ids.end()) {
            // Removing an unknown id is reported, but the exit code stays 0.
            said << "Not installed: " << args[1] << '\n';
        } else {
            ids.erase(it);
            writeIds(installed, ids);
            said << "Removed " << args[1] << '\n';
        }
    } else {
        said << "Failed: unknown command\n";
        code = 1;
    }

    if (!control.value("quiet", false)) std::cout << said.str();
    // Printed even with "quiet", so the two together replace the command's own text.
    if (control.contains("output")) std::cout << control["output"].get<std::string>();
    std::cout << std::flush;
    // The output is flushed before this because a fatal signal ends the process without flushing.
    // If the signal does not end it, the run goes on to the exit code.
    if (int sig = control.value("signal", 0); sig > 0) ::raise(sig);
    if (control.contains("exit")) code = control["exit"].get<int>();
    return code;
}
