#include "common/UniqueFd.h"
#include "platform/Synch.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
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
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/FileRead.h"
#include "platform/MessageQueue.h"
#include "platform/RuntimeDir.h"
#include "platform/ThreadQueues.h"
#include "platform/Win32Error.h"

namespace fs = std::filesystem;

namespace bw::platform {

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
    return static_cast<int>(::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), FUTEX_WAIT, expected,
                                      nullptr, nullptr, 0));
}

void futexWakeAll(std::atomic<std::uint32_t>* addr) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Named objects: files of shared memory

constexpr std::uint32_t kMagic = 0x424d4f42;  // "BMOB"
constexpr std::uint32_t kLayoutVersion = 1;

struct SegmentHeader {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t type;
    std::uint32_t size;
};

std::mutex g_hookLock;  // guards g_hook
std::function<DWORD(const std::string&)> g_hook;

DWORD faultFor(const std::string& name) {
    std::lock_guard g(g_hookLock);
    return g_hook ? g_hook(name) : ERROR_SUCCESS;
}

// Object names may hold any character but '\'; file names are kept to a safe alphabet.
std::string encodeName(std::string_view name) {
    static const char* hex = "0123456789abcdef";
    std::string out = "obj.";
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct ResolvedName {
    fs::path dir;
    std::string file;
};

// Throws Win32Error for an invalid name or an unusable folder.
ResolvedName resolveName(const std::string& name) {
    std::string_view rest = name;
    bool global = false;
    if (rest.rfind("Global\\", 0) == 0) {
        global = true;
        rest.remove_prefix(7);
    } else if (rest.rfind("Local\\", 0) == 0) {
        rest.remove_prefix(6);
    }
    if (rest.empty() || rest.find('\\') != std::string_view::npos || rest.size() > 200) {
        throwWin32("Invalid object name " + name, ERROR_BAD_PATHNAME);
    }
    return {global ? machineNamespaceDir() : runtimeDir(), encodeName(rest)};
}

// Held while objects of a folder are created, opened or removed, so that no process sees a file
// that is still being initialised or decides that a file is stale while another one opens it.
class FolderLock {
public:
    explicit FolderLock(const fs::path& dir) {
        // O_CREAT only when the file is missing: in the sticky machine folder, opening another
        // user's existing file with O_CREAT is refused where fs.protected_regular is set.
        const fs::path path = dir / ".objects.lock";
        for (int attempt = 0; fd_.get() < 0 && attempt < 3; ++attempt) {
            fd_ = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (fd_.get() < 0 && errno == ENOENT) {
                fd_ = Fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
                if (fd_.get() < 0 && errno == EEXIST) continue;  // made meanwhile by another process
            }
            break;
        }
        if (fd_.get() < 0) throwErrno("Cannot open the object lock of " + dir.string(), errno);
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) throwErrno("Cannot lock the objects of " + dir.string(), errno);
        }
    }

private:
    Fd fd_;
};

class Segment {
public:
    Segment(fs::path path, Fd fd, void* addr, std::size_t size)
        : path_(std::move(path)), fd_(std::move(fd)), addr_(addr), size_(size) {}
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    ~Segment() {
        // The last handle anywhere removes the file, as the last closed handle ends a named object.
        try {
            FolderLock lock(path_.parent_path());
            if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(path_.c_str());
        } catch (...) {
            // The file stays; the next creator sees it unlocked and replaces it.
        }
        ::munmap(addr_, size_);
    }
    void* data() const noexcept { return static_cast<char*>(addr_) + sizeof(SegmentHeader); }

private:
    fs::path path_;
    Fd fd_;
    void* addr_;
    std::size_t size_;
};

// Whether a process holds the object file at `path` open, for a file this user may not open: the
// kernel's lock list shows the shared lock of every handle. Inode numbers alone are compared, so a
// lock on a file elsewhere with the same number counts as use; no lock list also counts as use.
bool inUse(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    std::string text;
    if (readWholeFile("/proc/locks", text) != 0) return true;
    // "1: FLOCK  ADVISORY  READ  1234 fe:00:10952789 0 EOF"; lines with "->" are blocked waiters.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(" FLOCK ") == std::string::npos || line.find("->") != std::string::npos) continue;
        std::istringstream fields(line);
        std::string field;
        while (fields >> field) {
            auto colon = field.rfind(':');
            if (colon == std::string::npos || colon + 1 == field.size() || field.find(':') == colon) continue;
            if (field.substr(colon + 1) == std::to_string(st.st_ino)) return true;
        }
    }
    return false;
}

