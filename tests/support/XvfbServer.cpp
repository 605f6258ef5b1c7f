/*
 * Runs Xvfb and openbox as child processes and inspects or changes the display through short-lived
 * Xlib connections. A server comes first: its constructor learns the display number through a
 * pipe, and the resulting ":N" string is what the window manager and the helpers take to connect.
 * Both process classes keep a pid that their destructor signals and reaps, so the manager should
 * be destroyed before its server. Window ids travel between helpers as plain numbers, and a window
 * may vanish between two calls, so the window queries answer with defaults or nothing then. Pixels
 * grabbed from the root window become packed RGB bytes, which the PNG writer takes row by row.
 */
#include "support/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <png.h>

// Last: Xlib's macros must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace bw::test {

namespace {

// Tries the PATH folders in order and skips empty entries. With "/usr/bin:/bin" the first colon is
// at 8, so the second round starts at 9, finds no further colon and ends the loop after testing
// "/bin".
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// One connection for one helper call.
struct XConnection {
    Display* display = nullptr;
    explicit XConnection(const std::string& name) {
        display = XOpenDisplay(name.c_str());
        // A throw from the constructor means the destructor does not run, so XCloseDisplay never
        // gets the null pointer.
        if (display == nullptr) throw std::runtime_error("cannot open X display " + name);
    }
    ~XConnection() { XCloseDisplay(display); }
    Window root() const { return DefaultRootWindow(display); }
};

// Xlib's default handler ends the process on a protocol error, such as a query for a window that
// has just been destroyed. With this one the failing call reports it through its return value
// instead. The handler is set for the whole process and stays set after the helper's connection
// closes.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

// A throw in here skips the destructor, so each failing path has to close the pipe and, once the
// child runs, kill and reap it itself.
XvfbServer::XvfbServer(const std::string& screen) {
    if (!onPath("Xvfb"))
        throw std::runtime_error("Xvfb is not installed: this test needs the xvfb package (scripts/setup installs it)");
    int fds[2];
    // Both ends close on exec, so the server inherits only the copy that dup2 makes at descriptor
    // 3, the number passed with -displayfd below.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Without -noreset the server would reset itself when its last client disconnects. As the
    // helpers connect and disconnect for single calls, root properties set by one would be gone
    // before the next looked.
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    // argv only points into the strings of args, so args must stay alive and unchanged until the
    // spawn call returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    // The parent's write end is closed next, also when the spawn failed. Were it left open, read
    // would not see the end of the pipe when Xvfb exits early, and the loop would wait out its
    // full time.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    pid_ = pid;
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    // One deadline covers the whole wait, however many reads it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The number may arrive in pieces, and only the newline shows that it is whole: "9" followed
    // by "9\n" must give 99, not 9.
    while (number.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupting signal lands here; going round again recomputes the time
        // left, which ends the loop once it is used up.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[32];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        // Zero means that the write end is closed, normally because Xvfb has exited, so waiting
        // longer is pointless.
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // The newline decides, not the reason the loop ended, so end of pipe, read error and timeout
    // share this clean-up.
    if (number.find('\n') == std::string::npos) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        throw std::runtime_error("Xvfb did not report its display");
    }
    // "99\n" becomes ":99".
    display_ = ":" + number.substr(0, number.find('\n'));
}

XvfbServer::~XvfbServer() { stop(); }

// Returns only after the process has ended and been reaped. It may be called again, as the
// destructor does after an explicit stop.
void XvfbServer::stop() {
    // The guard matters beyond saving work: kill with pid -1 signals every process that the caller
    // may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A signal handler can interrupt waitpid; without the retry the child would be left as a
    // zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
}

namespace {

// Reads the connection's events into `seen` until it says true, or the time is up.
bool waitXEvent(Display* display, const std::function<bool(const XEvent&)>& seen, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Xlib may already have read events from the socket into its own queue, where poll cannot
        // see them. The queue is therefore emptied before each poll. Events that `seen` turns down
        // are dropped, so a later wait on this connection will not find them.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (seen(event)) return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        // The result of poll is not needed: after data, a timeout or an interruption the loop
        // checks the queue and the clock again.
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

// Maps a small window, a new one each second, until the manager frames one; false when none was
// framed in time.
bool framesAWindow(Display* display, std::chrono::seconds limit) {
    // The limit is tested between probes only, so the last probe can run up to about a second past
    // it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        // Selected before the window is mapped; otherwise the manager could reparent it before the
        // server knows that this connection wants to hear of it.
        XSelectInput(display, probe, StructureNotifyMask);
        XMapWindow(display, probe);
        XSync(display, False);
        // Framing means that the manager moves the probe into a window of its own, which the
        // server reports as ReparentNotify. The id is compared because events of an earlier,
        // destroyed probe may still be queued.
        const bool framed = waitXEvent(
            display, [&](const XEvent& e) { return e.type == ReparentNotify && e.xreparent.window == probe; },
            std::chrono::seconds(1));
        // The probe goes whether or not it was framed, so that none stays on the screen that the
        // test looks at.
        XDestroyWindow(display, probe);
        XSync(display, False);
        if (framed) return true;
    }
    return false;
}

}  // namespace

XWindowManager::XWindowManager(const std::string& display) : display_(display) {
    if (!onPath("openbox"))
        throw std::runtime_error(
            "openbox is not installed: this test needs a window manager (scripts/setup installs openbox)");
    XConnection x(display_);
    const Atom check = XInternAtom(x.display, "_NET_SUPPORTING_WM_CHECK", False);
    // Property changes are selected, and the sync confirms that the server has taken the request,
    // before openbox starts. Its announcement therefore cannot slip by between the spawn and the
    // wait.
    XSelectInput(x.display, x.root(), PropertyChangeMask);
    XSync(x.display, False);

    // The child gets a copy of the environment with DISPLAY replaced, and the test process keeps
    // its own. rfind from position 0 matches only at the start of an entry, so WAYLAND_DISPLAY=...
    // is kept.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
    env.push_back("DISPLAY=" + display_);
    // Pointers are taken only once env is complete, since a later push_back could move the strings
    // they point into.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {"openbox", "--sm-disable"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "openbox", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start openbox");
    pid_ = pid;
    // The manager names itself on the root once it manages the screen.
    const auto present = [&] {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // XGetWindowProperty returns Success for a property that does not exist or has another
        // type too, so the item count has to be checked as well. One WINDOW item is both asked for
        // and expected.
        const bool found = XGetWindowProperty(x.display, x.root(), check, 0, 1, False, XA_WINDOW, &type, &format,
                                              &count, &after, &data) == Success &&
                           data != nullptr && count == 1;
        if (data != nullptr) XFree(data);
        return found;
    };
    // The manager names itself on the root early; windows mapped while it still starts wait until
    // something else wakes it. So it is up once it has framed a window.
    const bool named =
        present() ||
        waitXEvent(
            x.display, [&](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.atom == check; },
            std::chrono::seconds(30));
    // Framing is tried only after the name has appeared, and each stage has its own thirty
    // seconds. On failure the child is killed and reaped here because the destructor will not run.
    if (!named || !framesAWindow(x.display, std::chrono::seconds(30))) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        throw std::runtime_error("openbox did not come up on " + display_);
    }
}

