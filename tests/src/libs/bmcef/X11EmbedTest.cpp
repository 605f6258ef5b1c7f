// The searches for the browser's windows, on an X server of the test's own: they run on the
// caller's thread over the windows' own connection, looking again through the runtime's timers
// (here a queue the test runs), and a page never waits for a search that cannot run.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "bmcef/X11Embed.h"
#include "platform/windowing/Windowing.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

// Last: Xlib's macros must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace bw::bmcef {
namespace {

// The looks a search asked for, run when the test says.
struct X11EmbedTestTimers {
    std::deque<std::function<void()>> due;
    detail::X11After after() {
        return [this](std::chrono::milliseconds, std::function<void()> fn) { due.push_back(std::move(fn)); };
    }
    void runOne() {
        auto fn = std::move(due.front());
        due.pop_front();
        fn();
    }
};

// Waits until the server has done what the searches sent over the windows' own connection, which
// they only flush: the test looks over a connection of its own.
void x11EmbedTestSyncWindows() { XSync(platform::x11Display().get(), False); }

// A window of this process as Chromium makes its own, 640x480 at x, y in `in`: a name and
// _NET_WM_PID, not mapped yet.
Window x11EmbedTestNamedWindow(Display* display, Window in, int x, int y, const std::string& name) {
    const Window w = XCreateSimpleWindow(display, in, x, y, 640, 480, 0, 0, 0);
    XStoreName(display, w, name.c_str());
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    return w;
}

// Such a window as a top-level, mapped.
Window x11EmbedTestTopLevel(Display* display, const std::string& name) {
    const Window w = x11EmbedTestNamedWindow(display, DefaultRootWindow(display), 10, 10, name);
    XMapWindow(display, w);
    XSync(display, False);
    return w;
}

// The parent of `window` (0 when it is gone).
Window x11EmbedTestParent(Display* display, Window window) {
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &up, &children, &count)) return 0;
    if (children) XFree(children);
    return up;
}

// `browser` is inside `parent` (300x200), shown and at the parent's size.
void x11EmbedTestExpectInside(Display* display, Window browser, Window parent) {
    EXPECT_EQ(x11EmbedTestParent(display, browser), parent);
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(display, browser, &attributes));
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_EQ(attributes.width, 300);
    EXPECT_EQ(attributes.height, 200);
}

TEST(X11Embed, TheBrowsersWindowGoesInsideTheParentOnceItComesWithItsFocusAndTheStartWindowIsWithdrawn) {
    test::XvfbServer xvfb;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    platform::setWindowingBackend(platform::openX11Windowing());
    Display* display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    const Window parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 300, 200, 0, 0, 0);
    XMapWindow(display, parent);
    XSync(display, False);

    X11EmbedTestTimers timers;
    auto embedding = std::make_shared<detail::X11Embedding>();
    embedding->parent = parent;
    embedding->pid = static_cast<int>(::getpid());
    int doneCalls = 0;
    detail::startX11Embedding(embedding, "bm-embed-7", timers.after(), [&doneCalls] { ++doneCalls; });
    detail::withdrawX11Window(static_cast<int>(::getpid()), "bm-host", timers.after());
    // Nothing there yet: each search looks again later.
    EXPECT_FALSE(embedding->done.load());
    ASSERT_EQ(timers.due.size(), 2u);

    const Window browser = x11EmbedTestTopLevel(display, "about:blank bm-embed-7");
    const Window start = x11EmbedTestTopLevel(display, "bm-host");
    // Chromium focuses its new window itself.
    XSetInputFocus(display, browser, RevertToParent, CurrentTime);
    XSync(display, False);
    timers.runOne();
    timers.runOne();
    EXPECT_TRUE(timers.due.empty()) << "a search that found its window looks no more";
    EXPECT_TRUE(embedding->done.load());
    EXPECT_EQ(doneCalls, 1);
    EXPECT_EQ(embedding->child.load(), browser);

    x11EmbedTestSyncWindows();
    x11EmbedTestExpectInside(display, browser, parent);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    EXPECT_EQ(focus, browser) << "the focus stays with the browser's window";

    // The parent grows: a fit follows it.
    XResizeWindow(display, parent, 400, 250);
    XSync(display, False);
    detail::fitX11Embedding(*embedding);
    x11EmbedTestSyncWindows();
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(display, browser, &attributes));
    EXPECT_EQ(attributes.width, 400);
    EXPECT_EQ(attributes.height, 250);

    ASSERT_TRUE(XGetWindowAttributes(display, start, &attributes));
    EXPECT_EQ(attributes.map_state, IsUnmapped) << "the start window is withdrawn";
    XCloseDisplay(display);
}

