/*
 * Implements the test class's server: a factory makes Session objects, and runTestServer registers
 * that factory, waits and shuts down. Sessions and factory report through note, which prints a
 * line and keeps it for serverEvents, and they maintain counters under gServerMutex. The last
 * Release of a session lowers the live count and wakes gServerCv, on which waitUntilIdle sleeps,
 * so the life of the sessions decides when a normal server ends. Each session also has a mutex and
 * condition variable of its own for its callback thread.
 */
#include "TestServer.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/com/Com.h"

namespace bw::platform::com::testing {

namespace {

std::mutex gServerMutex;
std::condition_variable gServerCv;
std::vector<std::string> gEvents;      // guarded by gServerMutex
int gLive = 0;                         // guarded by gServerMutex
int gCreated = 0;                      // guarded by gServerMutex
bool gRefused = false;                 // guarded by gServerMutex
long gCreatorUid = -1;                 // guarded by gServerMutex
ITestSession* gLastSession = nullptr;  // guarded by gServerMutex; not a reference

// Call it without gServerMutex held: it takes that mutex itself, and a std::mutex cannot be locked
// twice by one thread. The flush matters when stdout is a pipe, where lines would otherwise wait
// in the buffer.
void note(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    std::lock_guard lock(gServerMutex);
    gEvents.push_back(line);
}

// Starts with one reference, which belongs to whoever asked for the object, so CreateInstance and
// NewSession hand out the new pointer without an AddRef. Ids count up from 1 within the process.
class Session : public ITestSession, public IExternalConnection {
public:
    Session() {
        std::lock_guard lock(gServerMutex);
        id_ = ++gCreated;
        ++gLive;
        gLastSession = this;
    }
    // IUnknown is reachable through both bases, so a cast has to choose one; it is always the
    // ITestSession side, which gives the object a single IUnknown identity.
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == ITestSession::iid()) {
            *out = static_cast<ITestSession*>(this);
        } else if (iid == IID_IExternalConnection) {
            *out = static_cast<IExternalConnection*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            // The callback thread uses this object's members but holds no reference to it, so the
            // object must outlive the thread. Destroying a joinable std::thread would also end the
            // process.
            if (callbacks_.joinable()) callbacks_.join();
            // Written before the live count falls, so whoever sees the server idle already finds
            // this line among the events. It also has to stay outside the lock below.
            note("session " + std::to_string(id_) + " destroyed");
            {
                std::lock_guard lock(gServerMutex);
                --gLive;
                if (gLastSession == this) gLastSession = nullptr;
            }
            delete this;
            // Touches only a global, so it may follow the delete.
            gServerCv.notify_all();
        }
        return left;
    }
    DWORD AddConnection(DWORD type, DWORD) override {
        note("session " + std::to_string(id_) + " AddConnection " + std::to_string(type));
        return ++strong_;
    }
    DWORD ReleaseConnection(DWORD type, DWORD, BOOL last) override {
        note("session " + std::to_string(id_) + " ReleaseConnection " + std::to_string(type) + " " +
             std::to_string(last));
        return --strong_;
    }

