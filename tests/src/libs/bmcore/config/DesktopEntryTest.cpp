/*
 * Pins the text form of autostart desktop entries from both sides: autostartEntryText builds an
 * entry, while parseEntry, unescapeValue, splitCommandLine and entryProgram take one apart. The
 * first tests compare the exact output and then send awkward paths through writer and reader, so
 * the two levels of escaping must cancel out. Later ones give the writer input it has to refuse,
 * and the reader hand-made entries that yield either a program or one of three error texts. The
 * last covers the keys that switch an entry off.
 */
#include "bmcore/config/desktopentry/DesktopEntry.h"

#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace bw::bm::desktopentry {
namespace {

// Mixes characters that need escaping with ones that must pass untouched. The hex escapes are
// well-formed multi-byte UTF-8, which the writer accepts, unlike the lone \xff byte refused
// further down.
const std::string kOddPath =
    "/opt/odd dir/it's \"quoted\" $HOME `cmd` back\\slash #hash \xc3\xa9t\xc3\xa9 \xe6\x97\xa5/prog";

TEST(DesktopEntry, TheEntryQuotesTheProgramForBothLevels) {
    // The program is put in quotes even when nothing in it needs them, while the arguments follow
    // as given.
    EXPECT_EQ(autostartEntryText("Brindle Manager", "/usr/bin/bm", "--autostart"),
              "[Desktop Entry]\nType=Application\nName=Brindle Manager\nIcon=brindle-manager\n"
              "TryExec=/usr/bin/bm\nExec=\"/usr/bin/bm\" --autostart\n");
    // " ` $ \ take a backslash inside the quotes, then every backslash is doubled for the value;
    // TryExec is the path with only the value's escapes.
    EXPECT_EQ(autostartEntryText("Brindle Manager", "/a\"b`c$d\\e f", ""),
              "[Desktop Entry]\nType=Application\nName=Brindle Manager\nIcon=brindle-manager\n"
              "TryExec=/a\"b`c$d\\\\e f\n"
              "Exec=\"/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e f\"\n");
}

TEST(DesktopEntry, WhatTheWriterAcceptsReadsBackUnchanged) {
    // Two rows are easy to break: a backslash at the very end would swallow the closing quote if
    // left unescaped, and the pairs \s, \n and \t are literal text here that must not come back as
    // blanks or line feeds.
    const std::string paths[] = {
        "/usr/bin/bm",
        kOddPath,
        "/ leading space",
        "/trailing space ",
        "/tab-free\\\\double",
        "/'single'",
        "/\"\"",
        "/a;b|c&d<e>f(g)h*i?j~k",
        "/#",
        "/ends/in/backslash\\",
        "/\\s\\n\\t",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const std::string text = autostartEntryText("Brindle Manager", path, "--autostart --x=1");
        // entryProgram does the whole read in one call; the checks below go through the single
        // stages, so a failure shows which level went wrong.
        EXPECT_EQ(entryProgram(text), path);
        const auto entry = parseEntry(text);
        EXPECT_EQ(unescapeValue(entry.tryExec.value_or("")), path);
        EXPECT_EQ(entry.icon, "brindle-manager");
        // The order mirrors the writer in reverse: first the value's escapes are undone, then the
        // line is split by its quotes. Splitting first would see doubled backslashes.
        const auto args = splitCommandLine(*unescapeValue(*parseEntry(text).exec));
        ASSERT_TRUE(args);
        EXPECT_EQ(*args, (std::vector<std::string>{path, "--autostart", "--x=1"}));
    }
}

TEST(DesktopEntry, TheWriterRefusesWhatNoLauncherRunsAsWritten) {
    const struct {
        const char* name;
        std::string program;
        // Arguments enter the Exec line unquoted, so a quote, a dollar or a stray blank is refused
        // here, although a program path may hold all of them.
        std::string arguments;
    } cases[] = {
        {"percent", "/opt/100%/bm", "--autostart"},
        {"field code", "/opt/bm%f", "--autostart"},
        {"equal sign", "/opt/a=b/bm", "--autostart"},
        {"line feed", "/opt/a\nExec=/bin/evil", "--autostart"},
        {"carriage return", "/opt/a\r", "--autostart"},
        {"NUL-free control", "/opt/\x01", "--autostart"},
        {"C1 control", "/opt/\xc2\x85", "--autostart"},
        {"invalid UTF-8", "/opt/\xff", "--autostart"},
        {"relative", "opt/bm", "--autostart"},
        {"bare name", "bm", "--autostart"},
        {"empty", "", "--autostart"},
        {"argument with a quote", "/opt/bm", "--a\"b"},
        {"argument with a dollar", "/opt/bm", "$HOME"},
        {"argument with a line feed", "/opt/bm", "--a\nHidden=true"},
        {"doubled space", "/opt/bm", "--a  --b"},
        {"leading space", "/opt/bm", " --a"},
        {"trailing space", "/opt/bm", "--a "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each refusal carries the same text, so the trace with the case name is what tells them
        // apart.
        EXPECT_EQ(bw::test::failureOf([&] { autostartEntryText("Brindle Manager", c.program, c.arguments); }),
                  "Cannot save the shortcut file");
    }
}

TEST(DesktopEntry, TheReaderTakesTheFirstArgumentOrSaysWhatIsWrong) {
    // Holds no Exec line, so each case decides whether, where and how often one appears.
    const std::string head = "[Desktop Entry]\nType=Application\n";
    const struct {
        const char* name;
        std::string text;
        std::string result;  // the program, or the error text
    } cases[] = {
        {"quoted", head + "Exec=\"/opt/my prog\" --autostart\n", "/opt/my prog"},
        {"plain", head + "Exec=/usr/bin/prog -x\n", "/usr/bin/prog"},
        {"spaces around the sign", head + "Exec  =   /usr/bin/prog\n", "/usr/bin/prog"},
        {"single quotes", head + "Exec='/opt/it is' --autostart\n", "/opt/it is"},
        {"backslash outside quotes", head + "Exec=/opt/my\\\\ prog\n", "/opt/my prog"},
        {"a string-escaped space still separates", head + "Exec=/opt/my\\sprog\n", "/opt/my"},
        {"bare name", head + "Exec=prog --x\n", "prog"},
        {"env first", head + "Exec=env A=1 /opt/prog\n", "env"},
        {"the last Exec wins", head + "Exec=/first\nExec=/second\n", "/second"},
        {"other groups ignored", "[Other]\nExec=/other\n" + head + "Exec=/mine\n[More]\nExec=/more\n", "/mine"},
        {"comments and blank lines", "# made by hand\n\n" + head + "  # indented comment\nExec=/p\n", "/p"},
        {"localised Exec is another key", head + "Exec[de]=/de\nExec=/p\n", "/p"},
        {"line ends of CR and LF", "[Desktop Entry]\r\nType=Application\r\nExec=/opt/p --autostart\r\n", "/opt/p"},
        {"blanks after the group's bracket", "[Desktop Entry] \t\nExec=/p\n", "/p"},
        {"empty quoted program", head + "Exec=\"\" --autostart\n", "Could not read the shortcut target path"},
        {"no Exec", head + "Name=x\n", "Could not read the shortcut link"},
        {"empty Exec", head + "Exec=\n", "Could not read the shortcut link"},
        {"blank Exec", head + "Exec=   \n", "Could not read the shortcut link"},
        {"unfinished double quote", head + "Exec=\"/opt/prog\n", "Could not read the shortcut link"},
        {"unfinished single quote", head + "Exec='/opt/prog\n", "Could not read the shortcut link"},
        {"unknown string escape", head + "Exec=/opt/\\q\n", "Could not read the shortcut link"},
        {"trailing backslash", head + "Exec=/opt/prog\\\n", "Could not read the shortcut link"},
        {"percent in the program", head + "Exec=/opt/100%%/prog\n", "Could not read the shortcut link"},
        {"Exec only in another group", "[Other]\nExec=/p\n" + head, "Could not read the shortcut link"},
        {"no Desktop Entry group", "[Other]\nExec=/p\n", "Could not read the shortcut file"},
        {"empty file", "", "Could not read the shortcut file"},
        {"not a key file", "just some text\n", "Could not read the shortcut file"},
        {"key before any group", "Exec=/p\n" + head, "Could not read the shortcut file"},
        {"unclosed group", "[Desktop Entry\nExec=/p\n", "Could not read the shortcut file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Folds both outcomes into one string, so that a single comparison serves programs and
        // errors. Another exception type than runtime_error is not caught and fails the test.
        const std::string result = [&] {
            try {
                return entryProgram(c.text);
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
        }();
        EXPECT_EQ(result, c.result);
    }
}

TEST(DesktopEntry, SwitchedOffEntriesAreRecognised) {
    // Both "true" and "1" hide an entry, "false" and "0" disable its autostart, and blanks after
    // the value do not count. An unknown word such as "maybe" leaves the entry on.
    const struct {
        const char* lines;
        bool hidden;
        bool disabled;
    } cases[] = {
        {"", false, false},
        {"Hidden=true\n", true, false},
        {"Hidden=false\n", false, false},
        {"Hidden=1\n", true, false},
        {"Hidden=maybe\n", false, false},
        {"Hidden=true \t\n", true, false},
        {"X-GNOME-Autostart-enabled=false \n", false, true},
        {"X-GNOME-Autostart-enabled=false\n", false, true},
        {"X-GNOME-Autostart-enabled=true\n", false, false},
        {"Hidden=true\nX-GNOME-Autostart-enabled=0\n", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        // The trailing group sets Hidden as well; the rows expecting false would fail if a key of
        // a later group leaked into the entry.
        const Entry entry = parseEntry(std::string("[Desktop Entry]\nExec=/p\n") + c.lines + "[Other]\nHidden=true\n");
        EXPECT_EQ(entry.hidden, c.hidden);
        EXPECT_EQ(entry.autostartDisabled, c.disabled);
    }
}

}  // namespace
}  // namespace bw::bm::desktopentry
