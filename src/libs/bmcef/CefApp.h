#pragma once
// Start, pump and end of the embedded browser.
//
//   CefSettings s;                     // fields below; zero or empty means the default
//   s.external_message_pump = 1;
//   CefString(&s.cache_path) = folder;  // or simply s.cache_path = folder
//   if (!CefInitialize(CefMainArgs(argc, argv), s, app, nullptr)) ...   // on the UI thread
//   loop.messageFilter = [](MSG*) { CefDoMessageLoopWork(); return 0u; };
//   ... CefBrowserHost::CreateBrowser(...), loop.run() ...
//   CefShutdown();                      // same thread; closes Chromium and its whole group
//
// CefInitialize starts Chromium with --remote-debugging-pipe (commands on its descriptor 3,
// replies and events on 4) and waits up to `start_timeout_ms` (or BM_BROWSER_START_SECONDS) for
// its first answer; one that ends or does not answer by then is ended and started once more.
// False when there is no binary, when the second try fails too, or when CefCancelInitialize
// was called. The pipe is watched by a handle of the calling thread's WinRunLoop: readable data
// posts one thread message (kPumpMessage), and the loop's message filter is expected to call
// CefDoMessageLoopWork, which never blocks. When work is left over, the application's
// OnScheduleMessagePumpWork(0) is called on the UI thread and the layer posts kPumpMessage again
// itself, so the per-message filter alone always makes progress.
//
// Binary: BM_BROWSER_PATH, else chromium-headless-shell (headless) or chromium (windowed).
// Headless when DISPLAY is unset or BM_BROWSER_HEADLESS=1. Chromium's standard error goes to
// `log_file` (created 0600). Every browser started with a non-empty `browser_subprocess_path` gets
// a helper process of its own (see CefBrowser.h, "Helper relay").
#include <optional>
#include <string>
#include <vector>

#include "bmcef/CefBase.h"
#include "platform/MessageQueue.h"

namespace bw::bmcef {

// The thread message that wakes the UI loop for browser work.
inline constexpr bw::platform::UINT kPumpMessage = bw::platform::WM_APP + 0x3ce;

enum cef_log_severity_t {
    LOGSEVERITY_DEFAULT = 0,
    LOGSEVERITY_VERBOSE = 1,
    LOGSEVERITY_DEBUG = LOGSEVERITY_VERBOSE,
    LOGSEVERITY_INFO = 2,
    LOGSEVERITY_WARNING = 3,
    LOGSEVERITY_ERROR = 4,
    LOGSEVERITY_FATAL = 5,
    LOGSEVERITY_DISABLE = 99,
};

struct CefSettings {
    int no_sandbox = 0;  // Chromium keeps its sandbox unless we run as root
    CefString browser_subprocess_path;
    int multi_threaded_message_loop = 0;  // only 0 is supported
    int external_message_pump = 0;
    CefString cache_path;  // --user-data-dir; empty: a temporary profile removed at shutdown
    int persist_session_cookies = 0;
    CefString user_agent_product;
    CefString log_file;
    int log_severity = LOGSEVERITY_DEFAULT;
    int remote_debugging_port = 0;  // the pipe is always used; a port is opened only when set
    int start_timeout_ms = 45000;   // the layer's own: how long each start's try waits for Chromium
    // The layer's own: how long a page's first load waits for its helper to get ready.
    int helper_ready_timeout_ms = 10000;
};

struct CefMainArgs {
    CefMainArgs() = default;
    CefMainArgs(int c, char** v) : argc(c), argv(v) {}
    int argc = 0;
    char** argv = nullptr;
};

// Switches for Chromium. Names without the leading "--".
class CefCommandLine : public CefBaseRefCounted {
public:
    static CefRefPtr<CefCommandLine> CreateCommandLine();
    void InitFromArgv(int argc, const char* const* argv);
    void SetProgram(const CefString& program) { program_ = program.ToString(); }
    CefString GetProgram() const { return program_; }
    bool HasSwitch(const CefString& name) const;
    CefString GetSwitchValue(const CefString& name) const;
    void AppendSwitch(const CefString& name);
    void AppendSwitchWithValue(const CefString& name, const CefString& value);
    void AppendArgument(const CefString& argument);
    // "--name" or "--name=value" per switch, in order, then the plain arguments.
    std::vector<std::string> GetArgv() const;

private:
    std::string program_;
    std::vector<std::pair<std::string, std::optional<std::string>>> switches_;
    std::vector<std::string> arguments_;
    IMPLEMENT_REFCOUNTING(CefCommandLine);
};

class CefRenderProcessHandler;

class CefBrowserProcessHandler : public CefBaseRefCounted {
public:
    // The helper's command line, before it starts (the layer has added --type=renderer).
    virtual void OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> command_line) { (void)command_line; }
    // Called on the UI thread when browser work is left; `delay_ms` is always 0 here.
    virtual void OnScheduleMessagePumpWork(long long delay_ms) { (void)delay_ms; }
    virtual void OnContextInitialized() {}
    // The layer's own: Chromium ended without being asked, before the browsers' OnBeforeClose;
    // `how` is its exit code or signal in words. UI thread.
    virtual void OnBrowserProcessEnded(const CefString& how) { (void)how; }
};

class CefApp : public CefBaseRefCounted {
public:
    // Chromium's switches; process_type is empty for the browser.
    virtual void OnBeforeCommandLineProcessing(const CefString& process_type, CefRefPtr<CefCommandLine> command_line) {
        (void)process_type;
        (void)command_line;
    }
    virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
    // Render processes only (CefRender.h); none by default.
    virtual CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler();
};

// Sandbox information is not used (always null here).
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                   void* windows_sandbox_info);
// The layer's own, safe from any thread (a signal's): the program is ending, so a CefInitialize
// waiting for Chromium, or called later, gives up (ending the Chromium it started) and returns
// false. CefShutdown clears it.
void CefCancelInitialize();
// Why the last CefInitialize returned false, in words ("no browser was found (chromium is not
// installed)", "the browser did not answer within 20 s"); empty after one that succeeded or was
// given up.
std::string CefInitializeFailure();
void CefShutdown();
// Handles what is ready now and returns; never blocks.
void CefDoMessageLoopWork();

}  // namespace bw::bmcef
