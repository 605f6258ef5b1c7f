/*
 * Tests the record of the last navigation: NavigationTimestampManager writes the current second as
 * bare digits into a file named after a base name and a host id, and lastNavigation reads it back
 * as an optional number. The fixture tests set up files in a sandbox folder and then compare the
 * returned value, the log lines and often a snapshot of the tree, which shows that nothing else
 * was touched. Trouble with names, folders or disks has to end in a log line or an empty result,
 * not in an exception. parseNavigationTimestamp and navigationTimePoint are also checked directly.
 */
#include "bmcore/config/Configuration.h"
#include "bmcore/config/NavigationTimestampManager.h"
#include "common/Utf8.h"

#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include <sys/stat.h>

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace bw::bm {
namespace {

// Cuts to whole seconds, the unit of the file, so times taken before and after a write enclose the
// written number without any slack.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives each test a default configuration and the folder its timestamp files go to.
class NavigationTimestampTest : public testing::Test {
protected:
    void SetUp() override {
        config = Configuration::createDefault();
        folder = config->getPath("application.base-folder");
        // The manager does not create a missing folder but logs a warning, so the folder has to
        // exist before a write can succeed.
        fs::create_directories(folder);
    }

    std::shared_ptr<Configuration> config;
    fs::path folder;
};

TEST_F(NavigationTimestampTest, EachHostInstanceHasItsOwnFileUnderBothNameForms) {
    // The folder key defaults to the base folder, which lets the loops below reach the same files
    // through either constructor.
    EXPECT_EQ(config->getPath("navigation.timestamp-directory"), folder);
    const struct {
        // An empty id leaves the base name bare; otherwise an underscore and the id follow, with
        // blanks and capitals kept.
        const char* id;
        const char* fileName;
    } cases[] = {{"", ".bwcore_nav"}, {"host-1", ".bwcore_nav_host-1"}, {"Host Two", ".bwcore_nav_Host Two"}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::int64_t before = nowSeconds();
        NavigationTimestampManager(*config, c.id).recordNavigation();
        const std::int64_t after = nowSeconds();
        const std::string text = bw::test::readFile(folder / c.fileName);
        const std::int64_t written = std::stoll(text);
        // stoll would skip over a trailing line end, so turning the number back into text is what
        // exposes one.
        EXPECT_EQ(text, std::to_string(written)) << "digits only, no line end";
        EXPECT_GE(written, before);
        EXPECT_LE(written, after);
    }
    EXPECT_EQ(bw::test::snapshot(folder).size(), std::size(cases)) << "one file per host instance, nothing else";

    // Independent: each name reads its own number, from either constructor.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        bw::test::writeFile(folder / cases[i].fileName, std::to_string(100 + i));
    // Each file now holds 100 plus its index, so a manager that read a neighbour's file would
    // return a visibly different number.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(NavigationTimestampManager(*config, cases[i].id).lastNavigation(), 100 + std::int64_t(i));
        EXPECT_EQ(NavigationTimestampManager(".bwcore_nav", folder.string(), cases[i].id).lastNavigation(),
                  100 + std::int64_t(i));
    }
    // The file-name form of the second constructor is used as given; the folder too.
    const fs::path other = bw::test::makeTempDir("other");
    // Writes a current time into another folder, far from the small planted numbers; host-1 must
    // still read 101 afterwards.
    NavigationTimestampManager("stamp", other.string(), "h").recordNavigation();
    EXPECT_TRUE(fs::is_regular_file(other / "stamp_h"));
    EXPECT_EQ(NavigationTimestampManager(*config, "host-1").lastNavigation(), 101) << "untouched by the others";
}

TEST_F(NavigationTimestampTest, WritingTwiceLeavesOnlyTheSecondNumber) {
    const fs::path file = folder / ".bwcore_nav_h";
    // Longer than the ten digits to come, so a write that did not truncate the file would leave a
    // tail behind.
    bw::test::writeFile(file, "99999999999999 and an older, longer text\n");
    bw::test::LogCapture log;
    const NavigationTimestampManager manager(*config, "h");
    manager.recordNavigation();
    // Taken between the two writes, so the number from the first one fails the check if the clock
    // has moved on a second and the file was not rewritten.
    const std::int64_t before = nowSeconds();
    manager.recordNavigation();
    const std::string text = bw::test::readFile(file);
    EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
    EXPECT_GE(std::stoll(text), before);
    EXPECT_LE(std::stoll(text), nowSeconds());
    // Ten digits cover 1000000000 to 9999999999 seconds, the years 2001 to 2286; milliseconds
    // would give thirteen.
    EXPECT_EQ(text.size(), 10u) << "a number of the present day";
    EXPECT_EQ(manager.lastNavigation(), std::stoll(text));
    EXPECT_TRUE(log.contains("debug [config] Created navigation request timestamp file: " + file.string() +
                             " with timestamp: " + text));
    EXPECT_TRUE(log.contains("debug [config] Read navigation request timestamp: " + text + " from " + file.string()));

    struct stat st {};
    // The file planted above already had its mode, so it is removed to let the manager create one
    // itself.
    fs::remove(file);
    manager.recordNavigation();
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the bits of group and others: 0600 gives 0 and passes, 0644 gives 044 and
    // fails.
    EXPECT_EQ(st.st_mode & 077, 0u) << "a new file is the user's own";
}

TEST_F(NavigationTimestampTest, ReadsTheLeadingNumberOfWhateverTheFileHolds) {
    // Leading white space is skipped, one sign may follow, and digits count up to the first other
    // character. Without a digit right there the value is 0, as for "- 5", and numbers outside 64
    // bits stop at the nearest limit. An empty file thus reads as 0, which differs from the empty
    // optional of a missing one.
    const struct {
        std::string content;
        std::int64_t value;
    } cases[] = {
        {"42\n", 42},
        {"  42", 42},
        {"\t\r\n\v\f 42 43", 42},
        {"12ab", 12},
        {"", 0},
        {"abc", 0},
        {"   ", 0},
        {"-5", -5},
        {"+7", 7},
        {"- 5", 0},
        {"-", 0},
        {"0042", 42},
        {"1765000000", 1765000000},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::numeric_limits<std::int64_t>::max()},
        {"123456789012345678901234567890", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", std::numeric_limits<std::int64_t>::min()},
        {"-99999999999999999999999999", std::numeric_limits<std::int64_t>::min()},
        {std::string(5000, ' ') + "77x", 77},  // past any one read
        {"5" + std::string(2'000'000, 'x'), 5},
    };
    const fs::path file = folder / ".bwcore_nav_h";
    for (const auto& c : cases) {
        // Cut to 40 characters, since one case holds two million.
        SCOPED_TRACE(testing::PrintToString(c.content.substr(0, 40)));
        bw::test::writeFile(file, c.content);
        bw::test::LogCapture log;
        EXPECT_EQ(NavigationTimestampManager(*config, "h").lastNavigation(), c.value);
        // Exactly one debug line is expected whatever the content, so junk in the file is neither
        // warned about nor copied into the log.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"debug [config] Read navigation request timestamp: " +
                                                        std::to_string(c.value) + " from " + file.string()});
        // The parser on its own must agree with the read through the file, so a number cut off by
        // a partial read would show as a difference.
        EXPECT_EQ(parseNavigationTimestamp(c.content), c.value);
    }
}

