/*
 * Creates, places and closes one top-level window, with the configuration tree as the store of its
 * size, place and limits. makeAppWindow builds it hidden, show turns the stored values into a
 * screen rectangle, and hide writes the current ones back in the same units, so the two must stay
 * inverse to each other. Messages enter through the static windowProc, which finds the object in
 * the window's user data and calls hide, the application or the resize hook. The hook and the
 * class registration flag belong to the process, not to a window, and count on a single UI thread.
 */
#include "BrindleManagerNext/BrindleManagerUI/AppWindowWin.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "BrindleManagerNext/BrindleManagerUI/UIApplication.h"
#include "bmcore/logging/Log.h"
#include "platform/Win32Error.h"
#include "platform/icons/IconImages.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm {

namespace p = bw::platform;

namespace {

// grown measures the frame with these same two styles, so a style changed only at creation would
// make the outer sizes wrong. WS_VISIBLE is left out: the window first appears in show.
constexpr p::DWORD kStyle = p::WS_OVERLAPPEDWINDOW | p::WS_CLIPCHILDREN;
constexpr p::DWORD kExStyle = p::WS_EX_APPWINDOW;
constexpr const char* kClassName = "BWBMAppWindowClass";
constexpr const char* kTitle = "Brindle Manager";
constexpr const char* kIconName = "brindle-manager";
// Logical size used when the configuration has none; at 144 DPI it becomes 1920 x 1152 pixels.
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 768;

// The window being made on this thread: WM_GETMINMAXINFO comes before WM_NCCREATE has stored it.
thread_local AppWindowWin* tCreating = nullptr;

// The static is built at first use and handed out by reference, so the setter can assign through
// it before a window exists.
std::function<void()>& resizeHook() {
    static std::function<void()> hook;  // UI thread only
    return hook;
}

p::LONG widthOf(const p::RECT& r) { return r.right - r.left; }
p::LONG heightOf(const p::RECT& r) { return r.bottom - r.top; }

p::RECT moved(const p::RECT& r, p::LONG left, p::LONG top) {
    return p::RECT{left, top, left + widthOf(r), top + heightOf(r)};
}

// The client rectangle grown by the window's frame.
p::RECT grown(p::RECT client) {
    // The frame grows outwards, so a client at 0, 0 can come back with a negative left and top.
    // Callers take only the size or place the result anew with moved or centredIn.
    p::adjustWindowRectEx(&client, kStyle, false, kExStyle);
    return client;
}

// Each axis is scaled with its own DPI: 1280 x 768 at 120 DPI gives 1600 x 960.
p::RECT clientOfLogical(int width, int height, std::pair<p::UINT, p::UINT> dpi) {
    return p::RECT{0, 0, p::mulDiv(width, static_cast<int>(dpi.first), 96),
                   p::mulDiv(height, static_cast<int>(dpi.second), 96)};
}

// The size is cut to the area first, so the corner cannot fall before the area's own. A rectangle
// of 1296 x 807 in an area of 1920 x 1040 at 0, 0 lands at 312, 116.
p::RECT centredIn(const p::RECT& r, const p::RECT& area) {
    const p::LONG w = std::min(widthOf(r), widthOf(area));
    const p::LONG h = std::min(heightOf(r), heightOf(area));
    const p::LONG left = area.left + (widthOf(area) - w) / 2;
    const p::LONG top = area.top + (heightOf(area) - h) / 2;
    return p::RECT{left, top, left + w, top + h};
}

// Keeps the place where it can and shifts only what sticks out: a left of 1800 with a width of
// 1000 in an area from 0 to 1920 becomes 920, and a left of -50 becomes 0.
p::RECT fittedInto(const p::RECT& r, const p::RECT& area) {
    const p::LONG w = std::min(widthOf(r), widthOf(area));
    const p::LONG h = std::min(heightOf(r), heightOf(area));
    const p::LONG left = std::max(area.left, std::min(r.left, area.right - w));
    const p::LONG top = std::max(area.top, std::min(r.top, area.bottom - h));
    return p::RECT{left, top, left + w, top + h};
}

// A null window lies on no monitor, so the flag alone decides the answer.
p::HMONITOR primaryMonitor() { return p::monitorFromWindow(nullptr, p::MONITOR_DEFAULTTOPRIMARY); }

}  // namespace

