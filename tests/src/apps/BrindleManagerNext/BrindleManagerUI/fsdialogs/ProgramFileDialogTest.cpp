// The dialog program run as a child: a stand-in script in its place (BM_FILE_DIALOG_PATH) gets
// the request as its argv, its answer becomes the chosen paths, and every way it can fail is
// answered as cancelled. While it runs, the calling thread dispatches its window messages and
// nothing else, as a modal dialog's loop does.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/FileDialogs.h"
#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/ProgramFileDialog.h"
#include "platform/MessageQueue.h"
#include "platform/Wait.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm::fsdialogs {
namespace {

namespace fs = std::filesystem;
namespace bp = bw::platform;
using nlohmann::json;

// A stand-in dialog program in a folder of its own: it writes its arguments (one a line) and its
// pid beside itself, waits for the file "release" when told to, then prints `answer` and exits
// with `exitCode`.
class StandInDialog {
public:
    StandInDialog(const std::string& answer, int exitCode = 0, bool waitForRelease = false)
            : dir(test::makeTempDir("dialog")) {
        test::writeFile(dir / "answer", answer);
        std::string script = "#!/bin/sh\n";
        script += "dir='" + dir.string() + "'\n";
        script += "printf '%s\\n' \"$@\" > \"$dir/args\"\necho $$ > \"$dir/pid\"\n";
        script += "echo 'stand-in dialog here' >&2\n";
        if (waitForRelease) {
            // Bounded, so that a dialog nobody releases fails the test instead of hanging it.
            script +=
                "i=0\nwhile [ ! -e \"$dir/release\" ]; do i=$((i+1)); [ $i -gt 1500 ] && exit 9; sleep 0.02; done\n";
        }
        script += "cat \"$dir/answer\"\nexit " + std::to_string(exitCode) + "\n";
        program = dir / "stand-in dialog";
        test::writeFile(program, script);
        fs::permissions(program, fs::perms::owner_all);
        ::setenv("BM_FILE_DIALOG_PATH", program.c_str(), 1);
        ::unsetenv("DISPLAY");
    }

    std::vector<std::string> arguments() const {
        std::vector<std::string> lines;
        std::string text = test::readFile(dir / "args");
        std::size_t from = 0;
        for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
            lines.push_back(text.substr(from, end - from));
        return lines;
    }
    int pid() const { return std::stoi(test::readFile(dir / "pid")); }

