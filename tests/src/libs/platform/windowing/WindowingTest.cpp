// The windowing module: its Win32 rules on the headless screen, and the X11 screen of an Xvfb
// server of the test's own (monitors, DPI, work area, the window manager's messages).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ComError.h"
#include "platform/Win32Error.h"
#include "platform/windowing/Windowing.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

// Last: Xlib's macros must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace bw::platform {
namespace {

// What the test window's procedure saw, in order, and its track sizes.
struct WindowingProbe {
    std::vector<std::string> messages;
    POINT minTrack{300, 200};
    POINT maxTrack{1000, 800};
    bool refuseCreate = false;
};
WindowingProbe* gProbe = nullptr;

LRESULT windowingTestProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_GETMINMAXINFO: {
            gProbe->messages.push_back("minmax");
            auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
            info->ptMinTrackSize = gProbe->minTrack;
            info->ptMaxTrackSize = gProbe->maxTrack;
            return 0;
        }
        case WM_NCCREATE:
            gProbe->messages.push_back("nccreate");
            if (gProbe->refuseCreate) return 0;
            return defWindowProc(hwnd, message, wParam, lParam);
        case WM_WINDOWPOSCHANGED: {
            const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
            gProbe->messages.push_back("poschanged " + std::to_string(pos->x) + " " + std::to_string(pos->y) + " " +
                                       std::to_string(pos->cx) + " " + std::to_string(pos->cy));
            return 0;
        }
        case WM_CLOSE: gProbe->messages.push_back("close"); return 0;
        case WM_ENDSESSION: gProbe->messages.push_back("endsession " + std::to_string(wParam)); return 0;
        case WM_DESTROY: gProbe->messages.push_back("destroy"); return 0;
        default: return defWindowProc(hwnd, message, wParam, lParam);
    }
}

class WindowingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        gProbe = &probe;
        WNDCLASSEX cls;
        cls.lpfnWndProc = &windowingTestProc;
        cls.lpszClassName = "WindowingTestClass";
        registerClassEx(cls);
    }
    void TearDown() override {
        unregisterClass("WindowingTestClass");
        gProbe = nullptr;
    }
    WindowingProbe probe;
};

using WindowingHeadless = WindowingFixture;

TEST_F(WindowingHeadless, CreationAsksForTrackSizesBeforeNcCreateAndClampsTheSize) {
    auto screen = std::make_shared<HeadlessWindowing>();
    setWindowingBackend(screen);
    HWND hwnd = createWindowEx(WS_EX_APPWINDOW, "WindowingTestClass", "Title", WS_OVERLAPPEDWINDOW, 10, 20, 100, 5000,
                               nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    ASSERT_GE(probe.messages.size(), 2u);
    EXPECT_EQ(probe.messages[0], "minmax");
    EXPECT_EQ(probe.messages[1], "nccreate");
    RECT r;
    ASSERT_TRUE(getWindowRect(hwnd, &r));
    EXPECT_EQ(r, (RECT{10, 20, 310, 820}));
    EXPECT_EQ(getWindowText(hwnd), "Title") << "the default procedure takes the title";
    RECT client;
    ASSERT_TRUE(getClientRect(hwnd, &client));
    EXPECT_EQ(client, (RECT{0, 0, 300 - 16, 800 - 39})) << "the frame of 8, 31, 8, 8";
    EXPECT_FALSE(isWindowVisible(hwnd));
    const auto calls = screen->calls();
    EXPECT_EQ(calls.front(), "create 10 20 300 800");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "hints 284 161 984 761"), calls.end()) << calls.back();

    EXPECT_TRUE(destroyWindowEx(hwnd));
    EXPECT_EQ(probe.messages.back(), "destroy");
    EXPECT_FALSE(isWindow(hwnd));
}

