/*
 * Passes tray icon, menu, foreground and key-state calls on to one process-wide shell object, and
 * implements a headless shell that keeps its icons and menus in memory. A program thread adds an
 * icon and blocks in trackPopupMenu, while another thread injects icon events and supplies the
 * menu choice. Both sides meet in Impl, whose mutex and condition variable carry the open menu,
 * the answer and the closing flag. An optional endpoint thread reads text lines from a Unix
 * socket, turns them into the same inject and choose calls, and answers in JSON. That thread must
 * be joined before the state it uses is destroyed.
 */
#include "platform/TrayShell.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/UniqueFd.h"
#include "platform/ComError.h"
#include "platform/UnixSocket.h"
#include "platform/Win32Error.h"

namespace bw::platform {

namespace {

// Held only while gShell is copied or replaced. Callers work on their own shared_ptr, so a long
// call such as trackPopupMenu does not block the others here.
std::mutex gShellLock;
std::shared_ptr<TrayShell> gShell;

// The returned copy keeps the shell alive for the whole call, even if setTrayShell replaces it
// meanwhile.
std::shared_ptr<TrayShell> installedOrFail() {
    auto shell = trayShell();
    if (!shell) setLastError(ERROR_NOT_SUPPORTED);
    return shell;
}

// Texts handed out as WM_SETTINGCHANGE parameters: a receiver may read one whenever it gets to the
// message, so none is ever freed.
const char* keptText(const std::string& text) {
    static std::mutex lock;
    // A std::set never moves its elements, so a pointer handed out stays valid as more texts are
    // added. Equal texts share one entry, so memory grows only with the number of different texts.
    // The set is never deleted, so the pointers also outlive static destruction.
    static auto* texts = new std::set<std::string>;
    std::lock_guard g(lock);
    return texts->insert(text).first->c_str();
}

std::uintptr_t pointerValue(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// A request line is small; a client that sends more is not a client of ours.
constexpr std::size_t kMaxRequestLine = 64 * 1024;
// How long one connection may keep the endpoint waiting for its next byte.
constexpr int kIdleClientMs = 10000;

}  // namespace

void setTrayShell(std::shared_ptr<TrayShell> shell) {
    std::lock_guard g(gShellLock);
    gShell = std::move(shell);
}

std::shared_ptr<TrayShell> trayShell() {
    std::lock_guard g(gShellLock);
    return gShell;
}

// The null check comes before the shell lookup, so null data gives ERROR_INVALID_PARAMETER even
// when no shell is installed.
bool shellNotifyIcon(DWORD message, const NOTIFYICONDATA* data) {
    if (!data) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    auto shell = installedOrFail();
    return shell && shell->notifyIcon(message, *data);
}

// E_FAIL covers both a missing shell and a shell that has no rectangle for the icon; only the
// first sets ERROR_NOT_SUPPORTED here.
HRESULT shellNotifyIconGetRect(const NOTIFYICONIDENTIFIER* identifier, RECT* rect) {
    if (!identifier || !rect) return E_INVALIDARG;
    auto shell = installedOrFail();
    return shell && shell->iconRect(identifier->hWnd, identifier->uID, rect) ? S_OK : E_FAIL;
}

HMENU createPopupMenu() {
    auto shell = installedOrFail();
    return shell ? shell->createPopupMenu() : nullptr;
}

bool appendMenu(HMENU menu, UINT flags, UINT_PTR id, const char* text) {
    auto shell = installedOrFail();
    return shell && shell->appendMenu(menu, flags, id, text);
}

bool setMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
    auto shell = installedOrFail();
    return shell && shell->setMenuDefaultItem(menu, item, byPosition != 0);
}

// The last parameter is ignored. A result of 0 can mean no shell, a refused call or a menu closed
// without a choice.
int trackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, const void*) {
    auto shell = installedOrFail();
    return shell ? shell->trackPopupMenu(menu, flags, x, y, owner) : 0;
}

bool destroyMenu(HMENU menu) {
    auto shell = installedOrFail();
    return shell && shell->destroyMenu(menu);
}

bool setForegroundWindow(HWND hwnd) {
    auto shell = installedOrFail();
    return shell && shell->setForegroundWindow(hwnd);
}

bool allowSetForegroundWindow(DWORD processId) {
    auto shell = installedOrFail();
    return shell && shell->allowSetForegroundWindow(processId);
}

// Goes through trayShell() rather than installedOrFail(), so a missing shell reads as "key is up"
// and leaves the last error alone.
std::int16_t getAsyncKeyState(int virtualKey) {
    auto shell = trayShell();
    return shell ? shell->asyncKeyState(virtualKey) : 0;
}