std::pair<p::UINT, p::UINT> monitorDpi(p::HMONITOR monitor) {
    p::UINT x = 0, y = 0;
    // A result of zero or more is success. Zero DPI values are refused as well, since hide divides
    // by what this returns.
    if (p::getDpiForMonitor(monitor, p::MDT_EFFECTIVE_DPI, &x, &y) >= 0 && x > 0 && y > 0) return {x, y};
    if (p::getScreenDpi(&x, &y) && x > 0 && y > 0) return {x, y};
    return {96, 96};
}

// An empty function switches the calls off, as windowProc tests the hook before each call.
void setAppWindowResizeHook(std::function<void()> hook) { resizeHook() = std::move(hook); }

AppWindowWin::AppWindowWin(boost::property_tree::ptree& uiConfig) : AppWindow(uiConfig) {}

AppWindowWin::~AppWindowWin() {
    if (eventHandle_ != nullptr) {
        // The thread's loop may have ended before the window does; then there is nothing left to
        // unregister from.
        if (auto* loop = BW::Winsupport::WinRunLoop::currentOrNull()) loop->removeHandle(eventHandle_);
    }
    if (hwnd_ == nullptr) return;
    // WM_DESTROY posts a quit for a loop that has already ended; it must not end the thread's
    // next loop.
    p::MSG pending;
    // Only looks: a quit that was already waiting belongs to someone else and has to survive the
    // destruction.
    const bool quitWasPending = p::peekMessage(&pending, nullptr, p::WM_QUIT, p::WM_QUIT, p::PM_NOREMOVE);
    // WM_DESTROY arrives before this returns, and the hide it leads to needs hwnd_ to store the
    // place, so the member is cleared afterwards.
    p::destroyWindowEx(hwnd_);
    hwnd_ = nullptr;
    if (!quitWasPending) p::peekMessage(&pending, nullptr, p::WM_QUIT, p::WM_QUIT, p::PM_REMOVE);
}

std::unique_ptr<AppWindowWin> makeAppWindow() {
    UIApplication* application = UIApplication::instance();
    if (application == nullptr) throw std::runtime_error("App window creation failed: no application");
    return makeAppWindow(application->uiConfig());
}

std::unique_ptr<AppWindowWin> makeAppWindow(boost::property_tree::ptree& uiConfig) {
    // A throw before hwnd_ is set destroys the object with a null handle, and its destructor then
    // has no window to destroy.
    auto window = std::unique_ptr<AppWindowWin>(new AppWindowWin(uiConfig));
    // A provisional size, neither scaled nor held to the limits here; show works out the final
    // one.
    const int width = AppWindow::storedInt(uiConfig, "window.size-x").value_or(kDefaultWidth);
    const int height = AppWindow::storedInt(uiConfig, "window.size-y").value_or(kDefaultHeight);

    static bool registered = false;  // once per process, on the UI thread
    if (!registered) {
        p::WNDCLASSEX windowClass;
        windowClass.style = p::CS_OWNDC | p::CS_DBLCLKS;
        windowClass.lpfnWndProc = &AppWindowWin::windowProc;
        windowClass.lpszClassName = kClassName;
        if (!p::registerClassEx(windowClass))
            throw std::runtime_error("App Window class registration failed; error code " +
                                     std::to_string(p::getLastError()));
        // Set only after success, so a failed registration is tried again by the next call.
        registered = true;
    }

    tCreating = window.get();
    // The last argument comes back as lpCreateParams in WM_NCCREATE, which ties the handle to this
    // object. hwnd_ is still null for the messages sent during creation.
    const p::HWND hwnd =
        p::createWindowEx(kExStyle, kClassName, kTitle, kStyle, 0, 0, width, height, nullptr, window.get());
    // Cleared before the result is checked, so that a throw cannot leave it pointing at a
    // destroyed object.
    tCreating = nullptr;
    if (hwnd == nullptr)
        throw std::runtime_error("App window creation failed; error code" + std::to_string(p::getLastError()));
    window->hwnd_ = hwnd;
    // The procedure keeps WM_NCCREATE from the default procedure, which would have taken the title.
    p::setWindowText(hwnd, kTitle);
    // The application's icon, as the executable's icon group gives it on Windows: task bars and
    // window lists show it instead of a generic one.
    const auto icon = p::loadIconImages(kIconName, {16, 32, 48, 64, 128, 256}, p::iconThemeFolders());
    if (icon.empty()) LOG(info) << "The window has no icon: no " << kIconName << ".png is in the icon folders.";
    p::setWindowIcon(hwnd, icon);

    window->eventHandle_ = p::windowingEventHandle();
    if (window->eventHandle_ != nullptr) {
        if (auto* loop = BW::Winsupport::WinRunLoop::currentOrNull()) {
            loop->addHandle(window->eventHandle_, [](p::HANDLE, bool) { p::processWindowingEvents(); });
        } else {
            // No loop took the handle, so it is forgotten; the destructor removes only one that
            // was added.
            window->eventHandle_ = nullptr;
        }
    }
    return window;
}