TEST_F(NavigationTimestampTest, MissingFolderFolderInPlaceOfTheFileAndAFullDisk) {
    const fs::path missing = bw::test::sandbox() / "no/such/folder";
    const fs::path asFolder = folder / ".bwcore_nav_dir";
    fs::create_directory(asFolder);
    const fs::path full = folder / ".bwcore_nav_full";
    // On Linux /dev/full opens normally but refuses each write for lack of space, which reaches
    // the step after a successful open.
    fs::create_symlink("/dev/full", full);
    const fs::path underAFile = folder / "plain.txt";
    bw::test::writeFile(underAFile, "not a folder");

    const struct {
        const char* name;
        // The braces in the table pick the constructor: three strings give base name, folder and
        // id, while a configuration and an id take the rest from the configuration.
        NavigationTimestampManager manager;
        fs::path path;
        const char* readWarning;  // null: silent
    } cases[] = {
        {"missing folder", {".bwcore_nav", missing.string(), ""}, missing / ".bwcore_nav", nullptr},
        {"a file where the folder should be",
         {".bwcore_nav", underAFile.string(), ""},
         underAFile / ".bwcore_nav",
         nullptr},
        {"a folder in place of the file",
         {*config, "dir"},
         asFolder,
         "Failed to read navigation request timestamp file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Covers the whole sandbox, because the missing folder lies outside the fixture's folder
        // and must not be created by the write.
        const auto before = bw::test::snapshot(bw::test::sandbox());
        bw::test::LogCapture log;
        c.manager.recordNavigation();
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"warning [config] Failed to create navigation request timestamp file: " +
                                           c.path.string()});
        EXPECT_EQ(bw::test::snapshot(bw::test::sandbox()), before);

        bw::test::LogCapture readLog;
        // Nothing at the path, or a plain file where the folder should be, counts as no navigation
        // recorded and stays silent. A folder in place of the file is worth a warning.
        EXPECT_EQ(c.manager.lastNavigation(), std::nullopt);
        if (c.readWarning)
            EXPECT_EQ(readLog.lines(),
                      std::vector<std::string>{std::string("warning [config] ") + c.readWarning + c.path.string()});
        else
            EXPECT_TRUE(readLog.lines().empty()) << testing::PrintToString(readLog.lines());
    }

    // The write opens the file and then cannot put the number in: the warning, never "Created".
    bw::test::LogCapture log;
    NavigationTimestampManager(*config, "full").recordNavigation();
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"warning [config] Failed to create navigation request timestamp file: " +
                                       full.string()});

    // A status that cannot be read for another reason than a missing entry is an error of the read.
    const fs::path loop = folder / ".bwcore_nav_loop";
    // The link points at its own name, so resolving it fails with too many levels of links, not
    // with a missing entry.
    fs::create_symlink(loop.filename(), loop);
    bw::test::LogCapture loopLog;
    EXPECT_EQ(NavigationTimestampManager(*config, "loop").lastNavigation(), std::nullopt);
    // Stops the test here if the count is off, since the lines below index the first entry.
    ASSERT_EQ(loopLog.lines().size(), 1u) << testing::PrintToString(loopLog.lines());
    EXPECT_THAT(loopLog.lines()[0], HasSubstr("error [config] Exception reading navigation request timestamp: "));
    EXPECT_THAT(loopLog.lines()[0], HasSubstr(loop.string()));
}

