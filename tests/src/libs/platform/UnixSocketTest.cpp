/*
 * Checks the Unix-socket layer from name to teardown: names with backslashes become paths, servers
 * bind and accept there, clients connect, and both ends inspect their peer's credentials. Failures
 * are compared as Win32 codes, caught from a thrown Win32Error or read from the connect call's out
 * parameter. Ownership cases need a second user: root can hand a file over with chown, or start a
 * child of this test program that switches to uid 65534 and answers through its exit code. Without
 * root those parts are left out or the test is skipped. Sockets closed without removing their file
 * play the part of killed servers.
 */
#include "platform/UnixSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/RuntimeDir.h"
#include "platform/Win32Error.h"
#include "support/ForeignUser.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

std::string arg(const std::vector<std::string>& args, std::size_t i) { return i < args.size() ? args[i] : ""; }

}  // namespace

// Becomes uid 65534 (keeping CAP_DAC_OVERRIDE), connects to args[0] and reports by exit code
// what it learnt of the server: 0 when the server is root and not this user, else 10+.
BM_TEST_CHILD(foreign_connect) {
    if (!bw::test::becomeUserKeepingDacOverride(65534)) return 100;
    bw::platform::DWORD code = 0;
    // Passing false gives a blocking descriptor, which the read at the end depends on: it has to
    // wait for the server's close instead of failing with EAGAIN.
    auto fd = bw::platform::connectUnixSocket(arg(args, 0), false, &code);
    if (!fd) return 10;
    bw::platform::PeerCredentials server;
    // The check is expected to refuse, since the server is another user, and still to fill in the
    // credentials that the next line reads.
    if (bw::platform::checkPeer(fd.get(), bw::platform::PeerPolicy::SameUser, &server)) return 11;
    if (server.uid != 0) return 12;
    if (!bw::platform::checkPeer(fd.get(), bw::platform::PeerPolicy::Root)) return 13;
    char byte = 0;
    // Stay connected until the server has read the credentials and closes.
    return ::read(fd.get(), &byte, 1) == 0 ? 0 : 14;
}

// Becomes uid 65534 (keeping CAP_DAC_OVERRIDE) and binds a socket at args[0], then exits
// without removing it.
BM_TEST_CHILD(foreign_bind) {
    if (!bw::test::becomeUserKeepingDacOverride(65534)) return 100;
    try {
        auto s = bw::platform::listenUnixSocket(arg(args, 0));
        // The released descriptor stays open until the child exits and the kernel closes it; the
        // socket file remains, owned by uid 65534, for the parent to find.
        s.fd.release();
    } catch (...) {
        return 10;
    }
    return 0;
}

