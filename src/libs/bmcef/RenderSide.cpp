// The render process of a helper: a run loop over the relay to the browser's page.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bmcef/CefRender.h"
#include "bmcef/DevToolsConnection.h"
#include "bmcef/FdReadiness.h"
#include "bmcef/RenderThread.h"
#include "bmcore/logging/Log.h"
#include "platform/Handle.h"
#include "platform/MessageQueue.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bmcef {

CefRefPtr<CefRenderProcessHandler> CefApp::GetRenderProcessHandler() { return nullptr; }

namespace {

struct RenderExtension {
    std::string name;
    std::string code;
    CefRefPtr<CefV8Handler> handler;
};

std::mutex g_renderLock;  // guards the poster and the extension list
BW::Winsupport::RunLoopPoster g_renderPoster;
std::atomic<bw::platform::DWORD> g_renderThread{0};
// True only during OnWebKitInitialized; CefRegisterExtension refuses at other times, because run()
// copies the list right afterwards.
bool g_renderRegistering = false;
std::vector<RenderExtension> g_renderExtensions;

class RenderProcess;

// A frame as seen from one context: scripts go to the context whose id it holds. The owner pointer
// is not counted; forget() clears it, and LoadURL and ExecuteJavaScript then do nothing.
class RenderFrameImpl : public CefFrame {
public:
    RenderFrameImpl(RenderProcess* owner, CefRefPtr<CefBrowser> browser, bool main, std::string url, int contextId)
            : owner_(owner), browser_(std::move(browser)), main_(main), url_(std::move(url)), contextId_(contextId) {}
    bool IsMain() override { return main_; }
    CefString GetURL() override { return url_; }
    void LoadURL(const CefString& url) override;
    void ExecuteJavaScript(const CefString& code, const CefString&, int) override;
    CefRefPtr<CefBrowser> GetBrowser() override { return browser_; }
    void forget() { owner_ = nullptr; }

private:
    RenderProcess* owner_;
    CefRefPtr<CefBrowser> browser_;
    bool main_;
    std::string url_;
    int contextId_;
    IMPLEMENT_REFCOUNTING(RenderFrameImpl);
};

// The one browser of this process, hence the fixed identifier. Its mainFrame refers back to it, a
// cycle that run() breaks by clearing mainFrame at the end.
class RenderBrowserImpl : public CefBrowser {
public:
    CefRefPtr<CefBrowserHost> GetHost() override { return nullptr; }
    CefRefPtr<CefFrame> GetMainFrame() override { return mainFrame; }
    int GetIdentifier() override { return 1; }
    bool IsSame(CefRefPtr<CefBrowser> that) override { return that.get() == this; }
    CefRefPtr<CefFrame> mainFrame;
    IMPLEMENT_REFCOUNTING(RenderBrowserImpl);
};

// One JavaScript context of the page. It stays valid until release(), which also cuts its frame
// off from the owner, so that references the client keeps become inert.
class RenderContextImpl : public CefV8Context {
public:
    RenderContextImpl(RenderProcess* owner, int id, std::string uniqueId, std::string origin,
                      CefRefPtr<RenderFrameImpl> frame, CefRefPtr<CefBrowser> browser)
            : owner_(owner),
              id_(id),
              uniqueId_(std::move(uniqueId)),
              origin_(std::move(origin)),
              frame_(std::move(frame)),
              browser_(std::move(browser)) {}
    int GetId() override { return id_; }
    std::string GetUniqueId() override { return uniqueId_; }
    CefString GetOrigin() override { return origin_; }
    CefRefPtr<CefFrame> GetFrame() override { return frame_; }
    CefRefPtr<CefBrowser> GetBrowser() override { return browser_; }
    // Both ids are compared, since the numeric id is unique only within one page process and can
    // turn up again after a change of process.
    bool IsSame(CefRefPtr<CefV8Context> that) override {
        return that && that->GetId() == id_ && that->GetUniqueId() == uniqueId_;
    }
    bool IsValid() override { return owner_ != nullptr; }
    bool CallFunction(const std::string& functionDeclaration, const std::vector<std::string>& jsonArguments) override;
    void release() {
        owner_ = nullptr;
        frame_->forget();
    }

private:
    RenderProcess* owner_;
    int id_;
    std::string uniqueId_;
    std::string origin_;
    CefRefPtr<RenderFrameImpl> frame_;
    CefRefPtr<CefBrowser> browser_;
    IMPLEMENT_REFCOUNTING(RenderContextImpl);
};

// Drives one page over the relay, on the run loop's thread. service() reads bytes and dispatches
// messages; events pass through onEvent to handleEvent, which creates and releases contexts and
// calls extension handlers. Calls the other way go out as DevTools commands through callFunction
// and evaluate.
class RenderProcess {
public:
    RenderProcess(int fd, CefRefPtr<CefRenderProcessHandler> handler, std::string mainFrameId)
            : fd_(fd),
              handler_(std::move(handler)),
              mainFrameId_(std::move(mainFrameId)),
              conn_([fd](std::string_view d) { return detail::sendAll(fd, d); },
                    [this](const std::string& method, const nlohmann::json& params, const std::string&) {
                        onEvent(method, params);
                    }),
              browser_(new RenderBrowserImpl()) {
        // A frame exists before the first context does; context id 0 makes evaluate() leave the
        // context out of its request.
        browser_->mainFrame = new RenderFrameImpl(this, browser_.get(), true, std::string(), 0);
    }

