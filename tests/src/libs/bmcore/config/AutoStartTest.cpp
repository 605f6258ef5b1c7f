/*
 * Checks AutoStart and the warning message box against real files, log lines and processes inside
 * a sandbox folder. A test plants desktop entries in the sandboxed autostart folder, calls
 * AutoStart, then compares the returned state, the files left on disk and the captured log lines.
 * Two tables drive the many states an entry can be in, and three tests also go through real
 * processes: one lets gio launch an entry, two run a copy of this test program that reports back
 * through a file. The tests change process-wide state such as the umask, PATH and standard error,
 * so the order of setting, calling and putting back matters.
 */
#include "bmcore/config/AutoStartWin.h"

#include "platform/MessageQueue.h"
#include "platform/Process.h"

#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace bw::bm {
namespace {

fs::path autostartFolder() { return bw::test::sandbox() / "home/.config/autostart"; }
// EnablingWritesTheEntryOfTheRunningProgram asserts that AutoStart::shortcutPath() is this same
// path. The tests that plant the file themselves rely on that, since an entry under another name
// is judged by different rules.
fs::path ourEntry() { return autostartFolder() / "Brindle Manager.desktop"; }

// The exec text goes in verbatim, so callers add their own quotes and arguments: entryFor("tool
// --x") yields the line Exec=tool --x. Name is Other in each such entry, so when one is still
// taken to start this program, the match cannot come from the name.
std::string entryFor(const std::string& exec, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=Other\nExec=" + exec + "\n" + extra;
}

// Uses lstat, so a symbolic link is judged itself and not followed. The mask keeps the permission,
// set-id and sticky bits and drops the file type. If lstat fails, the expectation is recorded and
// the zeroed struct makes the result 0.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A file replaced by a rename gets another inode even when its text is the same, so comparing
// inodes shows a rewrite that comparing contents would not.
ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

// Fills the running program's path into the stored entry text. The 9 is the length of the marker.
// Each search starts again from the beginning, so the program path must not contain the marker
// itself, or the loop would not end.
std::string golden(const fs::path& program) {
    std::string text = bw::test::readFile(fs::path(BM_TEST_DATA_DIR) / "autostart/entry.desktop");
    for (auto at = text.find("@PROGRAM@"); at != std::string::npos; at = text.find("@PROGRAM@"))
        text.replace(at, 9, program.string());
    return text;
}

// Keeps the log order and returns the lines that start with one of the given severities. The list
// is not a threshold: a caller who wants warnings and errors names both. The space added to the
// severity makes the match a whole word, so "warning" matches "warning [config] x" but not a
// longer word that begins the same way.
std::vector<std::string> atOrAbove(const bw::test::LogCapture& log, const std::vector<std::string>& severities) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        for (const auto& s : severities)
            if (line.rfind(s + " ", 0) == 0) out.push_back(line);
    return out;
}

TEST(AutoStart, EnablingWritesTheEntryOfTheRunningProgram) {
    const fs::path self = bw::test::selfExe();
    // The golden text holds the path as it stands; a build path needing quotes would need it escaped.
    ASSERT_EQ(self.string().find_first_of("\"`$\\%="), std::string::npos) << self;
    // The folder must not exist yet, because its mode is checked below and has to be the one
    // setAutoStart gives it, not one left by some earlier step.
    ASSERT_FALSE(fs::exists(autostartFolder()));
    EXPECT_EQ(AutoStart::shortcutPath(), ourEntry());

    ::umask(022);
    bw::test::LogCapture log;
    EXPECT_TRUE(AutoStart::setAutoStart(true));
    EXPECT_EQ(bw::test::readFile(ourEntry()), golden(self));
    EXPECT_EQ(modeOf(ourEntry()), 0644u);
    // With the umask at 022 a folder requested with 0777 would come out as 0755, so 0700 can only
    // come from a narrower mode being asked for. The entry's 0644 is what the same umask leaves of
    // 0666.
    EXPECT_EQ(modeOf(autostartFolder()), 0700u);
    EXPECT_EQ(bw::test::snapshot(autostartFolder()).size(), 1u) << "no temporary file left behind";
    EXPECT_EQ(AutoStart::readShortcutTarget(ourEntry()), self);
    EXPECT_TRUE(AutoStart::isAutoStarting());
    EXPECT_EQ(atOrAbove(log, {"info", "warning", "error"}),
              std::vector<std::string>{"info [config] Autostart enabled"});
}

