#include "bmcef/X11Embed.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

namespace bw::bmcef::detail {

namespace {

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

Window findByName(Display* display, Window under, const std::string& marker, int depth) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        if (windowName(display, children[i]).find(marker) != std::string::npos)
            found = children[i];
        else if (depth > 0)
            found = findByName(display, children[i], marker, depth - 1);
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

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

void startX11Embedding(std::shared_ptr<X11Embedding> embedding, std::string marker) {
    std::thread([embedding, marker] {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return;
        XSetErrorHandler(ignoreErrors);  // a window that goes away meanwhile is no failure
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        Window child = 0;
        while (!child && std::chrono::steady_clock::now() < deadline) {
            child = findByName(display, DefaultRootWindow(display), marker, 1);
            if (!child) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (child) {
            XReparentWindow(display, child, embedding->parent, 0, 0);
            fit(display, child, embedding->parent);
            XMapWindow(display, child);
            XSync(display, False);
            embedding->child = child;
        }
        XCloseDisplay(display);
    }).detach();
}

void fitX11Embedding(const X11Embedding& embedding) {
    const unsigned long child = embedding.child.load();
    if (!child) return;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    XSetErrorHandler(ignoreErrors);
    fit(display, child, embedding.parent);
    XSync(display, False);
    XCloseDisplay(display);
}

}  // namespace bw::bmcef::detail
