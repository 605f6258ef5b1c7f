/*
 * Turns the page's options into a DialogRequest, has the current backend run it and hands back the
 * chosen paths; it also opens folders in the desktop's file manager. showFileDialog() goes through
 * makeDialogRequest(), while showDirectoryPicker() fills its request itself; both take the start
 * folder from startFolderFor(). The backend is shared by the process, and its lock is held while
 * the pointer is read, made or replaced, not while a dialog runs. openInShell() checks and
 * resolves its path before it starts the opener, and reports through its callback.
 */
#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/FileDialogs.h"

#include <cctype>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/ProgramFileDialog.h"
#include "bmcore/logging/Log.h"
#include "platform/Shell.h"
#include "platform/Win32Error.h"
#include "platform/windowing/Windowing.h"

namespace bw::bm::fsdialogs {

namespace fs = std::filesystem;

namespace {

std::mutex gBackendLock;  // guards gBackend
std::shared_ptr<FileDialogBackend> gBackend;

// Folders and what lies in them, as the dialogs report items: a name that does not exist yet (a
// new file to save) is a file too.
fs::file_type chosenItemType(const fs::path& path) {
    // The error_code overload does not throw for a file system error: an unreadable item ends as
    // unknown and the other chosen items are kept.
    std::error_code ec;
    switch (fs::status(path, ec).type()) {
        case fs::file_type::directory: return fs::file_type::directory;
        case fs::file_type::regular:
        case fs::file_type::not_found: return fs::file_type::regular;
        default: return fs::file_type::unknown;
    }
}

unsigned long parentWindowOf(platform::HWND owner) { return owner != nullptr ? platform::x11WindowOf(owner) : 0; }

}  // namespace

std::shared_ptr<FileDialogBackend> fileDialogBackend() {
    std::lock_guard lock(gBackendLock);
    // Made on first use, and again after a null was installed. Callers get their own shared_ptr,
    // so a backend replaced during a dialog lives until that dialog returns.
    if (!gBackend) gBackend = std::make_shared<ProgramFileDialog>();
    return gBackend;
}

void setFileDialogBackend(std::shared_ptr<FileDialogBackend> backend) {
    std::lock_guard lock(gBackendLock);
    gBackend = std::move(backend);
}

std::optional<fs::path> startFolderFor(const std::string& defaultPath) {
    // A NUL would end the path early in the system calls, so another path than the given one would
    // be looked up.
    if (defaultPath.empty() || defaultPath.find('\0') != std::string::npos) return std::nullopt;
    const fs::path path(defaultPath);
    if (!path.is_absolute()) return std::nullopt;
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // A missing file gives no start folder even when its parent exists; an existing "/data/a.txt"
    // gives "/data".
    if (ec || !fs::exists(status)) return std::nullopt;
    if (fs::is_directory(status)) return path;
    const fs::path parent = path.parent_path();
    if (parent.empty() || !fs::is_directory(parent, ec)) return std::nullopt;
    return parent;
}

DialogRequest makeDialogRequest(const FileDialogOptions& options, unsigned long parentWindow) {
    const unsigned mode = options.fileMode;
    const bool anyFile = hasMode(mode, FileMode::AnyFile);
    const bool existingFile = hasMode(mode, FileMode::ExistingFile);
    const bool directory = hasMode(mode, FileMode::Directory);
    const bool open = options.acceptMode == AcceptMode::Open;

    DialogRequest request;
    // Tested before the accept mode, so Directory alone (4) or with Multiple (12) picks folders
    // even for Save. With AnyFile added (5), Open gives a mixed dialog and Save a plain save
    // dialog.
    if (directory && !anyFile && !existingFile) {
        request.kind = DialogRequest::Kind::Directory;
    } else {
        request.kind = open ? DialogRequest::Kind::Open : DialogRequest::Kind::Save;
    }
    request.multiple = hasMode(mode, FileMode::Multiple);
    request.fileMustExist = existingFile && !anyFile;
    request.mixed = open && directory && (anyFile || existingFile);
    request.startFolder = startFolderFor(options.defaultPath);
    request.parentWindow = parentWindow;
    return request;
}

boost::optional<std::string> showDirectoryPicker(platform::HWND owner,
                                                 const boost::optional<std::string>& defaultPath) {
    try {
        DialogRequest request;
        request.kind = DialogRequest::Kind::Directory;
        if (defaultPath) request.startFolder = startFolderFor(*defaultPath);
        request.parentWindow = parentWindowOf(owner);
        const std::vector<fs::path> chosen = fileDialogBackend()->run(request);
        // Anything but exactly one path counts as no choice.
        if (chosen.size() != 1) return boost::none;
        return chosen.front().string();
    } catch (const std::exception& e) {
        LOG(error) << "[fsdialogs] The folder picker failed: " << e.what();
    }
    return boost::none;
}

std::vector<FileInfo> showFileDialog(platform::HWND owner, const FileDialogOptions& options) {
    const DialogRequest request = makeDialogRequest(options, parentWindowOf(owner));
    std::vector<fs::path> chosen;
    // Only DialogUnavailable is reworded here; another exception from the backend passes to the
    // caller unchanged.
    try {
        chosen = fileDialogBackend()->run(request);
    } catch (const DialogUnavailable& e) {
        LOG(error) << "[fsdialogs] " << e.what();
        throw std::runtime_error(options.acceptMode == AcceptMode::Save ? "Unable to create save dialog."
                                                                        : "Unable to create open dialog.");
    }
    std::vector<FileInfo> items;
    items.reserve(chosen.size());
    for (auto& path : chosen) {
        // Read before the path is moved: inside the braces below, the move would come first and
        // leave an emptied path to examine.
        const fs::file_type type = chosenItemType(path);
        items.push_back(FileInfo{std::move(path), type});
    }
    return items;
}

std::string fileUri(const fs::path& absolutePath) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : absolutePath.string()) {
        // Unsigned, because std::isalnum must not get a negative value and the shift must give an
        // index from 0 to 15. A space (0x20) becomes "%20"; a UTF-8 letter of two bytes becomes
        // two such groups.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0xF];
        }
    }
    return uri;
}

