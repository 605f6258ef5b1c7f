#pragma once
// The helper's application objects: the render process's, which serves the bridge objects, and
// the one of every other kind of process, which adds nothing.
#include <memory>
#include <string>
#include <vector>

#include "BrindleManagerNext/bm_cef_helper/CppProxy.h"
#include "bmcef/CefRender.h"

namespace bw::bm::cefhelper {

class RenderApp : public bw::bmcef::CefApp, public bw::bmcef::CefRenderProcessHandler, public bw::bmcef::CefV8Handler {
public:
    // `origins`: the page origins that get the objects (the UI program passes them).
    explicit RenderApp(std::vector<std::string> origins);

    bw::bmcef::CefRefPtr<bw::bmcef::CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }
    void OnWebKitInitialized() override;
    void OnBrowserCreated(bw::bmcef::CefRefPtr<bw::bmcef::CefBrowser> browser) override;
    void OnBrowserDestroyed(bw::bmcef::CefRefPtr<bw::bmcef::CefBrowser> browser) override;
    void OnContextCreated(bw::bmcef::CefRefPtr<bw::bmcef::CefBrowser> browser,
                          bw::bmcef::CefRefPtr<bw::bmcef::CefFrame> frame,
                          bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context) override;
    void OnContextReleased(bw::bmcef::CefRefPtr<bw::bmcef::CefBrowser> browser,
                           bw::bmcef::CefRefPtr<bw::bmcef::CefFrame> frame,
                           bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context) override;
    // The page's calls of the binding.
    void Execute(const bw::bmcef::CefString& name, bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context,
                 const bw::bmcef::CefString& text) override;

    // The origins from the switch "bm-bridge-origins" (comma-separated); https://local when absent.
    static std::vector<std::string> originsFrom(const std::string& switchValue);

private:
    std::vector<std::string> origins_;
    std::string key_;  // the page global of the dispatcher, new for each process
    std::vector<std::shared_ptr<CppInterface>> interfaces_;
    IMPLEMENT_REFCOUNTING(RenderApp);
};

class OtherApp : public bw::bmcef::CefApp {
    IMPLEMENT_REFCOUNTING(OtherApp);
};

}  // namespace bw::bm::cefhelper
