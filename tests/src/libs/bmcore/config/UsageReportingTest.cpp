/*
 * Checks the switch for usage reporting, which is kept as an entry named no_usage_reporting in the
 * base folder: present means off, absent means on. The tests plant or break that entry on disk,
 * call UsageReporting, and compare the returned state, the disk and the captured log lines. Others
 * clear the two usage folders, where the removal goes through a replaceable remover in
 * ApplicationReset. That remover is static state, so the fixture puts it back after each test.
 */
#include "bmcore/config/ApplicationReset.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/UsageReporting.h"

#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

namespace bw::bm {
namespace {

class UsageReportingTest : public testing::Test {
protected:
    void SetUp() override {
        config = Configuration::createDefault();
        base = config->getPath("application.base-folder");
        marker = base / "no_usage_reporting";
        fs::create_directories(base);
    }
    // The removers set below capture locals of a test by reference, so one left in place would
    // dangle in the next test.
    void TearDown() override { ApplicationReset::setFolderRemover({}); }

    std::shared_ptr<Configuration> config;
    fs::path base, marker;
};

// What lies at the marker's path before a call. Anything but none counts as the marker, whatever
// its type or content.
enum class Marker { none, file, emptyFolder, folderWithEntries };

void plant(const fs::path& marker, Marker kind) {
    switch (kind) {
        case Marker::none: break;
        case Marker::file: bw::test::writeFile(marker, "anything"); break;
        case Marker::emptyFolder: fs::create_directory(marker); break;
        case Marker::folderWithEntries: bw::test::writeFile(marker / "entry", "x"); break;
    }
}

// Each row plants a marker, then asks or switches. The result is the state reached, not the
// success of the call: switching on over a folder with entries gives false, because the marker is
// still there and reporting stays off.
TEST_F(UsageReportingTest, TheSwitchFollowsTheMarker) {
    const struct {
        const char* name;
        Marker before;
        std::optional<bool> enable;  // nullopt: only ask
        bool result;
        const char* warning;  // null: none
        bool markerAfter;
    } cases[] = {
        {"no marker: on", Marker::none, std::nullopt, true, nullptr, false},
        {"a file: off", Marker::file, std::nullopt, false, nullptr, true},
        {"a folder counts as the marker", Marker::emptyFolder, std::nullopt, false, nullptr, true},
        {"switch on without a marker", Marker::none, true, true, "Usage Reporting is already enabled", false},
        {"switch off without a marker", Marker::none, false, false, nullptr, true},
        {"switch off with a marker", Marker::file, false, false, "Usage Reporting is already disabled", true},
        {"switch on with a marker", Marker::file, true, true, nullptr, false},
        {"switch on with an empty folder", Marker::emptyFolder, true, true, nullptr, false},
        {"a folder with entries cannot be removed", Marker::folderWithEntries, true, false,
         "Usage Reporting is already enabled", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row before may have left a marker behind, even a folder with entries, so the path is
        // cleared first.
        fs::remove_all(marker);
        plant(marker, c.before);
        // A new capture for each row, opened after planting, holds just the lines of this row's
        // call.
        bw::test::LogCapture log;
        // The condition tests whether a value is present, not the value: an optional holding false
        // still takes the switching branch.
        const bool result = c.enable ? UsageReporting::enableUsageReporting(*config, *c.enable)
                                     : UsageReporting::isUsageReportingEnabled(*config);
        EXPECT_EQ(result, c.result);
        // Asking again proves that the returned state is also what a later reader of the disk will
        // see.
        EXPECT_EQ(UsageReporting::isUsageReportingEnabled(*config), c.result);
        EXPECT_EQ(fs::exists(fs::symlink_status(marker)), c.markerAfter);
        // The whole list is compared, so a second line would fail the row as well as a wrong one.
        if (c.warning)
            EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("warning [config] ") + c.warning});
        else
            EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
    }
}

// Mode 0600 and size 0 are part of what is expected of a marker. lstat looks at the entry itself,
// so a link to a suitable file would not pass.
TEST_F(UsageReportingTest, TheMarkerIsAnEmptyPrivateFile) {
    ASSERT_FALSE(UsageReporting::enableUsageReporting(*config, false));
    struct stat st {};
    ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
}

// With a file in place of the base folder, no entry can be made beneath it. The call must then
// return true, the state that really holds, and not the one asked for, and the blocking file must
// keep its content.
TEST_F(UsageReportingTest, AMarkerThatCannotBeMadeLeavesReportingOn) {
    fs::remove_all(base);
    bw::test::writeFile(base, "a file where the base folder should be");
    bw::test::LogCapture log;
    EXPECT_TRUE(UsageReporting::enableUsageReporting(*config, false));
    EXPECT_TRUE(UsageReporting::isUsageReportingEnabled(*config));
    EXPECT_EQ(bw::test::readFile(base), "a file where the base folder should be");
}

// Switching off finds the link already present and must not create its target. Switching on
// removes the link itself, which symlink_status confirms, since a plain exists would also be false
// for a dangling link.
TEST_F(UsageReportingTest, ALinkAsMarkerIsNeverWrittenThrough) {
    const fs::path target = bw::test::sandbox() / "elsewhere";
    fs::create_symlink(target, marker);  // dangling: still an entry of that name
    EXPECT_FALSE(UsageReporting::isUsageReportingEnabled(*config));
    EXPECT_FALSE(UsageReporting::enableUsageReporting(*config, false));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(UsageReporting::enableUsageReporting(*config, true));
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
}

// The recording remover shows the order, cache before prefix, and still deletes, so the second
// clearing meets missing folders.
TEST_F(UsageReportingTest, ClearingRemovesBothUsageFoldersInOrder) {
    const fs::path cache = config->getPath("usage.cache"), prefix = config->getPath("usage.prefix");
    bw::test::writeFile(cache / "session.tar.xz", "archive");
    bw::test::writeFile(prefix / "2026_01_01-10_00_00/000.bwjson", "{}");
    bw::test::writeFile(base / "keep.txt", "not usage data");
    std::vector<fs::path> removed;
    ApplicationReset::setFolderRemover([&](const fs::path& folder, std::error_code& ec) {
        removed.push_back(folder);
        fs::remove_all(folder, ec);
    });
    // The capture spans both clearings. The first must leave it empty, so the two lines expected
    // later come from the second.
    bw::test::LogCapture log;
    UsageReporting::clearUsageData(*config);
    EXPECT_EQ(removed, (std::vector<fs::path>{cache, prefix}));
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_FALSE(fs::exists(prefix));
    EXPECT_TRUE(fs::exists(base / "keep.txt"));
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());