namespace bw::platform {
namespace {

// Makes a throwing call comparable: the code of a Win32Error, or ERROR_SUCCESS when nothing is
// thrown. Another exception type passes through and fails the test.
DWORD failureCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const Win32Error& e) {
        return e.code();
    }
    return ERROR_SUCCESS;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Binds a socket at `path` and closes it without removing the file: what a killed server leaves.
void leaveDeadSocket(const fs::path& path) { auto s = listenUnixSocket(path); }

TEST(UnixSocket, NamesMapToPathsUnderTheRuntimeFolder) {
    const fs::path base = runtimeDir();
    struct Case {
        std::string name;
        std::string relative;  // empty when refused
        DWORD error;
    };
    const std::string longName(maxSocketPathLength(), 'x');
    // Backslashes separate folders; empty components, dot components, a forward slash and an
    // embedded NUL are refused. That NUL case passes its length of 3, because the literal would
    // otherwise end at the a. longName alone is as long as a whole path may be, so the folder in
    // front pushes it over the limit.
    const Case cases[] = {
        {"BrindleManager.TrayAgent", "BrindleManager.TrayAgent", ERROR_SUCCESS},
        {"Local\\BrindleManager", "Local/BrindleManager", ERROR_SUCCESS},
        {"a\\b\\c.sock", "a/b/c.sock", ERROR_SUCCESS},
        {"na\xc3\xafve", "na\xc3\xafve", ERROR_SUCCESS},
        {"", "", ERROR_INVALID_NAME},
        {"a\\\\b", "", ERROR_INVALID_NAME},
        {"\\a", "", ERROR_INVALID_NAME},
        {"a\\", "", ERROR_INVALID_NAME},
        {"..", "", ERROR_INVALID_NAME},
        {"a\\..\\b", "", ERROR_INVALID_NAME},
        {".", "", ERROR_INVALID_NAME},
        {"a/b", "", ERROR_INVALID_NAME},
        {"../escape", "", ERROR_INVALID_NAME},
        {std::string("a\0b", 3), "", ERROR_INVALID_NAME},
        {longName, "", ERROR_FILENAME_EXCED_RANGE},
        {"deep\\" + longName, "", ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path got;
        EXPECT_EQ(failureCode([&] { got = socketPathForName(c.name); }), c.error);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_EQ(got, base / c.relative);
            EXPECT_LE(got.native().size(), maxSocketPathLength());
            // Climbs from the socket's folder to the runtime folder: for a/b/c.sock it checks a/b
            // and then a, and for a plain name it checks nothing.
            for (fs::path dir = got.parent_path(); dir != base; dir = dir.parent_path()) {
                EXPECT_TRUE(fs::is_directory(dir)) << dir;
                EXPECT_EQ(modeOf(dir), 0700u) << dir;
            }
        }
    }
    // A refused name makes no folder on its way.
    EXPECT_FALSE(fs::exists(base / "deep"));
    // The length limit is exactly what sun_path holds with its NUL.
    EXPECT_EQ(maxSocketPathLength() + 1, sizeof(sockaddr_un{}.sun_path));
    // Leaves room for the runtime folder and one separator. With a limit of 107 and a folder of 20
    // characters the name gets 86, and 20 + 1 + 86 = 107; one more character is refused.
    const std::string fits(maxSocketPathLength() - base.native().size() - 1, 'y');
    EXPECT_EQ(socketPathForName(fits).native().size(), maxSocketPathLength());
    EXPECT_EQ(failureCode([&] { socketPathForName(fits + "y"); }), ERROR_FILENAME_EXCED_RANGE);
}

TEST(UnixSocket, UnsafeSubFoldersAreRefused) {
    const fs::path base = runtimeDir();
    fs::create_directory(base / "open");
    fs::permissions(base / "open", fs::perms::all, fs::perm_options::replace);
    fs::create_directory(base / "real");
    // The link's target is the folder that passes as real\pipe below, so the refusal of link\pipe
    // is due to the link itself.
    fs::create_directory_symlink(base / "real", base / "link");
    bw::test::writeFile(base / "file", "x");
    struct Case {
        std::string name;
        DWORD error;
    };
    std::vector<Case> cases = {
        {"open\\pipe", ERROR_ACCESS_DENIED},
        {"link\\pipe", ERROR_ACCESS_DENIED},
        {"file\\pipe", ERROR_ACCESS_DENIED},
        {"real\\pipe", ERROR_SUCCESS},
    };
    if (::geteuid() == 0) {
        fs::create_directory(base / "foreign");
        ASSERT_EQ(::chown((base / "foreign").c_str(), 65534, 65534), 0);
        cases.push_back({"foreign\\pipe", ERROR_ACCESS_DENIED});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureCode([&] { socketPathForName(c.name); }), c.error);
    }
    // Without creating folders the name maps, and nothing is checked or made.
    EXPECT_EQ(socketPathForName("absent\\pipe", SocketNamespace::User, false), base / "absent/pipe");
    EXPECT_FALSE(fs::exists(base / "absent"));
}

TEST(UnixSocket, MachineNamesLiveInTheMachineFolder) {
    const fs::path path = socketPathForName("Global\\Service", SocketNamespace::Machine);
    EXPECT_EQ(path, machineNamespaceDir() / "Global/Service");
    // Other users may enter this folder to reach a service but cannot create or replace entries in
    // it; the user's own folders are 0700 instead.
    EXPECT_EQ(modeOf(path.parent_path()), 0755u);
    // On Linux connecting needs write permission on the socket file, so 0666 opens it to other
    // users. A umask of 022 would leave 0644, so the exact comparison also requires that the mode
    // does not depend on the umask.
    auto server = listenUnixSocket(path, {.mode = 0666});
    EXPECT_EQ(modeOf(path), 0666u);
}

