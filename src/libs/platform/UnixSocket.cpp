/*
 * Maps endpoint names to socket files and runs stream sockets over them, from binding and
 * connecting to whole-message writes and a check of who the peer is. A server's path goes through
 * listenUnixSocket, which holds a SocketPathLock while clearStaleSocket probes the old file and
 * the new socket is bound and set listening. That probe is connectUnixSocket itself, so the error
 * mapping in connectErrorCode decides whether a file counts as dead. The SocketFileId taken while
 * listening is what removeSocketIfSame later compares before it unlinks. State shared between
 * processes lives on disk: the socket file and its lock file.
 */
#include "platform/UnixSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/RuntimeDir.h"
#include "platform/Win32Error.h"

namespace fs = std::filesystem;

namespace bw::platform {

namespace {

// Reports a path that is too long by returning false, because the noexcept connectUnixSocket
// cannot throw. Zeroing the whole struct first supplies the NUL after the copied bytes.
bool fillAddress(const fs::path& path, sockaddr_un& addr) noexcept {
    const std::string& text = path.native();
    if (text.size() > maxSocketPathLength()) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, text.data(), text.size());
    return true;
}

// Makes `dir` with `mode` when missing, then checks it like the runtime folder.
void ensureSubFolder(const fs::path& dir, mode_t mode, bool allowRootOwner) {
    // Two processes may race to make the same folder: the loser gets EEXIST and goes on to the
    // same check as the winner.
    if (::mkdir(dir.c_str(), mode) == 0) {
        // mkdir honours the umask; the mode must be exact.
        if (::chmod(dir.c_str(), mode) != 0) throwErrno("Cannot set the mode of " + dir.string(), errno);
    } else if (errno != EEXIST) {
        throwErrno("Cannot create the folder " + dir.string(), errno);
    }
    checkPrivateFolder(dir, allowRootOwner);
}

}  // namespace

// One byte is kept for the NUL: on Linux sun_path has 108 bytes, so a path may have 107.
std::size_t maxSocketPathLength() noexcept { return sizeof(sockaddr_un{}.sun_path) - 1; }

void checkSocketPathLength(const fs::path& path) {
    if (path.native().size() > maxSocketPathLength()) {
        throwWin32(
            "The socket path " + path.string() + " is longer than " + std::to_string(maxSocketPathLength()) + " bytes",
            ERROR_FILENAME_EXCED_RANGE);
    }
}

fs::path socketPathUnder(const fs::path& base, std::string_view name, SocketNamespace ns, bool createFolders) {
    std::vector<std::string_view> elements;
    std::size_t start = 0;
    while (true) {
        // For "a\b" the first round finds the separator at 1 and takes "a", and the second starts
        // at 2, finds none and takes "b". An empty name or a trailing separator yields an empty
        // element and is refused below.
        std::size_t end = name.find('\\', start);
        std::string_view element = name.substr(start, end == std::string_view::npos ? end : end - start);
        // A ".." would lead out of the base folder. The explicit length 2 keeps the NUL in the
        // search set, since a plain C string would end before it.
        if (element.empty() || element == "." || element == ".." ||
            element.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
            throwWin32("The endpoint name \"" + std::string(name) + "\" is not a valid name", ERROR_INVALID_NAME);
        }
        elements.push_back(element);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    fs::path path = base;
    for (auto element : elements) path /= fs::path(std::string(element));
    // Checked before any folder is made, so a name that is too long leaves nothing on disk.
    checkSocketPathLength(path);
    if (createFolders) {
        const bool machine = ns == SocketNamespace::Machine;
        fs::path dir = base;
        // The last element is the socket file itself, so "a\b\s" makes only a and a/b. Going from
        // the top down checks each parent before anything is made inside it.
        for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
            dir /= fs::path(std::string(elements[i]));
            ensureSubFolder(dir, machine ? 0755 : 0700, machine);
        }
    }
    return path;
}

fs::path socketPathForName(std::string_view name, SocketNamespace ns, bool createFolders) {
    fs::path base = ns == SocketNamespace::Machine ? machineNamespaceDir() : runtimeDir();
    return socketPathUnder(base, name, ns, createFolders);
}