std::optional<std::string> desktopColourScheme() {
    auto shell = trayShell();
    return shell ? shell->desktopColourScheme() : std::nullopt;
}

// Needs no installed shell. The message carries only a pointer and is read later, so the text has
// to come from keptText and not from the caller's string.
bool postTraySettingChange(HWND hwnd, const std::string& text) {
    return postMessage(hwnd, WM_SETTINGCHANGE, 0, static_cast<LPARAM>(pointerValue(keptText(text))));
}

// A checked item always counts as checkable: MF_CHECKED alone sets both fields. A separator drops
// its text but keeps its id, which is narrowed to UINT.
MenuItemRecord menuItemOf(UINT flags, UINT_PTR id, const char* text) {
    MenuItemRecord item;
    item.separator = (flags & MF_SEPARATOR) != 0;
    item.checked = (flags & MF_CHECKED) != 0;
    item.checkable = item.checked || (flags & MF_CHECKABLE) != 0;
    item.id = static_cast<UINT>(id);
    if (!item.separator && text) item.text = text;
    return item;
}

// Leaves at most one default. The first match wins, so with ids 5, 7, 7 and item 7 by id only
// index 1 is marked. The loop clears the flag on the others, so a call that finds nothing also
// removes the earlier default.
bool markDefaultMenuItem(std::vector<MenuItemRecord>& items, UINT item, bool byPosition) {
    bool found = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Positions count separators, whereas a search by id skips them.
        const bool match = byPosition ? i == item : (!items[i].separator && items[i].id == item);
        items[i].isDefault = match && !found;
        found = found || match;
    }
    if (!found) setLastError(ERROR_INVALID_PARAMETER);
    return found;
}

// ---------------------------------------------------------------------------------------------
// The headless shell

struct HeadlessTrayShell::Impl {
    // Each menu is allocated on its own because its address serves as the HMENU; growing the
    // vector of pointers does not move it.
    struct Menu {
        std::vector<MenuItemRecord> items;
    };

    // Guards the members from `calls` to `allowed`. `changed` is signalled under the same rules
    // when openMenu, answer or closing changes.
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<TrayCallRecord> calls;
    std::vector<TrayIconRecord> icons;  // in the order added
    std::optional<RECT> rect;
    std::vector<std::unique_ptr<Menu>> menus;
    std::optional<MenuRecord> openMenu;
    std::optional<MenuRecord> lastMenu;
    std::optional<UINT> answer;  // the choice for the open menu, or for the next one
    std::uint64_t menuSerial = 0;
    // Once set it stays set: trackPopupMenu then opens no further menu.
    bool closing = false;
    HWND foreground = nullptr;
    std::vector<DWORD> allowed;
    // Atomic so that asyncKeyState can read it without taking the lock.
    std::atomic<bool> shift{false};

    // The control endpoint.
    std::thread server;
    // An eventfd that is written once to stop and never read, so it stays readable and ends
    // serveClient's loop first and then serve's.
    bw::bm::utils::UniqueFd stopFd;
    // Set before the server thread starts and cleared after it is joined, which is why the thread
    // reads it without the lock.
    std::optional<ListeningSocket> listening;

    // The caller must hold `lock`. The handle is only compared, never dereferenced, so an unknown
    // or destroyed one just gives null.
    Menu* findMenu(HMENU menu) {
        for (auto& m : menus)
            if (m.get() == menu) return m.get();
        return nullptr;
    }
    // The caller must hold `lock` for as long as it uses the iterator. An icon is identified by
    // window and id together.
    std::vector<TrayIconRecord>::iterator findIcon(HWND hwnd, UINT id) {
        return std::find_if(icons.begin(), icons.end(), [&](const auto& i) { return i.hwnd == hwnd && i.id == id; });
    }

    void serve(const std::function<void(const std::string&)>& warn, HeadlessTrayShell& shell);
    void serveClient(int fd, HeadlessTrayShell& shell);
};

HeadlessTrayShell::HeadlessTrayShell() : impl_(std::make_unique<Impl>()) {}

