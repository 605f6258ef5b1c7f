#pragma once
// Message boxes and opening documents and addresses with the desktop's handler.
//
// Keeps: MessageBox's result for a box with one OK button or with Yes and No, and ShellExecute's
// "open" verb.
// Differs: messageBox writes the caption and text to standard error and hands them to the hook
// (tests, the core program's log); then, when DISPLAY or WAYLAND_DISPLAY names a display and the
// box program bm_message_box lies beside the running executable, it shows the box there (GTK)
// and returns the button pressed; otherwise (nobody could click OK) it returns IDOK at once, or
// IDNO for a Yes/No box (nobody agreed). Closing a Yes/No box answers No. A box still open when
// this process ends goes with it (the box program watches the pipe its answer would go to, and it is
// killed when the thread that started it ends). messageBoxAside shows the box without waiting for
// it; endMessageBoxes takes every box of the process off the screen at once, each answering as if
// nobody had answered.
// A MessageBoxCloser lets another thread close one box (its program is ended).
// shellExecute starts `xdg-open` from PATH with the target as its only argument (an argv, never a
// shell) and waits up to 3 s for it: a non-zero end is a failure; one still running then counts as
// started and is reaped in the background. Or it calls an injected launcher instead.
// shellExecuteAsync starts it alike but never waits: its end, however late, is reported.
// A target that is empty, holds a NUL or begins with "-" (it would read as an option) is refused.
#include <functional>
#include <mutex>
#include <string>

#include "platform/MessageQueue.h"
#include "platform/Types.h"

namespace bw::platform {

inline constexpr UINT MB_OK = 0x00;
inline constexpr UINT MB_YESNO = 0x04;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONWARNING = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

struct MessageBoxRecord {
    HWND owner = nullptr;
    std::string text;
    std::string caption;
    UINT type = 0;
};

// Null texts read as empty. The button pressed; IDOK (IDNO for MB_YESNO) when no box could be shown.
int messageBox(HWND owner, const char* text, const char* caption, UINT type);
// The same box without waiting: the call returns at once and `onAnswer` (when given) gets the button
// on a thread of its own once the box is closed or ended. A box that cannot be waited for (no thread)
// is not shown and answers at once on the calling thread.
void messageBoxAside(HWND owner, const char* text, const char* caption, UINT type,
                     std::function<void(int button)> onAnswer = {});
// Kills every box this process shows, so that each answers IDOK (IDNO for MB_YESNO) at once. Safe
// from any thread. With `forGood` (the process is ending) boxes asked for afterwards are not shown
// either: they answer at once as without a display.
void endMessageBoxes(bool forGood);

// Lets another thread close the box of a messageBox call: that call then returns as when no box
// could be shown. Closed before the box came, none is shown.
class MessageBoxCloser {
public:
    // Any thread; the box, if up, goes at once.
    void close() noexcept;
    bool isClosed() const noexcept;
    // The box program's end watch (Shell.cpp): false when closed already.
    bool attach(int pid) noexcept;
    void detach() noexcept;

private:
    mutable std::mutex mutex_;
    int pid_ = 0;          // guarded by mutex_; the box program while it is unreaped
    bool closed_ = false;  // guarded by mutex_
};
// As above; `closer` may close the box from another thread.
int messageBox(HWND owner, const char* text, const char* caption, UINT type, MessageBoxCloser& closer);
// The box program's name, beside the running executable.
inline constexpr const char* kMessageBoxProgramName = "bm_message_box";

// Called on the calling thread of every messageBox; an empty function removes it.
void setMessageBoxHook(std::function<void(const MessageBoxRecord&)> hook);

// Starts what opens `target`. 0 when it was started, else a Win32 code.
using ShellLauncher = std::function<DWORD(const std::string& verb, const std::string& target)>;

// `verb` "open" (or null): true when the handler was started; false with the last error
// ERROR_INVALID_PARAMETER (refused target), ERROR_NOT_SUPPORTED (another verb),
// ERROR_FILE_NOT_FOUND (no xdg-open on PATH), ERROR_GEN_FAILURE (xdg-open ended with a failure)
// or the launcher's code.
bool shellExecute(const char* verb, const std::string& target);
// How an opener of shellExecuteAsync ended: `error` 0 when it handed the target over, else a code
// as shellExecute's last error, with `cause` in words ("xdg-open ended with code 4").
struct ShellOpenEnd {
    DWORD error = 0;
    std::string cause;
};
using ShellOpenDone = std::function<void(const ShellOpenEnd&)>;
// As shellExecute, but never waits for xdg-open: `done` is called once, when it ends however late,
// on the child watch's thread; at once on this thread for a refused target, a missing xdg-open, one
// that could not be started, or with a launcher (called here). No call for an opener still running
// when this process ends.
void shellExecuteAsync(const char* verb, const std::string& target, ShellOpenDone done);
// Replaces xdg-open; an empty function restores it.
void setShellLauncher(ShellLauncher launcher);

}  // namespace bw::platform
