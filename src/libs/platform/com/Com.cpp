#include "platform/com/Com.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/Mutex.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/RuntimeDir.h"
#include "platform/UnixSocket.h"
#include "platform/Win32Error.h"
#include "platform/com/Connection.h"
#include "platform/com/EndpointSocket.h"

extern char** environ;

namespace bw::platform::com {

using detail::Connection;

namespace {

// ---- apartments

struct Apartment {
    int count = 0;
    DWORD model = 0;
};
thread_local Apartment tlsApartment;

// ---- security

bw::Mutex gSecurityMutex;
bool gSecuritySet BM_GUARDED_BY(gSecurityMutex) = false;
// Activation or registration happened.
bool gSecurityFrozen BM_GUARDED_BY(gSecurityMutex) = false;
bool gAnyUid BM_GUARDED_BY(gSecurityMutex) = false;

void freezeSecurity() {
    bw::MutexLock lock(gSecurityMutex);
    gSecurityFrozen = true;
}
bool acceptsAnyUid() {
    bw::MutexLock lock(gSecurityMutex);
    return gAnyUid;
}

bool grantsEveryUser(const SecurityDescriptor& sd) {
    if (!sd.dacl) return false;
    for (const Ace& ace : sd.dacl->aces) {
        if (ace.type != AceType::Allow || !(ace.rights & (COM_RIGHTS_EXECUTE | GENERIC_ALL | GENERIC_EXECUTE)))
            continue;
        if (ace.trustee == wellknown::Interactive || ace.trustee == wellknown::AuthenticatedUsers ||
            ace.trustee == wellknown::Everyone || ace.trustee == wellknown::Users)
            return true;
    }
    return false;
}

std::atomic<long long> gActivationTimeoutMs{60000};

// A service is started by the system's service manager, never by its clients: a socket that is
// missing or refuses is waited for only as long as a restart of the service's socket takes, so
// that a service that is not there is reported at once rather than at the end of the time-out.
constexpr std::chrono::milliseconds kServiceAbsentGrace{1500};

// ---- registration in the registry

struct ClassRegistration {
    bool machineWide = false;
    bool service = false;
    std::vector<std::string> argv;  // LocalServer32
};

std::optional<ClassRegistration> lookupClass(const CLSID& clsid) {
    const std::string key = "Software\\Classes\\CLSID\\" + toString(clsid);
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        ClassRegistration reg;
        reg.machineWide = root == HKEY_LOCAL_MACHINE;
        RegValue v;
        if (regGetValue(root, key.c_str(), "LocalService", RRF_RT_REG_SZ, &v) == 0 && !v.text.empty()) {
            reg.service = true;
            return reg;
        }
        const std::string server = key + "\\LocalServer32";
        if (regGetValue(root, server.c_str(), "", RRF_RT_REG_SZ | RRF_RT_REG_MULTI_SZ, &v) == 0) {
            if (v.type == REG_MULTI_SZ) {
                reg.argv = v.strings;
            } else if (!v.text.empty()) {
                reg.argv = {v.text};
            }
            if (!reg.argv.empty() && !reg.argv[0].empty()) return reg;
        }
    }
    return std::nullopt;
}

// ---- the activator

// Starts the server program detached (new session), output appended to "<endpoint>.log".
pid_t startServer(const ClassRegistration& reg, const std::filesystem::path& endpoint) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = endpoint.native() + ".log";
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The server outlives this client: it gets none of the client's other descriptors.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv;
    std::vector<std::string> copy = reg.argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// A server we started is reaped when it ends, so it leaves no zombie.
void reapLater(pid_t pid) { reapChildWhenItEnds(pid); }

// Ends a connection whose server has not answered the activation by its deadline: a server that
// took the connection and then stopped (SIGSTOP, or stuck whole) would hold the caller for ever.
class ActivationDeadline {
public:
    ActivationDeadline(std::shared_ptr<detail::Connection> connection, std::chrono::steady_clock::time_point deadline)
            : thread_([this, connection = std::move(connection), deadline] {
                  std::unique_lock guard(lock_);
                  if (changed_.wait_until(guard, deadline, [this] { return done_; })) return;
                  passed_ = true;
                  connection->close();
              }) {}
    ~ActivationDeadline() {
        {
            std::lock_guard guard(lock_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ActivationDeadline(const ActivationDeadline&) = delete;
    ActivationDeadline& operator=(const ActivationDeadline&) = delete;
    bool passed() {
        std::lock_guard guard(lock_);
        return passed_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;    // guarded by lock_
    bool passed_ = false;  // guarded by lock_
    std::thread thread_;   // last: it uses the members above
};

HRESULT activate(const CLSID& clsid, const IID& iid, void** out) {
    const auto reg = lookupClass(clsid);
    if (!reg) return REGDB_E_CLASSNOTREG;
    const std::filesystem::path endpoint = classEndpoint(clsid, reg->machineWide);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gActivationTimeoutMs.load());
    auto pause = std::chrono::milliseconds(2);
    auto backOff = [&] {
        std::this_thread::sleep_for(pause);  // waiting for another process to bind or unbind
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    };
    pid_t started = -1;
    HRESULT last = CO_E_SERVER_EXEC_FAILURE;
    bool sawStopping = false;
    // Since when the service's socket has been missing or refusing (a full backlog is not that); a
    // flag beside the time, as GCC's release build takes an optional's time point for uninitialised.
    bool missing = false;
    std::chrono::steady_clock::time_point absentSince{};
    auto connectNow = [&] {
        bm::utils::UniqueFd fd = connectUnixSocket(endpoint);
        const bool absent = !fd && (errno == ENOENT || errno == ECONNREFUSED);
        if (!absent) {
            missing = false;
        } else if (!missing) {
            missing = true;
            absentSince = std::chrono::steady_clock::now();
        }
        return fd;
    };
    for (;;) {
        bm::utils::UniqueFd fd = connectNow();
        if (!fd && !reg->service) {
            // Only one activator starts the server; the others wait here and then find it.
            detail::StartLock lock(endpoint, deadline);
            if (!lock.held()) return CO_E_SERVER_EXEC_FAILURE;
            fd = connectNow();
            if (!fd) {
                started = startServer(*reg, endpoint);
                if (started < 0) return CO_E_SERVER_EXEC_FAILURE;
                while (!fd) {
                    int status = 0;
                    if (::waitpid(started, &status, WNOHANG) == started) return CO_E_SERVER_EXEC_FAILURE;
                    if (std::chrono::steady_clock::now() >= deadline) {
                        reapLater(started);
                        return CO_E_SERVER_EXEC_FAILURE;
                    }
                    backOff();
                    fd = connectNow();
                }
                reapLater(started);
            }
        }
        if (!fd) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || (missing && now - absentSince >= kServiceAbsentGrace))
                return CO_E_SERVER_EXEC_FAILURE;
            backOff();
            continue;
        }
        PeerCredentials peer;
        if (!checkPeer(fd.get(), PeerPolicy::SameUserOrRoot, &peer)) return E_ACCESSDENIED;
        auto connection = Connection::open(std::move(fd), peer, Connection::Role::Client);
        {
            ActivationDeadline bound(connection, deadline);
            last = connection->create(clsid, iid, out);
            // Not "nothing there": a server took the connection and then said nothing.
            if (failed(last) && bound.passed()) return RPC_E_TIMEOUT;
        }
        // A server that said it is stopping can end before it answers the next request, and so can
        // one that died with this connection still in its backlog (a crashed service is seen gone
        // by its abandoned mutex a moment before its socket closes): a successor serves the request.
        // A server that answered anything, even a broken frame, read it: that failure stands.
        const bool endedMeanwhile = (last == RPC_E_DISCONNECTED && !connection->heardFromPeer()) ||
                                    (sawStopping && last == RPC_S_SERVER_UNAVAILABLE_HR);
        if (last != CO_E_SERVER_STOPPING && !endedMeanwhile) return last;
        sawStopping = true;
        connection->close();
        // The stopping server unbinds soon; then a new one is started.
        if (std::chrono::steady_clock::now() >= deadline) return CO_E_SERVER_EXEC_FAILURE;
        backOff();
    }
}

// ---- class objects of this process

struct ClassEntry {
    CLSID clsid;
    IUnknown* object = nullptr;  // one reference
    bm::utils::UniqueFd listenFd;
    bm::utils::UniqueFd wakeRead, wakeWrite;
    std::filesystem::path path;
    bool bound = false;  // this process bound the socket (and so unlinks it)
    SocketFileId boundId;
    std::thread acceptor;
};

bw::Mutex gClassesMutex;
std::map<DWORD, std::unique_ptr<ClassEntry>>& classes() BM_REQUIRES(gClassesMutex) {
    static auto* m = new std::map<DWORD, std::unique_ptr<ClassEntry>>;
    return *m;
}
DWORD gNextCookie BM_GUARDED_BY(gClassesMutex) = 1;

IUnknown* findClassObject(const CLSID& clsid) {
    bw::MutexLock lock(gClassesMutex);
    for (auto& [cookie, e] : classes()) {
        if (e->clsid == clsid) {
            e->object->AddRef();
            return e->object;
        }
    }
    return nullptr;
}

void sendRefusal(int fd, HRESULT hr) {
    std::uint8_t frame[4 + 1 + 4];
    const std::uint32_t len = 5;
    std::memcpy(frame, &len, 4);
    frame[4] = 5;
    std::memcpy(frame + 5, &hr, 4);
    (void)::send(fd, frame, sizeof frame, MSG_NOSIGNAL);
}

void acceptLoop(ClassEntry* e) {
    for (;;) {
        pollfd fds[2] = {{e->listenFd.get(), POLLIN, 0}, {e->wakeRead.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        bm::utils::UniqueFd fd = acceptUnixSocket(e->listenFd.get(), false);
        if (!fd) continue;
        PeerCredentials peer;
        if (!checkPeer(fd.get(), acceptsAnyUid() ? PeerPolicy::AnyUser : PeerPolicy::SameUser, &peer)) {
            sendRefusal(fd.get(), E_ACCESSDENIED);
            continue;
        }
        // A user's connections are bounded so that one user cannot take the server from the others.
        if (!detail::reserveConnectionSlot(peer.uid)) {
            sendRefusal(fd.get(), RPC_S_SERVER_TOO_BUSY_HR);
            continue;
        }
        Connection::open(std::move(fd), peer, Connection::Role::Server, &findClassObject);
    }
}

}  // namespace

// ---- public functions

HRESULT coInitializeEx(void*, DWORD coInit) {
    const DWORD model = coInit & COINIT_APARTMENTTHREADED;
    auto& a = tlsApartment;
    if (a.count > 0) {
        if (a.model != model) return RPC_E_CHANGED_MODE;
        ++a.count;
        return S_FALSE;
    }
    a.model = model;
    a.count = 1;
    return S_OK;
}

void coUninitialize() {
    if (tlsApartment.count > 0) --tlsApartment.count;
}

HRESULT coInitializeSecurity(const SecurityDescriptor* descriptor, LONG, void*, void*, DWORD, DWORD, void*, DWORD,
                             void*) {
    bw::MutexLock lock(gSecurityMutex);
    if (gSecuritySet || gSecurityFrozen) return RPC_E_TOO_LATE;
    gSecuritySet = true;
    gAnyUid = descriptor && grantsEveryUser(*descriptor);
    return S_OK;
}

HRESULT coCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (tlsApartment.count == 0) return CO_E_NOTINITIALIZED;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!(context & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
    freezeSecurity();
    try {
        return activate(clsid, iid, out);
    } catch (const ComError& e) {
        return e.error();
    } catch (const std::exception&) {
        return E_FAIL;
    }
}

std::filesystem::path classEndpoint(const CLSID& clsid, bool machineWide) {
    return (machineWide ? machineNamespaceDir() : runtimeDir()) / toString(clsid);
}

HRESULT coRegisterClassObject(const CLSID& clsid, IUnknown* classObject, DWORD context, DWORD, DWORD* cookie) {
    if (!cookie || !classObject) return E_POINTER;
    *cookie = 0;
    if (tlsApartment.count == 0) return CO_E_NOTINITIALIZED;
    if (!(context & CLSCTX_LOCAL_SERVER)) return E_INVALIDARG;
    freezeSecurity();
    {
        bw::MutexLock lock(gClassesMutex);
        for (auto& [c, e] : classes())
            if (e->clsid == clsid) return CO_E_OBJISREG;
    }
    auto entry = std::make_unique<ClassEntry>();
    entry->clsid = clsid;
    try {
        const auto reg = lookupClass(clsid);
        entry->path = classEndpoint(clsid, reg && reg->machineWide);
    } catch (const std::exception&) {
        return E_ACCESSDENIED;
    }
    entry->listenFd.reset(detail::inheritedListener(entry->path));
    if (!entry->listenFd) {
        try {
            ListenOptions options;
            options.mode = acceptsAnyUid() ? 0666 : 0600;
            ListeningSocket listening = listenUnixSocket(entry->path, options);
            entry->boundId = listening.id;
            entry->listenFd = std::move(listening.fd);
            entry->bound = true;
        } catch (const Win32Error& e) {
            if (e.code() == ERROR_PIPE_BUSY) return CO_E_OBJISREG;
            return e.code() == ERROR_ACCESS_DENIED ? E_ACCESSDENIED : hresultFromWin32(e.code());
        }
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        if (entry->bound) removeSocketIfSame(entry->path, entry->boundId);
        return E_OUTOFMEMORY;
    }
    entry->wakeRead.reset(wake[0]);
    entry->wakeWrite.reset(wake[1]);
    classObject->AddRef();
    entry->object = classObject;
    ClassEntry* raw = entry.get();
    raw->acceptor = std::thread([raw] { acceptLoop(raw); });
    bw::MutexLock lock(gClassesMutex);
    *cookie = gNextCookie++;
    classes()[*cookie] = std::move(entry);
    return S_OK;
}

HRESULT coRevokeClassObject(DWORD cookie) {
    std::unique_ptr<ClassEntry> e;
    {
        bw::MutexLock lock(gClassesMutex);
        auto it = classes().find(cookie);
        if (it == classes().end()) return CO_E_OBJNOTREG;
        e = std::move(it->second);
        classes().erase(it);
    }
    const char wake = 1;
    // A full pipe already wakes the acceptor (fortified glibc has write's result checked).
    [[maybe_unused]] const ssize_t woken = ::write(e->wakeWrite.get(), &wake, 1);
    e->acceptor.join();
    // Unlink only the socket this process bound, not one a successor made since.
    if (e->bound) removeSocketIfSame(e->path, e->boundId);
    e->object->Release();
    return S_OK;
}

HRESULT coDisconnectObject(IUnknown* object, DWORD) {
    if (!object) return E_INVALIDARG;
    ComPtr<IUnknown> identity;
    if (failed(object->QueryInterface(IID_IUnknown, identity.putVoid()))) return E_INVALIDARG;
    for (auto& c : detail::allConnections()) c->disconnectObject(identity.get());
    return S_OK;
}

std::optional<PeerCredentials> callerCredentials() { return detail::currentCaller(); }

std::optional<PeerCredentials> proxyPeerCredentials(IUnknown* object) {
    if (!object) return std::nullopt;
    void* core = nullptr;
    if (failed(object->QueryInterface(detail::IID_ProxyCore, &core)) || !core) return std::nullopt;
    auto* proxy = static_cast<ProxyCore*>(core);
    const PeerCredentials peer = proxy->target().connection->peer();
    proxy->proxyRelease();
    return peer;
}

HRESULT coAdviseDisconnect(IUnknown* proxy, std::function<void()> onEnd) {
    if (!proxy || !onEnd) return E_INVALIDARG;
    void* core = nullptr;
    if (failed(proxy->QueryInterface(detail::IID_ProxyCore, &core)) || !core) return E_INVALIDARG;
    auto* p = static_cast<ProxyCore*>(core);
    p->target().connection->adviseEnd(std::move(onEnd));
    p->proxyRelease();
    return S_OK;
}

HRESULT coDisconnectProxy(IUnknown* proxy) {
    if (!proxy) return E_INVALIDARG;
    void* core = nullptr;
    if (failed(proxy->QueryInterface(detail::IID_ProxyCore, &core)) || !core) return E_INVALIDARG;
    auto* p = static_cast<ProxyCore*>(core);
    p->target().connection->close();
    p->proxyRelease();
    return S_OK;
}

void coSetActivationTimeout(std::chrono::milliseconds timeout) { gActivationTimeoutMs = timeout.count(); }

}  // namespace bw::platform::com
