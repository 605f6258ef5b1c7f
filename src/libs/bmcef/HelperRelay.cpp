// A browser's helper: its process, and the relay that carries the commands it may send to the page
// and the page's events it is told of.
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "bmcef/RuntimeInternal.h"
#include "bmcore/logging/Log.h"
#include "common/UniqueFd.h"

namespace bw::bmcef::detail {

// A failure to make the socket pair or to spawn the process is logged and leaves helper_ as it
// was, because the new Helper is stored only once everything has worked.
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
    // This process's copy of the helper's end closes on return. If it stayed open, recv on our end
    // would not report the end of the stream when the helper exits.
    bw::bm::utils::UniqueFd theirs(sv[1]);
    auto cmd = CefCommandLine::CreateCommandLine();
    cmd->SetProgram(rt->settings().browser_subprocess_path);
    cmd->AppendSwitchWithValue("type", "renderer");
    cmd->AppendSwitchWithValue("bm-relay-fd", "3");
    // The main frame's id is the target's: the helper tells the page's frame from sub-frames by it.
    cmd->AppendSwitchWithValue("bm-main-frame", targetId_);
    // Called before the arguments are copied below, so that switches the application's handler
    // adds reach the helper.
    if (auto h = rt->processHandler()) h->OnBeforeChildProcessLaunch(cmd);
    bp::SpawnOptions opt;
    opt.argv.push_back(cmd->GetProgram().ToString());
    for (auto& a : cmd->GetArgv()) opt.argv.push_back(a);
    opt.stdinMode = bp::StdioMode::Null;
    // The log takes the place of standard output and standard error, and the socket becomes
    // descriptor 3, which must match the bm-relay-fd switch above.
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
    // One time-out sets both the deadline and the timer. The timer carries the browser's id and
    // not a pointer, so it neither keeps this object alive nor touches it directly.
    const std::chrono::milliseconds readyTimeout(rt->settings().helper_ready_timeout_ms);
    helperDeadline_ = std::chrono::steady_clock::now() + readyTimeout;
    // The time-out needs a wake-up of its own when nothing else happens.
    rt->after(readyTimeout, [rt, id = id_] { rt->navigateWhenReady(id); });
}

// Reads until the socket is empty and handles each complete message at once; a partial one stays
// in the splitter until more bytes come. MSG_DONTWAIT is needed because the socket itself is
// blocking.
void BrowserImpl::serviceHelper() {
    if (!helper_ || helper_->ended) return;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(helper_->socket.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            helper_->splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            while (helper_ && helper_->splitter.hasMessage()) helperMessage(helper_->splitter.take());
            // Handling a message can end the helper, for example when a reply cannot be queued, so
            // its socket must not be read again without this check.
            if (!helper_ || helper_->ended) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Reached at the end of the stream (n is 0) and on any other read error.
        helperEnded();
        return;
    }
}

void BrowserImpl::writeToHelper(const json& message) {
    if (!helper_ || helper_->ended) return;
    // Invalid UTF-8 is replaced instead of throwing. The dump escapes control characters, so the
    // NUL added below is the only one in the message.
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\0');
    // Queued: a helper that stops reading must not stop this thread.
    if (!helper_->writer->write(text)) helperEnded();
}

void BrowserImpl::helperMessage(const std::string& text) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and is
    // dropped by the next line.
    const json m = json::parse(text, nullptr, false);
    if (!m.is_object()) return;
    // The helper's messages are read field by field: one of an unexpected type must not throw.
    const auto methodField = m.find("method");
    const std::string method =
        methodField != m.end() && methodField->is_string() ? methodField->get<std::string>() : std::string();
    if (!m.contains("id")) {
        // helperDone_ lets only the first of "ready" and "ended" start the navigation; a repeated
        // Relay.ready does nothing.
        if (method == "Relay.ready" && !helperDone_) {
            helperDone_ = true;
            maybeNavigate();
        }
        return;
    }
    const json id = m["id"];
    // Only listed methods go on to the browser; the others are answered here with JSON-RPC's
    // "method not found", so that the helper is not left waiting for a reply.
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
    // The binding's name is noted before the command is sent, and whether or not the command then
    // succeeds.
    if (const auto name = params.find("name");
        method == "Runtime.addBinding" && name != params.end() && name->is_string())
        helper_->bindings.insert(name->get<std::string>());
    // The reference keeps this browser object alive until the reply comes. The connection numbers
    // the command itself, so the helper's own id is captured and put back: a request with id 7 may
    // travel as 120 and is still answered as 7. If the helper has ended by then, writeToHelper
    // drops the answer.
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
    // Set before anything else, so that a nested call returns at once. helper_ itself is kept,
    // since callers such as serviceHelper still look at it after this returns.
    helper_->ended = true;
    // The handle leaves the run loop before it is closed, so that the loop does not wait on a
    // closed handle.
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
    // A helper that ended before it was ready can no longer report it, so the navigation held back
    // for it is released here.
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
    // The writer goes first: its destructor joins the thread that still uses the socket's
    // descriptor. Closing the socket before that could let the thread write to a reused descriptor
    // number.
    helper_->writer.reset();
    helper_->socket.reset();  // its end of the relay: a helper ends on it
    if (!helper_->process.waitFor(std::chrono::seconds(2))) {
        helper_->process.terminate(SIGKILL);
        helper_->process.wait();
    }
    helper_.reset();
}

}  // namespace bw::bmcef::detail
