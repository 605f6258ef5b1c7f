#pragma once
// The layer's script in every document of a browser: keys, context menus and drags reported
// through one binding, so that the client's keyboard, menu and drag handlers see them.
#include <string>
#include <vector>

namespace bw::bmcef::detail {

inline constexpr const char* kShimBinding = "__bmShimReport";

// The script; `blockedKeys` is the browser's (key code, control, shift) table (512 * 2 entries).
std::string pageShimSource(const std::vector<bool>& blockedKeys);
// A statement that replaces the table in a running document.
std::string pageShimKeyUpdate(const std::vector<bool>& blockedKeys);
// The index of a key in the table.
inline std::size_t keyIndex(int code, bool control, bool shift) {
    return static_cast<std::size_t>(code & 0xff) | (control ? 0x100u : 0u) | (shift ? 0x200u : 0u);
}
inline constexpr std::size_t kKeyTableSize = 0x400;

}  // namespace bw::bmcef::detail
