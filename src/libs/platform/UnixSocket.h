#pragma once
// Unix-domain stream sockets standing in for named pipes and local endpoints.
//
// Keeps: endpoint names in a per-user namespace (and a machine-wide one), "busy" for a name a live
// server holds, "not found" for a name nobody serves, and Win32 codes for every refusal.
// Differs: a name is a socket file under the runtime folder; a `\` in a name makes a sub-folder,
// created 0700 and checked like the runtime folder. A socket left by a dead server is removed
// under a lock file beside it before a new server binds. Every peer is checked by its
// credentials (SO_PEERCRED), since a socket file alone says nothing trustworthy about the peer.
// All descriptors are close-on-exec.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/UniqueFd.h"
#include "platform/Types.h"

namespace bw::platform {

using bw::bm::utils::UniqueFd;

// Longest socket path that fits `sockaddr_un::sun_path` with its terminating NUL.
std::size_t maxSocketPathLength() noexcept;

// Throws Win32Error(ERROR_FILENAME_EXCED_RANGE) when `path` does not fit `sun_path`: binding or
// connecting would otherwise act on a silently truncated path.
void checkSocketPathLength(const std::filesystem::path& path);

// Where a name lives.
enum class SocketNamespace {
    User,     // runtimeDir(): sub-folders 0700, owned by this user
    Machine,  // machineNamespaceDir(): sub-folders 0755, owned by this user or root
};

// The socket path of endpoint `name` under the namespace's folder. Each `\` separates a
// sub-folder; an empty element, "." or "..", a '/' or a NUL is refused with
// ERROR_INVALID_NAME, a path too long for `sun_path` with ERROR_FILENAME_EXCED_RANGE. When
// `createFolders`, missing sub-folders are made; existing ones are checked (owner, not writable
// by others, not a link) and refused with ERROR_ACCESS_DENIED. Throws Win32Error.
std::filesystem::path socketPathForName(std::string_view name, SocketNamespace ns = SocketNamespace::User,
                                        bool createFolders = true);

// Same, under an explicit base folder (already checked by the caller).
std::filesystem::path socketPathUnder(const std::filesystem::path& base, std::string_view name, SocketNamespace ns,
                                      bool createFolders);

// Holds the lock file "<socket path>.lock" (flock, exclusive) for the stale-socket step and the
// bind that follows it. Throws Win32Error when the lock file cannot be opened (a link or a
// non-regular file or one of another user there is refused with ERROR_ACCESS_DENIED).
class SocketPathLock {
public:
    explicit SocketPathLock(const std::filesystem::path& socketPath);
    SocketPathLock(SocketPathLock&&) noexcept = default;
    SocketPathLock& operator=(SocketPathLock&&) noexcept = default;

private:
    UniqueFd fd_;
};

enum class StaleSocket {
    Absent,   // nothing at the path
    Removed,  // a dead socket of this user was there and is gone
};

// The stale-socket step; call it holding a SocketPathLock. A live socket of this user throws
// Win32Error(ERROR_PIPE_BUSY); a socket of another user (left in place), or anything that is not
// a socket, throws Win32Error(ERROR_ACCESS_DENIED).
StaleSocket clearStaleSocket(const std::filesystem::path& path);

// Device, inode and change time of a socket file, to recognise the one a server bound (the time
// guards against an inode number reused by a socket bound after ours was unlinked).
struct SocketFileId {
    dev_t dev = 0;
    ino_t ino = 0;
    long ctimeSec = 0;
    long ctimeNsec = 0;
    bool operator==(const SocketFileId&) const = default;
};
std::optional<SocketFileId> socketFileId(const std::filesystem::path& path) noexcept;

struct ListenOptions {
    int backlog = 128;
    mode_t mode = 0600;       // of the socket file; connecting needs write permission on it
    bool nonBlocking = true;  // for the listening descriptor
};

struct ListeningSocket {
    UniqueFd fd;
    std::filesystem::path path;
    SocketFileId id;
};

// Lock, stale-socket step, bind, chmod to `mode`, listen. Throws Win32Error (ERROR_PIPE_BUSY,
// ERROR_ACCESS_DENIED, ERROR_FILENAME_EXCED_RANGE, or the mapped errno).
ListeningSocket listenUnixSocket(const std::filesystem::path& path, const ListenOptions& options = {});

// Removes the socket file at `path` only when it is still the one identified by `id` (another
// server may have replaced it). Returns whether it was removed. Never throws.
bool removeSocketIfSame(const std::filesystem::path& path, const SocketFileId& id) noexcept;

// accept4 with close-on-exec (and non-blocking when asked). An invalid descriptor on failure, with
// errno set.
UniqueFd acceptUnixSocket(int listenFd, bool nonBlocking = true) noexcept;

// A new AF_UNIX stream socket, close-on-exec. Throws Win32Error.
UniqueFd makeUnixStreamSocket(bool nonBlocking = false);

// Connects to `path` without waiting (a full backlog fails at once with ERROR_PIPE_BUSY); the
// result is non-blocking when asked. On failure returns
// an invalid descriptor and sets `*win32Error` (when given) with `connectErrorCode`'s mapping.
UniqueFd connectUnixSocket(const std::filesystem::path& path, bool nonBlocking = false,
                           DWORD* win32Error = nullptr) noexcept;

// The Win32 code of a failed connect: no socket file or nobody listening gives
// ERROR_FILE_NOT_FOUND (like a missing pipe), a full backlog ERROR_PIPE_BUSY, permissions
// ERROR_ACCESS_DENIED, a path too long ERROR_FILENAME_EXCED_RANGE; else the errno mapping.
DWORD connectErrorCode(int err) noexcept;

// One read of at most `size` bytes: the count (0 at the end of the stream), or -1 with errno set
// (EAGAIN on a non-blocking socket with nothing to read).
long readSocket(int fd, void* data, std::size_t size) noexcept;

struct ConstBuffer {
    const void* data;
    std::size_t size;
};

// Writes the buffers in order, whole, waiting for room when the socket is non-blocking. A peer
// that has gone gives false (errno EPIPE or ECONNRESET), never SIGPIPE. False with errno set on
// any failure; part of the bytes may then have been written.
bool sendAllSocket(int fd, const ConstBuffer* buffers, std::size_t count) noexcept;

// Shuts both directions down: a thread blocked writing or reading on the socket returns, and the
// peer sees the end of the stream. The descriptor stays open.
void shutdownSocket(int fd) noexcept;

// Who is at the other end of a connected socket, as the kernel recorded it.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// SO_PEERCRED; nullopt (errno set) when the descriptor is not a connected Unix socket.
std::optional<PeerCredentials> peerCredentials(int fd) noexcept;

enum class PeerPolicy {
    SameUser,        // the peer's uid is this process's effective uid
    SameUserOrRoot,  // ... or root
    Root,            // only root (a client of a machine-wide service)
    AnyUser,         // anyone; the caller binds what it does to the peer's uid
};

bool peerAllowed(const PeerCredentials& peer, PeerPolicy policy) noexcept;

// Reads the peer's credentials and applies `policy`. False when they cannot be read or the policy
// refuses them; `*peer` receives them when read.
bool checkPeer(int fd, PeerPolicy policy, PeerCredentials* peer = nullptr) noexcept;

}  // namespace bw::platform