XWindowManager::~XWindowManager() {
    // The process is continued before it is told to end: a manager left paused would not act on
    // SIGTERM, and waitpid would then block forever.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
}

// SIGSTOP cannot be caught or ignored. Call resume before settled, because a stopped manager
// frames nothing.
void XWindowManager::pause() { ::kill(pid_, SIGSTOP); }
void XWindowManager::resume() { ::kill(pid_, SIGCONT); }

// Uses up to about thirty seconds before it gives up, which is also what happens while the manager
// is paused.
bool XWindowManager::settled() {
    XConnection x(display_);
    return framesAWindow(x.display, std::chrono::seconds(30));
}

std::optional<unsigned long> findXWindowByName(const std::string& display, const std::string& name) {
    XConnection x(display);
    XSetErrorHandler(ignoreXError);
    // A std::function, because the lambda calls itself. The search goes through the whole tree
    // since a framed window is a child of the manager's frame and not of the root. A window is
    // tested before its children, so a parent with the same name wins.
    std::function<std::optional<Window>(Window)> search = [&](Window w) -> std::optional<Window> {
        char* text = nullptr;
        if (XFetchName(x.display, w, &text) != 0 && text != nullptr) {
            const bool match = name == text;
            XFree(text);
            if (match) return w;
        }
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        // The window may have gone since its parent listed it; that branch then counts as having
        // no match and the search goes on with its siblings.
        if (XQueryTree(x.display, w, &rootReturn, &parent, &children, &count) == 0) return std::nullopt;
        std::optional<Window> found;
        // The loop stops at the first match, but the child list is still freed before returning.
        for (unsigned int i = 0; i < count && !found; ++i) found = search(children[i]);
        if (children != nullptr) XFree(children);
        return found;
    };
    const auto found = search(x.root());
    if (!found) return std::nullopt;
    return static_cast<unsigned long>(*found);
}

