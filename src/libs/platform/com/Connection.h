#pragma once
// Internal to the object RPC: one connection, its export and proxy tables, and the call pool.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/Mutex.h"
#include "common/UniqueFd.h"
#include "platform/com/Com.h"
#include "platform/com/Marshal.h"

namespace bw::platform::com::detail {

inline constexpr std::uint32_t kMaxFrame = maxFrameBytes;
inline constexpr std::uint32_t kQueryInterfaceMethod = 0xFFFFFFFFu;
// Connections a server accepts from one uid at a time; more are refused with
// RPC_S_SERVER_TOO_BUSY_HR, and other uids are not affected.
inline constexpr std::size_t kMaxConnectionsPerUser = 16;

// Takes one of `uid`'s connection slots; false when it holds kMaxConnectionsPerUser. A server
// connection opened after it gives the slot back when it ends.
bool reserveConnectionSlot(uid_t uid);

// Private id: QueryInterface on a proxy for it yields its ProxyCore (with a reference).
inline constexpr GUID IID_ProxyCore{0x5b0c7e61, 0x2f3a, 0x4d7e, {0x9a, 0x11, 0x6c, 0x0f, 0x3e, 0x52, 0x80, 0x17}};

// Runs incoming calls. Grows by one thread whenever work waits and no thread is free, so a
// callee that blocks (on a call-back, say) never starves the call it waits for. False, with the
// task dropped unrun, when no thread could be started for it or the pool stopped at exit. The end
// listeners of a connection (adviseEnd) then run on the thread that saw the end, except at exit.
[[nodiscard]] bool postToPool(std::function<void()> task);

// Thread-local caller of the call running on this thread.
class CallerScope {
public:
    explicit CallerScope(const PeerCredentials& peer);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    std::optional<PeerCredentials> previous_;
};

std::optional<PeerCredentials> currentCaller();

using ClassLookup = std::function<IUnknown*(const CLSID&)>;  // returns a reference, or null

struct Export;

// Reading: one thread at a time owns the socket's read side. A caller reads its own reply (the
// server's answer wakes it directly); a server thread that read a call runs it itself and then
// waits for the next one. While nobody reads, a process-wide poller watches the socket and hands
// what arrives to a pool thread. Frames are assembled in a buffer that grows with the bytes that
// arrived, never from the length a peer announces.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Role { Client, Server };
    // Takes `fd` (a connected, checked stream socket); the poller watches it until it ends.
    // A server connection holds a slot of reserveConnectionSlot for the peer's uid.
    static std::shared_ptr<Connection> open(bm::utils::UniqueFd fd, const PeerCredentials& peer, Role role,
                                            ClassLookup classes = {});
    ~Connection();

    const PeerCredentials& peer() const noexcept { return peer_; }

    // Activation: asks the server's class object for an `iid` object.
    HRESULT create(const CLSID& clsid, const IID& iid, void** out);
    // A call on an object the peer exported. `reply` gets the out bytes (from `*offset`).
    // `pins` gets the exports the reply hands back (a Reader made with them releases them).
    HRESULT call(std::uint64_t objectId, const IID& iid, std::uint32_t method, Writer& args,
                 std::vector<std::uint8_t>* reply, std::size_t* offset, std::vector<std::uint64_t>* pins);

    // Marshalling, used by Writer and Reader.
    void marshalInterface(IUnknown* p, const IID& iid, Writer& out);
    void unpin(const std::vector<std::uint64_t>& ids);
    ComPtr<IUnknown> unmarshalInterface(std::uint8_t kind, std::uint64_t id, const IID& iid);

    // A proxy reached zero: drops it from the table and returns the peer's references.
    void proxyGone(ProxyCore* proxy, std::uint32_t remoteRefs);

    // Drops every hold of this connection on `identity`; true when it held it.
    bool disconnectObject(IUnknown* identity);
    void adviseEnd(std::function<void()> onEnd);
    bool alive() const;
    // Whether any byte came from the peer: a server that closed without one never saw the request.
    bool heardFromPeer() const noexcept { return heardFromPeer_.load(std::memory_order_relaxed); }
    // Ends the connection now (for tests of refusals and failed activations).
    void close();

    // The poller saw the socket readable or ended (poller thread).
    void readable();

private:
    struct Pending;
    struct Incoming;
    enum class Read { Frame, Nothing, Ended };
    Connection(bm::utils::UniqueFd fd, const PeerCredentials& peer, Role role, ClassLookup classes);

