#pragma once
// Logging sessions: one folder per start of the core program inside the log group folder, named by
// the local time of the start; each program writes into its own module folder of the session.
#include <cstdint>
#include <filesystem>
#include <string>

namespace bw::bm::loggingutils {

// One logging session.
struct LoggingGroup {
    std::filesystem::path path;  // the session folder
    std::int64_t createdAt = 0;  // 100-nanosecond ticks since 1970-01-01 00:00 UTC
    bool current = false;        // made by this program (createLoggingGroup), not listed from disk
};

// The settings of a family of sessions and their files.
struct FileSinkSettings {
    std::string extension;           // of the log files, with its dot
    std::string sessionNamePattern;  // strftime pattern of a session folder's name (local time)
    int keepSessions = 0;            // old sessions kept when a new one starts
    int totalBytes = 0;              // budget of one module's files in one session
    int fileCount = 0;               // files sharing the budget
    // The modes of each log file and of the module folder; group and other write bits are never
    // applied.
    std::filesystem::perms filePermissions = std::filesystem::perms::none;
    std::filesystem::perms folderPermissions = std::filesystem::perms::none;
    // Rotation keeps the module's first file of the session (where a failure usually begins) and
    // removes the oldest of the others.
    bool keepFirstFile = false;
};

// The values of the process log: ".bwlog", "%Y_%m_%d-%H_%M_%S", 2 sessions, 1 MiB in 3 files,
// the first file kept.
FileSinkSettings processLogSettings();

// Deletes the old sessions beyond settings.keepSessions (by the folders' modification times) and
// creates a new session folder named by the local time now, with "-1", "-2", ... appended when
// that name is taken. Throws utils::UiFriendlyException when groupFolder exists and is not a
// folder, and the file-system error when a folder cannot be listed or created.
LoggingGroup createLoggingGroup(const std::filesystem::path& groupFolder, const FileSinkSettings& settings);

// The local time of `ticks` (100-ns ticks since 1970, truncated to whole seconds) formatted
// with the strftime `pattern`.
std::string formatLocalTime(std::int64_t ticks, const std::string& pattern);

// The time of a session name: parses `name` with `pattern` (fields as std::get_time reads them;
// text after the last field is ignored) as local time without daylight saving time. Returns false
// when the name does not parse.
bool parseSessionName(const std::string& name, const std::string& pattern, std::int64_t& ticks);

}  // namespace bw::bm::loggingutils

namespace bw::bm {

// createLoggingGroup with the process log settings.
loggingutils::LoggingGroup makeLoggingGroup(const std::filesystem::path& groupFolder);

}  // namespace bw::bm
