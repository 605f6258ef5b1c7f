// The application window's geometry on the headless screen with scripted monitors: centring,
// DPI conversions, the core program's limits and resizes, stored places, hide and show cycles,
// the ui.config round trip and the window procedure.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BrindleManagerNext/BrindleManagerUI/AppWindowWin.h"
#include "BrindleManagerNext/BrindleManagerUI/UIApplicationWin.h"
#include "BrindleManagerNext/BrindleManagerUI/UIConfigFile.h"
#include "platform/Win32Error.h"
#include "platform/windowing/Windowing.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

namespace p = bw::platform;
using Monitor = p::WindowingBackend::Monitor;

Monitor appwindowMonitor(p::RECT area, p::RECT work, unsigned dpi, bool primary) {
    Monitor m;
    m.monitor = area;
    m.work = work;
    m.dpi = dpi;
    m.primary = primary;
    return m;
}

// A window on a headless screen (one 1920 x 1080 monitor, work area 1920 x 1040, 96 DPI, frame
// 8, 31, 8, 8 unless a test scripts others) and its ui.config tree as the loader leaves it.
class AppWindowGeometry : public ::testing::Test {
protected:
    // The screen is installed before a test creates its window. The stored width of 1024 is below
    // the 1280 minimum, so a test that sets no other size sees it raised.
    void SetUp() override {
        p::setWindowingBackend(screen);
        config.put("window.size-x", 1024);
        config.put("window.size-y", 768);
    }
    void TearDown() override {
        // The window must be destroyed while its screen is still installed.
        window.reset();
        p::setWindowingBackend(nullptr);
    }
    // The window goes on using this tree after creation: hiding it writes its place here, where
    // stored() reads it.
    void make() { window = makeAppWindow(config); }
    p::RECT outer() const {
        p::RECT r;
        p::getWindowRect(window->nativeHandle(), &r);
        return r;
    }
    std::pair<int, int> client() const {
        p::RECT r;
        p::getClientRect(window->nativeHandle(), &r);
        return {r.right - r.left, r.bottom - r.top};
    }
    // -1 stands for a key that is missing or holds no number.
    int stored(const std::string& key) const { return AppWindow::storedInt(config, key).value_or(-1); }
    bool placedSinceCleared() const {
        // rfind at position 0 is a prefix test on the recorded calls. Everything since the last
        // clearCalls() counts, so a test clears them after make() to look at one step alone.
        for (const auto& call : screen->calls())
            if (call.rfind("place", 0) == 0) return true;
        return false;
    }

    std::shared_ptr<p::HeadlessWindowing> screen = std::make_shared<p::HeadlessWindowing>();
    boost::property_tree::ptree config;
    std::unique_ptr<AppWindowWin> window;
};

TEST_F(AppWindowGeometry, HiddenUntilShownThenCentredWithTheMinimumClientOnTheActivationsMonitor) {
    screen->setMonitors({appwindowMonitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, true),
                         appwindowMonitor({1920, 0, 3840, 1200}, {1920, 0, 3840, 1200}, 144, false)});
    make();
    EXPECT_FALSE(p::isWindowVisible(window->nativeHandle()));
    EXPECT_EQ(p::getWindowText(window->nativeHandle()), "Brindle Manager");

    window->show(uidata::UIActivationContext{});
    EXPECT_TRUE(p::isWindowVisible(window->nativeHandle()));
    EXPECT_EQ(p::activeTopLevelWindow(), window->nativeHandle());
    // The loader's 1024 is below the minimum: the window is centred with the 1280 it gets.
    EXPECT_EQ(client(), (std::pair{1280, 768}));
    // The frame makes 1280 x 768 into 1296 x 807. Centred in the work area, left is (1920 - 1296)
    // / 2 = 312 and top is (1040 - 807) / 2 = 116.5, cut to 116.
    EXPECT_EQ(outer(), (p::RECT{312, 116, 312 + 1296, 116 + 807}));

    // A shown window keeps its place when it is activated again.
    window->show(uidata::UIActivationContext{true, 2500, 100, {}});
    EXPECT_EQ(outer(), (p::RECT{312, 116, 312 + 1296, 116 + 807}));

    // Hidden without a stored place, at a point of the second monitor (144 DPI): centred there.
    config.erase("window");
    config.put("window.size-x", 1280);
    config.put("window.size-y", 768);
    // Hidden through the platform call, because window->hide() would store the place and the next
    // show would not centre.
    p::showWindow(window->nativeHandle(), p::SW_HIDE);
    window->show(uidata::UIActivationContext{true, 2500, 100, {}});
    // The grown rectangle is wider than the area: it is clipped to the area's width.
    EXPECT_EQ(client(), (std::pair{1904, 1152}));
    // At 144 DPI 1280 x 768 becomes 1920 x 1152, with the frame 1936 x 1191. The width is cut to
    // the area's 1920, which leaves a client of 1904. The height fits, and (1200 - 1191) / 2 = 4.5
    // gives a top of 4.
    EXPECT_EQ(outer().left, 1920);
    EXPECT_EQ(outer().top, 4);
}