    // The read side (see above). The holder alone touches rx_.
    bool takeReadSideLocked() BM_REQUIRES(mutex_);
    void releaseReadSide();
    bool frameBuffered() const;
    // Next whole frame: waits up to `waitMs` for bytes (-1 without end, 0 not at all).
    Read nextFrame(std::vector<std::uint8_t>& frame, int waitMs);
    // A pool thread holding the read side: reads, runs calls, stays a while after one.
    void serve();
    // A caller holding the read side: reads until its own reply arrived.
    void readUntilDone(const Pending& pending);
    // Handles a frame in order; a call or creation is left in `incoming` to run. False when it ended the connection.
    bool handleFrame(std::vector<std::uint8_t> frame, Incoming& incoming);
    // With `readSide`, the read side is taken (if free) before the reply goes out, and *readSide
    // says whether it was: the peer's next call then finds this thread reading.
    void runIncoming(Incoming& incoming, bool* readSide = nullptr);
    void runCall(std::uint32_t callId, std::shared_ptr<Export> exp, IID iid, std::uint32_t method,
                 std::vector<std::uint8_t> frame, std::size_t offset, std::vector<std::uint64_t> pins,
                 bool* readSide = nullptr);
    void runCreate(std::uint32_t callId, CLSID clsid, IID iid, bool* readSide = nullptr);
    void reply(std::uint32_t callId, HRESULT hr, Writer& out, bool* readSide = nullptr);
    // One frame: `body` followed by `tail` (may be null), sent without joining them.
    bool send(std::vector<std::uint8_t>& body, const std::vector<std::uint8_t>* tail = nullptr);
    HRESULT roundTrip(std::vector<std::uint8_t>& body, const std::vector<std::uint8_t>* tail, std::uint32_t callId,
                      std::vector<std::uint8_t>* reply, std::size_t* offset, std::vector<std::uint64_t>* pins);
    // Reads a frame's pin list and holds those exports (the read side's holder, in frame order).
    bool takePins(const std::vector<std::uint8_t>& frame, std::size_t& off, std::vector<std::uint64_t>& pins);
    void dropExportLocked(std::uint64_t id, std::shared_ptr<Export>& gone) BM_REQUIRES(mutex_);
    std::uint32_t newCallId();
    void ended(HRESULT why);
    void closeIfIdle();

    const bm::utils::UniqueFd fd_;
    const PeerCredentials peer_;
    const Role role_;
    ClassLookup classes_;
    std::uint64_t pollId_ = 0;      // the poller's key, set before it watches
    std::vector<std::uint8_t> rx_;  // bytes read and not yet handled; the read side's holder's
    std::atomic<bool> heardFromPeer_{false};

    std::mutex writeMutex_;  // one frame at a time on the socket

    mutable bw::Mutex mutex_;
    bool dead_ BM_GUARDED_BY(mutex_) = false;
    bool reading_ BM_GUARDED_BY(mutex_) = false;  // a thread holds the read side
    // The poller watches the socket (unless its one report is on its way).
    bool armed_ BM_GUARDED_BY(mutex_) = false;
    HRESULT endReason_ BM_GUARDED_BY(mutex_) = RPC_E_DISCONNECTED;
    std::uint32_t nextCallId_ BM_GUARDED_BY(mutex_) = 1;
    std::uint64_t nextObjectId_ BM_GUARDED_BY(mutex_) = 1;
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending_ BM_GUARDED_BY(mutex_);
    std::map<std::uint64_t, std::shared_ptr<Export>> exports_ BM_GUARDED_BY(mutex_);
    std::map<IUnknown*, std::uint64_t> exportIds_ BM_GUARDED_BY(mutex_);  // identity -> id
    std::map<std::pair<std::uint64_t, IID>, ProxyCore*> proxies_ BM_GUARDED_BY(mutex_);
    std::vector<std::function<void()>> endListeners_ BM_GUARDED_BY(mutex_);
};

// Every connection that is still referenced (for coDisconnectObject).
std::vector<std::shared_ptr<Connection>> allConnections();

// The registered proxy and stub of an interface; empty when none.
ProxyFactory findProxyFactory(const IID& iid);
StubFunction findStub(const IID& iid);

}  // namespace bw::platform::com::detail
