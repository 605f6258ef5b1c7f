#pragma once
// The notification-area icon and menu of a Linux desktop: a StatusNotifierItem on the session bus,
// its menu exported over the dbusmenu protocol, both served with GDBus on a thread of its own (the
// program's main thread keeps its own run loop; no GTK).
//
// The item is registered with the watcher once the icon and the first menu are there (a host
// that reads the properties at registration sees both), and again whenever a watcher appears: a
// program started before the desktop's panel shows its icon once the panel comes.
//
// Keeps: the TrayShell calls. Icon events reach the icon's window as the version-4 callback
// message: Activate (a click) is NIN_SELECT at the click point; the host's request for the menu
// (AboutToShow of the root, or ContextMenu) is WM_CONTEXTMENU, and the menu that the program then
// builds and tracks is what the host shows; the host's "clicked" ends trackPopupMenu with the item.
// Differs: the host draws the menu, so a menu is tracked until the host reports a click or its
// closing, or another request for the menu replaces it; the first menu is asked for when the
// icon appears, for panels that read it before they show it. A click that comes after the close (GTK
// hosts close the menu first) opens the menu again with that item chosen. The icon's place on the
// screen is not known: iconRect fails. The menu protocol carries no modifier state: Shift is read
// from the X server's keyboard when DISPLAY names one (never on Wayland). The default item is not
// marked (the protocol has no such property). Icons are names of the icon theme (resource
// numbers map to names) and their pixels; the colour scheme comes from the settings portal.
// MF_CHECKABLE and MF_CHECKED items are check-mark items in both states.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/TrayShell.h"

namespace bw::platform {

struct StatusNotifierOptions {
    // Empty: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that socket exists.
    std::string busAddress;
    std::string id = "brindle-manager";
    std::string title = "Brindle Manager";
    // A folder holding hicolor/<size>/apps/<name>.png for hosts that look beside the theme; may be empty.
    std::string iconThemePath;
    // The theme icon name of a resource number. Its PNG files, looked for in iconThemePath and then
    // the usual icon folders, are also given as pixels for hosts that do not look names up.
    std::function<std::string(HICON)> iconName;
    // Called once, on the shell's thread, when the session bus closes under the item (the
    // desktop session has ended); not when the shell is stopped.
    std::function<void()> onBusClosed;
    // Called on the shell's thread each time a watcher has taken the item.
    std::function<void()> onRegistered;
};

// The shell on the session bus, to be registered with its StatusNotifierWatcher once the icon and
// its menu are set, and with every watcher that appears later; null with the reason in `whyNot`
// when there is no session bus or the item cannot be exported. Without a watcher, or without a host
// registered with it, the shell waits for one and `notShownYet` says which; else it is cleared.
std::shared_ptr<TrayShell> openStatusNotifierTrayShell(const StatusNotifierOptions& options, std::string* whyNot,
                                                       std::string* notShownYet = nullptr);

// Whether Shift is held on the X server that DISPLAY names; false without one.
bool x11ShiftDown();

}  // namespace bw::platform