void AppWindowWin::show(const uidata::UIActivationContext& context) {
    // The stored size brought inside the limits first, so that the window is centred with the
    // size it will have, not with one the minimum then widens from its left edge.
    const auto limits = sizeLimits(uiConfig_);
    // std::clamp needs a lower bound no greater than the upper one. The inner max ensures that: a
    // minimum of 800 with a maximum of 600 gives 800.
    const int width = std::clamp(storedInt(uiConfig_, "window.size-x").value_or(kDefaultWidth), limits[0],
                                 std::max(limits[0], limits[2]));
    const int height = std::clamp(storedInt(uiConfig_, "window.size-y").value_or(kDefaultHeight), limits[1],
                                  std::max(limits[1], limits[3]));
    const auto positionX = storedInt(uiConfig_, "window.position-x");
    const auto positionY = storedInt(uiConfig_, "window.position-y");
    if (hwnd_ == nullptr) return;

    // Cut and centred twice: the client area first, then the whole window once the frame is added,
    // so that the frame does not push it past the work area. Without monitor data the logical size
    // is used unscaled at 0, 0.
    const auto centredOn = [&](p::HMONITOR monitor) {
        p::MONITORINFO info;
        if (!p::getMonitorInfo(monitor, &info)) return p::RECT{0, 0, width, height};
        const p::RECT client = centredIn(clientOfLogical(width, height, monitorDpi(monitor)), info.rcWork);
        return centredIn(grown(client), info.rcWork);
    };

    p::RECT rect;
    // One coordinate alone is ignored, and the window is centred as if neither were stored.
    if (positionX && positionY) {
        const p::POINT stored{*positionX, *positionY};
        // A point that is on no monitor gives the primary one, and fittedInto then pulls the
        // window into its work area.
        const p::HMONITOR monitor = p::monitorFromPoint(stored, p::MONITOR_DEFAULTTOPRIMARY);
        // The stored point is the outer corner that hide read: the window goes back there.
        const p::RECT outer = moved(grown(clientOfLogical(width, height, monitorDpi(monitor))), stored.x, stored.y);
        p::MONITORINFO info;
        rect = p::getMonitorInfo(monitor, &info) ? fittedInto(outer, info.rcWork) : centredOn(primaryMonitor());
    } else {
        const p::HMONITOR monitor =
            context.hasLocation ? p::monitorFromPoint(p::POINT{context.x, context.y}, p::MONITOR_DEFAULTTOPRIMARY)
                                : primaryMonitor();
        rect = centredOn(monitor);
    }

    // A window already on the screen is only raised: the flags make the call ignore the rectangle,
    // so the place the user gave it stays.
    const bool visible = p::isWindowVisible(hwnd_);
    p::setWindowPos(hwnd_, p::HWND_TOP, rect.left, rect.top, widthOf(rect), heightOf(rect),
                    visible ? p::SWP_NOMOVE | p::SWP_NOSIZE : 0);
    p::showWindow(hwnd_, p::SW_SHOW);
    p::activateTopLevelWindow(hwnd_);
    if (!visible) {
        p::RECT placed, client;
        p::getWindowRect(hwnd_, &placed);
        p::getClientRect(hwnd_, &client);
        LOG(info) << "Window shown at " << placed.left << ", " << placed.top << " with a client area of "
                  << widthOf(client) << " x " << heightOf(client) << ".";
    }
}

