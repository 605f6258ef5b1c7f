#pragma once
// The usage upload pass: moves the roller to a new session folder, packs the finished session
// folders that hold records into one tar.xz archive in the archive folder, uploads every waiting
// archive with a bounded number of attempts and removes what was delivered or packed.
//
//     auto [attempts, uploaded] = usagedata::sessionfolder::uploadSessions(settings);
//
// Runs to its end on the calling thread (the main thread, where the roller lives). Symbolic links
// in the session and archive folders are never followed, listed or sent.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "common/UniqueFunction.h"

namespace bw::bm {
class JsonRoller;
}

namespace bw::bm::usagedata::sessionfolder {

using Paths = std::set<std::filesystem::path>;
// (attempts, uploaded)
using Counts = std::pair<int, int>;

struct UploadSettings {
    std::filesystem::path sessionsFolder;  // usage.prefix
    std::filesystem::path archiveFolder;   // usage.cache
    int maxAttempts = 3;                   // per archive and pass
    std::string url;                       // serverorigin.usage + "/usage/upload"
    std::chrono::milliseconds timeout{30000};
    std::weak_ptr<JsonRoller> roller;
};

// Largest archive that is sent; larger ones wait for ever.
constexpr std::uintmax_t kMaxArchiveSize = 10485759;

// The whole pass; catches every standard exception, reports "Error: <text>" on standard error and
// in the log, and then yields (0, 0).
Counts uploadSessions(const UploadSettings& settings);
// The whole pass; failures leave as exceptions.
Counts packAndUpload(const UploadSettings& settings);

// Moves the roller to a new session folder in `folder` and steers it off collision names: while
// the folder in use has one, waits for the clock's next second and makes another (`tries` times).
std::filesystem::path rollOver(const UploadSettings& settings, const std::filesystem::path& folder);
std::filesystem::path avoidNamingCollisions(const UploadSettings& settings, const std::filesystem::path& current,
                                            int tries);

// The entry with the greatest name that satisfies `predicate`; throws "No session folder found".
std::filesystem::path findLatestSessionFolder(
    const std::filesystem::path& folder, functional::unique_function<bool(const std::filesystem::path&)> predicate);

bool isSessionFolderName(const std::filesystem::path& name);
bool isCollisionFolderName(const std::filesystem::path& name);

Paths listSessionFolders(const std::filesystem::path& folder);
// Plain- and collision-named session folders that hold records.
Paths listNonEmptySessionFolders(const std::filesystem::path& folder);
bool isEmptySession(const std::filesystem::path& path);
bool removeEmptySessionsExcept(const std::filesystem::path& folder, const std::filesystem::path& keep);
Paths pruneEmptySessions(const Paths& folders);

// Makes the archive folder (a private folder of the user) when missing. Throws
// "Path already exists as a file! <path>" for a file and "Failed to create directory. <path>".
void createDirectory(const std::filesystem::path& path);
// The regular files "*.xz" of at most kMaxArchiveSize bytes; throws "Path <p> is not a directory".
Paths listArchives(const std::filesystem::path& folder);

Counts uploadWithRetries(const Paths& archives, const UploadSettings& settings);
// 0 uploaded (and deleted), 1 refused, 2 worth retrying.
int uploadFile(const std::filesystem::path& archive, const UploadSettings& settings);

// Removes each folder with its content; one that cannot be removed is logged at warning and left.
void removeFolders(const Paths& folders);

// Waits of the pass (between retries, while avoiding collisions). Tests replace it; returns the
// one it replaced. An empty sleeper restores the real one.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Sleeper setSleeper(Sleeper sleeper);

// Removal of a packed folder (remove_all without following links). Tests replace it to make a
// removal fail; returns the one it replaced. An empty remover restores the real one.
using FolderRemover = std::function<void(const std::filesystem::path&, std::error_code&)>;
FolderRemover setFolderRemover(FolderRemover remover);

}  // namespace bw::bm::usagedata::sessionfolder