    fs::path dir;
    fs::path program;
};

TEST(ProgramFileDialog, PassesTheRequestAsArgvAndReadsTheChosenPaths) {
    // A start folder whose name a shell would act on: the program gets it as one argument.
    const fs::path start = test::makeTempDir("start") / "a b;$(touch pwned)";
    fs::create_directories(start);
    StandInDialog standIn(R"(["/home/u/a.txt","/home/u/My Folder"])"
                          "\n");
    test::LogCapture log;
    DialogRequest request;
    request.kind = DialogRequest::Kind::Open;
    request.multiple = true;
    request.mixed = true;
    request.startFolder = start;
    request.parentWindow = 77;

    const auto chosen = ProgramFileDialog().run(request);
    EXPECT_EQ(chosen, (std::vector<fs::path>{"/home/u/a.txt", "/home/u/My Folder"}));
    EXPECT_EQ(standIn.arguments(), (std::vector<std::string>{"--mode=open", "--multiple", "--mixed", "--any-file",
                                                             "--start=" + start.string(), "--parent=77"}));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    EXPECT_FALSE(fs::exists(start.parent_path() / "pwned"));
    EXPECT_TRUE(log.contains("[fsdialogs] The file dialog program wrote: stand-in dialog here")) << log.text();
}

TEST(ProgramFileDialog, AnswersEveryFailureOfTheProgramAsCancelled) {
    struct Case {
        const char* name;
        std::string answer;
        int exitCode;
        bool multiple;
        const char* logged;  // empty: a plain cancel, nothing logged as an error
    };
    const std::vector<Case> cases = {
        {"cancelled", "[]\n", 0, false, ""},
        {"another exit status", R"(["/a"])", 3, false, "ended with 3"},
        {"not JSON", "/a\n", 0, false, "could not be read"},
        {"two documents", "[] []", 0, false, "could not be read"},
        {"an object", R"({"path":"/a"})", 0, false, "not a JSON array"},
        {"a number in the array", "[1]", 0, false, "not a string"},
        {"a relative path", R"(["a.txt"])", 0, false, "not absolute"},
        {"an empty path", R"([""])", 0, false, "not absolute"},
        {"two where one was asked for", R"(["/a","/b"])", 0, false, "where one was asked for"},
        {"nothing at all", "", 0, false, "could not be read"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        StandInDialog standIn(row.answer, row.exitCode);
        test::LogCapture log;
        DialogRequest request;
        request.multiple = row.multiple;
        EXPECT_TRUE(ProgramFileDialog().run(request).empty());
        if (*row.logged == 0) {
            EXPECT_FALSE(log.contains("error ")) << log.text();
        } else {
            EXPECT_TRUE(log.contains("error [fsdialogs]")) << log.text();
            EXPECT_TRUE(log.contains(row.logged)) << log.text();
            EXPECT_TRUE(log.contains("answered as cancelled")) << log.text();
        }
    }
}

TEST(ProgramFileDialog, AProgramThatCannotStartIsNoDialog) {
    ::setenv("BM_FILE_DIALOG_PATH", (test::makeTempDir("none") / "no such dialog").c_str(), 1);
    DialogRequest request;
    EXPECT_THROW(ProgramFileDialog().run(request), DialogUnavailable);
    EXPECT_EQ(test::failureOf([] { showFileDialog(nullptr, FileDialogOptions{}); }), "Unable to create open dialog.");
    EXPECT_EQ(showDirectoryPicker(nullptr, boost::none), boost::none);
}

TEST(ProgramFileDialog, WithoutADisplayTheOwnProgramIsNotStarted) {
    ::unsetenv("BM_FILE_DIALOG_PATH");
    ::unsetenv("DISPLAY");
    test::LogCapture log;
    EXPECT_TRUE(ProgramFileDialog().run(DialogRequest{}).empty());
    EXPECT_TRUE(log.contains("warning [fsdialogs] There is no display")) << log.text();
    EXPECT_EQ(json(showFileDialog(nullptr, FileDialogOptions{})), json::array()) << "cancelled, not failed";
}

// The thread's run loop and a window of it; the dialog runs on this (the test's) thread.
struct UIThread {
    UIThread() {
        window = bp::createWindow([this](bp::HWND, bp::UINT message, bp::WPARAM wParam, bp::LPARAM) -> bp::LRESULT {
            if (message == bp::WM_APP) {
                messageSawQueuedCall = queuedCallRan.load();
                test::writeFile(fs::path(releaseFile), "go");
            }
            if (message == bp::WM_APP + 1) bp::postQuitMessage(static_cast<int>(wParam));
            return 0;
        });
    }
    ~UIThread() { bp::destroyWindow(window); }

    BW::Winsupport::WinRunLoop loop;
    bp::HWND window = nullptr;
    std::string releaseFile;
    std::atomic<bool> queuedCallRan{false};
    std::optional<bool> messageSawQueuedCall;
};

TEST(ProgramFileDialog, WaitsAsAModalDialogDispatchingWindowMessagesOnly) {
    StandInDialog standIn(R"(["/home/u/picked"])", 0, true);
    UIThread ui;
    ui.releaseFile = (standIn.dir / "release").string();
    unsigned filtered = 0;
    ui.loop.messageFilter = [&filtered](bp::MSG*) -> unsigned {
        ++filtered;
        return 0;
    };
    // From another thread, once the dialog is up: a queued call, then a window message whose
    // handler releases the dialog.
    std::thread other([&] {
        ASSERT_TRUE(test::waitFor([&] { return fs::exists(standIn.dir / "pid"); }));
        ui.loop.poster().post([&] { ui.queuedCallRan = true; });
        bp::postMessage(ui.window, bp::WM_APP, 0, 0);
    });

    EXPECT_EQ(showDirectoryPicker(ui.window, boost::none), std::string("/home/u/picked"));
    other.join();
    ASSERT_TRUE(ui.messageSawQueuedCall.has_value()) << "the window message was dispatched while the dialog was up";
    EXPECT_FALSE(*ui.messageSawQueuedCall) << "queued calls wait until the dialog has closed";
    EXPECT_GE(filtered, 1u) << "messages go through the loop's filter";
    EXPECT_FALSE(ui.queuedCallRan);
    bp::sleepEx(0, true);
    EXPECT_TRUE(ui.queuedCallRan) << "the queued call runs after the dialog";
}

TEST(ProgramFileDialog, TheLoopsEndClosesTheDialogAndEndsTheLoop) {
    StandInDialog standIn(R"(["/home/u/picked"])", 0, true);
    UIThread ui;
    std::thread other([&] {
        ASSERT_TRUE(test::waitFor([&] { return fs::exists(standIn.dir / "pid"); }));
        bp::postMessage(ui.window, bp::WM_APP + 1, 7, 0);
    });
    EXPECT_EQ(showDirectoryPicker(ui.window, boost::none), boost::none);
    other.join();
    EXPECT_TRUE(test::waitFor([&] { return !test::isAlive(standIn.pid()); })) << "the dialog program was ended";
    bp::MSG msg;
    ASSERT_TRUE(bp::peekMessage(&msg, nullptr, 0, 0, bp::PM_REMOVE));
    EXPECT_EQ(msg.message, bp::WM_QUIT) << "posted again for the loop";
    EXPECT_EQ(msg.wParam, 7u);
}

}  // namespace
}  // namespace bw::bm::fsdialogs
