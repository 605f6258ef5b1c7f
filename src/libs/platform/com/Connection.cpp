#include "platform/com/Connection.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

namespace bw::platform::com::detail {

namespace {

enum FrameType : std::uint8_t { kCall = 1, kReply = 2, kRelease = 3, kCreate = 4, kRefuse = 5 };

thread_local bool tlsReaderThread = false;
thread_local std::optional<PeerCredentials> tlsCaller;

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

bool readFully(int fd, void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = ::recv(fd, c, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

class Pool {
public:
    void post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        if (queue_.size() > idle_) {
            std::thread([this] { work(); }).detach();
        } else {
            cv_.notify_one();
        }
    }

private:
    void work() {
        // Calls that arrive on the pool may activate and call like any multithreaded thread.
        coInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            const bool got = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); });
            --idle_;
            if (!got) return;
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
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;  // guarded by mutex_
    std::size_t idle_ = 0;                     // guarded by mutex_
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: detached workers may outlive main
    return *p;
}

}  // namespace

void postToPool(std::function<void()> task) { pool().post(std::move(task)); }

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

}  // namespace

// The last holder of an export releases the object; never on a reader thread.
static std::shared_ptr<Export> makeExport(Export* raw) {
    return std::shared_ptr<Export>(raw, [](Export* e) {
        if (tlsReaderThread) {
            postToPool([e] { finishExport(e); });
        } else {
            finishExport(e);
        }
    });
}

struct Connection::Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;                 // guarded by mutex
    std::atomic<bool> arrived{false};  // set with done; read without the lock
    HRESULT hr = S_OK;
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
    std::thread([c] {
        tlsReaderThread = true;
        c->readLoop();
    }).detach();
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
    std::lock_guard lock(mutex_);
    return !dead_;
}

void Connection::close() { ::shutdown(fd_.get(), SHUT_RDWR); }

std::uint32_t Connection::newCallId() {
    std::lock_guard lock(mutex_);
    std::uint32_t id = nextCallId_++;
    if (id == 0) id = nextCallId_++;
    return id;
}