// The endpoint goes first, so no request can reach the shell while it is being torn down; after
// that an open menu is told to close.
HeadlessTrayShell::~HeadlessTrayShell() {
    stopControlEndpoint();
    {
        std::lock_guard g(impl_->lock);
        impl_->closing = true;
    }
    impl_->changed.notify_all();
    // A menu thread may still be inside trackPopupMenu; it holds no reference to this object
    // after it was told to close, but it must have left before the state goes.
    std::unique_lock g(impl_->lock);
    // Returns at once when no menu is open. Otherwise trackPopupMenu resets openMenu and notifies
    // as it leaves.
    impl_->changed.wait(g, [&] { return !impl_->openMenu; });
}

// Applies one icon message and records it in `calls`, refused and unknown messages included.
// Adding fails for a pair of window and id already present or for something that is not a window;
// the other messages need an existing icon.
bool HeadlessTrayShell::notifyIcon(DWORD message, const NOTIFYICONDATA& data) {
    std::lock_guard g(impl_->lock);
    auto it = impl_->findIcon(data.hWnd, data.uID);
    bool ok = false;
    // Copies only the fields whose flag is set, so NIM_MODIFY leaves the rest of the icon as it
    // was.
    auto apply = [&](TrayIconRecord& icon) {
        if (data.uFlags & NIF_MESSAGE) icon.callbackMessage = data.uCallbackMessage;
        if (data.uFlags & NIF_ICON) icon.icon = data.hIcon;
        // strnlen stops at the array size, so a tip that fills szTip without a terminating null is
        // not read past its end.
        if (data.uFlags & NIF_TIP) icon.tip.assign(data.szTip, strnlen(data.szTip, kNotifyTipSize));
        // Only bits in the mask change: state 3 with mask 1 and dwState 0 gives (3 & ~1) | 0 = 2.
        if (data.uFlags & NIF_STATE) icon.state = (icon.state & ~data.dwStateMask) | (data.dwState & data.dwStateMask);
    };
    switch (message) {
        case NIM_ADD:
            if (it == impl_->icons.end() && isWindow(data.hWnd)) {
                TrayIconRecord icon;
                icon.hwnd = data.hWnd;
                icon.id = data.uID;
                apply(icon);
                impl_->icons.push_back(std::move(icon));
                ok = true;
            }
            break;
        case NIM_MODIFY:
            if (it != impl_->icons.end()) {
                apply(*it);
                ok = true;
            }
            break;
        case NIM_DELETE:
            if (it != impl_->icons.end()) {
                impl_->icons.erase(it);
                ok = true;
            }
            break;
        case NIM_SETVERSION:
            if (it != impl_->icons.end()) {
                it->version = data.uVersion;
                ok = true;
            }
            break;
        default: break;
    }
    impl_->calls.push_back({message, data.hWnd, data.uID, ok});
    if (!ok) setLastError(ERROR_INVALID_PARAMETER);
    return ok;
}

// The one rectangle given to setIconRect answers for whichever icon is asked about, provided that
// icon exists. Failure does not set the last error.
bool HeadlessTrayShell::iconRect(HWND hwnd, UINT id, RECT* rect) {
    std::lock_guard g(impl_->lock);
    if (!impl_->rect || impl_->findIcon(hwnd, id) == impl_->icons.end()) return false;
    *rect = *impl_->rect;
    return true;
}

HMENU HeadlessTrayShell::createPopupMenu() {
    std::lock_guard g(impl_->lock);
    impl_->menus.push_back(std::make_unique<Impl::Menu>());
    return impl_->menus.back().get();
}

bool HeadlessTrayShell::appendMenu(HMENU menu, UINT flags, UINT_PTR id, const char* text) {
    std::lock_guard g(impl_->lock);
    auto* m = impl_->findMenu(menu);
    if (!m) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    m->items.push_back(menuItemOf(flags, id, text));
    return true;
}

bool HeadlessTrayShell::setMenuDefaultItem(HMENU menu, UINT item, bool byPosition) {
    std::lock_guard g(impl_->lock);
    auto* m = impl_->findMenu(menu);
    if (!m) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return markDefaultMenuItem(m->items, item, byPosition);
}

