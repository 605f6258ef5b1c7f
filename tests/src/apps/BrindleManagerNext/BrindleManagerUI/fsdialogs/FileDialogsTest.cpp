// The page's dialog options, the dialog each asks for, the dialogs' answers as the page receives
// them (with a scripted dialog), and opening folders in the file manager (with a recording
// launcher).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManagerUI/WebInterfaceUI.h"
#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/FileDialogs.h"
#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/ProgramFileDialog.h"
#include "ScriptedFileDialog.h"
#include "platform/Shell.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bm::fsdialogs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = DialogRequest::Kind;

// One bit for each mode, joined with | in the tables below: kAny | kDirectory | kMultiple is what
// the names "AnyFile", "Directory" and "Multiple" must read as.
constexpr unsigned kAny = modeBit(FileMode::AnyFile);
constexpr unsigned kExisting = modeBit(FileMode::ExistingFile);
constexpr unsigned kDirectory = modeBit(FileMode::Directory);
constexpr unsigned kMultiple = modeBit(FileMode::Multiple);

// A wrong container (text, array, null) or a path that is no string falls back to the defaults:
// AnyFile, Open and an empty path. A wrong value under "fileMode" or "acceptMode" fails instead,
// so a misspelt mode never turns silently into another dialog.
TEST(FileDialogOptions, ReadsThePagesOptionsOverTheDefaults) {
    struct Case {
        const char* name;
        json options;
        unsigned fileMode;
        AcceptMode acceptMode;
        std::string defaultPath;
        // Empty means the options must be read without failure. Otherwise this is the exact
        // failure text, and the row's mode and path columns are mere fillers that nothing
        // compares.
        const char* error;
    };
    // The JSON library reads a brace list as an object when its elements are all pairs led by a
    // string, else as an array. So {{"fileMode", "Directory"}} is an object, while the inner
    // {"Directory", 4} is an array of two elements. A row for a one-element array says json::array
    // to leave no doubt.
    const std::vector<Case> cases = {
        {"one name", {{"fileMode", "Directory"}}, kDirectory, AcceptMode::Open, "", ""},
        {"names combined",
         {{"fileMode", {"AnyFile", "Directory", "Multiple"}}, {"acceptMode", "Open"}},
         kAny | kDirectory | kMultiple,
         AcceptMode::Open,
         "",
         ""},
        {"an empty array is no mode", {{"fileMode", json::array()}}, 0, AcceptMode::Open, "", ""},
        {"save", {{"acceptMode", "Save"}, {"defaultPath", "/tmp/x"}}, kAny, AcceptMode::Save, "/tmp/x", ""},
        {"other members and a path that is no string are ignored",
         {{"defaultPath", 5}, {"title", "T"}},
         kAny,
         AcceptMode::Open,
         "",
         ""},
        {"a text gives the defaults", "Directory", kAny, AcceptMode::Open, "", ""},
        {"an array gives the defaults", json::array({"Directory"}), kAny, AcceptMode::Open, "", ""},
        {"null gives the defaults", nullptr, kAny, AcceptMode::Open, "", ""},
        {"Folder is no mode", {{"fileMode", "Folder"}}, 0, AcceptMode::Open, "", "Unknown FileMode value."},
        {"names are case-sensitive", {{"fileMode", "directory"}}, 0, AcceptMode::Open, "", "Unknown FileMode value."},
        {"a number is no mode", {{"fileMode", 4}}, 0, AcceptMode::Open, "", "Unknown FileMode value."},
        {"a non-string element", {{"fileMode", {"Directory", 4}}}, 0, AcceptMode::Open, "", "Unknown FileMode value."},
        {"open in lower case", {{"acceptMode", "open"}}, 0, AcceptMode::Open, "", "Invalid accept mode."},
        {"accept mode as a number", {{"acceptMode", 1}}, 0, AcceptMode::Open, "", "Invalid accept mode."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        if (*row.error != 0) {
            // failureOf gives the text "no failure" when nothing is thrown, so bad options that
            // are accepted show up here as a mismatch.
            EXPECT_EQ(test::failureOf([&] { readFileDialogOptions(row.options); }), row.error);
            continue;
        }
        const FileDialogOptions options = readFileDialogOptions(row.options);
        EXPECT_EQ(options.fileMode, row.fileMode);
        EXPECT_EQ(options.acceptMode, row.acceptMode);
        EXPECT_EQ(options.defaultPath, row.defaultPath);
    }
}

// Takes each combination of modes through both steps, options to request and request to program
// arguments. Directory alone asks for a folder dialog, even when saving. Directory beside a file
// mode mixes the two when opening and is dropped when saving. No mode at all behaves like AnyFile.
TEST(FileDialogOptions, AskForTheDialogTheModesDescribe) {
    struct Case {
        const char* name;
        unsigned fileMode;
        AcceptMode accept;
        Kind kind;
        bool multiple;
        bool fileMustExist;
        bool mixed;
        // Compared as a whole list, so the order counts too: the mode first, then --multiple,
        // --mixed and --any-file.
        std::vector<std::string> arguments;
    };
    // An existing file is the dialog program's unmarked case: an open dialog gets --any-file when
    // fileMustExist is false, and nothing when it is true. Save and folder requests also have
    // fileMustExist false, yet carry no such flag.
    const std::vector<Case> cases = {
        {"the defaults: one file that need not exist",
         kAny,
         AcceptMode::Open,
         Kind::Open,
         false,
         false,
         false,
         {"--mode=open", "--any-file"}},
        {"an existing file", kExisting, AcceptMode::Open, Kind::Open, false, true, false, {"--mode=open"}},
        {"AnyFile wins over ExistingFile",
         kAny | kExisting,
         AcceptMode::Open,
         Kind::Open,
         false,
         false,
         false,
         {"--mode=open", "--any-file"}},
        {"folders", kDirectory, AcceptMode::Open, Kind::Directory, false, false, false, {"--mode=directory"}},
        {"several folders",
         kDirectory | kMultiple,
         AcceptMode::Open,
         Kind::Directory,
         true,
         false,
         false,
         {"--mode=directory", "--multiple"}},
        {"files and folders",
         kAny | kDirectory | kMultiple,
         AcceptMode::Open,
         Kind::Open,
         true,
         false,
         true,
         {"--mode=open", "--multiple", "--mixed", "--any-file"}},
        {"existing files and folders",
         kExisting | kDirectory,
         AcceptMode::Open,
         Kind::Open,
         false,
         true,
         true,
         {"--mode=open", "--mixed"}},
        {"no mixing when saving",
         kAny | kDirectory,
         AcceptMode::Save,
         Kind::Save,
         false,
         false,
         false,
         {"--mode=save"}},
        {"a folder to save in",
         kDirectory,
         AcceptMode::Save,
         Kind::Directory,
         false,
         false,
         false,
         {"--mode=directory"}},
        {"no mode at all", 0, AcceptMode::Open, Kind::Open, false, false, false, {"--mode=open", "--any-file"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        FileDialogOptions options;
        options.fileMode = row.fileMode;
        options.acceptMode = row.accept;
        // The default path stays empty and the second argument is 0, which is why no row expects
        // --start or --parent.
        const DialogRequest request = makeDialogRequest(options, 0);
        EXPECT_EQ(request.kind, row.kind);
        EXPECT_EQ(request.multiple, row.multiple);
        EXPECT_EQ(request.fileMustExist, row.fileMustExist);
        EXPECT_EQ(request.mixed, row.mixed);
        EXPECT_EQ(dialogProgramArguments(request), row.arguments);
    }
    // Filled in by hand to cover the two arguments that the rows leave out.
    DialogRequest placed;
    placed.kind = Kind::Save;
    placed.startFolder = "/home/u/My Files";
    placed.parentWindow = 4194311;
    // The folder's space needs no quoting, because each argument is a list element of its own and
    // not part of a shell line. The window number is written in decimal.
    EXPECT_EQ(dialogProgramArguments(placed),
              (std::vector<std::string>{"--mode=save", "--start=/home/u/My Files", "--parent=4194311"}));
}

// A folder with two files and a folder, and a dialog that answers from a script.
class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        // Canonical, because the tests compare start folders and answers with paths built from
        // root; a link within the temporary folder's path would make equal folders look different.
        root = fs::weakly_canonical(test::makeTempDir("chosen"));
        test::writeFile(root / "a.txt", "a");
        test::writeFile(root / "b.txt", "b");
        fs::create_directory(root / "sub");
    }

    test::ScriptedDialogs scripted;
    // Refers to the object that scripted points to. Members are initialised in the order of their
    // declaration, so scripted has to stay above this line.
    test::ScriptedFileDialog& dialog = *scripted.dialog;
    fs::path root;
};

// Answers are queued up front and used in order, one per dialog, while requests grows in the same
// order: requests[1] belongs to the second answer. The types in the results are not part of the
// script; they have to be worked out from the chosen paths.
TEST_F(Dialogs, GiveEachChosenItemWithItsType) {
    // A mixed choice of two files and a folder; then two folders; then a new name to save under.
    dialog.answer({{root / "a.txt", root / "b.txt", root / "sub"}});
    dialog.answer({{root / "sub", root}});
    // Nothing exists under this name, as is usual when saving, and the result must still call it a
    // "file".
    dialog.answer({{root / "new name.txt"}});

    WebInterfaceUIImpl page(nullptr);
    const json mixed = page.showFileDialog({{"fileMode", {"AnyFile", "Directory", "Multiple"}}});
    // The array's order matters in this comparison, the order of members within an object does
    // not. The paths are pasted in unescaped, which relies on the temporary folder's name having
    // no quote or backslash.
    EXPECT_EQ(mixed, json::parse(R"([{"path":")" + (root / "a.txt").string() + R"(","type":"file"},{"path":")" +
                                 (root / "b.txt").string() + R"(","type":"file"},{"path":")" + (root / "sub").string() +
                                 R"(","type":"directory"}])"));
    ASSERT_EQ(dialog.requests.size(), 1u);
    EXPECT_TRUE(dialog.requests[0].mixed);
    EXPECT_EQ(dialog.requests[0].parentWindow, 0u) << "no window, no owner";

    // Calls the function below the page directly, so that the items can be checked as paths and
    // file types before they become JSON.
    const auto folders = showFileDialog(nullptr, readFileDialogOptions({{"fileMode", {"Directory", "Multiple"}}}));
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].type, fs::file_type::directory);
    EXPECT_EQ(folders[1].path, root);
    EXPECT_EQ(dialog.requests[1].kind, Kind::Directory);

    const auto saved = showFileDialog(nullptr, readFileDialogOptions({{"acceptMode", "Save"}}));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(json(saved[0]), json({{"path", (root / "new name.txt").string()}, {"type", "file"}}));
}

