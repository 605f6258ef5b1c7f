/*
 * Starts a logging session: old session folders are thinned out first, then a new folder is made
 * under a name no one else holds. The name pattern ties the two steps together, since a folder
 * counts as an old session only if its name parses with the pattern that names new ones. Times
 * travel as 100-nanosecond ticks and are cut to whole seconds when they are formatted. Failing to
 * remove an old session is reported and passed over, while failing to create the new one throws.
 */
#include "bmcore/logging/files/LoggingGroup.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <system_error>
#include <tuple>

#include "bmcore/logging/files/FolderUtils.h"
#include "common/UiFriendlyException.h"

namespace bw::bm::loggingutils {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;

std::int64_t nowTicks() {
    using namespace std::chrono;
    return duration_cast<duration<std::int64_t, std::ratio<1, kTicksPerSecond>>>(system_clock::now().time_since_epoch())
        .count();
}

// The file clock may count from another epoch, so it is converted to system time first. Fractions
// of a second are dropped: folders modified within the same second compare equal.
std::int64_t modificationTicks(const fs::path& p) {
    using namespace std::chrono;
    const auto sys = file_clock::to_sys(fs::last_write_time(p));
    return duration_cast<seconds>(sys.time_since_epoch()).count() * kTicksPerSecond;
}

}  // namespace

FileSinkSettings processLogSettings() {
    using fs::perms;
    FileSinkSettings s;
    s.extension = ".bwlog";
    s.sessionNamePattern = "%Y_%m_%d-%H_%M_%S";
    s.keepSessions = 2;
    s.totalBytes = 0x100000;
    s.fileCount = 3;
    s.filePermissions = perms::owner_read | perms::owner_write;
    s.folderPermissions = perms::owner_all;
    s.keepFirstFile = true;
    return s;
}

std::string formatLocalTime(std::int64_t ticks, const std::string& pattern) {
    const std::time_t seconds = static_cast<std::time_t>(ticks / kTicksPerSecond);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::ostringstream out;
    out << std::put_time(&local, pattern.c_str());
    return out.str();
}

// Parses the name, then formats the result again and requires the name to begin with that text.
// "2024_03_07-09_05_01-2" passes, because its first 19 characters match; "2024_3_7-9_5_1" is
// refused, because the formatted fields are padded. On false, `ticks` is left unchanged.
bool parseSessionName(const std::string& name, const std::string& pattern, std::int64_t& ticks) {
    std::tm fields{};
    std::istringstream in(name);
    in >> std::get_time(&fields, pattern.c_str());
    if (in.fail()) return false;
    // get_time stops quietly at the end of the text: the name must hold every field.
    std::ostringstream again;
    again << std::put_time(&fields, pattern.c_str());
    if (name.compare(0, again.str().size(), again.str()) != 0) return false;
    // The name is the local wall-clock time: let mktime decide whether summer time applied.
    fields.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&fields);
    ticks = static_cast<std::int64_t>(seconds) * kTicksPerSecond;
    return true;
}

LoggingGroup createLoggingGroup(const fs::path& groupFolder, const FileSinkSettings& settings) {
    std::error_code ec;
    // Follows a link, so a group folder that is a link to a directory is accepted. A missing
    // folder skips both branches below and is created afterwards.
    const fs::file_status st = fs::status(groupFolder, ec);
    if (fs::exists(st) && !fs::is_directory(st)) {
        const std::string text = groupFolder.string() + " exists, but is not a directory";
        throw utils::UiFriendlyException(text, text);
    }

    if (fs::is_directory(st)) {
        // Old sessions by modification time; equal times fall back to the name so that no folder
        // escapes the count.
        std::multimap<std::tuple<std::int64_t, std::string>, fs::path> old;
        for (const auto& entry : fs::directory_iterator(groupFolder)) {
            // A link is never a session of ours and is never followed into.
            if (!entry.is_directory() || entry.is_symlink()) continue;
            const std::string name = entry.path().filename().string();
            // The parse only recognizes session folders; their age is taken from the modification
            // time.
            std::int64_t ignored = 0;
            if (!parseSessionName(name, settings.sessionNamePattern, ignored)) continue;
            std::int64_t mtime = 0;
            try {
                mtime = modificationTicks(entry.path());
            } catch (const fs::filesystem_error&) {
                continue;  // vanished meanwhile
            }
            old.emplace(std::make_tuple(mtime, name), entry.path());
        }
        const std::size_t keep = settings.keepSessions > 0 ? static_cast<std::size_t>(settings.keepSessions) : 0;
        // With 5 old sessions and 2 to keep, 3 are deleted. The comparison prevents the unsigned
        // subtraction from wrapping when there are fewer than `keep`. The new session is not
        // counted yet, so 3 folders remain after a start.
        std::size_t toDelete = old.size() > keep ? old.size() - keep : 0;
        // The map is ordered by time, so the walk begins with the oldest. A folder that cannot be
        // removed still uses up one deletion; no newer session goes in its place.
        for (auto it = old.begin(); toDelete > 0; ++it, --toDelete) {
            std::error_code removeError;
            fs::remove_all(it->second, removeError);
            if (removeError)
                std::cerr << "Unable to remove old logging session folder '" << it->second.string()
                          << "', continue without removing" << std::endl;
        }
    }

    detail::createFolders(groupFolder);
    LoggingGroup group;
    // Read once, so that createdAt and the folder's name describe the same moment.
    group.createdAt = nowTicks();
    group.current = true;
    const std::string base = formatLocalTime(group.createdAt, settings.sessionNamePattern);
    for (unsigned n = 0;; ++n) {
        const fs::path candidate = groupFolder / (n == 0 ? base : base + "-" + std::to_string(n));
        // mkdir tests and creates in one step: of two programs starting in the same second, one
        // gets the plain name and the other sees EEXIST and tries "-1".
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            group.path = candidate;
            return group;
        }
        // Only a taken name may continue the loop; another error, such as a missing permission,
        // would repeat for each suffix without end.
        if (errno != EEXIST)
            throw fs::filesystem_error("Unable to create logging session folder", candidate,
                                       std::error_code(errno, std::generic_category()));
    }
}

}  // namespace bw::bm::loggingutils

namespace bw::bm {

// Not a mere lookup: each call creates a new session folder and may delete old ones.
loggingutils::LoggingGroup makeLoggingGroup(const std::filesystem::path& groupFolder) {
    return loggingutils::createLoggingGroup(groupFolder, loggingutils::processLogSettings());
}

}  // namespace bw::bm