TEST(UnixSocket, StaleSocketStep) {
    const fs::path dir = runtimeDir();
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> prepare;
        DWORD error;
        bool removed;      // clearStaleSocket reported Removed
        bool leftInPlace;  // the file is still there afterwards
    };
    // Keeps the live case's server open until the test ends; closed after prepare, it would leave
    // a dead socket that gets removed instead of ERROR_PIPE_BUSY.
    std::vector<ListeningSocket> live;
    std::vector<Case> cases = {
        {"nothing", [](const fs::path&) {}, ERROR_SUCCESS, false, false},
        {"dead socket of this user", leaveDeadSocket, ERROR_SUCCESS, true, false},
        {"live socket of this user", [&](const fs::path& p) { live.push_back(listenUnixSocket(p)); }, ERROR_PIPE_BUSY,
         false, true},
        {"regular file", [](const fs::path& p) { bw::test::writeFile(p, "x"); }, ERROR_ACCESS_DENIED, false, true},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, ERROR_ACCESS_DENIED, false, true},
        {"symbolic link to a dead socket",
         [](const fs::path& p) {
             // += appends to the file name without a separator, so the target s5.target lies
             // beside the link s5.
             leaveDeadSocket(fs::path(p) += ".target");
             fs::create_symlink(fs::path(p) += ".target", p);
         },
         ERROR_ACCESS_DENIED, false, true},
    };
    if (::geteuid() == 0) {
        cases.push_back({"dead socket of another user",
                         [](const fs::path& p) {
                             leaveDeadSocket(p);
                             ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
                         },
                         ERROR_ACCESS_DENIED, false, true});
    }
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = dir / ("s" + std::to_string(n++));
        c.prepare(path);
        StaleSocket result = StaleSocket::Absent;
        {
            // clearStaleSocket runs under the path's lock. The block gives the lock up before
            // listenUnixSocket, which uses the same lock file.
            SocketPathLock lock(path);
            EXPECT_EQ(failureCode([&] { result = clearStaleSocket(path); }), c.error);
        }
        EXPECT_EQ(result == StaleSocket::Removed, c.removed);
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.leftInPlace);
        // listenUnixSocket takes the same step: where it was refused, binding is refused alike.
        DWORD listenError = failureCode([&] { listenUnixSocket(path); });
        EXPECT_EQ(listenError, c.error == ERROR_SUCCESS ? ERROR_SUCCESS : c.error);
    }
}

