#include "BrindleManagerNext/BrindleManagerUI/UIApplicationWin.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "BrindleManagerNext/BrindleManagerUI/AppWindowWin.h"
#include "BrindleManagerNext/BrindleManagerUI/CacheGuard.h"
#include "BrindleManagerNext/BrindleManagerUI/CoreLaunch.h"
#include "BrindleManagerNext/BrindleManagerUI/StandInWindow.h"
#include "BrindleManagerNext/BrindleManagerUI/cef/CefBrowserApplication.h"
#include "bmcef/CefApp.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "common/ExceptionText.h"
#include "ipc/Connect.h"
#include "ipc/messages/Messages.h"
#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "platform/windowing/Windowing.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm {

namespace {
// The ending signals' view of the running program: the window to post to, or the loop's thread.
std::atomic<platform::HWND> gUIEndSessionWindow{nullptr};
std::atomic<platform::DWORD> gUIEndSessionThread{0};
std::atomic<bool> gUIEndSessionPending{false};
// Kept until the run ends: a request that came before the core program was reached.
std::atomic<bool> gUIEndSessionRequested{false};

void uiDeliverEndSession() {
    if (const auto window = gUIEndSessionWindow.load()) {
        if (gUIEndSessionPending.exchange(false)) platform::postMessage(window, platform::WM_ENDSESSION, 1, 0);
        return;
    }
    if (const auto thread = gUIEndSessionThread.load()) {
        if (gUIEndSessionPending.exchange(false))
            BW::Winsupport::RunLoopPoster(thread).post([] { platform::postQuitMessage(0); });
    }
}
}  // namespace

void requestUIEndSession() {
    // Stored before the window and the loop are looked at: `run` publishes each before it looks
    // at the request, so one of the two always sees the other.
    gUIEndSessionRequested.store(true);
    gUIEndSessionPending.store(true);
    // A browser still starting would hold the run until its bound.
    bmcef::CefCancelInitialize();
    uiDeliverEndSession();
}

UIRunFactories standInRunFactories(std::shared_ptr<StandInRecord> record) {
    if (!record) record = std::make_shared<StandInRecord>();
    UIRunFactories factories;
    factories.makeWindow = [record](UIApplication& application) -> std::unique_ptr<AppWindow> {
        return std::make_unique<StandInWindow>(application, record);
    };
    factories.makeBrowser = [record](UIApplication& application, AppWindow& window) -> std::unique_ptr<BrowserApp> {
        return std::make_unique<StandInBrowserApp>(application, window, record);
    };
    return factories;
}

UIRunFactories defaultRunFactories() {
    UIRunFactories factories = standInRunFactories();
    factories.makeWindow = [](UIApplication& application) -> std::unique_ptr<AppWindow> {
        // A display that is gone (the session it belonged to has ended) is named, not just a
        // window that failed.
        const char* display = std::getenv("DISPLAY");
        if (display != nullptr && *display != '\0' && !platform::windowingBackend())
            throw std::runtime_error("Cannot open the X display \"" + std::string(display) +
                                     "\"; no window can be made.");
        return makeAppWindow(application.uiConfig());
    };
    factories.makeBrowser = makeCefBrowserApp;
    return factories;
}

UIApplicationWin::UIApplicationWin(std::vector<std::string> arguments, UIRunFactories factories, double cooldownSeconds)
        : UIApplication(std::move(arguments), cooldownSeconds),
          factories_(std::move(factories)),
          coreWaitTimer_([this] { onCoreWaitTick(); }) {}

UIApplicationWin::~UIApplicationWin() { removeCefCacheGuard(cefCacheFolder()); }