    // Registers extensions, announces readiness, serves the relay until the loop quits, and then
    // releases contexts, browser and connection in that order. Returns the loop's exit code.
    int run(BW::Winsupport::WinRunLoop& loop) {
        {
            std::lock_guard g(g_renderLock);
            g_renderRegistering = true;
        }
        // The lock is not held here, because CefRegisterExtension takes it from inside this
        // call-back.
        if (handler_) handler_->OnWebKitInitialized();
        std::vector<RenderExtension> extensions;
        {
            std::lock_guard g(g_renderLock);
            g_renderRegistering = false;
            extensions = g_renderExtensions;
        }
        extensions_ = extensions;
        conn_.send("Runtime.enable", nlohmann::json::object());
        std::string source;
        for (const auto& e : extensions_) {
            // An extension without a handler is script only and gets no binding.
            if (e.handler) conn_.send("Runtime.addBinding", {{"name", e.name}});
            source += e.code;
            // The separator ends a statement left open by one extension, so that the next one's
            // code is not read as its continuation; the line break also ends a trailing //
            // comment.
            source += "\n;\n";
        }
        if (!source.empty()) conn_.send("Page.addScriptToEvaluateOnNewDocument", {{"source", source}});
        // Sent last, so that on the relay it follows the bindings and the script.
        conn_.sendRaw({{"method", "Relay.ready"}});
        if (handler_) handler_->OnBrowserCreated(browser_.get());

        readable_ = detail::makeReadableHandle(fd_);
        loop.addHandle(readable_.get(), [this](bw::platform::HANDLE, bool) { service(); });
        const int code = loop.run();
        // end() has already removed the handle if the relay closed; this is for a loop that quit
        // for another reason.
        if (readable_) loop.removeHandle(readable_.get());
        // Contexts are released while the browser object and the connection still exist, so that
        // the handler sees each release before OnBrowserDestroyed.
        releaseAll();
        if (handler_) handler_->OnBrowserDestroyed(browser_.get());
        conn_.close("The relay ended.");
        browser_->mainFrame = nullptr;
        return code;
    }

    // True means only that the call was sent; a failure in the page is logged when the reply
    // comes. Each argument must be JSON text: {"a":1} is passed as an object, while a bare abc
    // does not parse, and then nothing is sent.
    bool callFunction(int contextId, const std::string& declaration, const std::vector<std::string>& args) {
        if (ended_) return false;
        nlohmann::json arguments = nlohmann::json::array();
        for (const auto& a : args) {
            nlohmann::json v = nlohmann::json::parse(a, nullptr, false);
            if (v.is_discarded()) return false;
            arguments.push_back({{"value", std::move(v)}});
        }
        conn_.send("Runtime.callFunctionOn",
                   {{"functionDeclaration", declaration}, {"executionContextId", contextId}, {"arguments", arguments}},
                   {}, [](const detail::DevToolsReply& r) {
                       if (!r.ok)
                           LOG(warning) << "[bmcef] A call into the page failed: " << r.errorText;
                       else if (r.result.contains("exceptionDetails"))
                           LOG(warning) << "[bmcef] A call into the page threw: "
                                        << r.result["exceptionDetails"].value("text", std::string());
                   });
        return true;
    }

    void evaluate(int contextId, const std::string& code) {
        if (ended_) return;
        nlohmann::json params = {{"expression", code}};
        if (contextId != 0) params["contextId"] = contextId;
        conn_.send("Runtime.evaluate", std::move(params));
    }

private:
    // Runs when the relay is readable and empties it without blocking. The end of the stream, and
    // an error other than an interruption or an empty socket, ends the loop through end().
    void service() {
        // Signalled again only while the relay has data: a waiting task gets its turn.
        if (readable_) detail::settleReadable(readable_.get());
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                conn_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
                while (conn_.dispatchOne()) {}
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            end();
            return;
        }
    }

    // Acts once: a second call must not post the quit again. The handle goes because a closed
    // socket stays readable and would signal without end; the quit makes loop.run() return 0.
    void end() {
        if (ended_) return;
        ended_ = true;
        if (readable_) {
            BW::Winsupport::WinRunLoop::current().removeHandle(readable_.get());
            readable_ = bw::platform::UniqueHandle();
        }
        bw::platform::postQuitMessage(0);
    }