    HRESULT AddOne(int a, int* b) override {
        *b = a + 1;
        return S_OK;
    }
    // Copies by stored length, so zeros inside a string survive, and null strings stay null, both
    // alone and as elements. The array copy keeps the lower bound; a null list comes back as null.
    HRESULT Echo(std::int64_t v, unsigned u, BSTR text, SAFEARRAY* list, std::int64_t* vOut, unsigned* uOut,
                 BSTR* textOut, SAFEARRAY** listOut) override {
        *vOut = v;
        *uOut = u;
        *textOut = text ? sysAllocStringLen(text, sysStringLen(text)) : nullptr;
        *listOut = nullptr;
        if (list) {
            SAFEARRAY* copy = safeArrayCreateVector(VT_BSTR, list->lLbound, list->cElements);
            for (std::uint32_t i = 0; i < list->cElements; ++i) {
                BSTR e = list->pvData[i];
                copy->pvData[i] = e ? sysAllocStringLen(e, sysStringLen(e)) : nullptr;
            }
            *listOut = copy;
        }
        return S_OK;
    }
    // Works once per session: the thread stays joinable until Release joins it, so a second call
    // returns E_UNEXPECTED. The callback gets the values 1 to count; with count 3 and answers that
    // double the value, the sum is 2 + 4 + 6 = 12. The first failed call stops the loop and makes
    // the result -1 whatever was added before.
    HRESULT StartCallbacks(ITestCallback* cb, int count) override {
        if (callbacks_.joinable()) return E_UNEXPECTED;
        // The thread's copy of this pointer keeps the callback alive after the call has returned
        // and the caller's reference is gone.
        ComPtr<ITestCallback> keep(cb);
        callbacks_ = std::thread([this, keep, count] {
            int sum = 0;
            for (int i = 1; i <= count; ++i) {
                int answer = 0;
                if (failed(keep->Notify(i, &answer))) {
                    sum = -1;
                    break;
                }
                sum += answer;
            }
            std::lock_guard lock(mutex_);
            sum_ = sum;
            done_ = true;
            cv_.notify_all();
        });
        return S_OK;
    }
    // The flag makes the order irrelevant: if the thread finished first, this returns at once. It
    // is never reset, so later calls give the same sum.
    HRESULT WaitCallbacks(int* sum) override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return done_; });
        *sum = sum_;
        return S_OK;
    }
    HRESULT CallBackNow(ITestCallback* cb, int value, int* answer) override { return cb->Notify(value, answer); }
    HRESULT WhoCalls(unsigned* uid, unsigned* pid) override {
        const auto c = callerCredentials();
        if (!c) return E_UNEXPECTED;
        *uid = c->uid;
        *pid = static_cast<unsigned>(c->pid);
        return S_OK;
    }
    HRESULT ServerPid(unsigned* pid) override {
        *pid = static_cast<unsigned>(::getpid());
        return S_OK;
    }
    HRESULT Block() override {
        note("session " + std::to_string(id_) + " blocking");
        std::unique_lock lock(mutex_);
        // The false predicate sends the thread back to sleep after every wake-up, including the
        // one at the end of StartCallbacks. The wait gives mutex_ up meanwhile, so that thread can
        // still store its sum.
        cv_.wait(lock, [] { return false; });
        return S_OK;
    }
    HRESULT NewSession(ITestSession** out) override {
        *out = new Session;
        return S_OK;
    }
    HRESULT Reflect(ITestCallback* cb, ITestCallback** out) override {
        *out = cb;
        // The returned pointer carries a reference of its own, which the receiver releases; a null
        // cb is passed back as null with S_OK.
        if (cb) cb->AddRef();
        return S_OK;
    }

private:
    // Private, so code outside the class cannot delete a session and has to go through Release.
    virtual ~Session() = default;
    std::atomic<ULONG> refs_{1};
    std::atomic<DWORD> strong_{0};
    int id_ = 0;
    std::thread callbacks_;
    std::mutex mutex_;  // guards sum_, done_
    std::condition_variable cv_;
    int sum_ = 0;
    bool done_ = false;
};

// Lives in static storage, so references are not counted: QueryInterface adds none, and AddRef and
// Release return fixed non-zero numbers.
class Factory : public IClassFactory {
public:
    explicit Factory(FactoryMode mode) : mode_(mode) {}
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        if (iid != IID_IUnknown && iid != ITestSession::iid()) return E_NOINTERFACE;
        const auto c = callerCredentials();
        {
            std::lock_guard lock(gServerMutex);
            // Recorded before the refusal, so a refused call counts too. -2 means a call came
            // without credentials, as opposed to -1 for no call yet; the line noted below prints
            // -1 for missing credentials.
            gCreatorUid = c ? static_cast<long>(c->uid) : -2;
            if (mode_ == FactoryMode::RefuseStopping) {
                gRefused = true;
                gServerCv.notify_all();
            }
        }
        // Tested again outside the block because note needs the mutex the block has just released.
        if (mode_ == FactoryMode::RefuseStopping) {
            note("refusing pid " + std::to_string(::getpid()));
            return CO_E_SERVER_STOPPING;
        }
        note("created for uid " + std::to_string(c ? static_cast<long>(c->uid) : -1));
        *out = static_cast<ITestSession*>(new Session);
        return S_OK;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    FactoryMode mode_;
};

}  // namespace