int UIApplicationWin::run() {
    handleCefCache(cefCacheFolder());

    std::optional<BW::Winsupport::WinRunLoop> loop;
    loop.emplace();
    loop->makeMain();
    loop->messageFilter = [this](platform::MSG*) -> unsigned int {
        if (browser_ != nullptr) browser_->doMessageLoopWork();
        return 0;
    };
    gUIEndSessionThread.store(loop->ownerThread());
    uiDeliverEndSession();

    std::unique_ptr<AppWindow> window;
    std::unique_ptr<BrowserApp> browser;
    // Every way out of here, an exception included, releases what this run made while its loop
    // still exists: the window, the browser, the plug-in and bridge servers and the connection.
    struct RunEnd {
        UIApplicationWin& app;
        std::unique_ptr<AppWindow>& window;
        std::unique_ptr<BrowserApp>& browser;
        std::optional<BW::Winsupport::WinRunLoop>& loop;
        ~RunEnd() {
            gUIEndSessionWindow.store(nullptr);
            gUIEndSessionThread.store(0);
            gUIEndSessionRequested.store(false);
            setAppWindowResizeHook(nullptr);
            app.window_ = nullptr;
            app.windowGone_ = true;
            app.pendingActivation_.reset();
            window.reset();
            if (browser) browser->shutdown();
            app.browser_ = nullptr;
            browser.reset();
            app.cooldownTimer_.stop();
            app.coreWaitTimer_.stop();
            app.releaseServers();
            loop->messageFilter = nullptr;
            loop.reset();
        }
    } runEnd{*this, window, browser, loop};

    // Started by the core program, this program may come before the core program listens: it
    // then starts its browser meanwhile and connects once the core program is ready.
    coreParent_ = parentCoreProgram();
    ipc::ConnectResult connected =
        coreParent_ ? ipc::tryConnect(kUITrayAgentEndpoint, this) : ipc::connect(kUITrayAgentEndpoint, this);
    const bool waitForCore = coreParent_ && !connected.connection;
    // Asked to end before any core program answered (a core program that fails in its start ends
    // the program it started, which may no longer see it as its parent): no core program is
    // started in its place.
    if (!connected.connection && gUIEndSessionRequested.load()) {
        LOG(info) << "Asked to end before the core program was reached; no core program is started.";
        return 0;
    }
    if (waitForCore) {
        // A bound the clock cannot reach waits for as long as the core program runs.
        const auto now = std::chrono::steady_clock::now();
        const auto limit = coreWaitLimit();
        coreWaitDeadline_ =
            limit < std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now)
                ? now + limit
                : std::chrono::steady_clock::time_point::max();
        LOG(info) << "The core program (process " << *coreParent_ << ") is still starting; waiting for it.";
    } else {
        launchCoreProcess(!connected.connection);
        trayConnection_ = std::move(connected.connection);
        requestOpenInBrowserSetting();
    }

    try {
        window = factories_.makeWindow(*this);
    } catch (const std::exception& e) {
        // The core program learns why no window comes before this program ends, also the one that
        // started it and does not listen yet.
        if (!trayConnection_ && waitForCore) reachStartingCore();
        sendMessageToTrayAgent(ipc::messages_tray_agent::ui_failed{utils::describeException(e)});
        throw;
    }
    window_ = window.get();
    gUIEndSessionWindow.store(window->nativeHandle());
    uiDeliverEndSession();
    if (pendingActivation_) {
        const uidata::UIActivationContext context = std::move(*pendingActivation_);
        pendingActivation_.reset();
        activateWindow(context);
    }

    startJCppServer();

    browser = factories_.makeBrowser(*this, *window);
    browser_ = browser.get();
    // The window's moves and sizes reach the browsers while this run holds them.
    setAppWindowResizeHook([this] {
        if (browser_ != nullptr) browser_->resizeBrowsers();
    });
    if (!browser->start()) {
        // An ending signal sent to the whole session reaches the browser too, which then fails its
        // start: that is an end, not a failure. The program's own signal is handled on another
        // thread, so it is given a moment to be seen.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!gUIEndSessionRequested.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (gUIEndSessionRequested.load()) {
            LOG(info) << "Asked to end while the browser started; the program ends.";
            return 0;
        }
        LOG(error) << "The browser could not be started; no window comes and the program ends with "
                   << ipc::messages_uiapp::kUIExitBrowserNotStarted << ".";
        // The core program tells the person why, so it learns it before this program's end.
        if (const std::string cause = bmcef::CefInitializeFailure(); !cause.empty()) {
            if (!trayConnection_ && waitForCore) reachStartingCore();
            sendMessageToTrayAgent(ipc::messages_tray_agent::ui_failed{cause});
        }
        return ipc::messages_uiapp::kUIExitBrowserNotStarted;
    }
    // The page calls the core program at once: it loads once the core program is there. Its
    // browser and page are made meanwhile, which takes the browser as long as a start of its own.
    if (waitForCore) {
        browser->prepareBrowser();
        onCoreWaitTick();
    } else {
        sendMessageToTrayAgent(ipc::messages_tray_agent::ui_started{});
        browser->createBrowser();
    }
    const int code = loop->run();
    if (!browserEndedUnasked_) return code;
    // The end of the session or of the X server ends the browser too, which this program may see
    // first: that is an end, not a failure. Either is given a moment to be seen.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!gUIEndSessionRequested.load() && !platform::screenLost() && std::chrono::steady_clock::now() < until) {
        if (const auto backend = platform::windowingBackend()) backend->processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (gUIEndSessionRequested.load() || platform::screenLost()) return code;
    // A window the person closed did not go away: the core program must not bring it back.
    if (windowClosedByPerson_) {
        LOG(error) << "The browser ended unasked while the window was closed; the program ends with 1.";
        return 1;
    }
    LOG(error) << "The browser ended unasked; the window is gone and the program ends with "
               << ipc::messages_uiapp::kUIExitBrowserEnded << ".";
    return ipc::messages_uiapp::kUIExitBrowserEnded;
}

