/*
 * Runs a libuv loop on its own thread and carries framed messages between local sockets and a
 * delegate. Posted requests go into a mutex-guarded queue, and an async wake-up makes the loop
 * take the whole queue and dispatch each request to its handler. Pipe handles and the connections
 * map belong to the loop thread and need no lock. An initialized pipe ends through close, whose
 * libuv callback deletes its owner, and that destructor reports the disconnect. Shutdown sets the
 * stop flag, wakes the loop, joins the thread and then fails whatever is still queued.
 */
#include "uvcomms/Piper.h"

#include <uv.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bmcore/logging/Log.h"
#include "bmcore/logging/LogNoThrow.h"
#include "common/Mutex.h"
#include "platform/UnixSocket.h"
#include "platform/Win32Error.h"
#include "uvcomms/UvError.h"

namespace bw::bm::uvcomms {

namespace bp = bw::platform;

namespace {

constexpr int kBacklog = 128;

// Nothing may unwind through libuv's C frames: delegate calls and completions end here.
template <typename F>
void guarded(const char* what, F&& f) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        LOG_NOTHROW(error, "[uvcomms] " << what << " threw: " << e.what());
    } catch (...) {
        LOG_NOTHROW(error, "[uvcomms] " << what << " threw an unknown exception.");
    }
}

// libuv takes the name as a C string cut to sun_path: a NUL or an over-long name would make it
// act on another path without a word.
int nameStatus(const std::string& name) noexcept {
    if (name.find('\0') != std::string::npos) return UV_EINVAL;
    if (name.size() > bp::maxSocketPathLength()) return UV_ENAMETOOLONG;
    return 0;
}

// Gives listen failures the same error category as libuv's own. Codes not listed here reach the
// caller as UV_EIO.
int uvStatusOf(const bp::Win32Error& e) noexcept {
    switch (e.code()) {
        case bp::ERROR_PIPE_BUSY: return UV_EADDRINUSE;
        case bp::ERROR_ACCESS_DENIED: return UV_EACCES;
        case bp::ERROR_FILENAME_EXCED_RANGE: return UV_ENAMETOOLONG;
        case bp::ERROR_INVALID_NAME: return UV_EINVAL;
        default: return UV_EIO;
    }
}

}  // namespace

namespace dt {

// Owner of one libuv handle; the handle's data points back to it.
class BaseHandle {
public:
    virtual ~BaseHandle() = default;
};

// Serves as listening server and as connection. libuv keeps the address of the embedded handle, so
// the object lives on the heap and must not move.
class UVPipeT final : public BaseHandle {
public:
    // The cast matters: the callbacks turn the void pointer back into a BaseHandle*, so exactly
    // that type must be stored.
    UVPipeT(Piper::Impl& owner, std::uint64_t id) : owner(owner), id(id) { pipe.data = static_cast<BaseHandle*>(this); }
    // Only from the close callback (or for a handle that libuv never took).
    ~UVPipeT() override;

    uv_handle_t* handle() noexcept { return reinterpret_cast<uv_handle_t*>(&pipe); }
    uv_stream_t* stream() noexcept { return reinterpret_cast<uv_stream_t*>(&pipe); }

    uv_pipe_t pipe{};
    Piper::Impl& owner;
    const std::uint64_t id;
    FrameReader reader;
    int closeStatus = 0;  // reported by onDisconnected
    // Set once the connection is in the map. Servers, refused clients and failed connects stay
    // false and never reach onDisconnected.
    bool registered = false;
    // Kept until the handle has closed, because the destructor completes it.
    std::unique_ptr<CloseRequest> closeRequest;
};

}  // namespace dt

struct Piper::Impl {
    Piper* self = nullptr;
    PiperDelegate* delegate = nullptr;
    std::thread thread;
    uv_loop_t loop{};
    uv_async_t async{};
    std::atomic<bool> stop{false};

    // Guards the queue and the closed flag together: post checks the flag and wakes the loop under
    // one lock, so the async handle cannot start closing in between.
    bw::Mutex mutex;
    std::vector<std::unique_ptr<dt::Request>> pending BM_GUARDED_BY(mutex);
    // The last pass of the pump ran, the async handle is going.
    bool closed BM_GUARDED_BY(mutex) = false;

    std::vector<std::unique_ptr<dt::Request>> working;  // loop thread
    // Starts at 1 because an id of 0 means failure in the completions.
    std::atomic<std::uint64_t> nextId{1};
    // Does not own the pipes; each pipe's destructor removes its own entry.
    std::unordered_map<std::uint64_t, dt::UVPipeT*> connections;  // loop thread

