// The browser process side: Chromium on the DevTools pipe, the UI thread's pump, the IO thread,
// and the framework's calls. Browsers, their helpers, local resources and cookies are in files of
// their own beside this one (RuntimeInternal.h).
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bmcef/BrowserProcess.h"
#include "bmcef/CefApp.h"
#include "bmcef/CefBrowser.h"
#include "bmcef/ChromiumCommandLine.h"
#include "bmcef/DevToolsConnection.h"
#include "bmcef/FdReadiness.h"
#include "bmcef/ProcessGroup.h"
#include "bmcef/RenderThread.h"
#include "bmcef/RuntimeInternal.h"
#include "bmcef/X11Embed.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "common/UniqueFd.h"
#include "platform/Handle.h"
#include "platform/Process.h"
#include "platform/Synch.h"
#include "platform/Win32Error.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bmcef::detail {

namespace fs = std::filesystem;
using bw::bm::utils::UniqueFd;

// Changed only under g_postLock, so that CefPostTask can use it from other threads without its
// being deleted meanwhile.
Runtime* g_runtime = nullptr;
std::mutex g_postLock;
std::atomic<bp::DWORD> g_uiThread{0};
std::atomic<bp::DWORD> g_ioThread{0};
std::mutex g_ioLock;
BW::Winsupport::RunLoopPoster g_ioPoster;

namespace {

// Set from any thread (a signal's) when the program ends: a start gives up its wait for Chromium.
std::atomic<bool> g_startCancelled{false};

// Why the last start failed, in words; empty after a start that succeeded or was given up.
std::mutex g_startFailureLock;
std::string g_startFailure;  // guarded by g_startFailureLock

void setStartFailure(std::string cause) {
    std::lock_guard g(g_startFailureLock);
    g_startFailure = std::move(cause);
}

// The first start and one more.
constexpr int kStartAttempts = 2;
// This and the next value bound an ordinary round of work(), so that a busy page does not keep the
// UI thread from its other duties; the rest waits for the next wake-up.
constexpr std::size_t kMessagesPerWork = 64;
constexpr std::size_t kReadPerWork = 1u << 20;
constexpr auto kCloseWait = std::chrono::seconds(5);

}  // namespace

Runtime* runtime() { return g_runtime; }

bool onUiThread() { return g_uiThread.load() != 0 && bp::getCurrentThreadId() == g_uiThread.load(); }

Runtime::~Runtime() = default;

