#pragma once
// The notification-area icon and its menu, over one process-wide shell that the program installs.
//
// Keeps: Shell_NotifyIcon (NIM_ADD, NIM_MODIFY, NIM_DELETE, NIM_SETVERSION) and its callback
// message to the icon's window (version 4: the event in the low word of lParam and the icon id in
// the high word, x and y as 16-bit values in wParam; earlier versions: lParam the event, wParam the
// id), Shell_NotifyIconGetRect, CreatePopupMenu / AppendMenu / SetMenuDefaultItem /
// TrackPopupMenuEx / DestroyMenu, SetForegroundWindow, AllowSetForegroundWindow, GetAsyncKeyState.
// Differs: icons are resource numbers, never images. The only shell is the headless one: it records
// the calls, the icon, its tip and the menus, and lets a test or the control endpoint (tools/bmtray)
// click: icon events are posted to the icon's window, an open menu returns the item they choose.
// Windows are procedures (MessageQueue.h), so the menu's owner and the foreground window are only
// recorded. TrackPopupMenuEx always returns the chosen id, and only one menu is open at a time (a
// second one returns 0 at once). Without an installed shell every call fails (ERROR_NOT_SUPPORTED).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/Types.h"

namespace bw::platform {

using HICON = UINT;  // an icon resource number
using HMENU = void*;
using UINT_PTR = std::uintptr_t;

inline constexpr DWORD NIM_ADD = 0x0;
inline constexpr DWORD NIM_MODIFY = 0x1;
inline constexpr DWORD NIM_DELETE = 0x2;
inline constexpr DWORD NIM_SETVERSION = 0x4;

inline constexpr UINT NIF_MESSAGE = 0x01;
inline constexpr UINT NIF_ICON = 0x02;
inline constexpr UINT NIF_TIP = 0x04;
inline constexpr UINT NIF_STATE = 0x08;
inline constexpr UINT NIF_SHOWTIP = 0x80;

inline constexpr DWORD NIS_HIDDEN = 0x1;
inline constexpr DWORD NIS_SHAREDICON = 0x2;

inline constexpr UINT NOTIFYICON_VERSION_4 = 4;

inline constexpr UINT MF_STRING = 0x0000;
inline constexpr UINT MF_UNCHECKED = 0x0000;
inline constexpr UINT MF_CHECKED = 0x0008;
inline constexpr UINT MF_SEPARATOR = 0x0800;
// Not Win32: the item is a setting. Windows draws a check mark only when it is on; desktop menus
// draw an item of this kind with its box in both states.
inline constexpr UINT MF_CHECKABLE = 0x00010000;

inline constexpr UINT TPM_RIGHTBUTTON = 0x0002;
inline constexpr UINT TPM_BOTTOMALIGN = 0x0020;
inline constexpr UINT TPM_NONOTIFY = 0x0080;
inline constexpr UINT TPM_RETURNCMD = 0x0100;

inline constexpr int VK_SHIFT = 0x10;
inline constexpr DWORD ASFW_ANY = 0xFFFFFFFF;

inline constexpr std::size_t kNotifyTipSize = 128;  // with the terminating NUL

struct NOTIFYICONDATA {
    DWORD cbSize = sizeof(NOTIFYICONDATA);
    HWND hWnd = nullptr;
    UINT uID = 0;
    UINT uFlags = 0;
    UINT uCallbackMessage = 0;
    HICON hIcon = 0;
    char szTip[kNotifyTipSize] = {};  // UTF-8
    DWORD dwState = 0;
    DWORD dwStateMask = 0;
    UINT uVersion = 0;  // NIM_SETVERSION
};

struct NOTIFYICONIDENTIFIER {
    DWORD cbSize = sizeof(NOTIFYICONIDENTIFIER);
    HWND hWnd = nullptr;
    UINT uID = 0;
};

// The pieces of an icon's callback message.
inline std::uint16_t loWord(std::uintptr_t v) noexcept { return static_cast<std::uint16_t>(v & 0xFFFF); }
inline std::uint16_t hiWord(std::uintptr_t v) noexcept { return static_cast<std::uint16_t>((v >> 16) & 0xFFFF); }
// The signed coordinates of a version-4 callback's wParam (GET_X_LPARAM / GET_Y_LPARAM).
inline int xFromParam(std::uintptr_t v) noexcept { return static_cast<std::int16_t>(loWord(v)); }
inline int yFromParam(std::uintptr_t v) noexcept { return static_cast<std::int16_t>(hiWord(v)); }

class TrayShell {
public:
    virtual ~TrayShell() = default;
    virtual bool notifyIcon(DWORD message, const NOTIFYICONDATA& data) = 0;
    virtual bool iconRect(HWND hwnd, UINT id, RECT* rect) = 0;
    virtual HMENU createPopupMenu() = 0;
    virtual bool appendMenu(HMENU menu, UINT flags, UINT_PTR id, const char* text) = 0;
    virtual bool setMenuDefaultItem(HMENU menu, UINT item, bool byPosition) = 0;
    // Blocks until an item is chosen; its id, or 0 when the menu was dismissed or failed.
    virtual int trackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner) = 0;
    virtual bool destroyMenu(HMENU menu) = 0;
    virtual bool setForegroundWindow(HWND hwnd) = 0;
    virtual bool allowSetForegroundWindow(DWORD processId) = 0;
    virtual std::int16_t asyncKeyState(int virtualKey) = 0;
    // "dark" or "light" when the desktop says which it prefers; none when it does not.
    virtual std::optional<std::string> desktopColourScheme() { return std::nullopt; }
    // The program is ending: an open menu returns 0 now and later ones at once. A menu's thread
    // holds the shell, so its destructor cannot be what ends that menu.
    virtual void endMenus() {}
};

