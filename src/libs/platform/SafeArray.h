#pragma once
// One-dimensional automation arrays (SAFEARRAY) of strings.
//
// Keeps: SafeArrayCreateVector / SafeArrayAccessData / SafeArrayUnaccessData / SafeArrayDestroy
// (which frees every BSTR element) / SafeArrayGetLBound / SafeArrayGetUBound with their HRESULTs,
// for the element type VT_BSTR, the only one that crosses this system's interfaces.
// Differs: other element types and more dimensions are refused (E_INVALIDARG).
#include <cstdint>

#include "platform/Bstr.h"
#include "platform/Types.h"

namespace bw::platform {

using VARTYPE = std::uint16_t;
inline constexpr VARTYPE VT_BSTR = 8;

struct SAFEARRAY {
    std::uint16_t cDims = 1;
    std::uint16_t fFeatures = 0;
    std::uint32_t cbElements = sizeof(BSTR);
    std::uint32_t cLocks = 0;
    BSTR* pvData = nullptr;
    std::uint32_t cElements = 0;
    LONG lLbound = 0;
};

// Null when memory is short or the type is not VT_BSTR.
SAFEARRAY* safeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
HRESULT safeArrayAccessData(SAFEARRAY* sa, void** data);
HRESULT safeArrayUnaccessData(SAFEARRAY* sa);
// E_UNEXPECTED (DISP_E_ARRAYISLOCKED on Windows) while the data is accessed.
HRESULT safeArrayDestroy(SAFEARRAY* sa);
HRESULT safeArrayGetLBound(SAFEARRAY* sa, UINT dim, LONG* bound);
HRESULT safeArrayGetUBound(SAFEARRAY* sa, UINT dim, LONG* bound);

// Owns an array and destroys it (the RAII form callers above the layer use).
class SafeArray {
public:
    SafeArray() = default;
    explicit SafeArray(SAFEARRAY* sa) noexcept : sa_(sa) {}
    SafeArray(SafeArray&& o) noexcept : sa_(o.release()) {}
    SafeArray& operator=(SafeArray&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    SafeArray(const SafeArray&) = delete;
    SafeArray& operator=(const SafeArray&) = delete;
    ~SafeArray() { reset(); }
    SAFEARRAY* get() const noexcept { return sa_; }
    SAFEARRAY* release() noexcept {
        SAFEARRAY* s = sa_;
        sa_ = nullptr;
        return s;
    }
    void reset(SAFEARRAY* sa = nullptr) noexcept {
        if (sa_) safeArrayDestroy(sa_);
        sa_ = sa;
    }

private:
    SAFEARRAY* sa_ = nullptr;
};

}  // namespace bw::platform
