#pragma once
// Folders and modes of the log files: private to their user.
#include <filesystem>

namespace bw::bm::loggingutils::detail {

// Creates `folder` and its missing parents with mode 0700.
void createFolders(const std::filesystem::path& folder);

// Sets the entry's permissions to `bits` without group or other write, without following a link.
void applyPermissions(const std::filesystem::path& p, std::filesystem::perms bits);

}  // namespace bw::bm::loggingutils::detail
