#include "bmcef/X11Embed.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "bmcore/logging/Log.h"
#include "common/OwnedThreads.h"
#include "common/UniqueFunction.h"

namespace bw::bmcef::detail {

namespace {

constexpr auto kSearchTime = std::chrono::seconds(20);
constexpr auto kSearchPoll = std::chrono::milliseconds(25);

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

template <typename Match>
Window waitForWindow(Display* display, const Match& match, const X11SearchCancel& cancel) {
    const auto deadline = std::chrono::steady_clock::now() + kSearchTime;
    for (;;) {
        if (cancel && cancel->load()) return 0;
        if (const Window w = findWindow(display, DefaultRootWindow(display), match, 1)) return w;
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(kSearchPoll);
    }
}

void fit(Display* display, Window child, Window parent) {
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display, parent, &root, &x, &y, &width, &height, &border, &depth)) return;
    XMoveResizeWindow(display, child, 0, 0, width > 0 ? width : 1, height > 0 ? height : 1);
}

int ignoreErrors(Display*, XErrorEvent*) { return 0; }
// A lost server ends the program through the application window's connection, not through ours.
void keepRunning(Display*, void*) {}

Display* openDisplay() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    XSetErrorHandler(ignoreErrors);  // a window that goes away meanwhile is no failure
    XSetIOErrorExitHandler(display, keepRunning, nullptr);
    return display;
}

// False when no thread could be made (the process is exiting, or the system refused one).
bool startX11Search(bw::bm::functional::unique_function<void()> work) {
    try {
        return bw::bm::utils::startOwnedThread(std::move(work));
    } catch (const std::system_error& e) {
        LOG(warning) << "[bmcef] No thread for a window search: " << e.what();
        return false;
    }
}

}  // namespace

X11Embedding::~X11Embedding() {
    if (fitDisplay) XCloseDisplay(fitDisplay);
}

void startX11Embedding(std::shared_ptr<X11Embedding> embedding, std::string marker, X11SearchCancel cancel,
                       std::function<void()> onDone) {
    // Owned, not detached: the search is bounded by kSearchTime and its cancel, and the exit waits for it.
    const bool started = startX11Search([embedding, marker, cancel, onDone] {
        if (Display* display = openDisplay()) {
            const Window child = waitForWindow(
                display,
                [&](Window w) {
                    return windowName(display, w).find(marker) != std::string::npos &&
                           windowPid(display, w) == embedding->pid;
                },
                cancel);
            if (child) {
                XReparentWindow(display, child, embedding->parent, 0, 0);
                fit(display, child, embedding->parent);
                XMapWindow(display, child);
                XSync(display, False);
                embedding->child = child;
            }
            XCloseDisplay(display);
        }
        embedding->done = true;
        if (onDone) onDone();
    });
    if (started) return;
    // The page must not wait for a search that never runs.
    LOG(warning) << "[bmcef] The browser's window is not looked for: no thread for the search.";
    embedding->done = true;
    if (onDone) onDone();
}

void fitX11Embedding(X11Embedding& embedding) {
    const unsigned long child = embedding.child.load();
    if (!child) return;
    if (!embedding.fitDisplay) embedding.fitDisplay = openDisplay();
    if (!embedding.fitDisplay) return;
    fit(embedding.fitDisplay, child, embedding.parent);
    XFlush(embedding.fitDisplay);
}

void withdrawX11Window(int pid, std::string name, X11SearchCancel cancel) {
    const bool started = startX11Search([pid, name, cancel] {
        Display* display = openDisplay();
        if (!display) return;
        const Window window = waitForWindow(
            display,
            [&](Window w) {
                XWindowAttributes attributes{};
                return windowName(display, w) == name && windowPid(display, w) == pid &&
                       XGetWindowAttributes(display, w, &attributes) && attributes.map_state != IsUnmapped;
            },
            cancel);
        if (window) {
            XWithdrawWindow(display, window, DefaultScreen(display));
            XSync(display, False);
        }
        XCloseDisplay(display);
    });
    if (!started) LOG(warning) << "[bmcef] The browser's start window is not withdrawn: no thread for the search.";
}

}  // namespace bw::bmcef::detail
