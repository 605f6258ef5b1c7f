/*
 * Forwards the run loop's browser calls to the one BMCefApp instance; while there is none, the
 * calls that create, close or resize browsers do nothing. start() attempts the start and installs
 * the callback that supplies window information, so it belongs before createBrowser() and
 * prepareBrowser(). shutdown() ends the layer and also runs from the destructor.
 */
#include "BrindleManagerNext/BrindleManagerUI/cef/CefBrowserApplication.h"

#include "BrindleManagerNext/BrindleManagerUI/AppWindowWin.h"
#include "BrindleManagerNext/BrindleManagerUI/UIApplication.h"
#include "BrindleManagerNext/BrindleManagerUI/cef/BMCefApp.h"
#include "bmcef/CefApp.h"

namespace bw::bm {
namespace cef {

CefBrowserApplication::CefBrowserApplication(UIApplication& application, AppWindow& window)
        : application_(application), window_(window) {}

CefBrowserApplication::~CefBrowserApplication() { shutdown(); }

bool CefBrowserApplication::start() {
    started_ = BMCefApp::start(application_.arguments(), application_.configuration());
    // Tests the instance, not started_, so the callback is set whenever an instance exists,
    // whatever the start returned.
    if (BMCefApp* app = BMCefApp::instance()) {
        // The callback keeps this raw pointer, so the window must outlive every use of it.
        AppWindow* window = &window_;
        app->windowInfo = [window] {
            if (dynamic_cast<AppWindowWin*>(window) != nullptr) return AppWindowWin::browserWindowInfo();
            // Another window (a test's): the browser only tells it of its closing.
            bw::bmcef::CefWindowInfo info;
            info.parent_window = window->nativeHandle();
            return info;
        };
    }
    return started_;
}

void CefBrowserApplication::createBrowser() {
    if (BMCefApp* app = BMCefApp::instance()) app->createBrowser();
}

void CefBrowserApplication::prepareBrowser() {
    if (BMCefApp* app = BMCefApp::instance()) app->createBrowser(true);
}

void CefBrowserApplication::closeBrowsers(bool force) {
    if (BMCefApp* app = BMCefApp::instance()) app->closeBrowsers(force);
}

void CefBrowserApplication::resizeBrowsers() {
    if (BMCefApp* app = BMCefApp::instance()) app->resizeBrowsers();
}

void CefBrowserApplication::doMessageLoopWork() { bw::bmcef::CefDoMessageLoopWork(); }

void CefBrowserApplication::shutdown() {
    // The layer ends Chromium even when its start failed half-way.
    if (!started_ && BMCefApp::instance() == nullptr) return;
    // Cleared first: once the instance is gone too, a second call, such as the destructor's after
    // an explicit shutdown, returns above.
    started_ = false;
    bw::bmcef::CefShutdown();
}

}  // namespace cef

std::unique_ptr<BrowserApp> makeCefBrowserApp(UIApplication& application, AppWindow& window) {
    return std::make_unique<cef::CefBrowserApplication>(application, window);
}

}  // namespace bw::bm