TEST_F(NavigationTimestampTest, AnIdThatIsNotAPlainNameNeverLeavesTheFolder) {
    // Files an unchecked path would reach, each holding a number a read would return.
    bw::test::writeFile(folder.parent_path() / "escape", "11");
    bw::test::writeFile(folder / ".bwcore_nav_sub/dir", "12");
    bw::test::writeFile(folder / ".bwcore_nav_..", "13");

    // The base and its underscore take 12 bytes, leaving 243 for the id. That makes a name of
    // exactly 255 bytes, the usual limit for one file name, and the extra "y" below makes 256.
    const std::string longId(255 - std::string(".bwcore_nav_").size(), 'x');
    const struct {
        const char* name;
        std::string base;
        // The NUL case passes its length explicitly, because a string built from the literal alone
        // would end at the NUL.
        std::string id;
        // Whether base and id together make a single usable file name. Dots behind the underscore
        // are harmless, as ".bwcore_nav_.." is an ordinary name, whereas ".." alone is the parent
        // folder.
        bool plain;
    } cases[] = {
        {"parent folder", ".bwcore_nav", "/../../escape", false},
        {"relative climb", ".bwcore_nav", "../escape", false},
        {"sub-folder", ".bwcore_nav", "sub/dir", false},
        {"backslash", ".bwcore_nav", "sub\\dir", false},
        {"line feed", ".bwcore_nav", "a\nb", false},
        {"tab", ".bwcore_nav", "a\tb", false},
        {"NUL", ".bwcore_nav", std::string("a\0b", 3), false},
        {"DEL", ".bwcore_nav", "a\x7f", false},
        {"C1 control", ".bwcore_nav", "a\xc2\x85", false},
        {"invalid UTF-8", ".bwcore_nav", "a\xff", false},
        {"256 bytes", ".bwcore_nav", longId + "y", false},
        {"the folder itself", ".", "", false},
        {"its parent", "..", "", false},
        {"no name at all", "", "", false},
        {"255 bytes", ".bwcore_nav", longId, true},
        {"dots after the underscore", ".bwcore_nav", "..", true},
        {"non-ASCII letters", ".bwcore_nav", "H\xc3\xb4te \xe6\x97\xa5", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The base comes from the configuration here, so a bad base is checked as well as a bad
        // id. It is set before the manager is built.
        config->putString("navigation.timestamp-file", c.base);
        const NavigationTimestampManager manager(*config, c.id);
        const auto before = bw::test::snapshot(bw::test::sandbox());
        bw::test::LogCapture log;
        manager.recordNavigation();
        const auto afterWrite = bw::test::snapshot(bw::test::sandbox());
        // The read comes after the snapshot and in both branches, as a refused name must not be
        // read even where a planted file holds a number.
        const auto read = manager.lastNavigation();
        if (c.plain) {
            const fs::path file = folder / (c.base + "_" + c.id);
            ASSERT_TRUE(fs::is_regular_file(file));
            EXPECT_EQ(read, std::stoll(bw::test::readFile(file)));
            auto expected = before;
            // The expected tree is the old one with this entry set, keyed by its path below the
            // sandbox. For the id ".." the entry exists already and merely changes its content.
            expected[file.lexically_relative(bw::test::sandbox()).string()] = "f:" + bw::test::readFile(file);
            EXPECT_EQ(afterWrite, expected) << "that one file and nothing else";
            continue;
        }
        EXPECT_EQ(afterWrite, before) << "nothing written";
        EXPECT_EQ(read, std::nullopt);
        const auto lines = log.lines();
        // One line from the write and one from the read, since each call checks the name for
        // itself.
        ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
        for (const auto& line : lines) {
            EXPECT_THAT(line, HasSubstr("warning [config] Navigation request timestamp file name is not a plain name"));
            // An id such as "a\nb" would otherwise break the log line in two.
            EXPECT_FALSE(utils::containsControlCharacter(line)) << "escaped in the log: " << line;
        }
    }
    // The planted ".bwcore_nav_.." is left out here, because the accepted id ".." has rightly
    // overwritten its 13.
    EXPECT_EQ(bw::test::readFile(folder.parent_path() / "escape"), "11");
    EXPECT_EQ(bw::test::readFile(folder / ".bwcore_nav_sub/dir"), "12");
}

TEST_F(NavigationTimestampTest, ARelativeFolderOrAMissingKeyIsLoggedNotThrown) {
    // Has no keys at all, so looking up the file name fails with the "No such node" text that the
    // manager must catch and log.
    Configuration empty;
    const struct {
        const char* name;
        NavigationTimestampManager manager;
        // The first line belongs to the write and the second to the read, in the order of the
        // calls below.
        std::vector<std::string> lines;
    } cases[] = {
        {"relative folder",
         {".bwcore_nav", "relative/folder", "h"},
         {"warning [config] Navigation request timestamp folder is not an absolute path, not used: \"relative/folder\"",
          "warning [config] Navigation request timestamp folder is not an absolute path, not used: "
          "\"relative/folder\""}},
        {"no configuration",
         {empty, "h"},
         {"error [config] Exception creating navigation request timestamp: No such node (navigation.timestamp-file)",
          "error [config] Exception reading navigation request timestamp: No such node (navigation.timestamp-file)"}},
        {"folder from a configuration without it",
         {"", "", "h"},
         {"error [config] Exception creating navigation request timestamp: No such node (navigation.timestamp-file)",
          "error [config] Exception reading navigation request timestamp: No such node (navigation.timestamp-file)"}},
        {"invalid UTF-8 folder",
         {".bwcore_nav", "/tmp/\xff", "h"},
         {"error [config] Exception creating navigation request timestamp: boost::filesystem::path codecvt to wstring",
          "error [config] Exception reading navigation request timestamp: boost::filesystem::path codecvt to wstring"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = bw::test::snapshot(bw::test::sandbox());
        bw::test::LogCapture log;
        // A navigation must not fail because its time could not be noted, hence the explicit check
        // that nothing is thrown.
        EXPECT_NO_THROW(c.manager.recordNavigation());
        EXPECT_EQ(c.manager.lastNavigation(), std::nullopt);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), c.lines.size()) << testing::PrintToString(lines);
        // Looks for the expected text inside the line, which leaves room for details an exception
        // may add to its message.
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr(c.lines[i]));
        EXPECT_EQ(bw::test::snapshot(bw::test::sandbox()), before);
    }
}

