/*
 * Exchanges JSON messages with the browser, each ended by a NUL byte. readPaced feeds received
 * bytes to the splitter, and dispatchOne takes one finished message and hands it to the handler
 * waiting for its id, or to the event handler. send registers a handler before it writes. lock_
 * guards the ids, the waiting handlers, the closed state and the writing, but handlers run without
 * it, so they may send again. A failed write or close answers the affected handlers with an error.
 */
#include "bmcef/DevToolsConnection.h"

#include <errno.h>
#include <sys/socket.h>

#include "bmcore/logging/Log.h"

namespace bw::bmcef::detail {

// The bytes may be cut anywhere: "ab" and then "c\0d\0" yield the messages "abc" and "d". What
// follows the last NUL waits in partial_ for the next call.
void MessageSplitter::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto nul = bytes.find('\0');
        const std::string_view chunk = bytes.substr(0, nul);
        if (skipping_) {
            skipped_ += chunk.size();
        } else if (partial_.size() + chunk.size() > max_) {
            skipped_ = partial_.size() + chunk.size();
            partial_.clear();
            partial_.shrink_to_fit();
            skipping_ = true;
        } else {
            partial_.append(chunk);
        }
        if (nul == std::string_view::npos) return;
        if (skipping_) {
            LOG(warning) << "[bmcef] Skipped a browser message of " << skipped_ << " bytes (limit " << max_ << ").";
            skipping_ = false;
        } else if (!partial_.empty()) {
            ready_.push_back(std::move(partial_));
        }
        // A moved-from string has unspecified content, so it is cleared before the next message.
        partial_.clear();
        bytes.remove_prefix(nul + 1);
    }
}

// Returns true while the connection is open, even if nothing was there to read, and false at its
// end. Reading stops at the first finished message, so that messages are handled before more are
// buffered. The limit is checked between reads: with 100000, two full reads take 131072 bytes.
bool DevToolsConnection::readPaced(int fd, std::size_t limit) {
    char buf[65536];
    std::size_t total = 0;
    while (total < limit && !splitter_.hasMessage()) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            splitter_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            total += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;  // the end, or an error
    }
    return true;
}

// Call only after hasMessage() is true; front() of an empty queue is undefined.
std::string MessageSplitter::take() {
    std::string m = std::move(ready_.front());
    ready_.pop_front();
    return m;
}

DevToolsConnection::DevToolsConnection(Writer writer, EventHandler onEvent)
        : writer_(std::move(writer)), onEvent_(std::move(onEvent)) {}

std::int64_t DevToolsConnection::send(const std::string& method, nlohmann::json params, const std::string& sessionId,
                                      ReplyHandler handler) {
    std::unique_lock g(lock_);
    const std::int64_t id = nextId_++;
    if (closed_) {
        const std::string reason = closeReason_;
        // Released before the handler runs, which may call send itself.
        g.unlock();
        fail(handler, reason);
        return id;
    }
    nlohmann::json m = {
        {"id", id}, {"method", method}, {"params", params.is_null() ? nlohmann::json::object() : std::move(params)}};
    if (!sessionId.empty()) m["sessionId"] = sessionId;
    // The reply can only be read by the reading thread, and it needs this lock first.
    if (handler) waiting_.emplace(id, std::move(handler));
    // Invalid UTF-8 is replaced instead of throwing. JSON text escapes control characters, so the
    // NUL added below is the only one in the message.
    std::string text = m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\0');
    // Written under the lock, so messages from several threads cannot mix.
    if (!writer_(text)) {
        auto it = waiting_.find(id);
        if (it != waiting_.end()) {
            ReplyHandler h = std::move(it->second);
            // Taken out of the map before it is failed, so that a later close does not call it a
            // second time.
            waiting_.erase(it);
            g.unlock();
            fail(h, "The browser's pipe is closed");
        }
    }
    return id;
}