// Stored sizes are in 96 DPI units and client sizes in pixels, so showing multiplies by DPI / 96
// and hiding divides again. Both ways must round to the nearest, or a stored size could drift from
// run to run.
TEST_F(AppWindowGeometry, SizesAreConvertedWithTheMonitorsDpiAndStoredBackUnchanged) {
    struct Case {
        unsigned dpi;
        int width, height;
        std::pair<int, int> expectedClient;
    };
    // The odd sizes test the rounding: 1281 x 1.5 = 1921.5 gives 1922, and 1922 / 1.5 = 1281.33
    // goes back to 1281.
    for (const Case& c : {Case{96, 1300, 800, {1300, 800}}, Case{120, 1300, 800, {1625, 1000}},
                          Case{144, 1300, 800, {1950, 1200}}, Case{144, 1281, 769, {1922, 1154}}}) {
        SCOPED_TRACE(std::to_string(c.dpi) + " DPI, " + std::to_string(c.width));
        screen->setMonitors({appwindowMonitor({0, 0, 3840, 2160}, {0, 0, 3840, 2100}, c.dpi, true)});
        config.put("window.size-x", c.width);
        config.put("window.size-y", c.height);
        // Hiding stored a position in the previous round; it is removed so that this window is
        // centred again.
        config.erase("window.position-x");
        config.erase("window.position-y");
        make();
        window->show(uidata::UIActivationContext{});
        EXPECT_EQ(client(), c.expectedClient);
        window->hide();
        EXPECT_FALSE(p::isWindowVisible(window->nativeHandle()));
        EXPECT_EQ(stored("window.size-x"), c.width);
        EXPECT_EQ(stored("window.size-y"), c.height);
        window.reset();
    }
}