    void run(std::promise<void>& started);
    void pump();
    void close(dt::UVPipeT* p, int status) noexcept;
    void onConnection(dt::UVPipeT* server, int status);
    void onRead(dt::UVPipeT* p, ssize_t nread, const uv_buf_t* buf);
    bool startReading(dt::UVPipeT* p);
    void completeRemaining() noexcept;
};

// Completes a waiting close request first, then reports the disconnect. The map entry goes before
// the delegate is told, so a write handled after that gets UV_ENOTCONN.
dt::UVPipeT::~UVPipeT() {
    if (closeRequest) {
        auto request = std::move(closeRequest);
        guarded("A close completion", [&] { request->complete(makeErrorCode(closeStatus)); });
    }
    if (registered) {
        owner.connections.erase(id);
        guarded("onDisconnected", [&] { owner.delegate->onDisconnected(id, makeErrorCode(closeStatus)); });
    }
}

namespace {

Piper::Impl& implOf(uv_handle_t* h) { return *static_cast<Piper::Impl*>(h->loop->data); }

dt::UVPipeT* pipeOf(uv_stream_t* s) { return static_cast<dt::UVPipeT*>(static_cast<dt::BaseHandle*>(s->data)); }

void onHandleClosed(uv_handle_t* h) { delete static_cast<dt::BaseHandle*>(h->data); }

void onAlloc(uv_handle_t*, std::size_t suggested, uv_buf_t* buf) {
    buf->base = new (std::nothrow) char[suggested];
    buf->len = buf->base ? suggested : 0;  // no buffer: libuv reports UV_ENOBUFS
}

}  // namespace

// The first close wins: a later call changes neither the status nor the handle, and a second
// uv_close on one handle is not allowed.
void Piper::Impl::close(dt::UVPipeT* p, int status) noexcept {
    if (uv_is_closing(p->handle())) return;
    p->closeStatus = status;
    uv_close(p->handle(), onHandleClosed);
}

bool Piper::Impl::startReading(dt::UVPipeT* p) {
    return uv_read_start(p->stream(), onAlloc, [](uv_stream_t* s, ssize_t nread, const uv_buf_t* buf) {
               auto* pipe = pipeOf(s);
               pipe->owner.onRead(pipe, nread, buf);
           }) == 0;
}

void Piper::Impl::onRead(dt::UVPipeT* p, ssize_t nread, const uv_buf_t* buf) {
    // Takes over the block made by onAlloc, so each return below frees it; a null base is fine.
    std::unique_ptr<char[]> block(buf->base);
    // Zero means that nothing was there to read just now, not that the peer has ended.
    if (nread == 0) return;
    if (nread < 0) {
        close(p, nread == UV_EOF ? 0 : static_cast<int>(nread));
        return;
    }
    auto size = static_cast<std::size_t>(nread);
    // With a buffer of 65536 bytes, a read of 100 is copied into a block of 100, while a read of
    // 40000 keeps the large buffer.
    if (size <= buf->len / 2) {
        // A short read would pin a whole suggested buffer per byte or so; keep only what came.
        std::unique_ptr<char[]> exact(new (std::nothrow) char[size]);
        // When the small block cannot be allocated, the large one is queued instead and no data is
        // lost.
        if (exact) {
            std::memcpy(exact.get(), block.get(), size);
            block = std::move(exact);
        }
    }
    try {
        p->reader.append(std::move(block), size);
    } catch (const std::bad_alloc&) {
        // The bytes of this read are gone, so later frame boundaries could not be found any more.
        close(p, UV_ENOMEM);
        return;
    }
    // One read can hold several frames. With 29 bytes queued as two 12-byte frames and 5 bytes of
    // a third, onMessage runs at 29 and at 17, and the last 5 wait for the next read.
    while (!uv_is_closing(p->handle()) && p->reader.state() == FrameReader::kWhole) {
        const std::size_t before = p->reader.queuedBytes();
        guarded("onMessage", [&] { delegate->onMessage(p->id, p->reader); });
        // Taking a frame removes at least its 8 header bytes, so an equal count means the delegate
        // took none. Without this the loop would offer the same frame forever.
        if (p->reader.queuedBytes() == before) {
            // Not taken: drop it so that the read loop moves on.
            guarded("Dropping a frame", [&] { p->reader.takeMessage(); });
        }
    }
    // Tested after the loop, so good frames ahead of a bad header are still delivered. A bad
    // length leaves no way to find the next frame.
    if (p->reader.state() == FrameReader::kCorrupt) close(p, UV_ECONNABORTED);
}

