#include "platform/com/Connection.h"

#include "common/Mutex.h"
#include "common/OwnedThreads.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bw::platform::com::detail {

namespace {

enum FrameType : std::uint8_t { kCall = 1, kReply = 2, kRelease = 3, kCreate = 4, kRefuse = 5 };

// Set while a thread holds a connection's read side: it must not release objects (their ends
// may call out and wait for a reply that only it would read).
thread_local bool tlsReaderThread = false;
thread_local std::optional<PeerCredentials> tlsCaller;

// Exports let go on a reader thread that no pool thread could take (the exit stopped the pool):
// the thread itself releases them once it holds no read side (finishExportsLetGoWhileReading).
thread_local std::vector<Export*> tlsExportsToFinish;

class ConnectionReaderScope {
public:
    ConnectionReaderScope() : previous_(tlsReaderThread) { tlsReaderThread = true; }
    ~ConnectionReaderScope() { tlsReaderThread = previous_; }
    ConnectionReaderScope(const ConnectionReaderScope&) = delete;
    ConnectionReaderScope& operator=(const ConnectionReaderScope&) = delete;

private:
    bool previous_;
};

// Bytes asked of one read beyond what a frame still misses (several small frames at once), and
// the least a large frame's buffer grows by; it never grows by more than what already arrived.
constexpr std::size_t kReadAhead = 4096;
constexpr std::size_t kGrowthStep = 64 * 1024;
// A buffer left this large after a big frame is given back.
constexpr std::size_t kKeptBuffer = 256 * 1024;
// A server thread that ran a call waits this long for the next one before it leaves the
// connection to the poller.
constexpr int kKeepServingMs = 100;

template <class T>
void append(std::vector<std::uint8_t>& b, const T& v) {
    const std::size_t at = b.size();
    b.resize(at + sizeof(T));
    std::memcpy(b.data() + at, &v, sizeof(T));
}

// Reads a T at `off`; false when the frame is too short.
template <class T>
bool take(const std::vector<std::uint8_t>& b, std::size_t& off, T& v) {
    if (b.size() - off < sizeof(T)) return false;
    std::memcpy(&v, b.data() + off, sizeof(T));
    off += sizeof(T);
    return true;
}

// The threads that run incoming calls and other connection work: owned threads
// (common/OwnedThreads.h) that start on demand and end after 30 s idle, or at once at exit.
class Pool {
public:
    // False when the task will not run: the pool stopped (exiting), or it needed a thread and none
    // could be started. The task is then dropped here, and the caller fails or does the work itself.
    bool post(std::function<void()> task) {
        bw::MutexLock lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(task));
        if (queue_.size() <= idle_) {
            cv_.notify_one();
            return true;
        }
        bool started = false;
        try {
            started = bm::utils::startOwnedThread([this] { work(); });
        } catch (const std::system_error&) {
            // No thread from the system: handled as a refusal.
        }
        // Left queued, the task could wait for ever: the busy workers may all wait for it.
        if (!started) queue_.pop_back();
        return started;
    }

    bool stopped() {
        bw::MutexLock lock(mutex_);
        return stopping_;
    }

    // At exit: no task starts any more and idle workers end; the owner of the threads waits for them.
    void stop() noexcept {
        bw::MutexLock lock(mutex_);
        stopping_ = true;
        cv_.notify_all();
    }

private:
    void work() {
        // Calls that arrive on the pool may activate and call like any multithreaded thread.
        coInitializeEx(nullptr, COINIT_MULTITHREADED);
        bw::MutexLock lock(mutex_);
        for (;;) {
            ++idle_;
            const auto idleUntil = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!stopping_ && queue_.empty()) {
                if (lock.waitUntil(cv_, idleUntil) == std::cv_status::timeout) break;
            }
            --idle_;
            if (stopping_ || queue_.empty()) return;
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                // A task reports its own failures; nothing may take the pool down.
            }
            task = nullptr;
            lock.lock();
        }
    }
    bw::Mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_ BM_GUARDED_BY(mutex_);
    std::size_t idle_ BM_GUARDED_BY(mutex_) = 0;
    bool stopping_ BM_GUARDED_BY(mutex_) = false;
};

// Runs an end listener that no pool thread could take on this thread. Its failure is its own, as
// on the pool: it may end neither the other listeners nor the thread (the poller's, say).
void runEndListenerHere(const std::function<void()>& listener) noexcept {
    try {
        listener();
    } catch (...) {
        // The listener reports its own failures.
    }
}

// Made before a stopper of this file so that the owner's own stop (which waits for the threads)
// runs after it: statics end in the reverse order of their making.
void touchThreadOwner() { bm::utils::runningOwnedThreads(); }

Pool& pool() {
    // Never freed: a worker still busy at exit keeps using it.
    static Pool* p = (touchThreadOwner(), new Pool);
    static struct Stopper {
        ~Stopper() { p->stop(); }
    } stopper;
    return *p;
}

