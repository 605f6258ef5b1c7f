#pragma once
// Work posted to a Piper from any thread. The loop thread hands each request to the handler
// operation of its kind, which completes it exactly once (on the loop thread) and destroys it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "uvcomms/frames/FrameCheck.h"

namespace bw::bm::uvcomms::dt {

class ListenRequest;
class ConnectRequest;
class WriteRequest;
class CloseRequest;

class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    virtual void handleListen(std::unique_ptr<ListenRequest> request) = 0;
    virtual void handleConnect(std::unique_ptr<ConnectRequest> request) = 0;
    virtual void handleWrite(std::unique_ptr<WriteRequest> request) = 0;
    virtual void handleClose(std::unique_ptr<CloseRequest> request) = 0;
};

class Request {
public:
    virtual ~Request() = default;
    // Hands `request` to the handler operation of its kind, which owns it from then on.
    static void dispatch(std::unique_ptr<Request> request, RequestHandler& handler) {
        request.release()->dispatchOwned(handler);
    }
    // Completes the request with `error` and its kind's empty result (an id of 0).
    virtual void completeWithError(std::error_code error) = 0;

private:
    // `this` is owned by the call from here on.
    virtual void dispatchOwned(RequestHandler& handler) = 0;
};

// (id, error) of a listen or connect; the id is 0 on failure.
using IdCompletion = std::function<void(std::error_code, std::uint64_t)>;
using ErrorCompletion = std::function<void(std::error_code)>;

// A completion that fulfils `promise` with (id, error).
IdCompletion promisingCallback(std::promise<std::pair<std::uint64_t, std::error_code>> promise);

class ListenRequest : public Request {
public:
    virtual const std::string& name() const noexcept = 0;
    virtual void complete(std::error_code error, std::uint64_t id) = 0;
    void completeWithError(std::error_code error) override { complete(error, 0); }

private:
    void dispatchOwned(RequestHandler& handler) override { handler.handleListen(std::unique_ptr<ListenRequest>(this)); }
};

class ListenRequestImpl final : public ListenRequest {
public:
    ListenRequestImpl(std::string name, IdCompletion completion)
            : name_(std::move(name)), completion_(std::move(completion)) {}
    const std::string& name() const noexcept override { return name_; }
    void complete(std::error_code error, std::uint64_t id) override {
        if (completion_) completion_(error, id);
    }

private:
    std::string name_;
    IdCompletion completion_;
};

class ConnectRequest : public Request {
public:
    virtual const std::string& name() const noexcept = 0;
    virtual void complete(std::error_code error, std::uint64_t id) = 0;
    void completeWithError(std::error_code error) override { complete(error, 0); }

private:
    void dispatchOwned(RequestHandler& handler) override {
        handler.handleConnect(std::unique_ptr<ConnectRequest>(this));
    }
};

class ConnectRequestImpl final : public ConnectRequest {
public:
    ConnectRequestImpl(std::string name, IdCompletion completion)
            : name_(std::move(name)), completion_(std::move(completion)) {}
    const std::string& name() const noexcept override { return name_; }
    void complete(std::error_code error, std::uint64_t id) override {
        if (completion_) completion_(error, id);
    }

private:
    std::string name_;
    IdCompletion completion_;
};

class WriteRequest : public Request {
public:
    virtual std::uint64_t connectionId() const noexcept = 0;
    virtual const std::array<char, kFrameHeaderSize>& header() const noexcept = 0;
    virtual void complete(std::error_code error) = 0;
    virtual const char* payload() const noexcept = 0;
    virtual std::size_t payloadLength() const noexcept = 0;
    void completeWithError(std::error_code error) override { complete(error); }

private:
    void dispatchOwned(RequestHandler& handler) override { handler.handleWrite(std::unique_ptr<WriteRequest>(this)); }
};

// Throws std::runtime_error when a payload of `length` bytes cannot be sent as one frame:
// "Zero length messages are not allowed", "Message length exceeds the 32-bit limit" (4294967295
// bytes or more) or "Message length exceeds the 16 MiB frame limit".
void checkPayloadLength(std::size_t length);

class WriteRequestImpl final : public WriteRequest {
public:
    // Throws as checkPayloadLength, before anything is queued.
    WriteRequestImpl(std::uint64_t connectionId, std::string payload, ErrorCompletion completion);
    std::uint64_t connectionId() const noexcept override { return connectionId_; }
    const std::array<char, kFrameHeaderSize>& header() const noexcept override { return header_; }
    void complete(std::error_code error) override {
        if (completion_) completion_(error);
    }
    const char* payload() const noexcept override { return payload_.data(); }
    std::size_t payloadLength() const noexcept override { return payload_.size(); }

private:
    std::uint64_t connectionId_;
    std::array<char, kFrameHeaderSize> header_;
    std::string payload_;
    ErrorCompletion completion_;
};

class CloseRequest : public Request {
public:
    virtual std::uint64_t connectionId() const noexcept = 0;
    // The libuv status that onDisconnected reports for this close (0: an orderly end).
    virtual int closeStatus() const noexcept = 0;
    virtual void complete(std::error_code error) = 0;
    void completeWithError(std::error_code error) override { complete(error); }

private:
    void dispatchOwned(RequestHandler& handler) override { handler.handleClose(std::unique_ptr<CloseRequest>(this)); }
};

class CloseRequestImpl final : public CloseRequest {
public:
    CloseRequestImpl(std::uint64_t connectionId, int closeStatus, ErrorCompletion completion)
            : connectionId_(connectionId), closeStatus_(closeStatus), completion_(std::move(completion)) {}
    std::uint64_t connectionId() const noexcept override { return connectionId_; }
    int closeStatus() const noexcept override { return closeStatus_; }
    void complete(std::error_code error) override {
        if (completion_) completion_(error);
    }

private:
    std::uint64_t connectionId_;
    int closeStatus_;
    ErrorCompletion completion_;
};

}  // namespace bw::bm::uvcomms::dt
