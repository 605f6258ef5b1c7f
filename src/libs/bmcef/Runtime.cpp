// The browser process side: Chromium on the DevTools pipe, the UI thread's pump, the IO thread,
// browsers and their pages, cookies, and the helper relays.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/beast/core/detail/base64.hpp>

#include "bmcef/BrowserProcess.h"
#include "bmcef/CefApp.h"
#include "bmcef/CefBrowser.h"
#include "bmcef/ChromiumCommandLine.h"
#include "bmcef/DevToolsConnection.h"
#include "bmcef/FdReadiness.h"
#include "bmcef/NetErrors.h"
#include "bmcef/PageShim.h"
#include "bmcef/ProcessGroup.h"
#include "bmcef/RenderThread.h"
#include "bmcef/X11Embed.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "common/JsonParse.h"
#include "common/UniqueFd.h"
#include "platform/Handle.h"
#include "platform/Process.h"
#include "platform/Synch.h"
#include "platform/Win32Error.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bmcef {

namespace bp = bw::platform;
namespace fs = std::filesystem;
using bw::bm::utils::UniqueFd;
using detail::DevToolsConnection;
using detail::DevToolsReply;
using json = nlohmann::json;

namespace {

constexpr std::size_t kMessagesPerWork = 64;
constexpr std::size_t kReadPerWork = 1u << 20;
constexpr auto kHelperReadyTimeout = std::chrono::seconds(10);
constexpr auto kCloseWait = std::chrono::seconds(5);

const std::set<std::string> kHelperMethods = {"Runtime.enable", "Runtime.addBinding", "Runtime.callFunctionOn",
                                              "Runtime.evaluate", "Page.addScriptToEvaluateOnNewDocument"};
const std::set<std::string> kHelperEvents = {"Runtime.executionContextCreated", "Runtime.executionContextDestroyed",
                                             "Runtime.executionContextsCleared", "Runtime.bindingCalled"};

class ClosureTask : public CefTask {
public:
    explicit ClosureTask(std::function<void()> fn) : fn_(std::move(fn)) {}
    void Execute() override {
        if (fn_) fn_();
    }

private:
    std::function<void()> fn_;
    IMPLEMENT_REFCOUNTING(ClosureTask);
};

std::string base64(const std::string& bytes) {
    namespace b64 = boost::beast::detail::base64;
    std::string out(b64::encoded_size(bytes.size()), '\0');
    out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
    return out;
}

class Runtime;
Runtime* g_runtime = nullptr;  // set and cleared on TID_UI only
std::atomic<bp::DWORD> g_uiThread{0};
std::atomic<bp::DWORD> g_ioThread{0};
std::mutex g_ioLock;  // guards g_ioPoster
BW::Winsupport::RunLoopPoster g_ioPoster;

class BrowserImpl;

// The main frame, or a stand-in for another frame named in an event.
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
    bool main_;
    std::string url_;
    IMPLEMENT_REFCOUNTING(FrameImpl);
};

struct Helper {
    bp::Process process;
    UniqueFd socket;
    std::unique_ptr<detail::SocketWriter> writer;  // goes before the socket closes
    bp::UniqueHandle readable;
    detail::MessageSplitter splitter;
    std::set<std::string> bindings;
    bool ended = false;
};

class BrowserImpl : public CefBrowser, public CefBrowserHost {
public:
    enum class State { Creating, SettingUp, Running, Closing, Closed };

    BrowserImpl(int id, CefWindowInfo info, CefRefPtr<CefClient> client, std::string url)
            : id_(id),
              info_(std::move(info)),
              client_(std::move(client)),
              startUrl_(std::move(url)),
              blocked_(detail::kKeyTableSize, false) {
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
        if (embedding_) detail::fitX11Embedding(*embedding_);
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

    const int id_;
    CefWindowInfo info_;
    CefRefPtr<CefClient> client_;
    std::string startUrl_;
    std::string targetId_;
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
    std::shared_ptr<detail::X11Embedding> embedding_;  // windowed runs with a parent window
    std::vector<std::string> dragPaths_;  // of the drag this host dispatched last (the page sees names only)
    IMPLEMENT_REFCOUNTING(BrowserImpl);
};

class Runtime {
public:
    Runtime(CefSettings settings, CefRefPtr<CefApp> app) : settings_(std::move(settings)), app_(std::move(app)) {}
    ~Runtime();

    bool start();
    void work();
    void stop();

    DevToolsConnection& conn() { return *conn_; }
    const CefSettings& settings() const { return settings_; }
    CefRefPtr<CefBrowserProcessHandler> processHandler() { return app_ ? app_->GetBrowserProcessHandler() : nullptr; }
    int logFd() const { return logFd_.get(); }
    int group() const { return group_; }

    void postUi(std::function<void()> fn);
    void wake();
    int createBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client, const std::string& url);
    void forget(BrowserImpl* b);
    CefRefPtr<BrowserImpl> anyBrowser() {
        for (auto& [id, b] : browsers_) {
            if (b->state() == BrowserImpl::State::Running && !b->sessionId().empty()) return b;
        }
        return nullptr;
    }
    void watch(bp::HANDLE h) {
        loop_->addHandle(h, [this](bp::HANDLE handle, bool) {
            detail::settleReadable(handle);
            wake();
        });
    }
    void unwatch(bp::HANDLE h) {
        if (loop_) loop_->removeHandle(h);
    }
    void finishLater(int id) { bp::postMessage(notifier_, kFinishClose, static_cast<bp::WPARAM>(id), 0); }
    void finishClose(int id) {
        auto it = browsers_.find(id);
        if (it == browsers_.end()) return;
        CefRefPtr<BrowserImpl> keep = it->second;
        keep->browserProcessGone();
    }
    // A wait of the browser's (its helper, its window) is over: it may load its page now.
    void navigateWhenReady(int id) {
        auto it = browsers_.find(id);
        if (it != browsers_.end()) it->second->maybeNavigate();
    }
    void hostLate(int id);
    // Runs `fn` on this thread once `delay` has passed: a timer that the run loop watches, dropped
    // unrun if the runtime stops first.
    void after(std::chrono::milliseconds delay, std::function<void()> fn);

private:
    bool waitForReply(std::int64_t id, bool& done, std::chrono::steady_clock::time_point deadline);
    bool readPipe(std::size_t limit);
    void onEvent(const std::string& method, const json& params, const std::string& session);
    void onAttached(const json& params);
    void handlePopup(const json& params);
    void createTab(CefRefPtr<BrowserImpl> b);
    void openWindow(int id);
    void claim(int id, const std::string& target, const std::string& session);
    void settleStash();
    void chromiumGone();
    void startIoThread();
    void stopIoThread();
    void killGroup();

