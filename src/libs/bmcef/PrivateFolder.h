#pragma once
// The browser profile folder: made 0700 when missing, and refused when it is a link, not a folder,
// another user's, or writable by others. (To be replaced by the shared folder check once it lives
// beside the other folder functions.)
#include <filesystem>

namespace bw::bmcef::detail {

// Throws std::runtime_error or std::filesystem::filesystem_error.
void preparePrivateFolder(const std::filesystem::path& folder);

}  // namespace bw::bmcef::detail
