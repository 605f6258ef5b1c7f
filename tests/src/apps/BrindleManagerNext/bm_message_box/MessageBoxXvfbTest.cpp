// The real box program on an X server of the test's own, as a person meets it: a text far too long
// for the screen, with a window manager and without one, closed by a click on OK, by Return and by
// Escape; and a box whose asker went away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/TestSupport.h"
#include "support/XvfbServer.h"

extern char** environ;

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The box program, its answer read from a pipe as the core program reads it.
struct BoxProcess {
    pid_t pid = -1;
    int answer = -1;  // the pipe's read end
    fs::path err;
    std::optional<int> code;

    static BoxProcess start(const std::vector<std::string>& args, const std::string& display, const fs::path& err) {
        BoxProcess box;
        box.err = err;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
        env.push_back("DISPLAY=" + display);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> all{BM_MESSAGE_BOX_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&box.pid, BM_MESSAGE_BOX_PROGRAM, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start the box program");
        }
        box.answer = fds[0];
        return box;
    }
    BoxProcess() = default;
    BoxProcess(BoxProcess&& other) noexcept
            : pid(std::exchange(other.pid, -1)),
              answer(std::exchange(other.answer, -1)),
              err(other.err),
              code(other.code) {}
    ~BoxProcess() {
        if (pid > 0 && !code) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        closeAnswer();
    }
    void closeAnswer() {
        if (answer >= 0) ::close(answer);
        answer = -1;
    }
    bool endsWithin(std::chrono::milliseconds bound) {
        return test::waitFor(
            [&] {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) != pid) return false;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            bound);
    }
    std::string answerText() {
        std::string text;
        char buffer[64];
        for (ssize_t n; (n = ::read(answer, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        return text;
    }
    std::string errText() const { return test::readFile(err); }
};

// What the box used to be handed for a plug-in of 3,000 files: each of its 130 folders, quoted.
std::string longBoxText() {
    std::string text =
        "A change of plug-ins was interrupted and could neither be finished nor undone: the plug-in \"Big "
        "Brushes\" in the folders ";
    for (int i = 0; i < 130; ++i)
        text += (i == 0 ? "\"" : ", \"") + std::string("/home/person/.local/share/Host/Plug-ins/Big Brushes/set-") +
                std::to_string(1000 + i) + "/textures\"";
    return text + " may be incomplete. Install a revision over it from its card (or remove it) to mend it.";
}

// What the screen shows of a window: the part of it that lies on the screen.
test::ScreenImage onScreen(const std::string& display, unsigned long window, int screenWidth, int screenHeight) {
    const auto where = test::xWindowState(display, window);
    const int left = std::max(0, where.x);
    const int top = std::max(0, where.y);
    const int right = std::min(screenWidth, where.x + where.width);
    const int bottom = std::min(screenHeight, where.y + where.height);
    if (right <= left || bottom <= top) return {};
    return test::grabXScreenArea(display, left, top, right - left, bottom - top);
}

// That picture once GTK has drawn the window and stopped changing it.
test::ScreenImage settledPicture(const std::string& display, unsigned long window, int screenWidth, int screenHeight) {
    test::ScreenImage last;
    test::waitFor(
        [&] {
            auto image = onScreen(display, window, screenWidth, screenHeight);
            const bool same = !image.rgb.empty() && !image.singleColour() && image.rgb == last.rgb;
            last = std::move(image);
            if (!same) std::this_thread::sleep_for(200ms);
            return same;
        },
        60s);
    return last;
}

struct Word {
    std::string text;
    int x;  // its middle, in the picture
    int y;
};

std::vector<Word> readWords(const fs::path& png) {
    std::string out;
    // One thread: OpenMP's threads on a loaded machine make it crawl.
    if (test::runTool({"/usr/bin/env", "OMP_THREAD_LIMIT=1", "tesseract", png.string(), "-", "--dpi", "96", "tsv"},
                      &out) != 0)
        return {};
    std::vector<Word> words;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
        if (cells.size() < 12 || cells[11].empty()) continue;
        words.push_back(
            {cells[11], std::stoi(cells[6]) + std::stoi(cells[8]) / 2, std::stoi(cells[7]) + std::stoi(cells[9]) / 2});
    }
    return words;
}

int xdotool(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "DISPLAY=" + display, "timeout", "30", "xdotool"});
    return test::runTool(args);
}

struct Screen {
    const char* name;
    const char* size;  // for Xvfb
    int width;
    int height;
    bool windowManager;
};

void PrintTo(const Screen& screen, std::ostream* os) { *os << screen.name; }

class MessageBoxOnScreen : public ::testing::TestWithParam<Screen> {};