TEST_F(WindowingHeadless, CreationAndRegistrationFailures) {
    setWindowingBackend(std::make_shared<HeadlessWindowing>());
    WNDCLASSEX again;
    again.lpfnWndProc = &windowingTestProc;
    again.lpszClassName = "WindowingTestClass";
    EXPECT_FALSE(registerClassEx(again));
    EXPECT_EQ(getLastError(), ERROR_CLASS_ALREADY_EXISTS);

    EXPECT_EQ(createWindowEx(0, "NoSuchClass", "", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr), nullptr);
    EXPECT_EQ(getLastError(), ERROR_CANNOT_FIND_WND_CLASS);

    probe.refuseCreate = true;
    EXPECT_EQ(createWindowEx(0, "WindowingTestClass", "", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr),
              nullptr);
    EXPECT_NE(getLastError(), 0u);

    // A display that cannot be reached makes no window.
    setWindowingBackend(nullptr);
    probe.refuseCreate = false;
    EXPECT_EQ(createWindowEx(0, "WindowingTestClass", "", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(getLastError(), ERROR_NOT_READY);
}

TEST_F(WindowingHeadless, SetWindowPosAppliesTrackSizesAndReportsTheChange) {
    auto screen = std::make_shared<HeadlessWindowing>();
    setWindowingBackend(screen);
    HWND hwnd = createWindowEx(0, "WindowingTestClass", "", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    struct Case {
        int x, y, cx, cy;
        UINT flags;
        RECT expected;
    };
    const Case cases[] = {
        {5, 6, 50, 50, 0, RECT{5, 6, 305, 206}},               // up to the minimum
        {5, 6, 5000, 5000, 0, RECT{5, 6, 1005, 806}},          // down to the maximum
        {70, 80, 1, 1, SWP_NOSIZE, RECT{70, 80, 1070, 880}},   // moved only
        {0, 0, 500, 400, SWP_NOMOVE, RECT{70, 80, 570, 480}},  // sized only
    };
    for (const Case& c : cases) {
        probe.messages.clear();
        ASSERT_TRUE(setWindowPos(hwnd, HWND_TOP, c.x, c.y, c.cx, c.cy, c.flags));
        RECT r;
        getWindowRect(hwnd, &r);
        EXPECT_EQ(r, c.expected) << c.x << " " << c.cx;
        EXPECT_EQ(probe.messages.back(), "poschanged " + std::to_string(c.expected.left) + " " +
                                             std::to_string(c.expected.top) + " " +
                                             std::to_string(c.expected.right - c.expected.left) + " " +
                                             std::to_string(c.expected.bottom - c.expected.top));
    }
    EXPECT_FALSE(showWindow(hwnd, SW_SHOW));
    EXPECT_TRUE(showWindow(hwnd, SW_HIDE));
    EXPECT_EQ(screen->calls().back(), "hide");
    // A move made by someone else (the window manager) is reported once, a repeat not at all.
    probe.messages.clear();
    deliverNativeGeometry(hwnd, RECT{1, 2, 501, 402});
    deliverNativeGeometry(hwnd, RECT{1, 2, 501, 402});
    EXPECT_EQ(probe.messages, std::vector<std::string>{"poschanged 1 2 500 400"});
    deliverCloseRequest(hwnd);
    EXPECT_EQ(probe.messages.back(), "close");
    destroyWindowEx(hwnd);
}

TEST(WindowingMonitors, PointsWindowsAndFlagsFindTheirMonitor) {
    auto screen = std::make_shared<HeadlessWindowing>();
    WindowingBackend::Monitor left, right;
    left.monitor = RECT{-1280, 0, 0, 1024};
    left.work = RECT{-1280, 0, 0, 1000};
    left.dpi = 144;
    right.monitor = RECT{0, 0, 1920, 1080};
    right.work = RECT{0, 0, 1920, 1040};
    right.primary = true;
    right.readable = false;
    screen->setMonitors({left, right});
    screen->setScreenDpi(120);
    setWindowingBackend(screen);

    const HMONITOR l = monitorFromPoint(POINT{-5, 10}, MONITOR_DEFAULTTONULL);
    const HMONITOR r = monitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONULL);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(l, r);
    EXPECT_EQ(monitorFromPoint(POINT{5000, 5000}, MONITOR_DEFAULTTONULL), nullptr);
    EXPECT_EQ(monitorFromPoint(POINT{5000, 5000}, MONITOR_DEFAULTTOPRIMARY), r);
    EXPECT_EQ(monitorFromPoint(POINT{-3000, 10}, MONITOR_DEFAULTTONEAREST), l);
    EXPECT_EQ(monitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY), r);

    MONITORINFO info;
    ASSERT_TRUE(getMonitorInfo(l, &info));
    EXPECT_EQ(info.rcWork, left.work);
    EXPECT_EQ(info.dwFlags, 0u);
    EXPECT_FALSE(getMonitorInfo(r, &info)) << "scripted as unreadable";

    UINT x = 0, y = 0;
    EXPECT_EQ(getDpiForMonitor(l, MDT_EFFECTIVE_DPI, &x, &y), S_OK);
    EXPECT_EQ(x, 144u);
    EXPECT_EQ(getDpiForMonitor(r, MDT_EFFECTIVE_DPI, &x, &y), E_NOTIMPL) << "no DPI of its own";
    ASSERT_TRUE(getScreenDpi(&x, &y));
    EXPECT_EQ(y, 120u);
}

// GDK_SCALE scales whole windows and Xft.dpi counts inside it: one scale, never the product.
TEST(WindowingToolkitScreenDpi, GdkScaleIsTheWindowsScaleAndXftDpiCountsInsideIt) {
    struct Case {
        const char* name;
        std::optional<UINT> xftDpi;
        const char* gdkScale;
        std::optional<UINT> expected;
    };
    const Case cases[] = {
        {"nothing set", std::nullopt, nullptr, std::nullopt},
        {"Xft.dpi alone", 120, nullptr, 120},
        {"Xft.dpi alone below 96", 72, nullptr, 72},
        {"GDK_SCALE alone", std::nullopt, "2", 192},
        {"both at twice the scale", 192, "2", 192},
        {"GDK_SCALE with the usual Xft.dpi", 96, "2", 192},
        {"larger text inside the window's scale", 288, "2", 288},
        {"GDK_SCALE=1 keeps Xft.dpi", 144, "1", 144},
        {"not a number counts as 1", std::nullopt, "x", 96},
        {"only whole numbers, as GTK reads them", std::nullopt, "1.5", 96},
        {"0 counts as 1", 120, "0", 120},
        {"a scale beyond any screen is bounded", std::nullopt, "1000", 64 * 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toolkitScreenDpi(c.xftDpi, c.gdkScale), c.expected);
    }
}

TEST(WindowingMulDiv, RoundsHalvesAwayFromZero) {
    struct Case {
        int a, b, c, expected;
    };
    for (const Case c :
         {Case{1300, 144, 96, 1950}, Case{1950, 96, 144, 1300}, Case{1281, 120, 96, 1601}, Case{1601, 96, 120, 1281},
          Case{3, 1, 2, 2}, Case{-3, 1, 2, -2}, Case{5, 1, 0, -1}, Case{2000000000, 4, 2, -1}}) {
        SCOPED_TRACE(std::to_string(c.a) + "*" + std::to_string(c.b) + "/" + std::to_string(c.c));
        EXPECT_EQ(mulDiv(c.a, c.b, c.c), c.expected);
    }
}

TEST(WindowingX11Open, AnUnreachableDisplayGivesNoScreen) {
    ::setenv("DISPLAY", ":65000", 1);  // no server listens there
    EXPECT_EQ(openX11Windowing(), nullptr);
}

// The X11 screen of a server of the test's own.
class WindowingX11 : public WindowingFixture {
protected:
    void SetUp() override {
        WindowingFixture::SetUp();
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        auto screen = openX11Windowing();
        ASSERT_NE(screen, nullptr) << "cannot open " << xvfb.display();
        setWindowingBackend(screen);
    }
    void TearDown() override {
        setWindowingBackend(nullptr);
        WindowingFixture::TearDown();
    }
    // Handles the screen's events until `condition` holds.
    bool pumpUntil(const std::function<bool()>& condition) {
        return test::waitFor([&] {
            processWindowingEvents();
            return condition();
        });
    }
    // A top-level of the test's class, shown and activated, once the server shows it; none when not.
    HWND showActivatedTopLevel() {
        HWND hwnd = createWindowEx(WS_EX_APPWINDOW, "WindowingTestClass", "X11 probe", WS_OVERLAPPEDWINDOW, 10, 20, 400,
                                   300, nullptr, nullptr);
        if (hwnd == nullptr) return nullptr;
        const Window xid = x11WindowOf(hwnd);
        showWindow(hwnd, SW_SHOW);
        activateTopLevelWindow(hwnd);
        if (!test::waitFor([&] { return test::xWindowState(xvfb.display(), xid).viewable; })) {
            destroyWindowEx(hwnd);
            return nullptr;
        }
        return hwnd;
    }
    // The input focus as another client of the server sees it.
    static Window inputFocusOf(Display* display) {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(display, &window, &revert);
        return window;
    }
    // A window of `display`'s embedded in `parent` as the browser's window is: a top-level of its
    // own, reparented and mapped; `events` selected on it first.
    static Window embedWindow(Display* display, Window parent, long events) {
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 400, 300, 0, 0, 0);
        if (events != 0) XSelectInput(display, window, events);
        XReparentWindow(display, window, parent, 0, 0);
        XMapWindow(display, window);
        XSync(display, False);
        return window;
    }
    test::XvfbServer xvfb;
};

