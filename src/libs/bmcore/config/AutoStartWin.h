#pragma once
// Start at log-on: an autostart entry, <Startup>/"Brindle Manager.desktop" (Startup is
// $XDG_CONFIG_HOME/autostart), that starts the running executable with "--autostart". The check
// repairs the folder as it goes: our entry for another program goes, and so does any other entry
// that names this program (by its path or a link to it); foreign entries stay. Our entry with
// Hidden=true or X-GNOME-Autostart-enabled=false is off, kept as the user left it; enabling
// rewrites it.
//
// Also the warning box of fatal errors. There is no window here: the text goes to the log (warning),
// to standard error, and to a process-wide hook when one is set. It never waits, so a quit request
// already queued on the thread stays queued.
#include "platform/MessageQueue.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace bw::bm::AutoStart {

// The check, never throwing a standard exception: an error is logged and reads as off.
bool isAutoStarting();
// Switches start at log-on on or off; returns the state reached (a failure is logged).
bool setAutoStart(bool enable);
// The check with its repairs; errors (the folder cannot be listed) propagate.
bool isAutoStartingImpl();

// The program an entry starts, or none when it cannot be read (logged at warning).
std::optional<std::filesystem::path> getShortcutTargetNE(const std::filesystem::path& shortcut);
// The program an entry starts: an absolute first argument of Exec, or a bare name found in PATH.
// Throws std::runtime_error "Could not read the shortcut file" (unreadable, no key file, no
// "[Desktop Entry]" group), "... link" (no or bad Exec, a relative or missing program),
// "... target path" (an empty program).
std::filesystem::path readShortcutTarget(const std::filesystem::path& shortcut);
// Writes the entry through a temporary file renamed into place, 0644, making a missing folder
// 0700. Throws std::runtime_error "Cannot save the shortcut file" (see desktopentry).
void createShortcut(const std::filesystem::path& shortcut, const std::filesystem::path& target,
                    const std::string& arguments);
// <Startup>/Brindle Manager.desktop. Throws "Could not retrieve known folder from ID".
std::filesystem::path shortcutPath();

}  // namespace bw::bm::AutoStart

namespace bw::bm {

// Receives each warning box; `owner` is the window given, or null.
using WarningMessageBoxHook = std::function<void(platform::HWND owner, const std::string& text)>;
// Installs the process-wide hook (an empty function removes it); returns the one it replaces.
WarningMessageBoxHook setWarningMessageBoxHook(WarningMessageBoxHook hook);

// Whether showWarningMessageBox returns once the box is closed, or at once with the box left up
// (the caller goes on serving; the box goes at the program's end or with endMessageBoxes).
enum class WarningBoxWait { UntilClosed, No };

// Shows `text` (UTF-8) as a warning: log, hook, standard error ("Brindle Manager: " + text), and
// the box on the user's display when there is one.
void showWarningMessageBox(platform::HWND owner, const std::string& text,
                           WarningBoxWait wait = WarningBoxWait::UntilClosed);

}  // namespace bw::bm
