/*
 * Finds finished sessions on disk and packs the log files of one of them. Folder names decide what
 * counts as a session and how old it is; modification times play no part here. A listed session
 * can go to createLogArchive, which gathers its files module by module and writes one archive next
 * to the session folder. Directory iteration has no defined order, so the results are sorted
 * before they are returned.
 */
#include "bmcore/logging/files/LogCollection.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>

#include "bmcore/logging/Log.h"
#include "common/tarxzer/ArchiveJob.h"

namespace bw::bm::loggingutils {

namespace fs = std::filesystem;

namespace {

const char* const kSessionPattern = "%Y_%m_%d-%H_%M_%S";

// The "-N" after a session's time, 0 when there is none; the time part has a fixed length.
std::uint64_t sessionSuffix(const std::string& name) {
    // "2024_03_07-09_05_01" has its last hyphen at index 10 and gives 0; "2024_03_07-09_05_01-2"
    // has it at index 19 and gives 2.
    const std::size_t dash = name.find_last_of('-');
    // The time itself holds one hyphen between date and time ("2024_03_07-09_05_01").
    if (dash == std::string::npos || dash < 19) return 0;
    const std::string digits = name.substr(dash + 1);
    // At most 18 digits always fit 64 bits, so stoull below cannot throw for range.
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return std::stoull(digits);
}

bool samePath(const fs::path& a, const fs::path& b) {
    // An empty running session matches nothing, so no folder is left out of the list.
    if (a.empty() || b.empty()) return false;
    std::error_code ec;
    // Compares the entries themselves, so different spellings of one folder match. It fails when a
    // path does not exist; the comparison of the normalized texts then decides.
    if (fs::equivalent(a, b, ec)) return true;
    return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
}

}  // namespace

std::vector<LoggingGroup> listLoggingSessions(const fs::path& groupFolder, const fs::path& runningSession) {
    struct Found {
        std::int64_t ticks;
        std::uint64_t suffix;
        std::string name;
        fs::path path;
    };
    std::vector<Found> found;
    for (const auto& entry : fs::directory_iterator(groupFolder)) {
        if (entry.is_symlink() || !entry.is_directory()) continue;
        const std::string name = entry.path().filename().string();
        std::int64_t ticks = 0;
        // Text after the time is ignored, so "-1" and "-2" folders parse too and get the same
        // ticks as the folder without a suffix.
        if (!parseSessionName(name, kSessionPattern, ticks)) continue;
        if (samePath(entry.path(), runningSession)) continue;
        found.push_back({ticks, sessionSuffix(name), name, entry.path()});
    }
    // The suffix is compared as a number, which puts "-2" before "-10"; the name settles what is
    // still equal.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.ticks, a.suffix, a.name) < std::tie(b.ticks, b.suffix, b.name);
    });
    std::vector<LoggingGroup> sessions;
    sessions.reserve(found.size());
    for (auto& f : found) sessions.push_back({std::move(f.path), f.ticks, false});
    return sessions;
}

std::vector<ModuleLogfiles> collectLogfiles(const LoggingGroup& session) {
    std::vector<ModuleLogfiles> result;
    for (const auto& moduleEntry : fs::directory_iterator(session.path)) {
        if (moduleEntry.is_symlink() || !moduleEntry.is_directory()) continue;
        ModuleLogfiles module{moduleEntry.path().filename().string(), {}};
        for (const auto& entry : fs::directory_iterator(moduleEntry.path())) {
            // symlink_status: a link is reported, never followed.
            if (entry.is_regular_file() && !entry.is_symlink() && entry.path().extension() == ".bwlog") {
                module.files.push_back(entry.path());
            } else {
                LOG(warning) << "Log collection ignores entry " << entry.path().string() << " for module "
                             << module.module;
            }
        }
        // A module without log files gets no entry, so the file lists in the result are never
        // empty.
        if (module.files.empty()) continue;
        std::sort(module.files.begin(), module.files.end());
        result.push_back(std::move(module));
    }
    std::sort(result.begin(), result.end(),
              [](const ModuleLogfiles& a, const ModuleLogfiles& b) { return a.module < b.module; });
    return result;
}

fs::path createLogArchive(const LoggingGroup& session) {
    fs::path archive = session.path;
    // Appends to the folder's name instead of adding a path component: ".../2024_03_07-09_05_01"
    // becomes ".../2024_03_07-09_05_01.tar.xz". Being a file, the archive is not listed as a
    // session later.
    archive += ".tar.xz";
    std::set<fs::path> files;
    for (const auto& module : collectLogfiles(session)) files.insert(module.files.begin(), module.files.end());
    tarxzer::ArchiveJob(std::move(files), session.path).write(archive);
    return archive;
}

}  // namespace bw::bm::loggingutils