// Watches the sockets of connections that no thread reads (one report each, EPOLLONESHOT) and
// keeps each connection alive until it ends.
class ConnectionPoller {
public:
    // Its thread is an owned thread (common/OwnedThreads.h), started by the first connection.
    ConnectionPoller() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeId;
        usable_ = epoll_ && wake_ && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) == 0;
    }

    // At exit: the thread ends after the report it is handling; the owner of the threads waits for it.
    // No connection is watched from then on.
    void stop() noexcept {
        {
            bw::MutexLock lock(mutex_);
            stopped_ = true;
        }
        if (!wake_) return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }

    // Registers `c` and watches its socket; false when the kernel refuses, when no thread can
    // watch it (none could be started, or the exit stopped the poller).
    bool add(const std::shared_ptr<Connection>& c, int fd, std::uint64_t& id) {
        {
            bw::MutexLock lock(mutex_);
            if (!runningLocked()) return false;
            id = nextId_++;
            live_[id] = c;
        }
        epoll_event ev{};
        ev.events = kWatch;
        ev.data.u64 = id;
        if (epoll_ && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0) return true;
        bw::MutexLock lock(mutex_);
        live_.erase(id);
        return false;
    }
    void arm(int fd, std::uint64_t id) { modify(fd, id, kWatch); }
    // Hang-ups are still reported once; the connection ignores a report while someone reads.
    void disarm(int fd, std::uint64_t id) { modify(fd, id, EPOLLONESHOT); }
    void remove(int fd, std::uint64_t id) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        std::shared_ptr<Connection> gone;
        bw::MutexLock lock(mutex_);
        auto it = live_.find(id);
        if (it == live_.end()) return;
        gone = std::move(it->second);
        live_.erase(it);
    }

private:
    static constexpr std::uint32_t kWatch = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    // A start that failed is tried again by the next connection.
    bool runningLocked() BM_REQUIRES(mutex_) {
        if (threadStarted_ || stopped_ || !usable_) return threadStarted_ && !stopped_;
        try {
            threadStarted_ = bm::utils::startOwnedThread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread from the system: this connection is refused, a later one tries again.
        }
        return threadStarted_;
    }
    void modify(int fd, std::uint64_t id, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
    }
    void run() {
        epoll_event events[64];
        for (;;) {
            const int n = ::epoll_wait(epoll_.get(), events, 64, -1);
            for (int i = 0; i < n; ++i) {
                const std::uint64_t id = events[i].data.u64;  // a copy: epoll_event is packed
                if (id == kWakeId) return;                    // stopping
                std::shared_ptr<Connection> c;
                {
                    bw::MutexLock lock(mutex_);
                    auto it = live_.find(id);
                    if (it != live_.end()) c = it->second;
                }
                if (c) c->readable();
            }
        }
    }
    static constexpr std::uint64_t kWakeId = 0;  // connection ids start at 1
    const bm::utils::UniqueFd epoll_;
    const bm::utils::UniqueFd wake_;
    bool usable_ = false;  // the epoll set and its wake-up were made
    bw::Mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> live_ BM_GUARDED_BY(mutex_);
    std::uint64_t nextId_ BM_GUARDED_BY(mutex_) = 1;
    bool threadStarted_ BM_GUARDED_BY(mutex_) = false;
    bool stopped_ BM_GUARDED_BY(mutex_) = false;
};

ConnectionPoller& connectionPoller() {
    static ConnectionPoller* p = (touchThreadOwner(), new ConnectionPoller);  // never freed, as the pool
    static struct Stopper {
        ~Stopper() { p->stop(); }
    } stopper;
    return *p;
}

bw::Mutex gSlotsMutex;
std::unordered_map<uid_t, std::size_t>& connectionSlots() BM_REQUIRES(gSlotsMutex) {
    static auto* m = new std::unordered_map<uid_t, std::size_t>;
    return *m;
}

void releaseConnectionSlot(uid_t uid) {
    bw::MutexLock lock(gSlotsMutex);
    auto it = connectionSlots().find(uid);
    if (it != connectionSlots().end() && --it->second == 0) connectionSlots().erase(it);
}

}  // namespace

bool reserveConnectionSlot(uid_t uid) {
    bw::MutexLock lock(gSlotsMutex);
    std::size_t& held = connectionSlots()[uid];
    if (held >= kMaxConnectionsPerUser) return false;
    ++held;
    return true;
}

bool postToPool(std::function<void()> task) { return pool().post(std::move(task)); }

std::optional<PeerCredentials> currentCaller() { return tlsCaller; }

CallerScope::CallerScope(const PeerCredentials& peer) : previous_(tlsCaller) { tlsCaller = peer; }
CallerScope::~CallerScope() { tlsCaller = previous_; }

// What a connection holds of one object it handed out: one reference on the object (and one per
// interface asked for), and the number of references the peer counts.
struct Export {
    std::uint64_t id = 0;
    IUnknown* identity = nullptr;
    bool strong = false;  // AddConnection was made
    std::mutex mutex;     // guards interfaces
    std::map<IID, IUnknown*> interfaces;
    std::uint32_t remoteRefs = 0;  // guarded by the connection's mutex

    IUnknown* interfaceFor(const IID& iid) {
        std::lock_guard lock(mutex);
        auto it = interfaces.find(iid);
        if (it != interfaces.end()) return it->second;
        void* p = nullptr;
        if (failed(identity->QueryInterface(iid, &p)) || !p) return nullptr;
        interfaces[iid] = static_cast<IUnknown*>(p);
        return static_cast<IUnknown*>(p);
    }
};

