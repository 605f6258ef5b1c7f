#pragma once
// Marshalling for the object RPC: the argument codec and hand-written proxies and stubs.
//
// An interface that crosses processes gets, once per process, a proxy class and a stub function:
//
//   class IAdder : public IUnknown {                     // the interface
//   public:
//       static constexpr const IID& iid() { return kIID_IAdder; }
//       virtual HRESULT Add(int a, int b, int* sum) = 0;  // method 0
//   };
//   class AdderProxy : public Proxy<IAdder> {            // client side
//   public:
//       using Proxy::Proxy;
//       HRESULT Add(int a, int b, int* sum) override {
//           if (!sum) return E_POINTER;
//           Writer w = args();
//           w.putInt(a); w.putInt(b);
//           return call(0, w, [&](Reader& r) { *sum = r.getInt(); });
//       }
//   };
//   HRESULT adderStub(IAdder* obj, std::uint32_t method, Reader& in, Writer& out) {  // server side
//       if (method != 0) return RPC_E_INVALID_DATA;
//       const int a = in.getInt(), b = in.getInt();
//       int sum = 0;
//       const HRESULT hr = obj->Add(a, b, &sum);
//       out.putInt(sum);
//       return hr;
//   }
//   registerInterface<IAdder, AdderProxy>(&adderStub);  // before the first call, in both processes
//
// Rules the codec keeps: int, unsigned and 64-bit values whole; a null BSTR stays null and an
// empty one empty; a SAFEARRAY of BSTR stays null or keeps its lower bound and its (possibly null)
// elements; a BSTR sent as UTF-8 comes back as the same code units; interface pointers travel both ways (an object the
// receiver exported comes back as the object itself, anything else as a proxy). [out] values are read by the proxy only
// when the call succeeded. The caller keeps what it passed; what a Reader returns is the receiver's own (Bstr and
// SafeArray holders, ComPtr). Malformed input raises ComError(RPC_E_INVALID_DATA), which the machinery turns into the
// call's result.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Bstr.h"
#include "platform/ComError.h"
#include "platform/SafeArray.h"
#include "platform/com/Unknown.h"

namespace bw::platform::com {

namespace detail {
class Connection;
}

class Writer {
public:
    explicit Writer(std::shared_ptr<detail::Connection> connection);
    void putInt(std::int32_t v);
    void putUInt(std::uint32_t v);
    void putInt64(std::int64_t v);
    void putUInt64(std::uint64_t v);
    void putBool(bool v) { putUInt(v ? 1 : 0); }
    void putGuid(const GUID& g);
    void putBstr(BSTR s);
    void putBstr(const Bstr& s) { putBstr(s.get()); }
    // A string as UTF-8 on the wire, half the bytes of putBstr for ASCII text: for long texts.
    // ComError(E_INVALIDARG) for code units that are not well-formed UTF-16. Read by getBstrFromUtf8.
    void putBstrAsUtf8(BSTR s);
    void putSafeArray(SAFEARRAY* sa);
    // Exports `p` (an `iid` interface, or null) on this call's connection.
    void putInterface(IUnknown* p, const IID& iid);
    template <class I>
    void putInterface(I* p) {
        putInterface(static_cast<IUnknown*>(p), I::iid());
    }

