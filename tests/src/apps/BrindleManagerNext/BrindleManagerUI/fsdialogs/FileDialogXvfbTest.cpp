// The real dialog program on an X server of the test's own, driven by xdotool as a user would:
// the UI side's backend finds it beside the program (this test sits in the program's folder).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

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