// Prepares profile, log and command line, starts Chromium with at most two tries, and only then
// hooks the pipe and the exit into the run loop; until then startOnce polls the pipe itself. On
// false a cause is kept for CefInitializeFailure, except after a cancel, and the caller must run
// stop() to clear what was already made.
bool Runtime::start() {
    BM_CHECK_SEQUENCE(uiSequence_);
    loop_ = BW::Winsupport::WinRunLoop::currentOrNull();
    if (!loop_) {
        LOG(error) << "[bmcef] The browser needs the calling thread's run loop; none exists.";
        setStartFailure("the program has no run loop for its browser");
        return false;
    }
    const auto env = detail::currentLaunchEnvironment();

    std::string profile = settings_.cache_path.ToString();
    try {
        if (profile.empty()) {
            // mkdtemp makes the folder with mode 0700 and replaces the six X in place. Only such a
            // folder is recorded in tempProfile_, and so only such a folder is deleted by stop().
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
        setStartFailure(std::string("the browser's profile folder cannot be used: ") + e.what());
        return false;
    }

    if (!settings_.log_file.empty()) {
        const fs::path logPath = settings_.log_file.ToString();
        std::error_code ec;
        if (logPath.has_parent_path()) fs::create_directories(logPath.parent_path(), ec);
        // O_NOFOLLOW refuses a link as the last part of the path, and the mode given here counts
        // only for a new file, so fchmod also narrows an existing one.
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
    std::vector<std::string> argv{cmd->GetProgram().ToString()};
    for (auto& a : cmd->GetArgv()) argv.push_back(a);

    // A first start on a busy machine (cold caches, a new profile) can take long: Chromium gets a
    // generous bound, and one that is still silent or has ended by then is started once more.
    windowed_ = !detail::runsHeadless(env);
    const std::chrono::milliseconds bound = detail::startBound(settings_, env);
    for (int attempt = 1;; ++attempt) {
        // CannotStart returns at once with the cause startOnce recorded. Silent at attempt 1 goes
        // round again; at attempt 2 the limit of 2 is reached and the start fails.
        const StartTry result = startOnce(argv, bound);
        if (result == StartTry::Answered) break;
        if (result == StartTry::CannotStart) return false;
        if (g_startCancelled.load()) {
            LOG(info) << "[bmcef] The browser's start was given up: the program is ending.";
            // Giving up is no failure, so the cause of the stopped try is cleared.
            setStartFailure({});
            return false;
        }
        if (attempt >= kStartAttempts) {
            LOG(error) << "[bmcef] The browser did not start, also when it was started a second time.";
            std::lock_guard g(g_startFailureLock);
            g_startFailure += " (also when it was started a second time)";
            return false;
        }
        LOG(warning) << "[bmcef] The browser is started once more.";
    }
    setStartFailure({});
    // Looked for from now on: a slow start must not use up the search's time.
    if (windowed_)
        detail::withdrawX11Window(
            group_, detail::kHostPageTitle,
            [this](std::chrono::milliseconds delay, std::function<void()> fn) { after(delay, std::move(fn)); });
    conn_->send("Target.setDiscoverTargets", {{"discover", true}});
    conn_->send("Browser.setDownloadBehavior", {{"behavior", "deny"}});

    readable_ = detail::makeReadableHandle(pipe_.get());
    watch(readable_.get());
    // A pidfd becomes readable when the process ends, which shows the end even while a child still
    // holds the pipe open. Where the call fails, the end of the pipe is the only sign.
    exitFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, chromium_.pid(), 0)));
    if (exitFd_) {
        exited_ = detail::makeReadableHandle(exitFd_.get());
        watch(exited_.get());
    }
    // kFinishClose carries the browser id rather than a pointer, so a browser that went before the
    // message arrives is simply not found.
    notifier_ = bp::createWindow([this](bp::HWND, bp::UINT msg, bp::WPARAM w, bp::LPARAM) -> bp::LRESULT {
        if (msg == kFinishClose) finishClose(static_cast<int>(w));
        return 0;
    });
    startIoThread();
    return true;
}