void openInShell(const std::string& path, std::function<void(const std::string& failure)> done) {
    // Holds `done` by reference, so it can be used only until `done` is moved into the opener's
    // callback below.
    const auto refuse = [&path, &done](const char* why) {
        LOG(warning) << "[fsdialogs] Not opening \"" << path << "\" in the file manager: " << why << ".";
        done("The folder \"" + path + "\" cannot be opened: " + why + ".");
    };
    // Must stay first, since the checks below call front(), which needs a non-empty path.
    if (path.empty()) return refuse("the path is empty");
    if (path.find('\0') != std::string::npos) return refuse("the path holds a NUL character");
    if (path.front() == '\\') return refuse("a path beginning with a backslash is not a local path");
    // "x://...", "mailto:...": a scheme would make the desktop open an address, not a folder.
    if (std::isalpha(static_cast<unsigned char>(path.front()))) {
        const std::size_t colon = path.find(':');
        const std::size_t slash = path.find('/');
        // A colon after the first slash belongs to a name: "a/b:c" is no scheme and is refused
        // below as not absolute, while "mailto:x" is refused here.
        if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
            bool scheme = true;
            for (std::size_t i = 0; i < colon; ++i) {
                const auto c = static_cast<unsigned char>(path[i]);
                if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') scheme = false;
            }
            if (scheme) return refuse("the path begins with a scheme");
        }
    }
    if (path.front() != '/') return refuse("the path is not absolute");

    std::error_code ec;
    // Resolves links and ".." before the parent is taken, so the parent is that of the real
    // target. The last parts of the path need not exist.
    fs::path target = fs::weakly_canonical(fs::path(path), ec);
    if (ec) return refuse("the path cannot be resolved");
    if (!fs::is_directory(target, ec)) {
        // Goes up one level only: for a missing "/data/x/y", "/data/x" must be a folder, and an
        // existing "/data" is not enough.
        target = target.parent_path();
        if (target.empty() || !fs::is_directory(target, ec)) return refuse("neither it nor its parent is a folder");
    }
    // The opener's end may come long after: a failure then is logged and told like one at once.
    platform::shellExecuteAsync("open", fileUri(target),
                                [done = std::move(done), folder = target.string()](const platform::ShellOpenEnd& end) {
                                    // The callback owns `done` and a copy of the folder's text,
                                    // because openInShell() and its arguments may be gone when it
                                    // runs.
                                    if (end.error == 0) return done({});
                                    LOG(warning) << "[fsdialogs] The file manager could not open \"" << folder
                                                 << "\" (error " << end.error << "): " << end.cause << ".";
                                    done("No file manager opened the folder \"" + folder + "\": " + end.cause +
                                         ". Open the folder in your file manager.");
                                });
}

}  // namespace bw::bm::fsdialogs
