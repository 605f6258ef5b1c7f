#pragma once
// The scalar types of the Windows interfaces that callers above this layer keep using.
#include <cstdint>

namespace bw::platform {

using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using QWORD = std::uint64_t;
using HRESULT = std::int32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using UINT = unsigned int;

// A rectangle in screen or client coordinates: the window layer and the tray both use it.
struct RECT {
    LONG left = 0;
    LONG top = 0;
    LONG right = 0;
    LONG bottom = 0;
    bool operator==(const RECT&) const = default;
};

}  // namespace bw::platform
