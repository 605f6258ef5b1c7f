#include "platform/Synch.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/UniqueFd.h"
#include "platform/KernelObject.h"
#include "platform/MutexObject.h"
#include "platform/MutexOwner.h"
#include "platform/NamedObjects.h"
#include "platform/Win32Error.h"

namespace bw::platform {

namespace detail {

namespace {

// ---------------------------------------------------------------------------------------------
// Descriptors

using Fd = bw::bm::utils::UniqueFd;

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void eventfdWrite(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

bool eventfdRead(int fd) {
    std::uint64_t v = 0;
    return ::read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
}

int futexWait(std::atomic<std::uint32_t>* addr, std::uint32_t expected) {
    // Not FUTEX_PRIVATE: the word lives in memory shared between processes.
    return static_cast<int>(
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), FUTEX_WAIT, expected, nullptr, nullptr, 0));
}

void futexWakeAll(std::atomic<std::uint32_t>* addr) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Events

class EventBase : public KernelObject {
public:
    ObjectType type() const noexcept override { return ObjectType::Event; }
    virtual void set() = 0;
    virtual void reset() = 0;
};

class LocalEvent final : public EventBase {
public:
    LocalEvent(bool manual, bool initial) : manual_(manual), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (fd_.get() < 0) throwErrno("Cannot create an event", errno);
        if (initial) set();
    }
    void set() override { eventfdWrite(fd_.get()); }
    void reset() override { eventfdRead(fd_.get()); }
    void pollFds(std::vector<pollfd>& out) const override { out.push_back({fd_.get(), POLLIN, 0}); }
    Acquire tryAcquire() override {
        // Reading takes the whole counter: several sets before a wait release one waiter.
        if (manual_) return readable(fd_.get()) ? Acquire::Signalled : Acquire::None;
        return eventfdRead(fd_.get()) ? Acquire::Signalled : Acquire::None;
    }

private:
    const bool manual_;
    Fd fd_;
};

struct SharedEventState {
    std::atomic<std::uint32_t> signalled;
    std::atomic<std::uint32_t> generation;  // futex word: bumped by every set
    std::uint32_t manual;
    // Counts the sets, so that a manual-reset event set and reset at once still releases every
    // wait that had begun before the set (the state alone no longer shows it).
    std::atomic<std::uint32_t> sets;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

class NamedEvent final : public EventBase {
public:
    explicit NamedEvent(std::unique_ptr<Segment> seg)
            : seg_(std::move(seg)),
              state_(static_cast<SharedEventState*>(seg_->data())),
              notify_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (notify_.get() < 0) throwErrno("Cannot create an event", errno);
    }
    ~NamedEvent() override {
        {
            std::lock_guard g(lock_);
            stop_ = true;
        }
        cv_.notify_all();
        if (watcher_.joinable()) {
            state_->generation.fetch_add(1);
            futexWakeAll(&state_->generation);
            watcher_.join();
        }
    }
    void set() override {
        state_->signalled.store(1);
        state_->sets.fetch_add(1);
        state_->generation.fetch_add(1);
        futexWakeAll(&state_->generation);
    }
    void reset() override { state_->signalled.store(0); }
    void pollFds(std::vector<pollfd>& out) const override {
        const_cast<NamedEvent*>(this)->startWatcher();
        out.push_back({notify_.get(), POLLIN, 0});
    }
    std::uint64_t beginWait() override {
        // The watcher starts before the count is read, so it sees every set the wait may take.
        startWatcher();
        return state_->sets.load();
    }
    Acquire tryAcquire() override { return tryAcquireSince(state_->sets.load()); }
    Acquire tryAcquireSince(std::uint64_t token) override {
        eventfdRead(notify_.get());
        bool got;
        if (state_->manual) {
            got = state_->signalled.load() != 0;
            if (!got && state_->sets.load() != static_cast<std::uint32_t>(token)) {
                // Set and reset since this wait began. Other threads waiting on this handle share
                // the notification: hand it on.
                got = true;
                eventfdWrite(notify_.get());
            }
        } else {
            std::uint32_t one = 1;
            got = state_->signalled.compare_exchange_strong(one, 0);
        }
        {
            std::lock_guard g(lock_);
            looked_ = true;
        }
        cv_.notify_all();
        return got ? Acquire::Signalled : Acquire::None;
    }

private:
    // A thread that turns the shared state into a readable descriptor for poll-based waits.
    void startWatcher() {
        std::lock_guard g(lock_);
        if (watcher_.joinable()) return;
        // Read here, not on the new thread: a set between this call and the thread's start must
        // still be told.
        watcher_ = std::thread([this, seen = state_->sets.load()] { watch(seen); });
    }
    void watch(std::uint32_t seenSets) {
        for (;;) {
            // The generation is read before the stop flag: a stop that comes after the check has
            // bumped it by then, so the futex wait below returns at once instead of sleeping on.
            std::uint32_t gen = state_->generation.load();
            {
                std::lock_guard g(lock_);
                if (stop_) return;
            }
            const std::uint32_t sets = state_->sets.load();
            if (state_->signalled.load() || sets != seenSets) {
                seenSets = sets;
                // Tell the waiters once, then wait until one of them looked at the state. The flag
                // is cleared before the notification so that a look right after it is not lost.
                std::unique_lock g(lock_);
                looked_ = false;
                g.unlock();
                eventfdWrite(notify_.get());
                g.lock();
                cv_.wait(g, [&] { return looked_ || stop_; });
                continue;
            }
            futexWait(&state_->generation, gen);
        }
    }

