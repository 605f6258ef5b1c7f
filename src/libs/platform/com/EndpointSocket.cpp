#include "platform/com/EndpointSocket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace bw::platform::com::detail {

namespace {
bool makeAddress(const std::filesystem::path& path, sockaddr_un* addr, socklen_t* len) {
    const std::string& s = path.native();
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (s.empty() || s.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr->sun_path, s.data(), s.size());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.size() + 1);
    return true;
}
}  // namespace

int connectEndpoint(const std::filesystem::path& path) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!makeAddress(path, &addr, &len)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

std::optional<PeerCredentials> peerOf(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

EndpointLock::EndpointLock(const std::filesystem::path& endpoint,
                           std::chrono::steady_clock::time_point deadline, const char* suffix) {
    const std::string lockPath = endpoint.native() + suffix;
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);  // the holder is starting a server; back off
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    ::close(fd);
}

EndpointLock::~EndpointLock() {
    if (fd_ >= 0) ::close(fd_);
}

int bindEndpoint(const std::filesystem::path& path, unsigned mode, HRESULT* hr) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!makeAddress(path, &addr, &len)) {
        *hr = hresultFromWin32(206);  // ERROR_FILENAME_EXCED_RANGE
        return -1;
    }
    EndpointLock lock(path, std::chrono::steady_clock::now() + std::chrono::seconds(30), ".bind");
    if (!lock.held()) {
        *hr = E_ACCESSDENIED;
        return -1;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        const int probe = connectEndpoint(path);
        if (probe >= 0) {
            ::close(probe);
            *hr = CO_E_OBJISREG;
            return -1;
        }
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            *hr = E_ACCESSDENIED;
            return -1;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *hr = E_FAIL;
        return -1;
    }
    const mode_t old = ::umask(0777 & ~mode);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::umask(old);
    if (rc != 0 || ::chmod(path.c_str(), mode) != 0 || ::listen(fd, 128) != 0) {
        *hr = errno == EADDRINUSE ? CO_E_OBJISREG : E_ACCESSDENIED;
        ::close(fd);
        return -1;
    }
    *hr = S_OK;
    return fd;
}

int inheritedListener(const std::filesystem::path& path) {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* fdsText = std::getenv("LISTEN_FDS");
    if (!pidText || !fdsText) return -1;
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
