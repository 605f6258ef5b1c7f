// The X11 screen of the windowing module: Xlib for the windows, XRandR for the monitors.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "common/UniqueFd.h"
#include "platform/SocketReadiness.h"
#include "platform/Win32Error.h"
#include "platform/windowing/Windowing.h"

// Last: Xlib's macros (None, Bool, Status) would break the project's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace bw::platform {

namespace {

// Xlib reports a failed request here instead of ending the process; callers look at the state
// they asked for, not at the error.
int x11IgnoreError(Display*, XErrorEvent*) { return 0; }
// Xlib's own handler for a lost connection ends the process; each connection's exit handler
// decides instead.
int x11ConnectionGone(Display*) { return 0; }

constexpr std::uint64_t kConnectionToken = 1;
constexpr std::uint64_t kKickToken = 2;

class X11Windowing final : public WindowingBackend {
public:
    explicit X11Windowing(Display* display) : display_(display) {
        screen_ = DefaultScreen(display_);
        root_ = RootWindow(display_, screen_);
        wmProtocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
        wmDelete_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
        wmTakeFocus_ = XInternAtom(display_, "WM_TAKE_FOCUS", False);
        netWorkarea_ = XInternAtom(display_, "_NET_WORKAREA", False);
        netCurrentDesktop_ = XInternAtom(display_, "_NET_CURRENT_DESKTOP", False);
        netActiveWindow_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        netWmName_ = XInternAtom(display_, "_NET_WM_NAME", False);
        netWmPid_ = XInternAtom(display_, "_NET_WM_PID", False);
        netWmIcon_ = XInternAtom(display_, "_NET_WM_ICON", False);
        netFrameExtents_ = XInternAtom(display_, "_NET_FRAME_EXTENTS", False);
        utf8String_ = XInternAtom(display_, "UTF8_STRING", False);
        resourceManager_ = XInternAtom(display_, "RESOURCE_MANAGER", False);
        // GDK_SCALE fixes the scale for the program's life, as GTK takes it: the page's scale is
        // given to the browser once at its start, so the window keeps the one it started with.
        if (const char* scale = std::getenv("GDK_SCALE")) fixedDpi_ = toolkitScreenDpi(resourceDpi(), scale);
        int eventBase = 0, errorBase = 0;
        randr_ = XRRQueryExtension(display_, &eventBase, &errorBase) != 0;

        auto [handle, readiness] = SocketReadiness::create();
        handle_.reset(handle);
        readiness_ = readiness;
        kick_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        connectionFd_ = ConnectionNumber(display_);
        readiness_->add(connectionFd_, SocketReadiness::Readable, kConnectionToken);
        if (kick_) readiness_->add(kick_.get(), SocketReadiness::Readable, kKickToken);
        // Xlib would end the process inside the call that found the connection gone; it returns
        // instead, its later calls do nothing, and the windows hear of it on the loop.
        XSetIOErrorExitHandler(display_, &X11Windowing::connectionLost, this);
        // The desktop's scale arrives as a new Xft.dpi in the root's resources.
        XSelectInput(display_, root_, PropertyChangeMask);
        shownDpi_ = screenDpi().value_or(96);
        flush();
    }

    ~X11Windowing() override {
        if (readiness_) {
            if (!lost_) readiness_->remove(connectionFd_);
            if (kick_) readiness_->remove(kick_.get());
        }
        XCloseDisplay(display_);
    }

    std::vector<Monitor> monitors() override {
        std::vector<Monitor> result;
        if (randr_) {
            int count = 0;
            if (XRRMonitorInfo* list = XRRGetMonitors(display_, root_, True, &count)) {
                for (int i = 0; i < count; ++i) {
                    Monitor m;
                    m.monitor = RECT{list[i].x, list[i].y, list[i].x + list[i].width, list[i].y + list[i].height};
                    m.primary = list[i].primary != 0;
                    result.push_back(m);
                }
                XRRFreeMonitors(list);
            }
        }
        if (result.empty()) {
            Monitor whole;
            whole.monitor = RECT{0, 0, DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)};
            result.push_back(whole);
        }
        if (std::none_of(result.begin(), result.end(), [](const Monitor& m) { return m.primary; }))
            result.front().primary = true;
        const std::optional<RECT> area = workArea();
        for (Monitor& m : result) {
            m.work = m.monitor;
            if (area) {
                // The desktop's work area as it falls on this monitor.
                const RECT cut{std::max(area->left, m.monitor.left), std::max(area->top, m.monitor.top),
                               std::min(area->right, m.monitor.right), std::min(area->bottom, m.monitor.bottom)};
                if (cut.right > cut.left && cut.bottom > cut.top) m.work = cut;
            }
        }
        return result;
    }

