/*
 * Tests message boxes and the opening of targets without a desktop. Small shell scripts named
 * xdg-open stand on PATH in place of the real one and leave their arguments or process id in
 * files, which the tests poll. Hooks for message boxes and for the launcher replace the outside
 * world where no process is wanted. Hooks, PATH and the last error are state of the whole process,
 * so the tests set what they need and remove their hooks.
 */
#include "platform/Shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Win32Error.h"
#include "support/TestSupport.h"

namespace bp = bw::platform;

namespace {

// A folder holding only an `xdg-open` that appends its arguments, one per line, to `record`.
std::filesystem::path recordingOpener(const std::filesystem::path& record) {
    // The closing "end" line shows that the script has finished and how many arguments it got: a
    // target split in two would give an extra line before it.
    auto bin = bw::test::makeTempDir("bin");
    auto script = bin / "xdg-open";
    bw::test::writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + record.string() +
                                    "'\nprintf 'end\\n' >> '" + record.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    return bin;
}

// Compares the whole file, so a half-written record is not yet a match and can be polled again. A
// missing file reads as empty.
bool fileHolds(const std::filesystem::path& p, const std::string& text) {
    std::ifstream in(p);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all == text;
}

}  // namespace

TEST(Shell, MessageBoxWritesToStandardErrorAndTheHookAndReturnsAtOnce) {
    std::vector<bp::MessageBoxRecord> seen;
    bp::setMessageBoxHook([&](const bp::MessageBoxRecord& r) { seen.push_back(r); });
    testing::internal::CaptureStderr();
    int result = bp::messageBox(nullptr, "An error occurred in Brindle Manager (tray agent): disk full",
                                "Brindle Manager", bp::MB_OK | bp::MB_ICONWARNING);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, bp::IDOK);
    EXPECT_EQ(err, "Brindle Manager: An error occurred in Brindle Manager (tray agent): disk full\n");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].caption, "Brindle Manager");
    EXPECT_EQ(seen[0].text, "An error occurred in Brindle Manager (tray agent): disk full");
    // MB_OK is 0, so only the icon flag is left in the type.
    EXPECT_EQ(seen[0].type, bp::MB_ICONWARNING);
    // The hook holds a reference to `seen` and must be gone before that vector is. The next box
    // must then leave the count at 1.
    bp::setMessageBoxHook({});
    testing::internal::CaptureStderr();
    // Null text and caption count as empty, which leaves only the separator and the line end.
    EXPECT_EQ(bp::messageBox(nullptr, nullptr, nullptr, bp::MB_OK), bp::IDOK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ": \n");
    EXPECT_EQ(seen.size(), 1u);
    // Nobody could answer a question: it counts as No.
    testing::internal::CaptureStderr();
    EXPECT_EQ(bp::messageBox(nullptr, "Set it aside?", "Brindle Manager", bp::MB_YESNO | bp::MB_ICONWARNING), bp::IDNO);
    testing::internal::GetCapturedStderr();
}

TEST(Shell, OpenStartsXdgOpenWithTheTargetAsItsOnlyArgument) {
    auto record = bw::test::makeTempDir("rec") / "args";
    auto bin = recordingOpener(record);
    // An empty element (the current folder) and a missing folder come first and are passed over.
    std::string path = ":/nonexistent-bin:" + bin.string();
    ::setenv("PATH", path.c_str(), 1);
    // A shell would split this target at the space, the semicolon and the ampersand, and would run
    // the part in $(...). Arriving as one unchanged line proves that no shell sees it.
    const std::string target = "https://example.invalid/a b;$(touch x)&c=\"1\"";
    ASSERT_TRUE(bp::shellExecute("open", target));
    ASSERT_TRUE(bw::test::waitFor([&] { return fileHolds(record, target + "\nend\n"); }));
    // The script appends, so the old record would spoil the next comparison.
    std::filesystem::remove(record);
    // A null verb means the same as "open".
    ASSERT_TRUE(bp::shellExecute(nullptr, "/home/user/Documents/report.pdf"));
    ASSERT_TRUE(bw::test::waitFor([&] { return fileHolds(record, "/home/user/Documents/report.pdf\nend\n"); }));
}