std::optional<unsigned long> waitForViewableXWindow(const std::string& display, const std::string& name,
                                                    std::chrono::milliseconds timeout) {
    // Polled here, not with waitFor: programs with a main of their own link this library alone.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The name is looked up anew in each round, so a window that is destroyed and made again
        // under another id is still found.
        const auto window = findXWindowByName(display, name);
        if (window && xWindowState(display, *window).viewable) return window;
        // The clock is read after the look, so even a timeout of zero gets one try.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

XWindowState xWindowState(const std::string& display, unsigned long window) {
    XConnection x(display);
    XSetErrorHandler(ignoreXError);
    XWindowState state;
    XWindowAttributes attributes{};
    // A window that is gone gives the default state: exists false and all numbers zero.
    if (XGetWindowAttributes(x.display, window, &attributes) == 0) return state;
    state.exists = true;
    // IsViewable requires all ancestors to be mapped too, so a mapped window inside an unmapped
    // frame does not count.
    state.viewable = attributes.map_state == IsViewable;
    Window child = 0;
    // The position in the attributes is relative to the parent, which is the frame under a window
    // manager. Translating the window's own origin gives root coordinates: without borders, a
    // window at 1,20 in a frame at 100,50 is reported at 101,70.
    XTranslateCoordinates(x.display, window, x.root(), 0, 0, &state.x, &state.y, &child);
    state.width = attributes.width;
    state.height = attributes.height;
    return state;
}

// Under a window manager the ids are those of the frames, not of the program windows inside them.
// The order is the server's stacking order, bottom window first.
std::vector<unsigned long> viewableTopLevelXWindows(const std::string& display) {
    XConnection x(display);
    XSetErrorHandler(ignoreXError);
    std::vector<unsigned long> result;
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x.display, x.root(), &rootReturn, &parent, &children, &count) == 0) return result;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        // A child destroyed since the listing fails this call and is left out.
        if (XGetWindowAttributes(x.display, children[i], &attributes) != 0 && attributes.map_state == IsViewable)
            result.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
    return result;
}

