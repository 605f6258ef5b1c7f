#pragma once
// What shows the file and folder dialogs. The program's own backend runs the dialog program
// (ProgramFileDialog.h); tests install a scripted one.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bw::bm::fsdialogs {

// One dialog as the dialog program is asked for it.
struct DialogRequest {
    enum class Kind { Directory, Open, Save };
    Kind kind = Kind::Open;
    bool multiple = false;
    // Open only: files and folders may be chosen together.
    bool mixed = false;
    // False: a file name that does not exist yet may be given (Open and Save).
    bool fileMustExist = false;
    std::optional<std::filesystem::path> startFolder;
    unsigned long parentWindow = 0;  // X11 window the dialog stays on top of; 0 for none

    bool operator==(const DialogRequest&) const = default;
};

// The dialog could not be made at all (its program cannot be started).
class DialogUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileDialogBackend {
public:
    virtual ~FileDialogBackend() = default;
    // Shows the dialog and returns when it closed: the chosen absolute paths, empty when the user
    // cancelled or the dialog failed (the backend logs why). Throws DialogUnavailable when no
    // dialog could be shown.
    virtual std::vector<std::filesystem::path> run(const DialogRequest& request) = 0;
};

// The process's backend: the one installed, else the dialog program's.
std::shared_ptr<FileDialogBackend> fileDialogBackend();
// Installs a backend; null restores the dialog program's. Call on the UI thread.
void setFileDialogBackend(std::shared_ptr<FileDialogBackend> backend);

}  // namespace bw::bm::fsdialogs
