#pragma once
// The browser-process side of the embedded browser: its settings and switches, the pump that the
// UI thread's loop drives, the one browser inside the application window, and its closing.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BrindleManagerNext/BrindleManagerUI/cef/BMCefClient.h"
#include "bmcef/CefApp.h"
#include "bmcef/CefBrowser.h"

namespace bw::bm {
class Configuration;
}

namespace bw::bm::cef {

using bw::bmcef::CefRefPtr;

// The helper program beside this executable ("bm_cef_helper"); computed once. Throws
// std::runtime_error "Fatal: cannot retrieve the executable path" when it cannot be read.
bw::bmcef::CefString helperExecutablePath();

// Fits the browser's window to its parent's client area; nothing for a null browser.
void resizeBrowserToParent(CefRefPtr<bw::bmcef::CefBrowser> browser);

class BMCefApp : public bw::bmcef::CefApp, public bw::bmcef::CefBrowserProcessHandler {
public:
    BMCefApp(std::vector<std::string> arguments, std::shared_ptr<Configuration> configuration);
    ~BMCefApp() override;

    // Builds the settings, makes the process-wide instance, starts the browser and logs the
    // stored "remember_web" cookies. False when the browser cannot be started. UI thread.
    static bool start(const std::vector<std::string>& arguments, std::shared_ptr<Configuration> configuration);
    // The settings `start` passes (also for tests).
    static bw::bmcef::CefSettings buildSettings(const std::vector<std::string>& arguments,
                                                const Configuration* configuration);
    static BMCefApp* instance() noexcept;

    // Creates the browser window and its client at `localwebcontent.default`; throws
    // std::runtime_error "Failed to create CEF Browser" (or the configuration's missing-key error).
    // With `holdPage` the page is made but not loaded; the next call loads it in that browser.
    void createBrowser(bool holdPage = false);
    void resizeBrowsers();
    void closeBrowsers(bool force);
    CefRefPtr<BMCefClient> client() const { return client_; }

    // The browser's log severity for the program's --loglevel (2 without one or for an unknown
    // name, which prints "Loglevel defaults to Info. Exception=..." on standard output).
    static int logSeverity(const std::vector<std::string>& arguments);
    // `localwebcontent.remote-debugging-port` into the settings; only debug builds open the port.
    static void handleRemoteDebuggingPortSetting(bw::bmcef::CefSettings& settings, const Configuration* configuration,
                                                 bool debugBuild = kDebugBuild);
    // The origins the helper gives the bridge objects: https://local and serverorigin.default's.
    static std::string bridgeOrigins(const Configuration* configuration);

    // CefApp
    void OnBeforeCommandLineProcessing(const bw::bmcef::CefString& processType,
                                       CefRefPtr<bw::bmcef::CefCommandLine> commandLine) override;
    CefRefPtr<bw::bmcef::CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
    // CefBrowserProcessHandler
    void OnBeforeChildProcessLaunch(CefRefPtr<bw::bmcef::CefCommandLine> commandLine) override;
    void OnScheduleMessagePumpWork(long long delayMs) override;
    void OnBrowserProcessEnded(const bw::bmcef::CefString& how) override;

    // Seams: where the browser window goes, whether the window was shown, and how work reaches
    // the UI thread. The defaults ask the application object and post to the main loop.
    std::function<bw::bmcef::CefWindowInfo()> windowInfo;
    std::function<bool()> windowShown;
    std::function<void(std::function<void()>)> postToUI;

#ifdef NDEBUG
    static constexpr bool kDebugBuild = false;
#else
    static constexpr bool kDebugBuild = true;
#endif

private:
    std::vector<std::string> arguments_;
    std::shared_ptr<Configuration> configuration_;
    CefRefPtr<BMCefClient> client_;  // UI thread
    bool pageHeld_ = false;          // UI thread: client_'s browser waits for its first page
    bool disableGpu_;
    // Read and cleared on whichever thread asks for pump work.
    std::atomic<bool> pumpOnHold_{true};
    IMPLEMENT_REFCOUNTING(BMCefApp);
};

// Logs the stored "remember_web" cookies by name and domain (never the value); deletes nothing.
class CookieSanitizer : public bw::bmcef::CefCookieVisitor {
public:
    bool Visit(const bw::bmcef::CefCookie& cookie, int count, int total, bool& deleteCookie) override;

private:
    IMPLEMENT_REFCOUNTING(CookieSanitizer);
};

}  // namespace bw::bm::cef