void sendXDeleteWindow(const std::string& display, unsigned long window) {
    XConnection x(display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x.display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x.display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the event to the client that created the window,
    // whatever events it has selected. This is only a request: the program decides whether to
    // close, so the window may still exist on return.
    XSendEvent(x.display, window, False, NoEventMask, &event);
    XSync(x.display, False);
}

// A window manager that redirects such requests gets this one as a ConfigureRequest and applies it
// in its own time. The sync then shows only that the server has handled the request, not that the
// window has its new size. Width and height must be above zero.
void moveResizeXWindow(const std::string& display, unsigned long window, int x0, int y0, int width, int height) {
    XConnection x(display);
    XMoveResizeWindow(x.display, window, x0, y0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(x.display, False);
}

void setRootTextProperty(const std::string& display, const std::string& name, const std::string& value) {
    XConnection x(display);
    // Format 8 makes the length a count of bytes, and no terminating zero is stored. An earlier
    // value is replaced.
    XChangeProperty(x.display, x.root(), XInternAtom(x.display, name.c_str(), False), XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    XSync(x.display, False);
}

void setRootCardinalProperty(const std::string& display, const std::string& name, const std::vector<long>& values) {
    XConnection x(display);
    // For format 32 Xlib reads an array of long, also where long has 64 bits, and the length
    // counts items. Four values are passed as 4, and a vector of 32-bit integers would be read
    // wrongly.
    XChangeProperty(x.display, x.root(), XInternAtom(x.display, name.c_str(), False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
    XSync(x.display, False);
}

std::vector<int> xWindowSizeHints(const std::string& display, unsigned long window) {
    XConnection x(display);
    XSetErrorHandler(ignoreXError);
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(x.display, window, &hints, &supplied) == 0) return {0, 0, 0, 0};
    std::vector<int> result{0, 0, 0, 0};
    // A size field means something only when its flag is set. The comma puts both assignments
    // under the one condition, so a window with just a minimum of 200x100 gives {200, 100, 0, 0}.
    if ((hints.flags & PMinSize) != 0) result[0] = hints.min_width, result[1] = hints.min_height;
    if ((hints.flags & PMaxSize) != 0) result[2] = hints.max_width, result[3] = hints.max_height;
    return result;
}

// The properties are read independently, so one that is not set leaves its fields at their
// defaults and does not stop the others.
XWindowIdentity xWindowIdentity(const std::string& display, unsigned long window) {
    XConnection x(display);
    XSetErrorHandler(ignoreXError);
    XWindowIdentity identity;
    XClassHint classHint{};
    if (XGetClassHint(x.display, window, &classHint) != 0) {
        // Building a std::string from a null pointer is undefined, hence the checks. The text is
        // copied before Xlib's strings are freed.
        identity.resName = classHint.res_name ? classHint.res_name : "";
        identity.resClass = classHint.res_class ? classHint.res_class : "";
        XFree(classHint.res_name);
        XFree(classHint.res_class);
    }
    if (XWMHints* hints = XGetWMHints(x.display, window)) {
        identity.hints = true;
        // The input field counts only when the InputHint flag says that it was supplied.
        identity.inputHint = (hints->flags & InputHint) != 0 && hints->input != 0;
        XFree(hints);
    }
    Atom* protocols = nullptr;
    int protocolCount = 0;
    if (XGetWMProtocols(x.display, window, &protocols, &protocolCount) != 0) {
        const Atom takeFocus = XInternAtom(x.display, "WM_TAKE_FOCUS", False);
        identity.takeFocus = std::find(protocols, protocols + protocolCount, takeFocus) != protocols + protocolCount;
        XFree(protocols);
    }
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom icon = XInternAtom(x.display, "_NET_WM_ICON", False);
    // The length limit is in 32-bit units, so up to 64 MiB of icons come back in one call.
    if (XGetWindowProperty(x.display, window, icon, 0, 1L << 24, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 32) {
        // Xlib hands 32-bit items over as longs.
        const auto* items = reinterpret_cast<const long*>(data);
        unsigned long at = 0;
        bool complete = true, anyOpaque = false;
        // An image is its width, its height and then width * height pixels. For 16x16 followed by
        // 32x32 the count is 1284, and `at` goes 0, 2, 258, 260, 1284.
        while (at + 2 <= count) {
            const long width = items[at], height = items[at + 1];
            at += 2;
            // Checked before any pixel is read, so an image that claims more pixels than remain
            // cannot lead past the end of the data. Images accepted before it stay in the list.
            if (width <= 0 || height <= 0 || static_cast<unsigned long>(width * height) > count - at) {
                complete = false;
                break;
            }
            // The alpha value is the top byte of the 32-bit pixel; the mask also drops the upper
            // bits of a 64-bit long.
            for (long i = 0; i < width * height; ++i) anyOpaque = anyOpaque || ((items[at + i] >> 24) & 0xFF) != 0;
            identity.iconSizes.emplace_back(static_cast<int>(width), static_cast<int>(height));
            at += static_cast<unsigned long>(width * height);
        }
        // A single leftover item ends the loop with `at` one short of `count`, which makes the
        // icon incomplete. An empty property fails too, as it has no opaque pixel.
        identity.iconComplete = complete && at == count && anyOpaque;
    }
    if (data != nullptr) XFree(data);
    return identity;
}

bool ScreenImage::singleColour() const {
    // An image without a whole pixel counts as a single colour.
    if (rgb.size() < 3) return true;
    for (std::size_t i = 3; i + 2 < rgb.size(); i += 3)
        if (rgb[i] != rgb[0] || rgb[i + 1] != rgb[1] || rgb[i + 2] != rgb[2]) return false;
    return true;
}

// The rectangle must lie inside the root window, or the server refuses it with BadMatch.
ScreenImage grabXScreenArea(const std::string& display, int x0, int y0, int width, int height) {
    XConnection x(display);
    XImage* image = XGetImage(x.display, x.root(), x0, y0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (image == nullptr) throw std::runtime_error("XGetImage failed");
    ScreenImage result;
    result.width = width;
    result.height = height;
    result.rgb.reserve(static_cast<std::size_t>(width) * height * 3);
    // Channel positions from the masks: the screen's visual decides them.
    const auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
        // A zero mask has no set bit, so the shift loop below would not end.
        if (mask == 0) return 0;
        int shift = 0;
        while (((mask >> shift) & 1u) == 0) ++shift;
        const unsigned long max = mask >> shift;
        // Scales the channel to 0..255 whatever its width. Mask 0xF800 gives shift 11 and max 31,
        // so a value of 16 becomes 16 * 255 / 31 = 131; an 8-bit channel keeps its value.
        return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
    };
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const unsigned long pixel = XGetPixel(image, column, row);
            result.rgb.push_back(channel(pixel, image->red_mask));
            result.rgb.push_back(channel(pixel, image->green_mask));
            result.rgb.push_back(channel(pixel, image->blue_mask));
        }
    }
    XDestroyImage(image);
    return result;
}

void writePng(const ScreenImage& image, const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    // Closes the file on every way out, including the throws below.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) throw std::runtime_error("cannot write " + path.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot make a PNG writer");
    }
    // libpng reports errors by jumping back to this point with a nonzero value, and the exception
    // is then thrown from here rather than through C code. Objects with destructors must not be
    // created between this line and the last png call, because the jump would skip them.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("PNG writing failed for " + path.string());
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are packed without padding, so in an image 2 pixels wide row 1 starts at byte 6. The
    // buffer must hold width * height * 3 bytes.
    for (int row = 0; row < image.height; ++row)
        png_write_row(png, image.rgb.data() + static_cast<std::size_t>(row) * image.width * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

void writeRgbaPng(const std::filesystem::path& path, int width, int height, const std::vector<std::uint8_t>& rgba) {
    // The writer gets only a pointer, so the size is checked first: a 2x2 image needs exactly 16
    // bytes.
    if (rgba.size() != static_cast<std::size_t>(width) * height * 4)
        throw std::runtime_error("the pixels do not fill a PNG of that size: " + path.string());
    std::filesystem::create_directories(path.parent_path());
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(width);
    png.height = static_cast<png_uint_32>(height);
    png.format = PNG_FORMAT_RGBA;
    // The first 0 keeps the samples as they are, the second says that rows follow one another
    // without gaps, and the null means no colour map. This interface returns failure with a
    // message instead of jumping, so no setjmp is needed.
    if (!png_image_write_to_file(&png, path.c_str(), 0, rgba.data(), 0, nullptr))
        throw std::runtime_error("PNG writing failed for " + path.string() + ": " + png.message);
}

}  // namespace bw::test
