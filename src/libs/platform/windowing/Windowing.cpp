/*
 * Keeps a process-wide table of window classes and windows, and answers Win32-shaped calls from it
 * while a replaceable backend does the work on the screen. createWindowEx enters a window in the
 * table, lets its procedure accept it and only then makes the backend's window. Later changes go
 * to the table first, then to the backend, and changes of place or visibility also reach the
 * procedure as WM_WINDOWPOSCHANGED. In the other direction, the deliver functions turn what
 * happens on the screen into messages. One lock guards the table, so functions copy out what they
 * need, release it and look a window up again after procedures have run.
 */
#include "platform/windowing/Windowing.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/ComError.h"
#include "platform/Win32Error.h"

namespace bw::platform {

namespace {

struct ClassEntry {
    LRESULT (*proc)(HWND, UINT, WPARAM, LPARAM) = nullptr;
};

struct WindowEntry {
    std::string className;
    // Held without WS_VISIBLE: visibility lives in `visible` alone, so the two cannot disagree.
    DWORD style = 0;
    DWORD exStyle = 0;
    // Null is what deliverScreenLost and deliverDpiChange take as top-level. Frame and track sizes
    // go by WS_CHILD in the style instead, so a window with a parent but without WS_CHILD still
    // has a frame and size limits.
    HWND parent = nullptr;
    RECT rect;  // outer, screen pixels
    bool visible = false;
    std::string text;
    LONG_PTR userData = 0;
};

struct State {
    std::mutex lock;  // guards everything below; never held while a procedure or backend runs
    std::map<std::string, ClassEntry> classes;
    std::map<HWND, WindowEntry> windows;
    // The last window given to activateTopLevelWindow, or null once that window is destroyed.
    HWND foreground = nullptr;
    std::shared_ptr<WindowingBackend> backend;
    // Apart from `backend` because null is a valid choice too: a display that failed to open is
    // remembered and not tried again.
    bool backendChosen = false;
};

State& state() {
    static auto* s = new State;  // windows may be touched during static destruction
    return *s;
}

// Returns a copy, so callers can read it without the lock. The copy goes stale as soon as a
// procedure or updateEntry changes the window.
std::optional<WindowEntry> entryOf(HWND hwnd) {
    auto& s = state();
    std::lock_guard g(s.lock);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) return std::nullopt;
    return it->second;
}

// `change` runs with the lock held, and the mutex is not recursive: it may touch the entry but
// must not call entryOf, windowingBackend, sendMessage or anything else that locks the state.
template <class F>
bool updateEntry(HWND hwnd, F&& change) {
    auto& s = state();
    std::lock_guard g(s.lock);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    change(it->second);
    return true;
}

LONG width(const RECT& r) { return r.right - r.left; }
LONG height(const RECT& r) { return r.bottom - r.top; }

// The result is four border widths in a RECT, not a rectangle: left + right is the total
// horizontal border. It takes the state's lock through windowingBackend, so it must be called
// without it.
RECT frameFor(DWORD style) {
    if ((style & WS_CHILD) != 0) return RECT{0, 0, 0, 0};
    auto backend = windowingBackend();
    return backend ? backend->frame() : RECT{0, 0, 0, 0};
}

// The procedure's track sizes, the defaults first (as DefWindowProc leaves them).
MINMAXINFO askTrackSizes(HWND hwnd) {
    MINMAXINFO info;
    // defWindowProc leaves the structure alone, so a procedure that ignores the message gets these
    // limits.
    info.ptMinTrackSize = {1, 1};
    info.ptMaxTrackSize = {32767, 32767};
    sendMessage(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    return info;
}

// The low bound wins when the two cross, since std::clamp is undefined for low > high:
// clampSize(500, 800, 600) gives 800.
LONG clampSize(LONG value, LONG low, LONG high) {
    if (high < low) high = low;
    return std::clamp(value, low, high);
}

// Track sizes apply to what the program sets, and the screen learns them as hints.
void applyTrackSizes(HWND hwnd, DWORD style, LONG& cx, LONG& cy) {
    const MINMAXINFO info = askTrackSizes(hwnd);
    cx = clampSize(cx, info.ptMinTrackSize.x, info.ptMaxTrackSize.x);
    cy = clampSize(cy, info.ptMinTrackSize.y, info.ptMaxTrackSize.y);
    if (auto backend = windowingBackend()) {
        // Track sizes are outer sizes, but the hints are given without the frame: a minimum width
        // of 400 with borders of 4 and 4 becomes 392. The floor of 1 keeps a small minimum from
        // turning zero or negative.
        const RECT f = frameFor(style);
        const LONG fw = f.left + f.right;
        const LONG fh = f.top + f.bottom;
        backend->setSizeHints(
            hwnd, POINT{std::max<LONG>(1, info.ptMinTrackSize.x - fw), std::max<LONG>(1, info.ptMinTrackSize.y - fh)},
            POINT{std::max<LONG>(1, info.ptMaxTrackSize.x - fw), std::max<LONG>(1, info.ptMaxTrackSize.y - fh)});
    }
}

// `pos` lives on this stack frame, so a procedure may use the pointer only while it handles the
// message.
void sendPositionChanged(HWND hwnd, const RECT& r, UINT flags) {
    WINDOWPOS pos;
    pos.hwnd = hwnd;
    pos.x = r.left;
    pos.y = r.top;
    pos.cx = width(r);
    pos.cy = height(r);
    pos.flags = flags;
    sendMessage(hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
}

// A handle is the index plus one, so the first monitor does not become a null handle. A null
// handle would wrap to the largest index here, which is why callers test for null and check the
// range. A handle holds only as long as the backend lists its monitors in the same order.
std::size_t monitorIndex(HMONITOR monitor) { return reinterpret_cast<std::uintptr_t>(monitor) - 1; }
HMONITOR monitorHandle(std::size_t index) { return reinterpret_cast<HMONITOR>(index + 1); }

// Picks a monitor when none contains the point or window. Any flag other than the null and primary
// ones is taken as nearest.
HMONITOR fallbackMonitor(const std::vector<WindowingBackend::Monitor>& monitors, DWORD flags, POINT near) {
    if (monitors.empty() || flags == MONITOR_DEFAULTTONULL) return nullptr;
    if (flags == MONITOR_DEFAULTTOPRIMARY) {
        for (std::size_t i = 0; i < monitors.size(); ++i)
            if (monitors[i].primary) return monitorHandle(i);
        // With no monitor marked primary, the first one stands in.
        return monitorHandle(0);
    }
    // Nearest: the least distance from the point to the monitor's rectangle.
    std::size_t best = 0;
    // Squared distances are summed as doubles, so far-off coordinates cannot overflow.
    double bestDistance = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const RECT& m = monitors[i].monitor;
        // Zero while the point is within the monitor's span. Right and bottom edges are exclusive,
        // hence the + 1: for a monitor from 0 to 1920, x = 1919 gives 0 and x = 1920 gives 1.
        const double dx = near.x < m.left ? m.left - near.x : (near.x >= m.right ? near.x - m.right + 1 : 0);
        const double dy = near.y < m.top ? m.top - near.y : (near.y >= m.bottom ? near.y - m.bottom + 1 : 0);
        const double d = dx * dx + dy * dy;
        // Strictly less, so of two equally near monitors the earlier one wins.
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return monitorHandle(best);
}

}  // namespace

bool registerClassEx(const WNDCLASSEX& windowClass) {
    if (windowClass.lpfnWndProc == nullptr || windowClass.lpszClassName.empty()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    auto& s = state();
    std::lock_guard g(s.lock);
    if (s.classes.count(windowClass.lpszClassName) != 0) {
        setLastError(ERROR_CLASS_ALREADY_EXISTS);
        return false;
    }
    // Only the procedure is kept from the class; the other members of WNDCLASSEX have no effect
    // here.
    s.classes[windowClass.lpszClassName] = ClassEntry{windowClass.lpfnWndProc};
    return true;
}

// Windows of the class may still exist: each holds its own copy of the procedure pointer and goes
// on working, but no new one can be made.
bool unregisterClass(const std::string& className) {
    auto& s = state();
    std::lock_guard g(s.lock);
    if (s.classes.erase(className) == 0) {
        setLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return false;
    }
    return true;
}

// The order matters: table entry, track sizes, WM_NCCREATE, backend window, title, size hints,
// showing. On failure it returns null with the last error set, and the entry is gone again.
HWND createWindowEx(DWORD exStyle, const std::string& className, const std::string& windowName, DWORD style, int x,
                    int y, int width, int height, HWND parent, void* param) {
    ClassEntry cls;
    {
        auto& s = state();
        std::lock_guard g(s.lock);
        auto it = s.classes.find(className);
        if (it == s.classes.end()) {
            setLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        cls = it->second;
        if (parent != nullptr && s.windows.count(parent) == 0) {
            setLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
    }
    auto backend = windowingBackend();
    if (!backend) {
        setLastError(ERROR_NOT_READY);
        return nullptr;
    }
    auto proc = cls.proc;
    // The lambda captures the pointer itself, not the class entry, so unregistering the class
    // later does not affect this window.
    HWND hwnd = createWindow([proc](HWND h, UINT m, WPARAM w, LPARAM l) { return proc(h, m, w, l); });
    {
        WindowEntry entry;
        entry.className = className;
        entry.style = style & ~WS_VISIBLE;
        entry.exStyle = exStyle;
        entry.parent = parent;
        // A provisional rectangle. The entry must be in the table before the first message goes
        // out, because the procedure may already call getWindowRect or setWindowLongPtr while
        // handling it.
        entry.rect = RECT{x, y, x + width, y + height};
        auto& s = state();
        std::lock_guard g(s.lock);
        s.windows[hwnd] = entry;
    }
    // Undoes what has been done so far. setLastError comes last so that nothing in the clean-up
    // can replace the error the caller is to see.
    const auto fail = [hwnd](DWORD error) -> HWND {
        {
            auto& s = state();
            std::lock_guard g(s.lock);
            s.windows.erase(hwnd);
        }
        destroyWindow(hwnd);
        setLastError(error);
        return nullptr;
    };

    LONG cx = width;
    LONG cy = height;
    // Children take the size they are given; track sizes bind only windows without WS_CHILD.
    if ((style & WS_CHILD) == 0) {
        const MINMAXINFO info = askTrackSizes(hwnd);
        cx = clampSize(cx, info.ptMinTrackSize.x, info.ptMaxTrackSize.x);
        cy = clampSize(cy, info.ptMinTrackSize.y, info.ptMaxTrackSize.y);
    }
    const RECT rect{x, y, x + cx, y + cy};
    updateEntry(hwnd, [&](WindowEntry& e) { e.rect = rect; });

    CREATESTRUCT create;
    create.lpCreateParams = param;
    create.hwndParent = parent;
    create.x = x;
    create.y = y;
    create.cx = cx;
    create.cy = cy;
    create.style = style;
    create.lpszName = windowName;
    create.lpszClass = className;
    create.dwExStyle = exStyle;
    // Zero means the procedure refuses the window, before anything exists on the screen.
    // defWindowProc returns 1 and stores the title here, so a procedure that handles this message
    // without calling it leaves the title empty.
    if (sendMessage(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) == 0) return fail(ERROR_GEN_FAILURE);

    if (!backend->create(hwnd, parent, rect, (style & WS_CHILD) != 0)) {
        // Fetched before `fail`, whose clean-up could change it. A backend that gave no reason is
        // reported as ERROR_NOT_READY.
        const DWORD error = getLastError();
        return fail(error == 0 ? ERROR_NOT_READY : error);
    }
    // Taken from the entry rather than from windowName, since the procedure decides during
    // WM_NCCREATE what text is stored.
    if (const auto entry = entryOf(hwnd); entry && !entry->text.empty()) backend->setTitle(hwnd, entry->text);
    if ((style & WS_CHILD) == 0) {
        // Called for its size hints, which need the backend's window to exist. The clamped w and h
        // are not used further.
        LONG w = cx, h = cy;
        applyTrackSizes(hwnd, style, w, h);
    }
    // The entry starts out hidden, so showWindow sees a change and sends the first
    // WM_WINDOWPOSCHANGED.
    if ((style & WS_VISIBLE) != 0) showWindow(hwnd, SW_SHOW);
    return hwnd;
}

// The window hears WM_DESTROY while its children still exist. Then each child goes the same way,
// and only after that do the window's own backend window, entry and handle go. During WM_DESTROY
// the procedure can therefore still read its text, rectangle and user data.
bool destroyWindowEx(HWND hwnd) {
    if (!entryOf(hwnd)) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    sendMessage(hwnd, WM_DESTROY, 0, 0);
    // Children go with their parent.
    std::vector<HWND> children;
    {
        auto& s = state();
        std::lock_guard g(s.lock);
        for (const auto& [child, entry] : s.windows)
            if (entry.parent == hwnd) children.push_back(child);
    }
    // Runs on a list gathered beforehand, because each call takes the lock and erases from the
    // map. A child that has already been destroyed in the meantime just fails the lookup.
    for (HWND child : children) destroyWindowEx(child);
    if (auto backend = windowingBackend()) backend->destroy(hwnd);
    {
        auto& s = state();
        std::lock_guard g(s.lock);
        s.windows.erase(hwnd);
        if (s.foreground == hwnd) s.foreground = nullptr;
    }
    destroyWindow(hwnd);
    return true;
}

// Goes straight to dispatchMessage instead of through a queue. Callers here pass pointers to their
// own locals in lParam and read the answers on return, so the procedure has to be finished by
// then.
LRESULT sendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG msg;
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    return dispatchMessage(&msg);
}

// WM_CLOSE destroys the window, so a procedure keeps it open by not passing that message on.
// WM_GETMINMAXINFO falls to the default case, which leaves the preset limits as they are.
LRESULT defWindowProc(HWND hwnd, UINT message, WPARAM, LPARAM lParam) {
    switch (message) {
        case WM_NCCREATE: {
            const auto* create = reinterpret_cast<const CREATESTRUCT*>(lParam);
            if (create != nullptr) updateEntry(hwnd, [&](WindowEntry& e) { e.text = create->lpszName; });
            return 1;
        }
        case WM_CLOSE: destroyWindowEx(hwnd); return 0;
        default: return 0;
    }
}

// Returns the previous value, so 0 can mean either a failure or that nothing was stored before;
// the last error is set only on failure.
LONG_PTR setWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
    if (index != GWLP_USERDATA) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    LONG_PTR previous = 0;
    updateEntry(hwnd, [&](WindowEntry& e) { previous = std::exchange(e.userData, value); });
    return previous;
}

LONG_PTR getWindowLongPtr(HWND hwnd, int index) {
    if (index != GWLP_USERDATA) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto entry = entryOf(hwnd);
    if (!entry) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return entry->userData;
}

// The table is changed first, so getWindowText gives the new text even without a backend.
bool setWindowText(HWND hwnd, const std::string& text) {
    if (!updateEntry(hwnd, [&](WindowEntry& e) { e.text = text; })) return false;
    if (auto backend = windowingBackend()) backend->setTitle(hwnd, text);
    return true;
}

bool setWindowIcon(HWND hwnd, const std::vector<IconImage>& images) {
    if (!entryOf(hwnd)) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // The images go to the backend only and are not kept in the table.
    if (auto backend = windowingBackend()) backend->setIcon(hwnd, images);
    return true;
}

// An unknown window gives an empty string without setting the last error; getParent likewise gives
// null.
std::string getWindowText(HWND hwnd) {
    const auto entry = entryOf(hwnd);
    return entry ? entry->text : std::string();
}

HWND getParent(HWND hwnd) {
    const auto entry = entryOf(hwnd);
    return entry ? entry->parent : nullptr;
}

// The insert-after window is ignored. Stacking depends only on SWP_NOZORDER: without it the
// backend is asked to raise the window.
bool setWindowPos(HWND hwnd, HWND, int x, int y, int cx, int cy, UINT flags) {
    const auto entry = entryOf(hwnd);
    if (!entry) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    RECT r = entry->rect;
    if ((flags & SWP_NOMOVE) == 0) {
        // Right and bottom come first, since width(r) and height(r) still need the old left and
        // top. {100, 100, 400, 300} moved to 50, 60 becomes {50, 60, 350, 260}.
        r.right = x + width(r);
        r.bottom = y + height(r);
        r.left = x;
        r.top = y;
    }
    if ((flags & SWP_NOSIZE) == 0) {
        LONG w = cx, h = cy;
        // Sends WM_GETMINMAXINFO to the procedure and may change w and h. Children skip it and can
        // shrink to zero; negative sizes become zero below.
        if ((entry->style & WS_CHILD) == 0) applyTrackSizes(hwnd, entry->style, w, h);
        r.right = r.left + std::max<LONG>(0, w);
        r.bottom = r.top + std::max<LONG>(0, h);
    }
    updateEntry(hwnd, [&](WindowEntry& e) { e.rect = r; });
    if (auto backend = windowingBackend()) backend->place(hwnd, r, (flags & SWP_NOZORDER) == 0);
    if ((flags & SWP_SHOWWINDOW) != 0) showWindow(hwnd, SW_SHOW);
    if ((flags & SWP_HIDEWINDOW) != 0) showWindow(hwnd, SW_HIDE);
    // Sent even when the rectangle is unchanged, so a procedure that calls setWindowPos on every
    // such message would recurse without end. A change of visibility above has already sent a
    // message of its own.
    sendPositionChanged(hwnd, r, flags);
    return true;
}

// Returns whether the window was visible before, not whether the call succeeded. Any command but
// SW_HIDE shows it, and repeating the current state reaches neither the backend nor the procedure.
bool showWindow(HWND hwnd, int command) {
    const auto entry = entryOf(hwnd);
    if (!entry) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    const bool visible = command != SW_HIDE;
    if (visible != entry->visible) {
        updateEntry(hwnd, [&](WindowEntry& e) { e.visible = visible; });
        if (auto backend = windowingBackend()) backend->setVisible(hwnd, visible);
        sendPositionChanged(hwnd, entry->rect, SWP_NOMOVE | SWP_NOSIZE | (visible ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
    }
    return entry->visible;
}

// The window's own flag only: a visible child of a hidden parent still gives true.
bool isWindowVisible(HWND hwnd) {
    const auto entry = entryOf(hwnd);
    return entry && entry->visible;
}

bool activateTopLevelWindow(HWND hwnd) {
    if (!entryOf(hwnd)) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    {
        auto& s = state();
        std::lock_guard g(s.lock);
        // Records the request, whatever the screen then makes of it; activeTopLevelWindow returns
        // this value.
        s.foreground = hwnd;
    }
    if (auto backend = windowingBackend()) backend->activate(hwnd);
    return true;
}

HWND activeTopLevelWindow() {
    auto& s = state();
    std::lock_guard g(s.lock);
    return s.foreground;
}

bool getWindowRect(HWND hwnd, RECT* rect) {
    const auto entry = entryOf(hwnd);
    if (!entry || rect == nullptr) {
        setLastError(entry ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    *rect = entry->rect;
    return true;
}

bool getClientRect(HWND hwnd, RECT* rect) {
    const auto entry = entryOf(hwnd);
    if (!entry || rect == nullptr) {
        setLastError(entry ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // Borders come off the outer size, and the client origin is 0, 0: an 800 by 600 window with
    // the frame {4, 24, 4, 4} has a client area of 792 by 572.
    const RECT f = frameFor(entry->style);
    *rect = RECT{0, 0, std::max<LONG>(0, width(entry->rect) - f.left - f.right),
                 std::max<LONG>(0, height(entry->rect) - f.top - f.bottom)};
    return true;
}

bool redrawWindow(HWND hwnd) {
    if (!entryOf(hwnd)) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (auto backend = windowingBackend()) backend->redraw(hwnd);
    return true;
}

// The reverse of getClientRect: with the frame {4, 24, 4, 4}, the client rectangle {0, 0, 792,
// 572} becomes {-4, -24, 796, 576}, which is 800 by 600. The menu flag and the extended style do
// not count.
bool adjustWindowRectEx(RECT* rect, DWORD style, bool, DWORD) {
    if (rect == nullptr) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const RECT f = frameFor(style);
    rect->left -= f.left;
    rect->top -= f.top;
    rect->right += f.right;
    rect->bottom += f.bottom;
    return true;
}

HMONITOR monitorFromPoint(POINT point, DWORD flags) {
    auto backend = windowingBackend();
    if (!backend) return nullptr;
    const auto monitors = backend->monitors();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const RECT& m = monitors[i].monitor;
        // Right and bottom are exclusive, so a point on the border between two adjoining monitors
        // belongs to just one of them.
        if (point.x >= m.left && point.x < m.right && point.y >= m.top && point.y < m.bottom) return monitorHandle(i);
    }
    return fallbackMonitor(monitors, flags, point);
}

HMONITOR monitorFromWindow(HWND hwnd, DWORD flags) {
    auto backend = windowingBackend();
    if (!backend) return nullptr;
    const auto monitors = backend->monitors();
    const auto entry = entryOf(hwnd);
    // An unknown window has no place to measure from, so every flag but MONITOR_DEFAULTTONULL
    // gives the primary monitor.
    if (!entry)
        return fallbackMonitor(monitors, flags == MONITOR_DEFAULTTONULL ? flags : MONITOR_DEFAULTTOPRIMARY,
                               POINT{0, 0});
    const RECT& r = entry->rect;
    std::int64_t bestArea = 0;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const RECT& m = monitors[i].monitor;
        // Width and height of the overlap, negative when the two are apart. A window from x = 1800
        // to 2200 over a border at 1920 overlaps by 120 and 280, so at equal height the second
        // monitor wins. Equal areas keep the earlier one.
        const std::int64_t w = std::min(r.right, m.right) - std::max(r.left, m.left);
        const std::int64_t h = std::min(r.bottom, m.bottom) - std::max(r.top, m.top);
        if (w > 0 && h > 0 && w * h > bestArea) {
            bestArea = w * h;
            best = i;
        }
    }
    if (best) return monitorHandle(*best);
    // Without any overlap, which includes a window of zero size, the window's centre decides.
    return fallbackMonitor(monitors, flags, POINT{r.left + width(r) / 2, r.top + height(r) / 2});
}

bool getMonitorInfo(HMONITOR monitor, MONITORINFO* info) {
    auto backend = windowingBackend();
    if (!backend || info == nullptr || monitor == nullptr) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const auto monitors = backend->monitors();
    const std::size_t index = monitorIndex(monitor);
    // The monitors are listed afresh on each call, so a handle from before a monitor went away can
    // be out of range here.
    if (index >= monitors.size() || !monitors[index].readable) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    info->rcMonitor = monitors[index].monitor;
    info->rcWork = monitors[index].work;
    info->dwFlags = monitors[index].primary ? MONITORINFOF_PRIMARY : 0;
    return true;
}

HRESULT getDpiForMonitor(HMONITOR monitor, int, UINT* dpiX, UINT* dpiY) {
    auto backend = windowingBackend();
    if (!backend || monitor == nullptr || dpiX == nullptr || dpiY == nullptr) return E_INVALIDARG;
    const auto monitors = backend->monitors();
    const std::size_t index = monitorIndex(monitor);
    if (index >= monitors.size()) return E_INVALIDARG;
    // A valid monitor of unknown DPI is told apart from a bad argument, so callers can turn to
    // another source such as getScreenDpi.
    if (!monitors[index].dpi) return E_NOTIMPL;
    *dpiX = *dpiY = *monitors[index].dpi;
    return S_OK;
}

bool getScreenDpi(UINT* dpiX, UINT* dpiY) {
    auto backend = windowingBackend();
    if (!backend || dpiX == nullptr || dpiY == nullptr) return false;
    const auto dpi = backend->screenDpi();
    if (!dpi) return false;
    *dpiX = *dpiY = *dpi;
    return true;
}

// The larger of the scale times 96 and the Xft value wins: scale "2" with 144 gives 192, scale "1"
// with 144 gives 144. Text without leading digits reads as 0 and is raised to 1. Without a scale
// the Xft value passes through, and may be empty.
std::optional<UINT> toolkitScreenDpi(std::optional<UINT> xftDpi, const char* gdkScale) {
    if (gdkScale == nullptr) return xftDpi;
    // GTK takes the leading digits (atol); a scale beyond any screen is bounded.
    const long scale = std::clamp(std::strtol(gdkScale, nullptr, 10), 1L, 64L);
    return std::max(static_cast<UINT>(scale) * 96, xftDpi.value_or(0));
}

// Gives -1 for a zero divisor or a result outside int, which a caller cannot tell from a true
// result of -1. The 64-bit product cannot overflow.
int mulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    const std::int64_t product = static_cast<std::int64_t>(a) * b;
    std::int64_t q = product / c;
    const std::int64_t r = product % c;
    // Halves away from zero, as MulDiv rounds.
    if (2 * std::llabs(r) >= std::llabs(static_cast<std::int64_t>(c))) q += ((product < 0) != (c < 0)) ? -1 : 1;
    if (q > std::numeric_limits<int>::max() || q < std::numeric_limits<int>::min()) return -1;
    return static_cast<int>(q);
}

unsigned long x11WindowOf(HWND hwnd) {
    if (!entryOf(hwnd)) return 0;
    auto backend = windowingBackend();
    return backend ? backend->nativeId(hwnd) : 0;
}

std::shared_ptr<_XDisplay> x11Display() {
    auto backend = windowingBackend();
    _XDisplay* display = backend ? backend->nativeDisplay() : nullptr;
    if (display == nullptr) return nullptr;
    // The pointer shares ownership of the backend while pointing at the display, so the backend
    // stays alive as long as a caller holds it, even after setWindowingBackend replaces it.
    return std::shared_ptr<_XDisplay>(std::move(backend), display);
}

void x11DisplayUsed() {
    if (auto backend = windowingBackend()) backend->flushDisplay();
}

HANDLE windowingEventHandle() {
    auto backend = windowingBackend();
    return backend ? backend->eventHandle() : nullptr;
}

void processWindowingEvents() {
    if (auto backend = windowingBackend()) backend->processEvents();
}

// Null is accepted and means no screen: createWindowEx then fails with ERROR_NOT_READY. Windows
// already in the table are not made again in the new backend, so it belongs before the first
// window.
void setWindowingBackend(std::shared_ptr<WindowingBackend> backend) {
    auto& s = state();
    std::lock_guard g(s.lock);
    s.backend = std::move(backend);
    s.backendChosen = true;
}

// Chooses the backend on first use unless setWindowingBackend has done so. Must not be called with
// the state's lock held.
std::shared_ptr<WindowingBackend> windowingBackend() {
    auto& s = state();
    {
        std::lock_guard g(s.lock);
        if (s.backendChosen) return s.backend;
    }
    const char* display = std::getenv("DISPLAY");
    std::shared_ptr<WindowingBackend> chosen;
    if (display != nullptr && *display != '\0') {
        chosen = openX11Windowing();
        // Windows then fail with ERROR_NOT_READY; this says why.
        if (!chosen) std::fprintf(stderr, "Cannot open the X display \"%s\"; no window can be made.\n", display);
    } else {
        // Without DISPLAY, windows still exist and receive messages, but nothing is drawn.
        chosen = std::make_shared<HeadlessWindowing>();
    }
    std::lock_guard g(s.lock);
    // The display was opened without the lock, so another thread may have chosen meanwhile. The
    // first choice stands, and this one is dropped.
    if (!s.backendChosen) {
        s.backend = std::move(chosen);
        s.backendChosen = true;
    }
    return s.backend;
}

// Only a request: the procedure may swallow WM_CLOSE, and the window goes when the message reaches
// defWindowProc.
void deliverCloseRequest(HWND hwnd) {
    if (entryOf(hwnd)) sendMessage(hwnd, WM_CLOSE, 0, 0);
}

namespace {
std::atomic<bool> g_screenLost{false};
}  // namespace

void deliverScreenLost() {
    // The exchange lets just one caller through, so windows hear of the loss once however often it
    // is reported. The flag is not set back.
    if (g_screenLost.exchange(true)) return;
    std::vector<HWND> topLevel;
    {
        auto& s = state();
        std::lock_guard g(s.lock);
        for (const auto& [hwnd, entry] : s.windows)
            if (entry.parent == nullptr) topLevel.push_back(hwnd);
    }
    // Each window is looked up again, since the procedure of an earlier one may have destroyed it.
    for (HWND hwnd : topLevel)
        if (entryOf(hwnd)) sendMessage(hwnd, WM_ENDSESSION, 1, 0);  // wParam: the session does end
}

bool screenLost() { return g_screenLost.load(); }

void deliverDpiChange(UINT before, UINT after) {
    // `before` becomes a divisor below, so zero must not pass.
    if (before == 0 || after == 0 || before == after) return;
    std::vector<std::pair<HWND, RECT>> topLevel;
    {
        auto& s = state();
        std::lock_guard g(s.lock);
        for (const auto& [hwnd, entry] : s.windows)
            if (entry.parent == nullptr) topLevel.emplace_back(hwnd, entry.rect);
    }
    const auto backend = windowingBackend();
    const RECT frame = backend ? backend->frame() : RECT{0, 0, 0, 0};
    for (auto& [hwnd, outer] : topLevel) {
        // The client area scales; the frame and the top-left corner stay.
        const int clientWidth = (outer.right - outer.left) - frame.left - frame.right;
        const int clientHeight = (outer.bottom - outer.top) - frame.top - frame.bottom;
        // With the frame {4, 24, 4, 4}, an 808 by 628 window has a client area of 800 by 600. From
        // 96 to 144 DPI that becomes 1200 by 900, so the suggested outer size is 1208 by 928.
        RECT suggested = outer;
        suggested.right = outer.left + frame.left + frame.right +
                          mulDiv(clientWidth, static_cast<int>(after), static_cast<int>(before));
        suggested.bottom = outer.top + frame.top + frame.bottom +
                           mulDiv(clientHeight, static_cast<int>(after), static_cast<int>(before));
        const WPARAM both = (static_cast<WPARAM>(after) << 16) | after;
        // The rectangle is only a suggestion: neither the table nor the backend is changed here.
        // The procedure has to call setWindowPos itself to take it, and defWindowProc does not.
        if (entryOf(hwnd)) sendMessage(hwnd, WM_DPICHANGED, both, reinterpret_cast<LPARAM>(&suggested));
    }
}

// Takes over a place that the screen reports, so the backend is not asked to place the window
// again. When the report merely echoes a setWindowPos, the rectangles match and no second message
// is sent.
void deliverNativeGeometry(HWND hwnd, const RECT& outer) {
    const auto entry = entryOf(hwnd);
    if (!entry || entry->rect == outer) return;
    updateEntry(hwnd, [&](WindowEntry& e) { e.rect = outer; });
    sendPositionChanged(hwnd, outer, SWP_NOZORDER | SWP_NOACTIVATE);
}

// The headless screen.

HeadlessWindowing::HeadlessWindowing() {
    Monitor primary;
    primary.monitor = RECT{0, 0, 1920, 1080};
    // Forty pixels shorter than the monitor, so rcWork and rcMonitor differ.
    primary.work = RECT{0, 0, 1920, 1040};
    primary.dpi = 96;
    primary.primary = true;
    monitors_.push_back(primary);
}

// These setters change only what later queries return. No window is told: a test of a DPI change
// has to call deliverDpiChange as well.
void HeadlessWindowing::setMonitors(std::vector<Monitor> monitors) { monitors_ = std::move(monitors); }
void HeadlessWindowing::setScreenDpi(std::optional<UINT> dpi) { screenDpi_ = dpi; }
void HeadlessWindowing::setFrame(RECT frame) { frame_ = frame; }
std::vector<std::string> HeadlessWindowing::calls() const { return calls_; }
void HeadlessWindowing::clearCalls() { calls_.clear(); }
// Lines are kept in call order without a lock, so calls should come from one thread.
void HeadlessWindowing::record(std::string line) { calls_.push_back(std::move(line)); }

std::vector<WindowingBackend::Monitor> HeadlessWindowing::monitors() { return monitors_; }
std::optional<UINT> HeadlessWindowing::screenDpi() { return screenDpi_; }
RECT HeadlessWindowing::frame() { return frame_; }

namespace {
// Left, top, width, height: {10, 20, 110, 70} gives "10 20 100 50".
std::string rectText(const RECT& r) {
    return std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + " " +
           std::to_string(r.bottom - r.top);
}
}  // namespace

// Succeeds whatever it is given. "create child" needs both the child style and a parent, and the
// line does not say which window it was.
bool HeadlessWindowing::create(HWND, HWND parent, const RECT& outer, bool child) {
    record(std::string(child && parent != nullptr ? "create child " : "create ") + rectText(outer));
    return true;
}
void HeadlessWindowing::destroy(HWND) { record("destroy"); }
void HeadlessWindowing::place(HWND, const RECT& outer, bool raise) {
    record("place " + rectText(outer) + (raise ? " raise" : ""));
}
void HeadlessWindowing::setVisible(HWND, bool visible) { record(visible ? "show" : "hide"); }
void HeadlessWindowing::setTitle(HWND, const std::string& title) { record("title " + title); }
void HeadlessWindowing::setSizeHints(HWND, POINT minimum, POINT maximum) {
    record("hints " + std::to_string(minimum.x) + " " + std::to_string(minimum.y) + " " + std::to_string(maximum.x) +
           " " + std::to_string(maximum.y));
}
void HeadlessWindowing::activate(HWND) { record("activate"); }
void HeadlessWindowing::redraw(HWND) { record("redraw"); }

}  // namespace bw::platform
