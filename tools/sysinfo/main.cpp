// sysinfo: prints every system-information query of this machine as one JSON document.
//   sysinfo [--file-version PATH]... [--is-running PATH]... [--pid N]... [--no-processes]
// A query that fails shows {"error": "<text>"} in its place; the exit code is 0 unless the
// arguments are wrong.
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>

#include "bmcore/sysinfo/StorageInfo.h"
#include "bmcore/sysinfo/bwsysinfo.h"
#include "bmcore/zep/fscompat/SystemQueries.h"
#include "cli/ToolUsage.h"

namespace {

using nlohmann::json;
namespace si = bw::bm::sysinfo;
namespace zep = bw::bm::zep;

// Catches what derives from std::exception and returns the error object as the query's value. The
// caller stores it under the same key as a good result, so one failing query costs its own entry
// and the later queries still run.
json attempt(const std::function<json()>& query) {
    try {
        return query();
    } catch (const std::exception& e) {
        return json{{"error", e.what()}};
    }
}

const char* architectureName(si::Architecture a) {
    switch (a) {
        case si::Architecture::X86: return "x86";
        case si::Architecture::X64: return "x64";
        case si::Architecture::Arm64: return "arm64";
        default: return "Unknown";
    }
}

constexpr const char* kSysinfoUsage =
    "Usage: sysinfo [--file-version PATH]... [--is-running PATH]... [--pid N]... [--no-processes]\n"
    "Prints every system-information query of this machine as one JSON document.\n";

}  // namespace

// All arguments are parsed before the first query runs, so a usage error ends the program without
// a partial JSON document on standard output.
int main(int argc, char** argv) {
    namespace tools = bw::tools;
    if (tools::toolHelpAsked(argc, argv)) return tools::toolPrintHelp(kSysinfoUsage);
    std::vector<std::string> fileVersions, running;
    std::vector<std::uint32_t> pids;
    bool listProcesses = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-processes") {
            listProcesses = false;
        } else if (i + 1 < argc && arg == "--file-version") {
            // The i + 1 < argc test comes before ++i, so argv is not read past its last word. An
            // option that stands last fails that test and falls through to the "needs a value"
            // branch below. The next word is taken as it is, even if it starts with a dash.
            fileVersions.push_back(argv[++i]);
        } else if (i + 1 < argc && arg == "--is-running") {
            running.push_back(argv[++i]);
        } else if (i + 1 < argc && arg == "--pid") {
            const std::string_view text = argv[++i];
            std::uint32_t pid = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
            // The whole word must be a number that fits 32 unsigned bits. "12x" parses as 12 but
            // leaves end at the x, "-1" matches no digits for an unsigned type, and 4294967296
            // sets ec to out of range; all three are refused.
            if (text.empty() || ec != std::errc() || end != text.data() + text.size())
                return tools::toolUsageError("sysinfo", "--pid needs a process number, not '" + std::string(text) + "'",
                                             kSysinfoUsage);
            pids.push_back(pid);
        } else if (arg == "--file-version" || arg == "--is-running" || arg == "--pid") {
            return tools::toolUsageError("sysinfo", arg + " needs a value", kSysinfoUsage);
        } else if (arg.rfind("-", 0) == 0) {
            // Tested after the known options, so only words none of them claimed arrive here; a
            // lone "-" counts as an unknown option too.
            return tools::toolUnknownOption("sysinfo", arg, kSysinfoUsage);
        } else {
            return tools::toolUsageError("sysinfo", "unexpected word '" + arg + "'", kSysinfoUsage);
        }
    }

    // Starts as null and turns into an object at the first key. nlohmann::json keeps keys sorted,
    // so the printed order is alphabetical and not the order of the statements below.
    json out;
    out["osName"] = "Linux";
    out["osVersion"] = attempt([] { return json(si::getOSVersion().toString()); });
    out["architecture"] = architectureName(si::getArchitecture());
    out["isWow64Process"] = si::isWow64Process();
    out["proxySettings"] = si::getProxySettings();
    out["machineIdentifier"] = si::getMachineIdentifier();

    const std::pair<si::SpecialFolder, const char*> folders[] = {
        {si::SpecialFolder::LocalAppData, "LocalAppData"}, {si::SpecialFolder::ProgramData, "ProgramData"},
        {si::SpecialFolder::UserHome, "UserHome"},         {si::SpecialFolder::AppData, "AppData"},
        {si::SpecialFolder::UserPrefs, "UserPrefs"},       {si::SpecialFolder::Desktop, "Desktop"},
        {si::SpecialFolder::Documents, "Documents"},       {si::SpecialFolder::Downloads, "Downloads"}};
    // Each folder has its own attempt, so one that cannot be resolved leaves the others intact.
    // The init-capture f = folder copies the value, because C++17 does not let a lambda capture a
    // structured binding by name.
    for (const auto& [folder, name] : folders)
        out["specialFolders"][name] = attempt([f = folder] { return json(si::getSpecialFolderPath(f).string()); });

    out["programFilesFolder"] = attempt([] { return json(zep::programFilesFolder().string()); });
    out["currentFilesystemUser"] = attempt([] { return json(zep::currentFilesystemUser()); });
    out["isLocalSystem"] = zep::isLocalSystem();
    out["userLocaleName"] = zep::userLocaleName();
    out["storageMounts"] = attempt([] {
        si::StorageInfo info;
        info.load();
        // Begins as an explicit array so that no mounts print as [] and not as null.
        json mounts = json::array();
        for (const auto& m : info.mounts)
            mounts.push_back({{"path", m->path.string()}, {"isSystemVolume", m->is_system_volume}});
        return mounts;
    });

    if (listProcesses) {
        json processes = json::array();
        for (const auto pid : si::getRunningPIDs()) {
            // A process without a known path stays in the list with a null path.
            const auto path = si::pathByPID(pid);
            processes.push_back({{"pid", pid}, {"path", path ? json(path->string()) : json(nullptr)}});
        }
        out["runningProcesses"] = processes;
    }
    for (const auto pid : pids) {
        const auto path = si::pathByPID(pid);
        // The pid becomes a text key, so a pid given twice shows once. Without any --pid the loop
        // does not run and "pathByPID" is absent from the document.
        out["pathByPID"][std::to_string(pid)] = path ? json(path->string()) : json(nullptr);
    }
    for (const auto& path : running) out["isProcessRunning"][path] = si::isProcessRunning(path);
    for (const auto& path : fileVersions) {
        const auto version = si::getFileVersion(path);
        out["fileVersion"][path] = version ? json(version->toString()) : json(nullptr);
    }
    // Linux paths may hold bytes that are not valid UTF-8, on which dump would throw by default.
    // The replace handler prints U+FFFD for them and keeps the rest of the document.
    std::cout << out.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    return 0;
}
