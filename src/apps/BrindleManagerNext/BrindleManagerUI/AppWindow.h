#pragma once
// The application window and the embedded browser application as the rest of the user-interface
// program sees them. `run` makes both through factories, so the program's ending paths work the
// same with the real window and browser and with the stand-ins that serve until those exist.
#include <cstdint>

#include "ipc/UIActivationContext.h"
#include "platform/MessageQueue.h"

namespace bw::bm {

class AppWindow {
public:
    virtual ~AppWindow() = default;
    // Shows the window, at the context's location when it has one (the page request is not used).
    virtual void show(const uidata::UIActivationContext& context) = 0;
    virtual void bringToFront() = 0;
    // The core program's resize: client size at 96 DPI and the value the page passed along.
    virtual void resize(std::int32_t width, std::int32_t height, std::uint32_t value) = 0;
    // `kind` 0 the minimum size, 1 the maximum size.
    virtual void setSizeLimit(std::int32_t width, std::int32_t height, std::uint32_t kind) = 0;
    // The window's handle: WM_CLOSE and the session-end messages are posted to it.
    virtual platform::HWND handle() const = 0;
};

// The embedded browser application of the window.
class BrowserApp {
public:
    virtual ~BrowserApp() = default;
    // False when the browser could not be started (the program then ends with 1).
    virtual bool start() = 0;
    virtual void createBrowser() = 0;
    // Asks every browser to close; not forced, each browser's close goes through
    // UIApplication::onBrowserDoClose and a WM_CLOSE to the window, and the last one ends the loop.
    virtual void closeBrowsers(bool force) = 0;
    virtual void resizeBrowsers() = 0;
    // One unit of the browser's message-loop work, for each message the run loop takes.
    virtual void doMessageLoopWork() = 0;
    virtual void shutdown() = 0;
};

}  // namespace bw::bm