// xdg-open's end is the call's answer: one that fails (no file manager on this machine) is told;
// one that hands over and ends, or still runs at the bound (it shows the folder itself), started it.
TEST(Shell, OpenAnswersWithHowXdgOpenEnded) {
    struct Case {
        const char* name;
        // Last line of the fake script, deciding how it ends. The sleeping case uses `exec`, so
        // the process id already written stays that of the sleeper, and an absolute path, as PATH
        // holds only the script's folder.
        const char* then;
        bool started;
    };
    const Case cases[] = {
        {"no handler on this machine", "exit 3", false},
        {"handed over to a running file manager", "exit 0", true},
        {"still running", "exec /bin/sleep 300", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bin = bw::test::makeTempDir("bin");
        const auto pidFile = bin / "pid";
        bw::test::writeFile(bin / "xdg-open", "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\n" + c.then + "\n");
        ::chmod((bin / "xdg-open").c_str(), 0755);
        ::setenv("PATH", bin.c_str(), 1);
        // Cleared first, so that the 0 expected after a success cannot be a leftover and a failure
        // must set its own code.
        bp::setLastError(0);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(bp::shellExecute("open", "/tmp"), c.started);
        // Far below the 300 seconds of the sleeping script: the call has to give up waiting and
        // count a program that still runs as started.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(bp::getLastError(), c.started ? 0u : bp::ERROR_GEN_FAILURE);
        ASSERT_TRUE(bw::test::waitFor([&] { return std::filesystem::exists(pidFile); }));
        std::ifstream in(pidFile);
        int pid = 0;
        // Ends the sleeper, which would otherwise outlive the test by minutes.
        if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
}

TEST(Shell, RefusedTargetsAndMissingOpenerStartNothing) {
    auto record = bw::test::makeTempDir("rec") / "args";
    auto bin = recordingOpener(record);
    ::setenv("PATH", bin.c_str(), 1);
    std::vector<std::string> launched;
    struct Case {
        const char* verb;
        std::string target;
        bp::DWORD error;
    };
    const Case cases[] = {
        {"open", "", bp::ERROR_INVALID_PARAMETER},
        {"open", "--help", bp::ERROR_INVALID_PARAMETER},
        {"open", "-a", bp::ERROR_INVALID_PARAMETER},
        {"open", std::string("https://a\0b", 11), bp::ERROR_INVALID_PARAMETER},
        {"print", "/tmp/x", bp::ERROR_NOT_SUPPORTED},
    };
    // The first pass has the recording xdg-open on PATH, the second an injected launcher. The same
    // refusals in both show that the checks come before either is reached.
    for (int injected = 0; injected < 2; ++injected) {
        if (injected)
            bp::setShellLauncher([&](const std::string&, const std::string& t) -> bp::DWORD {
                launched.push_back(t);
                return 0;
            });
        for (const auto& c : cases) {
            bp::setLastError(0);
            EXPECT_FALSE(bp::shellExecute(c.verb, c.target)) << c.target;
            EXPECT_EQ(bp::getLastError(), c.error) << c.target;
        }
    }
    // Still empty although the launcher was in place for the whole second pass.
    EXPECT_TRUE(launched.empty());
    // The injected launcher replaces xdg-open, and its failure is the call's.
    EXPECT_TRUE(bp::shellExecute("open", "https://example.invalid/"));
    EXPECT_EQ(launched, std::vector<std::string>{"https://example.invalid/"});
    bp::setShellLauncher([](const std::string&, const std::string&) -> bp::DWORD { return bp::ERROR_ACCESS_DENIED; });
    EXPECT_FALSE(bp::shellExecute("open", "https://example.invalid/"));
    EXPECT_EQ(bp::getLastError(), bp::ERROR_ACCESS_DENIED);
    // Without this, the launcher would keep answering and the PATH search below would not be
    // reached.
    bp::setShellLauncher({});

    // No xdg-open anywhere on PATH.
    ::setenv("PATH", bw::test::makeTempDir("empty").c_str(), 1);
    EXPECT_FALSE(bp::shellExecute("open", "https://example.invalid/"));
    EXPECT_EQ(bp::getLastError(), bp::ERROR_FILE_NOT_FOUND);
    ::unsetenv("PATH");
    // With PATH unset there is no built-in list of folders to fall back on; the answer is the same
    // as for an empty folder.
    EXPECT_FALSE(bp::shellExecute("open", "https://example.invalid/"));
    EXPECT_EQ(bp::getLastError(), bp::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(record)) << "the recording opener was never started";
}

// Without waiting: what cannot start is answered at once, in words.
TEST(Shell, OpenWithoutWaitingAnswersAtOnceWhenNothingCanStart) {
    // The callback fills this without a lock, and the size is checked straight after the calls.
    // Both answers must therefore arrive before `shellExecuteAsync` returns.
    std::vector<bp::ShellOpenEnd> ends;
    const auto record = [&](const bp::ShellOpenEnd& end) { ends.push_back(end); };
    ::setenv("PATH", bw::test::makeTempDir("empty").c_str(), 1);
    bp::shellExecuteAsync("open", "/tmp", record);
    bp::shellExecuteAsync("open", "-v", record);
    ::unsetenv("PATH");
    ASSERT_EQ(ends.size(), 2u);
    // The answers come in the order of the calls: first the missing program, then the target that
    // looks like an option.
    EXPECT_EQ(ends[0].error, bp::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ends[0].cause, "no xdg-open was found on PATH");
    EXPECT_EQ(ends[1].error, bp::ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ends[1].cause.empty());
}