// An empty list of paths stands for a cancelled dialog, unlike std::nullopt, which stands for a
// dialog that could not be made. Cancelling is no failure: the folder picker gives none and the
// file dialog gives [].
TEST_F(Dialogs, CancellingGivesNullOrAnEmptyList) {
    dialog.answer(test::ScriptedFileDialog::Paths{});
    dialog.answer(test::ScriptedFileDialog::Paths{});
    WebInterfaceUIImpl page(nullptr);
    EXPECT_EQ(page.showDirectoryPicker(std::string(root)), boost::none);
    EXPECT_EQ(json(page.showFileDialog(json::object())), json::array());
    ASSERT_EQ(dialog.requests.size(), 2u);
    EXPECT_EQ(dialog.requests[0].kind, Kind::Directory);
    EXPECT_EQ(dialog.requests[0].startFolder, root);
}

// The three answers are used by the three calls in turn. A dialog that cannot be made gives none
// here, where showFileDialog fails with a message, and two folders give none instead of the first
// of them.
TEST_F(Dialogs, TheFolderPickerGivesOneFolderOrNothing) {
    dialog.answer({{root / "sub"}});
    dialog.answer(std::nullopt);
    dialog.answer({{root / "sub", root}});
    WebInterfaceUIImpl page(nullptr);
    EXPECT_EQ(page.showDirectoryPicker(boost::none), (root / "sub").string());
    EXPECT_EQ(dialog.requests[0].startFolder, std::nullopt);
    EXPECT_EQ(page.showDirectoryPicker(boost::none), boost::none) << "a dialog that cannot be made";
    EXPECT_EQ(page.showDirectoryPicker(boost::none), boost::none) << "two folders where one was asked for";
}