    std::optional<UINT> screenDpi() override {
        if (fixedDpi_) return fixedDpi_;
        return resourceDpi();
    }

    // Xft.dpi of the root's resources.
    std::optional<UINT> resourceDpi() {
        // Read anew each time: Xlib's copy of the resources is taken once at connection time.
        const std::string text = rootTextProperty(resourceManager_);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("Xft.dpi:", 0) != 0) continue;
            const char* value = line.c_str() + 8;
            char* end = nullptr;
            const double dpi = std::strtod(value, &end);
            if (end != value && dpi >= 1 && dpi < 10000) return static_cast<UINT>(std::lround(dpi));
        }
        return std::nullopt;
    }

    RECT frame() override { return RECT{0, 0, 0, 0}; }

    bool create(HWND hwnd, HWND parent, const RECT& outer, bool child) override {
        Window parentWindow = root_;
        if (child && parent != nullptr) {
            auto it = windows_.find(parent);
            if (it == windows_.end()) {
                setLastError(ERROR_INVALID_WINDOW_HANDLE);
                return false;
            }
            parentWindow = it->second;
        }
        XSetWindowAttributes attributes{};
        attributes.background_pixel = buttonFaceColour();
        // A top-level hears where the focus goes and what is mapped inside it: it hands the
        // focus to a window embedded in it.
        attributes.event_mask = StructureNotifyMask | (child ? 0 : FocusChangeMask | SubstructureNotifyMask);
        const Window window =
            XCreateWindow(display_, parentWindow, outer.left, outer.top, sizeOf(outer.right - outer.left),
                          sizeOf(outer.bottom - outer.top), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixel | CWEventMask, &attributes);
        if (window == 0) {
            setLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        windows_[hwnd] = window;
        handles_[window] = hwnd;
        if (!child) {
            Atom protocols[] = {wmDelete_, wmTakeFocus_};
            XSetWMProtocols(display_, window, protocols, 2);
            XClassHint classHint;
            char name[] = "BrindleManager";
            classHint.res_name = name;
            classHint.res_class = name;
            XSetClassHint(display_, window, &classHint);
            // The focus is taken when a window manager offers it (WM_TAKE_FOCUS), not set on the
            // window by the manager: a manager that focuses the window itself on every click takes
            // the focus off the browser's window inside it for a moment, and Chromium closes the
            // drop-down list that the click opened as soon as it sees itself inactive.
            XWMHints wmHints{};
            wmHints.flags = InputHint | StateHint;
            wmHints.input = False;
            wmHints.initial_state = NormalState;
            XSetWMHints(display_, window, &wmHints);
            const long pid = ::getpid();
            XChangeProperty(display_, window, netWmPid_, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&pid), 1);
        }
        flush();
        return true;
    }

    void destroy(HWND hwnd) override {
        auto it = windows_.find(hwnd);
        if (it == windows_.end()) return;
        XDestroyWindow(display_, it->second);
        handles_.erase(it->second);
        hints_.erase(hwnd);
        placed_.erase(hwnd);
        windows_.erase(it);
        flush();
    }

    void place(HWND hwnd, const RECT& outer, bool raise) override {
        auto it = windows_.find(hwnd);
        if (it == windows_.end()) return;
        placed_[hwnd] = outer;
        writeHints(hwnd);
        XMoveResizeWindow(display_, it->second, outer.left, outer.top, sizeOf(outer.right - outer.left),
                          sizeOf(outer.bottom - outer.top));
        if (raise) XRaiseWindow(display_, it->second);
        flush();
    }

    void setVisible(HWND hwnd, bool visible) override {
        auto it = windows_.find(hwnd);
        if (it == windows_.end()) return;
        if (visible) {
            XMapRaised(display_, it->second);
        } else if (handlesTopLevel(it->second)) {
            XWithdrawWindow(display_, it->second, screen_);
        } else {
            XUnmapWindow(display_, it->second);
        }
        flush();
    }

    void setTitle(HWND hwnd, const std::string& title) override {
        auto it = windows_.find(hwnd);
        if (it == windows_.end()) return;
        XStoreName(display_, it->second, title.c_str());
        XChangeProperty(display_, it->second, netWmName_, utf8String_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        flush();
    }

    void setIcon(HWND hwnd, const std::vector<IconImage>& images) override {
        auto it = windows_.find(hwnd);
        if (it == windows_.end()) return;
        // Width, height, then the pixels, for each image; a CARDINAL of format 32 is a long here.
        std::vector<long> data;
        for (const auto& image : images) {
            data.push_back(image.width);
            data.push_back(image.height);
            data.insert(data.end(), image.argb.begin(), image.argb.end());
        }
        if (data.empty())
            XDeleteProperty(display_, it->second, netWmIcon_);
        else
            XChangeProperty(display_, it->second, netWmIcon_, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        flush();
    }

    void setSizeHints(HWND hwnd, POINT minimum, POINT maximum) override {
        hints_[hwnd] = {minimum, maximum};
        writeHints(hwnd);
        flush();
    }

    void activate(HWND hwnd) override {
        auto it = windows_.find(hwnd);
        if (it == windows_.end()) return;
        XRaiseWindow(display_, it->second);
        // A window manager takes the request; without one the focus is set directly.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = it->second;
        event.xclient.message_type = netActiveWindow_;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        // Straight to the embedded window: through the top-level the focus would leave the browser
        // for a moment, and it closes its open drop-down list when it does.
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display_, it->second, &attributes) != 0 && attributes.map_state == IsViewable)
            takeFocus(it->second, CurrentTime);
        flush();
    }

    void redraw(HWND hwnd) override {
        auto it = windows_.find(hwnd);
        if (it == windows_.end()) return;
        XClearArea(display_, it->second, 0, 0, 0, 0, True);
        flush();
    }

    unsigned long nativeId(HWND hwnd) override {
        auto it = windows_.find(hwnd);
        return it == windows_.end() ? 0 : it->second;
    }

    HANDLE eventHandle() override { return handle_.get(); }

    _XDisplay* nativeDisplay() override { return display_; }
    void flushDisplay() override {
        if (!lost_) flush();
    }

    void processEvents() override {
        if (readiness_) readiness_->collect();
        if (kick_) {
            std::uint64_t value = 0;
            [[maybe_unused]] auto n = ::read(kick_.get(), &value, sizeof value);
        }
        while (!lost_ && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            handle(event);
        }
        if (lost_ && !lostDelivered_) {
            lostDelivered_ = true;
            if (readiness_) readiness_->remove(connectionFd_);  // it stays readable at its end
            deliverScreenLost();
        }
    }

