#pragma once
// The notification-area icon's menu, shown on a thread of its own; one at a time per process.
#include <atomic>
#include <cstdint>

namespace bw::bm::tray_agent {

struct TrayMenuConfig {
    struct Point {
        std::int32_t x = 0;
        std::int32_t y = 0;
    };
    struct Rect {
        std::int32_t left = 0;
        std::int32_t top = 0;
        std::int32_t right = 0;
        std::int32_t bottom = 0;
    };
    Point clickPoint;
    Rect iconRect;
    bool gpuDisabled = false;
    bool openInBrowser = false;
    bool extended = false;  // Shift was down: the GPU item is shown
};

// The values are the items' identifiers.
enum class TrayMenuCommand : int { None = 0, Open = 1, Quit = 2, DisableGpu = 3, OpenInBrowser = 4 };

// Set while a menu is open.
extern std::atomic<bool> trayMenuShowing;

// Builds the menu, shows it at the click point and waits for the choice: "&Open" (default),
// "Open in &Browser" (checked when openInBrowser), with `extended` "Disable &GPU" (checked when
// gpuDisabled), a separator, "&Quit". A dismissed or failed menu gives None. Throws
// std::runtime_error when the shell refuses the menu.
TrayMenuCommand showTrayMenu(const TrayMenuConfig& config);

}  // namespace bw::bm::tray_agent