TEST_F(WindowingX11, MonitorsWorkAreaAndDpiComeFromTheServer) {
    const HMONITOR primary = monitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info;
    ASSERT_TRUE(getMonitorInfo(primary, &info));
    EXPECT_EQ(info.rcMonitor, (RECT{0, 0, 1920, 1080}));
    EXPECT_EQ(info.rcWork, info.rcMonitor) << "no window manager, no _NET_WORKAREA";
    EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
    UINT x = 0, y = 0;
    EXPECT_EQ(getDpiForMonitor(primary, MDT_EFFECTIVE_DPI, &x, &y), E_NOTIMPL);
    EXPECT_FALSE(getScreenDpi(&x, &y)) << "no Xft.dpi yet";

    // A desktop's panel takes the bottom 40 pixels; a work area reaching past the monitor is cut.
    test::setRootCardinalProperty(xvfb.display(), "_NET_WORKAREA", {0, 0, 1920, 1040});
    ASSERT_TRUE(getMonitorInfo(primary, &info));
    EXPECT_EQ(info.rcWork, (RECT{0, 0, 1920, 1040}));
    test::setRootCardinalProperty(xvfb.display(), "_NET_WORKAREA", {100, -50, 4000, 4000});
    ASSERT_TRUE(getMonitorInfo(primary, &info));
    EXPECT_EQ(info.rcWork, (RECT{100, 0, 1920, 1080}));

    test::setRootTextProperty(xvfb.display(), "RESOURCE_MANAGER", "Xft.antialias:\t1\nXft.dpi:\t144\n");
    ASSERT_TRUE(getScreenDpi(&x, &y));
    EXPECT_EQ(x, 144u);
    EXPECT_EQ(y, 144u);
}