TEST_F(Dialogs, StartInTheFolderThePathNames) {
    struct Case {
        const char* name;
        std::string defaultPath;
        std::optional<fs::path> start;
    };
    // The search for a folder goes up one level at most: for root/missing/x.txt the parent
    // "missing" does not exist either, and root is not tried in its place. A relative path is not
    // resolved against the working directory.
    const std::vector<Case> cases = {
        {"a folder", root.string(), root},
        {"a file: its folder", (root / "a.txt").string(), root},
        {"a missing path: the dialog's own", (root / "missing" / "x.txt").string(), std::nullopt},
        {"a relative path: the dialog's own", "sub", std::nullopt},
        {"no path", "", std::nullopt},
    };
    WebInterfaceUIImpl page(nullptr);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The page and the dialog are shared by the rows, so earlier requests must go, or the
        // count below would be 2 on the second row and requests[0] would still be the first row's.
        dialog.requests.clear();
        page.showFileDialog({{"defaultPath", row.defaultPath}});
        ASSERT_EQ(dialog.requests.size(), 1u);
        EXPECT_EQ(dialog.requests[0].startFolder, row.start);
    }
}

// Options are read before a dialog is asked for, so a bad value leaves requests empty. Once the
// options are good, the failure text names the kind of dialog that could not be made.
TEST_F(Dialogs, FailBeforeAnyDialogOnBadOptionsAndWhenNoDialogCanBeMade) {
    WebInterfaceUIImpl page(nullptr);
    EXPECT_EQ(test::failureOf([&] { page.showFileDialog({{"fileMode", "Folder"}}); }), "Unknown FileMode value.");
    EXPECT_EQ(test::failureOf([&] { page.showFileDialog({{"acceptMode", "open"}}); }), "Invalid accept mode.");
    EXPECT_TRUE(dialog.requests.empty()) << "no dialog for bad options";

    // One for each of the two calls below, open and then save.
    dialog.answer(std::nullopt);
    dialog.answer(std::nullopt);
    EXPECT_EQ(test::failureOf([&] { page.showFileDialog(json::object()); }), "Unable to create open dialog.");
    EXPECT_EQ(test::failureOf([&] { page.showFileDialog({{"acceptMode", "Save"}}); }), "Unable to create save dialog.");
}

