#pragma once
// Internal to the object RPC: the endpoint steps that the shared socket module does not cover
// (the activator's start lock and sockets the init system passed).
#include <chrono>
#include <filesystem>

#include "common/UniqueFd.h"

namespace bw::platform::com::detail {

// Holds "<endpoint>.start" (flock) while alive: one activator at a time starts the server.
// (The stale-socket step of binding takes the socket module's own lock, so a server started
// under this one can still bind.)
class StartLock {
public:
    // Waits until `deadline` at most; check `held()`.
    StartLock(const std::filesystem::path& endpoint, std::chrono::steady_clock::time_point deadline);
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;
    bool held() const noexcept { return static_cast<bool>(fd_); }

private:
    bm::utils::UniqueFd fd_;
};

// A listening socket the init system passed for `path` (LISTEN_PID equal to ours, LISTEN_FDS
// descriptors from 3), or -1.
int inheritedListener(const std::filesystem::path& path);

}  // namespace bw::platform::com::detail