// However long the text, the box lies on the screen with its OK button, and each way a person closes
// it ends it with the answer OK: a click on OK, Return, Escape. A long text scrolls by keys.
TEST_P(MessageBoxOnScreen, ALongTextFitsAndEveryWayOfClosingWorks) {
    const Screen& screen = GetParam();
    test::XvfbServer xvfb(std::string(screen.size) + "x24");
    std::unique_ptr<test::XWindowManager> manager;
    if (screen.windowManager) manager = std::make_unique<test::XWindowManager>(xvfb.display());
    const fs::path dir = test::makeTempDir("box");
    const std::string caption = "Brindle Manager box";
    for (const char* way : {"click", "Return", "Escape"}) {
        SCOPED_TRACE(way);
        auto box = BoxProcess::start({"--caption=" + caption, "--icon=warning", "--text=" + longBoxText()},
                                     xvfb.display(), dir / (std::string(way) + ".err"));
        const auto window = test::waitForViewableXWindow(xvfb.display(), caption, 2min);
        ASSERT_TRUE(window) << box.errText();
        const auto picture = settledPicture(xvfb.display(), *window, screen.width, screen.height);
        const auto where = test::xWindowState(xvfb.display(), *window);
        EXPECT_GE(where.x, 0);
        EXPECT_GE(where.y, 0);
        EXPECT_LE(where.x + where.width, screen.width) << where.width;
        EXPECT_LE(where.y + where.height, screen.height) << where.height;
        const fs::path shot =
            fs::path(BM_TEST_ARTIFACTS_DIR) / "message-box" / (std::string(screen.name) + "-" + way + ".png");
        test::writePng(picture, shot);

        if (std::string(way) == "click") {
            // The button is found where a person sees it: on the picture of the screen, in the strip
            // along its foot (reading only that keeps it quick).
            test::ScreenImage foot = picture;
            const int strip = std::min(picture.height, 90);
            foot.height = strip;
            foot.rgb.assign(picture.rgb.end() - static_cast<std::ptrdiff_t>(strip) * picture.width * 3,
                            picture.rgb.end());
            const fs::path footShot = dir / "foot.png";
            test::writePng(foot, footShot);
            auto words = readWords(footShot);
            for (Word& w : words) w.y += picture.height - strip;
            const auto ok = std::find_if(words.begin(), words.end(), [](const Word& w) {
                return w.text.size() == 2 && std::tolower(static_cast<unsigned char>(w.text[0])) == 'o' &&
                       std::tolower(static_cast<unsigned char>(w.text[1])) == 'k';
            });
            ASSERT_NE(ok, words.end()) << "no OK button on the screen";
            ASSERT_EQ(xdotool(xvfb.display(), {"mousemove", "--sync", std::to_string(std::max(0, where.x) + ok->x),
                                               std::to_string(std::max(0, where.y) + ok->y), "click", "1"}),
                      0);
        } else {
            if (std::string(way) == "Return") {
                // The end of the text comes into view: the text scrolls, the buttons stay.
                ASSERT_EQ(xdotool(xvfb.display(), {"key", "End"}), 0);
                EXPECT_TRUE(test::waitFor(
                    [&] { return onScreen(xvfb.display(), *window, screen.width, screen.height).rgb != picture.rgb; },
                    30s))
                    << "End did not scroll the text";
            }
            // The keyboard goes to the box by itself, with or without a window manager.
            ASSERT_EQ(xdotool(xvfb.display(), {"key", way}), 0);
        }
        ASSERT_TRUE(box.endsWithin(1min)) << "the box did not close";
        EXPECT_EQ(box.code, 0) << box.errText();
        EXPECT_EQ(box.answerText(), "1\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, MessageBoxOnScreen,
                         ::testing::Values(Screen{"large", "1600x1000", 1600, 1000, false},
                                           Screen{"largeManaged", "1600x1000", 1600, 1000, true},
                                           Screen{"small", "1280x720", 1280, 720, false},
                                           Screen{"smallManaged", "1280x720", 1280, 720, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A box whose asker ended (the core program quit while it was open) goes too, unanswered.
TEST(MessageBoxProgram, EndsWhenItsAskerHasGone) {
    test::XvfbServer xvfb("1280x720x24");
    const fs::path dir = test::makeTempDir("box");
    auto box = BoxProcess::start({"--caption=Closed unexpectedly", "--text=Brindle Manager closed unexpectedly again."},
                                 xvfb.display(), dir / "box.err");
    const auto window = test::waitForViewableXWindow(xvfb.display(), "Closed unexpectedly", 2min);
    ASSERT_TRUE(window) << box.errText();
    box.closeAnswer();
    ASSERT_TRUE(box.endsWithin(1min)) << "the box stayed after its asker went";
    EXPECT_EQ(box.code, 4) << box.errText();
    EXPECT_FALSE(test::findXWindowByName(xvfb.display(), "Closed unexpectedly"));
}

// A box whose asker was killed goes at once, even while its answer's pipe is still held elsewhere
// (here by the test: the box sees no end of the pipe).
TEST(MessageBoxProgram, EndsAtOnceWhenItsAskerIsKilledWhoeverHoldsThePipe) {
    test::XvfbServer xvfb("1280x720x24");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const std::string displayVar = "DISPLAY=" + xvfb.display();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
    env.push_back(displayVar);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The asker: a shell that starts the box and waits for it.
    std::vector<std::string> args{"/bin/sh", "-c", "\"$0\" --caption=Orphaned --text=Orphaned & wait",
                                  BM_MESSAGE_BOX_PROGRAM};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t asker = -1;
    ASSERT_EQ(::posix_spawn(&asker, "/bin/sh", &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto window = test::waitForViewableXWindow(xvfb.display(), "Orphaned", 2min);
    ASSERT_TRUE(window);
    pid_t box = -1;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string stat;
        try {
            stat = test::readFile(it->path() / "stat");
        } catch (const std::runtime_error&) {
            continue;
        }
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(bm_message_box)") == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == asker) box = std::stoi(it->path().filename().string());
    }
    ASSERT_GT(box, 0);
    ASSERT_EQ(::kill(asker, SIGKILL), 0);
    ASSERT_EQ(::waitpid(asker, nullptr, 0), asker);
    EXPECT_TRUE(test::waitFor([box] { return !test::isAlive(box); }, 2s))
        << "the box stayed after its asker was killed";
    if (test::isAlive(box)) ::kill(box, SIGKILL);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace bw::bm
