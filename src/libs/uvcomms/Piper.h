#pragma once
// A framed pipe server and client on a libuv loop of its own thread.
//
// Requests (Requests.h) are posted from any thread; the loop thread runs them and makes every
// completion and every delegate call except onStarted and onStopped. Peers are checked by their
// credentials: a client of another user is closed unreported, a server of another user fails the
// connect with UV_EACCES.
#include <cstdint>
#include <memory>
#include <system_error>

#include "uvcomms/frames/FrameReader.h"
#include "uvcomms/frames/Requests.h"

namespace bw::bm::uvcomms {

class Piper;

class PiperDelegate {
public:
    virtual ~PiperDelegate() = default;
    // On the constructing thread once the loop runs; an exception stops the piper and leaves
    // its constructor.
    virtual void onStarted(Piper*) {}
    // On the destroying thread after the loop thread has ended.
    virtual void onStopped() {}
    virtual void onConnected(std::uint64_t serverId, std::uint64_t connectionId) = 0;
    // At least one whole frame waits in `reader`; take one with takeMessage(). A frame left
    // there is dropped when this returns.
    virtual void onMessage(std::uint64_t connectionId, FrameReader& reader) = 0;
    // Once per registered connection; success for an orderly end.
    virtual void onDisconnected(std::uint64_t connectionId, std::error_code error) = 0;
};

class Piper final : public dt::RequestHandler {
public:
    // Starts the loop thread and waits for it. Throws std::system_error (category
    // "libuv_error") when the loop or its wake-up handle cannot be made, after joining the thread.
    explicit Piper(PiperDelegate* delegate);
    // Stops the loop: connections are closed (onDisconnected for each), requests still queued
    // complete with UV_ECONNABORTED, then onStopped. Must not run on the loop thread.
    ~Piper() override;
    Piper(const Piper&) = delete;
    Piper& operator=(const Piper&) = delete;

    // Takes `request` and wakes the loop; any thread. Once the piper stops accepting work the
    // request completes at once with UV_ECONNABORTED; when it cannot be queued, with UV_ENOMEM
    // (it then stays with the caller).
    void post(std::unique_ptr<dt::Request>&& request);

    // True from the start of the destructor.
    bool stopping() const noexcept;

    // Loop thread only (called by the requests' dispatch).
    void handleListen(std::unique_ptr<dt::ListenRequest> request) override;
    void handleConnect(std::unique_ptr<dt::ConnectRequest> request) override;
    void handleWrite(std::unique_ptr<dt::WriteRequest> request) override;
    void handleClose(std::unique_ptr<dt::CloseRequest> request) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace bw::bm::uvcomms
