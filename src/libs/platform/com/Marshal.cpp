/*
 * Turns call arguments and results into byte frames and back, and runs the client side of a remote
 * call. Writer appends values to a buffer and Reader consumes them from the front; a frame carries
 * no type tags for plain values, so both ends must put and get in the same order. ProxyCore::call
 * sends a Writer's frame over the connection, wraps the reply in a Reader and lets the proxy's
 * callback take the results out. A map guarded by one mutex links interface ids to proxy factories
 * and stubs. Malformed frames raise ComError, which call returns as an HRESULT.
 */
#include "platform/com/Marshal.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/com/Connection.h"

namespace bw::platform::com {

namespace {
// Values no real array or string reaches; they mark the null forms.
constexpr std::uint32_t kNullMark = 0xFFFFFFFFu;

struct Registration {
    ProxyFactory proxy;
    StubFunction stub;
};
std::mutex gRegistryMutex;
// Allocated once and never destroyed, so lookups made during static destruction still find a live
// map. Callers hold gRegistryMutex.
std::map<IID, Registration>& interfaceRegistry() {
    static auto* m = new std::map<IID, Registration>;
    return *m;
}
}  // namespace

void registerInterface(const IID& iid, ProxyFactory proxy, StubFunction stub) {
    std::lock_guard lock(gRegistryMutex);
    interfaceRegistry()[iid] = Registration{std::move(proxy), std::move(stub)};
}

namespace detail {
// Returns a copy, so the factory runs after the mutex is released and a later registration cannot
// pull it away.
ProxyFactory findProxyFactory(const IID& iid) {
    std::lock_guard lock(gRegistryMutex);
    auto it = interfaceRegistry().find(iid);
    if (it != interfaceRegistry().end()) return it->second.proxy;
    // IUnknown needs no registration, because Proxy<IUnknown> already implements all of its
    // methods. A registered entry takes precedence.
    if (iid == IID_IUnknown) {
        return [](ProxyInit init) -> ProxyCore* { return new Proxy<IUnknown>(std::move(init)); };
    }
    return {};
}
StubFunction findStub(const IID& iid) {
    std::lock_guard lock(gRegistryMutex);
    auto it = interfaceRegistry().find(iid);
    return it == interfaceRegistry().end() ? StubFunction{} : it->second.stub;
}
}  // namespace detail

Writer::Writer(std::shared_ptr<detail::Connection> connection) : connection_(std::move(connection)) {}

// Appends in the machine's own byte order, so both ends must share it. Returning early on n == 0
// keeps a possibly null pointer away from memcpy.
void Writer::putRaw(const void* p, std::size_t n) {
    if (n == 0) return;
    const std::size_t at = bytes_.size();
    bytes_.resize(at + n);
    std::memcpy(bytes_.data() + at, p, n);
}
void Writer::putInt(std::int32_t v) { putRaw(&v, sizeof v); }
void Writer::putUInt(std::uint32_t v) { putRaw(&v, sizeof v); }
void Writer::putInt64(std::int64_t v) { putRaw(&v, sizeof v); }
void Writer::putUInt64(std::uint64_t v) { putRaw(&v, sizeof v); }
// The fields fill 4 + 2 + 2 + 8 = 16 bytes without padding, so the struct can be copied whole.
void Writer::putGuid(const GUID& g) { putRaw(&g, sizeof g); }

void Writer::putBstr(BSTR s) {
    if (!s) {
        putUInt(kNullMark);
        return;
    }
    // The prefix counts UTF-16 units, not bytes. An empty string writes 0, which keeps it distinct
    // from null.
    const UINT n = sysStringLen(s);
    putUInt(n);
    putRaw(s, std::size_t(n) * sizeof(char16_t));
}

// Both passes walk the same units. Every check sits in the first, so a rejected string leaves the
// buffer as it was.
void Writer::putBstrAsUtf8(BSTR s) {
    if (!s) {
        putUInt(kNullMark);
        return;
    }
    const std::u16string_view units(s, sysStringLen(s));
    // Measured first, so that the bytes are written once, in place.
    std::size_t length = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) throw ComError(E_INVALIDARG);
            length += 4;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            throw ComError(E_INVALIDARG);
        } else {
            length += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        }
    }
    // A length equal to the mark would read back as null, and a larger one would not fit the
    // 32-bit prefix.
    if (length >= kNullMark) throw ComError(E_INVALIDARG);
    putUInt(static_cast<std::uint32_t>(length));
    const std::size_t at = bytes_.size();
    bytes_.resize(at + length);
    std::uint8_t* out = bytes_.data() + at;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        // The first pass proved that a low surrogate follows. D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF) c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        if (c < 0x80) {
            *out++ = static_cast<std::uint8_t>(c);
        } else if (c < 0x800) {
            *out++ = static_cast<std::uint8_t>(0xC0 | (c >> 6));
            *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out++ = static_cast<std::uint8_t>(0xE0 | (c >> 12));
            *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else {
            *out++ = static_cast<std::uint8_t>(0xF0 | (c >> 18));
            *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
            *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        }
    }
}

