#pragma once
// Internal to the object RPC: one connection, its export and proxy tables, and the call pool.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/UniqueFd.h"
#include "platform/com/Com.h"
#include "platform/com/Marshal.h"

namespace bw::platform::com::detail {

inline constexpr std::uint32_t kMaxFrame = 16u * 1024 * 1024;
inline constexpr std::uint32_t kQueryInterfaceMethod = 0xFFFFFFFFu;

// Private id: QueryInterface on a proxy for it yields its ProxyCore (with a reference).
inline constexpr GUID IID_ProxyCore{0x5b0c7e61, 0x2f3a, 0x4d7e, {0x9a, 0x11, 0x6c, 0x0f, 0x3e, 0x52, 0x80, 0x17}};

// Runs incoming calls. Grows by one thread whenever work waits and no thread is free, so a
// callee that blocks (on a call-back, say) never starves the call it waits for.
void postToPool(std::function<void()> task);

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

class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Role { Client, Server };
    // Takes `fd` (a connected, checked stream socket) and starts its reader thread.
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
    // Ends the connection now (for tests of refusals and failed activations).
    void close();

private:
    struct Pending;
    Connection(bm::utils::UniqueFd fd, const PeerCredentials& peer, Role role, ClassLookup classes);
    void readLoop();
    void handleFrame(std::vector<std::uint8_t> frame);
    void runCall(std::uint32_t callId, std::shared_ptr<Export> exp, IID iid, std::uint32_t method,
                 std::vector<std::uint8_t> frame, std::size_t offset, std::vector<std::uint64_t> pins);
    void runCreate(std::uint32_t callId, CLSID clsid, IID iid);
    void reply(std::uint32_t callId, HRESULT hr, Writer& out);
    bool send(std::vector<std::uint8_t>& body);
    HRESULT roundTrip(std::vector<std::uint8_t>& body, std::uint32_t callId, std::vector<std::uint8_t>* reply,
                      std::size_t* offset, std::vector<std::uint64_t>* pins);
    // Reads a frame's pin list and holds those exports (reader thread, in frame order).
    bool takePins(const std::vector<std::uint8_t>& frame, std::size_t& off, std::vector<std::uint64_t>& pins);
    void dropExportLocked(std::uint64_t id, std::shared_ptr<Export>& gone);
    std::uint32_t newCallId();
    void ended(HRESULT why);
    void closeIfIdle();

    const bm::utils::UniqueFd fd_;
    const PeerCredentials peer_;
    const Role role_;
    ClassLookup classes_;

    std::mutex writeMutex_;  // one frame at a time on the socket

    mutable std::mutex mutex_;  // guards everything below
    bool dead_ = false;
    HRESULT endReason_ = RPC_E_DISCONNECTED;
    std::uint32_t nextCallId_ = 1;
    std::uint64_t nextObjectId_ = 1;
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
    std::map<std::uint64_t, std::shared_ptr<Export>> exports_;
    std::map<IUnknown*, std::uint64_t> exportIds_;  // identity -> id
    std::map<std::pair<std::uint64_t, IID>, ProxyCore*> proxies_;
    std::vector<std::function<void()>> endListeners_;
};

// Every connection that is still referenced (for coDisconnectObject).
std::vector<std::shared_ptr<Connection>> allConnections();

// The registered proxy and stub of an interface; empty when none.
ProxyFactory findProxyFactory(const IID& iid);
StubFunction findStub(const IID& iid);

}  // namespace bw::platform::com::detail