TEST(WebInterfaceUIImplTest, SampleMethodReversesTheText) {
    WebInterfaceUIImpl page(nullptr);
    EXPECT_EQ(page.sampleMethod("abc"), "cba");
}

// The launcher's targets, restored to xdg-open when the test ends.
class RecordingLauncher {
public:
    // The result is what each launch reports back: 0 counts as started, while another value such
    // as 2 lets a test play a file manager that does not start.
    explicit RecordingLauncher(platform::DWORD result = 0) {
        // The installed function keeps a pointer to this object, so the recorder has to stay where
        // it is until its destructor takes the function out again.
        platform::setShellLauncher([this, result](const std::string& verb, const std::string& target) {
            launched.push_back(verb + " " + target);
            return result;
        });
    }
    // Without this, a later launch would write into a recorder that no longer exists.
    ~RecordingLauncher() { platform::setShellLauncher(nullptr); }
    std::vector<std::string> launched;
};

// The path is resolved first, then a file is replaced by its folder, and the result is escaped
// into a file address. For example, root/My Docs 100%/../other/ becomes root/other, with neither
// the dots nor the final slash left in the address.
TEST(OpenFilesystemBrowser, OpensTheFolderOfACanonicalAbsolutePathOnly) {
    const fs::path root = fs::weakly_canonical(test::makeTempDir("shell"));
    fs::create_directories(root / "My Docs 100%");
    fs::create_directories(root / "other");
    test::writeFile(root / "other" / "file.txt", "x");
    // Leads to "other", so the row for the link must launch the address of "other" and not one
    // that ends in "link".
    fs::create_directory_symlink(root / "other", root / "link");
    // Made by the same function that the rows are meant to exercise, so they prove just the part
    // after the root. The check after the loop pins the start of the address.
    const std::string uriRoot = fileUri(root);

    struct Case {
        const char* name;
        std::string path;
        std::string launched;  // empty: refused
    };
    // A missing last name is tolerated when its folder exists: other/gone.txt opens "other". With
    // none/gone.txt the folder is missing too, and the path is refused instead of opening root.
    // The refused rows from "a relative path" on do not start with a slash.
    const std::vector<Case> cases = {
        {"a folder", root.string() + "/other", uriRoot + "/other"},
        {"a file opens its folder", (root / "other" / "file.txt").string(), uriRoot + "/other"},
        {"a missing file in a folder opens the folder", (root / "other" / "gone.txt").string(), uriRoot + "/other"},
        {"dot-dot is resolved", root.string() + "/My Docs 100%/../other/", uriRoot + "/other"},
        {"a link is resolved", (root / "link").string(), uriRoot + "/other"},
        {"reserved bytes are escaped", (root / "My Docs 100%").string(), uriRoot + "/My%20Docs%20100%25"},
        {"a missing path in a missing folder", (root / "none" / "gone.txt").string(), ""},
        {"a relative path", "other/file.txt", ""},
        {"a leading backslash", "\\\\server\\share", ""},
        {"a scheme", "x://evil", ""},
        {"a file address", "file:///etc", ""},
        {"a drive letter", "C:\\Users", ""},
        {"an option-like path", "-v", ""},
        {"empty", "", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // New for each row, so launched holds this row's launch alone, and in place before the
        // page is asked to open anything.
        RecordingLauncher launcher;
        test::LogCapture log;
        WebInterfaceUIImpl page(nullptr);
        // The page answers with a future. Calling get() inside failureOf waits for it and catches
        // a failure whether it is thrown by the call itself or carried by the future.
        const std::string failure =
            test::failureOf([&] { EXPECT_TRUE(page.openFilesystemBrowser(std::string(row.path)).get()); });
        if (row.launched.empty()) {
            EXPECT_NE(failure.find("cannot be opened"), std::string::npos) << failure;
            // A refused path must not reach the launcher at all; a launch followed by a failure
            // would not be enough.
            EXPECT_TRUE(launcher.launched.empty());
            EXPECT_TRUE(log.contains("warning [fsdialogs] Not opening")) << log.text();
        } else {
            EXPECT_EQ(failure, "no failure");
            EXPECT_EQ(launcher.launched, std::vector<std::string>{"open " + row.launched});
        }
    }
    // Two slashes, an empty host and then the absolute path, hence three slashes in a row.
    EXPECT_EQ(uriRoot.rfind("file:///", 0), 0u) << uriRoot;
}

TEST(OpenFilesystemBrowser, FailsInWordsWhenTheFileManagerCannotStart) {
    RecordingLauncher launcher(2);
    test::LogCapture log;
    WebInterfaceUIImpl page(nullptr);
    const std::string failure = test::failureOf([&] { page.openFilesystemBrowser(test::sandbox().string()).get(); });
    EXPECT_NE(failure.find("No file manager opened the folder"), std::string::npos) << failure;
    // One attempt and no second try after the failure.
    EXPECT_EQ(launcher.launched.size(), 1u);
    EXPECT_TRUE(log.contains("warning [fsdialogs] The file manager could not open")) << log.text();
}

// An opener's end is the answer, however late: one that fails after some seconds, or one that hangs
// and is ended at last, gives the page the cause in words (and the log), never "opened"; while it
// runs there is no answer. Real xdg-open scripts on PATH.
TEST(OpenFilesystemBrowser, AnswersWithTheOpenersEndHoweverLate) {
    // No recorder is installed in this test: the launcher really starts the xdg-open script found
    // through PATH.
    struct Case {
        const char* name;
        // Shell text that the script runs after it has written down its process number.
        const char* then;
        bool killed;  // hangs until the test ends it
        const char* cause;
    };
    // The exec lets sleep take over the shell's process number, so the signal sent below ends
    // sleep itself and leaves no child behind. Code 137 is 128 plus 9, the number of SIGKILL.
    const Case cases[] = {
        {"fails after five seconds", "sleep 5; exit 4", false, "xdg-open ended with code 4"},
        {"hangs", "exec sleep 600", true, "xdg-open ended with code 137"},
    };
    const char* const savedPath = std::getenv("PATH");
    // Copied before PATH is changed, since setenv may make the text returned by getenv invalid.
    const std::string oldPath = savedPath ? savedPath : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each row, so that the process number left by the previous script cannot end
        // the wait below too early. It goes first in PATH to win over an installed xdg-open, and
        // the system folders stay behind it because the script needs sleep.
        const fs::path bin = test::makeTempDir("bin");
        const fs::path pidFile = bin / "pid";
        test::writeFile(bin / "xdg-open", "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\n" + c.then + "\n");
        // Without the right to execute, the script would be passed over in the search through
        // PATH.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        test::LogCapture log;
        WebInterfaceUIImpl page(nullptr);
        boost::future<bool> opened = page.openFilesystemBrowser(test::sandbox().string());
        // The shell creates the file before echo writes to it, so a file that merely exists may
        // still be empty.
        ASSERT_TRUE(test::waitFor([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }));
        if (c.killed) {
            EXPECT_EQ(opened.wait_for(boost::chrono::seconds(5)), boost::future_status::timeout)
                << "an opener still running is not taken for one that opened the folder";
            std::ifstream in(pidFile);
            int pid = 0;
            // A number of 0 would make kill signal the test's own process group, so the value is
            // checked before it is used.
            ASSERT_TRUE(in >> pid && pid > 0);
            ::kill(pid, SIGKILL);
        }
        // Well above the five seconds of the first row; the bound is there so that an answer that
        // never comes fails the test instead of hanging it.
        ASSERT_EQ(opened.wait_for(boost::chrono::seconds(60)), boost::future_status::ready);
        const std::string failure = test::failureOf([&] { opened.get(); });
        EXPECT_NE(failure.find(c.cause), std::string::npos) << failure;
        // The message must name the folder in its resolved form, not as the caller spelt it.
        EXPECT_NE(failure.find(fs::weakly_canonical(test::sandbox()).string()), std::string::npos) << failure;
        EXPECT_TRUE(log.contains(c.cause)) << log.text();
    }
    ::setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace bw::bm::fsdialogs
