/*
 * Shows a popup menu on the calling thread and turns the user's choice into a TrayMenuCommand. Two
 * local owners hold the menu and its window, so a throw or a return releases both. The call blocks
 * while the menu is tracked.
 */
#include "BrindleManagerNext/BrindleManager/TrayMenu.h"

#include <stdexcept>
#include <string>

#include "platform/MessageQueue.h"
#include "platform/TrayShell.h"
#include "platform/Win32Error.h"

namespace bw::bm::tray_agent {

// showTrayMenu neither reads nor sets this flag, so keeping to one menu at a time rests with its
// callers.
std::atomic<bool> trayMenuShowing{false};

namespace {

// The menu's owner: a window that passes every message on (there is no default procedure here).
struct TrayMenuOwnerWindow {
    platform::HWND hwnd = nullptr;
    TrayMenuOwnerWindow() {
        hwnd = platform::createWindow(
            [](platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM) -> platform::LRESULT { return 0; });
        // A throw here means the destructor never runs, so destroyWindow is not given a null
        // handle.
        if (!hwnd)
            throw std::runtime_error("Message window class registration failed; error code " +
                                     std::to_string(platform::getLastError()));
    }
    ~TrayMenuOwnerWindow() { platform::destroyWindow(hwnd); }
    TrayMenuOwnerWindow(const TrayMenuOwnerWindow&) = delete;
    TrayMenuOwnerWindow& operator=(const TrayMenuOwnerWindow&) = delete;
};

struct TrayPopupMenu {
    platform::HMENU menu = platform::createPopupMenu();
    ~TrayPopupMenu() {
        // Creation failure does not throw here, so a null handle can reach this point when
        // showTrayMenu gives up.
        if (menu) platform::destroyMenu(menu);
    }
    TrayPopupMenu() = default;
    TrayPopupMenu(const TrayPopupMenu&) = delete;
    TrayPopupMenu& operator=(const TrayPopupMenu&) = delete;
};

}  // namespace

TrayMenuCommand showTrayMenu(const TrayMenuConfig& config) {
    TrayPopupMenu popup;
    if (!popup.menu)
        throw std::runtime_error("The notification-area menu could not be made; error code " +
                                 std::to_string(platform::getLastError()));
    TrayMenuOwnerWindow owner;
    // Without the foreground, Windows would leave the menu open when the user clicks elsewhere.
    platform::setForegroundWindow(owner.hwnd);

    const auto checked = [](bool on) {
        return platform::MF_STRING | platform::MF_CHECKABLE | (on ? platform::MF_CHECKED : platform::MF_UNCHECKED);
    };
    platform::appendMenu(popup.menu, platform::MF_STRING, static_cast<platform::UINT_PTR>(TrayMenuCommand::Open),
                         "&Open");
    // The final 0 selects the item by identifier, not by position.
    platform::setMenuDefaultItem(popup.menu, static_cast<platform::UINT>(TrayMenuCommand::Open), 0);
    platform::appendMenu(popup.menu, checked(config.openInBrowser),
                         static_cast<platform::UINT_PTR>(TrayMenuCommand::OpenInBrowser), "Open in &Browser");
    if (config.extended)
        platform::appendMenu(popup.menu, checked(config.gpuDisabled),
                             static_cast<platform::UINT_PTR>(TrayMenuCommand::DisableGpu), "Disable &GPU");
    platform::appendMenu(popup.menu, platform::MF_SEPARATOR, 0, nullptr);
    platform::appendMenu(popup.menu, platform::MF_STRING, static_cast<platform::UINT_PTR>(TrayMenuCommand::Quit),
                         "&Quit");

    // TPM_RETURNCMD makes the call return the chosen identifier instead of posting a command
    // message to the owner. Zero means dismissed or failed, so no item may use 0 as its
    // identifier.
    const int chosen = platform::trackPopupMenuEx(
        popup.menu,
        platform::TPM_RIGHTBUTTON | platform::TPM_BOTTOMALIGN | platform::TPM_NONOTIFY | platform::TPM_RETURNCMD,
        config.clickPoint.x, config.clickPoint.y, owner.hwnd, nullptr);
    // A result of 3 becomes DisableGpu, while 0 falls through to None. A new menu item needs a
    // case here too, or choosing it would give None.
    switch (chosen) {
        case static_cast<int>(TrayMenuCommand::Open):
        case static_cast<int>(TrayMenuCommand::Quit):
        case static_cast<int>(TrayMenuCommand::DisableGpu):
        case static_cast<int>(TrayMenuCommand::OpenInBrowser): return static_cast<TrayMenuCommand>(chosen);
        default: return TrayMenuCommand::None;
    }
}

}  // namespace bw::bm::tray_agent