// Blocks the calling thread until chooseMenuItem supplies an id or the shell closes, and returns
// the id or 0. One menu can be open at a time; a second call fails with ERROR_BUSY, as does a call
// after closing.
int HeadlessTrayShell::trackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner) {
    std::unique_lock g(impl_->lock);
    auto* m = impl_->findMenu(menu);
    if (!m || impl_->openMenu || impl_->closing) {
        setLastError(m ? ERROR_BUSY : ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The items are copied, so appending to the menu or destroying it while it is shown does not
    // change what readers see.
    MenuRecord shown{m->items, x, y, flags, owner};
    impl_->lastMenu = shown;
    // The waiting answer is used up here and openMenu is never set, so waitForOpenMenu does not
    // notice this menu; only lastMenu shows it.
    if (impl_->answer) {  // chosen before it opened
        UINT id = *impl_->answer;
        impl_->answer.reset();
        return static_cast<int>(id);
    }
    impl_->openMenu = std::move(shown);
    impl_->changed.notify_all();
    // The wait releases the lock, which lets chooseMenuItem and the state queries run while the
    // menu is open.
    impl_->changed.wait(g, [&] { return impl_->answer.has_value() || impl_->closing; });
    UINT id = impl_->answer.value_or(0);
    // Without this reset the next menu would take the same answer and return immediately.
    impl_->answer.reset();
    impl_->openMenu.reset();
    // Wakes the destructor, which may be waiting for openMenu to become empty.
    impl_->changed.notify_all();
    return static_cast<int>(id);
}

// Makes an open trackPopupMenu return, with 0 unless an answer is already there. The closing flag
// is not taken back, so this is for shutdown and not for dismissing a single menu.
void HeadlessTrayShell::endMenus() {
    {
        std::lock_guard g(impl_->lock);
        impl_->closing = true;
    }
    impl_->changed.notify_all();
}

bool HeadlessTrayShell::destroyMenu(HMENU menu) {
    std::lock_guard g(impl_->lock);
    auto it = std::find_if(impl_->menus.begin(), impl_->menus.end(), [&](const auto& m) { return m.get() == menu; });
    if (it == impl_->menus.end()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    impl_->menus.erase(it);
    return true;
}

bool HeadlessTrayShell::setForegroundWindow(HWND hwnd) {
    std::lock_guard g(impl_->lock);
    impl_->foreground = hwnd;
    return true;
}

bool HeadlessTrayShell::allowSetForegroundWindow(DWORD processId) {
    std::lock_guard g(impl_->lock);
    impl_->allowed.push_back(processId);
    return true;
}

// 0x8000 is the top bit, which GetAsyncKeyState uses for "down"; as a 16-bit signed value it is
// negative. Shift reflects the latest injectIconEvent, not a keyboard.
std::int16_t HeadlessTrayShell::asyncKeyState(int virtualKey) {
    if (virtualKey == VK_SHIFT && impl_->shift.load()) return static_cast<std::int16_t>(0x8000);
    return 0;
}

std::vector<TrayCallRecord> HeadlessTrayShell::calls() const {
    std::lock_guard g(impl_->lock);
    return impl_->calls;
}

// The icon added last among those still present; modifying an older one does not bring it forward.
std::optional<TrayIconRecord> HeadlessTrayShell::currentIcon() const {
    std::lock_guard g(impl_->lock);
    if (impl_->icons.empty()) return std::nullopt;
    return impl_->icons.back();
}

HWND HeadlessTrayShell::foregroundWindow() const {
    std::lock_guard g(impl_->lock);
    return impl_->foreground;
}

std::vector<DWORD> HeadlessTrayShell::foregroundAllowed() const {
    std::lock_guard g(impl_->lock);
    return impl_->allowed;
}

void HeadlessTrayShell::setIconRect(std::optional<RECT> rect) {
    std::lock_guard g(impl_->lock);
    impl_->rect = rect;
}

// Works on a copy of the icon, so the lock is not held while posting. Shift is stored before the
// post so that the receiver already sees it when it handles the message.
bool HeadlessTrayShell::injectIconEvent(UINT event, int x, int y, bool shift) {
    auto icon = currentIcon();
    if (!icon) return false;
    impl_->shift.store(shift);
    WPARAM wParam;
    LPARAM lParam;
    if (icon->version >= NOTIFYICON_VERSION_4) {
        // From version 4 on wParam holds y above x: x 100 and y 50 give 50 * 65536 + 100 =
        // 3276900. The casts to 16 bits keep a negative x from spilling into the half that holds
        // y.
        wParam = (static_cast<WPARAM>(static_cast<std::uint16_t>(y)) << 16) | static_cast<std::uint16_t>(x);
        // The icon id sits above the event: id 7 with event 0x400 gives 0x70400. Only the low 16
        // bits of the id fit.
        lParam = static_cast<LPARAM>((static_cast<std::uintptr_t>(icon->id & 0xFFFF) << 16) | (event & 0xFFFF));
    } else {
        // The older layout carries the full id and the event, with no room for the coordinates.
        wParam = icon->id;
        lParam = static_cast<LPARAM>(event);
    }
    return postMessage(icon->hwnd, icon->callbackMessage, wParam, lParam);
}

bool HeadlessTrayShell::injectSettingChange(const std::string& text) {
    auto icon = currentIcon();
    if (!icon) return false;
    return postTraySettingChange(icon->hwnd, text);
}

std::optional<MenuRecord> HeadlessTrayShell::openMenu() const {
    std::lock_guard g(impl_->lock);
    return impl_->openMenu;
}

std::optional<MenuRecord> HeadlessTrayShell::lastMenu() const {
    std::lock_guard g(impl_->lock);
    return impl_->lastMenu;
}

// False on timeout. The record is copied under the lock, while the menu is certain to be open;
// `menu` may be null when only the wait matters.
bool HeadlessTrayShell::waitForOpenMenu(std::chrono::milliseconds timeout, MenuRecord* menu) const {
    std::unique_lock g(impl_->lock);
    if (!impl_->changed.wait_for(g, timeout, [&] { return impl_->openMenu.has_value(); })) return false;
    if (menu) *menu = *impl_->openMenu;
    return true;
}

// The id is not checked against the menu's items. With no menu open it is kept for the next one,
// and a later call overwrites it. An id of 0 looks to the caller of trackPopupMenu like no choice.
void HeadlessTrayShell::chooseMenuItem(UINT id) {
    {
        std::lock_guard g(impl_->lock);
        impl_->answer = id;
    }
    impl_->changed.notify_all();
}

// ---------------------------------------------------------------------------------------------
// The control endpoint

namespace {

nlohmann::json iconJson(const TrayIconRecord& icon) {
    return {{"window", pointerValue(icon.hwnd)},
            {"id", icon.id},
            {"callback", icon.callbackMessage},
            {"icon", icon.icon},
            {"tip", icon.tip},
            {"state", icon.state},
            {"version", icon.version}};
}

nlohmann::json menuJson(const MenuRecord& menu) {
    auto items = nlohmann::json::array();
    for (const auto& i : menu.items)
        items.push_back({{"text", i.text},
                         {"id", i.id},
                         {"default", i.isDefault},
                         {"checked", i.checked},
                         {"checkable", i.checkable},
                         {"separator", i.separator}});
    return {{"x", menu.x}, {"y", menu.y}, {"items", std::move(items)}};
}

std::string failure(const std::string& why) { return nlohmann::json{{"ok", false}, {"error", why}}.dump(); }

std::string success() { return nlohmann::json{{"ok", true}}.dump(); }

// The results are views into `s` and are valid only as long as its text. Only spaces separate, and
// a run of them yields no empty word.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// The whole word must be the number: "12x", an empty word and a value too large for T all fail.
// `*out` may already have been written when trailing characters cause the failure.
template <class T>
bool number(std::string_view s, T* out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

// A coordinate as the shell hands it on: 16 bits, signed or not.
bool coordinate(std::string_view s, int* out) { return number(s, out) && *out >= -32768 && *out <= 65535; }

}  // namespace

// Returns one JSON object without a newline, which serveClient adds. The words are checked
// strictly, so a surplus word is an error, except after "setting", where the text is free.
std::string HeadlessTrayShell::handleControlRequest(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto w = words(line);
    if (w.empty()) return failure("empty request");
    const auto verb = w[0];
    if (verb == "state" && w.size() == 1) {
        nlohmann::json j{{"ok", true}};
        auto icon = currentIcon();
        j["icon"] = icon ? iconJson(*icon) : nlohmann::json(nullptr);
        auto open = openMenu();
        j["menu"] = open ? menuJson(*open) : nlohmann::json(nullptr);
        return j.dump();
    }
    if (verb == "select" || verb == "keyselect" || verb == "contextmenu") {
        int x = 0;
        int y = 0;
        // Only contextmenu accepts a fourth word: "contextmenu 10 20 shift" passes, while "select
        // 10 20 shift" is still held to three words and gets the usage text.
        const bool withShift = verb == "contextmenu" && w.size() == 4 && w[3] == "shift";
        if (w.size() != (withShift ? 4u : 3u) || !coordinate(w[1], &x) || !coordinate(w[2], &y))
            return failure("usage: " + std::string(verb) + " X Y" + (verb == "contextmenu" ? " [shift]" : ""));
        UINT event = verb == "select" ? NIN_SELECT : verb == "keyselect" ? NIN_KEYSELECT : WM_CONTEXTMENU;
        if (!injectIconEvent(event, x, y, withShift)) return failure("there is no icon");
        return success();
    }
    if (verb == "choose") {
        UINT id = 0;
        if (w.size() != 2 || !number(w[1], &id)) return failure("usage: choose ID");
        chooseMenuItem(id);
        return success();
    }
    if (verb == "setting") {
        // The rest of the line, spaces included.
        auto pos = line.find("setting");
        // 7 is the length of "setting", so `text` starts at the space after the verb. That one
        // space is dropped below and later ones are kept: "setting a  b" passes on "a  b" with
        // both inner spaces.
        auto text = line.substr(pos + 7);
        if (text.empty() || text[0] != ' ' || text.size() < 2) return failure("usage: setting TEXT");
        if (!injectSettingChange(std::string(text.substr(1)))) return failure("there is no icon");
        return success();
    }
    return failure("unknown request: " + std::string(verb));
}

// Reports failure through `warn` and a false result instead of an exception. Calling it again
// replaces the running endpoint.
bool HeadlessTrayShell::startControlEndpoint(std::string_view name, std::function<void(const std::string&)> warn) {
    if (!warn) warn = [](const std::string& text) { std::cerr << "warning: " << text << std::endl; };
    stopControlEndpoint();
    try {
        auto path = socketPathForName(name);
        impl_->listening = listenUnixSocket(path);
        impl_->stopFd = bw::bm::utils::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!impl_->stopFd) throw Win32Error("Cannot make the stop signal", win32FromErrno(errno));
    } catch (const std::exception& e) {
        // `listening` is set here only if the socket was made and the stop signal then failed; the
        // socket path must not be left behind.
        if (impl_->listening) removeSocketIfSame(impl_->listening->path, impl_->listening->id);
        impl_->listening.reset();
        warn("The tray shell's control endpoint is not available: " + std::string(e.what()));
        return false;
    }
    // The lambda holds its own copy of `warn`, because serve takes it by reference for the life of
    // the thread.
    impl_->server = std::thread([this, warn] { impl_->serve(warn, *this); });
    return true;
}

// Does nothing when no thread is running, so repeated calls are fine. It must not be called on the
// server thread, which cannot join itself.
void HeadlessTrayShell::stopControlEndpoint() {
    if (!impl_->server.joinable()) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->stopFd.get(), &one, sizeof one);
    // Joining comes before the socket and stopFd are released, since the thread polls both until
    // it returns.
    impl_->server.join();
    removeSocketIfSame(impl_->listening->path, impl_->listening->id);
    impl_->listening.reset();
    impl_->stopFd.reset();
}

// Serves one connection at a time on the server thread; other clients wait until the current one
// ends.
void HeadlessTrayShell::Impl::serve(const std::function<void(const std::string&)>& warn, HeadlessTrayShell& shell) {
    for (;;) {
        pollfd fds[2] = {{listening->fd.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            warn("The tray shell's control endpoint stopped: " + std::string(std::strerror(errno)));
            return;
        }
        // Checked before accepting, so a stop request wins over a client that is waiting.
        if (fds[1].revents) return;
        auto client = acceptUnixSocket(listening->fd.get(), true);
        if (!client) continue;
        // Only this user's programs may click the icon; others are dropped unanswered.
        if (!checkPeer(client.get(), PeerPolicy::SameUser)) continue;
        serveClient(client.get(), shell);
    }
}

// Collects bytes until a line is complete and answers the lines in order. A read of "state\nchoo"
// answers "state" and keeps "choo" for the next read.
void HeadlessTrayShell::Impl::serveClient(int fd, HeadlessTrayShell& shell) {
    std::string pending;
    char buf[4096];
    for (;;) {
        auto eol = pending.find('\n');
        if (eol != std::string::npos) {
            std::string answer = shell.handleControlRequest(std::string_view(pending).substr(0, eol)) + "\n";
            pending.erase(0, eol + 1);
            ConstBuffer b{answer.data(), answer.size()};
            if (!sendAllSocket(fd, &b, 1)) return;
            continue;
        }
        // Reached only when `pending` has no newline, so the limit applies to an unfinished line
        // and not to several short requests that arrive together.
        if (pending.size() > kMaxRequestLine) return;
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
        int r = ::poll(fds, 2, kIdleClientMs);
        if (r < 0 && errno == EINTR) continue;
        // A result of 0 means that the client stayed silent for the whole timeout, which starts
        // afresh with each poll.
        if (r <= 0 || fds[1].revents) return;
        long n = readSocket(fd, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // 0 is the end of the stream; an unfinished line still in `pending` is dropped without an
        // answer.
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace bw::platform
