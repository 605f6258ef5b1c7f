#pragma once
// The dialogs of the program itself: a child running bm_file_dialog (a small GTK program beside
// this one, or the program BM_FILE_DIALOG_PATH names), started with an argv and no shell:
//
//   <program> --mode=directory|open|save [--multiple] [--mixed] [--any-file] [--start=<folder>]
//             [--parent=<X11 window id>]
//
// It prints one JSON array of the chosen absolute paths ([] when cancelled) and exits with 0.
// While it runs, the calling thread waits as a modal dialog's loop does: the thread's window
// messages are dispatched (through its run loop's message filter), while the loop's handles and
// queued calls wait until the dialog has closed, so nothing that is in the middle of a call (a
// page's request on the bridge) is entered again. WM_QUIT ends the dialog and is posted again.
#include <filesystem>
#include <string>
#include <vector>

#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/FileDialogBackend.h"

namespace bw::bm::fsdialogs {

class ProgramFileDialog final : public FileDialogBackend {
public:
    // Any other exit status, output that is not one array of absolute paths, or a second path
    // where one was asked for: logged, and answered as cancelled. Without BM_FILE_DIALOG_PATH and
    // without a display: a warning, and cancelled. Throws DialogUnavailable when the program
    // cannot be started.
    std::vector<std::filesystem::path> run(const DialogRequest& request) override;
};

// The dialog program's arguments for `request` (without the program).
std::vector<std::string> dialogProgramArguments(const DialogRequest& request);

// The program's standard output: exactly one JSON array of absolute paths. Throws
// std::runtime_error saying what is wrong.
std::vector<std::filesystem::path> parseDialogOutput(const std::string& text);

}  // namespace bw::bm::fsdialogs
