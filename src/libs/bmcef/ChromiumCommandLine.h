#pragma once
// What Chromium is started with: the program, headless or windowed, and the switches that follow
// from the settings. The application's own switches are added afterwards, unchanged.
#include <chrono>
#include <optional>
#include <string>

#include "bmcef/CefApp.h"

namespace bw::bmcef::detail {

struct LaunchEnvironment {
    std::optional<std::string> browserPath;  // BM_BROWSER_PATH
    std::optional<std::string> display;      // DISPLAY
    std::optional<std::string> headless;     // BM_BROWSER_HEADLESS
    bool asRoot = false;
    // The screen's DPI when GDK_SCALE fixes the scale of windows: Chromium would multiply it with
    // Xft.dpi, so the page is given the one scale the window has. None: Chromium's own.
    std::optional<unsigned> fixedScaleDpi;
    std::optional<std::string> startSeconds{};  // BM_BROWSER_START_SECONDS
};

// Windowed runs: the page of the window Chromium opens at its start. It is withdrawn from the
// screen; every browser's window is a popup it opens, a window with no tab strip or address bar.
inline constexpr const char* kHostPageTitle = "bm-host";
inline constexpr const char* kHostPageUrl = "data:text/html,<title>bm-host</title>";

LaunchEnvironment currentLaunchEnvironment();
bool runsHeadless(const LaunchEnvironment& env);
// How long a try of the start waits for Chromium's first answer: BM_BROWSER_START_SECONDS when it
// is a whole number of seconds from 1 to 3600, else the settings' start_timeout_ms.
std::chrono::milliseconds startBound(const CefSettings& settings, const LaunchEnvironment& env);
// BM_BROWSER_PATH, else the bare name of the Debian program (looked up in PATH).
std::string browserProgram(const LaunchEnvironment& env);
// Chromium's --log-level for a severity of the settings; nullopt: no logging switches at all
// (disabled) or Chromium's default level.
std::optional<int> chromiumLogLevel(int severity);
// The embedded browser has no place for Chromium's own offers to save passwords or to sign in
// with saved ones: they are turned off in the profile's preferences before Chromium reads them
// (other preferences kept; a file that cannot be read is left to Chromium). Throws on write errors.
void disablePasswordOffers(const std::string& profileDir);
// The layer's switches, in order, on `cmd` (whose program is set too).
void addLayerSwitches(CefCommandLine& cmd, const CefSettings& settings, const std::string& profileDir,
                      const LaunchEnvironment& env);

}  // namespace bw::bmcef::detail
