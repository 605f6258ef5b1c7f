#pragma once
// The browser process side's own classes, shared by its files (Runtime.cpp: the runtime and the
// framework's calls; BrowserImpl.cpp: browsers and frames; HelperRelay.cpp: a browser's helper;
// LocalResources.cpp: requests served by the application; Cookies.cpp). Not for other users.
//
// Threads: TID_UI is the thread that called CefInitialize; it runs the runtime's pump and owns
// nearly everything here. The runtime's UI-only members are guarded by its `uiSequence_`, checked
// (BM_CHECK_SEQUENCE) by every member that touches them. TID_IO is the runtime's own thread, which
// serves local resources; it only sends on the DevTools connection.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bmcef/CefApp.h"
#include "bmcef/CefBrowser.h"
#include "bmcef/DevToolsConnection.h"
#include "bmcef/FdReadiness.h"
#include "bmcef/PageShim.h"
#include "bmcef/X11Embed.h"
#include "common/Mutex.h"
#include "common/SequenceChecker.h"
#include "common/UniqueFd.h"
#include "platform/Handle.h"
#include "platform/Process.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bmcef::detail {

namespace bp = bw::platform;
using json = nlohmann::json;

inline constexpr auto kHelperReadyTimeout = std::chrono::seconds(10);

// What a helper may ask of its page, and the page's events it is told of.
inline const std::set<std::string> kHelperMethods = {"Runtime.enable", "Runtime.addBinding", "Runtime.callFunctionOn",
                                                     "Runtime.evaluate", "Page.addScriptToEvaluateOnNewDocument"};
inline const std::set<std::string> kHelperEvents = {"Runtime.executionContextCreated",
                                                    "Runtime.executionContextDestroyed",
                                                    "Runtime.executionContextsCleared", "Runtime.bindingCalled"};

class Runtime;
class BrowserImpl;

extern Runtime* g_runtime;  // set and cleared on TID_UI only; other threads read it under g_postLock
extern std::mutex g_postLock;
extern std::atomic<bp::DWORD> g_uiThread;
extern std::atomic<bp::DWORD> g_ioThread;
extern std::mutex g_ioLock;  // guards g_ioPoster
extern BW::Winsupport::RunLoopPoster g_ioPoster;

// The runtime, on TID_UI; null before CefInitialize and after CefShutdown.
Runtime* runtime();
bool onUiThread();

// The main frame, or a stand-in for another frame named in an event. TID_UI.
class FrameImpl : public CefFrame {
public:
    FrameImpl(BrowserImpl* browser, bool main, std::string url)
            : browser_(browser), main_(main), url_(std::move(url)) {}
    bool IsMain() override { return main_; }
    CefString GetURL() override;
    void LoadURL(const CefString& url) override;
    void ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) override;
    CefRefPtr<CefBrowser> GetBrowser() override;
    void setUrl(std::string u) { url_ = std::move(u); }

private:
    BrowserImpl* browser_;  // the browser owns its main frame; other frames are short-lived
    const bool main_;
    std::string url_;  // TID_UI
    IMPLEMENT_REFCOUNTING(FrameImpl);
};

// A browser's helper process and the relay to it. TID_UI.
struct Helper {
    bp::Process process;
    bw::bm::utils::UniqueFd socket;
    std::unique_ptr<SocketWriter> writer;  // goes before the socket closes
    bp::UniqueHandle readable;
    MessageSplitter splitter;
    std::set<std::string> bindings;
    bool ended = false;
};

// One browser: its page (a DevTools target and session) and its helper. Every member is the UI
// thread's; CloseBrowser may be called from any thread and posts itself there.
class BrowserImpl : public CefBrowser, public CefBrowserHost {
public:
    enum class State { Creating, SettingUp, Running, Closing, Closed };

    BrowserImpl(int id, CefWindowInfo info, CefRefPtr<CefClient> client, std::string url)
            : id_(id),
              info_(std::move(info)),
              client_(std::move(client)),
              startUrl_(std::move(url)),
              blocked_(kKeyTableSize, false) {
        mainFrame_ = new FrameImpl(this, true, "about:blank");
    }

