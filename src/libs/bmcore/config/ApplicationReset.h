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

// The marker of a requested reset: "marked_for_deletion" in application.base-folder.
std::filesystem::path markerPath(const Configuration& configuration);

// Whether the marker exists; a marker that cannot be examined counts as absent.
bool isMarkedForDeletion(const Configuration& configuration);

// Creates (0600, empty, never through a link) or removes the marker and returns whether it exists
// afterwards. Asking for the state it already has logs "Reset is already enabled" / "Reset is
// already disabled" at warning; a marker that cannot be made or removed is logged at error.
bool setMarkedForDeletion(const Configuration& configuration, bool marked);

// removeFolder for application.local-app-folder, usage.cache, usage.prefix and
// application.cef-cache, in this order; one folder's failure does not stop the others.
void resetApplicationData(const Configuration& configuration);

// The removal removeFolder uses: removes `folder` and its content, sets `ec` on failure. Tests
// replace it to make removals fail where root could remove anything; an empty function restores
// the real one.
using FolderRemover = std::function<void(const std::filesystem::path& folder, std::error_code& ec)>;
void setFolderRemover(FolderRemover remover);

}  // namespace bw::bm::ApplicationReset
