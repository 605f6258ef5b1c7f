#pragma once
// File-system steps shared by the journalled operations and the commit and rollback walks. They
// act on the entry itself and never follow a symbolic link at the path.
#include <filesystem>
#include <vector>

namespace bw::bm::transactional {

// Deletes whatever is at the path (a directory only when empty). Missing is not an error; any
// other failure throws std::filesystem::filesystem_error.
void removeIfExists(const std::filesystem::path& p);

// True when anything, a dangling link included, is at the path; throws on errors other than
// "not found".
bool entryExists(const std::filesystem::path& p);

// Moves `from` to `to`, replacing `to`. Across volumes the data is copied (a symbolic link is made
// anew) to a staging file next to `to`, which is then renamed over it, so that `to` is never seen
// half written; `from` is deleted last. Throws std::filesystem::filesystem_error.
void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the folder's entries to disk, so that a file just created in it survives a loss of
// power. Throws std::filesystem::filesystem_error.
void syncFolder(const std::filesystem::path& folder);

// Flushes to disk every file system that holds one of the folders (each once), so that changes
// made in them survive a loss of power. Folders that no longer exist are skipped.
void syncFileSystems(const std::vector<std::filesystem::path>& folders);

}  // namespace bw::bm::transactional