    // While a new context waits for its address, later events are queued in arrival order. A
    // binding call handled at once would find no entry in contexts_ and be lost.
    void onEvent(const std::string& method, const nlohmann::json& params) {
        if (holding_) {
            held_.emplace_back(method, params);
            return;
        }
        handleEvent(method, params);
    }

    // Stops as soon as a replayed event starts a new hold; the rest stays queued for the drain
    // after that announcement.
    void drain() {
        while (!holding_ && !held_.empty()) {
            auto [method, params] = std::move(held_.front());
            held_.pop_front();
            handleEvent(method, params);
        }
    }

    // Missing fields and fields of another type read as empty text, so such an event does not
    // throw here.
    static std::string textField(const nlohmann::json& j, const char* key) {
        const auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    }
    static std::optional<int> intField(const nlohmann::json& j, const char* key) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<int>();
    }

    void handleEvent(const std::string& method, const nlohmann::json& p) {
        // Only default contexts, the ones page scripts run in, are announced; isolated worlds
        // carry isDefault false and are passed over.
        if (method == "Runtime.executionContextCreated") {
            const auto ctx = p.find("context");
            if (ctx == p.end() || !ctx->is_object()) return;
            const auto aux = ctx->find("auxData");
            if (aux == ctx->end() || !aux->is_object()) return;
            const auto isDefault = aux->find("isDefault");
            if (isDefault == aux->end() || !isDefault->is_boolean() || !isDefault->get<bool>()) return;
            const auto id = intField(*ctx, "id");
            if (!id) return;
            const std::string frameId = textField(*aux, "frameId");
            // Without a main frame id from the command line no context counts as main.
            const bool main = !mainFrameId_.empty() && frameId == mainFrameId_;
            const std::string uniqueId = textField(*ctx, "uniqueId");
            const std::string origin = textField(*ctx, "origin");
            // The frame's address first; what the page sends meanwhile waits for the announcement.
            holding_ = true;
            conn_.send("Runtime.evaluate",
                       {{"expression", "location.href"}, {"contextId", *id}, {"returnByValue", true}}, {},
                       [this, id = *id, uniqueId, origin, main](const detail::DevToolsReply& r) {
                           std::string url;
                           if (r.ok && r.result.contains("result") && r.result["result"].is_object())
                               url = textField(r.result["result"], "value");
                           announce(id, uniqueId, origin, main, url);
                           // The hold ends after the announcement, so that the handler knows the
                           // context before its binding calls are replayed.
                           holding_ = false;
                           drain();
                       });
        } else if (method == "Runtime.executionContextDestroyed") {
            if (const auto id = intField(p, "executionContextId")) releaseContext(*id);
        } else if (method == "Runtime.executionContextsCleared") {
            releaseAll();
        } else if (method == "Runtime.bindingCalled") {
            const std::string name = textField(p, "name");
            const auto id = intField(p, "executionContextId");
            if (!id) return;
            // Calls from contexts that were not announced or are already released are dropped.
            const auto ctx = contexts_.find(*id);
            if (ctx == contexts_.end()) return;
            for (const auto& e : extensions_) {
                if (e.name == name && e.handler) {
                    CefRefPtr<CefV8Context> c = ctx->second.get();
                    e.handler->Execute(name, c, textField(p, "payload"));
                    return;
                }
            }
        }
    }

    // Makes the context known to this side and then to the handler. A new main context replaces
    // the browser's main frame object, so GetMainFrame can return another object after a
    // navigation.
    void announce(int id, const std::string& uniqueId, const std::string& origin, bool main, const std::string& url) {
        if (ended_) return;
        CefRefPtr<RenderFrameImpl> frame = new RenderFrameImpl(this, browser_.get(), main, url, id);
        if (main) browser_->mainFrame = frame.get();
        CefRefPtr<RenderContextImpl> ctx = new RenderContextImpl(this, id, uniqueId, origin, frame, browser_.get());
        contexts_[id] = ctx;
        if (handler_) handler_->OnContextCreated(browser_.get(), frame.get(), ctx.get());
    }

    // The entry leaves the map first, so a repeated release finds nothing; the context is made
    // inert only after the handler has seen it still valid.
    void releaseContext(int id) {
        const auto it = contexts_.find(id);
        if (it == contexts_.end()) return;
        CefRefPtr<RenderContextImpl> ctx = it->second;
        contexts_.erase(it);
        if (handler_) handler_->OnContextReleased(browser_.get(), ctx->GetFrame(), ctx.get());
        ctx->release();
    }

    void releaseAll() {
        while (!contexts_.empty()) releaseContext(contexts_.begin()->first);
    }

    int fd_;
    CefRefPtr<CefRenderProcessHandler> handler_;
    std::string mainFrameId_;
    detail::DevToolsConnection conn_;
    CefRefPtr<RenderBrowserImpl> browser_;
    std::vector<RenderExtension> extensions_;
    std::map<int, CefRefPtr<RenderContextImpl>> contexts_;
    std::deque<std::pair<std::string, nlohmann::json>> held_;
    bool holding_ = false;
    bool ended_ = false;
    bw::platform::UniqueHandle readable_;
};

