/*
 * Covers two steps in bringing an endpoint up. An activator takes an exclusive flock on a file
 * beside the endpoint, and a server searches the descriptors it inherited for a socket already
 * bound to its path. Failure shows as a lock that is not held, or as -1.
 */
#include "platform/com/EndpointSocket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace bw::platform::com::detail {

StartLock::StartLock(const std::filesystem::path& endpoint, std::chrono::steady_clock::time_point deadline) {
    const std::string lockPath = endpoint.native() + ".start";
    bm::utils::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // Non-blocking, since a blocking flock could not keep to the deadline. The try precedes
        // the clock check, so even an expired deadline gets one attempt.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            fd_ = std::move(fd);
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);  // the holder is starting the server; back off
        // Waits run 1, 2, 4, 8, 16, 32 and then 50 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

int inheritedListener(const std::filesystem::path& path) {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* fdsText = std::getenv("LISTEN_FDS");
    if (!pidText || !fdsText) return -1;
    // Environment variables pass to child processes, so the pid shows whether these were meant for
    // this one.
    if (std::strtol(pidText, nullptr, 10) != ::getpid()) return -1;
    const long count = std::strtol(fdsText, nullptr, 10);
    for (int fd = 3; fd < 3 + count && fd < 1024; ++fd) {
        sockaddr_un addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
        if (addr.sun_family != AF_UNIX) continue;
        if (std::string(addr.sun_path) != path.native()) continue;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }
    return -1;
}

}  // namespace bw::platform::com::detail