TEST(NavigationTimePoint, SecondsBecomeTheClocksTimeWithoutScaling) {
    using Clock = std::chrono::system_clock;
    // The seconds are counted from the epoch, so -86400 is one day before it. Values the clock
    // cannot hold stop at its ends: 2^40 is about 1.1 million million seconds, which would
    // overflow 64 bits once turned into nanoseconds, and so becomes the latest time point.
    const struct {
        std::int64_t seconds;
        Clock::time_point expected;
    } cases[] = {
        {0, Clock::time_point{}},
        {1765000000, Clock::time_point{std::chrono::seconds(1765000000)}},
        {-86400, Clock::time_point{} - std::chrono::hours(24)},
        {std::numeric_limits<std::int64_t>::max(), Clock::time_point::max()},
        {std::numeric_limits<std::int64_t>::min(), Clock::time_point::min()},
        {std::int64_t(1) << 40, Clock::time_point::max()},  // beyond the clock's some 292 years
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(navigationTimePoint(c.seconds), c.expected);
    }
    // What the write puts down reads back as the same second of the clock.
    const auto now = Clock::now();
    // The cast drops the fraction, so the time read back lies at most one second behind: 10.7
    // becomes 10, and 10 <= 10.7 < 11 is what the two checks ask.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    EXPECT_LE(navigationTimePoint(seconds), now);
    EXPECT_GT(navigationTimePoint(seconds) + std::chrono::seconds(1), now);
}

}  // namespace
}  // namespace bw::bm