// One try: makes the pipe, spawns Chromium and waits for the replies to two commands. Answered
// leaves conn_, pipe_ and group_ in use; Silent means that no good answer came and that whatever
// was spawned has been ended; CannotStart means that there is no process.
Runtime::StartTry Runtime::startOnce(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
    BM_CHECK_SEQUENCE(uiSequence_);
    // What a try before this one left.
    conn_.reset();
    // The connection's write function holds a plain pointer to the writer, and the writer was made
    // on the pipe's descriptor, so the three go in this order.
    writer_.reset();
    pipe_.reset();
    group_ = 0;
    if (g_startCancelled.load()) return StartTry::Silent;

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        LOG(error) << "[bmcef] Cannot create the browser's pipe.";
        setStartFailure("the browser's pipe cannot be made");
        return StartTry::CannotStart;
    }
    pipe_.reset(sv[0]);
    UniqueFd theirs(sv[1]);

    bp::SpawnOptions opt;
    opt.argv = argv;
    opt.searchPath = true;
    opt.stdinMode = bp::StdioMode::Null;
    opt.stdoutMode = bp::StdioMode::Null;
    // With its debugging pipe Chromium reads commands from descriptor 3 and writes answers to 4; a
    // socket carries both directions, so one end serves as both.
    opt.extraFds = {{logFd_.get(), 2}, {theirs.get(), 3}, {theirs.get(), 4}};
    opt.newProcessGroup = true;
    try {
        chromium_ = bp::Process::spawn(opt);
    } catch (const bp::Win32Error& e) {
        LOG(error) << "[bmcef] The browser " << opt.argv[0] << " cannot be started: " << e.what();
        setStartFailure(e.code() == bp::ERROR_FILE_NOT_FOUND || e.code() == bp::ERROR_PATH_NOT_FOUND
                            ? (opt.argv[0].find('/') != std::string::npos
                                   ? "no browser was found at " + opt.argv[0]
                                   : "no browser was found (" + opt.argv[0] + " is not installed)")
                            : "the browser " + opt.argv[0] + " cannot be run: " + e.what());
        return StartTry::CannotStart;
    } catch (const std::exception& e) {
        LOG(error) << "[bmcef] The browser " << opt.argv[0] << " cannot be started: " << e.what();
        setStartFailure("the browser " + opt.argv[0] + " cannot be run: " + e.what());
        return StartTry::CannotStart;
    }
    group_ = chromium_.pid();
    // With our copy of the child's end open, the pipe would not report its end after Chromium is
    // gone.
    theirs.reset();
    LOG(info) << "[bmcef] Started the browser " << opt.argv[0] << " (process " << group_ << ").";

    // Writes never wait for Chromium on this thread: a browser that stops reading must not stop
    // the program's main thread.
    writer_ = std::make_unique<detail::SocketWriter>(pipe_.get());
    conn_ = std::make_unique<DevToolsConnection>(
        [writer = writer_.get()](std::string_view d) { return writer->write(d); },
        [this](const std::string& m, const json& p, const std::string& s) { onEvent(m, p, s); });

    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool versionDone = false;
    bool ok = false;
    // The reply handlers write to this call's locals, so it returns only when both replies have
    // come or the connection has been closed.
    const auto vid = conn_->send("Browser.getVersion", json::object(), {}, [&](const DevToolsReply& r) {
        BM_CHECK_SEQUENCE(uiSequence_);
        versionDone = true;
        ok = r.ok;
        if (r.ok) userAgent_ = r.result.value("userAgent", std::string());
    });
    bool attachDone = false;
    // New targets are attached on their own and wait before running script until
    // Runtime.runIfWaitingForDebugger; flatten puts a session id on their messages instead of
    // wrapping them. onAttached relies on both.
    const auto aid =
        conn_->send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                    {}, [&](const DevToolsReply& r) {
                        attachDone = true;
                        ok = ok && r.ok;
                    });
    if (waitForReply(vid, versionDone, deadline) && waitForReply(aid, attachDone, deadline) && ok)
        return StartTry::Answered;
    if (g_startCancelled.load())
        LOG(info) << "[bmcef] The browser's start is given up; it is stopped.";
    else if (const auto code = chromium_.waitFor(std::chrono::milliseconds(0))) {
        LOG(error) << "[bmcef] The browser ended with " << *code << " before it answered on its pipe.";
        const auto signal = chromium_.endSignal();
        setStartFailure(signal ? "the browser was ended by signal " + std::to_string(*signal) + " before it answered"
                               : "the browser ended with code " + std::to_string(*code) + " before it answered");
    } else {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
        LOG(error) << "[bmcef] The browser did not answer on its pipe within " << seconds << " s; it is stopped.";
        setStartFailure("the browser did not answer within " + std::to_string(seconds) + " s");
    }
    conn_->close("The browser did not start");
    // Nothing asked it to close: it is not waited for.
    detail::endProcessGroup(chromium_, group_, std::chrono::milliseconds(0));
    group_ = 0;  // its number may be another's now
    return StartTry::Silent;
}

