#pragma once
// The program's own application class: the run loop, the connection to the core program (or the
// start of the core program when none answers), the window, the page's bridge and the endings.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrindleManagerNext/BrindleManagerUI/AppWindow.h"
#include "BrindleManagerNext/BrindleManagerUI/UIApplication.h"
#include "bmcore/schedule/Timer.h"

namespace bw::bm {

class StandInRecord;

// The core program's endpoint.
inline constexpr const char* kUITrayAgentEndpoint = "BrindleManager.TrayAgent";

// How `run` makes its window and browser application (on the run's thread).
struct UIRunFactories {
    std::function<std::unique_ptr<AppWindow>(UIApplication&)> makeWindow;
    std::function<std::unique_ptr<BrowserApp>(UIApplication&, AppWindow&)> makeBrowser;
};

// The stand-in window and browser application, recording into `record` (made when null).
UIRunFactories standInRunFactories(std::shared_ptr<StandInRecord> record = nullptr);
// The program's own: the application window (makeAppWindow) and the browser application.
UIRunFactories defaultRunFactories();

class UIApplicationWin : public UIApplication {
public:
    UIApplicationWin(std::vector<std::string> arguments, UIRunFactories factories = defaultRunFactories(),
                     double cooldownSeconds = kDefaultCooldownSeconds);
    // Removes the cache guard; then UIApplication's destructor saves ui.config.
    ~UIApplicationWin() override;

    // Cache guard, run loop, connection (or the core program's start), the open-in-browser
    // request, window, bridge server, browser, message loop; returns the exit code (0 for every
    // orderly end, kUIExitBrowserNotStarted when the browser cannot start, also on its second
    // try, kUIExitBrowserEnded when it ends unasked). Exceptions leave it after the window and the
    // browser were released. Started by a core program that does not listen yet, it starts the
    // browser meanwhile and tries again every kCoreWaitInterval for as long as that program runs,
    // at most coreWaitLimit() (then it ends with 1: the core program starts a new one once it
    // is ready); the connection, the request and the page follow once it is reached.
    int run() override;
    void requestExit(int exitCode) override;
    void exitRunLoop() override;
    AppWindow* appWindow() override { return window_; }
    bool isBlockedShortcut(const KeyEvent& event) override;
    // `launch`: starts BrindleManager beside this program, then ends the message loop.
    void launchCoreProcess(bool launch) override;

    // How often a program started before its core program listened tries the core program again.
    static constexpr std::chrono::milliseconds kCoreWaitInterval{20};
    // How long it waits for that program at most: the configuration's kCoreWaitLimitKey (whole
    // seconds, at least 1), else kDefaultCoreWaitLimit. Generous: the core program's set-up may
    // wait for the user to authorise the deployment service.
    static constexpr const char* kCoreWaitLimitKey = "application.ui-core-wait-seconds";
    static constexpr std::chrono::seconds kDefaultCoreWaitLimit{120};
    std::chrono::seconds coreWaitLimit() const;

private:
    // Sends request_open_in_browser with the local setting; a warning when it cannot be sent.
    void requestOpenInBrowserSetting();
    // One attempt to reach the core program that started this one: once connected, the setting is
    // requested and the page loads; once that program has ended, the run ends; else the next
    // attempt is armed.
    void onCoreWaitTick();
    // Connects to the core program that started this one and does not listen yet, waiting for it
    // as onCoreWaitTick does: for a failure to tell it.
    void reachStartingCore();

    UIRunFactories factories_;
    AppWindow* window_ = nullptr;    // owned by `run` while it runs
    std::optional<int> coreParent_;  // the core program that started this one
    std::chrono::steady_clock::time_point coreWaitDeadline_;
    Timer coreWaitTimer_;
};

// What the ending signals do, from any thread: WM_ENDSESSION to the window, or, without a window,
// the end of the message loop with 0 (kept for `run` when it has no loop yet).
void requestUIEndSession();

}  // namespace bw::bm