    std::unique_ptr<Segment> seg_;
    SharedEventState* state_;
    Fd notify_;
    std::mutex lock_;  // guards stop_, looked_ and watcher_ start
    std::condition_variable cv_;
    bool stop_ = false;
    bool looked_ = false;
    std::thread watcher_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Mutexes

void initRobustMutex(pthread_mutex_t* m, bool shared) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    if (rc != 0) throwErrno("Cannot create a mutex", rc);
}

MutexObject::MutexObject() {
    anon_ = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (anon_ == MAP_FAILED) throwErrno("Cannot create a mutex", errno);
    m_ = static_cast<pthread_mutex_t*>(anon_);
    initRobustMutex(m_, true);
}

MutexObject::~MutexObject() {
    // A thread of this process that still owns the mutex keeps it on its robust list, which
    // glibc and the kernel walk through the mutex's own memory: that memory must stay mapped
    // (the name then lives until this process ends).
    if (ownedHere()) {
        static std::mutex keptLock;
        static auto* kept = new std::vector<std::unique_ptr<Segment>>;  // until the process ends
        std::lock_guard g(keptLock);
        kept->push_back(std::move(seg_));
        return;
    }
    if (anon_) ::munmap(anon_, sizeof(pthread_mutex_t));
}

Acquire MutexObject::lockUntil(const timespec* deadline) {
    int rc = deadline ? pthread_mutex_clocklock(m_, CLOCK_MONOTONIC, deadline) : pthread_mutex_lock(m_);
    return interpret(rc);
}

bool MutexObject::release() {
    int rc = pthread_mutex_unlock(m_);
    if (rc == 0) return true;
    setLastError(ERROR_NOT_OWNER);
    return false;
}

std::optional<uid_t> MutexObject::fileOwner() const {
    struct stat st {};
    if (!seg_ || ::fstat(seg_->fd(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

bool MutexObject::ownedHere() const noexcept {
    int owner = m_->__data.__owner;
    return owner > 0 && ::syscall(SYS_tgkill, ::getpid(), owner, 0) == 0;
}

bool outlivesItsHandles(ObjectType type, const void* payload) {
    if (type != ObjectType::Mutex) return false;
    // The kernel marks the lock word of a robust mutex whose holder ended; the next locker clears
    // the mark as it is told.
    const auto* m = static_cast<const pthread_mutex_t*>(payload);
    return (__atomic_load_n(&m->__data.__lock, __ATOMIC_ACQUIRE) & FUTEX_OWNER_DIED) != 0;
}

Acquire MutexObject::interpret(int rc) {
    if (rc == 0) return Acquire::Signalled;
    if (rc == EOWNERDEAD) {
        // The owner ended while holding it: the caller owns it now, told that it was abandoned.
        pthread_mutex_consistent(m_);
        return Acquire::Abandoned;
    }
    return Acquire::None;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Waitable timers

class TimerObject final : public KernelObject {
public:
    explicit TimerObject(bool manual)
            : manual_(manual),
              timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
              latch_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (timer_.get() < 0 || latch_.get() < 0) throwErrno("Cannot create a waitable timer", errno);
    }
    ObjectType type() const noexcept override { return ObjectType::WaitableTimer; }
    void pollFds(std::vector<pollfd>& out) const override {
        out.push_back({timer_.get(), POLLIN, 0});
        if (manual_) out.push_back({latch_.get(), POLLIN, 0});
    }
    Acquire tryAcquire() override {
        std::uint64_t expirations = 0;
        bool fired =
            ::read(timer_.get(), &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations) &&
            expirations > 0;
        if (!manual_) return fired ? Acquire::Signalled : Acquire::None;
        if (fired) eventfdWrite(latch_.get());
        return readable(latch_.get()) ? Acquire::Signalled : Acquire::None;
    }
    bool set(std::int64_t dueTime, LONG periodMs) {
        using namespace std::chrono;
        if (periodMs < 0) {  // as the system refuses it
            setLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // In 100 ns ticks, unsigned so that no due time overflows on the way.
        std::uint64_t ticks = 0;
        if (dueTime < 0) {
            ticks = std::uint64_t{0} - static_cast<std::uint64_t>(dueTime);
        } else {
            // FILETIME: 100 ns ticks since 1601-01-01 UTC; a time already past fires at once.
            constexpr std::int64_t kEpochDiff = 116444736000000000LL;
            auto nowTicks =
                duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + kEpochDiff;
            if (dueTime > nowTicks) ticks = static_cast<std::uint64_t>(dueTime - nowTicks);
        }
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(ticks / 10000000);
        spec.it_value.tv_nsec = static_cast<long>(ticks % 10000000) * 100;
        if (ticks == 0) spec.it_value.tv_nsec = 1;  // zero would disarm the timer
        if (periodMs > 0) {
            spec.it_interval.tv_sec = periodMs / 1000;
            spec.it_interval.tv_nsec = (periodMs % 1000) * 1000000L;
        }
        // Setting the timer makes it non-signalled again.
        std::uint64_t drop;
        [[maybe_unused]] auto n = ::read(timer_.get(), &drop, sizeof drop);
        eventfdRead(latch_.get());
        if (::timerfd_settime(timer_.get(), 0, &spec, nullptr) != 0) {
            setLastError(win32FromErrno(errno));
            return false;
        }
        return true;
    }
    bool cancel() {
        itimerspec spec{};
        if (::timerfd_settime(timer_.get(), 0, &spec, nullptr) != 0) {
            setLastError(win32FromErrno(errno));
            return false;
        }
        return true;
    }

private:
    const bool manual_;
    Fd timer_;
    Fd latch_;  // manual-reset timers: readable while signalled
};

// ---------------------------------------------------------------------------------------------
// Processes

class ProcessObject final : public KernelObject {
public:
    ProcessObject(int pid, Fd fd) : pid_(pid), fd_(std::move(fd)) {}
    ObjectType type() const noexcept override { return ObjectType::Process; }
    void pollFds(std::vector<pollfd>& out) const override { out.push_back({fd_.get(), POLLIN, 0}); }
    // An ended process stays signalled.
    Acquire tryAcquire() override { return readable(fd_.get()) ? Acquire::Signalled : Acquire::None; }
    bool exitCode(DWORD* code) {
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(fd_.get()), &info,
                     WEXITED | WNOHANG | WNOWAIT) != 0) {
            setLastError(errno == ECHILD ? ERROR_ACCESS_DENIED : win32FromErrno(errno));
            return false;
        }
        if (info.si_pid == 0) {
            *code = STILL_ACTIVE;
        } else if (info.si_code == CLD_EXITED) {
            *code = static_cast<DWORD>(info.si_status);
        } else {
            *code = 128 + static_cast<DWORD>(info.si_status);
        }
        return true;
    }
    int pid() const noexcept { return pid_; }

private:
    int pid_;
    Fd fd_;
};

// ---------------------------------------------------------------------------------------------

template <class T>
T* objectAs(HANDLE h, ObjectType type, std::shared_ptr<KernelObject>& keep) {
    keep = objectFromHandle(h);
    if (!keep || keep->type() != type) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<T*>(keep.get());
}

// Runs `make`, turning its Win32Error into a null handle with the last error set.
template <class F>
HANDLE guarded(F&& make) {
    try {
        return make();
    } catch (const Win32Error& e) {
        setLastError(e.code());
    } catch (const std::bad_alloc&) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (const std::exception&) {
        setLastError(ERROR_GEN_FAILURE);
    }
    return nullptr;
}

}  // namespace

}  // namespace detail

using namespace detail;

HANDLE createEvent(const SECURITY_ATTRIBUTES* sa, bool manualReset, bool initialState, const char* name) {
    return guarded([&]() -> HANDLE {
        if (!name) {
            HANDLE h = registerHandle(std::make_shared<LocalEvent>(manualReset, initialState));
            setLastError(ERROR_SUCCESS);
            return h;
        }
        auto r = openSegment(name, ObjectType::Event, sizeof(SharedEventState), true, securityFrom(sa), [&](void* p) {
            auto* s = new (p) SharedEventState;
            s->signalled.store(initialState ? 1 : 0);
            s->generation.store(0);
            s->manual = manualReset ? 1 : 0;
            s->sets.store(0);
        });
        HANDLE h = registerHandle(std::make_shared<NamedEvent>(std::move(r.segment)));
        setLastError(r.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return h;
    });
}

HANDLE openEvent(DWORD, bool, const char* name) {
    return guarded([&]() -> HANDLE {
        if (!name) throwWin32("An event name is needed", ERROR_INVALID_PARAMETER);
        auto r = openSegment(name, ObjectType::Event, sizeof(SharedEventState), false, PosixSecurity{}, [](void*) {});
        HANDLE h = registerHandle(std::make_shared<NamedEvent>(std::move(r.segment)));
        setLastError(ERROR_SUCCESS);
        return h;
    });
}

bool setEvent(HANDLE h) {
    std::shared_ptr<KernelObject> keep;
    auto* e = objectAs<EventBase>(h, ObjectType::Event, keep);
    if (!e) return false;
    e->set();
    return true;
}

bool resetEvent(HANDLE h) {
    std::shared_ptr<KernelObject> keep;
    auto* e = objectAs<EventBase>(h, ObjectType::Event, keep);
    if (!e) return false;
    e->reset();
    return true;
}

HANDLE createMutex(const SECURITY_ATTRIBUTES* sa, bool initialOwner, const char* name) {
    return guarded([&]() -> HANDLE {
        std::shared_ptr<MutexObject> m;
        bool existed = false;
        if (!name) {
            m = std::make_shared<MutexObject>();
        } else {
            auto r = openSegment(name, ObjectType::Mutex, sizeof(pthread_mutex_t), true, securityFrom(sa),
                                 [](void* p) { initRobustMutex(static_cast<pthread_mutex_t*>(p), true); });
            existed = r.existed;
            m = std::make_shared<MutexObject>(std::move(r.segment));
        }
        // Windows ignores the initial-owner request for an existing mutex.
        if (initialOwner && !existed) m->tryAcquire();
        HANDLE h = registerHandle(std::move(m));
        setLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return h;
    });
}

HANDLE openMutex(DWORD, bool, const char* name) {
    return guarded([&]() -> HANDLE {
        if (!name) throwWin32("A mutex name is needed", ERROR_INVALID_PARAMETER);
        auto r = openSegment(name, ObjectType::Mutex, sizeof(pthread_mutex_t), false, PosixSecurity{}, [](void*) {});
        HANDLE h = registerHandle(std::make_shared<MutexObject>(std::move(r.segment)));
        setLastError(ERROR_SUCCESS);
        return h;
    });
}

HANDLE openMutexOfUser(uid_t uid, const char* name) {
    return guarded([&]() -> HANDLE {
        if (!name) throwWin32("A mutex name is needed", ERROR_INVALID_PARAMETER);
        auto r = openSegment(
            name, ObjectType::Mutex, sizeof(pthread_mutex_t), false, PosixSecurity{}, [](void*) {}, uid);
        HANDLE h = registerHandle(std::make_shared<MutexObject>(std::move(r.segment)));
        setLastError(ERROR_SUCCESS);
        return h;
    });
}

bool releaseMutex(HANDLE h) {
    std::shared_ptr<KernelObject> keep;
    auto* m = objectAs<MutexObject>(h, ObjectType::Mutex, keep);
    return m && m->release();
}

bool getNamedMutexOwner(HANDLE h, uid_t* owner) {
    std::shared_ptr<KernelObject> keep;
    auto* m = objectAs<MutexObject>(h, ObjectType::Mutex, keep);
    if (!m) return false;
    const std::optional<uid_t> uid = m->fileOwner();
    if (!uid) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    *owner = *uid;
    return true;
}

HANDLE createWaitableTimer(const SECURITY_ATTRIBUTES*, bool manualReset, const char* name) {
    return guarded([&]() -> HANDLE {
        // Named timers are not needed by anything here.
        if (name) throwWin32("Named waitable timers are not supported", ERROR_NOT_SUPPORTED);
        HANDLE h = registerHandle(std::make_shared<TimerObject>(manualReset));
        setLastError(ERROR_SUCCESS);
        return h;
    });
}

bool setWaitableTimer(HANDLE h, std::int64_t dueTime, LONG periodMs) {
    std::shared_ptr<KernelObject> keep;
    auto* t = objectAs<TimerObject>(h, ObjectType::WaitableTimer, keep);
    return t && t->set(dueTime, periodMs);
}

bool cancelWaitableTimer(HANDLE h) {
    std::shared_ptr<KernelObject> keep;
    auto* t = objectAs<TimerObject>(h, ObjectType::WaitableTimer, keep);
    return t && t->cancel();
}

HANDLE openProcess(int pid) {
    return guarded([&]() -> HANDLE {
        Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (fd.get() < 0) throwWin32("Cannot open process " + std::to_string(pid), ERROR_INVALID_PARAMETER);
        ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
        HANDLE h = registerHandle(std::make_shared<ProcessObject>(pid, std::move(fd)));
        setLastError(ERROR_SUCCESS);
        return h;
    });
}

bool getExitCodeProcess(HANDLE h, DWORD* exitCode) {
    std::shared_ptr<KernelObject> keep;
    auto* p = objectAs<ProcessObject>(h, ObjectType::Process, keep);
    if (!p) return false;
    if (!exitCode) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return p->exitCode(exitCode);
}

}  // namespace bw::platform