    std::vector<std::uint8_t>& bytes() noexcept { return bytes_; }
    // Objects of the receiver's that this frame hands back; the receiver keeps them until the
    // frame is read, and the proxies stay here until it is sent.
    const std::vector<std::uint64_t>& pins() const noexcept { return pins_; }
    void clear() {
        bytes_.clear();
        pins_.clear();
        keep_.clear();
    }

private:
    friend class detail::Connection;
    void putRaw(const void* p, std::size_t n);
    std::shared_ptr<detail::Connection> connection_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint64_t> pins_;
    std::vector<ComPtr<IUnknown>> keep_;
};

class Reader {
public:
    Reader(std::shared_ptr<detail::Connection> connection, std::vector<std::uint8_t> bytes, std::size_t offset = 0,
           std::vector<std::uint64_t> pins = {});
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    std::int32_t getInt();
    std::uint32_t getUInt();
    std::int64_t getInt64();
    std::uint64_t getUInt64();
    bool getBool() { return getUInt() != 0; }
    GUID getGuid();
    Bstr getBstr();
    // RPC_E_INVALID_DATA for bytes that are not well-formed UTF-8.
    Bstr getBstrFromUtf8();
    SafeArray getSafeArray();
    // The interface as `iid` (a proxy, or the receiver's own object); null when null was sent.
    ComPtr<IUnknown> getInterface(const IID& iid);
    template <class I>
    ComPtr<I> getInterface() {
        ComPtr<IUnknown> p = getInterface(I::iid());
        return ComPtr<I>::attach(static_cast<I*>(static_cast<void*>(p.release())));
    }
    std::size_t remaining() const noexcept { return bytes_.size() - offset_; }

private:
    void getRaw(void* p, std::size_t n);
    std::shared_ptr<detail::Connection> connection_;
    std::vector<std::uint8_t> bytes_;
    std::size_t offset_ = 0;
    std::vector<std::uint64_t> pins_;
};

// What a proxy knows of its object; shared by every hand-written proxy.
struct ProxyInit {
    std::shared_ptr<detail::Connection> connection;
    std::uint64_t objectId = 0;
    IID iid;
};

class ProxyCore {
public:
    explicit ProxyCore(ProxyInit init);
    virtual ~ProxyCore();
    ProxyCore(const ProxyCore&) = delete;
    ProxyCore& operator=(const ProxyCore&) = delete;

    // The interface pointer this proxy stands for (`I*` of Proxy<I>).
    virtual void* interfacePointer() noexcept = 0;
    const ProxyInit& target() const noexcept { return init_; }

    // Reference counting of the proxy (local; one RELEASE message when it reaches zero).
    ULONG proxyAddRef() noexcept;
    ULONG proxyRelease() noexcept;
    // Adds a reference unless the proxy is already going; used when a reference arrives.
    bool addRefIfAlive() noexcept;
    // The peer handed over one more reference for this object.
    void addRemoteReference() noexcept;

    // QueryInterface: the proxy's own interface and IUnknown locally, anything else remotely.
    HRESULT proxyQueryInterface(const IID& iid, void** out);

protected:
    Writer args() const;
    // Sends the call and waits for the reply (calls have no time-out; the connection's end
    // ends them). `readOut` runs on the reply when the call succeeded.
    HRESULT call(std::uint32_t method, Writer& args, const std::function<void(Reader&)>& readOut = {});

private:
    ProxyInit init_;
    std::atomic<ULONG> refs_{1};
    std::atomic<std::uint32_t> remoteRefs_{1};  // references the peer counts for this proxy
};

// Base of a hand-written proxy for interface I.
template <class I>
class Proxy : public I, public ProxyCore {
public:
    explicit Proxy(ProxyInit init) : ProxyCore(std::move(init)) {}
    HRESULT QueryInterface(const IID& iid, void** out) override { return proxyQueryInterface(iid, out); }
    ULONG AddRef() override { return proxyAddRef(); }
    ULONG Release() override { return proxyRelease(); }
    void* interfacePointer() noexcept override { return static_cast<I*>(this); }
};

using ProxyFactory = std::function<ProxyCore*(ProxyInit)>;
using StubFunction = std::function<HRESULT(IUnknown* object, std::uint32_t method, Reader& in, Writer& out)>;

// Registers (or replaces) the proxy and stub of an interface id.
void registerInterface(const IID& iid, ProxyFactory proxy, StubFunction stub);

template <class I, class P>
void registerInterface(HRESULT (*stub)(I*, std::uint32_t, Reader&, Writer&)) {
    registerInterface(
        I::iid(), [](ProxyInit init) -> ProxyCore* { return new P(std::move(init)); },
        [stub](IUnknown* object, std::uint32_t method, Reader& in, Writer& out) {
            return stub(static_cast<I*>(static_cast<void*>(object)), method, in, out);
        });
}

}  // namespace bw::platform::com