    CefSettings settings_;
    CefRefPtr<CefApp> app_;
    BW::Winsupport::WinRunLoop* loop_ = nullptr;
    std::unique_ptr<DevToolsConnection> conn_;
    UniqueFd pipe_;
    std::unique_ptr<detail::SocketWriter> writer_;  // of pipe_; goes before it
    UniqueFd logFd_;
    bp::UniqueHandle readable_;
    UniqueFd exitFd_;  // readable once Chromium's main process ended (its children may keep the pipe open)
    bp::UniqueHandle exited_;
    bp::HWND notifier_ = nullptr;
    static constexpr bp::UINT kFinishClose = bp::WM_APP + 0x3cf;
    bp::Process chromium_;
    int group_ = 0;
    fs::path tempProfile_;
    bool gone_ = false;
    bool inWork_ = false;
    std::atomic<bool> wakePosted_{false};
    std::mutex tasksLock_;
    std::deque<std::function<void()>> tasks_;
    std::thread io_;
    std::map<int, CefRefPtr<BrowserImpl>> browsers_;
    std::map<std::string, int> byTarget_;
    std::map<std::string, int> bySession_;
    int nextBrowserId_ = 1;
    int pendingCreates_ = 0;
    std::map<std::string, json> stash_;  // attached targets that no create has claimed yet
    std::set<std::string> closingPopups_;
    // Windowed runs: the start window's page opens each browser's window (a popup, no browser UI).
    bool windowed_ = false;
    std::string hostTarget_, hostSession_;
    std::deque<int> awaitingHost_;  // browsers created before the start window's page was there
    std::deque<int> windowOpens_;   // browsers whose window the start page was asked to open, in order
    std::map<bp::HANDLE, std::function<void()>> timers_;  // armed by after(), each with what it runs
    std::string userAgent_;
    friend class BrowserImpl;
};

Runtime* runtime() { return g_runtime; }

bool onUiThread() { return g_uiThread.load() != 0 && bp::getCurrentThreadId() == g_uiThread.load(); }

// ---------------------------------------------------------------- Runtime

Runtime::~Runtime() = default;

bool Runtime::start() {
    loop_ = BW::Winsupport::WinRunLoop::currentOrNull();
    if (!loop_) {
        LOG(error) << "[bmcef] The browser needs the calling thread's run loop; none exists.";
        return false;
    }
    const auto env = detail::currentLaunchEnvironment();

    std::string profile = settings_.cache_path.ToString();
    try {
        if (profile.empty()) {
            std::string pattern = (fs::temp_directory_path() / "bm-browser-XXXXXX").string();
            if (!::mkdtemp(pattern.data())) throw std::runtime_error("Cannot create a temporary browser profile");
            tempProfile_ = pattern;
            profile = pattern;
        } else {
            bw::bm::preparePrivateFolder(profile);
        }
        detail::disablePasswordOffers(profile);
    } catch (const std::exception& e) {
        LOG(error) << "[bmcef] The browser profile folder cannot be used: " << e.what();
        return false;
    }

    if (!settings_.log_file.empty()) {
        const fs::path logPath = settings_.log_file.ToString();
        std::error_code ec;
        if (logPath.has_parent_path()) fs::create_directories(logPath.parent_path(), ec);
        logFd_.reset(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (logFd_)
            ::fchmod(logFd_.get(), 0600);
        else
            LOG(warning) << "[bmcef] The browser's log file " << logPath.string() << " cannot be opened.";
    }
    if (!logFd_) logFd_.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));

    auto cmd = CefCommandLine::CreateCommandLine();
    detail::addLayerSwitches(*cmd, settings_, profile, env);
    if (app_) app_->OnBeforeCommandLineProcessing(CefString(), cmd);

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        LOG(error) << "[bmcef] Cannot create the browser's pipe.";
        return false;
    }
    pipe_.reset(sv[0]);
    UniqueFd theirs(sv[1]);

    bp::SpawnOptions opt;
    opt.argv.push_back(cmd->GetProgram().ToString());
    for (auto& a : cmd->GetArgv()) opt.argv.push_back(a);
    opt.searchPath = true;
    opt.stdinMode = bp::StdioMode::Null;
    opt.stdoutMode = bp::StdioMode::Null;
    opt.extraFds = {{logFd_.get(), 2}, {theirs.get(), 3}, {theirs.get(), 4}};
    opt.newProcessGroup = true;
    try {
        chromium_ = bp::Process::spawn(opt);
    } catch (const std::exception& e) {
        LOG(error) << "[bmcef] The browser " << opt.argv[0] << " cannot be started: " << e.what();
        return false;
    }
    group_ = chromium_.pid();
    theirs.reset();
    windowed_ = !detail::runsHeadless(env);
    if (windowed_) detail::withdrawX11Window(group_, detail::kHostPageTitle);
    LOG(info) << "[bmcef] Started the browser " << opt.argv[0] << " (process " << group_ << ").";

    // Writes never wait for Chromium on this thread: a browser that stops reading must not stop
    // the program's main thread.
    writer_ = std::make_unique<detail::SocketWriter>(pipe_.get());
    conn_ = std::make_unique<DevToolsConnection>(
        [writer = writer_.get()](std::string_view d) { return writer->write(d); },
        [this](const std::string& m, const json& p, const std::string& s) { onEvent(m, p, s); });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.start_timeout_ms);
    bool versionDone = false;
    bool ok = false;
    const auto vid = conn_->send("Browser.getVersion", json::object(), {}, [&](const DevToolsReply& r) {
        versionDone = true;
        ok = r.ok;
        if (r.ok) userAgent_ = r.result.value("userAgent", std::string());
    });
    bool attachDone = false;
    const auto aid =
        conn_->send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                    {}, [&](const DevToolsReply& r) {
                        attachDone = true;
                        ok = ok && r.ok;
                    });
    if (!waitForReply(vid, versionDone, deadline) || !waitForReply(aid, attachDone, deadline) || !ok) {
        LOG(error) << "[bmcef] The browser did not answer on its pipe in time; it is stopped.";
        conn_->close("The browser did not start");
        killGroup();
        return false;
    }
    conn_->send("Target.setDiscoverTargets", {{"discover", true}});
    conn_->send("Browser.setDownloadBehavior", {{"behavior", "deny"}});

    readable_ = detail::makeReadableHandle(pipe_.get());
    watch(readable_.get());
    exitFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, chromium_.pid(), 0)));
    if (exitFd_) {
        exited_ = detail::makeReadableHandle(exitFd_.get());
        watch(exited_.get());
    }
    notifier_ = bp::createWindow([this](bp::HWND, bp::UINT msg, bp::WPARAM w, bp::LPARAM) -> bp::LRESULT {
        if (msg == kFinishClose) finishClose(static_cast<int>(w));
        return 0;
    });
    startIoThread();
    return true;
}

