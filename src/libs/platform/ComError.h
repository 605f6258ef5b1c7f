/*
 * Defines result codes as compile-time constants, the tests that sort them into success and
 * failure, and an exception that carries one. The sign bit decides: codes from 0x80000000 up are
 * negative once cast to HRESULT, which is what failed() looks at. Win32 codes enter through
 * hresultFromWin32.
 */
#pragma once
// HRESULT codes and the COM error exception (_com_error).
//
// Keeps: the HRESULT values callers compare and an exception that carries one.
// Differs: the text is this system's own ("COM error 0x80004003" plus the name when known).
#include <stdexcept>

#include "platform/Types.h"

namespace bw::platform {

inline constexpr HRESULT S_OK = 0;
// A success code although not zero: succeeded(S_FALSE) is true, so comparing with S_OK is a
// stricter test.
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

// Object RPC and activation (platform/com).
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT CO_E_OBJISREG = static_cast<HRESULT>(0x800401FB);
inline constexpr HRESULT CO_E_OBJNOTREG = static_cast<HRESULT>(0x800401FC);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005);
inline constexpr HRESULT CO_E_SERVER_STOPPING = static_cast<HRESULT>(0x80080008);
inline constexpr HRESULT RPC_E_SERVERFAULT = static_cast<HRESULT>(0x80010105);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);
inline constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119);
inline constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011F);
inline constexpr HRESULT RPC_E_INVALID_DATA = static_cast<HRESULT>(0x8001010F);
// A DWORD and positive, so failed() would take it for success; compare it with Win32 codes only.
// 1722 is 0x6BA, which hresultFromWin32 turns into the HRESULT on the next line.
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;  // Win32 code
inline constexpr HRESULT RPC_S_SERVER_UNAVAILABLE_HR = static_cast<HRESULT>(0x800706BA);
inline constexpr HRESULT RPC_S_SERVER_TOO_BUSY_HR = static_cast<HRESULT>(0x800706BB);

// Keeps the low 16 bits and sets the failure bit and the Win32 facility, 7: code 5 becomes
// 0x80070005, equal to E_ACCESSDENIED. Zero is singled out, as it would otherwise become the
// failure 0x80070000.
constexpr HRESULT hresultFromWin32(DWORD code) {
    return code == 0 ? S_OK : static_cast<HRESULT>((code & 0xFFFF) | 0x80070000u);
}
constexpr bool failed(HRESULT hr) { return hr < 0; }
constexpr bool succeeded(HRESULT hr) { return hr >= 0; }

class ComError : public std::runtime_error {
public:
    // Takes the code as given, without checking that it is a failure.
    explicit ComError(HRESULT hr);
    HRESULT error() const noexcept { return hr_; }

private:
    HRESULT hr_;
};

}  // namespace bw::platform