// Installs the process-wide shell (null removes it); calls in progress keep the old one.
void setTrayShell(std::shared_ptr<TrayShell> shell);
std::shared_ptr<TrayShell> trayShell();

// The Win32-shaped calls, over the installed shell. Failures set the last error.
bool shellNotifyIcon(DWORD message, const NOTIFYICONDATA* data);
// S_OK with the icon's screen rectangle, E_FAIL when the shell does not know it.
HRESULT shellNotifyIconGetRect(const NOTIFYICONIDENTIFIER* identifier, RECT* rect);
HMENU createPopupMenu();
bool appendMenu(HMENU menu, UINT flags, UINT_PTR id, const char* text);
bool setMenuDefaultItem(HMENU menu, UINT item, UINT byPosition);
int trackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, const void* params);
bool destroyMenu(HMENU menu);
bool setForegroundWindow(HWND hwnd);
bool allowSetForegroundWindow(DWORD processId);
std::int16_t getAsyncKeyState(int virtualKey);
// The installed shell's desktopColourScheme; none without a shell.
std::optional<std::string> desktopColourScheme();
// Posts WM_SETTINGCHANGE with `text` as lParam (a C string kept for the life of the process).
bool postTraySettingChange(HWND hwnd, const std::string& text);

// ---------------------------------------------------------------------------------------------
// The headless shell

// The endpoint name of the control socket (in the runtime folder).
inline constexpr std::string_view kTrayShellEndpoint = "BrindleManager.TrayShell";

struct TrayIconRecord {
    HWND hwnd = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;
    HICON icon = 0;
    std::string tip;
    DWORD state = 0;
    UINT version = 0;
};

struct TrayCallRecord {
    DWORD message = 0;
    HWND hwnd = nullptr;
    UINT id = 0;
    bool succeeded = false;
};

struct MenuItemRecord {
    std::string text;
    UINT id = 0;
    bool isDefault = false;
    bool checked = false;
    bool separator = false;
    bool checkable = false;  // MF_CHECKABLE or MF_CHECKED
};

struct MenuRecord {
    std::vector<MenuItemRecord> items;
    int x = 0;
    int y = 0;
    UINT flags = 0;
    HWND owner = nullptr;
};

// The item AppendMenu adds for these arguments.
MenuItemRecord menuItemOf(UINT flags, UINT_PTR id, const char* text);
// SetMenuDefaultItem on a menu's items: the first match becomes the default, the others not.
// False (the last error set) when nothing matches.
bool markDefaultMenuItem(std::vector<MenuItemRecord>& items, UINT item, bool byPosition);

class HeadlessTrayShell final : public TrayShell {
public:
    HeadlessTrayShell();
    // Stops the control endpoint; an open menu returns 0.
    ~HeadlessTrayShell() override;
    HeadlessTrayShell(const HeadlessTrayShell&) = delete;
    HeadlessTrayShell& operator=(const HeadlessTrayShell&) = delete;

    bool notifyIcon(DWORD message, const NOTIFYICONDATA& data) override;
    bool iconRect(HWND hwnd, UINT id, RECT* rect) override;
    HMENU createPopupMenu() override;
    bool appendMenu(HMENU menu, UINT flags, UINT_PTR id, const char* text) override;
    bool setMenuDefaultItem(HMENU menu, UINT item, bool byPosition) override;
    int trackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner) override;
    bool destroyMenu(HMENU menu) override;
    void endMenus() override;
    bool setForegroundWindow(HWND hwnd) override;
    bool allowSetForegroundWindow(DWORD processId) override;
    std::int16_t asyncKeyState(int virtualKey) override;

    // What the program did.
    std::vector<TrayCallRecord> calls() const;
    // The icon added last that is still there.
    std::optional<TrayIconRecord> currentIcon() const;
    HWND foregroundWindow() const;
    std::vector<DWORD> foregroundAllowed() const;

    // The rectangle every present icon reports; none makes shellNotifyIconGetRect fail.
    void setIconRect(std::optional<RECT> rect);

    // Posts the current icon's callback message for `event` (NIN_SELECT, NIN_KEYSELECT,
    // WM_CONTEXTMENU, ...) at (x, y). Shift reads as down from here until the next event without
    // it. False when there is no icon (or the post failed).
    bool injectIconEvent(UINT event, int x, int y, bool shift = false);
    // Posts WM_SETTINGCHANGE with `text` as lParam (a C string kept for the life of the process)
    // to the current icon's window. False when there is no icon.
    bool injectSettingChange(const std::string& text);

    // The open menu, if any; the last one shown (open or not).
    std::optional<MenuRecord> openMenu() const;
    std::optional<MenuRecord> lastMenu() const;
    // Waits until a menu is open.
    bool waitForOpenMenu(std::chrono::milliseconds timeout, MenuRecord* menu = nullptr) const;
    // The open menu returns `id` (0 dismisses it); with none open, the next menu returns it at once.
    void chooseMenuItem(UINT id);

    // Serves the control endpoint (one text line per request, one JSON line per answer; peers of
    // other users are refused) on a thread of its own. On failure `warn` (default: standard error)
    // gets the reason and the shell goes on without it; false then.
    bool startControlEndpoint(std::string_view name = kTrayShellEndpoint,
                              std::function<void(const std::string&)> warn = {});
    void stopControlEndpoint();
    // The answer to one control request ("state", "select X Y", "keyselect X Y",
    // "contextmenu X Y [shift]", "choose ID", "setting TEXT"), as one JSON line without its end.
    std::string handleControlRequest(std::string_view line);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bw::platform