namespace {

void finishExport(Export* e) {
    if (e->strong) {
        void* p = nullptr;
        if (succeeded(e->identity->QueryInterface(IID_IExternalConnection, &p)) && p) {
            auto* ext = static_cast<IExternalConnection*>(p);
            ext->ReleaseConnection(EXTCONN_STRONG, 0, TRUE);
            ext->Release();
        }
    }
    for (auto& [iid, itf] : e->interfaces) itf->Release();
    e->identity->Release();
    delete e;
}

// Called where the thread has let go of every read side (the end of a served turn, of a call's
// round trip): a release that calls out now reads its own reply.
void finishExportsLetGoWhileReading() noexcept {
    if (tlsReaderThread) return;
    while (!tlsExportsToFinish.empty()) {
        std::vector<Export*> exports;
        exports.swap(tlsExportsToFinish);
        for (Export* e : exports) {
            try {
                finishExport(e);
            } catch (...) {
                // The object reports its own failures, as on the pool.
            }
        }
    }
}

struct FinishExportsLetGoWhileReading {
    FinishExportsLetGoWhileReading() = default;
    FinishExportsLetGoWhileReading(const FinishExportsLetGoWhileReading&) = delete;
    FinishExportsLetGoWhileReading& operator=(const FinishExportsLetGoWhileReading&) = delete;
    ~FinishExportsLetGoWhileReading() { finishExportsLetGoWhileReading(); }
};

}  // namespace

// The last holder of an export releases the object; never on a reader thread.
static std::shared_ptr<Export> makeExport(Export* raw) {
    return std::shared_ptr<Export>(raw, [](Export* e) {
        if (tlsReaderThread) {
            // Released here, the object could wait for a reply that only this thread would read:
            // a pool thread releases it, or (none could start, or the exit stopped the pool) this
            // thread once it lets go of the read side.
            if (!postToPool([e] { finishExport(e); })) tlsExportsToFinish.push_back(e);
        } else {
            finishExport(e);
        }
    });
}

// A call waiting for its reply; every member is guarded by the connection's mutex.
struct Connection::Pending {
    std::condition_variable cv;  // done, or the read side became free while waiting
    bool done = false;
    bool waiting = false;  // blocked on cv
    HRESULT hr = S_OK;
    std::vector<std::uint8_t> frame;
    std::size_t offset = 0;
    std::vector<std::uint64_t> pins;
};

// A call or creation read from the peer, to run outside the read side.
struct Connection::Incoming {
    enum class Kind { None, Call, Create } kind = Kind::None;
    std::uint32_t callId = 0;
    std::shared_ptr<Export> exp;
    IID iid{};
    CLSID clsid{};
    std::uint32_t method = 0;
    std::vector<std::uint8_t> frame;
    std::size_t offset = 0;
    std::vector<std::uint64_t> pins;
};

namespace {
void appendPins(std::vector<std::uint8_t>& body, const std::vector<std::uint64_t>& pins) {
    append(body, static_cast<std::uint32_t>(pins.size()));
    for (std::uint64_t id : pins) append(body, id);
}
}  // namespace

namespace {
std::mutex gConnectionsMutex;
std::vector<std::weak_ptr<Connection>>& connectionRefs() {
    static auto* v = new std::vector<std::weak_ptr<Connection>>;
    return *v;
}
}  // namespace

std::shared_ptr<Connection> Connection::open(bm::utils::UniqueFd fd, const PeerCredentials& peer, Role role,
                                             ClassLookup classes) {
    std::shared_ptr<Connection> c(new Connection(std::move(fd), peer, role, std::move(classes)));
    {
        std::lock_guard lock(gConnectionsMutex);
        auto& refs = connectionRefs();
        std::erase_if(refs, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        refs.push_back(c);
    }
    {
        bw::MutexLock lock(c->mutex_);
        c->armed_ = true;
    }
    if (!connectionPoller().add(c, c->fd_.get(), c->pollId_)) c->ended(RPC_E_DISCONNECTED);
    return c;
}

std::vector<std::shared_ptr<Connection>> allConnections() {
    std::lock_guard lock(gConnectionsMutex);
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& w : connectionRefs())
        if (auto c = w.lock()) out.push_back(std::move(c));
    return out;
}

Connection::Connection(bm::utils::UniqueFd fd, const PeerCredentials& peer, Role role, ClassLookup classes)
        : fd_(std::move(fd)), peer_(peer), role_(role), classes_(std::move(classes)) {}

Connection::~Connection() = default;

bool Connection::alive() const {
    bw::MutexLock lock(mutex_);
    return !dead_;
}

void Connection::close() { ::shutdown(fd_.get(), SHUT_RDWR); }

std::uint32_t Connection::newCallId() {
    bw::MutexLock lock(mutex_);
    std::uint32_t id = nextCallId_++;
    if (id == 0) id = nextCallId_++;
    return id;
}