void Writer::putSafeArray(SAFEARRAY* sa) {
    if (!sa) {
        putUInt(kNullMark);
        return;
    }
    if (sa->cDims != 1) throw ComError(E_INVALIDARG);
    putUInt(sa->cElements);
    putInt(sa->lLbound);
    // pvData is indexed from 0 whatever the lower bound is. Null elements go out as the null mark.
    for (std::uint32_t i = 0; i < sa->cElements; ++i) putBstr(sa->pvData[i]);
}

// A Writer without a connection can carry plain values but no interfaces.
void Writer::putInterface(IUnknown* p, const IID& iid) {
    if (!connection_) throw ComError(E_UNEXPECTED);
    connection_->marshalInterface(p, iid, *this);
}

Reader::Reader(std::shared_ptr<detail::Connection> connection, std::vector<std::uint8_t> bytes, std::size_t offset,
               std::vector<std::uint64_t> pins)
        : connection_(std::move(connection)), bytes_(std::move(bytes)), offset_(offset), pins_(std::move(pins)) {
    // remaining() subtracts unsigned values, so an offset past the end would wrap to a huge count
    // and defeat the bounds checks.
    if (offset_ > bytes_.size()) offset_ = bytes_.size();
}

// Pins are given up only here, so the objects they name stay pinned for as long as the frame can
// be read.
Reader::~Reader() {
    if (connection_ && !pins_.empty()) connection_->unpin(pins_);
}

void Reader::getRaw(void* p, std::size_t n) {
    if (remaining() < n) throw ComError(RPC_E_INVALID_DATA);
    std::memcpy(p, bytes_.data() + offset_, n);
    offset_ += n;
}
std::int32_t Reader::getInt() {
    std::int32_t v;
    getRaw(&v, sizeof v);
    return v;
}
std::uint32_t Reader::getUInt() {
    std::uint32_t v;
    getRaw(&v, sizeof v);
    return v;
}
std::int64_t Reader::getInt64() {
    std::int64_t v;
    getRaw(&v, sizeof v);
    return v;
}
std::uint64_t Reader::getUInt64() {
    std::uint64_t v;
    getRaw(&v, sizeof v);
    return v;
}
GUID Reader::getGuid() {
    GUID g;
    getRaw(&g, sizeof g);
    return g;
}

Bstr Reader::getBstr() {
    const std::uint32_t n = getUInt();
    if (n == kNullMark) return Bstr();
    // Checked before allocating, so a false count cannot demand a huge buffer. Dividing avoids
    // overflow in n * 2.
    if (remaining() / sizeof(char16_t) < n) throw ComError(RPC_E_INVALID_DATA);
    std::u16string units(n, u'\0');
    getRaw(units.data(), std::size_t(n) * sizeof(char16_t));
    return Bstr::copyOf(units);
}

Bstr Reader::getBstrFromUtf8() {
    const std::uint32_t n = getUInt();
    if (n == kNullMark) return Bstr();
    if (remaining() < n) throw ComError(RPC_E_INVALID_DATA);
    const std::uint8_t* in = bytes_.data() + offset_;
    std::u16string units;
    // UTF-8 never needs fewer bytes than UTF-16 needs units, so n is enough.
    units.reserve(n);
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t b = in[i];
        std::size_t length = 0;
        char32_t c = 0;
        char32_t lowest = 0;
        if (b < 0x80) {
            length = 1, c = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2, c = b & 0x1F, lowest = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3, c = b & 0x0F, lowest = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4, c = b & 0x07, lowest = 0x10000;
        } else {
            throw ComError(RPC_E_INVALID_DATA);
        }
        if (n - i < length) throw ComError(RPC_E_INVALID_DATA);
        for (std::size_t k = 1; k < length; ++k) {
            if ((in[i + k] & 0xC0) != 0x80) throw ComError(RPC_E_INVALID_DATA);
            c = (c << 6) | (in[i + k] & 0x3F);
        }
        // Overlong forms, encoded surrogates and values past U+10FFFF are not UTF-8.
        if (c < lowest || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) throw ComError(RPC_E_INVALID_DATA);
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction; its top bits 0x3D give D83D and its low
            // ten bits 0x200 give DE00.
            units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
        i += length;
    }
    offset_ += n;
    return Bstr::copyOf(units);
}