// One factory per mode, built on first use and kept until the process exits; callers get the same
// pointer each time and must not delete it.
IClassFactory* testFactory(FactoryMode mode) {
    static Factory normal(FactoryMode::Normal);
    static Factory refusing(FactoryMode::RefuseStopping);
    return mode == FactoryMode::Normal ? &normal : &refusing;
}

std::vector<std::string> serverEvents() {
    std::lock_guard lock(gServerMutex);
    return gEvents;
}
int liveSessions() {
    std::lock_guard lock(gServerMutex);
    return gLive;
}
// Also null once the session made last is destroyed, even if older ones still live.
ComPtr<ITestSession> lastSession() {
    std::lock_guard lock(gServerMutex);
    return ComPtr<ITestSession>(gLastSession);
}
int createdSessions() {
    std::lock_guard lock(gServerMutex);
    return gCreated;
}
bool refusedOnce() {
    std::lock_guard lock(gServerMutex);
    return gRefused;
}
long lastCreatorUid() {
    std::lock_guard lock(gServerMutex);
    return gCreatorUid;
}
bool waitUntilIdle(int seconds) {
    std::unique_lock lock(gServerMutex);
    // Without gCreated > 0 a server would count as idle before its first client came. On a timeout
    // the result is the predicate's value at that moment.
    return gServerCv.wait_for(lock, std::chrono::seconds(seconds), [] { return gCreated > 0 && gLive == 0; });
}

// Returns 0 after a run, 3 if the class cannot be registered and 4 if the security setup fails.
// "stop-once" needs a second argument, since at(1) throws without it.
int runTestServer(const std::vector<std::string>& args) {
    registerTestInterfaces();
    coInitializeEx(nullptr, COINIT_MULTITHREADED);
    const std::string mode = args.empty() ? "normal" : args[0];
    FactoryMode factoryMode = FactoryMode::Normal;
    if (mode == "stop-once") {
        // The first server refuses as an exiting one does; the one started after it serves.
        const std::filesystem::path marker = args.at(1);
        if (!std::filesystem::exists(marker)) {
            // The empty file is the memory between processes: the next server given the same path
            // finds it and stays in Normal mode.
            std::FILE* f = std::fopen(marker.c_str(), "w");
            if (f) std::fclose(f);
            factoryMode = FactoryMode::RefuseStopping;
        }
    } else if (mode == "secure") {
        // Owner and group are SYSTEM, and the same access mask is allowed to interactive users,
        // SYSTEM and local service. This is set before the class is registered, so it is in force
        // when the first client arrives.
        auto sd = parseSddl("O:SYG:SYD:(A;;0x3;;;IU)(A;;0x3;;;SY)(A;;0x3;;;LS)");
        if (!sd || failed(coInitializeSecurity(&*sd, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                               RPC_C_IMP_LEVEL_IDENTIFY, nullptr, 0x3040, nullptr)))
            return 4;
    }
    DWORD cookie = 0;
    const HRESULT hr = coRegisterClassObject(CLSID_TestServer, testFactory(factoryMode), CLSCTX_LOCAL_SERVER,
                                             REGCLS_MULTIPLEUSE, &cookie);
    if (failed(hr)) {
        std::printf("register failed 0x%08x\n", static_cast<unsigned>(hr));
        return 3;
    }
    note("registered pid " + std::to_string(::getpid()));
    if (factoryMode == FactoryMode::RefuseStopping) {
        {
            // The inner scope drops the lock before the sleep; CreateInstance sets gRefused first
            // and then needs the mutex to note its refusal.
            std::unique_lock lock(gServerMutex);
            gServerCv.wait_for(lock, std::chrono::seconds(120), [] { return gRefused; });
        }
        // An exiting server keeps its endpoint a little while before it lets go.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else {
        // Ends when the last session is gone or after 120 seconds; both lead to the same revoke
        // and exit code.
        waitUntilIdle(120);
    }
    coRevokeClassObject(cookie);
    note("exiting");
    return 0;
}

}  // namespace bw::platform::com::testing
