#include "platform/SafeArray.h"

#include <new>

#include "platform/ComError.h"

namespace bw::platform {

SAFEARRAY* safeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
    if (vt != VT_BSTR) return nullptr;
    auto* sa = new (std::nothrow) SAFEARRAY;
    if (!sa) return nullptr;
    sa->pvData = new (std::nothrow) BSTR[elements ? elements : 1]();
    if (!sa->pvData) {
        delete sa;
        return nullptr;
    }
    sa->cElements = elements;
    sa->lLbound = lowerBound;
    return sa;
}

HRESULT safeArrayAccessData(SAFEARRAY* sa, void** data) {
    if (!sa || !data) return E_INVALIDARG;
    ++sa->cLocks;
    *data = sa->pvData;
    return S_OK;
}

HRESULT safeArrayUnaccessData(SAFEARRAY* sa) {
    if (!sa) return E_INVALIDARG;
    if (sa->cLocks == 0) return E_UNEXPECTED;
    --sa->cLocks;
    return S_OK;
}

HRESULT safeArrayDestroy(SAFEARRAY* sa) {
    if (!sa) return S_OK;
    if (sa->cLocks) return E_UNEXPECTED;
    for (std::uint32_t i = 0; i < sa->cElements; ++i) sysFreeString(sa->pvData[i]);
    delete[] sa->pvData;
    delete sa;
    return S_OK;
}

HRESULT safeArrayGetLBound(SAFEARRAY* sa, UINT dim, LONG* bound) {
    if (!sa || !bound || dim != 1) return E_INVALIDARG;
    *bound = sa->lLbound;
    return S_OK;
}

HRESULT safeArrayGetUBound(SAFEARRAY* sa, UINT dim, LONG* bound) {
    if (!sa || !bound || dim != 1) return E_INVALIDARG;
    *bound = sa->lLbound + static_cast<LONG>(sa->cElements) - 1;
    return S_OK;
}

}  // namespace bw::platform
