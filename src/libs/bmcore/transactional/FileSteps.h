#pragma once
// File-system steps shared by the journalled operations and the commit and rollback walks. They
// act on the entry itself, through the descriptor of its folder as the roots reach it (FileRoots),
// and never follow a symbolic link at the path. The forms without roots act anywhere.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "bmcore/transactional/FileRoots.h"

namespace bw::bm::transactional {

// The entry itself; empty when nothing is there (a missing folder on the way included). Throws
// std::filesystem::filesystem_error on other errors (a link on the way when confined, ...).
std::optional<struct stat> entryStatus(const FileRoots& roots, const std::filesystem::path& p);

// Deletes whatever is at the path (a directory only when empty). Missing is not an error; any
// other failure throws std::filesystem::filesystem_error.
void removeIfExists(const FileRoots& roots, const std::filesystem::path& p);
void removeIfExists(const std::filesystem::path& p);

// What a transaction made as a file: deletes a regular file at the path and nothing else. A link,
// a folder or another kind of entry there is someone else's: it stays, and the answer is false.
// Missing is not an error (true).
bool removeFileIfExists(const FileRoots& roots, const std::filesystem::path& p);

// True when anything, a dangling link included, is at the path; throws on errors other than
// "not found".
bool entryExists(const FileRoots& roots, const std::filesystem::path& p);
bool entryExists(const std::filesystem::path& p);

// Moves `from` to `to`, replacing a regular file at `to` (never a folder or a link there: that
// throws). Across volumes the data is copied (a symbolic link is made anew) to a staging file next
// to `to`, which is then renamed over it, so that `to` is never seen half written; `from` is
// deleted last. Throws std::filesystem::filesystem_error.
void moveReplacing(const FileRoots& roots, const std::filesystem::path& from, const std::filesystem::path& to);
void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a folder (one level) private, then gives it the attributes, all through its descriptor.
// 0 or an errno value.
struct FolderMode {
    mode_t mode = 0700;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
};
int makeFolder(const FileRoots& roots, const std::filesystem::path& p, const FolderMode& attributes);

// Removes an empty folder; 0 or an errno value (ENOTDIR for anything else than a folder, which
// stays).
int removeEmptyFolder(const FileRoots& roots, const std::filesystem::path& p);

// Flushes the folder's entries to disk, so that a file just created in it survives a loss of
// power. Throws std::filesystem::filesystem_error.
void syncFolder(const std::filesystem::path& folder);
void syncFolder(const FileRoots& roots, const std::filesystem::path& folder);

// Flushes to disk every file system that holds one of the folders (each once), so that changes
// made in them survive a loss of power. Folders that no longer exist are skipped.
void syncFileSystems(const std::vector<std::filesystem::path>& folders);
void syncFileSystems(const FileRoots& roots, const std::vector<std::filesystem::path>& folders);

}  // namespace bw::bm::transactional