bool Runtime::waitForReply(std::int64_t, bool& done, std::chrono::steady_clock::time_point deadline) {
    while (!done) {
        while (conn_->dispatchOne()) {
            if (done) return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{pipe_.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (n < 0 && errno != EINTR) return false;
        if (n > 0 && !readPipe(kReadPerWork)) return done;
        if (n == 0 && chromium_.waitFor(std::chrono::milliseconds(0))) {
            // It ended; whatever it wrote before has been read.
            readPipe(kReadPerWork);
            while (conn_->dispatchOne()) {}
            return done;
        }
    }
    return true;
}

// Reads what is there now, paced by dispatch; false at the end of the pipe.
bool Runtime::readPipe(std::size_t limit) { return conn_->readPaced(pipe_.get(), limit); }

void Runtime::wake() {
    if (!wakePosted_.exchange(true)) {
        if (!bp::postThreadMessage(g_uiThread.load(), kPumpMessage, 0, 0)) wakePosted_ = false;
    }
}

void Runtime::postUi(std::function<void()> fn) {
    {
        std::lock_guard g(tasksLock_);
        tasks_.push_back(std::move(fn));
    }
    wake();
}

void Runtime::work() {
    if (inWork_) return;  // a call-back that pumps again
    inWork_ = true;
    wakePosted_ = false;
    bool ended = false;
    if (!gone_ && exitFd_) {
        pollfd p{exitFd_.get(), POLLIN, 0};
        ended = ::poll(&p, 1, 0) > 0;
    }
    if (!gone_) {
        bool open = readPipe(kReadPerWork);
        if (!open || ended) {
            // Replies and events that came before the end still count.
            do {
                while (conn_->dispatchOne()) {}
            } while (open && (open = readPipe(kReadPerWork)) && conn_->hasMessage());
            chromiumGone();
        }
    }
    for (std::size_t i = 0; i < kMessagesPerWork && conn_->dispatchOne(); ++i) {}
    std::vector<CefRefPtr<BrowserImpl>> live;
    for (auto& [id, b] : browsers_) live.push_back(b);
    for (auto& b : live) b->serviceHelper();
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard g(tasksLock_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    bool left = conn_->hasMessage();
    {
        std::lock_guard g(tasksLock_);
        left = left || !tasks_.empty();
    }
    inWork_ = false;
    if (left) {
        if (auto h = processHandler()) h->OnScheduleMessagePumpWork(0);
        wake();
    }
}

void Runtime::onEvent(const std::string& method, const json& params, const std::string& session) {
    if (!session.empty()) {
        auto it = bySession_.find(session);
        if (it == bySession_.end()) return;
        auto b = browsers_.find(it->second);
        if (b != browsers_.end()) {
            CefRefPtr<BrowserImpl> keep = b->second;
            keep->onEvent(method, params);
        }
        return;
    }
    if (method == "Target.attachedToTarget") {
        onAttached(params);
    } else if (method == "Target.targetDestroyed" || method == "Target.targetCrashed") {
        const std::string target = params.value("targetId", std::string());
        closingPopups_.erase(target);
        if (target == hostTarget_) {
            hostTarget_.clear();
            hostSession_.clear();
        }
        auto it = byTarget_.find(target);
        if (it == byTarget_.end()) return;
        auto b = browsers_.find(it->second);
        if (b != browsers_.end()) {
            CefRefPtr<BrowserImpl> keep = b->second;
            keep->targetGone();
        }
    }
}

void Runtime::onAttached(const json& params) {
    const json info = params.value("targetInfo", json::object());
    const std::string target = info.value("targetId", std::string());
    const std::string session = params.value("sessionId", std::string());
    if (info.value("type", std::string()) != "page") {
        // Workers and the like run on; only pages are the layer's concern.
        conn_->send("Runtime.runIfWaitingForDebugger", json::object(), session);
        conn_->send("Target.detachFromTarget", {{"sessionId", session}});
        return;
    }
    if (auto it = byTarget_.find(target); it != byTarget_.end()) {
        auto b = browsers_.find(it->second);
        if (b != browsers_.end()) {
            bySession_[session] = it->second;
            CefRefPtr<BrowserImpl> keep = b->second;
            keep->attached(session);
        }
        return;
    }
    if (windowed_ && hostTarget_.empty() && info.value("url", std::string()) == detail::kHostPageUrl) {
        hostTarget_ = target;
        hostSession_ = session;
        conn_->send("Runtime.runIfWaitingForDebugger", json::object(), session);
        auto waiting = std::move(awaitingHost_);
        awaitingHost_.clear();
        for (int id : waiting) openWindow(id);
        return;
    }
    if (!windowOpens_.empty() && !hostTarget_.empty() && info.value("openerId", std::string()) == hostTarget_) {
        const int id = windowOpens_.front();
        windowOpens_.pop_front();
        --pendingCreates_;
        claim(id, target, session);
        settleStash();
        return;
    }
    if (pendingCreates_ > 0) {
        stash_[target] = params;
        return;
    }
    handlePopup(params);
}

void Runtime::claim(int id, const std::string& target, const std::string& session) {
    auto it = browsers_.find(id);
    if (it == browsers_.end()) {
        conn_->send("Target.closeTarget", {{"targetId", target}});
        return;
    }
    CefRefPtr<BrowserImpl> b = it->second;
    b->setTarget(target);
    byTarget_[target] = id;
    bySession_[session] = id;
    b->attached(session);
}

void Runtime::settleStash() {
    if (pendingCreates_ > 0) return;
    auto stash = std::move(stash_);
    stash_.clear();
    for (auto& [target, params] : stash) handlePopup(params);
}

void Runtime::handlePopup(const json& params) {
    // A page nobody asked for (the opener's handler has seen it as Page.windowOpen): it never
    // runs, it is closed while it waits for us.
    const json info = params.value("targetInfo", json::object());
    const std::string target = info.value("targetId", std::string());
    LOG(debug) << "[bmcef] Closed a new page opened by " << info.value("openerId", std::string("nobody")) << ".";
    closingPopups_.insert(target);
    // It waits for the debugger in its opener's renderer, and holds the opener's timers and
    // listeners with it until it runs: it runs, with every request it makes held back, and closes.
    const std::string session = params.value("sessionId", std::string());
    if (!session.empty()) {
        conn_->send("Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}}})}}, session);
        conn_->send("Runtime.runIfWaitingForDebugger", json::object(), session);
    }
    conn_->send("Target.closeTarget", {{"targetId", target}});
}

int Runtime::createBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client, const std::string& url) {
    const int id = nextBrowserId_++;
    CefRefPtr<BrowserImpl> b = new BrowserImpl(id, info, client, url);
    browsers_[id] = b;
    ++pendingCreates_;
    if (!windowed_) {
        createTab(b);
    } else if (!hostSession_.empty()) {
        openWindow(id);
    } else {
        awaitingHost_.push_back(id);
        after(kHelperReadyTimeout, [this, id] { hostLate(id); });
    }
    return id;
}

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    const bp::HANDLE timer = bp::createWaitableTimer(nullptr, false, nullptr);
    if (!timer || !loop_) {
        if (timer) bp::closeHandle(timer);
        LOG(warning) << "[bmcef] No timer for a time-out; error code " << bp::getLastError();
        return;
    }
    // Relative times are negative, in units of 100 ns.
    bp::setWaitableTimer(timer, -std::max<std::int64_t>(1, delay.count() * 10000), 0);
    timers_.emplace(timer, std::move(fn));
    loop_->addHandle(timer, [this](bp::HANDLE fired, bool) {
        loop_->removeHandle(fired);
        auto it = timers_.find(fired);
        std::function<void()> run;
        if (it != timers_.end()) {
            run = std::move(it->second);
            timers_.erase(it);
        }
        bp::closeHandle(fired);
        if (run) run();
    });
}

void Runtime::hostLate(int id) {
    auto it = std::find(awaitingHost_.begin(), awaitingHost_.end(), id);
    if (it == awaitingHost_.end()) return;
    awaitingHost_.erase(it);
    auto b = browsers_.find(id);
    if (b == browsers_.end()) return;
    LOG(warning) << "[bmcef] The browser's start window did not come; browser " << id << " gets a window of its own.";
    createTab(b->second);
}

void Runtime::openWindow(int id) {
    auto it = browsers_.find(id);
    if (it == browsers_.end()) return;
    const CefRect& r = it->second->windowInfo().bounds;
    const int width = std::max(r.width, 100), height = std::max(r.height, 100);
    windowOpens_.push_back(id);
    const std::string open = "window.open('about:blank', '', 'popup,noopener,width=" + std::to_string(width) +
                             ",height=" + std::to_string(height) + "'), 0";
    conn_->send("Runtime.evaluate", {{"expression", open}, {"userGesture", true}}, hostSession_,
                [this, id](const DevToolsReply& r) {
                    if (r.ok && !r.result.contains("exceptionDetails")) return;
                    auto waiting = std::find(windowOpens_.begin(), windowOpens_.end(), id);
                    if (waiting == windowOpens_.end()) return;
                    windowOpens_.erase(waiting);
                    auto b = browsers_.find(id);
                    if (b == browsers_.end()) return;
                    LOG(warning) << "[bmcef] The browser's start window could not open the window of browser " << id
                                 << "; it gets a window of its own.";
                    createTab(b->second);
                });
}

void Runtime::createTab(CefRefPtr<BrowserImpl> b) {
    conn_->send("Target.createTarget", {{"url", "about:blank"}}, {}, [this, b](const DevToolsReply& r) {
        --pendingCreates_;
        if (!r.ok) {
            LOG(error) << "[bmcef] The browser's page could not be created: " << r.errorText;
            browsers_.erase(b->GetIdentifier());
            settleStash();
            return;
        }
        const std::string target = r.result.value("targetId", std::string());
        b->setTarget(target);
        byTarget_[target] = b->GetIdentifier();
        if (auto it = stash_.find(target); it != stash_.end()) {
            json params = std::move(it->second);
            stash_.erase(it);
            const std::string session = params.value("sessionId", std::string());
            bySession_[session] = b->GetIdentifier();
            b->attached(session);
        }
        settleStash();
    });
}

void Runtime::forget(BrowserImpl* b) {
    CefRefPtr<BrowserImpl> keep = b;
    byTarget_.erase(b->targetId());
    bySession_.erase(b->sessionId());
    browsers_.erase(b->GetIdentifier());
}

void Runtime::chromiumGone() {
    if (gone_) return;
    gone_ = true;
    LOG(warning) << "[bmcef] The browser process ended.";
    if (readable_) {
        unwatch(readable_.get());
        readable_.reset();
    }
    if (exited_) {
        unwatch(exited_.get());
        exited_.reset();
    }
    conn_->close("The browser process ended");
    auto browsers = browsers_;
    for (auto& [id, b] : browsers) b->browserProcessGone();
}

void Runtime::startIoThread() {
    std::promise<void> ready;
    auto started = ready.get_future();
    io_ = std::thread([&ready] {
        BW::Winsupport::WinRunLoop loop;
        g_ioThread = loop.ownerThread();
        {
            std::lock_guard g(g_ioLock);
            g_ioPoster = loop.poster();
        }
        ready.set_value();
        loop.run();
        std::lock_guard g(g_ioLock);
        g_ioPoster = {};
        g_ioThread = 0;
    });
    started.wait();
}

void Runtime::stopIoThread() {
    if (!io_.joinable()) return;
    {
        std::lock_guard g(g_ioLock);
        g_ioPoster.post([] { bp::postQuitMessage(0); });
    }
    io_.join();
}

void Runtime::killGroup() {
    if (group_ <= 0) return;
    detail::endProcessGroup(chromium_, group_, kCloseWait);
}

void Runtime::stop() {
    if (!gone_ && conn_ && !conn_->closed()) {
        conn_->send("Browser.close", json::object());
    }
    auto browsers = browsers_;
    for (auto& [id, b] : browsers) b->browserProcessGone();
    if (readable_) {
        unwatch(readable_.get());
        readable_.reset();
    }
    if (exited_) {
        unwatch(exited_.get());
        exited_.reset();
    }
    if (conn_) conn_->close("The browser was shut down");
    killGroup();
    writer_.reset();  // nothing is left to read what it holds
    stopIoThread();
    // Tasks that never ran are dropped with their references.
    {
        std::lock_guard g(tasksLock_);
        tasks_.clear();
    }
    browsers_.clear();
    for (auto& [timer, fn] : timers_) {
        if (loop_) loop_->removeHandle(timer);
        bp::cancelWaitableTimer(timer);
        bp::closeHandle(timer);
    }
    timers_.clear();
    if (notifier_) bp::destroyWindow(std::exchange(notifier_, nullptr));
    if (!tempProfile_.empty()) {
        std::error_code ec;
        fs::remove_all(tempProfile_, ec);
    }
}

// ---------------------------------------------------------------- local resources (TID_IO)

void failFetch(const std::string& fetchId, const std::string& session, const char* reason) {
    if (Runtime* rt = runtime())
        rt->conn().send("Fetch.failRequest", {{"requestId", fetchId}, {"errorReason", reason}}, session);
}

void respond(CefRefPtr<CefResourceHandler> handler, const std::string& fetchId, const std::string& session) {
    if (!handler) {
        failFetch(fetchId, session, "NameNotResolved");
        return;
    }
    CefRefPtr<CefResponse> response = CefResponse::Create();
    std::int64_t length = -1;
    CefString redirect;
    handler->GetResponseHeaders(response, length, redirect);
    json headers = json::array();
    int status = response->GetStatus();
    if (!redirect.empty()) {
        status = 302;
        headers.push_back({{"name", "Location"}, {"value", redirect.ToString()}});
    }
    if (!response->GetMimeType().empty())
        headers.push_back({{"name", "Content-Type"}, {"value", response->GetMimeType().ToString()}});
    std::string body;
    char buf[65536];
    int got = 0;
    while (handler->Read(buf, sizeof buf, got) && got > 0) body.append(buf, static_cast<std::size_t>(got));
    if (Runtime* rt = runtime()) {
        rt->conn().send(
            "Fetch.fulfillRequest",
            {{"requestId", fetchId}, {"responseCode", status}, {"responseHeaders", headers}, {"body", base64(body)}},
            session);
    }
}

// The answer to OnBeforeResourceLoad: once, on TID_IO, whichever thread gives it.
class LoadCallback : public CefCallback {
public:
    LoadCallback(std::function<void()> onContinue, std::function<void()> onCancel)
            : onContinue_(std::move(onContinue)), onCancel_(std::move(onCancel)) {}
    void Continue() override { finish(true); }
    void Cancel() override { finish(false); }

private:
    void finish(bool go) {
        if (answered_.exchange(true)) return;
        auto fn = go ? std::move(onContinue_) : std::move(onCancel_);
        if (CefCurrentlyOn(TID_IO))
            fn();
        else
            CefPostTask(TID_IO, std::move(fn));
    }
    std::atomic<bool> answered_{false};
    std::function<void()> onContinue_, onCancel_;
    IMPLEMENT_REFCOUNTING(LoadCallback);
};

void serveLocal(CefRefPtr<CefBrowser> browser, CefRefPtr<CefClient> client, CefRefPtr<CefRequest> request,
                CefRefPtr<CefFrame> frame, const std::string& fetchId, const std::string& session) {
    CefRefPtr<CefRequestHandler> rh = client ? client->GetRequestHandler() : nullptr;
    bool disableDefault = false;
    CefRefPtr<CefResourceRequestHandler> rrh =
        rh ? rh->GetResourceRequestHandler(browser, frame, request, request->GetResourceTypeName() == "Document", false,
                                           CefString(), disableDefault)
           : nullptr;
    if (!rrh) {
        failFetch(fetchId, session, "NameNotResolved");
        return;
    }
    CefRefPtr<LoadCallback> callback =
        new LoadCallback([=] { respond(rrh->GetResourceHandler(browser, frame, request), fetchId, session); },
                         [=] { failFetch(fetchId, session, "Aborted"); });
    switch (rrh->OnBeforeResourceLoad(browser, frame, request, callback)) {
        case RV_CANCEL: callback->Cancel(); break;
        case RV_CONTINUE: callback->Continue(); break;
        case RV_CONTINUE_ASYNC: break;
    }
}

// ---------------------------------------------------------------- frames

CefString FrameImpl::GetURL() { return url_; }

void FrameImpl::LoadURL(const CefString& url) {
    if (main_ && browser_) browser_->loadUrl(url.ToString());
}

void FrameImpl::ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) {
    (void)script_url;
    (void)start_line;
    if (main_ && browser_) browser_->evaluate(code.ToString());
}

CefRefPtr<CefBrowser> FrameImpl::GetBrowser() { return browser_; }

// ---------------------------------------------------------------- browsers

void BrowserImpl::attached(const std::string& sessionId) {
    sessionId_ = sessionId;
    const bool closing = state_ == State::Closing;
    if (!closing) state_ = State::SettingUp;
    if (auto h = client_ ? client_->GetLifeSpanHandler() : nullptr) h->OnAfterCreated(this);
    if (closing) {
        // Closed before its page came: the page is closed as it comes, unset.
        CefRefPtr<BrowserImpl> self = this;
        runtime()->conn().send("Target.closeTarget", {{"targetId", targetId_}}, {},
                               [self](const DevToolsReply&) { self->doClose(); });
        return;
    }
    if (state_ == State::Closing) return;  // closed from OnAfterCreated: the target's end is asked for
    setUp();
}

void BrowserImpl::setUp() {
    Runtime* rt = runtime();
    auto& c = rt->conn();
    const std::string& s = sessionId_;
    c.send("Page.enable", json::object(), s);
    c.send("Network.enable", json::object(), s);
    c.send("Runtime.enable", json::object(), s);
    c.send("Fetch.enable",
           {{"patterns",
             json::array({{{"urlPattern", "https://local/*"}, {"requestStage", "Request"}},
                          {{"urlPattern", "file:*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}})}},
           s);
    if (!rt->settings().user_agent_product.empty() && !rt->userAgent_.empty()) {
        // The application's product follows the browser's own agent, which sites still recognise.
        const std::string ua = rt->userAgent_ + " " + rt->settings().user_agent_product.ToString();
        c.send("Network.setUserAgentOverride", {{"userAgent", ua}}, s);
    }
    c.send("Runtime.addBinding", {{"name", detail::kShimBinding}}, s);
    CefRefPtr<BrowserImpl> self = this;
    c.send("Page.addScriptToEvaluateOnNewDocument", {{"source", detail::pageShimSource(blocked_)}}, s,
           [self](const DevToolsReply& r) {
               if (r.ok) self->shimScriptId_ = r.result.value("identifier", std::string());
           });
    c.send("Page.setLifecycleEventsEnabled", {{"enabled", false}}, s, [self](const DevToolsReply&) {
        self->setupDone_ = true;
        self->maybeNavigate();
    });
    if (!rt->settings().browser_subprocess_path.empty()) startHelper();
    if (info_.x11_parent_window != 0 && !detail::runsHeadless(detail::currentLaunchEnvironment())) {
        // Chromium's window is told from others by a title of its own while it is still blank.
        // The page is loaded only once the window is inside ours, so no title of its own can
        // stand in the marker's way.
        embedding_ = std::make_shared<detail::X11Embedding>();
        embedding_->parent = info_.x11_parent_window;
        embedding_->pid = rt->group();
        const std::string marker = "bm-embed-" + targetId_;
        c.send("Runtime.evaluate", {{"expression", "document.title = " + json(marker).dump()}}, s);
        detail::startX11Embedding(embedding_, marker, [id = id_] {
            CefPostTask(TID_UI, [id] {
                if (Runtime* rt = runtime()) rt->navigateWhenReady(id);
            });
        });
    }
}

void BrowserImpl::maybeNavigate() {
    if (navigated_ || !setupDone_ || state_ != State::SettingUp) return;
    if (!helperDone_ && std::chrono::steady_clock::now() < helperDeadline_) return;
    if (embedding_ && !embedding_->done.load()) return;
    if (embedding_ && !embedding_->child.load())
        LOG(warning) << "[bmcef] The window of browser " << id_
                     << " was not found; it stays outside the application's.";
    else if (embedding_)
        LOG(debug) << "[bmcef] The window of browser " << id_ << " is inside the application's.";
    if (!helperDone_)
        LOG(warning) << "[bmcef] The helper of browser " << id_
                     << " was not ready in time; the page loads without waiting.";
    helperDone_ = true;
    navigated_ = true;
    state_ = State::Running;
    auto& c = runtime()->conn();
    c.send("Runtime.runIfWaitingForDebugger", json::object(), sessionId_);
    loadUrl(startUrl_);
}

void BrowserImpl::loadUrl(const std::string& url) {
    if (sessionId_.empty() || state_ == State::Closed) return;
    runtime()->conn().send("Page.navigate", {{"url", url}}, sessionId_);
}

void BrowserImpl::evaluate(const std::string& code) {
    if (sessionId_.empty() || state_ == State::Closed) return;
    // The application's own script acts as the user would (a link it clicks may open a window).
    runtime()->conn().send("Runtime.evaluate", {{"expression", code}, {"userGesture", true}}, sessionId_);
}

void BrowserImpl::SetBlockedKeys(const std::vector<bool>& table) {
    blocked_ = table;
    blocked_.resize(detail::kKeyTableSize, false);
    if (sessionId_.empty()) return;  // the set-up puts it in the script
    auto& c = runtime()->conn();
    if (!shimScriptId_.empty())
        c.send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", shimScriptId_}}, sessionId_);
    CefRefPtr<BrowserImpl> self = this;
    c.send("Page.addScriptToEvaluateOnNewDocument", {{"source", detail::pageShimSource(blocked_)}}, sessionId_,
           [self](const DevToolsReply& r) {
               if (r.ok) self->shimScriptId_ = r.result.value("identifier", std::string());
           });
    evaluate(detail::pageShimKeyUpdate(blocked_));
}

void BrowserImpl::onEvent(const std::string& method, const json& p) {
    auto& c = runtime()->conn();
    if (helper_ && !helper_->ended && kHelperEvents.count(method)) {
        if (method != "Runtime.bindingCalled" || helper_->bindings.count(p.value("name", std::string())))
            writeToHelper({{"method", method}, {"params", p}});
    }
    if (method == "Runtime.consoleAPICalled") {
        auto h = client_ ? client_->GetDisplayHandler() : nullptr;
        if (!h) return;
        std::string text;
        for (const auto& a : p.value("args", json::array())) {
            if (!text.empty()) text += " ";
            if (a.contains("value"))
                text += a["value"].is_string() ? a["value"].get<std::string>() : a["value"].dump();
            else
                text += a.value("description", a.value("type", std::string()));
        }
        std::string source;
        int line = 0;
        const json frames = p.value("stackTrace", json::object()).value("callFrames", json::array());
        if (!frames.empty()) {
            source = frames[0].value("url", std::string());
            line = frames[0].value("lineNumber", 0) + 1;
        }
        const std::string type = p.value("type", std::string());
        int level = LOGSEVERITY_INFO;
        if (type == "warning")
            level = LOGSEVERITY_WARNING;
        else if (type == "error" || type == "assert")
            level = LOGSEVERITY_ERROR;
        else if (type == "debug")
            level = LOGSEVERITY_DEBUG;
        h->OnConsoleMessage(this, level, text, source, line);
    } else if (method == "Runtime.bindingCalled") {
        if (p.value("name", std::string()) == detail::kShimBinding) onShimReport(p.value("payload", std::string()));
    } else if (method == "Page.javascriptDialogOpening") {
        // Nobody can answer a dialog of a headless page; it would hang the page.
        const std::string type = p.value("type", std::string());
        c.send("Page.handleJavaScriptDialog", {{"accept", type == "alert" || type == "beforeunload"}}, sessionId_);
    } else if (method == "Page.windowOpen") {
        if (auto h = client_ ? client_->GetLifeSpanHandler() : nullptr) {
            h->OnBeforePopup(this, mainFrame_, p.value("url", std::string()), p.value("windowName", std::string()),
                             p.value("userGesture", false));
        }
    } else if (method == "Page.loadEventFired") {
        if (auto h = client_ ? client_->GetLoadHandler() : nullptr) h->OnLoadEnd(this, mainFrame_, 200);
    } else if (method == "Page.frameNavigated") {
        const json frame = p.value("frame", json::object());
        if (frame.contains("parentId")) return;
        const std::string unreachable = frame.value("unreachableUrl", std::string());
        mainFrame_->setUrl(unreachable.empty() ? frame.value("url", std::string()) : unreachable);
        if (!unreachable.empty() && frame.value("loaderId", std::string()) != reportedLoader_) {
            reportedLoader_ = frame.value("loaderId", std::string());
            reportLoadError(unreachable, "net::ERR_FAILED");
        }
    } else if (method == "Network.requestWillBeSent") {
        if (p.value("type", std::string()) == "Document" && p.value("frameId", std::string()) == targetId_)
            documentRequests_[p.value("requestId", std::string())] =
                p.value("request", json::object()).value("url", std::string());
    } else if (method == "Network.loadingFinished") {
        documentRequests_.erase(p.value("requestId", std::string()));
    } else if (method == "Network.loadingFailed") {
        auto it = documentRequests_.find(p.value("requestId", std::string()));
        if (it == documentRequests_.end()) return;
        const std::string url = it->second;
        documentRequests_.erase(it);
        reportedLoader_ = p.value("requestId", std::string());
        reportLoadError(url, p.value("errorText", std::string("net::ERR_FAILED")));
    } else if (method == "Fetch.requestPaused") {
        const json req = p.value("request", json::object());
        const std::string url = req.value("url", std::string());
        const std::string fetchId = p.value("requestId", std::string());
        const std::string session = sessionId_;
        CefRefPtr<CefRequest> request =
            new CefRequest(url, req.value("method", std::string("GET")), p.value("resourceType", std::string()));
        CefRefPtr<CefFrame> frame = frameFor(p.value("frameId", std::string()), url);
        if (!url.starts_with("https://local/")) {
            // A file: document. Everything else is not intercepted.
            auto rh = client_ ? client_->GetRequestHandler() : nullptr;
            const bool cancel = rh && rh->OnBeforeBrowse(this, frame, request, false, false);
            if (cancel)
                c.send("Fetch.failRequest", {{"requestId", fetchId}, {"errorReason", "Aborted"}}, session);
            else
                c.send("Fetch.continueRequest", {{"requestId", fetchId}}, session);
            return;
        }
        CefRefPtr<CefBrowser> self = this;
        CefRefPtr<CefClient> client = client_;
        if (!CefPostTask(TID_IO, [self, client, request, frame, fetchId, session] {
                serveLocal(self, client, request, frame, fetchId, session);
            }))
            c.send("Fetch.failRequest", {{"requestId", fetchId}, {"errorReason", "Aborted"}}, session);
    }
}

void BrowserImpl::reportLoadError(const std::string& url, const std::string& errorText) {
    if (auto h = client_ ? client_->GetLoadHandler() : nullptr)
        h->OnLoadError(this, mainFrame_, detail::netErrorCode(errorText), errorText, url);
}

void BrowserImpl::onShimReport(const std::string& payload) {
    const json r = bw::bm::utils::parseJsonOrDiscarded(payload);
    if (!r.is_object()) return;
    const std::string kind = r.value("k", std::string());
    if (kind == "key") {
        auto h = client_ ? client_->GetKeyboardHandler() : nullptr;
        if (!h) return;
        CefKeyEvent e;
        e.type = KEYEVENT_RAWKEYDOWN;
        e.windows_key_code = r.value("code", 0);
        if (r.value("ctrl", false)) e.modifiers |= EVENTFLAG_CONTROL_DOWN;
        if (r.value("shift", false)) e.modifiers |= EVENTFLAG_SHIFT_DOWN;
        if (r.value("alt", false)) e.modifiers |= EVENTFLAG_ALT_DOWN;
        bool shortcut = false;
        h->OnPreKeyEvent(this, e, nullptr, &shortcut);
    } else if (kind == "menu") {
        auto h = client_ ? client_->GetContextMenuHandler() : nullptr;
        if (!h) return;
        CefRefPtr<CefMenuModel> model = new CefMenuModel();
        std::string key;
        for (const auto& id : r.value("model", json::array())) {
            if (!id.is_number_integer()) continue;
            model->AddItem(id.get<int>());
            if (!key.empty()) key += ',';
            key += std::to_string(id.get<int>());
        }
        CefRefPtr<CefContextMenuParams> params = new CefContextMenuParams(
            r.value("x", 0), r.value("y", 0), r.value("editable", false), r.value("selection", std::string()));
        h->OnBeforeContextMenu(this, mainFrame_, params, model);
        // Later menus of the same kind are cancelled (or not) at once, as the handler decided now.
        evaluate("(globalThis.__bmShimMenus ||= {})[" + json(key).dump() +
                 "] = " + (model->GetCount() == 0 ? "true" : "false") + ";");
    } else if (kind == "drag") {
        auto h = client_ ? client_->GetDragHandler() : nullptr;
        if (!h) return;
        std::vector<std::string> names, kinds;
        for (const auto& n : r.value("names", json::array()))
            names.push_back(n.is_string() ? n.get<std::string>() : "");
        for (const auto& k : r.value("kinds", json::array()))
            kinds.push_back(k.is_string() ? k.get<std::string>() : "");
        std::vector<std::string> paths;
        if (dragPaths_.size() == names.size()) paths = dragPaths_;
        CefRefPtr<CefDragData> data = new CefDragData(names, kinds, paths);
        h->OnDragEnter(this, data, DRAG_OPERATION_EVERY);
    }
}

void BrowserImpl::DragTargetDragEnter(CefRefPtr<CefDragData> drag_data, const CefMouseEvent& event,
                                      cef_drag_operations_mask_t allowed_ops) {
    if (sessionId_.empty() || state_ != State::Running || !drag_data) return;
    std::vector<CefString> paths;
    drag_data->GetFilePaths(paths);
    dragPaths_.clear();
    json files = json::array();
    for (const auto& p : paths) {
        dragPaths_.push_back(p.ToString());
        files.push_back(p.ToString());
    }
    json data = {{"items", json::array()}, {"files", files}, {"dragOperationsMask", static_cast<int>(allowed_ops)}};
    runtime()->conn().send("Input.dispatchDragEvent",
                           {{"type", "dragEnter"}, {"x", event.x}, {"y", event.y}, {"data", data}}, sessionId_);
}

void BrowserImpl::CloseBrowser(bool force_close) {
    if (!onUiThread()) {
        CefRefPtr<BrowserImpl> self = this;
        CefPostTask(TID_UI, [self, force_close] { self->CloseBrowser(force_close); });
        return;
    }
    if (state_ == State::Closing || state_ == State::Closed || !runtime()) return;
    state_ = State::Closing;
    CefRefPtr<BrowserImpl> self = this;
    auto& c = runtime()->conn();
    auto after = [self](const DevToolsReply&) { self->doClose(); };
    if (targetId_.empty()) return;  // not created yet: the target's end closes it
    // A page still held for its set-up has no document to ask (Page.close would wait for it).
    if (force_close || sessionId_.empty() || !navigated_) {
        c.send("Target.closeTarget", {{"targetId", targetId_}}, {}, after);
        return;
    }
    // Page.close runs beforeunload; a page without a live document (an error page, say) refuses
    // it and is closed as the target it is.
    c.send("Page.close", json::object(), sessionId_, [self, after](const DevToolsReply& r) {
        if (r.ok || !runtime()) return after(r);
        LOG(debug) << "[bmcef] Page.close of browser " << self->id_ << " failed (" << r.errorText
                   << "); the target is closed.";
        runtime()->conn().send("Target.closeTarget", {{"targetId", self->targetId_}}, {}, after);
    });
}

void BrowserImpl::doClose() {
    if (doCloseCalled_ || state_ == State::Closed) return;
    doCloseCalled_ = true;
    bool handled = false;
    if (auto h = client_ ? client_->GetLifeSpanHandler() : nullptr) handled = h->DoClose(this);
    if (!handled && info_.parent_window) bp::postMessage(info_.parent_window, bp::WM_CLOSE, 0, 0);
}

void BrowserImpl::targetGone() {
    if (state_ == State::Closed) return;
    if (state_ == State::Closing) doClose();
    // Through the queue: the parent's WM_CLOSE, posted first, is handled before OnBeforeClose.
    if (Runtime* rt = runtime()) rt->finishLater(id_);
}

void BrowserImpl::browserProcessGone() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    stopHelper();
    CefRefPtr<BrowserImpl> self = this;
    if (auto h = client_ ? client_->GetLifeSpanHandler() : nullptr) h->OnBeforeClose(this);
    if (Runtime* rt = runtime()) rt->forget(this);
    mainFrame_ = nullptr;  // breaks the frame's tie to us
    client_ = nullptr;
}

// ---------------------------------------------------------------- helper relay

void BrowserImpl::startHelper() {
    Runtime* rt = runtime();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        LOG(error) << "[bmcef] Cannot create the helper's socket.";
        return;
    }
    auto helper = std::make_unique<Helper>();
    helper->socket.reset(sv[0]);
    helper->writer = std::make_unique<detail::SocketWriter>(helper->socket.get());
    UniqueFd theirs(sv[1]);
    auto cmd = CefCommandLine::CreateCommandLine();
    cmd->SetProgram(rt->settings().browser_subprocess_path);
    cmd->AppendSwitchWithValue("type", "renderer");
    cmd->AppendSwitchWithValue("bm-relay-fd", "3");
    // The main frame's id is the target's: the helper tells the page's frame from sub-frames by it.
    cmd->AppendSwitchWithValue("bm-main-frame", targetId_);
    if (auto h = rt->processHandler()) h->OnBeforeChildProcessLaunch(cmd);
    bp::SpawnOptions opt;
    opt.argv.push_back(cmd->GetProgram().ToString());
    for (auto& a : cmd->GetArgv()) opt.argv.push_back(a);
    opt.stdinMode = bp::StdioMode::Null;
    opt.extraFds = {{rt->logFd(), 1}, {rt->logFd(), 2}, {theirs.get(), 3}};
    try {
        helper->process = bp::Process::spawn(opt);
    } catch (const std::exception& e) {
        LOG(error) << "[bmcef] The helper " << opt.argv[0] << " cannot be started: " << e.what();
        return;
    }
    LOG(info) << "[bmcef] Started the helper of browser " << id_ << " (process " << helper->process.pid() << ").";
    helper->readable = detail::makeReadableHandle(helper->socket.get());
    rt->watch(helper->readable.get());
    helper_ = std::move(helper);
    helperDone_ = false;
    const std::chrono::milliseconds readyTimeout(rt->settings().helper_ready_timeout_ms);
    helperDeadline_ = std::chrono::steady_clock::now() + readyTimeout;
    // The time-out needs a wake-up of its own when nothing else happens.
    rt->after(readyTimeout, [rt, id = id_] { rt->navigateWhenReady(id); });
}

void BrowserImpl::serviceHelper() {
    if (!helper_ || helper_->ended) return;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(helper_->socket.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            helper_->splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            while (helper_ && helper_->splitter.hasMessage()) helperMessage(helper_->splitter.take());
            if (!helper_ || helper_->ended) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        helperEnded();
        return;
    }
}

void BrowserImpl::writeToHelper(const json& message) {
    if (!helper_ || helper_->ended) return;
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\0');
    // Queued: a helper that stops reading must not stop this thread.
    if (!helper_->writer->write(text)) helperEnded();
}

void BrowserImpl::helperMessage(const std::string& text) {
    const json m = json::parse(text, nullptr, false);
    if (!m.is_object()) return;
    // The helper's messages are read field by field: one of an unexpected type must not throw.
    const auto methodField = m.find("method");
    const std::string method =
        methodField != m.end() && methodField->is_string() ? methodField->get<std::string>() : std::string();
    if (!m.contains("id")) {
        if (method == "Relay.ready" && !helperDone_) {
            helperDone_ = true;
            maybeNavigate();
        }
        return;
    }
    const json id = m["id"];
    if (!kHelperMethods.count(method)) {
        LOG(warning) << "[bmcef] The helper of browser " << id_ << " asked for " << method << "; refused.";
        writeToHelper({{"id", id}, {"error", {{"code", -32601}, {"message", "'" + method + "' is not allowed"}}}});
        return;
    }
    json params = m.contains("params") ? m["params"] : json::object();
    if (!params.is_object()) {
        writeToHelper({{"id", id}, {"error", {{"code", -32602}, {"message", "params must be an object"}}}});
        return;
    }
    if (const auto name = params.find("name");
        method == "Runtime.addBinding" && name != params.end() && name->is_string())
        helper_->bindings.insert(name->get<std::string>());
    CefRefPtr<BrowserImpl> self = this;
    runtime()->conn().send(method, std::move(params), sessionId_, [self, id](const DevToolsReply& r) {
        if (r.ok)
            self->writeToHelper({{"id", id}, {"result", r.result}});
        else
            self->writeToHelper({{"id", id}, {"error", {{"code", r.errorCode}, {"message", r.errorText}}}});
    });
}

void BrowserImpl::helperEnded() {
    if (!helper_ || helper_->ended) return;
    helper_->ended = true;
    if (Runtime* rt = runtime()) rt->unwatch(helper_->readable.get());
    helper_->readable.reset();
    const auto code = helper_->process.waitFor(std::chrono::seconds(2));
    if (!code) {
        // Without its relay it has nothing left to do; it is not left running.
        helper_->process.terminate(SIGKILL);
        helper_->process.wait();
    }
    LOG(warning) << "[bmcef] The helper of browser " << id_ << " ended"
                 << (code ? " with exit code " + std::to_string(*code) : std::string()) << "; the page goes on.";
    if (!helperDone_) {
        helperDone_ = true;
        maybeNavigate();
    }
}

void BrowserImpl::stopHelper() {
    if (!helper_) return;
    if (!helper_->ended) {
        if (Runtime* rt = runtime()) rt->unwatch(helper_->readable.get());
        helper_->readable.reset();
    }
    helper_->writer.reset();
    helper_->socket.reset();  // its end of the relay: a helper ends on it
    if (!helper_->process.waitFor(std::chrono::seconds(2))) {
        helper_->process.terminate(SIGKILL);
        helper_->process.wait();
    }
    helper_.reset();
}

}  // namespace

// ---------------------------------------------------------------- the calls of the framework

namespace {
std::mutex g_postLock;  // guards the use of g_runtime from other threads
}  // namespace

CefRefPtr<CefTask> CefCreateClosureTask(std::function<void()> fn) { return new ClosureTask(std::move(fn)); }

bool CefPostTask(CefThreadId thread, CefRefPtr<CefTask> task) {
    if (!task) return false;
    auto run = [task] { task->Execute(); };
    if (thread == TID_RENDERER) return detail::postToRenderer(run);
    if (thread == TID_UI) {
        std::lock_guard g(g_postLock);
        if (!g_runtime) return false;
        g_runtime->postUi(run);
        return true;
    }
    std::lock_guard g(g_ioLock);
    return g_ioPoster.post(run);
}

bool CefPostTask(CefThreadId thread, std::function<void()> fn) {
    return CefPostTask(thread, CefCreateClosureTask(std::move(fn)));
}

bool CefCurrentlyOn(CefThreadId thread) {
    if (thread == TID_RENDERER) return detail::onRendererThread();
    const bp::DWORD id = thread == TID_UI ? g_uiThread.load() : g_ioThread.load();
    return id != 0 && bp::getCurrentThreadId() == id;
}

bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                   void* windows_sandbox_info) {
    (void)args;
    (void)windows_sandbox_info;
    if (g_runtime) {
        LOG(error) << "[bmcef] The browser is already initialised.";
        return false;
    }
    g_uiThread = bp::getCurrentThreadId();
    auto rt = std::make_unique<Runtime>(settings, application);
    if (!rt->start()) {
        rt->stop();
        g_uiThread = 0;
        return false;
    }
    {
        std::lock_guard g(g_postLock);
        g_runtime = rt.release();
    }
    if (application) {
        if (auto h = application->GetBrowserProcessHandler()) h->OnContextInitialized();
    }
    return true;
}

void CefShutdown() {
    if (!g_runtime || !onUiThread()) return;
    g_runtime->stop();
    Runtime* rt = nullptr;
    {
        std::lock_guard g(g_postLock);
        rt = std::exchange(g_runtime, nullptr);
    }
    delete rt;
    g_uiThread = 0;
}

int detail::browserProcessGroup() { return g_runtime ? g_runtime->group() : 0; }

void CefDoMessageLoopWork() {
    if (g_runtime && onUiThread()) g_runtime->work();
}

bool CefBrowserHost::CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client, const CefString& url,
                                   const CefBrowserSettings& settings, void* extra_info, void* request_context) {
    (void)settings;
    (void)extra_info;
    (void)request_context;
    if (!client) return false;
    if (!onUiThread()) {
        std::string u = url.ToString();
        return CefPostTask(TID_UI, [windowInfo, client, u] {
            if (g_runtime) g_runtime->createBrowser(windowInfo, client, u);
        });
    }
    if (!g_runtime) return false;
    g_runtime->createBrowser(windowInfo, client, url.ToString());
    return true;
}

// ---- cookies

namespace {

json cookieParam(const CefString& url, const CefCookie& c) {
    json p = {{"name", c.name.ToString()}, {"value", c.value.ToString()}};
    if (!url.empty()) p["url"] = url.ToString();
    if (!c.domain.empty()) p["domain"] = c.domain.ToString();
    if (!c.path.empty()) p["path"] = c.path.ToString();
    if (c.secure) p["secure"] = true;
    if (c.httponly) p["httpOnly"] = true;
    if (c.has_expires) p["expires"] = c.expires;
    return p;
}

CefCookie cookieFrom(const json& j) {
    CefCookie c;
    c.name = j.value("name", std::string());
    c.value = j.value("value", std::string());
    c.domain = j.value("domain", std::string());
    c.path = j.value("path", std::string());
    c.secure = j.value("secure", false) ? 1 : 0;
    c.httponly = j.value("httpOnly", false) ? 1 : 0;
    const bool session = j.value("session", false);
    c.expires = j.value("expires", -1.0);
    c.has_expires = !session && c.expires > 0 ? 1 : 0;
    return c;
}

}  // namespace

CefRefPtr<CefCookieManager> CefCookieManager::GetGlobalManager(CefRefPtr<CefCompletionCallback> callback) {
    if (callback) CefPostTask(TID_UI, [callback] { callback->OnComplete(); });
    return new CefCookieManager();
}

bool CefCookieManager::SetCookie(const CefString& url, const CefCookie& cookie,
                                 CefRefPtr<CefSetCookieCallback> callback) {
    json param = cookieParam(url, cookie);
    return CefPostTask(TID_UI, [param, callback] {
        Runtime* rt = runtime();
        if (!rt) return;
        auto done = [callback](const DevToolsReply& r) {
            if (callback) callback->OnComplete(r.ok && r.result.value("success", true));
        };
        if (auto b = rt->anyBrowser())
            rt->conn().send("Network.setCookie", param, b->sessionId(), done);
        else
            rt->conn().send("Storage.setCookies", {{"cookies", json::array({param})}}, {}, done);
    });
}

bool CefCookieManager::VisitAllCookies(CefRefPtr<CefCookieVisitor> visitor) {
    if (!visitor) return false;
    return CefPostTask(TID_UI, [visitor] {
        Runtime* rt = runtime();
        if (!rt) return;
        rt->conn().send("Storage.getCookies", json::object(), {}, [visitor](const DevToolsReply& r) {
            if (!r.ok) return;
            const json cookies = r.result.value("cookies", json::array());
            const int total = static_cast<int>(cookies.size());
            for (int i = 0; i < total; ++i) {
                const CefCookie c = cookieFrom(cookies[static_cast<std::size_t>(i)]);
                bool remove = false;
                const bool more = visitor->Visit(c, i, total, remove);
                Runtime* now = runtime();
                if (remove && now) {
                    if (auto b = now->anyBrowser())
                        now->conn().send(
                            "Network.deleteCookies",
                            {{"name", c.name.ToString()}, {"domain", c.domain.ToString()}, {"path", c.path.ToString()}},
                            b->sessionId());
                }
                if (!more) break;
            }
        });
    });
}

}  // namespace bw::bmcef