struct SegmentResult {
    std::unique_ptr<Segment> segment;
    bool existed = false;
};

std::size_t segmentSize(std::size_t payload) { return sizeof(SegmentHeader) + payload; }

// Opens (or, with `create`, creates) the named object. `init` fills a new object's payload.
// Throws Win32Error with the Win32 code of the failure.
SegmentResult openSegment(const std::string& name, ObjectType type, std::size_t payload, bool create,
                          const PosixSecurity& security, const std::function<void(void*)>& init) {
    if (DWORD fault = faultFor(name)) throwWin32("Cannot open the object " + name, fault);
    auto resolved = resolveName(name);
    const std::size_t size = segmentSize(payload);
    FolderLock lock(resolved.dir);

    // The name's file, then the files that users who found it left behind by another user made.
    std::vector<fs::path> candidates{resolved.dir / resolved.file};
    {
        std::error_code ec;
        const std::string variant = resolved.file + "~";
        for (const auto& e : fs::directory_iterator(resolved.dir, ec)) {
            if (e.path().filename().string().rfind(variant, 0) == 0) candidates.push_back(e.path());
        }
    }
    for (const fs::path& path : candidates) {
        Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) {
            if (errno == ENOENT) continue;
            // Another user's object: in use, or left by an ended process (skipped, as the sticky
            // folder keeps it from being removed).
            if (errno == EACCES && !inUse(path)) continue;
            throwErrno("Cannot open the object " + name, errno);
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            // No handle is open anywhere: a file left behind by a process that ended.
            fd.reset();
            if (::unlink(path.c_str()) != 0) throwErrno("Cannot replace the stale object " + name, errno);
        } else {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) throwErrno("Cannot examine the object " + name, errno);
            if (static_cast<std::size_t>(st.st_size) != size) throwWin32("Object " + name + " has another type", ERROR_INVALID_HANDLE);
            void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
            if (addr == MAP_FAILED) throwErrno("Cannot map the object " + name, errno);
            auto* h = static_cast<SegmentHeader*>(addr);
            if (h->magic != kMagic || h->version != kLayoutVersion || h->type != static_cast<std::uint32_t>(type) ||
                h->size != size) {
                ::munmap(addr, size);
                throwWin32("Object " + name + " has another type", ERROR_INVALID_HANDLE);
            }
            while (::flock(fd.get(), LOCK_SH) != 0) {
                if (errno != EINTR) {
                    ::munmap(addr, size);
                    throwErrno("Cannot lock the object " + name, errno);
                }
            }
            return {std::make_unique<Segment>(path, std::move(fd), addr, size), true};
        }
    }
    if (!create) throwWin32("Cannot open the object " + name, ERROR_FILE_NOT_FOUND);

    // The name's file still there belongs to another user and is left over: this user's object
    // takes the name with the user's id appended.
    fs::path path = candidates.front();
    struct stat left {};
    if (::lstat(path.c_str(), &left) == 0) path += "~" + std::to_string(::geteuid());
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, security.mode & 0777));
    if (fd.get() < 0) throwErrno("Cannot create the object " + name, errno);
    auto fail = [&](const char* what, int err) {
        ::unlink(path.c_str());
        throwErrno(std::string(what) + " " + name, err);
    };
    if (::fchmod(fd.get(), security.mode & 0777) != 0) fail("Cannot set the mode of the object", errno);
    if (security.owner || security.group) {
        uid_t u = security.owner.value_or(static_cast<uid_t>(-1));
        gid_t g = security.group.value_or(static_cast<gid_t>(-1));
        // Only root may give an object away; others keep it as the descriptor's owner cannot be set.
        if (::fchown(fd.get(), u, g) != 0 && errno != EPERM) fail("Cannot set the owner of the object", errno);
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) fail("Cannot size the object", errno);
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (addr == MAP_FAILED) fail("Cannot map the object", errno);
    auto* h = static_cast<SegmentHeader*>(addr);
    try {
        init(static_cast<char*>(addr) + sizeof(SegmentHeader));
    } catch (...) {
        ::munmap(addr, size);
        ::unlink(path.c_str());
        throw;
    }
    h->type = static_cast<std::uint32_t>(type);
    h->size = static_cast<std::uint32_t>(size);
    h->version = kLayoutVersion;
    h->magic = kMagic;
    if (::flock(fd.get(), LOCK_SH) != 0) {
        ::munmap(addr, size);
        fail("Cannot lock the object", errno);
    }
    return {std::make_unique<Segment>(path, std::move(fd), addr, size), false};
}

