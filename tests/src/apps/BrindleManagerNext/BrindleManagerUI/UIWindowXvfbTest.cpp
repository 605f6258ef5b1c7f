// The real BrindleManagerUI on an X server of the test's own (Xvfb, 1920 x 1080 x 24, no window
// manager) against a fake core program: the window stays unseen until the core program activates
// it, is then centred with a 1280 x 768 client, hides when the window manager's close message
// comes, and the core program's request_exit ends the program with 0. Then the same window under a
// window manager (openbox), as on a desktop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <boost/property_tree/ini_parser.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BrindleManagerNext/BrindleManagerUI/UIConfigFile.h"
#include "UIFakeBridge.h"
#include "UIFakeCore.h"
#include "UIProgramSpawn.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/StandardFolders.h"
#include "ipc/messages/Messages.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
namespace ui = ipc::messages_uiapp;

// In front of the fixture's server, as a display of its own: every connection is passed through
// (file descriptors too), except that a connection which the watched process opens after its first
// is cut once the server has answered its set-up, before its first request is answered. That is
// what a client meets when the server goes away while Xlib is still setting a connection up.
class UIXvfbCuttingProxy {
public:
    explicit UIXvfbCuttingProxy(const std::string& serverDisplay)
            : serverSocket_("/tmp/.X11-unix/X" + serverDisplay.substr(1)) {
        // A free display number, claimed as X servers claim theirs: the lock file, then the socket
        // in the abstract namespace (taken by whoever else serves that number) and on disk.
        for (int n = 300; n < 1000 && display_.empty(); ++n) {
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
            if (fd < 0) continue;
            const std::string pid = std::to_string(::getpid()) + "\n";
            const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
            ::close(fd);
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
            const int abstract = written ? listenOn(path, true) : -1;
            if (abstract < 0) {
                ::unlink(lock.c_str());
                continue;
            }
            ::unlink(path.c_str());
            const int onDisk = listenOn(path, false);
            if (onDisk < 0) {
                ::close(abstract);
                ::unlink(lock.c_str());
                continue;
            }
            listeners_ = {abstract, onDisk};
            lock_ = lock;
            path_ = path;
            display_ = ":" + std::to_string(n);
        }
        if (display_.empty()) throw std::runtime_error("no free display number for the proxy");
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        thread_ = std::thread([this] { run(); });
    }
    ~UIXvfbCuttingProxy() {
        [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
        thread_.join();
        for (const auto& link : links_) closeLink(link);
        for (int fd : listeners_) ::close(fd);
        ::close(stop_[0]);
        ::close(stop_[1]);
        ::unlink(path_.c_str());
        ::unlink(lock_.c_str());
    }
    UIXvfbCuttingProxy(const UIXvfbCuttingProxy&) = delete;
    UIXvfbCuttingProxy& operator=(const UIXvfbCuttingProxy&) = delete;

    const std::string& display() const { return display_; }
    void watch(pid_t pid) { watched_ = pid; }
    int cut() const { return cut_.load(); }

private:
    struct Link {
        int client = -1;
        int server = -1;
        bool cutAfterSetUp = false;
        bool answered = false;  // the server's set-up answer went through
    };

    static int listenOn(const std::string& path, bool abstract) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    }
    int connectServer() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, serverSocket_.data(), serverSocket_.size());
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    static void closeLink(const Link& link) {
        if (link.client >= 0) ::close(link.client);
        if (link.server >= 0) ::close(link.server);
    }
    // Passes what `from` has, with the descriptors that came with it; false once either side ended.
    static bool pass(int from, int to) {
        char data[65536];
        char control[CMSG_SPACE(sizeof(int) * 16)];
        iovec io{data, sizeof data};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(from, &message, MSG_CMSG_CLOEXEC);
        if (n <= 0) return n < 0 && errno == EINTR;
        std::vector<int> fds;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
        bool ok = true;
        for (ssize_t sent = 0; ok && sent < n;) {
            iovec out{data + sent, static_cast<std::size_t>(n - sent)};
            msghdr reply{};
            reply.msg_iov = &out;
            reply.msg_iovlen = 1;
            char outControl[CMSG_SPACE(sizeof(int) * 16)];
            if (sent == 0 && !fds.empty()) {
                reply.msg_control = outControl;
                reply.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
                cmsghdr* c = CMSG_FIRSTHDR(&reply);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
                std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
            }
            const ssize_t w = ::sendmsg(to, &reply, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            sent += w > 0 ? w : 0;
        }
        for (int fd : fds) ::close(fd);
        return ok;
    }

    void accept(int listener, std::vector<Link>& links) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        ucred peer{};
        socklen_t size = sizeof peer;
        ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size);
        const int made = ++connections_[peer.pid];
        Link link;
        link.client = client;
        link.server = connectServer();
        link.cutAfterSetUp = peer.pid == watched_.load() && made > 1;
        if (link.server < 0)
            closeLink(link);
        else
            links.push_back(link);
    }

    void run() {
        for (;;) {
            std::vector<pollfd> fds{{stop_[0], POLLIN, 0}};
            for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
            for (const Link& link : links_) {
                fds.push_back({link.client, POLLIN, 0});
                fds.push_back({link.server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;
            std::vector<Link> kept;
            for (std::size_t i = 0; i < links_.size(); ++i) {
                Link link = links_[i];
                const short fromClient = fds[1 + listeners_.size() + 2 * i].revents;
                const short fromServer = fds[2 + listeners_.size() + 2 * i].revents;
                bool open = true;
                if (fromClient != 0 && link.cutAfterSetUp && link.answered) {
                    // The first request after the set-up: the server is gone before it answers.
                    ++cut_;
                    open = false;
                }
                if (open && fromClient != 0) open = pass(link.client, link.server);
                if (open && fromServer != 0) {
                    open = pass(link.server, link.client);
                    link.answered = true;
                }
                if (open)
                    kept.push_back(link);
                else
                    closeLink(link);
            }
            for (std::size_t i = 0; i < listeners_.size(); ++i)
                if (fds[1 + i].revents != 0) accept(listeners_[i], kept);
            links_ = std::move(kept);
        }
    }

    const std::string serverSocket_;
    std::string display_, lock_, path_;
    std::vector<int> listeners_;
    int stop_[2] = {-1, -1};
    std::atomic<pid_t> watched_{-1};
    std::atomic<int> cut_{0};
    std::vector<Link> links_;           // the proxy's thread
    std::map<pid_t, int> connections_;  // the proxy's thread: connections made by each process
    std::thread thread_;
};

// The program under test on the fixture's X server; killed if the test never waited for it.
class UIWindowXvfb : public ::testing::Test {
protected:
    explicit UIWindowXvfb(const std::string& screen = "1920x1080x24") : xvfb(screen) {}
    ~UIWindowXvfb() override {
        if (pid_ > 0 && !exitCode_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // Starts BrindleManagerUI with DISPLAY set to the fixture's server, the log group, the
    // configuration and `extra` (the core program passes --disable-gpu on such machines).
    void startProgram(const std::vector<std::string>& extra = {"--disable-gpu"},
                      const std::string& startPage = std::string(), const std::string& display = std::string()) {
        auto config = Configuration::createDefault();
        config->putPath("log.group-folder", test::makeTempDir("unused"));
        if (!startPage.empty()) config->putString("localwebcontent.default", startPage);
        std::vector<std::string> args = {BM_UI_PROGRAM, "--loggroup", group.string(), "--config",
                                         config->toBase64IniText()};
        args.insert(args.end(), extra.begin(), extra.end());

        const fs::path out = test::makeTempDir("out");
        stdoutPath_ = out / "ui.out";
        stderrPath_ = out / "ui.err";
        pid_ = test::spawnUIProgram(args, stdoutPath_, stderrPath_, display.empty() ? xvfb.display() : display);
    }

    pid_t programPid() const { return pid_; }

    // The exit code, or -1 when the program did not end in time.
    int waitProgram() {
        if (exitCode_) return *exitCode_;
        if (!test::waitFor([&] {
                int status = 0;
                const pid_t r = ::waitpid(pid_, &status, WNOHANG);
                if (r == pid_) exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return r == pid_;
            }))
            return -1;
        return *exitCode_;
    }

    bool programRunning() {
        if (exitCode_) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r == 0;
    }

    // The application window's X11 id once it exists.
    std::optional<unsigned long> appWindow() {
        std::optional<unsigned long> found;
        test::waitFor([&] {
            found = test::findXWindowByName(xvfb.display(), "Brindle Manager");
            return found.has_value();
        });
        return found;
    }

    bool waitViewable(unsigned long window, bool viewable) {
        return test::waitFor([&] { return test::xWindowState(xvfb.display(), window).viewable == viewable; });
    }

    // The screen's pixels under the window, written to build/test-artifacts/<name>.
    test::ScreenImage screenshot(unsigned long window, const std::string& name) {
        const auto state = test::xWindowState(xvfb.display(), window);
        auto image = test::grabXScreenArea(xvfb.display(), state.x, state.y, state.width, state.height);
        test::writePng(image, fs::path(BM_TEST_ARTIFACTS_DIR) / name);
        return image;
    }

    std::string logText() const { return test::uiLogText(group); }
    std::string stderrText() const { return test::readFile(stderrPath_); }

    test::XvfbServer xvfb;
    test::UIFakeCore core;
    fs::path group = test::makeTempDir("group");

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    fs::path stdoutPath_, stderrPath_;
};

TEST_F(UIWindowXvfb, UnseenUntilActivatedThenCentredHiddenOnCloseAndEndedByTheCoreProgram) {
    std::error_code ec;  // there already when the test repeats
    fs::create_directory_symlink(BM_ICON_TREE, fs::path(std::getenv("XDG_DATA_HOME")) / "icons", ec);
    startProgram();
    ASSERT_TRUE(core.message(0).has_value()) << stderrText();
    const auto window = appWindow();
    ASSERT_TRUE(window.has_value()) << stderrText();
    EXPECT_TRUE(test::viewableTopLevelXWindows(xvfb.display()).empty()) << "nothing is seen before activate";

    ASSERT_TRUE(core.send(ui::activate{uidata::UIActivationContext{}}));
    ASSERT_TRUE(waitViewable(*window, true));
    const auto shown = test::xWindowState(xvfb.display(), *window);
    EXPECT_EQ(shown.width, 1280);
    EXPECT_EQ(shown.height, 768);
    EXPECT_EQ(shown.x, (1920 - 1280) / 2);
    EXPECT_EQ(shown.y, (1080 - 768) / 2);
    screenshot(*window, "ui-window.png");
    // What a task bar reads: the class that the desktop entry's StartupWMClass names, the hints,
    // and the application's icon in every size it is installed in (here the built icons,
    // installed for the user).
    const auto identity = test::xWindowIdentity(xvfb.display(), *window);
    EXPECT_EQ(identity.resName, "BrindleManager");
    EXPECT_EQ(identity.resClass, "BrindleManager");
    std::string startupClass;
    std::istringstream entry(test::readFile(BM_DESKTOP_ENTRY));
    for (std::string line; std::getline(entry, line);)
        if (line.rfind("StartupWMClass=", 0) == 0) startupClass = line.substr(std::strlen("StartupWMClass="));
    EXPECT_EQ(startupClass, identity.resClass) << "the launcher's entry does not name the window's class";
    // The focus is offered by the window manager (WM_TAKE_FOCUS), not set by it on our window.
    EXPECT_TRUE(identity.hints);
    EXPECT_FALSE(identity.inputHint);
    EXPECT_TRUE(identity.takeFocus);
    EXPECT_EQ(identity.iconSizes,
              (std::vector<std::pair<int, int>>{{16, 16}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));
    EXPECT_TRUE(identity.iconComplete);

    // The title bar's close button as a window manager reports it: hidden, the program stays; and
    // re-opened, the window comes back where it was, each time.
    for (int reopen = 0; reopen < 3; ++reopen) {
        test::sendXDeleteWindow(xvfb.display(), *window);
        ASSERT_TRUE(waitViewable(*window, false));
        EXPECT_TRUE(programRunning());
        EXPECT_TRUE(test::xWindowState(xvfb.display(), *window).exists) << "hidden, not destroyed";
        if (reopen == 2) break;
        ASSERT_TRUE(core.send(ui::activate{uidata::UIActivationContext{}}));
        ASSERT_TRUE(waitViewable(*window, true));
        const auto again = test::xWindowState(xvfb.display(), *window);
        EXPECT_EQ(again.x, shown.x);
        EXPECT_EQ(again.y, shown.y);
    }

    ASSERT_TRUE(core.send(ui::request_exit{3}));
    EXPECT_EQ(waitProgram(), 0) << stderrText();
    EXPECT_TRUE(core.waitPeerClosed());
    EXPECT_FALSE(test::xWindowState(xvfb.display(), *window).exists);

    // The place of the closed window is kept for the next run.
    boost::property_tree::ptree saved;
    boost::property_tree::read_ini(uiConfigPath().string(), saved);
    EXPECT_EQ(saved.get<int>("window.position-x"), 320);
    EXPECT_EQ(saved.get<int>("window.position-y"), 156);
    EXPECT_EQ(saved.get<int>("window.size-x"), 1280);
    EXPECT_EQ(saved.get<int>("window.size-y"), 768);
    EXPECT_NE(logText().find("Window shown at 320, 156 with a client area of 1280 x 768."), std::string::npos);
}

TEST_F(UIWindowXvfb, TheWindowReLaysItselfWhenTheDesktopsScaleChanges) {
    test::setRootTextProperty(xvfb.display(), "RESOURCE_MANAGER", "Xft.dpi:\t96\n");
    startProgram();
    ASSERT_TRUE(core.message(0).has_value()) << stderrText();
    const auto window = appWindow();
    ASSERT_TRUE(window.has_value()) << stderrText();
    ASSERT_TRUE(core.send(ui::activate{uidata::UIActivationContext{}}));
    ASSERT_TRUE(waitViewable(*window, true));
    const auto before = test::xWindowState(xvfb.display(), *window);
    ASSERT_EQ(before.width, 1280);

    // The desktop's scale goes to 125 % (and another resource changes beside it), then back.
    test::setRootTextProperty(xvfb.display(), "RESOURCE_MANAGER", "Xcursor.size:\t24\nXft.dpi:\t120\n");
    EXPECT_TRUE(test::waitFor([&] {
        const auto now = test::xWindowState(xvfb.display(), *window);
        return now.width == 1600 && now.height == 960;
    })) << test::xWindowState(xvfb.display(), *window).width;
    const auto scaled = test::xWindowState(xvfb.display(), *window);
    EXPECT_EQ(scaled.x, before.x);
    EXPECT_EQ(scaled.y, before.y);
    test::setRootTextProperty(xvfb.display(), "RESOURCE_MANAGER", "Xft.dpi:\t96\n");
    EXPECT_TRUE(test::waitFor([&] { return test::xWindowState(xvfb.display(), *window).width == 1280; }));
    EXPECT_EQ(test::xWindowState(xvfb.display(), *window).height, 768);

    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(waitProgram(), 0) << stderrText();
}

// GDK_SCALE alone or with an Xft.dpi beside it: the window and the page have one scale, GDK_SCALE
// as the toolkit counts it (the window's scale, Xft.dpi inside it), or Xft.dpi's where larger.
struct GdkScaleRow {
    const char* name;
    const char* gdkScale;
    const char* resources;  // the root's resources; empty: none
    int scale;              // the window's and the page's
};

class UIWindowAtGdkScale : public UIWindowXvfb, public ::testing::WithParamInterface<GdkScaleRow> {
protected:
    UIWindowAtGdkScale() : UIWindowXvfb("4000x2400x24") {
        if (*GetParam().resources != 0)
            test::setRootTextProperty(xvfb.display(), "RESOURCE_MANAGER", GetParam().resources);
        ::setenv("GDK_SCALE", GetParam().gdkScale, 1);
    }
    ~UIWindowAtGdkScale() override { ::unsetenv("GDK_SCALE"); }
};

TEST_P(UIWindowAtGdkScale, TheWindowAndThePageHaveTheOneScale) {
    const int scale = GetParam().scale;
    // Green once the page is laid out 1280 CSS pixels wide at the scale with nothing to scroll
    // sideways (at 3 the window's place, not a multiple of it, may round the width up by one);
    // red otherwise.
    const std::string page =
        "<body style='margin:0'><script>const paint = () => { document.body.style.background ="
        " devicePixelRatio === " +
        std::to_string(scale) +
        " && Math.abs(innerWidth - 1280) <= 1 && document.documentElement.scrollWidth <= innerWidth"
        " ? '#28a064' : '#c03030'; }; addEventListener('resize', paint); paint();</script>";
    std::string url = "data:text/html,";
    for (const char c : page) url += c == '#' ? std::string("%23") : std::string(1, c);
    startProgram({"--disable-gpu"}, url);
    const auto window = appWindow();
    ASSERT_TRUE(window.has_value()) << stderrText();
    ASSERT_TRUE(core.send(ui::activate{uidata::UIActivationContext{}}));
    ASSERT_TRUE(waitViewable(*window, true));
    const auto shown = test::xWindowState(xvfb.display(), *window);
    EXPECT_EQ(shown.width, 1280 * scale);
    EXPECT_EQ(shown.height, 768 * scale);
    const std::string shot = std::string("ui-gdk-scale-") + GetParam().name + ".png";
    test::ScreenImage image;
    const bool scaled = test::waitFor(
        [&] {
            image = screenshot(*window, shot);
            return image.singleColour() && image.rgb[0] == 0x28 && image.rgb[1] == 0xa0 && image.rgb[2] == 0x64;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(scaled) << "the page is not at the window's scale (see " << shot << ")";

    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(waitProgram(), 0) << stderrText();
}

INSTANTIATE_TEST_SUITE_P(XftDpi, UIWindowAtGdkScale,
                         ::testing::Values(GdkScaleRow{"NotSet", "2", "", 2},
                                           GdkScaleRow{"Xft192", "2", "Xft.dpi:\t192\n", 2},
                                           GdkScaleRow{"ScaleOneXft192", "1", "Xft.dpi:\t192\n", 2},
                                           GdkScaleRow{"LargerTextXft288", "2", "Xft.dpi:\t288\n", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Processes whose command line names `text` (Chromium's, by its profile folder).
std::vector<int> uixvfbProcessesNaming(const std::string& text) {
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        std::string cmdline;
        try {
            cmdline = test::readFile(entry.path() / "cmdline");
        } catch (const std::exception&) {
            continue;
        }
        if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

// The attributes of the first child window of `parent` (all zero when it has none).
XWindowAttributes uixvfbFirstChild(const std::string& displayName, unsigned long parent) {
    XWindowAttributes attributes{};
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return attributes;
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) && count > 0)
        XGetWindowAttributes(display, children[0], &attributes);
    if (children) XFree(children);
    XCloseDisplay(display);
    return attributes;
}

TEST_F(UIWindowXvfb, ChromiumFillsTheWindowWithTheLoadingPage) {
    // The core program's bridge: the loading page's cppAuthenticated never settles.
    test::UIFakeBridge main("BrindleManagerBridge.Main", [](const nlohmann::json& m) -> std::vector<std::string> {
        if (m.value("type", std::string()) != "method" || m.value("name", std::string()) == "cppAuthenticated")
            return {};
        return {test::UIFakeBridge::success(m, nullptr)};
    });
    startProgram();
    const auto window = appWindow();
    ASSERT_TRUE(window.has_value()) << stderrText();
    ASSERT_TRUE(main.waitForMethod("cppAuthenticated")) << stderrText();
    // The page runs inside the hidden window: still nothing to see.
    EXPECT_TRUE(test::viewableTopLevelXWindows(xvfb.display()).empty());

    ASSERT_TRUE(core.send(ui::activate{uidata::UIActivationContext{}}));
    ASSERT_TRUE(waitViewable(*window, true));
    const auto shown = test::xWindowState(xvfb.display(), *window);
    EXPECT_EQ(shown.width, 1280);
    EXPECT_EQ(shown.height, 768);
    // Chromium's window is a viewable child of ours over its whole client area.
    XWindowAttributes inner{};
    ASSERT_TRUE(test::waitFor(
        [&] {
            inner = uixvfbFirstChild(xvfb.display(), *window);
            return inner.map_state == IsViewable && inner.width == 1280 && inner.height == 768;
        },
        std::chrono::seconds(60)))
        << inner.width << "x" << inner.height << " " << inner.map_state;
    EXPECT_EQ(test::viewableTopLevelXWindows(xvfb.display()).size(), 1u) << "Chromium's window is inside ours";
    // The page painted: the window's area is not one colour.
    bool painted = test::waitFor([&] { return !screenshot(*window, "ui-loading-page.png").singleColour(); },
                                 std::chrono::seconds(60));
    EXPECT_TRUE(painted);

    EXPECT_NE(logText().find("created V8 context for URL https://local/bm-loading.html"), std::string::npos);

    const std::string profile = cefCacheFolder().string();
    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(waitProgram(), 0) << stderrText();
    EXPECT_TRUE(test::waitFor([&] { return uixvfbProcessesNaming(profile).empty(); }));
}

// The window shows the page alone, as an embedded view does: a page of one colour fills the whole
// client area from its top-left corner, with no tab strip, address bar or bar of Chromium's above it.
TEST_F(UIWindowXvfb, TheWindowShowsThePageAndNothingOfTheBrowser) {
    startProgram({"--disable-gpu"}, "data:text/html,<body style='margin:0;background:%2328a064'>");
    const auto window = appWindow();
    ASSERT_TRUE(window.has_value()) << stderrText();
    ASSERT_TRUE(core.send(ui::activate{uidata::UIActivationContext{}}));
    ASSERT_TRUE(waitViewable(*window, true));
    test::ScreenImage image;
    const bool onlyThePage = test::waitFor(
        [&] {
            image = screenshot(*window, "ui-page-only.png");
            return image.width == 1280 && image.height == 768 && image.singleColour() && image.rgb[0] == 0x28 &&
                   image.rgb[1] == 0xa0 && image.rgb[2] == 0x64;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(onlyThePage) << "top-left pixel " << int(image.rgb.empty() ? -1 : image.rgb[0]) << ","
                             << int(image.rgb.size() < 3 ? -1 : image.rgb[1]) << ","
                             << int(image.rgb.size() < 3 ? -1 : image.rgb[2]) << " (see ui-page-only.png)";
    EXPECT_EQ(test::viewableTopLevelXWindows(xvfb.display()).size(), 1u) << "Chromium's start window is withdrawn";

    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(waitProgram(), 0) << stderrText();
}

// The X server goes away under the running program: it ends by itself with a line in its log,
// keeps the window's place and leaves no browser behind. Its server may go away at any moment,
// also while Xlib sets up a connection, which Xlib answers by ending the process at once: through
// the proxy, every connection the program opens after its first meets that end.
TEST_F(UIWindowXvfb, ALostXServerEndsTheProgramWithALogLine) {
    UIXvfbCuttingProxy proxy(xvfb.display());
    startProgram({"--disable-gpu"}, std::string(), proxy.display());
    proxy.watch(programPid());
    const auto window = appWindow();
    ASSERT_TRUE(window.has_value()) << stderrText();
    ASSERT_TRUE(core.send(ui::activate{uidata::UIActivationContext{}}));
    ASSERT_TRUE(waitViewable(*window, true));
    const std::string profile = cefCacheFolder().string();

    xvfb.stop();
    const int code = waitProgram();
    EXPECT_EQ(code, 0) << stderrText() << "\nconnections cut in their set-up: " << proxy.cut();
    EXPECT_NE(logText().find("The connection to the X server was lost; the program ends."), std::string::npos)
        << logText();
    boost::property_tree::ptree saved;
    boost::property_tree::read_ini(uiConfigPath().string(), saved);
    EXPECT_EQ(saved.get<int>("window.position-x", -1), 320);
    EXPECT_TRUE(test::waitFor([&] { return uixvfbProcessesNaming(profile).empty(); }));
}

// The browser process found by the log line that names it once it started; 0 before.
int uixvfbBrowserPid(const std::string& log) {
    const std::string started = "[bmcef] Started the browser ";
    const auto at = log.find(started);
    const auto process = at == std::string::npos ? std::string::npos : log.find("(process ", at);
    return process == std::string::npos ? 0 : std::stoi(log.substr(process + std::strlen("(process ")));
}

// A browser that ends without being asked takes the window with it: that is a failure, which the
// log explains by the browser's signal and the exit code tells the core program, which brings a
// window that went away back. A window the person had closed did not go away: a plain failure.
struct BrowserEndRow {
    const char* name;
    bool closedByPerson;
    int code;
};

class UIWindowBrowserEnd : public UIWindowXvfb, public ::testing::WithParamInterface<BrowserEndRow> {};

TEST_P(UIWindowBrowserEnd, ABrowserThatEndsUnaskedEndsTheProgramWithAFailureNamingItsSignal) {
    startProgram();
    const auto window = appWindow();
    ASSERT_TRUE(window.has_value()) << stderrText();
    ASSERT_TRUE(core.send(ui::activate{uidata::UIActivationContext{}}));
    ASSERT_TRUE(waitViewable(*window, true));
    if (GetParam().closedByPerson) {
        test::sendXDeleteWindow(xvfb.display(), *window);
        ASSERT_TRUE(waitViewable(*window, false));
    }
    // Once the browser has started and its page is being made.
    int browser = 0;
    ASSERT_TRUE(test::waitFor([&] {
        const std::string log = logText();
        return log.find("Creating browser") != std::string::npos && (browser = uixvfbBrowserPid(log)) > 0;
    })) << logText();

    ASSERT_EQ(::kill(browser, SIGKILL), 0);
    EXPECT_EQ(waitProgram(), GetParam().code) << stderrText();
    EXPECT_NE(logText().find("[bmcef] The browser process (" + std::to_string(browser) +
                             ") ended unasked: killed by signal 9 (SIGKILL)."),
              std::string::npos)
        << logText();
    EXPECT_TRUE(core.waitPeerClosed());
}

INSTANTIATE_TEST_SUITE_P(Window, UIWindowBrowserEnd,
                         ::testing::Values(BrowserEndRow{"Shown", false, ui::kUIExitBrowserEnded},
                                           BrowserEndRow{"ClosedByThePerson", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under a window manager, as on a desktop: a large screen at twice the scale, or a smaller one at
// the usual scale. Each start is a test of its own: the browser's window is put inside ours once
// per start, and a fault there showed at one start in three.
class UIWindowUnderAWindowManager : public UIWindowXvfb, public ::testing::WithParamInterface<int> {
protected:
    UIWindowUnderAWindowManager() : UIWindowXvfb(GetParam() % 2 == 0 ? "2560x1600x24" : "1600x1000x24") {
        test::setRootTextProperty(xvfb.display(), "RESOURCE_MANAGER",
                                  GetParam() % 2 == 0 ? "Xft.dpi:\t192\n" : "Xft.dpi:\t96\n");
    }
    test::XWindowManager wm{xvfb.display()};
};

// The page is drawn on the start and on every re-open, and a closed window comes back where it was.
TEST_P(UIWindowUnderAWindowManager, ThePageIsDrawnOnEveryShowAndTheWindowReopensWhereItWas) {
    startProgram({"--disable-gpu"}, "data:text/html,<body style='margin:0;background:%2328a064'>");
    const auto window = appWindow();
    ASSERT_TRUE(window.has_value()) << stderrText();
    const std::string shot = "ui-wm-" + std::to_string(GetParam());
    std::optional<test::XWindowState> first;
    for (int show = 0; show < 3; ++show) {
        SCOPED_TRACE("show " + std::to_string(show));
        ASSERT_TRUE(core.send(ui::activate{uidata::UIActivationContext{}}));
        ASSERT_TRUE(waitViewable(*window, true));
        // Drawn: Chromium's window is a viewable child over our whole client area, and the page's
        // colour is on the screen (a blank window shows our grey).
        XWindowAttributes inner{};
        const auto state = test::xWindowState(xvfb.display(), *window);
        const bool embedded = test::waitFor([&] {
            inner = uixvfbFirstChild(xvfb.display(), *window);
            return inner.map_state == IsViewable && inner.width == state.width && inner.height == state.height;
        });
        EXPECT_TRUE(embedded) << "Chromium's window: " << inner.width << "x" << inner.height << ", map state "
                              << inner.map_state;
        test::ScreenImage centre;
        const bool drawn = test::waitFor([&] {
            centre = test::grabXScreenArea(xvfb.display(), state.x + state.width / 2 - 50,
                                           state.y + state.height / 2 - 50, 100, 100);
            return centre.singleColour() && centre.rgb[0] == 0x28 && centre.rgb[1] == 0xa0 && centre.rgb[2] == 0x64;
        });
        if (!drawn || !embedded) screenshot(*window, shot + "-show" + std::to_string(show) + ".png");
        ASSERT_TRUE(drawn) << "the centre shows " << int(centre.rgb[0]) << "," << int(centre.rgb[1]) << ","
                           << int(centre.rgb[2]) << " (see " << shot << "-show" << show << ".png)";
        if (!first) first = state;
        EXPECT_EQ(state.x, first->x);
        EXPECT_EQ(state.y, first->y);

        // Closed from the title bar (or Alt+F4): the window manager's close message.
        test::sendXDeleteWindow(xvfb.display(), *window);
        ASSERT_TRUE(waitViewable(*window, false));
        ASSERT_TRUE(wm.settled());
    }
    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(waitProgram(), 0) << stderrText();
}

INSTANTIATE_TEST_SUITE_P(Starts, UIWindowUnderAWindowManager, ::testing::Range(0, 8));

// The mouse and the keyboard on the page, with a window manager started before the program (true)
// and without one, as a person uses them: a drop-down list opens under the mouse in a window of
// its own and a click picks an item, and keys typed into a field arrive.
class UIWindowMouseAndKeys : public UIWindowXvfb, public ::testing::WithParamInterface<bool> {
protected:
    UIWindowMouseAndKeys() {
        if (GetParam()) wm.emplace(xvfb.display());
    }

    // A real click of the left button at a point of the screen.
    void click(int x, int y) {
        ASSERT_EQ(test::runTool({"timeout", "30", "env", "DISPLAY=" + xvfb.display(), "xdotool", "mousemove", "--sync",
                                 std::to_string(x), std::to_string(y), "click", "1"}),
                  0);
    }
    void type(const std::string& text) {
        ASSERT_EQ(test::runTool(
                      {"timeout", "30", "env", "DISPLAY=" + xvfb.display(), "xdotool", "type", "--delay", "50", text}),
                  0);
    }
    // The page's colour shows at a point of the window that no control covers.
    bool shows(const test::XWindowState& window, int r, int g, int b) {
        return test::waitFor([&] {
            const auto area = test::grabXScreenArea(xvfb.display(), window.x + 800, window.y + 500, 40, 40);
            return area.singleColour() && area.rgb[0] == r && area.rgb[1] == g && area.rgb[2] == b;
        });
    }
    std::optional<test::XWindowManager> wm;
};

TEST_P(UIWindowMouseAndKeys, ADropDownListOpensUnderTheMouseAndAClickPicksAnItemAndTypedKeysArrive) {
    // The list paints the page in the colour picked; the field turns it dark when it ends in "go".
    const std::string page =
        "<body style='margin:0;background:#28a064'>"
        "<select style='position:absolute;left:100px;top:100px;width:240px;height:32px;font-size:18px'"
        " onchange='document.body.style.background=this.value'><option value='#28a064'>Green</option>"
        "<option value='#c03030'>Red</option><option value='#3050c0'>Blue</option></select>"
        "<input style='position:absolute;left:100px;top:300px;width:240px;height:32px;font-size:18px'"
        " oninput=\"if (this.value.endsWith('go'))"
        " document.body.style.background = '#303030'\">";
    std::string url = "data:text/html,";
    for (const char c : page) url += c == '#' ? std::string("%23") : std::string(1, c);
    startProgram({"--disable-gpu"}, url);
    const auto window = appWindow();
    ASSERT_TRUE(window.has_value()) << stderrText();
    ASSERT_TRUE(core.send(ui::activate{uidata::UIActivationContext{}}));
    ASSERT_TRUE(waitViewable(*window, true));
    const auto at = test::xWindowState(xvfb.display(), *window);
    ASSERT_TRUE(shows(at, 0x28, 0xa0, 0x64)) << "the page is not drawn";
    if (wm) ASSERT_TRUE(wm->settled());

    // The list: its own window opens below it, and a click on "Red" picks it and closes it.
    const auto before = test::viewableTopLevelXWindows(xvfb.display());
    ASSERT_NO_FATAL_FAILURE(click(at.x + 220, at.y + 116));
    unsigned long list = 0;
    const bool opened = test::waitFor([&] {
        for (const auto w : test::viewableTopLevelXWindows(xvfb.display()))
            if (std::find(before.begin(), before.end(), w) == before.end()) list = w;
        return list != 0;
    });
    if (!opened) screenshot(*window, "ui-list-" + std::to_string(GetParam()) + ".png");
    ASSERT_TRUE(opened) << "no list opened";
    const auto shown = test::xWindowState(xvfb.display(), list);
    EXPECT_GE(shown.y, at.y + 116) << "the list opens below";
    ASSERT_NO_FATAL_FAILURE(click(shown.x + shown.width / 2, shown.y + 3 * shown.height / 6));
    EXPECT_TRUE(test::waitFor([&] { return !test::xWindowState(xvfb.display(), list).viewable; }))
        << "the list stays open";
    EXPECT_TRUE(shows(at, 0xc0, 0x30, 0x30)) << "Red is not picked";

    // Typed into the field.
    ASSERT_NO_FATAL_FAILURE(click(at.x + 330, at.y + 316));
    ASSERT_NO_FATAL_FAILURE(type("go"));
    EXPECT_TRUE(shows(at, 0x30, 0x30, 0x30)) << "the keys did not arrive";

    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(waitProgram(), 0) << stderrText();
}

INSTANTIATE_TEST_SUITE_P(WindowManager, UIWindowMouseAndKeys, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "None"; });

}  // namespace
}  // namespace bw::bm
