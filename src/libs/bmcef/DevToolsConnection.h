#pragma once
// The DevTools transcript: JSON messages, each ended by a NUL byte, in both directions.
// Commands carry an id (one counter for every session); their reply carries the same id and the
// session they were sent on. Events have a method and no id.
//
// `send` may be called from any thread (writes are serialised); `feed` and everything it calls
// (reply handlers, the event handler) run on the one thread that reads the pipe. A message longer
// than kMaxMessage is skipped with a warning. `close` fails every waiting command.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bw::bmcef::detail {

struct DevToolsReply {
    bool ok = false;
    int errorCode = 0;      // the protocol's error code, or 0 when the connection ended
    std::string errorText;  // the error's message
    nlohmann::json result;  // the "result" object when ok
};

// Splits a byte stream into NUL-ended messages.
class MessageSplitter {
public:
    static constexpr std::size_t kMaxMessage = 16u << 20;
    explicit MessageSplitter(std::size_t maxMessage = kMaxMessage) : max_(maxMessage) {}
    void feed(std::string_view bytes);
    bool hasMessage() const noexcept { return !ready_.empty(); }
    std::size_t waiting() const noexcept { return ready_.size(); }
    std::string take();
    std::size_t skipped() const noexcept { return skipped_; }

private:
    std::size_t max_;
    std::string partial_;
    bool skipping_ = false;
    std::size_t skipped_ = 0;
    std::deque<std::string> ready_;
};

class DevToolsConnection {
public:
    using ReplyHandler = std::function<void(const DevToolsReply&)>;
    // An event: method, params, session ("" for the browser's own).
    using EventHandler = std::function<void(const std::string&, const nlohmann::json&, const std::string&)>;
    // Writes one whole message; false when the other end is gone.
    using Writer = std::function<bool(std::string_view)>;

    DevToolsConnection(Writer writer, EventHandler onEvent);

    // Sends a command; the handler runs on the reading thread with its reply (or the failure when
    // the connection ends first or the write fails). Returns the command's id.
    std::int64_t send(const std::string& method, nlohmann::json params, const std::string& sessionId = {},
                      ReplyHandler handler = {});
    // Sends a message with a caller's own id (a relayed command); no reply is tracked.
    bool sendRaw(const nlohmann::json& message);

    void feed(std::string_view bytes) { splitter_.feed(bytes); }
    bool hasMessage() const noexcept { return splitter_.hasMessage(); }
    // Whole messages read and not yet dispatched.
    std::size_t messagesWaiting() const noexcept { return splitter_.waiting(); }
    // Reads what `fd` holds now, up to `limit` bytes, but only once every message read before has
    // been dispatched: reading keeps pace with dispatch, and what the browser sends beyond that
    // waits in the pipe (the browser's own writes then wait), however fast it sends. False at the
    // end of the pipe or on a read error.
    bool readPaced(int fd, std::size_t limit);
    // Handles one complete message, if any; false when none was waiting.
    bool dispatchOne();
    // Fails every waiting command with `reason`; later sends fail at once.
    void close(const std::string& reason);
    bool closed() const;
    std::size_t waiting() const;

private:
    void dispatch(const nlohmann::json& m);
    void fail(ReplyHandler& h, const std::string& reason);
    Writer writer_;
    EventHandler onEvent_;
    MessageSplitter splitter_;
    mutable std::mutex lock_;  // guards the members below and serialises writes
    std::int64_t nextId_ = 1;
    bool closed_ = false;
    std::string closeReason_;
    std::map<std::int64_t, ReplyHandler> waiting_;
};

}  // namespace bw::bmcef::detail