void RenderFrameImpl::LoadURL(const CefString& url) {
    // dump() quotes and escapes the address as a string literal, so that a quote inside it does
    // not end the string.
    if (owner_) owner_->evaluate(contextId_, "location.href = " + nlohmann::json(url.ToString()).dump() + ";");
}

void RenderFrameImpl::ExecuteJavaScript(const CefString& code, const CefString&, int) {
    if (owner_) owner_->evaluate(contextId_, code.ToString());
}

bool RenderContextImpl::CallFunction(const std::string& functionDeclaration,
                                     const std::vector<std::string>& jsonArguments) {
    return owner_ && owner_->callFunction(id_, functionDeclaration, jsonArguments);
}

}  // namespace

namespace detail {

// The lock keeps cef_execute_process from withdrawing the poster during the post.
bool postToRenderer(std::function<void()> fn) {
    std::lock_guard g(g_renderLock);
    return g_renderPoster && g_renderPoster.post(std::move(fn));
}

bool onRendererThread() {
    const bw::platform::DWORD id = g_renderThread.load();
    return id != 0 && id == bw::platform::getCurrentThreadId();
}

}  // namespace detail

// False outside OnWebKitInitialized, for an empty name and for a name already taken; binding calls
// are matched to handlers by name alone, so names must be unique.
bool CefRegisterExtension(const CefString& extension_name, const CefString& javascript_code,
                          CefRefPtr<CefV8Handler> handler) {
    std::lock_guard g(g_renderLock);
    if (!g_renderRegistering || extension_name.empty()) return false;
    for (const auto& e : g_renderExtensions)
        if (e.name == extension_name.ToString()) return false;
    g_renderExtensions.push_back({extension_name.ToString(), javascript_code.ToString(), std::move(handler)});
    return true;
}

// Returns -1 without a type switch, meaning that this is not a helper process; 0 at once for
// helper types other than renderer; 1 without a usable relay; otherwise the run loop's code.
int cef_execute_process(const CefMainArgs& args, CefRefPtr<CefApp> application, void* windows_sandbox_info) {
    (void)windows_sandbox_info;
    CefRefPtr<CefCommandLine> cmd = CefCommandLine::CreateCommandLine();
    cmd->InitFromArgv(args.argc, args.argv);
    const std::string type = cmd->GetSwitchValue("type").ToString();
    if (type.empty()) return -1;
    if (application) application->OnBeforeCommandLineProcessing(type, cmd);
    if (type != "renderer") return 0;

    const std::string relay = cmd->GetSwitchValue("bm-relay-fd").ToString();
    char* end = nullptr;
    const long fd = relay.empty() ? -1 : std::strtol(relay.c_str(), &end, 10);
    // "12" gives 12; "12x" leaves end at the x and is refused, and F_GETFD fails for a number that
    // is not an open descriptor.
    if (fd < 0 || (end && *end) || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) {
        std::cerr << "A render process needs its relay to the browser (--bm-relay-fd); it has none." << std::endl;
        LOG(error) << "[bmcef] A render process was started without a relay to the browser.";
        return 1;
    }
    std::optional<BW::Winsupport::WinRunLoop> ownLoop;
    if (!BW::Winsupport::WinRunLoop::currentOrNull()) ownLoop.emplace();
    auto& loop = BW::Winsupport::WinRunLoop::current();
    CefRefPtr<CefRenderProcessHandler> handler = application ? application->GetRenderProcessHandler() : nullptr;
    int code = 0;
    {
        RenderProcess process(static_cast<int>(fd), handler, cmd->GetSwitchValue("bm-main-frame").ToString());
        {
            // Published before run(), so that the handler's first call-backs can already post to
            // TID_RENDERER.
            std::lock_guard g(g_renderLock);
            g_renderPoster = loop.poster();
            g_renderThread = loop.ownerThread();
        }
        code = process.run(loop);
        // Withdrawn while process still exists; the extension list is emptied so that a further
        // call here starts without old names.
        std::lock_guard g(g_renderLock);
        g_renderPoster = BW::Winsupport::RunLoopPoster();
        g_renderThread = 0;
        g_renderExtensions.clear();
    }
    ::close(static_cast<int>(fd));
    return code;
}

}  // namespace bw::bmcef