// Runs the connection by hand until a reply handler sets done. False on the deadline, a cancel, a
// poll error, or the end of the pipe or process without the reply.
bool Runtime::waitForReply(std::int64_t, bool& done, std::chrono::steady_clock::time_point deadline) {
    while (!done) {
        while (conn_->dispatchOne()) {
            if (done) return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || g_startCancelled.load()) return false;
        pollfd p{pipe_.get(), POLLIN, 0};
        // Slices of at most 100 ms, so that a cancel from another thread and an ended process are
        // noticed: 250 ms left gives waits of 100, 100 and 50.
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

// Many calls between two rounds of work() post one message. A failed post clears the flag, or no
// later call would try again.
void Runtime::wake() {
    if (!wakePosted_.exchange(true)) {
        if (!bp::postThreadMessage(g_uiThread.load(), kPumpMessage, 0, 0)) wakePosted_ = false;
    }
}

void Runtime::postUi(std::function<void()> fn) {
    {
        bw::MutexLock g(tasksLock_);
        tasks_.push_back(std::move(fn));
    }
    wake();
}

// One round of the pump: pipe, events, helpers, posted tasks. Whatever remains triggers another
// wake-up instead of a further round here, so the thread's loop gets its turn in between.
void Runtime::work() {
    BM_CHECK_SEQUENCE(uiSequence_);
    if (inWork_) return;  // a call-back that pumps again
    inWork_ = true;
    // Cleared before anything is looked at, so that a wake() during the round posts a new message
    // instead of being swallowed.
    wakePosted_ = false;
    bool ended = false;
    // The exit is checked before the pipe is read: what Chromium wrote before ending is then
    // already there for the read.
    if (!gone_ && exitFd_) {
        pollfd p{exitFd_.get(), POLLIN, 0};
        ended = ::poll(&p, 1, 0) > 0;
    }
    if (!gone_) {
        bool open = readPipe(kReadPerWork);
        if (!open || ended) {
            // Replies and events that came before the end still count.
            do {
                // Alternates between handling messages and reading, until the pipe is at its end
                // or a read brings no message.
                while (conn_->dispatchOne()) {}
            } while (open && (open = readPipe(kReadPerWork)) && conn_->hasMessage());
            chromiumGone();
        }
    }
    // With 150 messages waiting and none arriving, three rounds take 64, 64 and 22.
    for (std::size_t i = 0; i < kMessagesPerWork && conn_->dispatchOne(); ++i) {}
    // A copy with references, so that a browser removed from the map during a helper's work does
    // not upset the loop.
    std::vector<CefRefPtr<BrowserImpl>> live;
    for (auto& [id, b] : browsers_) live.push_back(b);
    for (auto& b : live) b->serviceHelper();
    std::deque<std::function<void()>> tasks;
    {
        bw::MutexLock g(tasksLock_);
        // Swapped out so that the tasks run without the lock: a task may call postUi, and what it
        // adds waits for the next round.
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    bool left = conn_->hasMessage();
    {
        bw::MutexLock g(tasksLock_);
        left = left || !tasks_.empty();
    }
    inWork_ = false;
    if (left) {
        if (auto h = processHandler()) h->OnScheduleMessagePumpWork(0);
        wake();
    }
}

// A session id names the page an event belongs to and routes it to that browser; without one it
// concerns targets as a whole. Events of unknown sessions are dropped.
void Runtime::onEvent(const std::string& method, const json& params, const std::string& session) {
    BM_CHECK_SEQUENCE(uiSequence_);
    if (!session.empty()) {
        auto it = bySession_.find(session);
        if (it == bySession_.end()) return;
        auto b = browsers_.find(it->second);
        if (b != browsers_.end()) {
            // A forget() during the event would drop the map's reference; this one keeps the
            // browser alive until the call returns.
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
            // With the session cleared, createBrowser puts later browsers on the waiting list, and
            // hostLate gives them tabs if no new host page comes.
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

// Decides whose a new page is, in this order: a target already known, the host page, a window the
// host opened, a page to be kept until pending creations are settled, and otherwise a popup to
// close.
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
    // The reply to Target.createTarget came first and has recorded the target; for the opposite
    // order createTab finds the page in stash_.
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
        // The event carries no browser id, so windows are matched to requests first in, first out.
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

// Ties a page to its browser in both maps before attached() runs. If the browser has gone
// meanwhile, the page has no owner and is closed.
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

// Once no creation is pending, no createTab reply can still claim a stashed page, so each is
// treated as a popup.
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
        // Must precede the resume, or the page's first requests could go out.
        conn_->send("Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}}})}}, session);
        conn_->send("Runtime.runIfWaitingForDebugger", json::object(), session);
    }
    conn_->send("Target.closeTarget", {{"targetId", target}});
}

// Registers the browser and returns its id at once; the page follows later. Headless it gets a
// tab, windowed a window opened by the host page, waiting for that page if it is not there yet.
int Runtime::createBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client, const std::string& url) {
    BM_CHECK_SEQUENCE(uiSequence_);
    const int id = nextBrowserId_++;
    CefRefPtr<BrowserImpl> b = new BrowserImpl(id, info, client, url);
    browsers_[id] = b;
    // While this is above zero, onAttached stashes pages it cannot place instead of closing them.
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

// Runs fn once on the UI thread. A delay of 5 ms becomes -50000; 0 is raised to 1 unit, since the
// minus sign is what makes the time relative. Without a timer or a loop the call is logged and
// dropped.
void Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    BM_CHECK_SEQUENCE(uiSequence_);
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
        BM_CHECK_SEQUENCE(uiSequence_);
        // The timer is fully taken down before run is called, which may itself call after() and
        // change timers_.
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
    BM_CHECK_SEQUENCE(uiSequence_);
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
    // At least 100 each way: bounds of 0 x 0 ask for 100 x 100, and 1280 x 60 for 1280 x 100.
    const int width = std::max(r.width, 100), height = std::max(r.height, 100);
    // Queued before the request, because the new page can attach before the reply is handled.
    windowOpens_.push_back(id);
    const std::string open = "window.open('about:blank', '', 'popup,noopener,width=" + std::to_string(width) +
                             ",height=" + std::to_string(height) + "'), 0";
    conn_->send("Runtime.evaluate", {{"expression", open}, {"userGesture", true}}, hostSession_,
                [this, id](const DevToolsReply& r) {
                    BM_CHECK_SEQUENCE(uiSequence_);
                    if (r.ok && !r.result.contains("exceptionDetails")) return;
                    auto waiting = std::find(windowOpens_.begin(), windowOpens_.end(), id);
                    // Not found means that onAttached has already claimed a page for it; otherwise
                    // the id is taken out, or the next window would be matched to it.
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
        BM_CHECK_SEQUENCE(uiSequence_);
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

CefRefPtr<BrowserImpl> Runtime::anyBrowser() {
    BM_CHECK_SEQUENCE(uiSequence_);
    for (auto& [id, b] : browsers_) {
        if (b->state() == BrowserImpl::State::Running && !b->sessionId().empty()) return b;
    }
    return nullptr;
}

std::string Runtime::userAgent() {
    BM_CHECK_SEQUENCE(uiSequence_);
    return userAgent_;
}

void Runtime::watch(bp::HANDLE h) {
    loop_->addHandle(h, [this](bp::HANDLE handle, bool) {
        // Settles the handle and posts a wake-up; work() does the reading, outside this call-back.
        settleReadable(handle);
        wake();
    });
}

void Runtime::unwatch(bp::HANDLE h) {
    if (loop_) loop_->removeHandle(h);
}

void Runtime::finishClose(int id) {
    BM_CHECK_SEQUENCE(uiSequence_);
    auto it = browsers_.find(id);
    if (it == browsers_.end()) return;
    CefRefPtr<BrowserImpl> keep = it->second;
    keep->browserProcessGone();
}

void Runtime::navigateWhenReady(int id) {
    BM_CHECK_SEQUENCE(uiSequence_);
    auto it = browsers_.find(id);
    if (it != browsers_.end()) it->second->maybeNavigate();
}

void Runtime::forget(BrowserImpl* b) {
    BM_CHECK_SEQUENCE(uiSequence_);
    CefRefPtr<BrowserImpl> keep = b;
    byTarget_.erase(b->targetId());
    bySession_.erase(b->sessionId());
    browsers_.erase(b->GetIdentifier());
}

namespace {

// Chromium's end in words: its signal or its exit code.
std::string describeEnd(bp::Process& chromium) {
    // Its pipe may close a moment before the process is gone.
    const auto code = chromium.waitFor(kCloseWait);
    if (!code) return "its pipe closed while it still runs";
    if (const auto signal = chromium.endSignal()) {
        // The name comes without SIG and is null for an unknown number: 9 gives "killed by signal
        // 9 (SIGKILL)".
        const char* name = ::sigabbrev_np(*signal);
        return "killed by signal " + std::to_string(*signal) + " (SIG" + (name ? name : "?") + ")";
    }
    return "exit code " + std::to_string(*code);
}

}  // namespace

// Acts once, when the pipe or the process has ended. An end that stop() did not ask for is logged
// and reported to the application before the browsers are told.
void Runtime::chromiumGone() {
    if (gone_) return;
    gone_ = true;
    if (stopping_) {
        LOG(info) << "[bmcef] The browser process ended.";
    } else {
        const std::string how = describeEnd(chromium_);
        LOG(error) << "[bmcef] The browser process (" << group_ << ") ended unasked: " << how << ".";
        if (auto h = processHandler()) h->OnBrowserProcessEnded(how);
    }
    // A pipe at its end and an ended process stay readable, and would wake the loop again and
    // again.
    if (readable_) {
        unwatch(readable_.get());
        readable_.reset();
    }
    if (exited_) {
        unwatch(exited_.get());
        exited_.reset();
    }
    conn_->close("The browser process ended");
    // A copy, so that a forget() on the way does not upset the loop; it also holds references to
    // the browsers.
    auto browsers = browsers_;
    for (auto& [id, b] : browsers) b->browserProcessGone();
}

// Returns only when the thread's poster and id are set, so that tasks for it can be posted from
// then on; ready is a local that the thread uses until then.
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
        // Posted, because the quit message goes to the thread that calls. The lock is released
        // before join(): the IO thread takes it to clear g_ioPoster, and would otherwise hang.
        g_ioPoster.post([] { bp::postQuitMessage(0); });
    }
    io_.join();
}

void Runtime::killGroup() {
    if (group_ <= 0) return;
    detail::endProcessGroup(chromium_, group_, kCloseWait);
}

// Also serves a start that failed half-way, so parts that may not exist are checked first.
// Chromium is asked to close, given its time and then ended by signals; the temporary profile goes
// last, after the process group has been dealt with.
void Runtime::stop() {
    BM_CHECK_SEQUENCE(uiSequence_);
    stopping_ = true;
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
    // Browser.close has kCloseWait, 5 s, to take effect here before signals follow. The writer is
    // kept until after this, since it may still hold that request.
    killGroup();
    writer_.reset();  // nothing is left to read what it holds
    stopIoThread();
    // Tasks that never ran are dropped with their references.
    {
        bw::MutexLock g(tasksLock_);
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

}  // namespace bw::bmcef::detail

namespace bw::bmcef {

// The calls of the framework.

namespace {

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

}  // namespace

namespace bp = bw::platform;
using detail::g_ioLock;
using detail::g_ioPoster;
using detail::g_ioThread;
using detail::g_postLock;
using detail::g_runtime;
using detail::g_uiThread;
using detail::onUiThread;
using detail::Runtime;

CefRefPtr<CefTask> CefCreateClosureTask(std::function<void()> fn) { return new ClosureTask(std::move(fn)); }

bool CefPostTask(CefThreadId thread, CefRefPtr<CefTask> task) {
    if (!task) return false;
    auto run = [task] { task->Execute(); };
    if (thread == TID_RENDERER) return detail::postToRenderer(run);
    if (thread == TID_UI) {
        // Held during postUi, so that CefShutdown cannot delete the runtime in the middle of it.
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

// Makes the calling thread the UI thread and returns once Chromium has answered or the start has
// failed. OnContextInitialized is called last, with g_runtime set, so that it can create browsers.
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

// Only sets a flag, so it may come from a thread other than the UI thread; the start notices it
// between its short waits.
void CefCancelInitialize() { detail::g_startCancelled.store(true); }

std::string CefInitializeFailure() {
    std::lock_guard g(detail::g_startFailureLock);
    return detail::g_startFailure;
}

void CefShutdown() {
    // Cleared even without a runtime, so that a cancel does not carry over to a later
    // CefInitialize.
    detail::g_startCancelled.store(false);
    if (!g_runtime || !onUiThread()) return;
    // stop() runs with g_runtime still set, since call-backs during it may use it; the pointer is
    // then withdrawn under the lock and deleted outside it.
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

// Off the UI thread the work is posted, and true then means only that it was queued; the lambda
// looks at g_runtime again, as a shutdown may come first.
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

}  // namespace bw::bmcef