TEST_F(AppWindowGeometry, TheCoreProgramsSizeLimits) {
    struct Case {
        const char* name;
        int storedWidth, storedHeight;
        int width, height;
        // 0 sets the minimum and 1 the maximum; another value is refused with a warning.
        unsigned limitType;
        std::vector<std::pair<std::string, int>> expectedKeys;
        // Empty when the limit must not place the window at all, which is checked on the recorded
        // calls rather than on the size.
        std::optional<std::pair<int, int>> resizedClient;
        std::string output;
    };
    // Width and height are treated separately. With 1400 x 1000 stored, a minimum of 1500 x 900
    // widens the window to 1500 and leaves the height at 1000; with 1400 x 800, a maximum of 1300
    // x 2000 cuts only the width. A minimum below 1280 x 768 is raised to that floor before it is
    // stored, and a maximum above 32767 is lowered to that ceiling.
    const Case cases[] = {
        {"a larger minimum resizes to it",
         1400,
         800,
         1500,
         900,
         0,
         {{"window.min-size-x", 1500}, {"window.min-size-y", 900}},
         std::pair{1500, 900},
         ""},
        {"a minimum wider only keeps the stored height",
         1400,
         1000,
         1500,
         900,
         0,
         {{"window.min-size-x", 1500}, {"window.min-size-y", 900}},
         std::pair{1500, 1000},
         ""},
        {"a minimum below the floor stores the floor, no resize",
         1400,
         800,
         1000,
         600,
         0,
         {{"window.min-size-x", 1280}, {"window.min-size-y", 768}},
         std::nullopt,
         ""},
        {"the floor resizes a smaller stored size",
         1024,
         768,
         1000,
         600,
         0,
         {{"window.min-size-x", 1280}, {"window.min-size-y", 768}},
         std::pair{1280, 768},
         ""},
        {"a maximum above the ceiling stores the ceiling, no resize",
         1400,
         800,
         40000,
         40000,
         1,
         {{"window.max-size-x", 32767}, {"window.max-size-y", 32767}},
         std::nullopt,
         ""},
        {"a narrower maximum keeps the stored height",
         1400,
         800,
         1300,
         2000,
         1,
         {{"window.max-size-x", 1300}, {"window.max-size-y", 2000}},
         std::pair{1300, 800},
         ""},
        {"an unknown limit type changes nothing",
         1400,
         800,
         1500,
         900,
         2,
         {{"window.min-size-x", -1}, {"window.max-size-x", -1}},
         std::nullopt,
         "warning limitType = 2 not recognised"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree for each case: limits stored by an earlier case would remain, and the last
        // case expects -1 for them.
        config = {};
        config.put("window.size-x", c.storedWidth);
        config.put("window.size-y", c.storedHeight);
        make();
        // Calls recorded during creation are dropped, so that only setSizeLimit can account for a
        // placement.
        screen->clearCalls();
        bw::test::LogCapture log;
        window->setSizeLimit(c.width, c.height, c.limitType);
        EXPECT_EQ(log.lines(), c.output.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.output});
        for (const auto& [key, value] : c.expectedKeys) EXPECT_EQ(stored(key), value) << key;
        EXPECT_EQ(placedSinceCleared(), c.resizedClient.has_value());
        if (c.resizedClient) EXPECT_EQ(client(), *c.resizedClient);
        EXPECT_EQ(stored("window.size-x"), c.storedWidth) << "a resize stores nothing";
        window.reset();
    }
}

TEST_F(AppWindowGeometry, ResizesAreClampedAndFittedIntoTheWorkArea) {
    make();
    window->show(uidata::UIActivationContext{});
    // Both sides are raised to the minimum, which the window already had.
    window->resize(100, 100, 7);
    EXPECT_EQ(client(), (std::pair{1280, 768}));
    EXPECT_EQ(outer().left, 312) << "the top-left corner stays";
    window->resize(5000, 5000, 0);
    EXPECT_EQ(outer(), (p::RECT{0, 0, 1920, 1040})) << "shrunk to the work area and moved inside it";

    // The window's monitor cannot be read: the primary monitor's work area bounds it.
    window.reset();
    screen->setMonitors({appwindowMonitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, true),
                         appwindowMonitor({1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, 96, false)});
    auto monitors = screen->monitors();
    monitors[1].readable = false;
    screen->setMonitors(monitors);
    make();
    // x = 2000 puts the window on the unreadable second monitor, whose own work area would
    // otherwise bound it.
    p::setWindowPos(window->nativeHandle(), nullptr, 2000, 100, 1296, 799, p::SWP_NOZORDER);
    window->resize(5000, 5000, 0);
    EXPECT_EQ(outer(), (p::RECT{0, 0, 1920, 1040}));
}

TEST_F(AppWindowGeometry, AStoredPlaceOnALostMonitorLandsOnThePrimaryOne) {
    config.put("window.size-x", 1280);
    config.put("window.size-y", 768);
    config.put("window.position-x", 2500);
    config.put("window.position-y", 300);
    make();
    window->show(uidata::UIActivationContext{});
    // The window is moved only as far as needed, not centred: 1920 - 1296 = 624 brings its right
    // edge inside, and 1040 - 807 = 233 its bottom edge.
    EXPECT_EQ(outer(), (p::RECT{624, 233, 624 + 1296, 233 + 807}));

    // A text that is not a number is no position: the window is centred.
    window.reset();
    // One unusable coordinate is enough to drop the whole position: both axes are centred although
    // only position-x was changed.
    config.put("window.position-x", "12px");
    make();
    window->show(uidata::UIActivationContext{});
    EXPECT_EQ(outer(), (p::RECT{312, 116, 312 + 1296, 116 + 807}));
}

