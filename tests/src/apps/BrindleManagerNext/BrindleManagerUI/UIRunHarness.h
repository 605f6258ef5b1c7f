#pragma once
// The user-interface program's run in the test process: the application with the stand-in window
// and browser, its run on a thread of its own (the program's UI thread), and ways to act on that
// thread.
//
//     test::UIFakeCore core;              // the core program's pipe first
//     test::UIRunSetup setup;
//     setup.start();
//     test::uirunOnUI([&] { setup.app->activateWindow({}); });
//     EXPECT_EQ(setup.end(), 0);
#include <boost/thread/future.hpp>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "BrindleManagerNext/BrindleManagerUI/StandInWindow.h"
#include "BrindleManagerNext/BrindleManagerUI/UIApplicationWin.h"

namespace bw::test {

// The application with its protected state in view.
class UIRunProbe : public bm::UIApplicationWin {
public:
    using UIApplicationWin::UIApplicationWin;
    int openWindowCount() const { return openWindowCount_; }
    bool windowShown() const { return windowShown_; }
    bool acceptingActivation() const { return acceptingActivation_; }
    boost::future<std::shared_ptr<bm::entities::HostAppInstanceSet>> hostApps() {
        return hostAppsPromise_.get_future();
    }
    bm::PluginServer* pluginServer() const { return pluginServer_.get(); }
};

// The application with the stand-ins recording into `record`, logging into `group`.
struct UIRunSetup {
    std::filesystem::path group;
    std::shared_ptr<bm::StandInRecord> record = std::make_shared<bm::StandInRecord>();
    std::unique_ptr<UIRunProbe> app;
    std::future<int> result;

    explicit UIRunSetup(double cooldownSeconds = bm::kDefaultCooldownSeconds);
    // A run still going (a test that failed half-way) is ended before the application goes.
    ~UIRunSetup();
    UIRunSetup(const UIRunSetup&) = delete;
    UIRunSetup& operator=(const UIRunSetup&) = delete;

    void start();
    // run's exit code; -1 when it did not end in time.
    int end();
    // The program's log files (it logs to its group folder, not to a test's capture).
    std::string logText() const;
};

// Runs `fn` on the UI thread and waits for it.
void uirunOnUI(const std::function<void()>& fn);

// The window procedure's WM_CLOSE, at once on the UI thread: what a click on the close box does.
void uirunCloseWindow(bm::UIApplication& app);

}  // namespace bw::test