    // CefBrowser
    CefRefPtr<CefBrowserHost> GetHost() override { return this; }
    CefRefPtr<CefFrame> GetMainFrame() override { return mainFrame_; }
    int GetIdentifier() override { return id_; }
    bool IsSame(CefRefPtr<CefBrowser> that) override { return that && that->GetIdentifier() == id_; }
    // CefBrowserHost
    void CloseBrowser(bool force_close) override;
    bp::HWND GetWindowHandle() override { return info_.parent_window; }
    CefRefPtr<CefClient> GetClient() override { return client_; }
    void WasResized() override {
        if (embedding_) fitX11Embedding(*embedding_);
    }
    void SetBlockedKeys(const std::vector<bool>& table) override;
    void DragTargetDragEnter(CefRefPtr<CefDragData> drag_data, const CefMouseEvent& event,
                             cef_drag_operations_mask_t allowed_ops) override;

    CefRefPtr<CefClient> client() const { return client_; }
    const std::string& targetId() const { return targetId_; }
    const std::string& sessionId() const { return sessionId_; }
    State state() const { return state_; }
    const CefWindowInfo& windowInfo() const { return info_; }
    void setTarget(std::string t) { targetId_ = std::move(t); }

    void attached(const std::string& sessionId);
    void onEvent(const std::string& method, const json& params);
    void targetGone();
    void browserProcessGone();
    void serviceHelper();
    CefRefPtr<FrameImpl> frameFor(const std::string& frameId, const std::string& url) {
        if (frameId.empty() || frameId == targetId_) return mainFrame_;
        return new FrameImpl(this, false, url);
    }
    void loadUrl(const std::string& url);
    void evaluate(const std::string& code);
    void maybeNavigate();

private:
    void setUp();
    void startHelper();
    void helperMessage(const std::string& text);
    void helperEnded();
    void writeToHelper(const json& message);
    void doClose();
    void onShimReport(const std::string& payload);
    void reportLoadError(const std::string& url, const std::string& errorText);
    void stopHelper();

    const int id_;                 // any thread
    const CefWindowInfo info_;     // any thread
    CefRefPtr<CefClient> client_;  // TID_UI; dropped once the browser is closed
    std::string startUrl_;         // empty: the first load waits for LoadURL
    std::string targetId_;         // TID_UI, as every member below
    std::string sessionId_;
    State state_ = State::Creating;
    CefRefPtr<FrameImpl> mainFrame_;
    std::vector<bool> blocked_;
    std::string shimScriptId_;
    bool setupDone_ = false;
    bool helperDone_ = true;
    bool navigated_ = false;
    bool doCloseCalled_ = false;
    std::chrono::steady_clock::time_point helperDeadline_;
    std::unique_ptr<Helper> helper_;
    std::map<std::string, std::string> documentRequests_;  // request id -> URL (main frame)
    std::string reportedLoader_;
    std::shared_ptr<X11Embedding> embedding_;  // windowed runs with a parent window
    std::vector<std::string> dragPaths_;       // of the drag this host dispatched last (the page sees names only)
    IMPLEMENT_REFCOUNTING(BrowserImpl);
};

// Chromium on its DevTools pipe, the UI thread's pump, the IO thread, and the browsers. Made,
// started, stopped and deleted on TID_UI; postUi and wake may be called from any thread.
class Runtime {
public:
    Runtime(CefSettings settings, CefRefPtr<CefApp> app) : settings_(std::move(settings)), app_(std::move(app)) {}
    ~Runtime();

    bool start();
    void work();
    void stop();

    // Any thread: sends are serialised by the connection; the rest of it is TID_UI's.
    DevToolsConnection& conn() { return *conn_; }
    const CefSettings& settings() const { return settings_; }
    CefRefPtr<CefBrowserProcessHandler> processHandler() { return app_ ? app_->GetBrowserProcessHandler() : nullptr; }
    int logFd() const { return logFd_.get(); }
    int group() const { return group_; }
    std::string userAgent();

    void postUi(std::function<void()> fn);
    void wake();
    int createBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client, const std::string& url);
    void forget(BrowserImpl* b);
    CefRefPtr<BrowserImpl> anyBrowser();
    void watch(bp::HANDLE h);
    void unwatch(bp::HANDLE h);
    void finishLater(int id) { bp::postMessage(notifier_, kFinishClose, static_cast<bp::WPARAM>(id), 0); }
    void finishClose(int id);
    // A wait of the browser's (its helper, its window) is over: it may load its page now.
    void navigateWhenReady(int id);
    void hostLate(int id);
    // Runs `fn` on this thread once `delay` has passed: a timer that the run loop watches, dropped
    // unrun if the runtime stops first.
    void after(std::chrono::milliseconds delay, std::function<void()> fn);