bool Connection::send(std::vector<std::uint8_t>& body, const std::vector<std::uint8_t>* tail) {
    const std::size_t size = body.size() + (tail ? tail->size() : 0);
    if (size > kMaxFrame) return false;
    const std::uint32_t len = static_cast<std::uint32_t>(size);
    iovec iov[3] = {{const_cast<std::uint32_t*>(&len), sizeof len},
                    {body.data(), body.size()},
                    {tail ? const_cast<std::uint8_t*>(tail->data()) : nullptr, tail ? tail->size() : 0}};
    std::lock_guard lock(writeMutex_);
    std::size_t total = sizeof len + size;
    std::size_t done = 0;
    while (done < total) {
        iovec v[3];
        int n = 0;
        std::size_t skip = done;
        for (auto& part : iov) {
            if (skip >= part.iov_len) {
                skip -= part.iov_len;
                continue;
            }
            v[n].iov_base = static_cast<char*>(part.iov_base) + skip;
            v[n].iov_len = part.iov_len - skip;
            skip = 0;
            ++n;
        }
        msghdr msg{};
        msg.msg_iov = v;
        msg.msg_iovlen = static_cast<std::size_t>(n);
        const ssize_t w = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

HRESULT Connection::roundTrip(std::vector<std::uint8_t>& body, const std::vector<std::uint8_t>* tail,
                              std::uint32_t callId, std::vector<std::uint8_t>* reply, std::size_t* offset,
                              std::vector<std::uint64_t>* pins) {
    if (body.size() + (tail ? tail->size() : 0) > kMaxFrame)
        return hresultFromWin32(111);  // ERROR_BUFFER_OVERFLOW: the arguments are too large
    // Once the reply came, the read side is let go.
    const FinishExportsLetGoWhileReading finishLetGo;
    auto pending = std::make_shared<Pending>();
    bool reading = false;
    {
        bw::MutexLock lock(mutex_);
        if (dead_) return endReason_ == RPC_E_DISCONNECTED ? RPC_S_SERVER_UNAVAILABLE_HR : endReason_;
        pending_[callId] = pending;
        // Taken before the call goes out, so that the reply wakes this thread and nobody else.
        reading = takeReadSideLocked();
    }
    if (!send(body, tail)) {
        // The reader sees the end too and fails the call; a failed write alone ends it here.
        close();
    }
    for (;;) {
        if (reading) readUntilDone(*pending);
        bw::MutexLock lock(mutex_);
        if (pending->done) break;
        reading = takeReadSideLocked();
        if (reading) continue;
        // Another thread reads: it hands over the reply, or the read side when it lets go.
        pending->waiting = true;
        while (!pending->done && (reading_ || dead_)) lock.wait(pending->cv);
        pending->waiting = false;
    }
    // Nothing writes a pending call once it is done.
    if (reply) *reply = std::move(pending->frame);
    if (offset) *offset = pending->offset;
    if (pins) {
        *pins = std::move(pending->pins);
    } else if (!pending->pins.empty()) {
        unpin(pending->pins);
    }
    return pending->hr;
}

HRESULT Connection::create(const CLSID& clsid, const IID& iid, void** out) {
    *out = nullptr;
    const std::uint32_t callId = newCallId();
    std::vector<std::uint8_t> body;
    append(body, std::uint8_t(kCreate));
    append(body, callId);
    append(body, clsid);
    append(body, iid);
    std::vector<std::uint8_t> reply;
    std::size_t offset = 0;
    std::vector<std::uint64_t> pins;
    HRESULT hr = roundTrip(body, nullptr, callId, &reply, &offset, &pins);
    Reader r(shared_from_this(), std::move(reply), offset, std::move(pins));
    if (succeeded(hr)) {
        try {
            ComPtr<IUnknown> p = r.getInterface(iid);
            if (!p) hr = E_NOINTERFACE;
            *out = p.release();
        } catch (const ComError& e) {
            hr = e.error();
        }
    }
    if (failed(hr)) closeIfIdle();
    return hr;
}

HRESULT Connection::call(std::uint64_t objectId, const IID& iid, std::uint32_t method, Writer& args,
                         std::vector<std::uint8_t>* reply, std::size_t* offset, std::vector<std::uint64_t>* pins) {
    const std::uint32_t callId = newCallId();
    // The arguments follow the header as they are: a long text is never copied into the frame.
    std::vector<std::uint8_t> body;
    body.reserve(1 + 4 + 8 + 16 + 4 + 4 + args.pins().size() * 8);
    append(body, std::uint8_t(kCall));
    append(body, callId);
    append(body, objectId);
    append(body, iid);
    append(body, method);
    appendPins(body, args.pins());
    return roundTrip(body, &args.bytes(), callId, reply, offset, pins);
}

bool Connection::takePins(const std::vector<std::uint8_t>& frame, std::size_t& off, std::vector<std::uint64_t>& pins) {
    std::uint32_t count = 0;
    if (!take(frame, off, count) || count > (frame.size() - off) / 8) return false;
    pins.resize(count);
    bw::MutexLock lock(mutex_);
    for (auto& id : pins) {
        take(frame, off, id);
        auto it = exports_.find(id);
        if (it != exports_.end()) ++it->second->remoteRefs;
    }
    return true;
}

void Connection::dropExportLocked(std::uint64_t id, std::shared_ptr<Export>& gone) {
    auto it = exports_.find(id);
    if (it == exports_.end()) return;
    gone = std::move(it->second);
    exportIds_.erase(gone->identity);
    exports_.erase(it);
}

void Connection::unpin(const std::vector<std::uint64_t>& ids) {
    std::vector<std::shared_ptr<Export>> gone;
    {
        bw::MutexLock lock(mutex_);
        for (std::uint64_t id : ids) {
            auto it = exports_.find(id);
            if (it == exports_.end()) continue;
            if (it->second->remoteRefs > 0 && --it->second->remoteRefs > 0) continue;
            gone.emplace_back();
            dropExportLocked(id, gone.back());
        }
    }
    if (gone.empty()) return;
    gone.clear();
    closeIfIdle();
}

bool Connection::takeReadSideLocked() {
    if (reading_ || dead_) return false;
    reading_ = true;
    if (armed_) {
        connectionPoller().disarm(fd_.get(), pollId_);
        armed_ = false;
    }
    return true;
}

bool Connection::frameBuffered() const {
    if (rx_.size() < sizeof(std::uint32_t)) return false;
    std::uint32_t len = 0;
    std::memcpy(&len, rx_.data(), sizeof len);
    // A broken length counts: the next reader ends the connection on it.
    return len == 0 || len > kMaxFrame || rx_.size() - sizeof len >= len;
}

void Connection::releaseReadSide() {
    bool more = false;
    {
        bw::MutexLock lock(mutex_);
        if (dead_) {
            reading_ = false;
            return;
        }
        if (frameBuffered()) {
            more = true;  // the read side passes to a pool thread with the frames already read
        } else {
            reading_ = false;
            Pending* waiter = nullptr;
            for (auto& [id, p] : pending_) {
                if (p->waiting && !p->done) {
                    waiter = p.get();
                    break;
                }
            }
            if (waiter) {
                waiter->cv.notify_one();
            } else if (!armed_) {
                connectionPoller().arm(fd_.get(), pollId_);
                armed_ = true;
            }
        }
    }
    // Nobody would read the frames that are waiting: the calls on the connection fail instead.
    if (more && !postToPool([self = shared_from_this()] { self->serve(); })) ended(RPC_E_DISCONNECTED);
}

void Connection::readable() {
    {
        bw::MutexLock lock(mutex_);
        armed_ = false;  // its one report came
        if (reading_ || dead_) return;
        reading_ = true;
    }
    if (!postToPool([self = shared_from_this()] { self->serve(); })) ended(RPC_E_DISCONNECTED);
}

Connection::Read Connection::nextFrame(std::vector<std::uint8_t>& frame, int waitMs) {
    for (;;) {
        std::size_t missing = sizeof(std::uint32_t);
        if (rx_.size() >= sizeof(std::uint32_t)) {
            std::uint32_t len = 0;
            std::memcpy(&len, rx_.data(), sizeof len);
            if (len == 0 || len > kMaxFrame) return Read::Ended;  // a peer that breaks the framing loses the connection
            const std::size_t whole = sizeof len + len;
            if (rx_.size() >= whole) {
                frame.assign(rx_.begin() + sizeof len, rx_.begin() + static_cast<std::ptrdiff_t>(whole));
                rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(whole));
                if (rx_.empty() && rx_.capacity() > kKeptBuffer) std::vector<std::uint8_t>().swap(rx_);
                return Read::Frame;
            }
            missing = whole - rx_.size();
        } else {
            missing -= rx_.size();
        }
        // The buffer grows with what arrived, whatever length was announced.
        const std::size_t have = rx_.size();
        const std::size_t ask = std::min(std::max(missing, kReadAhead), std::max(kGrowthStep, have));
        if (waitMs > 0) {
            pollfd p{fd_.get(), POLLIN, 0};
            const int n = ::poll(&p, 1, waitMs);
            if (n == 0) return Read::Nothing;
            if (n < 0 && errno != EINTR) return Read::Ended;
        }
        rx_.resize(have + ask);
        const ssize_t r = ::recv(fd_.get(), rx_.data() + have, ask, waitMs < 0 ? 0 : MSG_DONTWAIT);
        rx_.resize(have + static_cast<std::size_t>(std::max<ssize_t>(r, 0)));
        if (r > 0) {
            heardFromPeer_.store(true, std::memory_order_relaxed);
            continue;
        }
        if (r == 0) return Read::Ended;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Read::Ended;
        if (waitMs == 0) return Read::Nothing;
    }
}

void Connection::serve() {
    const FinishExportsLetGoWhileReading finishLetGo;  // after every return below: none holds the read side
    auto self = shared_from_this();
    int waitMs = 0;
    for (;;) {
        Incoming incoming;
        {
            ConnectionReaderScope reading;
            std::vector<std::uint8_t> frame;
            const Read r = nextFrame(frame, waitMs);
            if (r == Read::Ended) {
                ended(RPC_E_DISCONNECTED);
                return;
            }
            if (r == Read::Nothing) {
                releaseReadSide();
                return;
            }
            if (!handleFrame(std::move(frame), incoming)) return;
        }
        if (incoming.kind == Incoming::Kind::None) continue;
        // Another thread reads while this one runs the call, which may block or call back.
        releaseReadSide();
        // The client's next call often follows at once: a server waits for it here rather than
        // through the poller.
        bool reading = false;
        runIncoming(incoming, role_ == Role::Server ? &reading : nullptr);
        if (!reading) return;
        waitMs = kKeepServingMs;
    }
}

void Connection::readUntilDone(const Pending& pending) {
    for (;;) {
        Incoming incoming;
        {
            ConnectionReaderScope reading;
            std::vector<std::uint8_t> frame;
            if (nextFrame(frame, -1) != Read::Frame) {
                ended(RPC_E_DISCONNECTED);
                return;
            }
            if (!handleFrame(std::move(frame), incoming)) return;
        }
        // This thread waits for its own reply: calls from the peer run on the pool.
        // No thread for the peer's call: it would wait for ever, so the connection ends.
        if (incoming.kind != Incoming::Kind::None &&
            !postToPool(
                [self = shared_from_this(), call = std::move(incoming)]() mutable { self->runIncoming(call); })) {
            ended(RPC_E_DISCONNECTED);
            return;
        }
        {
            bw::MutexLock lock(mutex_);
            if (!pending.done) continue;
        }
        releaseReadSide();
        return;
    }
}

bool Connection::handleFrame(std::vector<std::uint8_t> frame, Incoming& incoming) {
    std::size_t off = 1;
    switch (frame[0]) {
        case kRefuse: {
            HRESULT hr = E_ACCESSDENIED;
            take(frame, off, hr);
            if (!failed(hr)) hr = E_ACCESSDENIED;  // an end is never a success for the calls it ends
            ended(hr);
            return false;
        }
        case kReply: {
            std::uint32_t callId = 0;
            HRESULT hr = S_OK;
            std::vector<std::uint64_t> pins;
            if (!take(frame, off, callId) || !take(frame, off, hr) || !takePins(frame, off, pins)) return true;
            {
                bw::MutexLock lock(mutex_);
                auto it = pending_.find(callId);
                if (it != pending_.end()) {
                    Pending& p = *it->second;
                    p.hr = hr;
                    p.frame = std::move(frame);
                    p.offset = off;
                    p.pins = std::move(pins);
                    p.done = true;
                    p.cv.notify_one();
                    pending_.erase(it);
                    return true;
                }
            }
            unpin(pins);  // a reply to no call: takes the lock itself
            return true;
        }
        case kCall: {
            Incoming in;
            in.kind = Incoming::Kind::Call;
            std::uint64_t objectId = 0;
            if (!take(frame, off, in.callId) || !take(frame, off, objectId) || !take(frame, off, in.iid) ||
                !take(frame, off, in.method) || !takePins(frame, off, in.pins))
                return true;
            {
                bw::MutexLock lock(mutex_);
                auto it = exports_.find(objectId);
                if (it != exports_.end()) in.exp = it->second;
            }
            in.frame = std::move(frame);
            in.offset = off;
            incoming = std::move(in);
            return true;
        }
        case kCreate: {
            Incoming in;
            in.kind = Incoming::Kind::Create;
            if (!take(frame, off, in.callId) || !take(frame, off, in.clsid) || !take(frame, off, in.iid)) return true;
            incoming = std::move(in);
            return true;
        }
        case kRelease: {
            std::uint64_t objectId = 0;
            std::uint32_t refs = 0;
            if (!take(frame, off, objectId) || !take(frame, off, refs)) return true;
            std::shared_ptr<Export> gone;
            {
                bw::MutexLock lock(mutex_);
                auto it = exports_.find(objectId);
                if (it == exports_.end()) return true;
                auto& e = *it->second;
                e.remoteRefs = refs >= e.remoteRefs ? 0 : e.remoteRefs - refs;
                if (e.remoteRefs > 0) return true;
                dropExportLocked(objectId, gone);
            }
            gone.reset();  // releases on the pool unless a call still runs on it
            closeIfIdle();
            return true;
        }
        default: return true;
    }
}

void Connection::runIncoming(Incoming& incoming, bool* readSide) {
    if (incoming.kind == Incoming::Kind::Call) {
        runCall(incoming.callId, std::move(incoming.exp), incoming.iid, incoming.method, std::move(incoming.frame),
                incoming.offset, std::move(incoming.pins), readSide);
    } else if (incoming.kind == Incoming::Kind::Create) {
        runCreate(incoming.callId, incoming.clsid, incoming.iid, readSide);
    }
}

void Connection::runCall(std::uint32_t callId, std::shared_ptr<Export> exp, IID iid, std::uint32_t method,
                         std::vector<std::uint8_t> frame, std::size_t offset, std::vector<std::uint64_t> pins,
                         bool* readSide) {
    auto self = shared_from_this();
    Writer out(self);
    HRESULT hr = S_OK;
    {
        Reader in(self, std::move(frame), offset, std::move(pins));
        CallerScope caller(peer_);
        try {
            if (!exp) throw ComError(RPC_E_DISCONNECTED);
            if (method == kQueryInterfaceMethod) {
                const IID wanted = in.getGuid();
                void* p = nullptr;
                hr = exp->identity->QueryInterface(wanted, &p);
                if (succeeded(hr) && p) {
                    out.putInterface(static_cast<IUnknown*>(p), wanted);
                    static_cast<IUnknown*>(p)->Release();
                }
            } else {
                IUnknown* itf = exp->interfaceFor(iid);
                StubFunction stub = findStub(iid);
                if (!itf || !stub) {
                    hr = E_NOINTERFACE;
                } else {
                    hr = stub(itf, method, in, out);
                }
            }
        } catch (const ComError& e) {
            hr = e.error();
            out.clear();
        } catch (...) {
            hr = RPC_E_SERVERFAULT;
            out.clear();
        }
    }
    exp.reset();
    reply(callId, hr, out, readSide);
}

void Connection::runCreate(std::uint32_t callId, CLSID clsid, IID iid, bool* readSide) {
    auto self = shared_from_this();
    Writer out(self);
    HRESULT hr = S_OK;
    {
        CallerScope caller(peer_);
        IUnknown* classObject = (role_ == Role::Server && classes_) ? classes_(clsid) : nullptr;
        if (!classObject) {
            hr = role_ == Role::Server ? CO_E_SERVER_STOPPING : E_ACCESSDENIED;
        } else {
            void* f = nullptr;
            hr = classObject->QueryInterface(IID_IClassFactory, &f);
            classObject->Release();
            if (succeeded(hr)) {
                auto* factory = static_cast<IClassFactory*>(f);
                void* obj = nullptr;
                try {
                    hr = factory->CreateInstance(nullptr, iid, &obj);
                } catch (...) {
                    hr = E_FAIL;
                }
                factory->Release();
                if (succeeded(hr) && !obj) hr = E_NOINTERFACE;
                if (succeeded(hr)) {
                    out.putInterface(static_cast<IUnknown*>(obj), iid);
                    static_cast<IUnknown*>(obj)->Release();
                }
            }
        }
    }
    reply(callId, hr, out, readSide);
    if (failed(hr)) closeIfIdle();
}

void Connection::reply(std::uint32_t callId, HRESULT hr, Writer& out, bool* readSide) {
    std::vector<std::uint8_t> body;
    const std::size_t size = 13 + out.pins().size() * 8 + out.bytes().size();
    append(body, std::uint8_t(kReply));
    append(body, callId);
    if (size > kMaxFrame) {
        append(body, hresultFromWin32(111));  // ERROR_BUFFER_OVERFLOW: the results are too large
        appendPins(body, {});
    } else {
        body.reserve(size);
        append(body, hr);
        appendPins(body, out.pins());
        body.insert(body.end(), out.bytes().begin(), out.bytes().end());
    }
    if (readSide) {
        // Before the reply goes out, so that the next call cannot reach the poller first. What
        // `out` releases below are proxies only, whose ends never wait for a reply.
        bw::MutexLock lock(mutex_);
        *readSide = takeReadSideLocked();
    }
    if (!send(body)) close();
    out.clear();  // proxies handed back may go now: their release follows the reply
}

void Connection::marshalInterface(IUnknown* p, const IID& iid, Writer& writer) {
    std::vector<std::uint8_t>& out = writer.bytes_;
    if (!p) {
        append(out, std::uint8_t(0));
        append(out, std::uint64_t(0));
        append(out, iid);
        return;
    }
    // A proxy of this very connection goes back as the peer's own object.
    void* core = nullptr;
    if (succeeded(p->QueryInterface(IID_ProxyCore, &core)) && core) {
        auto* proxy = static_cast<ProxyCore*>(core);
        const bool ours = proxy->target().connection.get() == this;
        const std::uint64_t id = proxy->target().objectId;
        writer.keep_.push_back(ComPtr<IUnknown>(p));
        proxy->proxyRelease();
        if (ours) {
            writer.pins_.push_back(id);
            append(out, std::uint8_t(2));
            append(out, id);
            append(out, iid);
            return;
        }
    }
    void* unk = nullptr;
    if (failed(p->QueryInterface(IID_IUnknown, &unk)) || !unk) throw ComError(E_NOINTERFACE);
    auto* identity = static_cast<IUnknown*>(unk);
    std::uint64_t id = 0;
    bool fresh = false;
    bool dead = false;
    {
        bw::MutexLock lock(mutex_);
        dead = dead_;  // then the reference is dropped below, outside the lock
        auto it = exportIds_.find(identity);
        if (!dead && it != exportIds_.end()) {
            id = it->second;
            ++exports_[id]->remoteRefs;
        } else if (!dead) {
            id = nextObjectId_++;
            auto* e = new Export;
            e->id = id;
            e->identity = identity;
            e->remoteRefs = 1;
            exports_[id] = makeExport(e);
            exportIds_[identity] = id;
            identity = nullptr;  // the export keeps this reference
            fresh = true;
        }
    }
    if (identity) identity->Release();
    if (dead) throw ComError(RPC_S_SERVER_UNAVAILABLE_HR);
    if (fresh) {
        std::shared_ptr<Export> e;
        {
            bw::MutexLock lock(mutex_);
            auto it = exports_.find(id);
            if (it != exports_.end()) e = it->second;
        }
        if (e) {
            void* ext = nullptr;
            if (succeeded(e->identity->QueryInterface(IID_IExternalConnection, &ext)) && ext) {
                static_cast<IExternalConnection*>(ext)->AddConnection(EXTCONN_STRONG, 0);
                static_cast<IExternalConnection*>(ext)->Release();
                e->strong = true;
            }
        }
    }
    append(out, std::uint8_t(1));
    append(out, id);
    append(out, iid);
}

ComPtr<IUnknown> Connection::unmarshalInterface(std::uint8_t kind, std::uint64_t id, const IID& iid) {
    if (kind == 0) return {};
    if (kind == 2) {
        std::shared_ptr<Export> e;
        {
            bw::MutexLock lock(mutex_);
            auto it = exports_.find(id);
            if (it != exports_.end()) e = it->second;
        }
        if (!e) throw ComError(RPC_E_DISCONNECTED);  // pinned by the frame unless disconnected
        void* p = nullptr;
        const HRESULT hr = e->identity->QueryInterface(iid, &p);
        if (failed(hr)) throw ComError(hr);
        return ComPtr<IUnknown>::attach(static_cast<IUnknown*>(p));
    }
    if (kind != 1) throw ComError(RPC_E_INVALID_DATA);
    {
        bw::MutexLock lock(mutex_);
        auto it = proxies_.find({id, iid});
        if (it != proxies_.end() && it->second->addRefIfAlive()) {
            it->second->addRemoteReference();
            return ComPtr<IUnknown>::attach(static_cast<IUnknown*>(it->second->interfacePointer()));
        }
    }
    ProxyFactory factory = findProxyFactory(iid);
    if (!factory) {
        // A reference this process cannot use goes back at once.
        std::vector<std::uint8_t> body;
        append(body, std::uint8_t(kRelease));
        append(body, id);
        append(body, std::uint32_t(1));
        send(body);
        throw ComError(E_NOINTERFACE);
    }
    ProxyCore* proxy = factory(ProxyInit{shared_from_this(), id, iid});
    {
        bw::MutexLock lock(mutex_);
        proxies_[{id, iid}] = proxy;  // a dying proxy under the same key leaves it alone
    }
    return ComPtr<IUnknown>::attach(static_cast<IUnknown*>(proxy->interfacePointer()));
}

void Connection::proxyGone(ProxyCore* proxy, std::uint32_t remoteRefs) {
    bool dead = false;
    {
        bw::MutexLock lock(mutex_);
        auto it = proxies_.find({proxy->target().objectId, proxy->target().iid});
        if (it != proxies_.end() && it->second == proxy) proxies_.erase(it);
        dead = dead_;
    }
    if (!dead && remoteRefs > 0) {
        std::vector<std::uint8_t> body;
        append(body, std::uint8_t(kRelease));
        append(body, proxy->target().objectId);
        append(body, remoteRefs);
        send(body);
    }
    closeIfIdle();
}

void Connection::closeIfIdle() {
    bw::MutexLock lock(mutex_);
    if (!dead_ && exports_.empty() && proxies_.empty() && pending_.empty()) ::shutdown(fd_.get(), SHUT_RDWR);
}

bool Connection::disconnectObject(IUnknown* identity) {
    std::shared_ptr<Export> gone;
    {
        bw::MutexLock lock(mutex_);
        auto it = exportIds_.find(identity);
        if (it == exportIds_.end()) return false;
        gone = std::move(exports_[it->second]);
        exports_.erase(it->second);
        exportIds_.erase(it);
    }
    gone.reset();
    closeIfIdle();
    return true;
}

void Connection::adviseEnd(std::function<void()> onEnd) {
    {
        bw::MutexLock lock(mutex_);
        if (!dead_) {
            endListeners_.push_back(std::move(onEnd));
            return;
        }
    }
    // Already ended; without a pool thread the caller is told on its own thread, unless the
    // exit began (the listener's own parts may be gone).
    if (!postToPool(onEnd) && !pool().stopped()) runEndListenerHere(onEnd);
}

void Connection::ended(HRESULT why) {
    auto self = shared_from_this();  // the poller's reference goes below
    std::map<std::uint64_t, std::shared_ptr<Export>> exports;
    std::vector<std::function<void()>> listeners;
    {
        bw::MutexLock lock(mutex_);
        if (dead_) return;
        dead_ = true;
        reading_ = false;
        endReason_ = why;
        for (auto& [id, p] : pending_) {
            p->hr = why;
            p->done = true;
            p->cv.notify_all();
        }
        pending_.clear();
        exports.swap(exports_);
        exportIds_.clear();
        listeners.swap(endListeners_);
    }
    connectionPoller().remove(fd_.get(), pollId_);
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (role_ == Role::Server) releaseConnectionSlot(peer_.uid);
    exports.clear();  // each object's release runs on the pool
    // Nothing reads this connection any more: without a pool thread a listener runs here, unless
    // the exit began (the listener's own parts may be gone).
    for (auto& l : listeners)
        if (!postToPool(l) && !pool().stopped()) runEndListenerHere(l);
}

}  // namespace bw::platform::com::detail