// Under a window manager the browser's window reaches the parent and stays there, whatever moment
// of the manager's handling of it the search meets: the manager must not frame it or unmap it
// again once it is inside.
TEST(X11Embed, UnderAWindowManagerTheBrowsersWindowStaysInsideTheParent) {
    test::XvfbServer xvfb;
    test::XWindowManager wm(xvfb.display());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    platform::setWindowingBackend(platform::openX11Windowing());
    Display* display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);

    enum class Seen { FramedByTheManager, WhileItsMapRequestWaits, BeforeItIsShown };
    const std::pair<Seen, const char*> cases[] = {
        {Seen::FramedByTheManager, "framed by the manager"},
        {Seen::WhileItsMapRequestWaits, "while its map request waits"},
        {Seen::BeforeItIsShown, "before it is shown"},
    };
    int n = 0;
    for (const auto& [seen, what] : cases) {
        SCOPED_TRACE(what);
        const std::string marker = "bm-embed-wm" + std::to_string(++n);
        const Window parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 300, 200, 0, 0, 0);
        XMapWindow(display, parent);
        const Window browser =
            x11EmbedTestNamedWindow(display, DefaultRootWindow(display), 10, 10, "about:blank " + marker);
        XSync(display, False);
        ASSERT_TRUE(wm.settled());
        if (seen == Seen::FramedByTheManager) {
            XMapWindow(display, browser);
            XSync(display, False);
            ASSERT_TRUE(wm.settled());
            ASSERT_NE(x11EmbedTestParent(display, browser), DefaultRootWindow(display)) << "framed";
        } else if (seen == Seen::WhileItsMapRequestWaits) {
            wm.pause();
            XMapWindow(display, browser);
            XSync(display, False);
        }

        X11EmbedTestTimers timers;
        auto embedding = std::make_shared<detail::X11Embedding>();
        embedding->parent = parent;
        embedding->pid = static_cast<int>(::getpid());
        detail::startX11Embedding(embedding, marker, timers.after(), nullptr);
        if (seen == Seen::WhileItsMapRequestWaits) wm.resume();
        if (seen == Seen::BeforeItIsShown) {
            XMapWindow(display, browser);
            XSync(display, False);
        }
        ASSERT_TRUE(test::waitFor([&] {
            if (!timers.due.empty()) timers.runOne();
            return embedding->done.load();
        }));
        EXPECT_EQ(embedding->child.load(), browser);

        // Whatever the manager still had to do about the window is done.
        x11EmbedTestSyncWindows();
        ASSERT_TRUE(wm.settled());
        x11EmbedTestExpectInside(display, browser, parent);
    }
    XCloseDisplay(display);
}

// A window manager that nests its frames (a frame, a wrapper inside it, then the window, as KWin
// and fvwm do) holds the browser's window: the search still finds it, withdraws it, and takes it
// once the manager has let go of it. The test plays that manager as ICCCM asks of one.
TEST(X11Embed, UnderAManagerThatNestsItsFramesTheBrowsersWindowStillReachesTheParent) {
    test::XvfbServer xvfb;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    platform::setWindowingBackend(platform::openX11Windowing());
    Display* display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    const Window parent = XCreateSimpleWindow(display, root, 0, 0, 300, 200, 0, 0, 0);
    XMapWindow(display, parent);
    const Window frame = XCreateSimpleWindow(display, root, 40, 40, 660, 520, 0, 0, 0);
    const Window wrapper = XCreateSimpleWindow(display, frame, 10, 30, 640, 480, 0, 0, 0);
    const Window browser = x11EmbedTestNamedWindow(display, wrapper, 0, 0, "about:blank bm-embed-nested");
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    const long normal[2] = {NormalState, 0};
    XChangeProperty(display, browser, wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(normal), 2);
    XSelectInput(display, browser, StructureNotifyMask);
    XMapWindow(display, browser);
    XMapWindow(display, wrapper);
    XMapWindow(display, frame);
    XSync(display, False);

    X11EmbedTestTimers timers;
    auto embedding = std::make_shared<detail::X11Embedding>();
    embedding->parent = parent;
    embedding->pid = static_cast<int>(::getpid());
    detail::startX11Embedding(embedding, "bm-embed-nested", timers.after(), nullptr);
    bool letGo = false;
    ASSERT_TRUE(test::waitFor([&] {
        if (!timers.due.empty()) timers.runOne();
        x11EmbedTestSyncWindows();
        // The manager's part: a window withdrawn from it goes back to the root without its state.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == UnmapNotify && event.xunmap.window == browser && !letGo) {
                XReparentWindow(display, browser, root, 50, 70);
                XDeleteProperty(display, browser, wmState);
                XSync(display, False);
                letGo = true;
            }
        }
        return embedding->done.load();
    }));
    EXPECT_TRUE(letGo) << "withdrawn from the manager";
    EXPECT_EQ(embedding->child.load(), browser);
    x11EmbedTestSyncWindows();
    x11EmbedTestExpectInside(display, browser, parent);
    XCloseDisplay(display);
}

// Without an X11 screen the page waits for nothing: the search ends at once and says why.
TEST(X11Embed, WithoutAnX11ScreenTheSearchEndsAtOnce) {
    platform::setWindowingBackend(std::make_shared<platform::HeadlessWindowing>());
    test::LogCapture log;
    X11EmbedTestTimers timers;
    auto embedding = std::make_shared<detail::X11Embedding>();
    embedding->pid = static_cast<int>(::getpid());
    int doneCalls = 0;
    detail::startX11Embedding(embedding, "bm-embed-x", timers.after(), [&doneCalls] { ++doneCalls; });
    EXPECT_TRUE(embedding->done.load());
    EXPECT_EQ(doneCalls, 1);
    EXPECT_EQ(embedding->child.load(), 0u);
    EXPECT_TRUE(timers.due.empty());
    EXPECT_TRUE(log.contains("[bmcef] The browser's window is not looked for: the windows have no X11 screen."));
    detail::withdrawX11Window(static_cast<int>(::getpid()), "bm-host", timers.after());
    EXPECT_TRUE(timers.due.empty());
}

}  // namespace
}  // namespace bw::bmcef