private:
    enum class StartTry { Answered, Silent, CannotStart };
    // One start of Chromium with `argv`, waiting up to `bound` for its first answers. Silent: it
    // did not answer in time or ended first (its group is ended); CannotStart: no try can work.
    StartTry startOnce(const std::vector<std::string>& argv, std::chrono::milliseconds bound);
    bool waitForReply(std::int64_t id, bool& done, std::chrono::steady_clock::time_point deadline);
    bool readPipe(std::size_t limit);
    void onEvent(const std::string& method, const json& params, const std::string& session);
    void onAttached(const json& params) BM_REQUIRES(uiSequence_);
    void handlePopup(const json& params) BM_REQUIRES(uiSequence_);
    void createTab(CefRefPtr<BrowserImpl> b) BM_REQUIRES(uiSequence_);
    void openWindow(int id) BM_REQUIRES(uiSequence_);
    void claim(int id, const std::string& target, const std::string& session) BM_REQUIRES(uiSequence_);
    void settleStash() BM_REQUIRES(uiSequence_);
    void chromiumGone() BM_REQUIRES(uiSequence_);
    void startIoThread();
    void stopIoThread();
    void killGroup();

    bw::SequenceChecker uiSequence_;  // TID_UI: binds on start
    // Any thread.
    const CefSettings settings_;
    const CefRefPtr<CefApp> app_;
    // Made by start and dropped by stop, on TID_UI; used there only unless said otherwise.
    BW::Winsupport::WinRunLoop* loop_ = nullptr;
    std::unique_ptr<DevToolsConnection> conn_;  // sends from any thread (see conn())
    bw::bm::utils::UniqueFd pipe_;
    std::unique_ptr<SocketWriter> writer_;  // of pipe_; goes before it; written by the connection's sends
    bw::bm::utils::UniqueFd logFd_;
    bp::UniqueHandle readable_;
    // Readable once Chromium's main process ended (its children may keep the pipe open).
    bw::bm::utils::UniqueFd exitFd_;
    bp::UniqueHandle exited_;
    bp::HWND notifier_ = nullptr;
    static constexpr bp::UINT kFinishClose = bp::WM_APP + 0x3cf;
    bp::Process chromium_;
    int group_ = 0;  // set by start, read by any thread
    std::filesystem::path tempProfile_;
    std::thread io_;
    std::atomic<bool> wakePosted_{false};  // any thread
    bw::Mutex tasksLock_;
    std::deque<std::function<void()>> tasks_ BM_GUARDED_BY(tasksLock_);  // posted by any thread, run on TID_UI

    bool gone_ BM_GUARDED_BY(uiSequence_) = false;
    bool stopping_ BM_GUARDED_BY(uiSequence_) = false;  // its end was asked for
    bool inWork_ BM_GUARDED_BY(uiSequence_) = false;
    std::map<int, CefRefPtr<BrowserImpl>> browsers_ BM_GUARDED_BY(uiSequence_);
    std::map<std::string, int> byTarget_ BM_GUARDED_BY(uiSequence_);
    std::map<std::string, int> bySession_ BM_GUARDED_BY(uiSequence_);
    int nextBrowserId_ BM_GUARDED_BY(uiSequence_) = 1;
    int pendingCreates_ BM_GUARDED_BY(uiSequence_) = 0;
    // Attached targets that no create has claimed yet.
    std::map<std::string, json> stash_ BM_GUARDED_BY(uiSequence_);
    std::set<std::string> closingPopups_ BM_GUARDED_BY(uiSequence_);
    // Windowed runs: the start window's page opens each browser's window (a popup, no browser UI).
    bool windowed_ BM_GUARDED_BY(uiSequence_) = false;
    std::string hostTarget_ BM_GUARDED_BY(uiSequence_);
    std::string hostSession_ BM_GUARDED_BY(uiSequence_);
    // Browsers created before the start window's page was there.
    std::deque<int> awaitingHost_ BM_GUARDED_BY(uiSequence_);
    // Browsers whose window the start page was asked to open, in order.
    std::deque<int> windowOpens_ BM_GUARDED_BY(uiSequence_);
    // Armed by after(), each with what it runs.
    std::map<bp::HANDLE, std::function<void()>> timers_ BM_GUARDED_BY(uiSequence_);
    std::string userAgent_ BM_GUARDED_BY(uiSequence_);
};

// Serves a request for https://local/ through the client's handlers. TID_IO.
void serveLocal(CefRefPtr<CefBrowser> browser, CefRefPtr<CefClient> client, CefRefPtr<CefRequest> request,
                CefRefPtr<CefFrame> frame, const std::string& fetchId, const std::string& session);

}  // namespace bw::bmcef::detail