void AppWindowWin::hide() {
    if (hwnd_ == nullptr) return;
    // Only a window that was on the screen has a place worth keeping: a window never shown
    // would otherwise store the corner it was made at.
    if (p::isWindowVisible(hwnd_)) {
        p::RECT window, client;
        p::getWindowRect(hwnd_, &window);
        p::getClientRect(hwnd_, &client);
        const auto dpi = monitorDpi(p::monitorFromWindow(hwnd_, p::MONITOR_DEFAULTTOPRIMARY));
        // The position is kept in screen pixels of the outer corner, the size as the client area
        // in logical units: 1600 x 960 at 120 DPI is stored as 1280 x 768, which show scales up
        // again.
        uiConfig_.put("window.position-x", window.left);
        uiConfig_.put("window.position-y", window.top);
        uiConfig_.put("window.size-x", p::mulDiv(widthOf(client), 96, static_cast<int>(dpi.first)));
        uiConfig_.put("window.size-y", p::mulDiv(heightOf(client), 96, static_cast<int>(dpi.second)));
    }
    // Comes after the reading, which needs a visible window. A second hide, such as that of
    // WM_DESTROY after WM_CLOSE, therefore leaves the stored values alone.
    p::showWindow(hwnd_, p::SW_HIDE);
}

void AppWindowWin::bringToFront() {
    if (hwnd_ != nullptr) p::activateTopLevelWindow(hwnd_);
}

void AppWindowWin::resize(std::int32_t width, std::int32_t height, std::uint32_t) {
    if (hwnd_ == nullptr) return;
    const auto limits = sizeLimits(uiConfig_);
    // The maximum is applied last, so it wins if the two limits cross.
    width = std::min(std::max(width, limits[0]), limits[2]);
    height = std::min(std::max(height, limits[1]), limits[3]);
    const p::HMONITOR monitor = p::monitorFromWindow(hwnd_, p::MONITOR_DEFAULTTONEAREST);
    p::RECT current;
    p::getWindowRect(hwnd_, &current);
    // The top left corner stays, so the window grows to the right and down until fittedInto has to
    // shift it.
    p::RECT outer = moved(grown(clientOfLogical(width, height, monitorDpi(monitor))), current.left, current.top);
    // Without the window's monitor the primary one's work area bounds the window.
    p::MONITORINFO info;
    if (p::getMonitorInfo(monitor, &info) || p::getMonitorInfo(primaryMonitor(), &info))
        outer = fittedInto(outer, info.rcWork);
    // The window keeps its place in the stacking order and does not take the focus.
    p::setWindowPos(hwnd_, nullptr, outer.left, outer.top, widthOf(outer), heightOf(outer),
                    p::SWP_NOZORDER | p::SWP_NOACTIVATE);
}

// Writes the configuration only and leaves the window's present size alone; show, resize and
// fillTrackSizes ask sizeLimits anew each time.
void AppWindowWin::setMinimumSize(std::int32_t width, std::int32_t height) {
    uiConfig_.put("window.min-size-x", width);
    uiConfig_.put("window.min-size-y", height);
}

void AppWindowWin::setMaximumSize(std::int32_t width, std::int32_t height) {
    uiConfig_.put("window.max-size-x", width);
    uiConfig_.put("window.max-size-y", height);
}

// Track sizes are outer sizes in pixels, hence the scaling and the frame. The handle is a
// parameter because hwnd_ is still null while the window is being created.
void AppWindowWin::fillTrackSizes(p::HWND hwnd, p::MINMAXINFO& info) const {
    const auto limits = sizeLimits(uiConfig_);
    const auto dpi = monitorDpi(p::monitorFromWindow(hwnd, p::MONITOR_DEFAULTTOPRIMARY));
    const p::RECT minimum = grown(clientOfLogical(limits[0], limits[1], dpi));
    const p::RECT maximum = grown(clientOfLogical(limits[2], limits[3], dpi));
    info.ptMinTrackSize = p::POINT{widthOf(minimum), heightOf(minimum)};
    info.ptMaxTrackSize = p::POINT{widthOf(maximum), heightOf(maximum)};
}

