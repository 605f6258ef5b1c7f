/*
 * Keeps the notification icon's state and reports changes through onChanged. Each setter drops a
 * value that changes nothing, stores the new one and only then calls, so a listener reading the
 * state sees the new values.
 */
#include "BrindleManagerNext/BrindleManager/TrayIconState.h"

namespace bw::bm::tray_agent {

TrayIconState::Flag TrayIconState::effectiveState() const noexcept {
    if (flags & LoggedOut) return LoggedOut;
    if (flags & UpdatesAvailable) return UpdatesAvailable;
    return None;
}

void TrayIconState::setFlag(Flag flag, bool on) {
    if (!on) {
        clearFlag(flag);
        return;
    }
    if (flags & flag) return;
    // With LoggedOut set, adding UpdatesAvailable turns flags from 2 to 3, but the effective state
    // stays LoggedOut and nothing is called.
    const Flag before = effectiveState();
    flags = static_cast<std::uint8_t>(flags | flag);
    if (before != effectiveState() && onChanged) onChanged();
}

void TrayIconState::clearFlag(Flag flag) {
    if (!(flags & flag)) return;
    const Flag before = effectiveState();
    flags = static_cast<std::uint8_t>(flags & ~flag);
    if (before != effectiveState() && onChanged) onChanged();
}

void TrayIconState::setTheme(const std::string& text) {
    if (text == themeText) return;
    themeText = text;
    if (onChanged) onChanged();
}

void TrayIconState::setPackageUpdateCount(std::uint32_t count) {
    if (count == packageUpdateCount) return;
    packageUpdateCount = count;
    if (onChanged) onChanged();
}

}  // namespace bw::bm::tray_agent
