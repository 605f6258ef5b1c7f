#pragma once
// The store's folders. They are private to the user: created 0700, checked to be this user's own
// real folder, and never given group or other permissions.
#include <cstdint>
#include <filesystem>

namespace bw::bm::zep {

// Creates the folder (and missing parents) 0700 when missing; "Path '<path>' is not a folder."
// when something else is there.
void ensureDirectory(const std::filesystem::path& path);

// Adds the owner bits of `permissions` that are missing; group and other bits are never added.
void ensurePermissions(const std::filesystem::path& path, std::filesystem::perms permissions);

// Name of the file that marks a folder as the store's own temporary folder.
inline constexpr const char* tempFolderMarker = ".zep-temp-folder";

// Empties the store's temporary folder and returns how many entries were removed. The folder must
// be this user's private folder; links inside are removed, never followed. A folder that is not
// empty and lacks the marker is refused (it may be a mistyped setting naming some other folder).
// A missing folder is created and marked. Throws std::runtime_error naming the folder.
std::uint64_t emptyTempFolder(const std::filesystem::path& path);

}  // namespace bw::bm::zep
