#include "bmcef/X11Embed.h"

#include <chrono>
#include <utility>

#include "bmcore/logging/Log.h"
#include "platform/windowing/Windowing.h"

// Last: Xlib's macros (None, Bool, Status) would break the project's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace bw::bmcef::detail {

namespace {

constexpr auto kSearchTime = std::chrono::seconds(20);
constexpr auto kSearchPoll = std::chrono::milliseconds(25);
// A manager's window may sit in a wrapper inside its frame (KWin, fvwm): it must still be found
// there to be withdrawn.
constexpr int kFramedDepth = 2;

std::string windowName(Display* display, Window window) {
    std::string name;
    XTextProperty text{};
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    if (XGetTextProperty(display, window, &text, netName) && text.value) {
        name.assign(reinterpret_cast<const char*>(text.value), text.nitems);
        XFree(text.value);
        return name;
    }
    char* plain = nullptr;
    if (XFetchName(display, window, &plain) && plain) {
        name = plain;
        XFree(plain);
    }
    return name;
}

int windowPid(Display* display, Window window) {
    const Atom netPid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int pid = 0;
    if (XGetWindowProperty(display, window, netPid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (format == 32 && count == 1) pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

// Top-level windows and, under a window manager, the windows inside its frames.
template <typename Match>
Window findWindow(Display* display, Window under, const Match& match, int depth) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        if (match(children[i]))
            found = children[i];
        else if (depth > 0)
            found = findWindow(display, children[i], match, depth - 1);
    }
    if (children) XFree(children);
    return found;
}

void fit(Display* display, Window child, Window parent) {
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display, parent, &root, &x, &y, &width, &height, &border, &depth)) return;
    XMoveResizeWindow(display, child, 0, 0, width > 0 ? width : 1, height > 0 ? height : 1);
}

// Framed by a window manager, or marked by one as shown: the manager holds the window.
bool managed(Display* display, Window window) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    if (parent != root) return true;
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long state = WithdrawnState;
    if (XGetWindowProperty(display, window, wmState, 0, 1, False, wmState, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
        if (format == 32 && items == 1) state = *reinterpret_cast<long*>(data);
        XFree(data);
    }
    return state != WithdrawnState;
}

// Looks once with `look` (true: done), then again every kSearchPoll until the deadline, when
// `timedOut` runs.
void x11SearchStep(std::shared_ptr<Display> display, std::function<bool(Display*)> look, std::function<void()> timedOut,
                   X11After after, std::chrono::steady_clock::time_point deadline) {
    const bool found = look(display.get());
    bw::platform::x11DisplayUsed();
    if (found) return;
    if (std::chrono::steady_clock::now() >= deadline) {
        if (timedOut) timedOut();
        return;
    }
    auto again = [display, look, timedOut, after, deadline] {
        x11SearchStep(display, look, timedOut, after, deadline);
    };
    after(kSearchPoll, std::move(again));
}

}  // namespace

void startX11Embedding(std::shared_ptr<X11Embedding> embedding, std::string marker, X11After after,
                       std::function<void()> onDone) {
    embedding->display = bw::platform::x11Display();
    if (!embedding->display) {
        // The page must not wait for a search that never runs.
        LOG(warning) << "[bmcef] The browser's window is not looked for: the windows have no X11 screen.";
        embedding->done = true;
        if (onDone) onDone();
        return;
    }
    // Under a window manager Chromium's map request goes to the manager: a window taken while the
    // request still waited was framed out of ours, or left unmapped, once the manager came to it.
    // So the window is taken only once shown, and one the manager holds is withdrawn first and
    // taken once the manager has let go of it.
    auto withdrawn = std::make_shared<bool>(false);
    auto look = [embedding, marker, onDone, withdrawn](Display* display) {
        const Window child = findWindow(
            display, DefaultRootWindow(display),
            [&](Window w) {
                return windowName(display, w).find(marker) != std::string::npos &&
                       windowPid(display, w) == embedding->pid;
            },
            kFramedDepth);
        if (!child) return false;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, child, &attributes)) return false;
        const bool mapped = attributes.map_state != IsUnmapped;
        if (managed(display, child)) {
            if (mapped) {
                XWithdrawWindow(display, child, DefaultScreen(display));
                XFlush(display);
                *withdrawn = true;
            }
            return false;
        }
        // Not shown yet: Chromium's own map request may still be on its way to a window manager.
        if (!mapped && !*withdrawn) return false;
        // Reparenting unmaps the window for a moment, and the focus it had (Chromium focuses its
        // new window itself) falls back to the root: it is given back once the window is inside.
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        XReparentWindow(display, child, embedding->parent, 0, 0);
        fit(display, child, embedding->parent);
        XMapWindow(display, child);
        if (focus == child) XSetInputFocus(display, child, RevertToParent, CurrentTime);
        XFlush(display);
        embedding->child = child;
        embedding->done = true;
        if (onDone) onDone();
        return true;
    };
    auto timedOut = [embedding, onDone] {
        embedding->done = true;
        if (onDone) onDone();
    };
    x11SearchStep(embedding->display, std::move(look), std::move(timedOut), std::move(after),
                  std::chrono::steady_clock::now() + kSearchTime);
}

void fitX11Embedding(X11Embedding& embedding) {
    const unsigned long child = embedding.child.load();
    if (!child || !embedding.display) return;
    fit(embedding.display.get(), child, embedding.parent);
    bw::platform::x11DisplayUsed();
}

void withdrawX11Window(int pid, std::string name, X11After after) {
    std::shared_ptr<Display> display = bw::platform::x11Display();
    if (!display) return;
    auto look = [pid, name](Display* d) {
        const Window window = findWindow(
            d, DefaultRootWindow(d),
            [&](Window w) {
                XWindowAttributes attributes{};
                return windowName(d, w) == name && windowPid(d, w) == pid && XGetWindowAttributes(d, w, &attributes) &&
                       attributes.map_state != IsUnmapped;
            },
            1);
        if (!window) return false;
        XWithdrawWindow(d, window, DefaultScreen(d));
        XFlush(d);
        return true;
    };
    x11SearchStep(std::move(display), std::move(look), nullptr, std::move(after),
                  std::chrono::steady_clock::now() + kSearchTime);
}

}  // namespace bw::bmcef::detail