PosixSecurity securityFrom(const SECURITY_ATTRIBUTES* sa) {
    if (!sa || !sa->lpSecurityDescriptor) return PosixSecurity{};  // default: owner only
    return toPosix(*sa->lpSecurityDescriptor, 0600);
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
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

class NamedEvent final : public EventBase {
public:
    explicit NamedEvent(std::unique_ptr<Segment> seg)
        : seg_(std::move(seg)), state_(static_cast<SharedEventState*>(seg_->data())),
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
        state_->generation.fetch_add(1);
        futexWakeAll(&state_->generation);
    }
    void reset() override { state_->signalled.store(0); }
    void pollFds(std::vector<pollfd>& out) const override {
        const_cast<NamedEvent*>(this)->startWatcher();
        out.push_back({notify_.get(), POLLIN, 0});
    }
    Acquire tryAcquire() override {
        eventfdRead(notify_.get());
        bool got;
        if (state_->manual) {
            got = state_->signalled.load() != 0;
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
        watcher_ = std::thread([this] { watch(); });
    }
    void watch() {
        for (;;) {
            // The generation is read before the stop flag: a stop that comes after the check has
            // bumped it by then, so the futex wait below returns at once instead of sleeping on.
            std::uint32_t gen = state_->generation.load();
            {
                std::lock_guard g(lock_);
                if (stop_) return;
            }
            if (state_->signalled.load()) {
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

class MutexObject final : public KernelObject {
public:
    // Unnamed: an anonymous shared mapping, so that the layout is the one of named mutexes.
    MutexObject() {
        anon_ = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (anon_ == MAP_FAILED) throwErrno("Cannot create a mutex", errno);
        m_ = static_cast<pthread_mutex_t*>(anon_);
        initRobustMutex(m_, true);
    }
    explicit MutexObject(std::unique_ptr<Segment> seg)
        : seg_(std::move(seg)), m_(static_cast<pthread_mutex_t*>(seg_->data())) {}
    ~MutexObject() override {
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
    ObjectType type() const noexcept override { return ObjectType::Mutex; }
    bool needsPolling() const noexcept override { return true; }
    Acquire tryAcquire() override { return interpret(pthread_mutex_trylock(m_)); }
    // Blocks in the kernel until the deadline (CLOCK_MONOTONIC).
    Acquire lockUntil(const timespec* deadline) {
        int rc = deadline ? pthread_mutex_clocklock(m_, CLOCK_MONOTONIC, deadline) : pthread_mutex_lock(m_);
        return interpret(rc);
    }
    bool release() {
        int rc = pthread_mutex_unlock(m_);
        if (rc == 0) return true;
        setLastError(ERROR_NOT_OWNER);
        return false;
    }

private:
    bool ownedHere() const noexcept {
        int owner = m_->__data.__owner;
        return owner > 0 && ::syscall(SYS_tgkill, ::getpid(), owner, 0) == 0;
    }
    Acquire interpret(int rc) {
        if (rc == 0) return Acquire::Signalled;
        if (rc == EOWNERDEAD) {
            // The owner ended while holding it: the caller owns it now, told that it was abandoned.
            pthread_mutex_consistent(m_);
            return Acquire::Abandoned;
        }
        return Acquire::None;
    }
    std::unique_ptr<Segment> seg_;
    void* anon_ = nullptr;
    pthread_mutex_t* m_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Waitable timers

class TimerObject final : public KernelObject {
public:
    explicit TimerObject(bool manual)
        : manual_(manual), timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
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
        bool fired = ::read(timer_.get(), &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations) &&
                     expirations > 0;
        if (!manual_) return fired ? Acquire::Signalled : Acquire::None;
        if (fired) eventfdWrite(latch_.get());
        return readable(latch_.get()) ? Acquire::Signalled : Acquire::None;
    }
    bool set(std::int64_t dueTime, LONG periodMs) {
        using namespace std::chrono;
        std::int64_t relativeNs;
        if (dueTime < 0) {
            relativeNs = -dueTime * 100;
        } else {
            // FILETIME: 100 ns ticks since 1601-01-01 UTC.
            constexpr std::int64_t kEpochDiff = 116444736000000000LL;
            auto nowTicks = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + kEpochDiff;
            relativeNs = std::max<std::int64_t>(0, (dueTime - nowTicks) * 100);
        }
        itimerspec spec{};
        relativeNs = std::max<std::int64_t>(relativeNs, 1);  // zero would disarm the timer
        spec.it_value.tv_sec = relativeNs / 1000000000;
        spec.it_value.tv_nsec = relativeNs % 1000000000;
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

void setNamedObjectFaultHook(std::function<DWORD(const std::string& name)> hook) {
    std::lock_guard g(g_hookLock);
    g_hook = std::move(hook);
}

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

bool releaseMutex(HANDLE h) {
    std::shared_ptr<KernelObject> keep;
    auto* m = objectAs<MutexObject>(h, ObjectType::Mutex, keep);
    return m && m->release();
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

// ---------------------------------------------------------------------------------------------
// The wait

namespace detail {

DWORD waitEngine(DWORD count, const HANDLE* handles, DWORD timeoutMs, bool alertable, bool messages) {
    using clock = std::chrono::steady_clock;
    if (count > (messages ? MAXIMUM_WAIT_OBJECTS - 1 : MAXIMUM_WAIT_OBJECTS) || (count > 0 && !handles)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<KernelObject>> objects;
    objects.reserve(count);
    bool anyPolling = false;
    for (DWORD i = 0; i < count; ++i) {
        auto o = objectFromHandle(handles[i]);
        if (!o || !o->waitable()) {
            setLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        anyPolling = anyPolling || o->needsPolling();
        objects.push_back(std::move(o));
    }
    ThreadQueues* queues = (alertable || messages) ? &ThreadQueues::current() : nullptr;
    const bool infinite = timeoutMs == INFINITE;
    const auto deadline = clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);

    // A mutex alone blocks in the kernel: no descriptor is needed and the wake-up is exact.
    if (count == 1 && !queues && objects[0]->type() == ObjectType::Mutex) {
        auto* m = static_cast<MutexObject*>(objects[0].get());
        Acquire r;
        if (infinite) {
            r = m->lockUntil(nullptr);
        } else {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long ns = now.tv_nsec + static_cast<long long>(timeoutMs % 1000) * 1000000LL;
            timespec dl{now.tv_sec + static_cast<time_t>(timeoutMs / 1000) + static_cast<time_t>(ns / 1000000000LL),
                        static_cast<long>(ns % 1000000000LL)};
            r = m->lockUntil(&dl);
        }
        if (r == Acquire::Signalled) return WAIT_OBJECT_0;
        if (r == Acquire::Abandoned) return WAIT_ABANDONED_0;
        return WAIT_TIMEOUT;
    }

    std::vector<pollfd> fds;
    auto slice = std::chrono::milliseconds(1);
    for (;;) {
        if (queues) queues->drainWake();
        for (DWORD i = 0; i < count; ++i) {
            switch (objects[i]->tryAcquire()) {
                case Acquire::Signalled: return WAIT_OBJECT_0 + i;
                case Acquire::Abandoned: return WAIT_ABANDONED_0 + i;
                case Acquire::None: break;
            }
        }
        if (alertable && queues->runApcs()) return WAIT_IO_COMPLETION;
        if (messages && queues->hasInput()) return count;

        int waitMs = -1;
        if (!infinite) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) return WAIT_TIMEOUT;
            waitMs = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        if (anyPolling) {
            waitMs = waitMs < 0 ? static_cast<int>(slice.count()) : std::min<int>(waitMs, static_cast<int>(slice.count()));
            slice = std::min(slice * 2, std::chrono::milliseconds(8));
        }
        fds.clear();
        for (const auto& o : objects) o->pollFds(fds);
        if (queues) fds.push_back({queues->wakeFd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), waitMs) < 0 && errno != EINTR) {
            setLastError(win32FromErrno(errno));
            return WAIT_FAILED;
        }
    }
}

}  // namespace detail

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

DWORD waitForSingleObject(HANDLE h, DWORD timeoutMs) { return detail::waitEngine(1, &h, timeoutMs, false, false); }

DWORD waitForSingleObjectEx(HANDLE h, DWORD timeoutMs, bool alertable) {
    return detail::waitEngine(1, &h, timeoutMs, alertable, false);
}

DWORD waitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs) {
    return waitForMultipleObjectsEx(count, handles, waitAll, timeoutMs, false);
}

DWORD waitForMultipleObjectsEx(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs, bool alertable) {
    if (waitAll) {
        setLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    if (count == 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return detail::waitEngine(count, handles, timeoutMs, alertable, false);
}

DWORD sleepEx(DWORD timeoutMs, bool alertable) {
    DWORD r = detail::waitEngine(0, nullptr, timeoutMs, alertable, false);
    return r == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

DWORD msgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD timeoutMs, DWORD, DWORD flags) {
    if (flags & MWMO_WAITALL) {
        setLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    return detail::waitEngine(count, handles, timeoutMs, (flags & MWMO_ALERTABLE) != 0, true);
}

}  // namespace bw::platform