    // Nothing left: each missing folder is named, nothing else changes.
    UsageReporting::clearUsageData(*config);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "warning [config] Folder marked for deletion does not exist " + cache.string(),
                               "warning [config] Folder marked for deletion does not exist " + prefix.string()}));
    EXPECT_TRUE(fs::exists(base / "keep.txt"));
}

// The remover reports failure through the error code and does not throw. Clearing must log that
// one folder, carry on with the prefix folder and let no exception out.
TEST_F(UsageReportingTest, AFailedRemovalIsLoggedAndTheNextFolderStillGoes) {
    const fs::path cache = config->getPath("usage.cache"), prefix = config->getPath("usage.prefix");
    bw::test::writeFile(cache / "open.tar.xz", "held open");
    bw::test::writeFile(cache / "done.tar.xz", "removable");
    bw::test::writeFile(prefix / "s/000.bwjson", "{}");
    // As a file held open elsewhere would: the rest goes, the held file and its folder stay.
    ApplicationReset::setFolderRemover([&](const fs::path& folder, std::error_code& ec) {
        // Stands in for a partial removal: one file goes, the other stays, and the error code
        // tells the caller that the folder is still there.
        if (folder == cache) {
            fs::remove(cache / "done.tar.xz");
            ec = std::make_error_code(std::errc::device_or_resource_busy);
            return;
        }
        fs::remove_all(folder, ec);
    });
    bw::test::LogCapture log;
    EXPECT_NO_THROW(UsageReporting::clearUsageData(*config));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning [config] Unable to remove folder " + cache.string()});
    EXPECT_TRUE(fs::exists(cache / "open.tar.xz"));
    EXPECT_FALSE(fs::exists(cache / "done.tar.xz"));
    EXPECT_FALSE(fs::exists(prefix));
}

// No remover is set here, so the built-in removal is what must delete the link and leave the
// linked folder's file untouched.
TEST_F(UsageReportingTest, ALinkInPlaceOfAUsageFolderIsRemovedNotFollowed) {
    const fs::path outside = bw::test::makeTempDir("precious");
    bw::test::writeFile(outside / "data.txt", "keep me");
    fs::create_directory_symlink(outside, config->getPath("usage.cache"));
    UsageReporting::clearUsageData(*config);
    EXPECT_FALSE(fs::exists(fs::symlink_status(config->getPath("usage.cache"))));
    EXPECT_EQ(bw::test::readFile(outside / "data.txt"), "keep me");
}

// An empty configuration has no folders to clear. The lookup error passes through to the caller
// and names usage.cache, the first key needed.
TEST_F(UsageReportingTest, AMissingKeyIsTheCallersError) {
    Configuration empty;
    try {
        UsageReporting::clearUsageData(empty);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("No such node"));
        EXPECT_THAT(e.what(), HasSubstr("usage.cache"));
    }
    EXPECT_ANY_THROW(UsageReporting::isUsageReportingEnabled(empty));
}

}  // namespace
}  // namespace bw::bm