void Piper::Impl::onConnection(dt::UVPipeT* server, int status) {
    if (status < 0) return;
    auto* client = new (std::nothrow) dt::UVPipeT(*this, nextId++);
    if (!client) return;
    if (uv_pipe_init(&loop, &client->pipe, 0) != 0) {
        // After a failed init libuv does not hold the handle, so it is deleted directly. From here
        // on it must go through close.
        delete client;
        return;
    }
    if (uv_accept(server->stream(), client->stream()) != 0) {
        close(client, 0);
        return;
    }
    uv_os_fd_t fd = -1;
    // Done before reading starts, so no byte from a refused client reaches the delegate.
    if (uv_fileno(client->handle(), &fd) != 0 || !bp::checkPeer(fd, bp::PeerPolicy::SameUser)) {
        LOG(warning) << "[uvcomms] A client of another user was refused on pipe " << server->id << ".";
        close(client, 0);
        return;
    }
    if (!startReading(client)) {
        close(client, 0);
        return;
    }
    // Reading has started, but its callback runs only from a later step of the loop, so
    // onConnected comes before the first onMessage.
    connections.emplace(client->id, client);
    client->registered = true;
    guarded("onConnected", [&] { delegate->onConnected(server->id, client->id); });
}

// libuv may merge several wake-ups into one, so each pass takes everything queued: three posts
// before the loop wakes can mean one pass with three requests, run in posting order.
void Piper::Impl::pump() {
    working.clear();
    bool stopNow = false;
    {
        bw::MutexLock lock(mutex);
        working.swap(pending);
        // Read under the lock that also guards the swap: requests taken so far are aborted below
        // and later posts are refused, so none is lost in between.
        if (stop.load()) {
            stopNow = true;
            closed = true;
        }
    }
    for (auto& request : working) {
        if (!request) continue;
        if (stopNow) {
            auto r = std::move(request);
            guarded("A completion", [&] { r->completeWithError(makeErrorCode(UV_ECONNABORTED)); });
        } else {
            // The guard is per request, so an exception from one does not keep the rest of the
            // batch from running.
            guarded("A request", [&] { dt::Request::dispatch(std::move(request), *self); });
        }
    }
    working.clear();
    // Only makes uv_run return; the open handles are closed afterwards in run.
    if (stopNow) uv_stop(&loop);
}

void Piper::Impl::run(std::promise<void>& started) {
    int r = uv_loop_init(&loop);
    if (r != 0) {
        started.set_exception(
            std::make_exception_ptr(std::system_error(makeErrorCode(r), "Cannot initialize the loop object")));
        return;
    }
    // The async callback finds this object through the loop, so this must be set before the loop
    // runs.
    loop.data = this;
    r = uv_async_init(&loop, &async, [](uv_async_t* a) { implOf(reinterpret_cast<uv_handle_t*>(a)).pump(); });
    if (r != 0) {
        uv_loop_close(&loop);
        started.set_exception(
            std::make_exception_ptr(std::system_error(makeErrorCode(r), "Cannot initialize an Async handle")));
        return;
    }
    async.data = nullptr;  // not owned by a BaseHandle: the walk below passes it over
    // Releases the constructor. A wake-up sent before uv_run starts is not lost, since the async
    // handle already exists.
    started.set_value();
    uv_run(&loop, UV_RUN_DEFAULT);

    {
        // A stop that came before the last pump pass ran (uv_run returns only through it, but be
        // sure no poster touches the async handle once it closes).
        bw::MutexLock lock(mutex);
        closed = true;
    }
    // Needs no callback because the handle is a member of Impl. The loop cannot be closed while it
    // is open.
    uv_close(reinterpret_cast<uv_handle_t*>(&async), nullptr);
    uv_walk(
        &loop,
        [](uv_handle_t* h, void*) {
            if (h->data && !uv_is_closing(h)) {
                auto* p = dynamic_cast<dt::UVPipeT*>(static_cast<dt::BaseHandle*>(h->data));
                if (p) p->owner.close(p, p->closeStatus);
            }
        },
        nullptr);
    // Close callbacks run only in a loop turn, so these turns delete the pipes and make the last
    // onDisconnected calls. The bound keeps shutdown from waiting forever.
    for (int i = 0; i < 10 && uv_run(&loop, UV_RUN_NOWAIT) != 0; ++i) {}
    uv_loop_close(&loop);  // a failure leaves nothing we could still do
}