TEST(UnixSocket, ListenAcceptConnectAndPeerCredentials) {
    const fs::path path = socketPathForName("Local\\peer");
    auto server = listenUnixSocket(path);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_TRUE(closeOnExec(server.fd.get()));
    EXPECT_TRUE(::fcntl(server.fd.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(socketFileId(path), server.id);

    // Nobody waiting yet: accept fails without blocking.
    EXPECT_FALSE(acceptUnixSocket(server.fd.get()));
    EXPECT_EQ(errno, EAGAIN);

    DWORD code = 1;
    // The kernel queues the client in the backlog, so connecting succeeds before anyone accepts
    // and one thread can play both ends.
    auto client = connectUnixSocket(path, false, &code);
    ASSERT_TRUE(client);
    EXPECT_EQ(code, ERROR_SUCCESS);
    EXPECT_TRUE(closeOnExec(client.get()));
    EXPECT_FALSE(::fcntl(client.get(), F_GETFL) & O_NONBLOCK);
    auto accepted = acceptUnixSocket(server.fd.get(), false);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(closeOnExec(accepted.get()));

    PeerCredentials peer;
    ASSERT_TRUE(checkPeer(accepted.get(), PeerPolicy::SameUser, &peer));
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_EQ(peer.gid, ::getegid());
    ASSERT_TRUE(checkPeer(client.get(), PeerPolicy::SameUser, &peer));
    EXPECT_EQ(peer.pid, ::getpid());

    // Bytes flow both ways.
    ASSERT_EQ(::write(client.get(), "ping", 4), 4);
    char buf[4];
    ASSERT_EQ(::read(accepted.get(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    // A descriptor that is not a connected socket has no peer.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    EXPECT_FALSE(peerCredentials(r.get()));
    // AnyUser lets every uid pass but still needs credentials, and a pipe has none.
    EXPECT_FALSE(checkPeer(r.get(), PeerPolicy::AnyUser));
}

TEST(UnixSocket, PeerPolicies) {
    const uid_t self = ::geteuid();
    // Differs from this process's uid even when the tests themselves run as 65534, and is not root
    // either.
    const uid_t other = self == 65534 ? 65533 : 65534;
    struct Case {
        PeerPolicy policy;
        uid_t uid;
        bool allowed;
    };
    const Case cases[] = {
        {PeerPolicy::SameUser, self, true},
        {PeerPolicy::SameUser, other, false},
        {PeerPolicy::SameUserOrRoot, self, true},
        {PeerPolicy::SameUserOrRoot, 0, true},
        {PeerPolicy::SameUserOrRoot, other, false},
        {PeerPolicy::Root, 0, true},
        {PeerPolicy::Root, other, false},
        {PeerPolicy::AnyUser, other, true},
        {PeerPolicy::AnyUser, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.policy)) + " uid " + std::to_string(c.uid));
        EXPECT_EQ(peerAllowed(PeerCredentials{1, c.uid, c.uid}, c.policy), c.allowed);
    }
    if (self != 0) EXPECT_FALSE(peerAllowed(PeerCredentials{1, self, self}, PeerPolicy::Root));
}

TEST(UnixSocket, ConnectFailuresMapToWin32Codes) {
    const fs::path dir = runtimeDir();
    leaveDeadSocket(dir / "dead");
    bw::test::writeFile(dir / "file", "x");
    auto server = listenUnixSocket(dir / "full", {.backlog = 0});
    std::vector<UniqueFd> queued;
    DWORD code = ERROR_SUCCESS;
    // The backlog fills after a handful of waiting clients; the next connect fails at once.
    for (int i = 0; i < 64 && code == ERROR_SUCCESS; ++i) {
        auto fd = connectUnixSocket(dir / "full", false, &code);
        if (fd) queued.push_back(std::move(fd));
    }
    EXPECT_EQ(code, ERROR_PIPE_BUSY);
    EXPECT_FALSE(queued.empty());

    struct Case {
        fs::path path;
        DWORD error;
    };
    // To a client, a missing file, a dead socket, a plain file and a path that runs through a file
    // are the same thing: no server there. ENOTDIR thus ends as ERROR_FILE_NOT_FOUND here, while
    // win32FromErrno gives ERROR_PATH_NOT_FOUND for it.
    const Case cases[] = {
        {dir / "missing", ERROR_FILE_NOT_FOUND},
        {dir / "dead", ERROR_FILE_NOT_FOUND},
        {dir / "file", ERROR_FILE_NOT_FOUND},
        {dir / "file/below", ERROR_FILE_NOT_FOUND},
        {dir / std::string(maxSocketPathLength(), 'z'), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        DWORD got = ERROR_SUCCESS;
        EXPECT_FALSE(connectUnixSocket(c.path, false, &got));
        EXPECT_EQ(got, c.error);
    }
}

TEST(UnixSocket, WholeWritesAndShutdown) {
    int fds[2];
    // Non-blocking ends make a full buffer show up as EAGAIN, so sendAllSocket has to wait for
    // room by itself.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    UniqueFd a(fds[0]), b(fds[1]);
    // Far more than the socket buffers hold, in pieces: the writer waits for room, nothing is lost
    // or reordered.
    std::string big(3 * 1024 * 1024, '\0');
    // i * 7 repeats after 256 bytes; the second term shifts the pattern by one for each 4096, so
    // that byte 0 is 0 and byte 4096 is 1, and a lost or swapped block shows.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    // The empty middle piece must be passed over without ending the write or shifting what
    // follows.
    const ConstBuffer pieces[] = {{big.data(), 5}, {big.data() + 5, 0}, {big.data() + 5, big.size() - 5}};
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < big.size()) {
            long n = readSocket(b.get(), buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            // EAGAIN means nothing has arrived yet and the loop tries again; an end of stream or
            // another error stops it, so that join returns.
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        }
    });
    EXPECT_TRUE(sendAllSocket(a.get(), pieces, std::size(pieces)));
    reader.join();
    // A plain comparison in EXPECT_TRUE keeps a mismatch from printing two strings of 3 MiB.
    EXPECT_TRUE(got == big);

    // A writer blocked on a full socket returns once the socket is shut down.
    std::atomic<bool> result{true};
    std::thread writer([&] {
        const ConstBuffer one{big.data(), big.size()};
        result = sendAllSocket(a.get(), &one, 1);
    });
    // Unread bytes at the other end prove that the writer has begun. As nobody reads them, its 3
    // MiB cannot go out whole and it must block.
    ASSERT_TRUE(bw::test::waitFor([&] {
        int queued = 0;
        return ::ioctl(b.get(), FIONREAD, &queued) == 0 && queued > 0;
    }));
    shutdownSocket(a.get());
    writer.join();
    EXPECT_FALSE(result);

    // A peer that has gone: false with EPIPE, and no SIGPIPE ends the test.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd c(fds[0]);
    ::close(fds[1]);
    const ConstBuffer one{"x", 1};
    EXPECT_FALSE(sendAllSocket(c.get(), &one, 1));
    EXPECT_EQ(errno, EPIPE);
}

TEST(UnixSocket, RemovesOnlyTheSocketItBound) {
    const fs::path path = runtimeDir() / "replaced";
    auto first = listenUnixSocket(path);
    const SocketFileId firstId = first.id;
    // Someone removed the first server's socket and a second server bound the name; a second link
    // keeps the first inode alive so that its number is not simply reused.
    ASSERT_EQ(::link(path.c_str(), (runtimeDir() / "kept").c_str()), 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto second = listenUnixSocket(path);
    EXPECT_FALSE(firstId == second.id);
    // The first server's id no longer matches the file at the path, so a late clean-up by that
    // server cannot take the second one's socket away.
    EXPECT_FALSE(removeSocketIfSame(path, firstId));
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    DWORD code = 0;
    EXPECT_TRUE(connectUnixSocket(path, false, &code));
    EXPECT_TRUE(removeSocketIfSame(path, second.id));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_FALSE(removeSocketIfSame(path, second.id));
}

TEST(UnixSocket, LockFileThatIsALinkIsRefused) {
    const fs::path dir = runtimeDir();
    bw::test::writeFile(dir / "elsewhere", "");
    fs::create_symlink(dir / "elsewhere", dir / "pipe.lock");
    // A followed link would lock a file somewhere else, so the lock refuses it, and
    // listenUnixSocket passes the same error on before it binds anything.
    EXPECT_EQ(failureCode([&] { SocketPathLock lock(dir / "pipe"); }), ERROR_ACCESS_DENIED);
    EXPECT_EQ(failureCode([&] { listenUnixSocket(dir / "pipe"); }), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "pipe")));
}

// The machine folder is shared by every user: a lock file there must not let another user hold
// the lock (and so stall a server's start or end), nor be planted by one.
TEST(UnixSocket, LockFilesBelongToThisUserAlone) {
    const fs::path path = socketPathForName("Global\\LockOwner", SocketNamespace::Machine, true);
    { auto server = listenUnixSocket(path); }
    fs::path lockPath = path;
    lockPath += ".lock";
    struct stat st {};
    ASSERT_EQ(::lstat(lockPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const fs::path planted = socketPathForName("Global\\PlantedLock", SocketNamespace::Machine, true);
    fs::path plantedLock = planted;
    plantedLock += ".lock";
    bw::test::writeFile(plantedLock, "");
    ASSERT_EQ(::chown(plantedLock.c_str(), 65534, 65534), 0);
    EXPECT_EQ(failureCode([&] { SocketPathLock lock(planted); }), ERROR_ACCESS_DENIED);
    EXPECT_EQ(failureCode([&] { listenUnixSocket(planted); }), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
}

TEST(UnixSocket, ForeignPeersAreSeenByTheirCredentials) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch a child to another user";
    const fs::path path = socketPathForName("Local\\foreign");
    // A blocking listener lets the accept below wait for the child to start and connect.
    auto server = listenUnixSocket(path, {.nonBlocking = false});
    auto child = bw::test::spawnChild("foreign_connect", {path.string()});
    auto accepted = acceptUnixSocket(server.fd.get(), false);
    ASSERT_TRUE(accepted);
    PeerCredentials peer;
    EXPECT_FALSE(checkPeer(accepted.get(), PeerPolicy::SameUser, &peer));
    EXPECT_EQ(peer.uid, 65534u);
    EXPECT_EQ(peer.gid, 65534u);
    EXPECT_EQ(peer.pid, child.pid);
    EXPECT_TRUE(checkPeer(accepted.get(), PeerPolicy::AnyUser));
    EXPECT_FALSE(checkPeer(accepted.get(), PeerPolicy::Root));
    // Closing this end lets the child's read return 0; waiting for the child first would leave
    // both sides waiting.
    accepted.reset();
    EXPECT_EQ(bw::test::waitChild(child), 0);

    // A socket another user bound in this user's folder is refused and left alone.
    const fs::path planted = socketPathForName("Local\\planted");
    // The path is mapped in this process first, so the folder belongs to root and only the socket
    // in it is foreign. The child can create it there because it kept CAP_DAC_OVERRIDE.
    ASSERT_EQ(bw::test::waitChild(bw::test::spawnChild("foreign_bind", {planted.string()})), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    // The child has exited, so this socket is dead, yet a foreign owner keeps it from being
    // cleared as stale.
    EXPECT_EQ(failureCode([&] { listenUnixSocket(planted); }), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::exists(fs::symlink_status(planted)));
}

}  // namespace
}  // namespace bw::platform
