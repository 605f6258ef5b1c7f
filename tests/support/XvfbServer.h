#pragma once
// An X server of the test's own (Xvfb on a free display) and what tests look at on it: windows
// by name, their state and place, the screen's pixels, and the messages a window manager sends.
// Each helper opens a connection of its own, so a test needs no Xlib header.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bw::test {

class XvfbServer {
public:
    // Starts Xvfb with `-displayfd` (it picks a free display) and one screen of `screen`
    // (WIDTHxHEIGHTxDEPTH). Throws std::runtime_error with a clear message when Xvfb is not
    // installed or does not come up.
    explicit XvfbServer(const std::string& screen = "1920x1080x24");
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const noexcept { return display_; }
    // Ends the server now, as a display that goes away under its clients.
    void stop();

private:
    int pid_ = -1;
    std::string display_;
};

// A window manager (openbox) on a display, as a desktop runs one: it frames top-level windows
// and takes their map requests. Throws std::runtime_error with a clear message when openbox is
// not installed or does not come up.
class XWindowManager {
public:
    explicit XWindowManager(const std::string& display);
    ~XWindowManager();
    XWindowManager(const XWindowManager&) = delete;
    XWindowManager& operator=(const XWindowManager&) = delete;

    // Stops and resumes the manager's process: requests wait for it meanwhile, as when it is busy.
    void pause();
    void resume();
    // Returns once the manager has handled everything sent to it before the call (it has framed a
    // window mapped after them); false when it did not in time.
    bool settled();

private:
    std::string display_;
    int pid_ = -1;
};

struct XWindowState {
    bool exists = false;
    bool viewable = false;
    int x = 0;  // root coordinates
    int y = 0;
    int width = 0;
    int height = 0;
};

// The first window (depth first from the root) whose WM_NAME is `name`, or none.
std::optional<unsigned long> findXWindowByName(const std::string& display, const std::string& name);
// That window once it is viewable, or none when it is not within `timeout`.
std::optional<unsigned long> waitForViewableXWindow(const std::string& display, const std::string& name,
                                                    std::chrono::milliseconds timeout);
XWindowState xWindowState(const std::string& display, unsigned long window);
// The root's children that are viewable.
std::vector<unsigned long> viewableTopLevelXWindows(const std::string& display);
// What a window manager sends when the user clicks the title bar's close button.
void sendXDeleteWindow(const std::string& display, unsigned long window);
// Moves and sizes a window as a window manager or the user would.
void moveResizeXWindow(const std::string& display, unsigned long window, int x, int y, int width, int height);
// Root window properties a desktop sets: text (RESOURCE_MANAGER) and CARDINAL lists (_NET_WORKAREA).
void setRootTextProperty(const std::string& display, const std::string& name, const std::string& value);
void setRootCardinalProperty(const std::string& display, const std::string& name, const std::vector<long>& values);
// The minimum and maximum size of a window's WM_NORMAL_HINTS (0 when not set): min w, h, max w, h.
std::vector<int> xWindowSizeHints(const std::string& display, unsigned long window);

// What a task bar reads of a window to show and group it (xprop's WM_CLASS, WM_HINTS, _NET_WM_ICON),
// and how it takes the focus (WM_HINTS' input flag, WM_PROTOCOLS).
struct XWindowIdentity {
    std::string resName;  // WM_CLASS
    std::string resClass;
    bool hints = false;                          // WM_HINTS is set
    bool inputHint = false;                      // WM_HINTS has the input flag, set to true
    bool takeFocus = false;                      // WM_PROTOCOLS has WM_TAKE_FOCUS
    std::vector<std::pair<int, int>> iconSizes;  // _NET_WM_ICON's images, width and height
    bool iconComplete = false;                   // the images fill the property exactly and not every pixel is clear
};
XWindowIdentity xWindowIdentity(const std::string& display, unsigned long window);

struct ScreenImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // 3 bytes per pixel, rows top down
    bool singleColour() const;
};

// The screen's pixels of a rectangle of the root window (XGetImage).
ScreenImage grabXScreenArea(const std::string& display, int x, int y, int width, int height);
// Writes the image as an 8-bit RGB PNG (its folder is made); throws std::runtime_error.
void writePng(const ScreenImage& image, const std::filesystem::path& path);
// Writes `rgba` (4 bytes a pixel, rows top down) as a PNG of `width` x `height` (its folder is made);
// throws std::runtime_error.
void writeRgbaPng(const std::filesystem::path& path, int width, int height, const std::vector<std::uint8_t>& rgba);

}  // namespace bw::test