// The lock lasts as long as fd_ stays open. Each object opens the file anew, so a second lock on
// the same path waits even within one process: a thread that already holds it must not construct
// another. The lock file stays on disk, since unlinking it could leave two processes locking
// different files under one name.
SocketPathLock::SocketPathLock(const fs::path& socketPath) {
    fs::path lockPath = socketPath;
    lockPath += ".lock";
    // Open an existing lock file without O_CREAT: in a sticky shared folder the kernel refuses
    // O_CREAT on another user's file even when it exists.
    for (int attempt = 0; attempt < 8 && !fd_; ++attempt) {
        // O_NONBLOCK keeps the open from hanging if the name is a FIFO, which the type check below
        // then refuses. O_NOFOLLOW turns a symbolic link into ELOOP.
        int fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) {
            // EEXIST here means another process made the file since the first open, so the next
            // round opens that one instead.
            fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST) continue;
        }
        if (fd < 0) {
            if (errno == ELOOP) {
                throwWin32("The lock file " + lockPath.string() + " is a symbolic link", ERROR_ACCESS_DENIED);
            }
            throwErrno("Cannot open the lock file " + lockPath.string(), errno);
        }
        fd_.reset(fd);
    }
    if (!fd_) throwWin32("Cannot open the lock file " + lockPath.string(), ERROR_GEN_FAILURE);
    struct stat st {};
    // Examines the open descriptor rather than the path, so the file checked is the very one that
    // gets locked.
    if (::fstat(fd_.get(), &st) != 0) throwErrno("Cannot examine the lock file " + lockPath.string(), errno);
    if (!S_ISREG(st.st_mode)) {
        throwWin32("The lock file " + lockPath.string() + " is not a regular file", ERROR_ACCESS_DENIED);
    }
    // In a shared folder another user could plant the lock file or open ours and hold the lock
    // for ever: only this user's own, private lock file is used.
    if (st.st_uid != ::geteuid()) {
        throwWin32("The lock file " + lockPath.string() + " belongs to user " + std::to_string(st.st_uid),
                   ERROR_ACCESS_DENIED);
    }
    // A mode of 0644 gives 044 here and is reduced to 0600; a file already at 0600 is left alone.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd_.get(), 0600) != 0) {
        throwErrno("Cannot set the mode of the lock file " + lockPath.string(), errno);
    }
    int rc;
    do {
        // Waits without a time limit until the current holder lets go; a signal only restarts the
        // wait.
        rc = ::flock(fd_.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throwErrno("Cannot lock " + lockPath.string(), errno);
}

StaleSocket clearStaleSocket(const fs::path& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a socket is refused as not being a
    // socket.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return StaleSocket::Absent;
        throwErrno("Cannot examine " + path.string(), errno);
    }
    if (!S_ISSOCK(st.st_mode)) {
        throwWin32(path.string() + " exists and is not a socket", ERROR_ACCESS_DENIED);
    }
    if (st.st_uid != ::geteuid()) {
        throwWin32("The socket " + path.string() + " belongs to user " + std::to_string(st.st_uid),
                   ERROR_ACCESS_DENIED);
    }
    DWORD code = ERROR_SUCCESS;
    // A live server sees this probe as a connection that closes without sending anything. A full
    // backlog also proves that a server is there. Only ERROR_FILE_NOT_FOUND, which covers a
    // refused connection, lets the file be unlinked; other errors leave it in place.
    UniqueFd probe = connectUnixSocket(path, false, &code);
    if (probe) throwWin32("The socket " + path.string() + " is in use", ERROR_PIPE_BUSY);
    if (code == ERROR_PIPE_BUSY) throwWin32("The socket " + path.string() + " is in use", ERROR_PIPE_BUSY);
    if (code != ERROR_FILE_NOT_FOUND) throwWin32("Cannot probe the socket " + path.string(), code);
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return StaleSocket::Absent;
        throwErrno("Cannot remove the stale socket " + path.string(), errno);
    }
    return StaleSocket::Removed;
}

std::optional<SocketFileId> socketFileId(const fs::path& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return SocketFileId{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

UniqueFd makeUnixStreamSocket(bool nonBlocking) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) throwErrno("Cannot create a socket", errno);
    return UniqueFd(fd);
}