// A stand-in program at a path that needs every kind of quoting, started the way a desktop session
// starts autostart entries.
TEST(AutoStart, ALauncherStartsTheEntryWithExactlyItsPathAndArgument) {
    // The path mixes both kinds of quotes, a dollar, backquotes, a backslash, a hash, spaces and
    // UTF-8 letters, so a slip in the escaping of the Exec line gives a different path or a failed
    // launch.
    const fs::path folder =
        bw::test::makeTempDir("launch") / "it's a \"quoted\" $HOME `x` back\\slash #hash caf\xc3\xa9 \xe6\x97\xa5";
    fs::create_directories(folder);
    const fs::path script = folder / "stand-in $1 'prog'";
    const fs::path out = bw::test::sandbox() / "launched.txt";
    // The script writes its own path and then its arguments, one per line, to a .part file and
    // renames that. The rename makes the output appear complete, so waiting for the file to exist
    // is enough and no half-written text is read. The output path stands in single quotes within
    // the script, so the sandbox path must not contain one.
    bw::test::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out.string() + ".part'\nmv '" +
                                    out.string() + ".part' '" + out.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    const fs::path entry = bw::test::sandbox() / "launch me.desktop";
    AutoStart::createShortcut(entry, script, "--autostart");
    EXPECT_EQ(AutoStart::readShortcutTarget(entry), script);

    std::string output;
    // The launcher can return before the started program has done its work, so a zero exit code
    // only says that the launch was accepted. The wait below is what proves that the program ran.
    ASSERT_EQ(bw::test::runTool({"gio", "launch", entry.string()}, &output), 0) << output;
    ASSERT_TRUE(bw::test::waitFor([&] { return fs::exists(out); })) << "the stand-in never ran";
    // For a script with a #! line the system hands the script's path to the shell, which shows it
    // as $0. The first line is therefore the path as the launcher decoded it from the entry, and
    // the second shows that exactly one argument followed.
    EXPECT_EQ(bw::test::readFile(out), script.string() + "\n--autostart\n");
}

// One row of the repair table. The loop empties the autostart folder, runs arrange, starts
// capturing the log, runs act once and compares its return value, then checks the log and the
// files. Lines logged while arranging therefore do not belong in warningsAndErrors.
struct CheckCase {
    const char* name;
    std::function<void()> arrange;
    std::function<bool()> act;
    bool result;
    std::vector<std::string> warningsAndErrors;  // exact, in order
    std::vector<fs::path> present;
    std::vector<fs::path> absent;
};

