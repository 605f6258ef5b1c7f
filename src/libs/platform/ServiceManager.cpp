#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/FileIo.h"
#include "platform/Win32Error.h"

namespace bw::platform {

// The object behind the opaque handle. It lives inside the single Dispatch, so its address is the
// same for every registration and setServiceStatus can check a handle by comparing pointers.
struct ServiceStatusHandleObject {
    HandlerFunctionEx handler = nullptr;
    void* context = nullptr;
};

namespace {

enum class Manager { None, StandIn, Systemd };

struct Dispatch {
    std::mutex mutex;  // guards everything below
    Manager manager = Manager::None;
    int managerFd = -1;  // stand-in: the socket to the manager
    std::string name;
    bool running = false;
    ServiceStatusHandleObject handle;
    // Set by a successful registration and cleared when the dispatcher ends; without it controls
    // are not delivered and status reports are refused.
    bool registered = false;
    DWORD lastState = 0;
    DWORD exitCode = 0;
};

Dispatch& dispatch() {
    static Dispatch* d = new Dispatch;  // outlives every thread that may report
    return *d;
}

Manager findManager(int* fd) {
    if (const char* text = std::getenv("BM_SERVICE_MANAGER_FD")) {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        // The whole text must be a number ("7x" is refused), above the three standard descriptors,
        // and F_GETFD must find it open.
        if (end != text && *end == '\0' && n > 2 && n < 65536 && ::fcntl(static_cast<int>(n), F_GETFD) >= 0) {
            *fd = static_cast<int>(n);
            ::fcntl(*fd, F_SETFD, FD_CLOEXEC);  // not for programs the service starts
            return Manager::StandIn;
        }
    }
    const char* notify = std::getenv("NOTIFY_SOCKET");
    const char* listenPid = std::getenv("LISTEN_PID");
    // Environment variables are inherited, so the pid comparison keeps a child process that merely
    // received NOTIFY_SOCKET from taking itself for the service.
    if (notify && *notify && listenPid && std::strtol(listenPid, nullptr, 10) == ::getpid()) return Manager::Systemd;
    return Manager::None;
}

// Copies the handler under the lock but calls it without: a handler usually calls
// setServiceStatus, which takes the same non-recursive mutex and would deadlock.
DWORD callHandler(DWORD control) {
    auto& d = dispatch();
    HandlerFunctionEx handler;
    void* context;
    {
        std::lock_guard lock(d.mutex);
        if (!d.registered) return ERROR_CALL_NOT_IMPLEMENTED;
        handler = d.handle.handler;
        context = d.handle.context;
    }
    return handler(control, 0, nullptr, context);
}

}  // namespace

bool notifySystemd(const std::string& message) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(path);
    if (len >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path, len);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract name
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The length covers just the name's bytes, because in an abstract name trailing zeros would
    // count as part of it. "@abc" gives the offset of sun_path plus 4.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    const bool ok = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                             size) == static_cast<ssize_t>(message.size());
    ::close(fd);
    return ok;
}