private:
    // Inside Xlib, on whichever thread met the end: only flags it and wakes the loop.
    static void connectionLost(Display*, void* self) {
        auto* backend = static_cast<X11Windowing*>(self);
        backend->lost_ = true;
        if (backend->kick_) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(backend->kick_.get(), &one, sizeof one);
        }
    }

    struct Hints {
        POINT minimum;
        POINT maximum;
    };

    static unsigned int sizeOf(LONG value) { return static_cast<unsigned int>(std::clamp<LONG>(value, 1, 32767)); }

    bool handlesTopLevel(Window window) {
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, window, &rootReturn, &parent, &children, &count) == 0) return true;
        if (children != nullptr) XFree(children);
        return parent == root_ || parent == 0 || handles_.count(parent) == 0;
    }

    // The outer corner of the window manager's frame that holds `window`; none when the window is
    // a child of the root itself. The frame's extents that the manager gives come first: it places
    // the window by its visible frame, and its frame window can reach past that (a border for
    // resizing around it).
    std::optional<POINT> frameCorner(Window window) {
        Window current = window;
        for (int depth = 0; depth < 8; ++depth) {
            Window rootReturn = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display_, current, &rootReturn, &parent, &children, &count) == 0) return std::nullopt;
            if (children != nullptr) XFree(children);
            if (parent == 0) return std::nullopt;
            if (parent == root_) {
                if (current == window) return std::nullopt;
                Window unused = 0;
                if (const auto extents = frameExtents(window)) {
                    int x = 0, y = 0;
                    if (XTranslateCoordinates(display_, window, root_, 0, 0, &x, &y, &unused) == 0) return std::nullopt;
                    return POINT{x - extents->x, y - extents->y};
                }
                int x = 0, y = 0;
                unsigned int width = 0, height = 0, border = 0, depthBits = 0;
                if (XGetGeometry(display_, current, &unused, &x, &y, &width, &height, &border, &depthBits) == 0)
                    return std::nullopt;
                return POINT{x, y};
            }
            current = parent;
        }
        return std::nullopt;
    }

    // The left and top of _NET_FRAME_EXTENTS, when the manager has set it.
    std::optional<POINT> frameExtents(Window window) {
        // Left, right, top, bottom.
        const std::vector<long> values = cardinals(window, netFrameExtents_);
        if (values.size() != 4) return std::nullopt;
        return POINT{static_cast<LONG>(values[0]), static_cast<LONG>(values[2])};
    }

    unsigned long buttonFaceColour() {
        XColor colour{};
        colour.red = colour.green = colour.blue = 0xF0F0;
        colour.flags = DoRed | DoGreen | DoBlue;
        if (XAllocColor(display_, DefaultColormap(display_, screen_), &colour) != 0) return colour.pixel;
        return WhitePixel(display_, screen_);
    }

    void writeHints(HWND hwnd) {
        auto it = windows_.find(hwnd);
        if (it == windows_.end()) return;
        XSizeHints hints{};
        if (auto placed = placed_.find(hwnd); placed != placed_.end()) {
            // Where the program put the window is where the window manager should keep it.
            hints.flags |= USPosition | USSize;
            hints.x = placed->second.left;
            hints.y = placed->second.top;
            hints.width = static_cast<int>(sizeOf(placed->second.right - placed->second.left));
            hints.height = static_cast<int>(sizeOf(placed->second.bottom - placed->second.top));
        }
        if (auto limits = hints_.find(hwnd); limits != hints_.end()) {
            hints.flags |= PMinSize | PMaxSize;
            hints.min_width = static_cast<int>(sizeOf(limits->second.minimum.x));
            hints.min_height = static_cast<int>(sizeOf(limits->second.minimum.y));
            hints.max_width = static_cast<int>(sizeOf(limits->second.maximum.x));
            hints.max_height = static_cast<int>(sizeOf(limits->second.maximum.y));
        }
        XSetWMNormalHints(display_, it->second, &hints);
    }

    // Events that Xlib read while answering a request wait in its queue, where the descriptor
    // no longer shows them: the loop is woken for them through the kick descriptor.
    void flush() {
        XFlush(display_);
        if (kick_ && XQLength(display_) > 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(kick_.get(), &one, sizeof one);
        }
    }

    std::string rootTextProperty(Atom property) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string text;
        if (XGetWindowProperty(display_, root_, property, 0, 1 << 20, False, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data != nullptr) {
            if (format == 8) text.assign(reinterpret_cast<const char*>(data), count);
            XFree(data);
        }
        flush();
        return text;
    }

    std::vector<long> rootCardinals(Atom property) { return cardinals(root_, property); }

    // A CARDINAL list property of `window`; empty when it is not set.
    std::vector<long> cardinals(Window window, Atom property) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> values;
        if (XGetWindowProperty(display_, window, property, 0, 4096, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr) {
            // Format 32 comes as an array of long, whatever long's size.
            if (format == 32) values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
            XFree(data);
        }
        flush();
        return values;
    }

    std::optional<RECT> workArea() {
        const std::vector<long> areas = rootCardinals(netWorkarea_);
        if (areas.size() < 4) return std::nullopt;
        std::size_t desktop = 0;
        if (const auto current = rootCardinals(netCurrentDesktop_); !current.empty() && current[0] >= 0)
            desktop = static_cast<std::size_t>(current[0]);
        if ((desktop + 1) * 4 > areas.size()) desktop = 0;
        const long* a = areas.data() + desktop * 4;
        if (a[2] <= 0 || a[3] <= 0) return std::nullopt;
        return RECT{static_cast<LONG>(a[0]), static_cast<LONG>(a[1]), static_cast<LONG>(a[0] + a[2]),
                    static_cast<LONG>(a[1] + a[3])};
    }

    // The viewable child of `window` that another program put there (the browser's window), or 0.
    Window embeddedChild(Window window) {
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, window, &rootReturn, &parent, &children, &count) == 0) return 0;
        Window found = 0;
        for (unsigned int i = count; i-- > 0 && found == 0;) {  // top of the stack first
            XWindowAttributes attributes{};
            if (handles_.count(children[i]) == 0 && XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
                attributes.map_state == IsViewable)
                found = children[i];
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    // The focus that reaches a top-level of ours goes on to the window embedded in it: a program
    // whose window never has the focus counts itself inactive, and Chromium then shows no popup
    // (a drop-down list) at all.
    void passFocusOn(Window window) {
        if (handles_.count(window) == 0 || !handlesTopLevel(window)) return;
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        if (focus != window) return;
        if (const Window inside = embeddedChild(window)) XSetInputFocus(display_, inside, RevertToParent, CurrentTime);
        flush();
    }

    // A top-level takes the focus (a window manager offers it, or the window is activated): it goes
    // to the window embedded in it, at the time given; where it already is, nothing moves.
    void takeFocus(Window window, Time time) {
        if (!handlesTopLevel(window)) return;
        const Window inside = embeddedChild(window);
        const Window target = inside != 0 ? inside : window;
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        if (focus != target) XSetInputFocus(display_, target, RevertToParent, time);
        flush();
    }

    void handle(const XEvent& event) {
        if (event.type == FocusIn) {
            // The window itself has the focus now (not a window inside it); a grab's pseudo-moves
            // are not the focus going anywhere.
            const int detail = event.xfocus.detail;
            if (event.xfocus.mode != NotifyGrab && event.xfocus.mode != NotifyUngrab &&
                (detail == NotifyAncestor || detail == NotifyInferior || detail == NotifyNonlinear))
                passFocusOn(event.xfocus.window);
            return;
        }
        if (event.type == MapNotify) {
            // A window embedded while the top-level already has the focus.
            if (event.xmap.event != event.xmap.window) passFocusOn(event.xmap.event);
            return;
        }
        if (event.type == PropertyNotify) {
            if (event.xproperty.window == root_ && event.xproperty.atom == resourceManager_) {
                const UINT now = screenDpi().value_or(96);
                const UINT before = std::exchange(shownDpi_, now);
                if (now != before) deliverDpiChange(before, now);
            }
            return;
        }
        if (event.type == ClientMessage) {
            auto it = handles_.find(event.xclient.window);
            if (it == handles_.end() || event.xclient.message_type != wmProtocols_ || event.xclient.format != 32)
                return;
            const auto protocol = static_cast<Atom>(event.xclient.data.l[0]);
            if (protocol == wmDelete_) deliverCloseRequest(it->second);
            if (protocol == wmTakeFocus_) takeFocus(it->first, static_cast<Time>(event.xclient.data.l[1]));
            return;
        }
        if (event.type == ConfigureNotify) {
            const XConfigureEvent& c = event.xconfigure;
            if (c.event != c.window) return;  // a window inside one of ours
            auto it = handles_.find(c.window);
            if (it == handles_.end()) return;
            int x = c.x, y = c.y;
            if (handlesTopLevel(c.window)) {
                if (const auto corner = frameCorner(c.window)) {
                    // Inside a window manager's frame the place is the frame's corner, as place()
                    // asks for it; the window's own corner would move it by the frame at each
                    // show.
                    x = corner->x;
                    y = corner->y;
                } else if (!c.send_event) {
                    Window unused = 0;
                    XTranslateCoordinates(display_, c.window, root_, 0, 0, &x, &y, &unused);
                }
            }
            const HWND hwnd = it->second;
            deliverNativeGeometry(hwnd, RECT{x, y, x + c.width, y + c.height});
        }
    }

    Display* display_;
    int screen_ = 0;
    Window root_ = 0;
    Atom wmProtocols_ = 0, wmDelete_ = 0, wmTakeFocus_ = 0, netWorkarea_ = 0, netCurrentDesktop_ = 0,
         netActiveWindow_ = 0;
    Atom netWmName_ = 0, netWmPid_ = 0, netWmIcon_ = 0, netFrameExtents_ = 0, utf8String_ = 0, resourceManager_ = 0;
    bool randr_ = false;
    UniqueHandle handle_;
    std::shared_ptr<SocketReadiness> readiness_;
    bw::bm::utils::UniqueFd kick_;
    std::map<HWND, Window> windows_;
    std::map<Window, HWND> handles_;
    std::map<HWND, Hints> hints_;
    std::map<HWND, RECT> placed_;
    int connectionFd_ = -1;
    std::atomic<bool> lost_{false};
    bool lostDelivered_ = false;    // the windows' thread
    UINT shownDpi_ = 96;            // the windows' thread
    std::optional<UINT> fixedDpi_;  // with GDK_SCALE: the DPI at the start, set once
};

}  // namespace

std::shared_ptr<WindowingBackend> openX11Windowing() {
    static std::once_flag initialised;
    std::call_once(initialised, [] {
        XInitThreads();
        XSetErrorHandler(x11IgnoreError);
        XSetIOErrorHandler(x11ConnectionGone);
    });
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    return std::make_shared<X11Windowing>(display);
}

}  // namespace bw::platform