bool Connection::send(std::vector<std::uint8_t>& body) {
    if (body.size() > kMaxFrame) return false;
    const std::uint32_t len = static_cast<std::uint32_t>(body.size());
    iovec iov[2] = {{const_cast<std::uint32_t*>(&len), sizeof len}, {body.data(), body.size()}};
    std::lock_guard lock(writeMutex_);
    std::size_t total = sizeof len + body.size();
    std::size_t done = 0;
    while (done < total) {
        iovec v[2];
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

HRESULT Connection::roundTrip(std::vector<std::uint8_t>& body, std::uint32_t callId, std::vector<std::uint8_t>* reply,
                              std::size_t* offset, std::vector<std::uint64_t>* pins) {
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard lock(mutex_);
        if (dead_) return endReason_ == RPC_E_DISCONNECTED ? RPC_S_SERVER_UNAVAILABLE_HR : endReason_;
        pending_[callId] = pending;
    }
    if (body.size() > kMaxFrame) {
        std::lock_guard lock(mutex_);
        pending_.erase(callId);
        return hresultFromWin32(111);  // ERROR_BUFFER_OVERFLOW: the arguments are too large
    }
    if (!send(body)) {
        // The reader sees the end too and fails the call; a failed write alone ends it here.
        close();
    }
    // A reply often follows within a few scheduler slices; yielding first spares the caller a sleep.
    for (int i = 0; i < 64 && !pending->arrived.load(std::memory_order_acquire); ++i) sched_yield();
    std::unique_lock lock(pending->mutex);
    pending->cv.wait(lock, [&] { return pending->done; });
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
    HRESULT hr = roundTrip(body, callId, &reply, &offset, &pins);
    Reader r(shared_from_this(), std::move(reply), offset, std::move(pins));
    if (succeeded(hr)) {
        try {
            ComPtr<IUnknown> p = r.getInterface(iid);
            if (!p) hr = E_NOINTERFACE;
            *out = p.detach();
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
    std::vector<std::uint8_t> body;
    body.reserve(1 + 4 + 8 + 16 + 4 + 4 + args.pins().size() * 8 + args.bytes().size());
    append(body, std::uint8_t(kCall));
    append(body, callId);
    append(body, objectId);
    append(body, iid);
    append(body, method);
    appendPins(body, args.pins());
    body.insert(body.end(), args.bytes().begin(), args.bytes().end());
    return roundTrip(body, callId, reply, offset, pins);
}

bool Connection::takePins(const std::vector<std::uint8_t>& frame, std::size_t& off, std::vector<std::uint64_t>& pins) {
    std::uint32_t count = 0;
    if (!take(frame, off, count) || count > (frame.size() - off) / 8) return false;
    pins.resize(count);
    std::lock_guard lock(mutex_);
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
        std::lock_guard lock(mutex_);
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

void Connection::readLoop() {
    for (;;) {
        std::uint32_t len = 0;
        if (!readFully(fd_.get(), &len, sizeof len)) break;
        if (len > kMaxFrame || len == 0) break;  // a peer that breaks the framing loses the connection
        std::vector<std::uint8_t> frame(len);
        if (!readFully(fd_.get(), frame.data(), len)) break;
        if (frame[0] == kRefuse) {
            std::size_t off = 1;
            HRESULT hr = E_ACCESSDENIED;
            take(frame, off, hr);
            if (!failed(hr)) hr = E_ACCESSDENIED;  // an end is never a success for the calls it ends
            ended(hr);
            return;
        }
        handleFrame(std::move(frame));
    }
    ended(RPC_E_DISCONNECTED);
}

void Connection::handleFrame(std::vector<std::uint8_t> frame) {
    std::size_t off = 1;
    switch (frame[0]) {
        case kReply: {
            std::uint32_t callId = 0;
            HRESULT hr = S_OK;
            std::vector<std::uint64_t> pins;
            if (!take(frame, off, callId) || !take(frame, off, hr) || !takePins(frame, off, pins)) return;
            std::shared_ptr<Pending> p;
            {
                std::lock_guard lock(mutex_);
                auto it = pending_.find(callId);
                if (it != pending_.end()) {
                    p = std::move(it->second);
                    pending_.erase(it);
                }
            }
            if (!p) {
                unpin(pins);  // takes the lock itself
                return;
            }
            std::lock_guard lock(p->mutex);
            p->hr = hr;
            p->frame = std::move(frame);
            p->offset = off;
            p->pins = std::move(pins);
            p->done = true;
            p->arrived.store(true, std::memory_order_release);
            p->cv.notify_all();
            return;
        }
        case kCall: {
            std::uint32_t callId = 0;
            std::uint64_t objectId = 0;
            IID iid;
            std::uint32_t method = 0;
            std::vector<std::uint64_t> pins;
            if (!take(frame, off, callId) || !take(frame, off, objectId) || !take(frame, off, iid) ||
                !take(frame, off, method) || !takePins(frame, off, pins))
                return;
            std::shared_ptr<Export> exp;
            {
                std::lock_guard lock(mutex_);
                auto it = exports_.find(objectId);
                if (it != exports_.end()) exp = it->second;
            }
            postToPool([self = shared_from_this(), callId, exp = std::move(exp), iid, method, frame = std::move(frame),
                        off, pins = std::move(pins)]() mutable {
                self->runCall(callId, std::move(exp), iid, method, std::move(frame), off, std::move(pins));
            });
            return;
        }
        case kCreate: {
            std::uint32_t callId = 0;
            CLSID clsid;
            IID iid;
            if (!take(frame, off, callId) || !take(frame, off, clsid) || !take(frame, off, iid)) return;
            postToPool([self = shared_from_this(), callId, clsid, iid] { self->runCreate(callId, clsid, iid); });
            return;
        }
        case kRelease: {
            std::uint64_t objectId = 0;
            std::uint32_t refs = 0;
            if (!take(frame, off, objectId) || !take(frame, off, refs)) return;
            std::shared_ptr<Export> gone;
            {
                std::lock_guard lock(mutex_);
                auto it = exports_.find(objectId);
                if (it == exports_.end()) return;
                auto& e = *it->second;
                e.remoteRefs = refs >= e.remoteRefs ? 0 : e.remoteRefs - refs;
                if (e.remoteRefs > 0) return;
                dropExportLocked(objectId, gone);
            }
            gone.reset();  // releases on the pool unless a call still runs on it
            closeIfIdle();
            return;
        }
        default: return;
    }
}

void Connection::runCall(std::uint32_t callId, std::shared_ptr<Export> exp, IID iid, std::uint32_t method,
                         std::vector<std::uint8_t> frame, std::size_t offset, std::vector<std::uint64_t> pins) {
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
    reply(callId, hr, out);
}

void Connection::runCreate(std::uint32_t callId, CLSID clsid, IID iid) {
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
    reply(callId, hr, out);
    if (failed(hr)) closeIfIdle();
}

void Connection::reply(std::uint32_t callId, HRESULT hr, Writer& out) {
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
        std::lock_guard lock(mutex_);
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
            std::lock_guard lock(mutex_);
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
            std::lock_guard lock(mutex_);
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
        std::lock_guard lock(mutex_);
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
        std::lock_guard lock(mutex_);
        proxies_[{id, iid}] = proxy;  // a dying proxy under the same key leaves it alone
    }
    return ComPtr<IUnknown>::attach(static_cast<IUnknown*>(proxy->interfacePointer()));
}

void Connection::proxyGone(ProxyCore* proxy, std::uint32_t remoteRefs) {
    bool dead = false;
    {
        std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    if (!dead_ && exports_.empty() && proxies_.empty() && pending_.empty()) ::shutdown(fd_.get(), SHUT_RDWR);
}

bool Connection::disconnectObject(IUnknown* identity) {
    std::shared_ptr<Export> gone;
    {
        std::lock_guard lock(mutex_);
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
        std::lock_guard lock(mutex_);
        if (!dead_) {
            endListeners_.push_back(std::move(onEnd));
            return;
        }
    }
    postToPool(std::move(onEnd));
}

void Connection::ended(HRESULT why) {
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending;
    std::map<std::uint64_t, std::shared_ptr<Export>> exports;
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        dead_ = true;
        endReason_ = why;
        pending.swap(pending_);
        exports.swap(exports_);
        exportIds_.clear();
        listeners.swap(endListeners_);
    }
    ::shutdown(fd_.get(), SHUT_RDWR);
    for (auto& [id, p] : pending) {
        std::lock_guard lock(p->mutex);
        p->hr = why;
        p->done = true;
        p->cv.notify_all();
    }
    exports.clear();  // each object's release runs on the pool
    for (auto& l : listeners) postToPool(std::move(l));
}

}  // namespace bw::platform::com::detail