// Runs after the join, so these completions come on the constructing or destroying thread. The
// queue is swapped out first so that no completion runs under the mutex.
void Piper::Impl::completeRemaining() noexcept {
    std::vector<std::unique_ptr<dt::Request>> left;
    {
        bw::MutexLock lock(mutex);
        left.swap(pending);
    }
    for (auto& r : left) {
        if (r) guarded("A completion", [&] { r->completeWithError(makeErrorCode(UV_ECONNABORTED)); });
    }
}

Piper::Piper(PiperDelegate* delegate) : impl_(std::make_unique<Impl>()) {
    // Both pointers are set before the thread starts, since the loop thread reads them without a
    // lock.
    impl_->self = this;
    impl_->delegate = delegate;
    std::promise<void> started;
    auto ready = started.get_future();
    impl_->thread = std::thread([impl = impl_.get(), promise = std::move(started)]() mutable { impl->run(promise); });
    try {
        ready.get();
    } catch (...) {
        // A std::thread destroyed while joinable ends the process, so join before the exception
        // leaves.
        impl_->thread.join();
        throw;
    }
    try {
        delegate->onStarted(this);
    } catch (...) {
        // The destructor does not run when a constructor throws, so its stop, wake and join steps
        // are repeated here, without onStopped.
        impl_->stop = true;
        {
            bw::MutexLock lock(impl_->mutex);
            if (!impl_->closed) uv_async_send(&impl_->async);
        }
        impl_->thread.join();
        impl_->completeRemaining();
        throw;
    }
}

Piper::~Piper() {
    // Set before the wake-up, so that the pass it causes sees the flag.
    impl_->stop = true;
    {
        bw::MutexLock lock(impl_->mutex);
        if (!impl_->closed) uv_async_send(&impl_->async);
    }
    impl_->thread.join();  // from the loop thread itself: std::system_error, a fault of the caller
    guarded("onStopped", [&] { impl_->delegate->onStopped(); });
    impl_->completeRemaining();
    impl_->connections.clear();
}

bool Piper::stopping() const noexcept { return impl_->stop.load(); }

void Piper::post(std::unique_ptr<dt::Request>&& request) {
    if (!request) return;
    bool refused = false;
    try {
        bw::MutexLock lock(impl_->mutex);
        if (impl_->closed) {
            refused = true;
        } else {
            impl_->pending.push_back(std::move(request));
            // Sent under the lock, while closed is known to be false and the async handle is
            // therefore still open.
            uv_async_send(&impl_->async);
        }
    } catch (...) {
        // A failed push_back leaves the request with the caller's pointer, so it can still be
        // completed. The lock is already released here.
        guarded("A completion", [&] { request->completeWithError(makeErrorCode(UV_ENOMEM)); });
        return;
    }
    // Completed outside the lock, so a completion that posts again does not find the mutex held.
    if (refused) {
        auto r = std::move(request);
        guarded("A completion", [&] { r->completeWithError(makeErrorCode(UV_ECONNABORTED)); });
    }
}

void Piper::handleListen(std::unique_ptr<dt::ListenRequest> request) {
    const std::string& name = request->name();
    if (int r = nameStatus(name); r != 0) {
        request->complete(makeErrorCode(r), 0);
        return;
    }
    auto* p = new dt::UVPipeT(*impl_, impl_->nextId++);
    if (int r = uv_pipe_init(&impl_->loop, &p->pipe, 0); r != 0) {
        delete p;
        request->complete(makeErrorCode(r), 0);
        return;
    }
    int status = 0;
    try {
        // libuv removes its own socket file when the handle closes, never one a dead server left.
        bp::SocketPathLock lock(name);
        // Must come before the bind, which fails when a socket file already exists at the path.
        bp::clearStaleSocket(name);
        status = uv_pipe_bind(&p->pipe, name.c_str());
        // Listen before the lock goes: a bound socket nobody listens on looks stale to the next
        // server, which would remove it.
        if (status == 0) {
            status = uv_listen(p->stream(), kBacklog, [](uv_stream_t* s, int st) {
                auto* server = pipeOf(s);
                server->owner.onConnection(server, st);
            });
        }
    } catch (const bp::Win32Error& e) {
        status = uvStatusOf(e);
    } catch (const std::bad_alloc&) {
        status = UV_ENOMEM;
    }
    if (status != 0) {
        // The pipe was never registered, so this close is silent and the request alone reports the
        // failure.
        impl_->close(p, 0);
        request->complete(makeErrorCode(status), 0);
        return;
    }
    // The server is not in the connections map: a write or close request with this id gets
    // UV_ENOTCONN, and the server stays open until the loop shuts down.
    request->complete({}, p->id);
}

