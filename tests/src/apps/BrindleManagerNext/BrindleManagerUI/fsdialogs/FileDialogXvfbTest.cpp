// The real dialog program on an X server of the test's own, driven by xdotool as a user would:
// the UI side's backend finds it beside the program (this test sits in the program's folder).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/FileDialogs.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace bw::bm::fsdialogs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FileDialogXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        ::unsetenv("BM_FILE_DIALOG_PATH");
        root = fs::weakly_canonical(test::makeTempDir("files"));
        test::writeFile(root / "a.txt", "a");
        test::writeFile(root / "b.txt", "b");
        fs::create_directory(root / "sub");
    }

    // xdotool with a bound on every wait of its own.
    static int xdotool(std::vector<std::string> args, std::string* out = nullptr, int seconds = 30) {
        args.insert(args.begin(), {"timeout", std::to_string(seconds), "xdotool"});
        return test::runTool(args, out);
    }
    // The dialog's window once it is shown and has the keyboard. A dialog program starts slowly on
    // a busy machine: the bound is one that only a dialog that never shows reaches, and then the
    // program is ended, so that the test fails at once instead of waiting on a dialog nobody answers.
    static std::string focusDialog(const std::string& title) {
        std::string out;
        if (xdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}, &out, 150) != 0) {
            for (const int pid : test::processesOfProgram(test::selfExe().parent_path() / "bm_file_dialog"))
                ::kill(pid, SIGKILL);
            return {};
        }
        const std::string window = out.substr(0, out.find('\n'));
        xdotool({"windowfocus", "--sync", window});
        return window;
    }
    static bool windowGone(const std::string& window) {
        std::string out;
        xdotool({"search", "--onlyvisible", "--name", "."}, &out);
        return out.find(window + "\n") == std::string::npos;
    }

    test::XvfbServer xvfb{"1280x800x24"};
    fs::path root;
};

TEST_F(FileDialogXvfb, ATypedPathAndReturnChooseTheFile) {
    std::thread user([&] {
        ASSERT_FALSE(focusDialog("Open").empty());
        // Typed in one go, so that the location entry's completion has nothing to add.
        xdotool({"type", "--delay", "0", (root / "b.txt").string()});
        xdotool({"key", "Return"});
    });
    FileDialogOptions options;
    options.fileMode = modeBit(FileMode::ExistingFile);
    options.defaultPath = (root / "a.txt").string();
    const auto chosen = showFileDialog(nullptr, options);
    user.join();
    EXPECT_EQ(json(chosen), json::parse(R"([{"path":")" + (root / "b.txt").string() + R"(","type":"file"}])"));
}

TEST_F(FileDialogXvfb, SelectReturnsFilesAndAFolderTogether) {
    std::thread user([&] {
        const std::string window = focusDialog("Open");
        ASSERT_FALSE(window.empty());
        // Select all, then the Select button; again until the folder's listing was there to select.
        for (int attempt = 0; attempt < 100 && !windowGone(window); ++attempt) {
            xdotool({"key", "ctrl+a"});
            xdotool({"key", "alt+l"});
        }
    });
    FileDialogOptions options;
    options.fileMode = modeBit(FileMode::AnyFile) | modeBit(FileMode::Directory) | modeBit(FileMode::Multiple);
    options.defaultPath = root.string();
    const auto chosen = showFileDialog(nullptr, options);
    user.join();
    EXPECT_EQ(json(chosen), json::parse(R"([{"path":")" + (root / "a.txt").string() + R"(","type":"file"},{"path":")" +
                                        (root / "b.txt").string() + R"(","type":"file"},{"path":")" +
                                        (root / "sub").string() + R"(","type":"directory"}])"))
        << "three entries, and the dialog did not enter the folder";
}