TEST_F(AppWindowGeometry, HideAndShowCyclesKeepThePlaceAndTheFileRoundTripKeepsIt) {
    screen->setMonitors({appwindowMonitor({0, 0, 2560, 1440}, {0, 0, 2560, 1400}, 120, true)});
    // These sizes do not convert evenly at 120 DPI: 1301 x 1.25 = 1626.25 becomes 1626, and 1626 /
    // 1.25 = 1300.8 comes back as 1301.
    config.put("window.size-x", 1301);
    config.put("window.size-y", 777);
    make();
    window->show(uidata::UIActivationContext{});
    p::setWindowPos(window->nativeHandle(), nullptr, 100, 50, 0, 0, p::SWP_NOSIZE | p::SWP_NOZORDER);
    const p::RECT placed = outer();
    // Several rounds, because an error of one pixel per hide and show would add up.
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        window->hide();
        window->show(uidata::UIActivationContext{});
        EXPECT_EQ(outer(), placed);
    }
    window->hide();
    // The position is stored in screen pixels and not converted like the size: 100 and 50 are
    // unchanged at 120 DPI.
    EXPECT_EQ(stored("window.position-x"), 100);
    EXPECT_EQ(stored("window.position-y"), 50);
    EXPECT_EQ(stored("window.size-x"), 1301);

    // Written to ui.config and read by the next run: the same place.
    const auto path = test::makeTempDir("uiconfig") / "ui.config";
    saveUIConfigFile(path, config);
    window.reset();
    // Emptied so that the place can come only from the file.
    config = {};
    loadUIConfigFile(path, config);
    make();
    window->show(uidata::UIActivationContext{});
    EXPECT_EQ(outer(), placed);
}

TEST_F(AppWindowGeometry, TheWindowProcedure) {
    screen->setMonitors({appwindowMonitor({0, 0, 3840, 2160}, {0, 0, 3840, 2100}, 144, true)});
    config.put("window.min-size-x", 1500);
    make();
    const p::HWND hwnd = window->nativeHandle();
    // Track sizes: the limits converted to 144 DPI and grown by the frame.
    p::MINMAXINFO info;
    p::sendMessage(hwnd, p::WM_GETMINMAXINFO, 0, reinterpret_cast<p::LPARAM>(&info));
    // The stored minimum width gives 1500 x 1.5 = 2250; no minimum height is stored, so the floor
    // of 768 gives 1152. The maximum is the ceiling, 32767 x 1.5 = 49150.5, rounded up to 49151.
    // The frame adds 16 and 39.
    EXPECT_EQ(info.ptMinTrackSize.x, 2250 + 16);
    EXPECT_EQ(info.ptMinTrackSize.y, 1152 + 39);
    EXPECT_EQ(info.ptMaxTrackSize.x, 49151 + 16);

    // Its moves and sizes, and the user's sizing, reach the browsers.
    int browserResizes = 0;
    // The hook is set apart from the window and captures a local by reference, so it must be
    // cleared before the test returns.
    setAppWindowResizeHook([&] { ++browserResizes; });
    p::setWindowPos(hwnd, nullptr, 10, 20, 2400, 1300, p::SWP_NOZORDER);
    EXPECT_EQ(browserResizes, 1);
    EXPECT_EQ(p::sendMessage(hwnd, p::WM_SIZING, 0, 0), 1);
    EXPECT_EQ(browserResizes, 2);
    setAppWindowResizeHook(nullptr);
    p::setWindowPos(hwnd, nullptr, 20, 20, 2400, 1300, p::SWP_NOZORDER);
    EXPECT_EQ(browserResizes, 2);

    // The title bar's close button hides the window and keeps it.
    window->show(uidata::UIActivationContext{});
    p::deliverCloseRequest(hwnd);
    EXPECT_TRUE(p::isWindow(hwnd));
    EXPECT_FALSE(p::isWindowVisible(hwnd));
    EXPECT_NE(stored("window.position-x"), -1);

    // A new DPI: the window takes the suggested rectangle and says what its client became.
    p::RECT suggested{100, 100, 100 + 2266, 100 + 1191};
    // Capturing starts only here because the whole log is compared, not searched.
    bw::test::LogCapture log;
    EXPECT_EQ(p::sendMessage(hwnd, p::WM_DPICHANGED, 0, reinterpret_cast<p::LPARAM>(&suggested)), 0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"debug WM_DPICHANGED", "debug Client size: 2250 x 1152"}));
    EXPECT_EQ(outer(), suggested);

    // The end of the session hides the window and ends the loop.
    EXPECT_EQ(p::sendMessage(hwnd, p::WM_QUERYENDSESSION, 0, 0), 1);
    p::MSG msg;
    // PM_REMOVE takes the quit message off the queue, so the check after the window's destruction
    // can only find a new one.
    EXPECT_TRUE(p::peekMessage(&msg, nullptr, p::WM_QUIT, p::WM_QUIT, p::PM_REMOVE));

    // Destroying the window leaves no quit behind for the thread's next loop.
    window.reset();
    EXPECT_FALSE(p::peekMessage(&msg, nullptr, p::WM_QUIT, p::WM_QUIT, p::PM_REMOVE));
}

