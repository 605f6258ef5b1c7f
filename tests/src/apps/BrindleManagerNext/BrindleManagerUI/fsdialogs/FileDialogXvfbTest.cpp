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

// The folder the dialog opens on is the one its Select button takes when nothing is chosen: the
// current value's, else the home folder (not GTK's "Recent" view, which is no folder).
TEST_F(FileDialogXvfb, TheFolderPickerOpensOnTheCurrentValueElseTheHomeFolder) {
    const fs::path home = fs::weakly_canonical(std::getenv("HOME"));
    const struct {
        const char* name;
        boost::optional<std::string> current;
        fs::path opensOn;
    } rows[] = {
        {"no current value", boost::none, home},
        {"a current value", (root / "sub").string(), root / "sub"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::thread user([&] {
            const std::string window = focusDialog("Select Folder");
            ASSERT_FALSE(window.empty());
            xdotool({"key", "alt+s"});
            // A dialog with no folder to take stays open: it is cancelled so that the test ends.
            if (!test::waitFor([&] { return windowGone(window); }, std::chrono::seconds(30)))
                xdotool({"key", "Escape"});
        });
        const auto chosen = showDirectoryPicker(nullptr, row.current);
        user.join();
        EXPECT_EQ(chosen, boost::optional<std::string>(row.opensOn.string()));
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