SafeArray Reader::getSafeArray() {
    const std::uint32_t n = getUInt();
    if (n == kNullMark) return SafeArray();
    const LONG lower = getInt();
    // Each element takes at least its 4-byte length, so a count beyond that is a lie.
    if (remaining() / 4 < n) throw ComError(RPC_E_INVALID_DATA);
    // The holder owns the array before any element is read, since getBstr can throw partway
    // through.
    SafeArray sa(safeArrayCreateVector(VT_BSTR, lower, n));
    if (!sa.get()) throw ComError(E_OUTOFMEMORY);
    for (std::uint32_t i = 0; i < n; ++i) sa.get()->pvData[i] = getBstr().release();
    return sa;
}

ComPtr<IUnknown> Reader::getInterface(const IID& iid) {
    std::uint8_t kind = 0;
    getRaw(&kind, 1);
    const std::uint64_t id = getUInt64();
    const IID sentIid = getGuid();
    if (!connection_) throw ComError(E_UNEXPECTED);
    ComPtr<IUnknown> p = connection_->unmarshalInterface(kind, id, sentIid);
    // The sender names the interface it sent. Null or an exact match returns at once; otherwise
    // the object is queried, which on a proxy can mean another remote call.
    if (!p || sentIid == iid) return p;
    ComPtr<IUnknown> asked;
    const HRESULT hr = p->QueryInterface(iid, asked.putVoid());
    if (failed(hr)) throw ComError(hr);
    return asked;
}

ProxyCore::ProxyCore(ProxyInit init) : init_(std::move(init)) {}
ProxyCore::~ProxyCore() = default;

ULONG ProxyCore::proxyAddRef() noexcept { return ++refs_; }

ULONG ProxyCore::proxyRelease() noexcept {
    const ULONG left = --refs_;
    if (left == 0) {
        // Passes on how many references the peer counts for this proxy, so they can be given back
        // together. This must come before the delete, which destroys init_ and the counter.
        init_.connection->proxyGone(this, remoteRefs_.load());
        delete this;
    }
    return left;
}

// A count of zero means proxyRelease is already tearing the proxy down, so it must not rise again.
// A failed exchange reloads n, and the loop then tests the fresh value.
bool ProxyCore::addRefIfAlive() noexcept {
    ULONG n = refs_.load();
    while (n != 0) {
        if (refs_.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
}

void ProxyCore::addRemoteReference() noexcept { ++remoteRefs_; }

HRESULT ProxyCore::proxyQueryInterface(const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // An internal id that yields the ProxyCore itself rather than the interface pointer, so the
    // caller must treat the result as ProxyCore*.
    if (iid == detail::IID_ProxyCore) {
        proxyAddRef();
        *out = this;
        return S_OK;
    }
    if (iid == init_.iid || iid == IID_IUnknown) {
        proxyAddRef();
        *out = interfacePointer();
        return S_OK;
    }
    Writer w = args();
    w.putGuid(iid);
    // release() hands the reference to the caller. If the call or the decoding fails, *out keeps
    // the null set above.
    return call(detail::kQueryInterfaceMethod, w, [&](Reader& r) { *out = r.getInterface(iid).release(); });
}

Writer ProxyCore::args() const { return Writer(init_.connection); }

HRESULT ProxyCore::call(std::uint32_t method, Writer& args, const std::function<void(Reader&)>& readOut) {
    std::vector<std::uint8_t> reply;
    std::size_t offset = 0;
    std::vector<std::uint64_t> pins;
    HRESULT hr = init_.connection->call(init_.objectId, init_.iid, method, args, &reply, &offset, &pins);
    // Built even when the call failed, so its destructor unpins whatever came with the reply on
    // every path.
    Reader r(init_.connection, std::move(reply), offset, std::move(pins));
    if (failed(hr) || !readOut) return hr;
    try {
        readOut(r);
    } catch (const ComError& e) {
        // The remote method succeeded but its results could not be read, so the decoding error
        // replaces hr. Exceptions of other types pass through.
        return e.error();
    }
    return hr;
}

}  // namespace bw::platform::com
