#pragma once
// The class object of the deployment service and the keeper of the process's life: it counts the
// live sessions, runs the server loop, lingers through an idle cool-down and, when an exit is
// requested, disconnects the remaining sessions. Its lines go to standard output and error.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/Types.h"
#include "platform/com/Unknown.h"

namespace bw::bm::deployment_service {

using bw::platform::DWORD;
using bw::platform::HRESULT;
using bw::platform::ULONG;
using bw::platform::com::BOOL;
using bw::platform::com::IID;

class Session;

class ModuleObject : public bw::platform::com::IClassFactory, public bw::platform::com::IExternalConnection {
public:
    // std::logic_error "ModuleObject was meant to be a singleton" when one is published already.
    ModuleObject();
    ModuleObject(const ModuleObject&) = delete;
    ModuleObject& operator=(const ModuleObject&) = delete;
    virtual ~ModuleObject();

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return 2; }  // not counted: lives as long as its run mode keeps it
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(bw::platform::com::IUnknown* outer, const IID& iid, void** out) override;
    HRESULT LockServer(BOOL lock) override;
    DWORD AddConnection(DWORD type, DWORD reserved) override;
    DWORD ReleaseConnection(DWORD type, DWORD reserved, BOOL lastReleaseCloses) override;

    virtual void reportStatus(DWORD state, DWORD win32ExitCode, DWORD waitHintMs, DWORD serviceExitCode);

    static ModuleObject* instance() noexcept;

    // A new session with one reference for the calling process's user, or null while exiting, with
    // an exit requested, or without a caller (CreateInstance refuses that one first). Makes the
    // user's folder of machine-wide objects. Throws std::runtime_error when the user holds the most
    // sessions one user may (CreateInstance answers with the Win32 code 353 then).
    Session* createSession();
    // The caller holds the module lock.
    void removeSession(Session* session);
    void requestExit();
    void setExpediteExit();
    bool isExiting() const noexcept;

    // The server loop: 0 when it has ended. std::logic_error "Module object already published",
    // std::runtime_error "Failed to register class object".
    int run();

    // The module lock guards the sessions' reference counts too.
    std::mutex& lock() noexcept { return lock_; }
    // Adds one reference to a session while the module lock is held.
    static void addRefLocked(Session* session);

private:
    std::set<Session*> sessions_;
    DWORD cookie_ = 0;
    std::int32_t lockCount_ = 0;
    std::mutex lock_;
    std::condition_variable cv_;
    bool exitRequested_ = false;
    std::atomic<bool> exiting_{false};
    bool sessionAskedFor_ = false;
    bool expedite_ = false;
};

// Console mode: reports nothing.
class AppObject final : public ModuleObject {
public:
    ~AppObject() override = default;
    void reportStatus(DWORD, DWORD, DWORD, DWORD) override {}
};

}  // namespace bw::bm::deployment_service
