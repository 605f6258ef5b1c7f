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

}  // namespace bw::platform
