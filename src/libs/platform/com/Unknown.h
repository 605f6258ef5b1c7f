#pragma once
// IUnknown, IClassFactory, IExternalConnection and a smart pointer for them.
//
// Keeps: the COM object model: QueryInterface/AddRef/Release with the usual rules (QueryInterface
// adds a reference to what it returns; the caller releases what it got), class factories, and
// the external-connection notification a server object may implement.
// Differs: an interface is a C++ abstract class that names its id with a static `iid()`; calling
// conventions and vtable layout are the compiler's.
#include <utility>

#include "platform/ComError.h"
#include "platform/Types.h"
#include "platform/com/Guid.h"

namespace bw::platform::com {

using BOOL = int;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

class IUnknown {
public:
    static constexpr const IID& iid() { return IID_IUnknown; }
    virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;  // objects delete themselves in Release
};

class IClassFactory : public IUnknown {
public:
    static constexpr const IID& iid() { return IID_IClassFactory; }
    virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

inline constexpr DWORD EXTCONN_STRONG = 0x0001;
inline constexpr DWORD EXTCONN_WEAK = 0x0002;
inline constexpr DWORD EXTCONN_CALLABLE = 0x0004;

class IExternalConnection : public IUnknown {
public:
    static constexpr const IID& iid() { return IID_IExternalConnection; }
    virtual DWORD AddConnection(DWORD type, DWORD reserved) = 0;
    virtual DWORD ReleaseConnection(DWORD type, DWORD reserved, BOOL lastReleaseCloses) = 0;

protected:
    ~IExternalConnection() = default;
};

// Holds one reference (as CComPtr / _com_ptr_t).
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Adds a reference to `p`.
    explicit ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    // Takes over the reference the caller holds.
    static ComPtr attach(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() { reset(); }
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T* release() noexcept { return std::exchange(p_, nullptr); }
    // For out parameters: releases what is held and gives the slot.
    T** put() {
        reset();
        return &p_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    // QueryInterface for U; null when not offered.
    template <class U>
    ComPtr<U> as() const {
        ComPtr<U> r;
        if (p_) p_->QueryInterface(U::iid(), r.putVoid());
        return r;
    }

private:
    T* p_ = nullptr;
};

}  // namespace bw::platform::com