// Pins down who may stay in the folder. Our own entry has to lead to this program or it is
// deleted; any other .desktop entry that leads to this program is deleted too; entries for other
// programs are left alone. The returned value is about our own entry only.
TEST(AutoStart, TheCheckRepairsTheAutostartFolder) {
    const fs::path self = bw::test::selfExe();
    const fs::path other = bw::test::sandbox() / "other-program";
    bw::test::writeFile(other, "#!/bin/sh\n");
    fs::permissions(other, fs::perms::owner_all);
    // The link's path text differs from the program's path, so a match needs the link to be
    // resolved.
    const fs::path symlinked = bw::test::sandbox() / "link to us";
    fs::create_symlink(self, symlinked);
    const fs::path folder = autostartFolder();
    const fs::path second = folder / "second.desktop";
    const fs::path foreign = folder / "foreign.desktop";
    const fs::path notAnEntry = folder / "notes.txt";
    const fs::path folderEntry = folder / "folder.desktop";
    const fs::path broken = folder / "broken.desktop";
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // the setenv calls below.
    const std::string pathVar = std::getenv("PATH") ? std::getenv("PATH") : "";
    auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
    auto write = [](const fs::path& p, const std::string& text) { bw::test::writeFile(p, text); };
    // Writes our entry through createShortcut and not setAutoStart, so that preparing a case does
    // not run the very check the case is about.
    auto enable = [&] { AutoStart::createShortcut(ourEntry(), self, "--autostart"); };
    // Only the start of the message. Each case appends the exception text it expects, which tells
    // an entry that cannot be parsed from one whose program cannot be found.
    const std::string readErrorOurs = "warning [config] Exception while reading " + ourEntry().string() + ": ";
    const std::string wrongOurs = "warning [config] Shortcut " + ourEntry().string() +
                                  " does not point to the current executable as it should. Deleting it";
    const std::string secondGoes = "warning [config] Shortcut " + second.string() +
                                   " points to the current executable while it should not. Deleting it.";

    // An unreadable entry is treated according to whose place it is in. Ours gives two warnings,
    // the read error and then the deletion, because an entry without a target does not point to
    // this program. A broken foreign entry gives the read error alone and stays. In the disabling
    // cases false is the expected result of success, as setAutoStart returns the state that holds
    // afterwards.
    const CheckCase cases[] = {
        {"disable when there is nothing",
         [] {},
         [] { return AutoStart::setAutoStart(false); },
         false,
         {"warning [config] Disabling autostart was requested but it was already disabled"},
         {},
         {ourEntry()}},
        {"disable", enable, [] { return AutoStart::setAutoStart(false); }, false, {}, {}, {ourEntry()}},
        {"ours for another program",
         [&] { write(ourEntry(), entryFor(quoted(other) + " --autostart")); },
         AutoStart::isAutoStarting,
         false,
         {wrongOurs},
         {},
         {ourEntry()}},
        {"ours unreadable",
         [&] { write(ourEntry(), "garbage\n"); },
         AutoStart::isAutoStarting,
         false,
         {readErrorOurs + "Could not read the shortcut file", wrongOurs},
         {},
         {ourEntry()}},
        {"ours, edited with CR LF line ends, still starts and stays",
         [&] {
             // The group header is followed by a space and each line ends in CR LF. The entry must
             // still count as ours with no warning, so neither the space nor the CR may end up in
             // the parsed header or program.
             write(ourEntry(), "[Desktop Entry] \r\nType=Application\r\nExec=" + quoted(self) + " --autostart\r\n");
         },
         AutoStart::isAutoStarting,
         true,
         {},
         {ourEntry()},
         {}},
        {"ours naming a missing program",
         [&] { write(ourEntry(), entryFor("/no/such/program")); },
         AutoStart::isAutoStarting,
         false,
         {readErrorOurs + "Could not read the shortcut link", wrongOurs},
         {},
         {ourEntry()}},
        {"another entry naming us directly",
         [&] {
             // Our own entry is needed for the expected true. It also shows that removing the
             // second entry leaves ours in place.
             enable();
             write(second, entryFor(quoted(self)));
         },
         AutoStart::isAutoStarting,
         true,
         {secondGoes},
         {ourEntry()},
         {second}},
        {"another entry naming us through a symbolic link",
         [&] {
             enable();
             // The path and the argument both differ from what we would write, yet the entry has
             // to go: what counts is the program it leads to.
             write(second, entryFor(quoted(symlinked) + " --minimised"));
         },
         AutoStart::isAutoStarting,
         true,
         {secondGoes},
         {ourEntry()},
         {second}},
        {"another entry naming us by a bare name found in PATH",
         [&] {
             ::setenv("PATH", (self.parent_path().string() + ":" + pathVar).c_str(), 1);
             // Only this entry exists, so the result is false although it would start us: an entry
             // under another name does not count as being switched on. The program's folder is put
             // first in PATH so that the bare name resolves to this file, and the loop restores
             // PATH after each case.
             write(second, entryFor(self.filename().string()));
         },
         AutoStart::isAutoStarting,
         false,
         {secondGoes},
         {},
         {second}},
        {"foreign entries and other files stay",
         [&] {
             enable();
             write(foreign, entryFor(quoted(other)));
             // The text is a valid entry that names this program, and the file still stays,
             // because its name does not end in .desktop.
             write(notAnEntry, entryFor(quoted(self)));
             // A folder with a .desktop name has to be passed over without a read error, as the
             // case expects no warnings.
             fs::create_directories(folderEntry);
         },
         AutoStart::isAutoStarting,
         true,
         {},
         {ourEntry(), foreign, notAnEntry, folderEntry},
         {}},
        {"a broken foreign entry stays",
         [&] { write(broken, "[Desktop Entry]\nExec=\"unfinished\n"); },
         AutoStart::isAutoStarting,
         false,
         {"warning [config] Exception while reading " + broken.string() + ": Could not read the shortcut link"},
         {broken},
         {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, so a file kept by one case cannot change the
        // result of the next.
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.arrange();
        bw::test::LogCapture log;
        EXPECT_EQ(c.act(), c.result);
        EXPECT_EQ(atOrAbove(log, {"warning", "error"}), c.warningsAndErrors);
        // Looks at the directory entry itself without following links, so a dangling link would
        // count as present here and as a leftover in the loop below.
        for (const auto& p : c.present) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
        for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
        ::setenv("PATH", pathVar.c_str(), 1);
    }
}

// Asking for a state that already holds gives a warning and still returns that state, here true.
// The unchanged inode proves that the file was not replaced by an identical one.
TEST(AutoStart, EnablingTwiceLeavesTheEntryUntouched) {
    ASSERT_TRUE(AutoStart::setAutoStart(true));
    const std::string text = bw::test::readFile(ourEntry());
    const ino_t inode = inodeOf(ourEntry());
    bw::test::LogCapture log;
    EXPECT_TRUE(AutoStart::setAutoStart(true));
    EXPECT_EQ(atOrAbove(log, {"info", "warning", "error"}),
              std::vector<std::string>{"warning [config] Enabling autostart was requested but it was already enabled"});
    EXPECT_EQ(inodeOf(ourEntry()), inode) << "not rewritten";
    EXPECT_EQ(bw::test::readFile(ourEntry()), text);
}

// Either line turns off an entry that is otherwise exactly ours. Such an entry reads as off but is
// not deleted as wrong, and disabling finds nothing to do. Enabling replaces the whole text, so
// the added line is gone afterwards.
TEST(AutoStart, OursSwitchedOffByTheUserIsOffKeptAndRewrittenOnEnabling) {
    const fs::path self = bw::test::selfExe();
    for (const char* line : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
        SCOPED_TRACE(line);
        const std::string switchedOff = golden(self) + line;
        bw::test::writeFile(ourEntry(), switchedOff);
        bw::test::LogCapture log;
        EXPECT_FALSE(AutoStart::isAutoStarting());
        EXPECT_FALSE(AutoStart::setAutoStart(false));
        EXPECT_EQ(bw::test::readFile(ourEntry()), switchedOff) << "the user's choice is kept";
        EXPECT_TRUE(AutoStart::setAutoStart(true));
        EXPECT_EQ(bw::test::readFile(ourEntry()), golden(self));
        // One capture spans all the calls of the round, so the list also shows that the plain
        // check logs nothing at these severities.
        EXPECT_EQ(
            atOrAbove(log, {"info", "warning", "error"}),
            (std::vector<std::string>{"warning [config] Disabling autostart was requested but it was already disabled",
                                      "info [config] Autostart enabled"}));
    }
}

// Both forms of the check are called because isAutoStarting turns an exception into false. Only
// the Impl call shows that an absent folder raises none.
TEST(AutoStart, NoAutostartFolderIsOffWithoutAnError) {
    ASSERT_FALSE(fs::exists(autostartFolder()));
    bw::test::LogCapture log;
    EXPECT_FALSE(AutoStart::isAutoStarting());
    EXPECT_FALSE(AutoStart::isAutoStartingImpl());
    EXPECT_TRUE(atOrAbove(log, {"warning", "error"}).empty()) << testing::PrintToString(log.lines());
    EXPECT_FALSE(fs::exists(autostartFolder())) << "checking makes nothing";
}

TEST(AutoStart, AFileInPlaceOfTheFolderIsAnErrorThatReadsAsOff) {
    bw::test::writeFile(autostartFolder(), "not a folder");
    bw::test::LogCapture log;
    EXPECT_THROW(AutoStart::isAutoStartingImpl(), std::exception);
    EXPECT_FALSE(AutoStart::setAutoStart(true));
    // The check error appears on both sides of the save error: the state is read before the write
    // and once more after it, and that last reading supplies the returned false.
    const auto lines = atOrAbove(log, {"info", "warning", "error"});
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    // Only the fixed start of the check errors is compared, so the detail after the colon may
    // vary.
    EXPECT_THAT(lines[0], HasSubstr("error [config] An error occurred while attempting to check auto start: "));
    EXPECT_EQ(lines[1],
              "error [config] An error occurred while attempting to enable auto start: Cannot save the shortcut file");
    EXPECT_THAT(lines[2], HasSubstr("error [config] An error occurred while attempting to check auto start: "));
    EXPECT_EQ(bw::test::readFile(autostartFolder()), "not a folder");
}

TEST(AutoStart, ShortcutsThatCannotBeWrittenOrReadSayWhy) {
    const fs::path folder = bw::test::makeTempDir("entries");
    const fs::path entry = folder / "x.desktop";
    const fs::path target = bw::test::selfExe();
    // In an Exec line a percent sign starts a field code and an equals sign is not allowed in the
    // program path, so neither path can be written in a form a launcher would run. A relative path
    // has no fixed meaning at log-on. All three are refused before an entry appears.
    for (const std::string bad : {"/opt/100%/bm", "/opt/a=b", "relative/bm"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(bw::test::failureOf([&] { AutoStart::createShortcut(entry, bad, "--autostart"); }),
                  "Cannot save the shortcut file");
        EXPECT_FALSE(fs::exists(entry));
    }
    // A folder where the entry goes: the rename fails and the temporary file goes too.
    fs::create_directories(entry / "inside");
    EXPECT_EQ(bw::test::failureOf([&] { AutoStart::createShortcut(entry, target, "--autostart"); }),
              "Cannot save the shortcut file");
    EXPECT_EQ(bw::test::snapshot(folder), (bw::test::Tree{{"x.desktop", "d"}, {"x.desktop/inside", "d"}}));

    // PATH will hold a relative folder followed by this one. Finding tool therefore shows that the
    // search goes on past the relative part, and not-executable shows that a matching name without
    // the execute bit is not enough.
    const fs::path bin = bw::test::makeTempDir("bin");
    bw::test::writeFile(bin / "tool", "#!/bin/sh\n");
    fs::permissions(bin / "tool", fs::perms::owner_all);
    bw::test::writeFile(bin / "not-executable", "");
    ::setenv("PATH", ("relative:" + bin.string()).c_str(), 1);
    // The result is either the target path or the exception text, and a leading slash tells the
    // two apart. Three texts are distinguished: the file cannot be read as an entry, the entry
    // names an empty program, or the named program cannot be resolved. bin/tool falls in the last
    // group because a name containing a slash is not looked up in PATH.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string result;
    } cases[] = {
        {"absolute", [&](const fs::path& p) { bw::test::writeFile(p, entryFor("\"" + target.string() + "\"")); },
         target.string()},
        {"bare name in PATH", [&](const fs::path& p) { bw::test::writeFile(p, entryFor("tool --x")); },
         (bin / "tool").string()},
        {"bare name not executable", [&](const fs::path& p) { bw::test::writeFile(p, entryFor("not-executable")); },
         "Could not read the shortcut link"},
        {"bare name nowhere", [&](const fs::path& p) { bw::test::writeFile(p, entryFor("no-such-tool")); },
         "Could not read the shortcut link"},
        {"relative path", [&](const fs::path& p) { bw::test::writeFile(p, entryFor("bin/tool")); },
         "Could not read the shortcut link"},
        {"missing program", [&](const fs::path& p) { bw::test::writeFile(p, entryFor("/no/such/prog")); },
         "Could not read the shortcut link"},
        {"empty program", [&](const fs::path& p) { bw::test::writeFile(p, entryFor("\"\"")); },
         "Could not read the shortcut target path"},
        {"no group", [&](const fs::path& p) { bw::test::writeFile(p, "Exec=/bin/sh\n"); },
         "Could not read the shortcut file"},
        {"a folder", [&](const fs::path& p) { fs::create_directories(p); }, "Could not read the shortcut file"},
        {"nothing there", [](const fs::path&) {}, "Could not read the shortcut file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps the "nothing there" case true to its name, since its
        // make step does nothing.
        const fs::path p = bw::test::makeTempDir("case") / "entry.desktop";
        c.make(p);
        // Folds the return value and the exception into one string, so a single comparison covers
        // both outcomes.
        const std::string result = [&] {
            try {
                return AutoStart::readShortcutTarget(p).string();
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
        }();
        EXPECT_EQ(result, c.result);
        // Started after the throwing read, so the lines seen belong to getShortcutTargetNE alone.
        // It must report the same failure as a warning and return nullopt where readShortcutTarget
        // throws.
        bw::test::LogCapture log;
        const auto target = AutoStart::getShortcutTargetNE(p);
        // Taking front() needs a result that is not empty, which holds for each row above.
        if (c.result.front() == '/') {
            EXPECT_EQ(target, fs::path(c.result));
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(target, std::nullopt);
            EXPECT_EQ(log.lines(), std::vector<std::string>{"warning [config] Exception while reading " + p.string() +
                                                            ": " + c.result});
        }
    }
}

// Run from a copy of the test program: enables start at log-on for that copy and reports what it
// reads back (into the file named by its argument: standard output carries its log); then names
// itself through a hard link in a second entry, which the check removes.
BM_TEST_CHILD(autostart_from_copy) {
    std::string report;
    const bool enabled = AutoStart::setAutoStart(true);
    report += "enabled=" + std::to_string(enabled) + "\n";
    try {
        report += "target=" + AutoStart::readShortcutTarget(AutoStart::shortcutPath()).string() + "\n";
    } catch (const std::exception& e) {
        report += std::string("target=error: ") + e.what() + "\n";
    }
    // When enabling failed the child stops here, and the report consists of the first two lines
    // only. ACopyAtAPathNoLauncherCanRunStaysOff expects exactly that.
    if (enabled) {
        const fs::path self = platform::currentExecutablePath();
        // A hard link has a path of its own and no link to resolve, so only comparing the identity
        // of the files can reveal that it is this program.
        const fs::path hardLink = self.parent_path() / "hard link";
        const fs::path second = AutoStart::shortcutPath().parent_path() / "hard linked.desktop";
        // The exit code 3 surfaces in runCopy, which expects 0.
        if (::link(self.c_str(), hardLink.c_str()) != 0) return 3;
        AutoStart::createShortcut(second, hardLink, "--autostart");
        // The check has to run before the next line looks for the second entry, because the check
        // is what deletes it.
        report += "still=" + std::to_string(AutoStart::isAutoStarting()) + "\n";
        report += "second=" + std::to_string(fs::exists(second)) + "\n";
    }
    bw::test::writeFile(args.at(0), report);
    return 0;
}

// Copies the test program to the given path, runs the child there and returns its report. The copy
// must not exist yet, as copy_file refuses to overwrite. The expectation on the exit code does not
// stop the function, so a child that died early yields "no report" and the caller's comparison
// shows it.
std::string runCopy(const fs::path& copy) {
    fs::create_directories(copy.parent_path());
    fs::copy_file(bw::test::selfExe(), copy);
    const fs::path report = bw::test::makeTempDir("report") / "report.txt";
    platform::SpawnOptions options;
    options.argv = {copy.string(), "--bm-test-child=autostart_from_copy", report.string()};
    options.stdoutMode = platform::StdioMode::Null;
    EXPECT_EQ(platform::Process::spawn(options).wait(), 0);
    return fs::exists(report) ? bw::test::readFile(report) : "no report";
}

TEST(AutoStart, ACopyAtAnOddPathEnablesItselfAndReadsItsPathBack) {
    const fs::path copy =
        bw::test::sandbox() / "odd 'dir' \"q\" $PATH `x` back\\slash #h caf\xc3\xa9 \xe6\x97\xa5/the copy; of tests";
    // The copy's own entry survives its check (still=1) and the entry through the hard link does
    // not (second=0). The target line holds the odd path unchanged after being escaped and parsed
    // again.
    EXPECT_EQ(runCopy(copy), "enabled=1\ntarget=" + copy.string() + "\nstill=1\nsecond=0\n");
    // The check deletes entries, not the programs they name.
    EXPECT_TRUE(fs::exists(copy.parent_path() / "hard link"));

    // Seen from this program, the copy's entry names another program: it goes.
    bw::test::LogCapture log;
    EXPECT_FALSE(AutoStart::isAutoStarting());
    EXPECT_FALSE(fs::exists(ourEntry()));
}

// The forbidden character sits in a folder name, so the whole path counts and not just the file
// name. Since nothing is written, the child's attempt to read its entry back fails as well.
TEST(AutoStart, ACopyAtAPathNoLauncherCanRunStaysOff) {
    for (const char* name : {"100%", "a=b"}) {
        SCOPED_TRACE(name);
        const fs::path copy = bw::test::makeTempDir("copy") / name / "tests";
        EXPECT_EQ(runCopy(copy), "enabled=0\ntarget=error: Could not read the shortcut file\n");
        EXPECT_FALSE(fs::exists(ourEntry()));
    }
}

TEST(WarningMessageBox, ReachesTheHookTheLogAndStandardErrorAndLeavesAQuitQueued) {
    platform::getCurrentThreadId();
    // The quit request is posted before the boxes are shown and looked for after them. The code 7
    // makes it recognisable as this very request.
    platform::postQuitMessage(7);

    std::vector<std::pair<platform::HWND, std::string>> shown;
    // The hook holds a reference to the local list, so it has to be removed before the test ends;
    // the empty hook set further down does that.
    const auto previous = setWarningMessageBoxHook(
        [&](platform::HWND owner, const std::string& text) { shown.emplace_back(owner, text); });
    EXPECT_FALSE(previous);

    const std::string text = "The package store could not be opened: caf\xc3\xa9";
    const fs::path errFile = bw::test::sandbox() / "stderr.txt";
    // Text still buffered would otherwise be written after the switch and land in the file that is
    // compared below.
    std::fflush(stderr);
    // The redirection works on the descriptor, so it catches the output however the box writes it.
    // The saved copy is what later brings the original standard error back.
    const int saved = ::dup(2);
    const int file = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);
    {
        bw::test::LogCapture log;
        // Only the address is used, as a non-null owner that can be recognised when the hook
        // receives it.
        int owner = 0;
        showWarningMessageBox(&owner, text);
        showWarningMessageBox(nullptr, "second");
        ::dup2(saved, 2);
        ::close(saved);
        // Standard error is already restored at this point, so nothing these expectations might
        // print there can reach the compared file. The log line carries the bare text, while the
        // file checked below has the program name in front.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning " + text, "warning second"}));
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0], (std::pair<platform::HWND, std::string>{&owner, text}));
        EXPECT_EQ(shown[1], (std::pair<platform::HWND, std::string>{nullptr, "second"}));
    }
    EXPECT_EQ(bw::test::readFile(errFile), "Brindle Manager: " + text + "\nBrindle Manager: second\n");

    platform::MSG msg;
    ASSERT_TRUE(platform::peekMessage(&msg, nullptr, 0, 0, platform::PM_REMOVE)) << "the quit request is still queued";
    EXPECT_EQ(msg.message, platform::WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);

    // Without a hook the box still reaches the log.
    setWarningMessageBoxHook({});
    bw::test::LogCapture log;
    showWarningMessageBox(nullptr, "no hook");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning no hook"});
    // The count is still 2, so the removed hook was not called for the third box.
    EXPECT_EQ(shown.size(), 2u);
}

}  // namespace
}  // namespace bw::bm
