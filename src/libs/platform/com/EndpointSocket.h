#pragma once
// Internal to the object RPC: the socket steps of endpoints (connect, bind, peers, locks).
#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/com/Com.h"

namespace bw::platform::com::detail {

// A connected stream socket to `path`, or -1 with errno set.
int connectEndpoint(const std::filesystem::path& path);
// The peer's credentials (SO_PEERCRED); nullopt when they cannot be read.
std::optional<PeerCredentials> peerOf(int fd);

// Holds "<endpoint><suffix>" (flock) while alive. The activator starts servers under ".lock";
// binding removes a stale socket under ".bind" (a server started under the first binds under the
// second).
class EndpointLock {
public:
    // Waits until `deadline` at most; check `held()`.
    EndpointLock(const std::filesystem::path& endpoint, std::chrono::steady_clock::time_point deadline,
                 const char* suffix = ".lock");
    ~EndpointLock();
    EndpointLock(const EndpointLock&) = delete;
    EndpointLock& operator=(const EndpointLock&) = delete;
    bool held() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Binds and listens at `path` with `mode`: a live endpoint gives CO_E_OBJISREG; a stale socket of
// this uid is removed under the endpoint's lock; anything else there gives E_ACCESSDENIED.
// Returns the listening descriptor or -1 with `*hr` set.
int bindEndpoint(const std::filesystem::path& path, unsigned mode, HRESULT* hr);

// A listening socket the init system passed for `path` (LISTEN_PID, LISTEN_FDS), or -1.
int inheritedListener(const std::filesystem::path& path);

}  // namespace bw::platform::com::detail