BOOL startServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
    if (!table || !table->serviceName || !table->serviceProc) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& d = dispatch();
    int managerFd = -1;
    const Manager manager = findManager(&managerFd);
    {
        std::lock_guard lock(d.mutex);
        if (d.running) {
            setLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return 0;
        }
        if (manager == Manager::None) {
            setLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return 0;
        }
        // This must be in place before the service's thread starts, since
        // registerServiceCtrlHandlerEx checks both running and the name.
        d.manager = manager;
        d.managerFd = managerFd;
        d.name = table->serviceName;
        d.running = true;
        d.registered = false;
        d.exitCode = 0;
    }

    // SIGTERM is systemd's stop; it is taken from a descriptor, so block it before any thread starts.
    int sigFd = -1;
    sigset_t old;
    if (manager == Manager::Systemd) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        // The service's thread inherits this mask. Were SIGTERM unblocked there, the signal could
        // be delivered to that thread instead of being read from sigFd.
        pthread_sigmask(SIG_BLOCK, &set, &old);
        sigFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    }
    // poll below has no timeout; a byte in this pipe tells it that the service's main function has
    // returned.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    std::string name = table->serviceName;
    // The thread uses name and wake by reference, so both must outlive it; the join below ensures
    // that. proc is copied.
    std::thread main([&, proc = table->serviceProc] {
        char* argv[] = {name.data(), nullptr};
        proc(1, argv);
        const char done = 1;
        // A full pipe already wakes the loop (fortified glibc has write's result checked).
        [[maybe_unused]] const ssize_t woken = ::write(wake[1], &done, 1);
    });

    std::string pending;
    bool managerGone = false;
    for (;;) {
        // poll skips a negative descriptor. After the manager has gone this stops the closed
        // socket from reporting readable again and again, and only the pipe can end the loop.
        pollfd fds[2] = {{wake[0], POLLIN, 0},
                         {manager == Manager::StandIn ? (managerGone ? -1 : managerFd) : sigFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Tested first, so once the service has ended, a control arriving at the same moment is no
        // longer handled.
        if (fds[0].revents) break;
        if (!fds[1].revents) continue;
        if (manager == Manager::Systemd) {
            signalfd_siginfo info{};
            // Reading also consumes the signal; left unread, it would make poll return at once
            // each time. The handler's result is dropped, as systemd is not sent one.
            if (::read(sigFd, &info, sizeof info) == sizeof info) callHandler(SERVICE_CONTROL_STOP);
            continue;
        }
        char buf[512];
        const ssize_t n = ::recv(managerFd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            managerGone = true;  // the service runs on; nobody is left to control it
            continue;
        }
        // A stream may split or join lines, so the unfinished rest is kept: after "CONTROL 7
        // 1\nCONT" one control is handled and "CONT" waits for more bytes.
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            unsigned long seq = 0, code = 0;
            if (std::sscanf(line.c_str(), "CONTROL %lu %lu", &seq, &code) != 2) continue;
            // The handler runs on this thread, so a slow one holds up later controls.
            const DWORD result = callHandler(static_cast<DWORD>(code));
            // The sequence number pairs answer and request: "CONTROL 7 1" with a handler returning
            // 0 is answered "RESULT 7 0".
            bm::utils::sendAll(managerFd, "RESULT " + std::to_string(seq) + " " + std::to_string(result) + "\n");
        }
    }
    main.join();
    ::close(wake[0]);
    ::close(wake[1]);
    DWORD exitCode = 0;
    {
        std::lock_guard lock(d.mutex);
        d.running = false;
        d.registered = false;
        // An exit code counts only if the last state reported was SERVICE_STOPPED; otherwise the
        // end is treated as a success.
        exitCode = d.lastState == SERVICE_STOPPED ? d.exitCode : 0;
    }
    if (manager == Manager::Systemd) {
        ::close(sigFd);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        // systemd learns a failure only from the process's status.
        if (exitCode != 0) std::exit((exitCode & 0xFF) != 0 ? static_cast<int>(exitCode & 0xFF) : 1);
    }
    return 1;
}

SERVICE_STATUS_HANDLE registerServiceCtrlHandlerEx(const char* serviceName, HandlerFunctionEx handler, void* context) {
    auto& d = dispatch();
    std::lock_guard lock(d.mutex);
    if (!d.running || !serviceName || d.name != serviceName || !handler) {
        setLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    d.handle.handler = handler;
    d.handle.context = context;
    d.registered = true;
    // Sent while the lock is held, so REGISTER reaches the socket before any STATUS of this
    // registration. A repeated call replaces the handler and returns the same handle.
    if (d.manager == Manager::StandIn) bm::utils::sendAll(d.managerFd, "REGISTER " + d.name + "\n");
    return &d.handle;
}

BOOL setServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    auto& d = dispatch();
    std::lock_guard lock(d.mutex);
    // The handle's address outlasts a run, so the registered flag is what refuses a handle kept
    // from an earlier one.
    if (!handle || handle != &d.handle || !d.registered || !status) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    d.lastState = status->dwCurrentState;
    if (status->dwCurrentState == SERVICE_STOPPED) d.exitCode = status->dwWin32ExitCode;
    if (d.manager == Manager::StandIn) {
        char line[160];
        // Six 32-bit values of up to 10 digits make at most 73 characters, well within the buffer.
        std::snprintf(line, sizeof line, "STATUS %u %u %u %u %u %u\n", status->dwCurrentState,
                      status->dwControlsAccepted, status->dwWin32ExitCode, status->dwServiceSpecificExitCode,
                      status->dwCheckPoint, status->dwWaitHint);
        bm::utils::sendAll(d.managerFd, line);
        return 1;
    }
    // States without a case, such as SERVICE_START_PENDING, are recorded above but not sent. A
    // failed notification does not change the result.
    switch (status->dwCurrentState) {
        case SERVICE_RUNNING: notifySystemd("READY=1\nSTATUS=Running"); break;
        case SERVICE_STOP_PENDING: notifySystemd("STOPPING=1"); break;
        case SERVICE_STOPPED: notifySystemd("STATUS=Stopped\nERRNO=" + std::to_string(status->dwWin32ExitCode)); break;
        default: break;
    }
    return 1;
}

}  // namespace bw::platform