// Sends the message as it stands, with no id given and no handler registered. A reply to it is
// dropped by dispatch unless its id is one that waits.
bool DevToolsConnection::sendRaw(const nlohmann::json& message) {
    std::lock_guard g(lock_);
    if (closed_) return false;
    std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\0');
    return writer_(text);
}

void DevToolsConnection::fail(ReplyHandler& h, const std::string& reason) {
    if (!h) return;
    DevToolsReply r;
    r.errorText = reason;
    h(r);
}

// False means only that no message was ready. An ignored message returns true, so a caller that
// loops until false goes on to the next.
bool DevToolsConnection::dispatchOne() {
    if (!splitter_.hasMessage()) return false;
    const std::string text = splitter_.take();
    nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
    if (!m.is_object()) {
        LOG(warning) << "[bmcef] The browser sent a message that is not a JSON object; it is ignored.";
        return true;
    }
    // A field of an unexpected type must not throw out of the pump (handlers read fields too).
    try {
        dispatch(m);
    } catch (const nlohmann::json::exception& e) {
        LOG(warning) << "[bmcef] A browser message of an unexpected shape was ignored: " << e.what();
    }
    return true;
}

void DevToolsConnection::dispatch(const nlohmann::json& m) {
    // An integer id marks a reply; anything else is taken as an event.
    if (auto id = m.find("id"); id != m.end() && id->is_number_integer()) {
        ReplyHandler h;
        {
            std::lock_guard g(lock_);
            auto it = waiting_.find(id->get<std::int64_t>());
            if (it == waiting_.end()) return;  // a command sent without a handler
            h = std::move(it->second);
            // Removed under the lock before it is called, so a repeated reply finds nothing and a
            // handler runs at most once.
            waiting_.erase(it);
        }
        DevToolsReply r;
        const auto e = m.find("error");
        const auto result = m.find("result");
        if (e != m.end()) {
            const auto code = e->is_object() ? e->find("code") : e->end();
            const auto message = e->is_object() ? e->find("message") : e->end();
            // An error without a usable code or message still reaches the handler as a failure,
            // with code 0 and the text "error".
            r.errorCode = e->is_object() && code != e->end() && code->is_number_integer() ? code->get<int>() : 0;
            r.errorText =
                e->is_object() && message != e->end() && message->is_string() ? message->get<std::string>() : "error";
        } else if (result != m.end() && !result->is_object()) {
            r.errorText = "The browser's reply has an unexpected shape";
        } else {
            r.ok = true;
            // A success without a result gives an empty object, so handlers can look up fields
            // without a check of their own.
            r.result = result != m.end() ? *result : nlohmann::json::object();
        }
        h(r);
        return;
    }
    const auto method = m.find("method");
    if (method == m.end() || !method->is_string()) return;
    const auto session = m.find("sessionId");
    if (session != m.end() && !session->is_string()) {
        LOG(warning) << "[bmcef] The browser sent an event with a session that is not text; it is ignored.";
        return;
    }
    const auto params = m.find("params");
    if (onEvent_) {
        // Missing or odd params arrive as an empty object, and an event without a session as an
        // empty session id.
        onEvent_(method->get<std::string>(),
                 params != m.end() && params->is_object() ? *params : nlohmann::json::object(),
                 session != m.end() ? session->get<std::string>() : std::string());
    }
}

void DevToolsConnection::close(const std::string& reason) {
    std::map<std::int64_t, ReplyHandler> waiting;
    {
        std::lock_guard g(lock_);
        // The first reason stays and is what later sends report.
        if (!closed_) {
            closed_ = true;
            closeReason_ = reason;
        }
        // Swapped out under the lock, so the handlers can run without it, and a second close finds
        // none left to fail.
        waiting.swap(waiting_);
    }
    for (auto& [id, h] : waiting) fail(h, reason);
}

bool DevToolsConnection::closed() const {
    std::lock_guard g(lock_);
    return closed_;
}

std::size_t DevToolsConnection::waiting() const {
    std::lock_guard g(lock_);
    return waiting_.size();
}

}  // namespace bw::bmcef::detail
