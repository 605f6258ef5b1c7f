#pragma once
// The folder picker and the file dialogs the page opens, modal over the application window, and
// opening a folder in the desktop's file manager.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/FileDialogBackend.h"
#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/FileDialogOptions.h"
#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/FileInfo.h"
#include "platform/MessageQueue.h"

namespace bw::bm::fsdialogs {

// Where a dialog starts for the page's default path: the folder it names, or the folder of the
// file it names; none for an empty, relative or missing path.
std::optional<std::filesystem::path> startFolderFor(const std::string& defaultPath);

// The dialog the options ask for: Directory picks folders only without AnyFile and ExistingFile;
// ExistingFile makes the file's existence required unless AnyFile is given too; Multiple allows
// several items; files and folders together only for Open with Directory and AnyFile or
// ExistingFile. The start folder comes from `defaultPath`.
DialogRequest makeDialogRequest(const FileDialogOptions& options, unsigned long parentWindow = 0);

// The chosen folder; none when cancelled or on any failure (logged). Never throws.
boost::optional<std::string> showDirectoryPicker(platform::HWND owner, const boost::optional<std::string>& defaultPath);

// The chosen items, in the dialog's order; empty when cancelled or when the dialog failed
// (logged). Throws std::runtime_error "Unable to create open dialog." or "Unable to create save
// dialog." when no dialog can be shown.
std::vector<FileInfo> showFileDialog(platform::HWND owner, const FileDialogOptions& options);

// Opens the folder `path` names, or the folder that holds it, in the desktop's file manager.
// Only absolute paths: a path beginning with a backslash or with a scheme ("x://") is refused;
// after canonicalisation a path that is not an existing folder is replaced by its parent, which
// must be one. `done` is called once with an empty text when the file manager took the folder, else
// with why not in words (also logged): at once for a refusal, else when the opener ends, however
// late (on another thread then); never while the opener still runs.
void openInShell(const std::string& path, std::function<void(const std::string& failure)> done);

// "file://" and the path, percent-encoded except for unreserved characters and "/".
std::string fileUri(const std::filesystem::path& absolutePath);

}  // namespace bw::bm::fsdialogs
