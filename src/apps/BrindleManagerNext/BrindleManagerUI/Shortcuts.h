#pragma once
// Which key presses the embedded browser swallows: function keys, and Control shortcuts other than
// copy, paste and cut (Control+Shift+C opens developer tools and is swallowed too).
#include <cstdint>

namespace bw::bm {

// The embedded browser's key-event modifier flags.
inline constexpr std::uint32_t kKeyFlagShiftDown = 2;
inline constexpr std::uint32_t kKeyFlagControlDown = 4;

// What the embedded browser tells of a key press; the kind of event is not looked at.
struct KeyEvent {
    int windowsKeyCode = 0;
    std::uint32_t modifiers = 0;
};

// `windowsKeyCode` is the virtual key code (F1 = 112, "C" = 67); `modifiers` the flags above.
bool isBlockedShortcutKey(int windowsKeyCode, std::uint32_t modifiers);

}  // namespace bw::bm
