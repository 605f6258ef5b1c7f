#pragma once
// The program's browser application for `run`: BMCefApp behind the interface the run loop uses.
#include <memory>

#include "BrindleManagerNext/BrindleManagerUI/AppWindow.h"

namespace bw::bm {

class UIApplication;

namespace cef {

class CefBrowserApplication final : public BrowserApp {
public:
    CefBrowserApplication(UIApplication& application, AppWindow& window);
    ~CefBrowserApplication() override;

    bool start() override;
    void createBrowser() override;
    void prepareBrowser() override;
    void closeBrowsers(bool force) override;
    void resizeBrowsers() override;
    void doMessageLoopWork() override;
    // Ends the browser and every process of it; nothing when it never started.
    void shutdown() override;

private:
    UIApplication& application_;
    AppWindow& window_;
    bool started_ = false;
};

}  // namespace cef

// The factory `run` uses for the program's browser.
std::unique_ptr<BrowserApp> makeCefBrowserApp(UIApplication& application, AppWindow& window);

}  // namespace bw::bm
