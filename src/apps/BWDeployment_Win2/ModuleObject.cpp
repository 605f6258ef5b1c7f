#include "ModuleObject.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AsyncTask.h"
#include "BWDeployment_Win2/authorization/Authorization.h"
#include "Session.h"
#include "common/FileIo.h"
#include "common/OwnedThreads.h"
#include "platform/ComError.h"
#include "platform/RuntimeDir.h"
#include "platform/ServiceManager.h"
#include "platform/com/Com.h"

namespace bw::bm::deployment_service {

namespace com = bw::platform::com;
namespace bp = bw::platform;

namespace {

std::atomic<ModuleObject*> g_instance{nullptr};

// Sessions one user may hold at once. A core program holds a few; more is a client gone wrong (or
// one out to exhaust the service), and the other users must still be served.
constexpr std::size_t kMaxSessionsPerUid = 8;
constexpr bp::DWORD kErrorMaxSessionsReached = 353;

class SessionLimitReached : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void disconnectSessions(std::vector<Session*> sessions) {
    for (Session* s : sessions) {
        com::coDisconnectObject(static_cast<deployment2::IDeploymentSession2*>(s), 0);
        s->Release();
    }
}

// On a thread of its own, so that the server loop goes on while a session's call ends; without a
// thread here and now (the process is ending, or no thread can be made), on the caller's: the
// sessions must go either way, or their references keep the server from ending.
void startDisconnecting(std::vector<Session*> sessions) {
    auto shared = std::make_shared<std::vector<Session*>>(std::move(sessions));
    std::string noThread;
    try {
        if (!bw::bm::utils::startOwnedThread([shared] { disconnectSessions(std::exchange(*shared, {})); }))
            noThread = "the process is exiting";
    } catch (const std::exception& e) {
        noThread = e.what();
    }
    if (noThread.empty()) return;
    utils::writeLine(STDERR_FILENO, "No thread to disconnect the sessions (" + noThread + "); disconnecting them here");
    disconnectSessions(std::exchange(*shared, {}));
}

}  // namespace

ModuleObject::ModuleObject() {
    ModuleObject* expected = nullptr;
    if (!g_instance.compare_exchange_strong(expected, this))
        throw std::logic_error("ModuleObject was meant to be a singleton");
}

ModuleObject::~ModuleObject() {
    ModuleObject* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
}

ModuleObject* ModuleObject::instance() noexcept { return g_instance.load(); }

HRESULT ModuleObject::QueryInterface(const IID& iid, void** out) {
    if (!out) return bp::E_POINTER;
    if (iid == com::IID_IUnknown || iid == com::IID_IClassFactory) {
        if (iid == com::IID_IClassFactory) std::cout << "Requested IClassFactory" << std::endl;
        *out = static_cast<com::IClassFactory*>(this);
        return bp::S_OK;
    }
    if (iid == com::IID_IExternalConnection) {
        std::cout << "Requested IExternalConnection" << std::endl;
        *out = static_cast<com::IExternalConnection*>(this);
        return bp::S_OK;
    }
    *out = nullptr;
    return bp::E_NOINTERFACE;
}

HRESULT ModuleObject::CreateInstance(com::IUnknown* outer, const IID& iid, void** out) {
    if (!out) return bp::E_POINTER;
    *out = nullptr;
    if (outer) return bp::CLASS_E_NOAGGREGATION;
    if (iid != deployment2::IID_IDeploymentSession2 && iid != com::IID_IUnknown) return bp::E_NOINTERFACE;
    // A session acts for its caller: a request that names nobody gets none.
    if (!com::callerCredentials()) {
        utils::writeLine(STDERR_FILENO, "Error creating Session object: the caller is unknown");
        return bp::E_ACCESSDENIED;
    }
    try {
        Session* session = createSession();
        if (!session) return bp::CO_E_SERVER_STOPPING;
        *out = static_cast<deployment2::IDeploymentSession2*>(session);
        return bp::S_OK;
    } catch (const SessionLimitReached& e) {
        utils::writeLine(STDERR_FILENO, std::string("Error creating Session object: ") + e.what());
        return bp::hresultFromWin32(kErrorMaxSessionsReached);
    } catch (const std::exception& e) {
        utils::writeLine(STDERR_FILENO, std::string("Error creating Session object: ") + e.what());
        return bp::E_FAIL;
    }
}

HRESULT ModuleObject::LockServer(BOOL lock) {
    std::cout << "LockServer: " << lock << std::endl;
    return bp::S_OK;
}

DWORD ModuleObject::AddConnection(DWORD, DWORD) {
    std::cout << "AddConnection" << std::endl;
    return 0;
}

DWORD ModuleObject::ReleaseConnection(DWORD, DWORD, BOOL) {
    std::cout << "ReleaseConnection" << std::endl;
    return 0;
}

void ModuleObject::reportStatus(DWORD, DWORD, DWORD, DWORD) {}

Session* ModuleObject::createSession() {
    // The session belongs to the caller: its uid comes from the connection, never from the client.
    const auto peer = com::callerCredentials();
    if (!peer) return nullptr;
    const uid_t uid = peer->uid;
    const gid_t gid = peer->gid;
    try {
        // The user's folder of machine-wide objects, where its core program makes the service mutex.
        bp::userObjectDir(uid, gid);
    } catch (const std::exception& e) {
        utils::writeLine(STDERR_FILENO,
                         "The object folder of user " + std::to_string(uid) + " cannot be made: " + e.what());
    }
    // The caller's process as it is now, so that a later question about it names this very one.
    const std::uint64_t started = processStartTime(peer->pid);
    Session* session = nullptr;
    {
        std::unique_lock g(lock_);
        sessionAskedFor_ = true;
        if (exitRequested_ || exiting_.load()) return nullptr;
        const auto held =
            std::count_if(sessions_.begin(), sessions_.end(), [uid](const Session* s) { return s->uid() == uid; });
        if (static_cast<std::size_t>(held) >= kMaxSessionsPerUid)
            throw SessionLimitReached("user " + std::to_string(uid) + " holds " + std::to_string(held) +
                                      " sessions, the most one user may hold");
        session = new Session(uid, gid, peer->pid, started);
        sessions_.insert(session);
        ++lockCount_;
        std::cout << "(C) Locks: " << lockCount_ << std::endl;
    }
    cv_.notify_all();
    return session;
}

void ModuleObject::removeSession(Session* session) {
    if (sessions_.erase(session) == 0) utils::writeLine(STDERR_FILENO, "LOGIC ERROR: session not found");
    --lockCount_;
    std::cout << "(U) Locks: " << lockCount_ << std::endl;
    cv_.notify_all();
}

void ModuleObject::addRefLocked(Session* session) { ++session->refs_; }

void ModuleObject::requestExit() {
    {
        std::lock_guard g(lock_);
        if (exiting_.load() || exitRequested_) return;
        exitRequested_ = true;
    }
    cv_.notify_all();
}

void ModuleObject::setExpediteExit() {
    std::lock_guard g(lock_);
    expedite_ = true;
}

bool ModuleObject::isExiting() const noexcept { return exiting_.load(); }

int ModuleObject::run() {
    reportStatus(bp::SERVICE_START_PENDING, 0, 3000, 0);
    if (cookie_ != 0) throw std::logic_error("Module object already published");
    if (bp::failed(com::coRegisterClassObject(deployment2::CLSID_BWDeploymentService2,
                                              static_cast<com::IClassFactory*>(this), com::CLSCTX_LOCAL_SERVER,
                                              com::REGCLS_MULTIPLEUSE, &cookie_)))
        throw std::runtime_error("Failed to register class object");
    reportStatus(bp::SERVICE_RUNNING, 0, 0, 0);

    std::unique_lock g(lock_);
    for (;;) {
        std::cout << "Normal wait" << std::endl;
        std::vector<Session*> toDisconnect;
        cv_.wait(g, [&] {
            if (exitRequested_) {
                exitRequested_ = false;
                exiting_.store(true);
                toDisconnect.assign(sessions_.begin(), sessions_.end());
                for (Session* s : toDisconnect) addRefLocked(s);
                return true;
            }
            return lockCount_ == 0 && sessionAskedFor_;
        });
        if (!toDisconnect.empty()) {
            // Outside the lock: the last release of a session takes it (and the worker's lock
            // comes before this one).
            g.unlock();
            AsyncTaskServiceStopping();
            startDisconnecting(std::move(toDisconnect));
            g.lock();
        }
        if (lockCount_ > 0) continue;
        if (exiting_.load()) break;

        std::cout << "Cooldown" << std::endl;
        const auto length = expedite_ ? std::chrono::milliseconds(10) : std::chrono::milliseconds(10000);
        const auto deadline = std::chrono::steady_clock::now() + length;
        const bool woken = cv_.wait_until(g, deadline, [&] { return exitRequested_ || lockCount_ > 0; });
        if (!woken) {
            exiting_.store(true);
            break;
        }
        if (exitRequested_ && lockCount_ == 0) {
            exitRequested_ = false;
            exiting_.store(true);
            std::cout << "Exit requested" << std::endl;
            break;
        }
        // A new session arrived (with or without an exit request: the normal wait disconnects it).
    }
    g.unlock();

    if (cookie_ != 0 && bp::failed(com::coRevokeClassObject(cookie_)))
        utils::writeLine(STDERR_FILENO, "Failed to revoke class object");
    std::cout << "Exiting" << std::endl;
    reportStatus(bp::SERVICE_STOPPED, 0, 0, 0);
    return 0;
}

}  // namespace bw::bm::deployment_service