namespace {

// Keeps the libuv request and ours alive together until the callback, which finds this object
// through req.data and deletes it.
struct ConnectOp {
    uv_connect_t req{};
    std::unique_ptr<dt::ConnectRequest> request;
    dt::UVPipeT* pipe = nullptr;
};

struct WriteOp {
    uv_write_t req{};
    std::unique_ptr<dt::WriteRequest> request;
};

}  // namespace

void Piper::handleConnect(std::unique_ptr<dt::ConnectRequest> request) {
    const std::string& name = request->name();
    if (int r = nameStatus(name); r != 0) {
        request->complete(makeErrorCode(r), 0);
        return;
    }
    auto* p = new dt::UVPipeT(*impl_, impl_->nextId++);
    if (int r = uv_pipe_init(&impl_->loop, &p->pipe, 0); r != 0) {
        delete p;
        request->complete(makeErrorCode(r), 0);
        return;
    }
    auto* op = new ConnectOp;
    op->pipe = p;
    op->req.data = op;
    const std::string path = name;
    op->request = std::move(request);
    uv_pipe_connect(&op->req, &p->pipe, path.c_str(), [](uv_connect_t* req, int status) {
        std::unique_ptr<ConnectOp> op(static_cast<ConnectOp*>(req->data));
        dt::UVPipeT* p = op->pipe;
        Impl& impl = p->owner;
        uv_os_fd_t fd = -1;
        // The peer is checked before reading starts, so nothing a foreign server sends is taken
        // in.
        if (status == 0 && (uv_fileno(p->handle(), &fd) != 0 || !bp::checkPeer(fd, bp::PeerPolicy::SameUser))) {
            LOG(warning) << "[uvcomms] The server at " << op->request->name() << " belongs to another user.";
            status = UV_EACCES;
        }
        if (status == 0 && !impl.startReading(p)) status = UV_EIO;
        if (status != 0) {
            // Does nothing if shutdown is already closing the pipe; the request is completed
            // either way.
            impl.close(p, 0);
            guarded("A connect completion", [&] { op->request->complete(makeErrorCode(status), 0); });
            return;
        }
        // Registered before the completion runs, so the id it receives can be used at once.
        impl.connections.emplace(p->id, p);
        p->registered = true;
        guarded("A connect completion", [&] { op->request->complete({}, p->id); });
    });
}

void Piper::handleWrite(std::unique_ptr<dt::WriteRequest> request) {
    auto it = impl_->connections.find(request->connectionId());
    if (it == impl_->connections.end() || uv_is_closing(it->second->handle())) {
        request->complete(makeErrorCode(UV_ENOTCONN));
        return;
    }
    auto op = std::make_unique<WriteOp>();
    const auto& header = request->header();
    // Header and payload go out in one write, so frames cannot mix: a 5-byte payload sends 8 + 5 =
    // 13 bytes. Both buffers point into the request, which must therefore live until the write
    // callback.
    uv_buf_t bufs[2] = {
        uv_buf_init(const_cast<char*>(header.data()), static_cast<unsigned>(header.size())),
        uv_buf_init(const_cast<char*>(request->payload()), static_cast<unsigned>(request->payloadLength())),
    };
    op->request = std::move(request);
    op->req.data = op.get();
    const int r = uv_write(&op->req, it->second->stream(), bufs, 2, [](uv_write_t* req, int status) {
        std::unique_ptr<WriteOp> done(static_cast<WriteOp*>(req->data));
        guarded("A write completion", [&] { done->request->complete(makeErrorCode(status)); });
    });
    // On an immediate error the callback does not run, so the operation is completed and freed
    // here.
    if (r != 0) {
        op->request->complete(makeErrorCode(r));
        return;
    }
    op.release();  // the write callback owns it now
}

void Piper::handleClose(std::unique_ptr<dt::CloseRequest> request) {
    auto it = impl_->connections.find(request->connectionId());
    // A second close of the same connection ends here too, so at most one request waits on a pipe.
    if (it == impl_->connections.end() || uv_is_closing(it->second->handle()) || it->second->closeRequest) {
        request->complete(makeErrorCode(UV_ENOTCONN));
        return;
    }
    dt::UVPipeT* p = it->second;
    // Read before the request is moved into the pipe, which leaves the local pointer null.
    const int status = request->closeStatus();
    p->closeRequest = std::move(request);
    impl_->close(p, status);
}

}  // namespace bw::bm::uvcomms
