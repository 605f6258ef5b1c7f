#pragma once
// Folder creation for log folders: never with group or other write bits.
#include <filesystem>

namespace bw::bm::loggingutils::detail {

// Creates `folder` and its missing parents with mode 0755 (less the umask).
void createFolders(const std::filesystem::path& folder);

// Adds `bits` to the entry's permissions and removes group and other write, without following a
// link.
void applyPermissions(const std::filesystem::path& p, std::filesystem::perms bits);

}  // namespace bw::bm::loggingutils::detail