// GDK_SCALE fixes the scale for the run: the browser is given it once at its start, so a later
// Xft.dpi leaves the window's scale as the page's.
class WindowingX11AtGdkScale : public WindowingX11 {
protected:
    void SetUp() override {
        test::setRootTextProperty(xvfb.display(), "RESOURCE_MANAGER", "Xft.dpi:\t96\n");
        ::setenv("GDK_SCALE", "2", 1);
        WindowingX11::SetUp();
    }
    void TearDown() override {
        WindowingX11::TearDown();
        ::unsetenv("GDK_SCALE");
    }
};

TEST_F(WindowingX11AtGdkScale, TheScaleAtTheStartHoldsWhenXftDpiChanges) {
    UINT x = 0, y = 0;
    ASSERT_TRUE(getScreenDpi(&x, &y));
    EXPECT_EQ(x, 192u);
    test::setRootTextProperty(xvfb.display(), "RESOURCE_MANAGER", "Xft.dpi:\t288\n");
    ASSERT_TRUE(getScreenDpi(&x, &y));
    EXPECT_EQ(x, 192u);
    EXPECT_EQ(y, 192u);
}

TEST_F(WindowingX11, AWindowIsPlacedShownAndHearsTheWindowManager) {
    HWND hwnd = createWindowEx(WS_EX_APPWINDOW, "WindowingTestClass", "X11 probe", WS_OVERLAPPEDWINDOW, 10, 20, 400,
                               300, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    const unsigned long xid = x11WindowOf(hwnd);
    ASSERT_NE(xid, 0u);
    EXPECT_EQ(test::findXWindowByName(xvfb.display(), "X11 probe"), xid);
    auto state = test::xWindowState(xvfb.display(), xid);
    EXPECT_TRUE(state.exists);
    EXPECT_FALSE(state.viewable);
    EXPECT_EQ(test::xWindowSizeHints(xvfb.display(), xid), (std::vector<int>{300, 200, 1000, 800}));

    ASSERT_TRUE(setWindowPos(hwnd, HWND_TOP, 110, 120, 640, 480, 0));
    showWindow(hwnd, SW_SHOW);
    activateTopLevelWindow(hwnd);
    ASSERT_TRUE(test::waitFor([&] { return test::xWindowState(xvfb.display(), xid).viewable; }));
    state = test::xWindowState(xvfb.display(), xid);
    EXPECT_EQ(state.x, 110);
    EXPECT_EQ(state.y, 120);
    EXPECT_EQ(state.width, 640);
    EXPECT_EQ(state.height, 480);
    RECT client;
    getClientRect(hwnd, &client);
    EXPECT_EQ(client, (RECT{0, 0, 640, 480})) << "no frame on X11";

    // The events are handled through the handle a run loop waits on.
    EXPECT_NE(windowingEventHandle(), nullptr);
    probe.messages.clear();
    test::sendXDeleteWindow(xvfb.display(), xid);
    ASSERT_TRUE(pumpUntil(
        [&] { return std::find(probe.messages.begin(), probe.messages.end(), "close") != probe.messages.end(); }));
    test::moveResizeXWindow(xvfb.display(), xid, 200, 210, 700, 500);
    ASSERT_TRUE(pumpUntil([&] {
        return std::find(probe.messages.begin(), probe.messages.end(), "poschanged 200 210 700 500") !=
               probe.messages.end();
    }));
    RECT r;
    getWindowRect(hwnd, &r);
    EXPECT_EQ(r, (RECT{200, 210, 900, 710}));

    showWindow(hwnd, SW_HIDE);
    ASSERT_TRUE(test::waitFor([&] { return !test::xWindowState(xvfb.display(), xid).viewable; }));
    destroyWindowEx(hwnd);
    ASSERT_TRUE(test::waitFor([&] { return !test::xWindowState(xvfb.display(), xid).exists; }));
}

// Under a window manager (it frames the window, a title bar above it) a window hidden and shown
// again at the place read back comes back where it was: the place is the frame's corner, which is
// what the window was put at.
TEST_F(WindowingX11, UnderAWindowManagerAWindowShownAgainAtItsPlaceStaysThere) {
    test::XWindowManager wm(xvfb.display());
    HWND hwnd = createWindowEx(WS_EX_APPWINDOW, "WindowingTestClass", "X11 probe", WS_OVERLAPPEDWINDOW, 10, 20, 400,
                               300, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    const unsigned long xid = x11WindowOf(hwnd);
    ASSERT_TRUE(setWindowPos(hwnd, HWND_TOP, 110, 120, 640, 480, 0));
    showWindow(hwnd, SW_SHOW);
    ASSERT_TRUE(test::waitFor([&] { return test::xWindowState(xvfb.display(), xid).viewable; }));
    ASSERT_TRUE(wm.settled());
    processWindowingEvents();
    const auto first = test::xWindowState(xvfb.display(), xid);
    ASSERT_TRUE(first.viewable);
    EXPECT_GT(first.y, 120) << "the frame's title bar is above the window";

    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        RECT r;
        ASSERT_TRUE(getWindowRect(hwnd, &r));
        EXPECT_EQ(r, (RECT{110, 120, 750, 600}));
        showWindow(hwnd, SW_HIDE);
        ASSERT_TRUE(test::waitFor([&] { return !test::xWindowState(xvfb.display(), xid).viewable; }));
        ASSERT_TRUE(wm.settled());
        processWindowingEvents();
        ASSERT_TRUE(setWindowPos(hwnd, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top, 0));
        showWindow(hwnd, SW_SHOW);
        ASSERT_TRUE(test::waitFor([&] { return test::xWindowState(xvfb.display(), xid).viewable; }));
        ASSERT_TRUE(wm.settled());
        processWindowingEvents();
        const auto again = test::xWindowState(xvfb.display(), xid);
        EXPECT_EQ(again.x, first.x);
        EXPECT_EQ(again.y, first.y);
    }
    destroyWindowEx(hwnd);
}

// Under a window manager whose frame window reaches past its visible frame (a border for resizing
// around it, as GNOME's has), the place read back is the visible frame's corner, which is what
// such a manager places by and reports (_NET_FRAME_EXTENTS): read back and set again, the window
// stays. The test plays that manager over a connection of its own.
TEST_F(WindowingX11, UnderAManagerWithAnInvisibleBorderTheWindowsPlaceIsItsVisibleFramesCorner) {
    Display* wm = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(wm, nullptr);
    const Window root = DefaultRootWindow(wm);
    XSelectInput(wm, root, SubstructureRedirectMask);
    XSync(wm, False);
    HWND hwnd = createWindowEx(WS_EX_APPWINDOW, "WindowingTestClass", "X11 probe", WS_OVERLAPPEDWINDOW, 10, 20, 400,
                               300, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    const unsigned long xid = x11WindowOf(hwnd);
    ASSERT_TRUE(setWindowPos(hwnd, HWND_TOP, 110, 120, 640, 480, 0));
    showWindow(hwnd, SW_SHOW);
    XEvent request{};
    ASSERT_TRUE(test::waitFor([&] {
        while (XPending(wm) > 0) {
            XNextEvent(wm, &request);
            if (request.type == MapRequest) return true;
        }
        return false;
    }));
    ASSERT_EQ(request.xmaprequest.window, xid);

    // The manager puts the visible frame's corner at a place of its own choosing, the frame window
    // 10 pixels further out on each side, the window inside below a title of 24 and a border of 3.
    constexpr int left = 300, top = 200, invisible = 10, side = 3, title = 24;
    const Window frame = XCreateSimpleWindow(wm, root, left - invisible, top - invisible, 640 + 2 * (invisible + side),
                                             480 + title + side + 2 * invisible, 0, 0, 0);
    XReparentWindow(wm, xid, frame, invisible + side, invisible + title);
    const long extents[4] = {side, side, title, side};
    XChangeProperty(wm, xid, XInternAtom(wm, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(extents), 4);
    XMapWindow(wm, xid);
    XMapWindow(wm, frame);
    // As ICCCM asks: the window hears its place on the root.
    XEvent moved{};
    moved.xconfigure.type = ConfigureNotify;
    moved.xconfigure.event = xid;
    moved.xconfigure.window = xid;
    moved.xconfigure.x = left + side;
    moved.xconfigure.y = top + title;
    moved.xconfigure.width = 640;
    moved.xconfigure.height = 480;
    XSendEvent(wm, xid, False, StructureNotifyMask, &moved);
    XSync(wm, False);
    // Handled once the windows' connection has read it.
    XSync(x11Display().get(), False);
    processWindowingEvents();
    RECT r;
    ASSERT_TRUE(getWindowRect(hwnd, &r));
    EXPECT_EQ(r, (RECT{left, top, left + 640, top + 480}));
    destroyWindowEx(hwnd);
    XCloseDisplay(wm);
}

// Another program's window inside a top-level (the browser's) gets the focus the top-level gets:
// when it is embedded into the focused window, when the window is activated, and when a window
// manager gives the top-level the focus again. Focus elsewhere is left alone.
TEST_F(WindowingX11, TheFocusGoesOnToTheWindowEmbeddedInATopLevel) {
    HWND hwnd = showActivatedTopLevel();
    ASSERT_NE(hwnd, nullptr);
    const Window xid = x11WindowOf(hwnd);
    Display* other = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(other, nullptr);
    const auto focus = [other] { return inputFocusOf(other); };
    // Whatever the requests so far caused has been handled before the focus is read.
    const auto settle = [&] {
        XSync(other, False);
        XSync(x11Display().get(), False);
        processWindowingEvents();
    };
    ASSERT_TRUE(pumpUntil([&] { return focus() == xid; }));
    const Window elsewhere = XCreateSimpleWindow(other, DefaultRootWindow(other), 500, 0, 100, 100, 0, 0, 0);
    XMapWindow(other, elsewhere);
    const Window embedded = embedWindow(other, xid, 0);
    EXPECT_TRUE(pumpUntil([&] { return focus() == embedded; })) << "embedded into the focused window";

    XSetInputFocus(other, elsewhere, RevertToParent, CurrentTime);
    settle();
    EXPECT_EQ(focus(), elsewhere);
    activateTopLevelWindow(hwnd);
    EXPECT_TRUE(pumpUntil([&] { return focus() == embedded; })) << "activated";

    // A window manager focuses the top-level itself, from a window inside it and from outside.
    for (const Window from : {embedded, elsewhere}) {
        XSetInputFocus(other, from, RevertToParent, CurrentTime);
        XSetInputFocus(other, xid, RevertToParent, CurrentTime);
        XSync(other, False);
        EXPECT_TRUE(pumpUntil([&] { return focus() == embedded; }))
            << "from " << (from == embedded ? "inside" : "outside");
    }
    XSetInputFocus(other, elsewhere, RevertToParent, CurrentTime);
    settle();
    EXPECT_EQ(focus(), elsewhere);
    XCloseDisplay(other);
    destroyWindowEx(hwnd);
}

// Under a window manager that focuses on a click (openbox), a click into the window embedded in a
// top-level leaves the focus where it is: a focus that goes to the top-level and back makes the
// browser inactive for a moment, and it closes the drop-down list the click opened. A click on
// another program's window takes the focus, and a click on ours brings it back inside.
TEST_F(WindowingX11, UnderAWindowManagerAClickLeavesTheFocusOnTheEmbeddedWindow) {
    test::XWindowManager wm(xvfb.display());
    HWND hwnd = showActivatedTopLevel();
    ASSERT_NE(hwnd, nullptr);
    const Window xid = x11WindowOf(hwnd);
    Display* other = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(other, nullptr);
    const auto focus = [other] { return inputFocusOf(other); };
    const auto click = [&](Window window) {
        const auto at = test::xWindowState(xvfb.display(), window);
        // No --sync: it waits for a move, and there is none when the pointer is already there.
        return test::runTool({"timeout", "30", "env", "DISPLAY=" + xvfb.display(), "xdotool", "mousemove",
                              std::to_string(at.x + at.width / 2), std::to_string(at.y + at.height / 2), "click", "1"});
    };
    const Window embedded = embedWindow(other, xid, FocusChangeMask | ButtonPressMask | ButtonReleaseMask);
    ASSERT_TRUE(pumpUntil([&] { return focus() == embedded; }));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("click " + std::to_string(round));
        XEvent event;
        while (XCheckWindowEvent(other, embedded, FocusChangeMask, &event)) {}
        ASSERT_EQ(click(embedded), 0);
        // The window manager let the click through to the window once it had done with it.
        ASSERT_TRUE(pumpUntil([&] { return XCheckTypedWindowEvent(other, embedded, ButtonRelease, &event) != 0; }));
        XSync(x11Display().get(), False);
        processWindowingEvents();
        XSync(other, False);
        EXPECT_FALSE(XCheckTypedWindowEvent(other, embedded, FocusOut, &event))
            << "the focus left the embedded window (detail " << event.xfocus.detail << ")";
        EXPECT_EQ(focus(), embedded);
    }

    const Window elsewhere = XCreateSimpleWindow(other, DefaultRootWindow(other), 600, 400, 100, 100, 0, 0, 0);
    XSizeHints hints{};
    hints.flags = USPosition;
    XSetWMNormalHints(other, elsewhere, &hints);
    XMapWindow(other, elsewhere);
    XSync(other, False);
    ASSERT_TRUE(pumpUntil([&] { return test::xWindowState(xvfb.display(), elsewhere).viewable; }));
    ASSERT_EQ(click(elsewhere), 0);
    EXPECT_TRUE(pumpUntil([&] { return focus() == elsewhere; }));
    ASSERT_EQ(click(embedded), 0);
    EXPECT_TRUE(pumpUntil([&] { return focus() == embedded; })) << "the focus stays at " << focus();
    XCloseDisplay(other);
    destroyWindowEx(hwnd);
}

// Bringing a window to the front again (a plug-in's message does, a second start does) while the
// window embedded in it has the focus leaves the focus there: a focus that goes to the top-level
// and back makes the browser inactive for a moment, which closes an open drop-down list.
TEST_F(WindowingX11, BringingAWindowToTheFrontLeavesTheFocusOnTheWindowEmbeddedInIt) {
    for (const bool underAManager : {false, true}) {
        SCOPED_TRACE(underAManager ? "under openbox" : "without a window manager");
        std::optional<test::XWindowManager> wm;
        if (underAManager) wm.emplace(xvfb.display());
        HWND hwnd = showActivatedTopLevel();
        ASSERT_NE(hwnd, nullptr);
        const Window xid = x11WindowOf(hwnd);
        Display* other = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(other, nullptr);
        const auto focus = [other] { return inputFocusOf(other); };
        // Returns once the manager has handled what was sent to it so far: it answers a request for
        // a new window's frame extents, which moves no focus.
        const Atom extents = XInternAtom(other, "_NET_FRAME_EXTENTS", False);
        const auto managerDone = [&] {
            if (!wm) return true;
            const Window asker = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
            XSelectInput(other, asker, PropertyChangeMask);
            XEvent request{};
            request.xclient.type = ClientMessage;
            request.xclient.window = asker;
            request.xclient.message_type = XInternAtom(other, "_NET_REQUEST_FRAME_EXTENTS", False);
            request.xclient.format = 32;
            XSendEvent(other, DefaultRootWindow(other), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &request);
            XSync(other, False);
            XEvent answer;
            const bool answered = pumpUntil([&] {
                return XCheckTypedWindowEvent(other, asker, PropertyNotify, &answer) != 0 &&
                       answer.xproperty.atom == extents;
            });
            XDestroyWindow(other, asker);
            return answered;
        };
        const Window embedded = embedWindow(other, xid, FocusChangeMask);
        ASSERT_TRUE(pumpUntil([&] { return focus() == embedded; }));
        ASSERT_TRUE(managerDone());

        XEvent event;
        while (XCheckWindowEvent(other, embedded, FocusChangeMask, &event)) {}
        activateTopLevelWindow(hwnd);
        XSync(x11Display().get(), False);
        ASSERT_TRUE(managerDone());
        processWindowingEvents();
        XSync(x11Display().get(), False);
        XSync(other, False);
        EXPECT_FALSE(XCheckTypedWindowEvent(other, embedded, FocusOut, &event))
            << "the focus left the embedded window (detail " << event.xfocus.detail << ")";
        EXPECT_EQ(focus(), embedded);
        XCloseDisplay(other);
        destroyWindowEx(hwnd);
    }
}

// The server goes away: the process goes on, its top-level window hears that its session ended,
// and later calls on the window do nothing and return.
TEST_F(WindowingX11, ALostServerEndsTheWindowsSessionInsteadOfTheProcess) {
    HWND hwnd = createWindowEx(WS_EX_APPWINDOW, "WindowingTestClass", "X11 probe", WS_OVERLAPPEDWINDOW, 10, 20, 400,
                               300, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    showWindow(hwnd, SW_SHOW);
    EXPECT_FALSE(screenLost());
    probe.messages.clear();

    xvfb.stop();
    ASSERT_TRUE(pumpUntil([&] { return screenLost(); }));
    EXPECT_EQ(probe.messages, std::vector<std::string>{"endsession 1"});
    ASSERT_TRUE(setWindowPos(hwnd, HWND_TOP, 30, 40, 500, 400, 0));
    showWindow(hwnd, SW_HIDE);
    processWindowingEvents();
    EXPECT_EQ(std::count(probe.messages.begin(), probe.messages.end(), "endsession 1"), 1) << "told once";
    destroyWindowEx(hwnd);
    EXPECT_EQ(probe.messages.back(), "destroy");
}

}  // namespace
}  // namespace bw::platform
