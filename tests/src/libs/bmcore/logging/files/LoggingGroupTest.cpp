/*
 * Creates, names and prunes session folders on a real file system, with fresh temporary folders
 * for each test. Tests go through makeLoggingGroup, or through createLoggingGroup when they need
 * their own settings, and then compare the returned path and time with what the group folder
 * holds. Time stamps count 100 ns steps from the Unix epoch, so 10'000'000 of them make one
 * second. The case of a session that cannot be deleted runs in a child process, because that
 * process gives up its root rights for good.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include "bmcore/logging/files/LoggingGroup.h"
#include "common/UiFriendlyException.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace bw::bm::loggingutils;
using bw::test::makeTempDir;
using bw::test::readFile;
using bw::test::writeFile;

namespace {

// Lists one level only and takes entries of each kind, links included under their own names. The
// set makes comparisons independent of the order in which the directory is read.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// Reads "now" from the file clock, whose epoch need not be that of system_clock.
void setMtime(const fs::path& p, int secondsAgo) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

}  // namespace

TEST(LoggingGroupTest, MissingGroupFolderIsCreatedAndSessionNamedByLocalTime) {
    // Three levels are missing here, so the parents must be created along with the group folder
    // itself.
    const fs::path group = makeTempDir() / "a" / "b" / "logs";
    const auto before = std::chrono::system_clock::now();
    const LoggingGroup g = bw::bm::makeLoggingGroup(group);
    EXPECT_TRUE(g.current);
    EXPECT_TRUE(fs::is_directory(g.path));
    EXPECT_EQ(g.path.parent_path(), group);
    EXPECT_EQ(g.path.filename().string(), formatLocalTime(g.createdAt, "%Y_%m_%d-%H_%M_%S"));
    // Cutting the start to whole seconds keeps the lower bound true even if createdAt carries no
    // fraction of a second.
    const auto ticksBefore =
        std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() * 10'000'000LL;
    EXPECT_GE(g.createdAt, ticksBefore);
    EXPECT_LT(g.createdAt - ticksBefore, 60 * 10'000'000LL);
    EXPECT_EQ(names(group).size(), 1u);
}

TEST(LoggingGroupTest, FormatAndParseOfSessionNames) {
    // TZ is UTC in tests: 2024-03-07 09:05:01 UTC.
    const std::int64_t ticks = 1709802301LL * 10'000'000 + 9'999'999;
    EXPECT_EQ(formatLocalTime(ticks, "%Y_%m_%d-%H_%M_%S"), "2024_03_07-09_05_01");
    std::int64_t parsed = 0;
    // The numbered suffix is accepted and has no effect on the time, which comes back as whole
    // seconds.
    ASSERT_TRUE(parseSessionName("2024_03_07-09_05_01-12", "%Y_%m_%d-%H_%M_%S", parsed));
    EXPECT_EQ(parsed, 1709802301LL * 10'000'000);
    EXPECT_FALSE(parseSessionName("notes", "%Y_%m_%d-%H_%M_%S", parsed));
    EXPECT_FALSE(parseSessionName("2024_03_07", "%Y_%m_%d-%H_%M_%S", parsed));
}

TEST(LoggingGroupTest, SessionNamesParseInTheLocalZoneWithItsSummerTime) {
    // Central European time: UTC+1 in winter, UTC+2 in summer (the POSIX rule needs no zone files).
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    // Both names say noon, but the offsets differ: 12:00 less one hour is 11:00 UTC, less two
    // hours 10:00 UTC. A single fixed offset would fail one of the rows.
    const struct {
        const char* name;
        std::int64_t utcSeconds;
    } cases[] = {
        {"2024_01_15-12_00_00", 1705316400},  // 11:00 UTC
        {"2024_07_01-12_00_00", 1719828000},  // 10:00 UTC
    };
    for (const auto& c : cases) {
        std::int64_t parsed = 0;
        ASSERT_TRUE(parseSessionName(c.name, "%Y_%m_%d-%H_%M_%S", parsed)) << c.name;
        EXPECT_EQ(parsed, c.utcSeconds * 10'000'000) << c.name;
        EXPECT_EQ(formatLocalTime(parsed, "%Y_%m_%d-%H_%M_%S"), c.name);
    }
}

TEST(LoggingGroupTest, StartsWithTheSameNameGetNumberedSuffixes) {
    // A pattern of whole years makes every start fall on the same name.
    FileSinkSettings s = processLogSettings();
    s.sessionNamePattern = "%Y";
    // High enough that no start prunes an earlier folder and so frees a name that the next one
    // should find taken.
    s.keepSessions = 10;
    const fs::path group = makeTempDir();
    const auto a = createLoggingGroup(group, s);
    const auto b = createLoggingGroup(group, s);
    const auto c = createLoggingGroup(group, s);
    const std::string year = a.path.filename().string();
    EXPECT_EQ(b.path.filename().string(), year + "-1");
    EXPECT_EQ(c.path.filename().string(), year + "-2");

    // Two real starts within one second: distinct folders, the second with "-1".
    const auto first = bw::bm::makeLoggingGroup(group);
    const auto second = bw::bm::makeLoggingGroup(group);
    EXPECT_NE(first.path, second.path);
    // The clock may pass into a new second between the two starts. The names then differ without a
    // suffix, so the "-1" is checked only when both tick counts divide to the same second.
    if (first.createdAt / 10'000'000 == second.createdAt / 10'000'000) {
        EXPECT_EQ(second.path.filename().string(), first.path.filename().string() + "-1");
    }
}

TEST(LoggingGroupTest, OldSessionsBeyondTwoAreDeletedByModificationTime) {
    const fs::path group = makeTempDir();
    const fs::path outside = makeTempDir("outside");
    writeFile(outside / "keep.txt", "must survive");
    // Name order and modification order differ on purpose.
    const std::vector<std::pair<std::string, int>> sessions = {
        {"2024_03_07-09_05_01", 10},    // newest by time: kept
        {"2024_01_01-00_00_00", 20},    // kept
        {"2024_05_05-05_05_05", 30},    // deleted
        {"2024_03_07-09_05_01-1", 40},  // deleted; a suffix still names a session
        {"2023_12_31-23_59_59", 40},    // same time as the one above: deleted too
    };
    for (const auto& [name, age] : sessions) writeFile(group / name / "Tray" / "000.bwlog", "x");
    // Three entries that pruning must leave alone: a name that is no session, an archive whose
    // name only begins like one, and a link that has a session's name but is no real folder.
    fs::create_directories(group / "notes");
    writeFile(group / "2024_03_07-09_05_01.tar.xz", "archive");
    fs::create_directory_symlink(outside, group / "2020_01_01-00_00_00");
    // The times are set last, because creating "Tray" inside a session folder renews that folder's
    // modification time.
    for (const auto& [name, age] : sessions) setMtime(group / name, age);

    const auto g = bw::bm::makeLoggingGroup(group);
    // The new session does not count towards the two that are kept: of the ages 10, 20, 30, 40 and
    // 40 the first two stay, and the fresh folder joins them.
    std::set<std::string> expected = {"2024_03_07-09_05_01",        "2024_01_01-00_00_00", "notes",
                                      "2024_03_07-09_05_01.tar.xz", "2020_01_01-00_00_00", g.path.filename().string()};
    EXPECT_EQ(names(group), expected);
    // Deleting through the link would have emptied the folder it points to.
    EXPECT_EQ(readFile(outside / "keep.txt"), "must survive");
}

TEST(LoggingGroupTest, GroupFolderThatIsAFileIsRefused) {
    const fs::path file = makeTempDir() / "logs";
    writeFile(file, "not a folder");
    try {
        bw::bm::makeLoggingGroup(file);
        FAIL() << "no exception";
    } catch (const bw::bm::utils::UiFriendlyException& e) {
        EXPECT_EQ(std::string(e.what()), file.string() + " exists, but is not a directory");
        EXPECT_EQ(std::string(e.userMessage()), file.string() + " exists, but is not a directory");
    }
    EXPECT_EQ(readFile(file), "not a folder");
}

// Runs as another user, with its standard error in a file, so that a root-owned old session
// cannot be deleted.
BM_TEST_CHILD(createGroupAsNobody) {
    const fs::path group = args.at(0);
    // Each step has its own exit code from 3 to 6, so the parent's failed comparison with 0 tells
    // where the child stopped.
    if (!freopen(args.at(1).c_str(), "w", stderr)) return 3;
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 4;
    FileSinkSettings s = processLogSettings();
    // With nothing to keep, the single old session is already due for deletion.
    s.keepSessions = 0;
    try {
        const auto g = createLoggingGroup(group, s);
        return fs::is_directory(g.path) ? 0 : 5;
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 6;
    }
}

TEST(LoggingGroupTest, OldSessionThatCannotBeDeletedIsReportedAndSkipped) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    const fs::path group = makeTempDir("group");
    // The other user must reach the group folder and may write only there.
    for (fs::path p = group; p != p.root_path(); p = p.parent_path()) {
        // Search permission is enough to pass through a folder by name. It is added on each level
        // from the group folder up to the sandbox, where the loop stops.
        fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
        if (p == bw::test::sandbox()) break;
    }
    const fs::path stuck = group / "2024_03_07-09_05_01";
    writeFile(stuck / "Deployment" / "000.bwlog", "written by the service");
    // Deployment stays owned by root with mode 0755, so the other user can list it but cannot
    // remove the file inside. The session folder around it does belong to that user, which leaves
    // this inner level as the obstacle.
    fs::permissions(stuck / "Deployment", fs::perms(0755), fs::perm_options::replace);
    ASSERT_EQ(chown(group.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(stuck.c_str(), 65534, 65534), 0);
    const fs::path err = makeTempDir("err") / "stderr.txt";
    writeFile(err, "");
    ASSERT_EQ(chown(err.c_str(), 65534, 65534), 0);
    fs::permissions(err.parent_path(), fs::perms::others_exec, fs::perm_options::add);

    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("createGroupAsNobody", {group.string(), err.string()})), 0);
    EXPECT_EQ(readFile(err),
              "Unable to remove old logging session folder '" + stuck.string() + "', continue without removing\n");
    EXPECT_TRUE(fs::exists(stuck / "Deployment" / "000.bwlog"));
    // The stuck session and the new one: a failed deletion does not prevent the start.
    EXPECT_EQ(names(group).size(), 2u);
}