void UIApplicationWin::requestOpenInBrowserSetting() {
    if (!sendMessageToTrayAgent(ipc::messages_tray_agent::request_open_in_browser{getOpenInBrowserSetting()}))
        LOG(warning) << "Could not request open-in-browser setting from tray agent, using local setting";
}

void UIApplicationWin::onCoreWaitTick() {
    ipc::ConnectResult connected = ipc::tryConnect(kUITrayAgentEndpoint, this);
    if (connected.connection) {
        coreWaitTimer_.stop();
        LOG(info) << "Connected to the core program.";
        trayConnection_ = std::move(connected.connection);
        requestOpenInBrowserSetting();
        // Its browser has started: the window comes now.
        sendMessageToTrayAgent(ipc::messages_tray_agent::ui_started{});
        if (browser_ != nullptr) browser_->createBrowser();
        return;
    }
    // A core program that ended before it listened has nobody to show this program to.
    if (platform::parentProcessId(platform::currentProcessId()) != coreParent_) {
        coreWaitTimer_.stop();
        LOG(warning) << "The core program ended before it could be reached; this program ends too.";
        exitRunLoop();
        return;
    }
    // A core program that hangs in its set-up does not keep this program (and its browser) for ever.
    if (std::chrono::steady_clock::now() >= coreWaitDeadline_) {
        coreWaitTimer_.stop();
        LOG(warning) << "The core program (process " << *coreParent_ << ") was not reached within "
                     << coreWaitLimit().count() << " s; this program ends.";
        platform::postQuitMessage(1);
        return;
    }
    coreWaitTimer_.start(std::chrono::duration<double>(kCoreWaitInterval).count(), false);
}

void UIApplicationWin::reachStartingCore() {
    // Within the bound this program waits for it anyway, and only while it runs.
    while (std::chrono::steady_clock::now() < coreWaitDeadline_ &&
           platform::parentProcessId(platform::currentProcessId()) == coreParent_) {
        ipc::ConnectResult connected = ipc::tryConnect(kUITrayAgentEndpoint, this);
        if (connected.connection) {
            trayConnection_ = std::move(connected.connection);
            return;
        }
        std::this_thread::sleep_for(kCoreWaitInterval);
    }
    LOG(warning) << "The core program was not reached to tell it why no window comes.";
}

std::chrono::seconds UIApplicationWin::coreWaitLimit() const {
    try {
        if (const auto text = configuration_ ? configuration_->find(kCoreWaitLimitKey) : std::nullopt) {
            const long long seconds = std::stoll(*text);
            if (seconds >= 1) return std::chrono::seconds(seconds);
        }
    } catch (const std::exception&) {}
    return kDefaultCoreWaitLimit;
}

void UIApplicationWin::requestExit(int) {
    closeAsked_ = true;
    if (browser_ != nullptr) browser_->closeBrowsers(false);
}

void UIApplicationWin::exitRunLoop() { platform::postQuitMessage(0); }

bool UIApplicationWin::isBlockedShortcut(const KeyEvent& event) {
    return isBlockedShortcutKey(event.windowsKeyCode, event.modifiers);
}

void UIApplicationWin::launchCoreProcess(bool launch) {
    if (!launch) return;
    launchCoreProgram(coreExecutablePath());
    exitRunLoop();
}

}  // namespace bw::bm
