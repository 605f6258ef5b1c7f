#pragma once
// HRESULT codes and the COM error exception (_com_error).
//
// Keeps: the HRESULT values callers compare and an exception that carries one.
// Differs: the text is this system's own ("COM error 0x80004003" plus the name when known).
#include <stdexcept>

#include "platform/Types.h"

namespace bw::platform {

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

constexpr HRESULT hresultFromWin32(DWORD code) {
    return code == 0 ? S_OK : static_cast<HRESULT>((code & 0xFFFF) | 0x80070000u);
}
constexpr bool failed(HRESULT hr) { return hr < 0; }

class ComError : public std::runtime_error {
public:
    explicit ComError(HRESULT hr);
    HRESULT error() const noexcept { return hr_; }

private:
    HRESULT hr_;
};

}  // namespace bw::platform