// The dialog opens on the current value's folder, else on the home folder (not on GTK's "Recent"
// view, which is no folder): a file name typed without a folder is taken from the folder shown.
TEST_F(FileDialogXvfb, TheOpenDialogShowsTheCurrentValuesFolderElseTheHomeFolder) {
    const fs::path home = fs::weakly_canonical(std::getenv("HOME"));
    test::writeFile(home / "in-home.txt", "h");
    const struct {
        const char* name;
        std::string current;
        std::string typed;
        fs::path chosen;
    } rows[] = {
        {"no current value", "", "in-home.txt", home / "in-home.txt"},
        {"a current value", (root / "a.txt").string(), "b.txt", root / "b.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::thread user([&] {
            const std::string window = focusDialog("Open");
            ASSERT_FALSE(window.empty());
            // The location entry (a plain letter would start a search instead).
            xdotool({"key", "ctrl+l"});
            xdotool({"type", "--delay", "0", row.typed});
            xdotool({"key", "Return"});
            // A name the dialog cannot place leaves it open: it is cancelled so that the test ends.
            if (!test::waitFor([&] { return windowGone(window); }, std::chrono::seconds(30)))
                for (int attempt = 0; attempt < 20 && !windowGone(window); ++attempt) xdotool({"key", "Escape"});
        });
        FileDialogOptions options;
        options.fileMode = modeBit(FileMode::ExistingFile);
        options.defaultPath = row.current;
        const auto chosen = showFileDialog(nullptr, options);
        user.join();
        EXPECT_EQ(json(chosen), json::parse(R"([{"path":")" + row.chosen.string() + R"(","type":"file"}])"));
    }
}

// Without a window manager nobody places the dialog or gives it the keyboard: it opens centred on
// its parent (on the screen without one) and the keys typed go to it, though another window had
// the focus and the pointer is elsewhere.
TEST_F(FileDialogXvfb, WithoutAWindowManagerTheDialogIsCentredAndTakesTheKeys) {
    Display* display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    const Window app = XCreateSimpleWindow(display, DefaultRootWindow(display), 40, 60, 1100, 700, 0, 0, 0);
    XStoreName(display, app, "application");
    XMapWindow(display, app);
    XSync(display, False);
    ASSERT_TRUE(test::waitForViewableXWindow(xvfb.display(), "application", std::chrono::seconds(30)));
    struct Row {
        const char* name;
        bool parent;
        int centreX, centreY;
    };
    for (const Row row : {Row{"no parent: the screen", false, 640, 400}, Row{"the parent", true, 590, 410}}) {
        SCOPED_TRACE(row.name);
        XSetInputFocus(display, app, RevertToParent, CurrentTime);
        XSync(display, False);
        // Away from where the dialog opens (a move to where the pointer is already would wait).
        ASSERT_EQ(xdotool({"mousemove", "--sync", row.parent ? "1270" : "1275", "795"}), 0);
        std::string answer;
        std::thread dialog([&] {
            if (row.parent)
                test::runTool({(test::selfExe().parent_path() / "bm_file_dialog").string(), "--mode=directory",
                               "--start=" + root.string(), "--parent=" + std::to_string(app)},
                              &answer);
            else
                answer = showDirectoryPicker(nullptr, root.string()) ? "chosen" : "[]";
        });
        std::string out;
        ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Select Folder$"}, &out, 150), 0);
        const auto shown = test::xWindowState(xvfb.display(), std::stoul(out.substr(0, out.find('\n'))));
        // Centred as far as the 1280 x 800 screen allows.
        const int x = std::clamp(row.centreX - shown.width / 2, 0, std::max(0, 1280 - shown.width));
        const int y = std::clamp(row.centreY - shown.height / 2, 0, std::max(0, 800 - shown.height));
        EXPECT_NEAR(shown.x, x, 2) << shown.width << "x" << shown.height;
        EXPECT_NEAR(shown.y, y, 2) << shown.width << "x" << shown.height;
        // A dialog that did not get the keys is ended, so that the test fails instead of waiting.
        ASSERT_EQ(xdotool({"key", "Escape"}), 0);
        const bool ended = test::waitFor([&] { return !test::findXWindowByName(xvfb.display(), "Select Folder"); },
                                         std::chrono::seconds(30));
        if (!ended)
            for (const int pid : test::processesOfProgram(test::selfExe().parent_path() / "bm_file_dialog"))
                ::kill(pid, SIGKILL);
        dialog.join();
        EXPECT_TRUE(ended) << "the typed Escape did not reach the dialog";
        EXPECT_EQ(answer.substr(0, 2), "[]");
    }
    XCloseDisplay(display);
}

TEST_F(FileDialogXvfb, EscapeCancelsTheFolderPicker) {
    std::thread user([&] {
        ASSERT_FALSE(focusDialog("Select Folder").empty());
        xdotool({"key", "Escape"});
    });
    EXPECT_EQ(showDirectoryPicker(nullptr, root.string()), boost::none);
    user.join();
}

}  // namespace
}  // namespace bw::bm::fsdialogs
