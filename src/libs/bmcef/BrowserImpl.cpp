// Browsers and their frames: a page's set-up, its events turned into the client's handlers, and
// its close.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bmcef/ChromiumCommandLine.h"
#include "bmcef/NetErrors.h"
#include "bmcef/PageShim.h"
#include "bmcef/RuntimeInternal.h"
#include "bmcef/X11Embed.h"
#include "bmcore/logging/Log.h"
#include "common/JsonParse.h"
#include "platform/Synch.h"

namespace bw::bmcef::detail {

// Frames.

CefString FrameImpl::GetURL() { return url_; }

// Goes through the browser's own loadUrl, so an address given before the first load is kept as the
// page to start with. On a frame other than the main one, or one without a browser, the call does
// nothing.
void FrameImpl::LoadURL(const CefString& url) {
    if (main_ && browser_) browser_->loadUrl(url.ToString());
}

// The script's name and first line are dropped: evaluate() sends the bare code, so the page's
// error messages cannot refer to them.
void FrameImpl::ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) {
    (void)script_url;
    (void)start_line;
    if (main_ && browser_) browser_->evaluate(code.ToString());
}

CefRefPtr<CefBrowser> FrameImpl::GetBrowser() { return browser_; }

// Browsers.

void BrowserImpl::attached(const std::string& sessionId) {
    sessionId_ = sessionId;
    // Read before the state changes: a browser closed early must stay Closing, yet its client
    // still gets OnAfterCreated.
    const bool closing = state_ == State::Closing;
    if (!closing) state_ = State::SettingUp;
    // The client may call back into this browser from here. A LoadURL just stores its address, as
    // setupDone_ is not yet set, and a CloseBrowser moves the state to Closing, which is why the
    // state is looked at again below.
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

// Sends the set-up commands one after another without waiting for each. The first load then
// depends on up to three things: the reply to the last command, the helper and the embedding of
// the window. maybeNavigate() checks all three.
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
    // Skipped while the browser's own agent is unknown, since the override replaces the whole
    // string and the product alone would be left.
    if (const std::string agent = rt->userAgent(); !rt->settings().user_agent_product.empty() && !agent.empty()) {
        // The application's product follows the browser's own agent, which sites still recognise.
        const std::string ua = agent + " " + rt->settings().user_agent_product.ToString();
        c.send("Network.setUserAgentOverride", {{"userAgent", ua}}, s);
    }
    // The binding is what the shim calls to report to us; its calls come back as
    // Runtime.bindingCalled and end in onShimReport.
    c.send("Runtime.addBinding", {{"name", detail::kShimBinding}}, s);
    CefRefPtr<BrowserImpl> self = this;
    // The reply's identifier is kept because SetBlockedKeys needs it to take this script out
    // again. The captured reference keeps the browser alive until the reply has come.
    c.send("Page.addScriptToEvaluateOnNewDocument", {{"source", detail::pageShimSource(blocked_)}}, s,
           [self](const DevToolsReply& r) {
               if (r.ok) self->shimScriptId_ = r.result.value("identifier", std::string());
           });
    c.send("Page.setLifecycleEventsEnabled", {{"enabled", false}}, s, [self](const DevToolsReply&) {
        // Answered once the page's renderer runs: the first load waits for it, so that what was
        // set up above is in place before the page's first script.
        LOG(debug) << "[bmcef] The page of browser " << self->id_ << " is set up.";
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
        // The target's id makes the title different for each browser, so two that open at the same
        // time do not find each other's window.
        const std::string marker = "bm-embed-" + targetId_;
        c.send("Runtime.evaluate", {{"expression", "document.title = " + json(marker).dump()}}, s);
        // The callbacks look the runtime up each time they run, as it may have ended by then. The
        // second one carries the browser's id, not a reference, and goes through the UI thread's
        // queue, so a pending search does not keep a closed browser alive.
        detail::startX11Embedding(
            embedding_, marker,
            [](std::chrono::milliseconds delay, std::function<void()> fn) {
                if (Runtime* rt = runtime()) rt->after(delay, std::move(fn));
            },
            [id = id_] {
                CefPostTask(TID_UI, [id] {
                    if (Runtime* rt = runtime()) rt->navigateWhenReady(id);
                });
            });
    }
}

// May be called at any time and as often as wanted: it returns until every condition for the first
// load holds, and navigated_ lets it through once.
void BrowserImpl::maybeNavigate() {
    if (navigated_ || !setupDone_ || state_ != State::SettingUp || startUrl_.empty()) return;
    // A helper that is not ready holds the page back until the deadline. Nothing is timed here:
    // once the deadline has passed, it takes another call to start the load.
    if (!helperDone_ && std::chrono::steady_clock::now() < helperDeadline_) return;
    // done says that the search for the window has ended, not that it succeeded. Without a child
    // the page still loads, in a window of its own.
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
    // Must be set before loadUrl() below, which would otherwise store the address as a pending
    // first load again and send nothing.
    navigated_ = true;
    state_ = State::Running;
    LOG(debug) << "[bmcef] Browser " << id_ << " loads its first page.";
    auto& c = runtime()->conn();
    // Lets go of a page held at its start for the set-up; it comes after the set-up commands, so
    // they are in force when the page runs.
    c.send("Runtime.runIfWaitingForDebugger", json::object(), sessionId_);
    loadUrl(startUrl_);
}

void BrowserImpl::loadUrl(const std::string& url) {
    // Until the first load the last address wins: of two calls made during the set-up, just the
    // second one's page is loaded.
    if (!navigated_ && state_ != State::Closed && state_ != State::Closing) {
        // Before the first load: it becomes the first load, once the page is set up.
        startUrl_ = url;
        // Without a session there is nothing to try yet; the set-up that follows attached() picks
        // the address up.
        if (!sessionId_.empty()) maybeNavigate();
        return;
    }
    if (sessionId_.empty() || state_ == State::Closed) return;
    runtime()->conn().send("Page.navigate", {{"url", url}}, sessionId_);
}

void BrowserImpl::evaluate(const std::string& code) {
    // Code given before the page is attached is dropped, not queued. No reply is asked for either,
    // so results and exceptions of the script go unseen.
    if (sessionId_.empty() || state_ == State::Closed) return;
    // The application's own script acts as the user would (a link it clicks may open a window).
    runtime()->conn().send("Runtime.evaluate", {{"expression", code}, {"userGesture", true}}, sessionId_);
}

// The table is brought to kKeyTableSize entries: a shorter one is filled up with unblocked keys, a
// longer one is cut. It can be set before the page exists.
void BrowserImpl::SetBlockedKeys(const std::vector<bool>& table) {
    blocked_ = table;
    blocked_.resize(detail::kKeyTableSize, false);
    if (sessionId_.empty()) return;  // the set-up puts it in the script
    auto& c = runtime()->conn();
    // The old script is taken out first, or later documents would run both, one of them with the
    // old table.
    if (!shimScriptId_.empty())
        c.send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", shimScriptId_}}, sessionId_);
    CefRefPtr<BrowserImpl> self = this;
    c.send("Page.addScriptToEvaluateOnNewDocument", {{"source", detail::pageShimSource(blocked_)}}, sessionId_,
           [self](const DevToolsReply& r) {
               if (r.ok) self->shimScriptId_ = r.result.value("identifier", std::string());
           });
    // A registered script runs in documents created from now on; the one already open has to be
    // told separately.
    evaluate(detail::pageShimKeyUpdate(blocked_));
}

void BrowserImpl::onEvent(const std::string& method, const json& p) {
    auto& c = runtime()->conn();
    // The helper gets a copy of the events it follows, and our own handling below still takes
    // place. Calls of a binding are passed on if the helper asked for that name, which keeps the
    // shim's reports out unless it did.
    if (helper_ && !helper_->ended && kHelperEvents.count(method)) {
        if (method != "Runtime.bindingCalled" || helper_->bindings.count(p.value("name", std::string())))
            writeToHelper({{"method", method}, {"params", p}});
    }
    if (method == "Runtime.consoleAPICalled") {
        auto h = client_ ? client_->GetDisplayHandler() : nullptr;
        if (!h) return;
        std::string text;
        // Arguments are joined by spaces, strings without quotes and objects by their description:
        // console.log("n", 5, {}) gives "n 5 Object". A value with neither, such as undefined,
        // shows its type.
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
        // Confirm and prompt are answered as cancelled. A beforeunload is accepted, which lets the
        // page go, so a Page.close or a navigation is not held up.
        c.send("Page.handleJavaScriptDialog", {{"accept", type == "alert" || type == "beforeunload"}}, sessionId_);
    } else if (method == "Page.windowOpen") {
        if (auto h = client_ ? client_->GetLifeSpanHandler() : nullptr) {
            h->OnBeforePopup(this, mainFrame_, p.value("url", std::string()), p.value("windowName", std::string()),
                             p.value("userGesture", false));
        }
    } else if (method == "Page.loadEventFired") {
        // The load event carries no HTTP status; 200 is a constant, also for a page the server
        // answered with an error.
        if (auto h = client_ ? client_->GetLoadHandler() : nullptr) h->OnLoadEnd(this, mainFrame_, 200);
    } else if (method == "Page.frameNavigated") {
        const json frame = p.value("frame", json::object());
        if (frame.contains("parentId")) return;
        const std::string unreachable = frame.value("unreachableUrl", std::string());
        // For an error page the frame's own address is that of the error page; the client is shown
        // the one that could not be reached.
        mainFrame_->setUrl(unreachable.empty() ? frame.value("url", std::string()) : unreachable);
        // A failed document can show up twice, as Network.loadingFailed and as the error page's
        // navigation. Its request id equals the loader id, so a failure already reported there is
        // skipped here; one not seen there is reported with the general error.
        if (!unreachable.empty() && frame.value("loaderId", std::string()) != reportedLoader_) {
            reportedLoader_ = frame.value("loaderId", std::string());
            reportLoadError(unreachable, "net::ERR_FAILED");
        }
    } else if (method == "Network.requestWillBeSent") {
        // A page's main frame has the same id as its target, so documents of sub-frames are left
        // out. A redirect comes again under the same request id and overwrites the address, so a
        // failure names the last one.
        if (p.value("type", std::string()) == "Document" && p.value("frameId", std::string()) == targetId_)
            documentRequests_[p.value("requestId", std::string())] =
                p.value("request", json::object()).value("url", std::string());
    } else if (method == "Network.loadingFinished") {
        documentRequests_.erase(p.value("requestId", std::string()));
    } else if (method == "Network.loadingFailed") {
        auto it = documentRequests_.find(p.value("requestId", std::string()));
        // Failed images, scripts and sub-frames are not in the map and are not reported as load
        // errors.
        if (it == documentRequests_.end()) return;
        // Copied, as erasing the entry destroys the string.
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
            // True from the client cancels the navigation; without a request handler it goes on.
            const bool cancel = rh && rh->OnBeforeBrowse(this, frame, request, false, false);
            if (cancel)
                c.send("Fetch.failRequest", {{"requestId", fetchId}, {"errorReason", "Aborted"}}, session);
            else
                c.send("Fetch.continueRequest", {{"requestId", fetchId}}, session);
            return;
        }
        CefRefPtr<CefBrowser> self = this;
        CefRefPtr<CefClient> client = client_;
        // The task holds its own references to the browser and the client, since
        // browserProcessGone() may clear client_ before it runs. If it cannot be queued, the
        // request is failed here, as it would otherwise stay paused.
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
    // A payload that is not a JSON object is dropped, as is one of an unknown kind; missing fields
    // take the defaults given below.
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
        // The client is told of the key, but neither its return value nor shortcut is read: the
        // keys to block are those in the table given to the shim.
        h->OnPreKeyEvent(this, e, nullptr, &shortcut);
    } else if (kind == "menu") {
        auto h = client_ ? client_->GetContextMenuHandler() : nullptr;
        if (!h) return;
        CefRefPtr<CefMenuModel> model = new CefMenuModel();
        std::string key;
        // The key is the list of item ids in their order: 100 and 101 give "100,101". Entries that
        // are not integers are left out of both the model and the key.
        for (const auto& id : r.value("model", json::array())) {
            if (!id.is_number_integer()) continue;
            model->AddItem(id.get<int>());
            if (!key.empty()) key += ',';
            key += std::to_string(id.get<int>());
        }
        CefRefPtr<CefContextMenuParams> params = new CefContextMenuParams(
            r.value("x", 0), r.value("y", 0), r.value("editable", false), r.value("selection", std::string()));
        // The handler edits the model in place; if it leaves no items, the menu counts as
        // cancelled and true is stored under the key.
        h->OnBeforeContextMenu(this, mainFrame_, params, model);
        // Later menus of the same kind are cancelled (or not) at once, as the handler decided now.
        evaluate("(globalThis.__bmShimMenus ||= {})[" + json(key).dump() +
                 "] = " + (model->GetCount() == 0 ? "true" : "false") + ";");
    } else if (kind == "drag") {
        auto h = client_ ? client_->GetDragHandler() : nullptr;
        if (!h) return;
        std::vector<std::string> names, kinds;
        // An entry that is not a string becomes an empty one and is not skipped, so that names and
        // kinds stay matched by index.
        for (const auto& n : r.value("names", json::array()))
            names.push_back(n.is_string() ? n.get<std::string>() : "");
        for (const auto& k : r.value("kinds", json::array()))
            kinds.push_back(k.is_string() ? k.get<std::string>() : "");
        std::vector<std::string> paths;
        // The page reports names without paths. The paths of the last DragTargetDragEnter are
        // added if the counts agree: two paths and two names are taken together, while two paths
        // and three names leave the paths empty.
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
    // Filled before the event is sent, because the shim's "drag" report that follows from it reads
    // these paths in onShimReport.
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
    // The state is changed on the UI thread, so a call from another thread is queued there with a
    // reference that keeps the browser alive.
    if (!onUiThread()) {
        CefRefPtr<BrowserImpl> self = this;
        CefPostTask(TID_UI, [self, force_close] { self->CloseBrowser(force_close); });
        return;
    }
    // The first call decides how the browser closes: a later one, even with force_close, does
    // nothing.
    if (state_ == State::Closing || state_ == State::Closed || !runtime()) return;
    state_ = State::Closing;
    CefRefPtr<BrowserImpl> self = this;
    auto& c = runtime()->conn();
    auto after = [self](const DevToolsReply&) { self->doClose(); };
    // attached() finds the state Closing and asks for the target's end then.
    if (targetId_.empty()) return;  // not created yet: the target's end closes it
    // A page still held for its set-up has no document to ask (Page.close would wait for it).
    if (force_close || sessionId_.empty() || !navigated_) {
        // Sent without a session, as it is the browser that closes a target, not the page.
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
    // Several paths lead here, the replies to the close commands and targetGone() among them; the
    // flag makes sure that the client's DoClose is called once.
    if (doCloseCalled_ || state_ == State::Closed) return;
    doCloseCalled_ = true;
    bool handled = false;
    if (auto h = client_ ? client_->GetLifeSpanHandler() : nullptr) handled = h->DoClose(this);
    // A client that returns true from DoClose closes the parent window itself; otherwise, or
    // without a handler, the parent is asked to close.
    if (!handled && info_.parent_window) bp::postMessage(info_.parent_window, bp::WM_CLOSE, 0, 0);
}

void BrowserImpl::targetGone() {
    if (state_ == State::Closed) return;
    // The target may end before the reply to the close command comes, so DoClose is made up for
    // here. A page that ended without CloseBrowser goes straight to its finish.
    if (state_ == State::Closing) doClose();
    // Through the queue: the parent's WM_CLOSE, posted first, is handled before OnBeforeClose.
    if (Runtime* rt = runtime()) rt->finishLater(id_);
}

void BrowserImpl::browserProcessGone() {
    if (state_ == State::Closed) return;
    // Set before the client is called, so that a CloseBrowser, LoadURL or script from
    // OnBeforeClose finds a closed browser and does nothing.
    state_ = State::Closed;
    stopHelper();
    // forget() and the resets below may drop the last other references; this one keeps the object
    // alive to the end of the method.
    CefRefPtr<BrowserImpl> self = this;
    if (auto h = client_ ? client_->GetLifeSpanHandler() : nullptr) h->OnBeforeClose(this);
    if (Runtime* rt = runtime()) rt->forget(this);
    mainFrame_ = nullptr;  // breaks the frame's tie to us
    // Let go last, since OnBeforeClose above is still reached through it.
    client_ = nullptr;
}

}  // namespace bw::bmcef::detail
