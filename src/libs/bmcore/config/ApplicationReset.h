#pragma once
// Removal of the folders a reset (or switching usage reporting off) clears.
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace bw::bm {
class Configuration;
}

namespace bw::bm::ApplicationReset {

// Removes the folder of the configuration key with all its content. A missing key throws the
// configuration's error; a folder that cannot be examined the file system's error. A missing
// folder is logged at warning ("Folder marked for deletion does not exist "), so is a failed
// removal ("Unable to remove folder "), which leaves what could not be removed and throws nothing.
// A symbolic link in its place is removed, never followed.
void removeFolder(const Configuration& configuration, const std::string& key);

// The removal removeFolder uses: removes `folder` and its content, sets `ec` on failure. Tests
// replace it to make removals fail where root could remove anything; an empty function restores
// the real one.
using FolderRemover = std::function<void(const std::filesystem::path& folder, std::error_code& ec)>;
void setFolderRemover(FolderRemover remover);

}  // namespace bw::bm::ApplicationReset
