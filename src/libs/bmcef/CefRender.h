#pragma once
// The render side: what a helper program (CefSettings::browser_subprocess_path) runs in its
// render process, over the relay the browser gives it (see CefBrowser.h).
//
//   int main(int argc, char** argv) {
//       CefRefPtr<MyApp> app = new MyApp();          // GetRenderProcessHandler() -> handler
//       return cef_execute_process(CefMainArgs(argc, argv), app.get(), nullptr);
//   }
//
// The calling thread becomes TID_RENDERER, a WinRunLoop over the relay. There is no script-value
// facade: values cross as JSON texts.
// - OnWebKitInitialized: once, when the relay opens. Extensions registered then become one
//   script that runs in every new document before its own scripts; an extension with a handler
//   also gets a page function of its name (a binding) whose calls reach the handler with their
//   text and context. The page's script should take that function away from the page's global.
// - OnContextCreated / OnContextReleased: the default context of each frame, from its creation
//   until its destruction (or the clearing of all contexts on a navigation). Frames are told
//   apart by the browser's main frame: IsMain() is true for the page's own.
// - CefV8Context::CallFunction runs a function in the page's context with JSON arguments; calls
//   run in the order they were made.
#include <cstdint>
#include <string>
#include <vector>

#include "bmcef/CefApp.h"
#include "bmcef/CefBrowser.h"

namespace bw::bmcef {

class CefV8Context : public CefBaseRefCounted {
public:
    // The context's number and unique id in the page.
    virtual int GetId() = 0;
    virtual std::string GetUniqueId() = 0;
    // "https://local", "http://127.0.0.1:1234", "null", ...
    virtual CefString GetOrigin() = 0;
    virtual CefRefPtr<CefFrame> GetFrame() = 0;
    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
    virtual bool IsSame(CefRefPtr<CefV8Context> that) = 0;
    // False once the context was released.
    virtual bool IsValid() = 0;
    // Calls `functionDeclaration` (the text of a function expression) with each JSON text of
    // `jsonArguments` parsed as one argument; false when the context is gone or the relay failed.
    virtual bool CallFunction(const std::string& functionDeclaration,
                              const std::vector<std::string>& jsonArguments) = 0;
};

// The native side of an extension: calls of its page function.
class CefV8Handler : public CefBaseRefCounted {
public:
    virtual void Execute(const CefString& name, CefRefPtr<CefV8Context> context, const CefString& text) = 0;
};

class CefRenderProcessHandler : public CefBaseRefCounted {
public:
    virtual void OnWebKitInitialized() {}
    virtual void OnBrowserCreated(CefRefPtr<CefBrowser> browser) { (void)browser; }
    virtual void OnBrowserDestroyed(CefRefPtr<CefBrowser> browser) { (void)browser; }
    virtual void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                  CefRefPtr<CefV8Context> context) {
        (void)browser, (void)frame, (void)context;
    }
    virtual void OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                   CefRefPtr<CefV8Context> context) {
        (void)browser, (void)frame, (void)context;
    }
};

// During OnWebKitInitialized only (false otherwise, or for a name used twice).
bool CefRegisterExtension(const CefString& extension_name, const CefString& javascript_code,
                          CefRefPtr<CefV8Handler> handler);

// -1 in the browser process (no --type); otherwise runs the sub-process and returns its exit code:
// 0 for kinds that need nothing here, the render loop's result for "renderer" (1 and a message on
// standard error when it has no relay).
int cef_execute_process(const CefMainArgs& args, CefRefPtr<CefApp> application, void* windows_sandbox_info);

}  // namespace bw::bmcef