// The lock is held until after listen(). Between bind and listen a connect is refused, just as
// with a dead socket, so without the lock a second server starting then would unlink this one's
// file.
ListeningSocket listenUnixSocket(const fs::path& path, const ListenOptions& options) {
    sockaddr_un addr{};
    checkSocketPathLength(path);
    // The result can be ignored because the length check above applies the same limit.
    fillAddress(path, addr);
    SocketPathLock lock(path);
    clearStaleSocket(path);
    ListeningSocket result;
    result.fd = makeUnixStreamSocket(options.nonBlocking);
    result.path = path;
    if (::bind(result.fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        throwErrno("Cannot bind the socket " + path.string(), errno);
    }
    // Nobody can connect before listen(), so the mode is right before the first peer arrives.
    if (::chmod(path.c_str(), options.mode) != 0) {
        // Saved first, since unlink may overwrite errno.
        int err = errno;
        ::unlink(path.c_str());
        throwErrno("Cannot set the mode of the socket " + path.string(), err);
    }
    // Must come after the chmod, which changes the file's change time: an id taken earlier would
    // never match in removeSocketIfSame.
    auto id = socketFileId(path);
    if (!id) {
        ::unlink(path.c_str());
        throwWin32("The socket " + path.string() + " vanished after binding", ERROR_GEN_FAILURE);
    }
    result.id = *id;
    if (::listen(result.fd.get(), options.backlog) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        throwErrno("Cannot listen on the socket " + path.string(), err);
    }
    return result;
}

bool removeSocketIfSame(const fs::path& path, const SocketFileId& id) noexcept {
    try {
        // Keeps another server from replacing the file between the comparison and the unlink. A
        // failure to get the lock throws and ends as false, with the file left in place.
        SocketPathLock lock(path);
        auto current = socketFileId(path);
        if (!current || !(*current == id)) return false;
        return ::unlink(path.c_str()) == 0;
    } catch (...) {
        return false;
    }
}

UniqueFd acceptUnixSocket(int listenFd, bool nonBlocking) noexcept {
    int fd;
    do {
        // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so the mode
        // has to be asked for here.
        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

// clearStaleSocket unlinks a file on the strength of ERROR_FILE_NOT_FOUND, so an errno added to
// that group also becomes a reason to delete a socket.
DWORD connectErrorCode(int err) noexcept {
    switch (err) {
        case ENOENT:
        case ECONNREFUSED:
        case ENOTDIR: return ERROR_FILE_NOT_FOUND;
        case EAGAIN: return ERROR_PIPE_BUSY;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        default: return win32FromErrno(err);
    }
}

UniqueFd connectUnixSocket(const fs::path& path, bool nonBlocking, DWORD* win32Error) noexcept {
    auto fail = [&](int err) {
        if (win32Error) *win32Error = connectErrorCode(err);
        // Set last, so that the mapping call cannot disturb the errno the caller sees.
        errno = err;
        return UniqueFd();
    };
    sockaddr_un addr{};
    if (!fillAddress(path, addr)) return fail(ENAMETOOLONG);
    // A non-blocking connect on a Unix socket completes at once or fails with EAGAIN when the
    // server's backlog is full: it never waits for a server that does not accept.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(errno);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(errno);
    // The connect itself is always non-blocking; blocking mode is restored only afterwards, and
    // failing to restore it counts as a failed connect.
    if (!nonBlocking) {
        int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
    }
    if (win32Error) *win32Error = ERROR_SUCCESS;
    return fd;
}

long readSocket(int fd, void* data, std::size_t size) noexcept {
    ssize_t n;
    do {
        n = ::recv(fd, data, size, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

// The position is kept as a buffer index and an offset into it, and each round gathers up to 16
// non-empty pieces from there. One message may take several sendmsg calls, so threads sharing a
// socket must take turns or their bytes can mix.
bool sendAllSocket(int fd, const ConstBuffer* buffers, std::size_t count) noexcept {
    constexpr std::size_t kMaxIov = 16;
    iovec iov[kMaxIov];
    std::size_t first = 0;   // first buffer not yet fully written
    std::size_t offset = 0;  // bytes of buffers[first] already written
    while (first < count) {
        if (buffers[first].size == offset) {
            ++first;
            offset = 0;
            continue;
        }
        std::size_t n = 0;
        for (std::size_t i = first; i < count && n < kMaxIov; ++i) {
            const std::size_t skip = i == first ? offset : 0;
            if (buffers[i].size == skip) continue;
            iov[n].iov_base = const_cast<char*>(static_cast<const char*>(buffers[i].data) + skip);
            iov[n].iov_len = buffers[i].size - skip;
            ++n;
        }
        if (n == 0) break;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        ssize_t written = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                // Waits without a time limit for the peer to read; shutdownSocket from another
                // thread ends the wait.
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
                // A socket that was shut down reports POLLHUP; the next send gives EPIPE.
                continue;
            }
            return false;
        }
        auto left = static_cast<std::size_t>(written);
        // With buffers of 4, 0 and 6 bytes and 5 written, the first takes 4, the empty one is
        // passed over, and the third is left at offset 1, so the next round sends its other 5
        // bytes.
        while (left > 0 && first < count) {
            const std::size_t room = buffers[first].size - offset;
            if (left < room) {
                offset += left;
                left = 0;
            } else {
                left -= room;
                ++first;
                offset = 0;
            }
        }
    }
    return true;
}

// Unlike close, this keeps the descriptor number from being reused while another thread is still
// in a call on it.
void shutdownSocket(int fd) noexcept { ::shutdown(fd, SHUT_RDWR); }

std::optional<PeerCredentials> peerCredentials(int fd) noexcept {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A short answer could leave the zeroed uid in place, and uid 0 is root, so a wrong length
    // counts as failure.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

bool peerAllowed(const PeerCredentials& peer, PeerPolicy policy) noexcept {
    switch (policy) {
        case PeerPolicy::SameUser: return peer.uid == ::geteuid();
        case PeerPolicy::SameUserOrRoot: return peer.uid == ::geteuid() || peer.uid == 0;
        case PeerPolicy::Root: return peer.uid == 0;
        case PeerPolicy::AnyUser: return true;
    }
    // A value outside the enumeration refuses the peer.
    return false;
}

bool checkPeer(int fd, PeerPolicy policy, PeerCredentials* peer) noexcept {
    auto cred = peerCredentials(fd);
    if (!cred) return false;
    // Filled in before the policy is applied, so the caller can still tell who was refused.
    // Unreadable credentials fail even under AnyUser and leave the output untouched.
    if (peer) *peer = *cred;
    return peerAllowed(*cred, policy);
}

}  // namespace bw::platform
