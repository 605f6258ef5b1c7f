#pragma once
// The application window and the embedded browser application as the rest of the user-interface
// program sees them. `run` makes both through factories, so the program's ending paths work the
// same with the real window and browser and with the stand-ins that serve until those exist.
#include <boost/property_tree/ptree.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ipc/messages/UIActivationContext.h"
#include "platform/MessageQueue.h"

namespace bw::bm {

class AppWindow {
public:
    // `uiConfig` is the program's ui.config tree (UIApplication::uiConfig), which outlives the window.
    explicit AppWindow(boost::property_tree::ptree& uiConfig) : uiConfig_(uiConfig) {}
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;
    virtual ~AppWindow() = default;
    // Shows the window, at the context's location when it has one (the page request is not used).
    virtual void show(const uidata::UIActivationContext& context) = 0;
    // Stores the window's place in ui.config and hides it.
    virtual void hide() = 0;
    virtual void bringToFront() = 0;
    // The window's handle: WM_CLOSE and the session-end messages are posted to it, and the
    // browser's window lives in it.
    virtual platform::HWND nativeHandle() const = 0;
    // The core program's resize: client size at 96 DPI; `reserved` is not used.
    virtual void resize(std::int32_t width, std::int32_t height, std::uint32_t reserved) = 0;
    // Store the limit in ui.config; it takes effect through sizeLimits.
    virtual void setMinimumSize(std::int32_t width, std::int32_t height) = 0;
    virtual void setMaximumSize(std::int32_t width, std::int32_t height) = 0;

    // The core program's size limit: `limitType` 0 the minimum, 1 the maximum; any other value
    // is printed and ignored. When the stored size lies outside the new limit the window takes
    // the stored size brought inside the limits.
    void setSizeLimit(std::int32_t width, std::int32_t height, std::uint32_t limitType);

    // Minimum width and height, maximum width and height (client sizes at 96 DPI) from the tree:
    // never below 1280 x 768, never above 32767.
    static std::array<int, 4> sizeLimits(const boost::property_tree::ptree& uiConfig);
    // The integer at `key`; none when missing or not an integer.
    static std::optional<int> storedInt(const boost::property_tree::ptree& uiConfig, const std::string& key);

protected:
    boost::property_tree::ptree& uiConfig_;  // UI thread only
};

// The embedded browser application of the window.
class BrowserApp {
public:
    virtual ~BrowserApp() = default;
    // False when the browser could not be started (the program then ends with 1).
    virtual bool start() = 0;
    virtual void createBrowser() = 0;
    // Makes the browser and its page ahead of createBrowser, without loading the page, which
    // createBrowser then does; nothing by default.
    virtual void prepareBrowser() {}
    // Asks every browser to close; not forced, each browser's close goes through
    // UIApplication::onBrowserDoClose and a WM_CLOSE to the window, and the last one ends the loop.
    virtual void closeBrowsers(bool force) = 0;
    virtual void resizeBrowsers() = 0;
    // One unit of the browser's message-loop work, for each message the run loop takes.
    virtual void doMessageLoopWork() = 0;
    virtual void shutdown() = 0;
};

}  // namespace bw::bm