TEST_F(AppWindowGeometry, CreationFailuresAreReportedWithTheirCode) {
    // Without a screen make() throws before it assigns, so the window pointer stays empty and
    // TearDown has nothing to destroy.
    p::setWindowingBackend(nullptr);
    try {
        make();
        FAIL() << "no screen, no window";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "App window creation failed; error code" + std::to_string(p::ERROR_NOT_READY));
    }
}

// The application object with a window of the test's choosing.
class AppWindowApplicationProbe final : public UIApplicationWin {
public:
    using UIApplicationWin::UIApplicationWin;
    // browserWindowInfo() is static and reaches the window through the application object, so this
    // override decides which window it sees.
    AppWindow* appWindow() override { return window; }
    // Not owned: the fixture's pointer keeps the window alive. Null means the application has no
    // window yet.
    AppWindow* window = nullptr;
};

TEST_F(AppWindowGeometry, TheBrowserGoesOverTheWholeClientAreaOfTheApplicationsWindow) {
    AppWindowApplicationProbe application(std::vector<std::string>{"--loggroup", test::makeTempDir("group").string()});
    EXPECT_EQ(AppWindowWin::browserWindowInfo().parent_window, nullptr) << "no window yet";

    window = makeAppWindow();
    application.window = window.get();
    window->show(uidata::UIActivationContext{});
    const bmcef::CefWindowInfo info = AppWindowWin::browserWindowInfo();
    EXPECT_EQ(info.parent_window, window->nativeHandle());
    // Bounds are relative to the parent's client area, so the origin is 0, 0 wherever the window
    // stands on the screen.
    EXPECT_EQ(info.bounds.x, 0);
    EXPECT_EQ(info.bounds.y, 0);
    EXPECT_EQ(info.bounds.width, 1280);
    EXPECT_EQ(info.bounds.height, 768);
    EXPECT_EQ(info.style, p::WS_CHILD | p::WS_CLIPCHILDREN | p::WS_CLIPSIBLINGS | p::WS_VISIBLE | p::WS_TABSTOP);
    EXPECT_EQ(info.ex_style, 0u);
    EXPECT_EQ(info.runtime_style, bmcef::CEF_RUNTIME_STYLE_ALLOY);
    EXPECT_EQ(info.windowless_rendering_enabled, 0);
    EXPECT_EQ(info.x11_parent_window, 0u) << "no X11 window on the headless screen";
    // Destroyed while the application object still exists, not later in TearDown.
    window.reset();
}

}  // namespace
}  // namespace bw::bm
