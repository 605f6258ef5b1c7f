#pragma once
// What the notification-area icon shows: the login and update flags, the theme and the count in the
// tip. Plain data with the rules of change; the owner guards it (TrayAgentApp::stateMutex).
#include <cstdint>
#include <functional>
#include <string>

namespace bw::bm::tray_agent {

struct TrayIconState {
    enum Flag : std::uint8_t { None = 0, UpdatesAvailable = 1, LoggedOut = 2 };

    // Called when what the icon shows changes; empty until the run loop sets it.
    std::function<void()> onChanged;
    std::uint8_t flags = 0;
    std::string themeText;
    std::uint32_t packageUpdateCount = 0;

    // LoggedOut wins over UpdatesAvailable: a logged-out user sees the logged-out icon.
    Flag effectiveState() const noexcept;
    // Calls onChanged only when the effective state changes.
    void setFlag(Flag flag, bool on);
    void clearFlag(Flag flag);
    // Calls onChanged when the text differs.
    void setTheme(const std::string& text);
    std::string theme() const { return themeText; }
    // Calls onChanged when the count differs, whatever the flags are.
    void setPackageUpdateCount(std::uint32_t count);
};

}  // namespace bw::bm::tray_agent
