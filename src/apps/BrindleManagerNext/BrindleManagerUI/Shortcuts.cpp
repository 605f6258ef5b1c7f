/*
 * Answers from the key code and modifier bits alone, keeping no state between calls.
 */
#include "BrindleManagerNext/BrindleManagerUI/Shortcuts.h"

namespace bw::bm {

bool isBlockedShortcutKey(int windowsKeyCode, std::uint32_t modifiers) {
    constexpr int keyF1 = 112;
    constexpr int keyF12 = 123;
    constexpr int keyC = 67;
    constexpr int keyV = 86;
    constexpr int keyX = 88;
    // Tested before Control, so F5 (116) is blocked with or without modifiers.
    if (windowsKeyCode >= keyF1 && windowsKeyCode <= keyF12) return true;
    if ((modifiers & kKeyFlagControlDown) == 0) return false;
    if (windowsKeyCode == keyC) return (modifiers & kKeyFlagShiftDown) != 0;
    if (windowsKeyCode == keyV || windowsKeyCode == keyX) return false;
    return true;
}

}  // namespace bw::bm