bmcef::CefWindowInfo AppWindowWin::browserWindowInfo() {
    bmcef::CefWindowInfo info;
    UIApplication* application = UIApplication::instance();
    // The method is static, so the parent is the window the application holds at the time of the
    // call.
    AppWindow* window = application != nullptr ? application->appWindow() : nullptr;
    const p::HWND parent = window != nullptr ? window->nativeHandle() : nullptr;
    p::RECT client;
    p::getClientRect(parent, &client);
    info.parent_window = parent;
    info.x11_parent_window = p::x11WindowOf(parent);
    info.bounds = bmcef::CefRect{client.left, client.top, widthOf(client), heightOf(client)};
    // A visible child appears only while its parent does, so the browser needs no showing of its
    // own after hide and show.
    info.style = p::WS_CHILD | p::WS_CLIPCHILDREN | p::WS_CLIPSIBLINGS | p::WS_VISIBLE | p::WS_TABSTOP;
    info.ex_style = 0;
    info.runtime_style = bmcef::CEF_RUNTIME_STYLE_ALLOY;
    info.windowless_rendering_enabled = 0;
    return info;
}

p::LRESULT AppWindowWin::windowProc(p::HWND hwnd, p::UINT message, p::WPARAM wParam, p::LPARAM lParam) {
    // Null until WM_NCCREATE has stored the pointer.
    auto* self = reinterpret_cast<AppWindowWin*>(p::getWindowLongPtr(hwnd, p::GWLP_USERDATA));
    if (message == p::WM_NCCREATE) {
        const auto* create = reinterpret_cast<const p::CREATESTRUCT*>(lParam);
        p::setWindowLongPtr(hwnd, p::GWLP_USERDATA, reinterpret_cast<p::LONG_PTR>(create->lpCreateParams));
        // Zero here would make the creation fail.
        return 1;
    }
    if (message == p::WM_GETMINMAXINFO) {
        // The default procedure goes first, so that the track sizes written next are the ones that
        // stay.
        p::defWindowProc(hwnd, message, wParam, lParam);
        const AppWindowWin* window = self != nullptr ? self : tCreating;
        if (window != nullptr) window->fillTrackSizes(hwnd, *reinterpret_cast<p::MINMAXINFO*>(lParam));
        return 0;
    }
    if (self == nullptr) return p::defWindowProc(hwnd, message, wParam, lParam);

    switch (message) {
        case p::WM_CLOSE:
            // The default procedure would destroy the window. The place is stored before the
            // application hears of the closing.
            self->hide();
            if (auto* application = UIApplication::instance()) application->onWindowClosed();
            return 0;
        case p::WM_DESTROY:
        case p::WM_ENDSESSION:
            if (message == p::WM_ENDSESSION && p::screenLost())
                LOG(error) << "The connection to the X server was lost; the program ends.";
            self->hide();
            p::postQuitMessage(0);
            return 0;
        // The place is stored at the question already, and the answer 1 agrees to the end of the
        // session.
        case p::WM_QUERYENDSESSION:
            self->hide();
            p::postQuitMessage(0);
            return 1;
        // The default procedure, which would send WM_SIZE and WM_MOVE from here, is not called, so
        // code that follows the size has to use the hook. Calling an empty hook would throw, hence
        // the test.
        case p::WM_WINDOWPOSCHANGED:
            if (resizeHook()) resizeHook()();
            return 0;
        case p::WM_SIZING:
            if (resizeHook()) resizeHook()();
            return 1;
        case p::WM_DPICHANGED: {
            LOG(debug) << "WM_DPICHANGED";
            const auto* suggested = reinterpret_cast<const p::RECT*>(lParam);
            // The system's rectangle for the new DPI is applied before the client area is read and
            // the application told, so both see the new size.
            if (suggested != nullptr)
                p::setWindowPos(hwnd, nullptr, suggested->left, suggested->top, widthOf(*suggested),
                                heightOf(*suggested), p::SWP_NOZORDER | p::SWP_NOACTIVATE);
            p::RECT client;
            p::getClientRect(hwnd, &client);
            LOG(debug) << "Client size: " << widthOf(client) << " x " << heightOf(client);
            if (auto* application = UIApplication::instance()) application->onWindowResized();
            return 0;
        }
        default: return p::defWindowProc(hwnd, message, wParam, lParam);
    }
}

}  // namespace bw::bm
