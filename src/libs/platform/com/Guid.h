#pragma once
// GUIDs: class ids (CLSID) and interface ids (IID).
//
// Keeps: the 128-bit value, its "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" text (parsed in either
// case), comparison, and the ids of IUnknown, IClassFactory and IExternalConnection.
// Differs: the text is written in lower case (the form endpoints are named by).
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bw::platform::com {

struct GUID {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    auto operator<=>(const GUID&) const = default;
    bool operator==(const GUID&) const = default;
};
using IID = GUID;
using CLSID = GUID;

// Parses "{...}" or the same without braces; nullopt for anything else.
std::optional<GUID> parseGuid(std::string_view text);
// Throws std::invalid_argument; for constants in code.
GUID guidOf(std::string_view text);
// "{xxxxxxxx-...}" in lower case.
std::string toString(const GUID& g);

inline constexpr GUID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IExternalConnection{0x00000019, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

}  // namespace bw::platform::com
