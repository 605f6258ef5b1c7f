/*
 * Checks the two halves of an application reset: the marker file that records the request, and the
 * removal of the configured folders. The marker tests compare the returned state with what is
 * really on disk, and the removal test puts a recording function in place of the folder remover to
 * see the order and to inject failures. The configuration supplies the paths, so a case sets them
 * before it calls ApplicationReset. One log capture serves a whole test, so records are counted as
 * the difference before and after a call.
 */
#include "bmcore/config/ApplicationReset.h"
#include "bmcore/config/Configuration.h"

#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace bw::bm {
namespace {

// Counts lines, not occurrences: a line that holds the text twice still adds one.
std::size_t resetRecordsWith(const bw::test::LogCapture& log, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

class ApplicationResetTest : public testing::Test {
protected:
    void SetUp() override {
        config = Configuration::createDefault();
        base = test::makeTempDir("base");
        config->putPath("application.base-folder", base);
        marker = base / "marked_for_deletion";
    }
    // The remover is set through a static function and would outlive the test, along with its
    // references to local variables that are gone.
    void TearDown() override { ApplicationReset::setFolderRemover({}); }

    bw::test::LogCapture log;
    std::shared_ptr<Configuration> config;
    fs::path base, marker;
};

// What stands at the marker's path before the request. With fileAtBase the base folder itself is a
// regular file, so nothing can be created below it.
enum class ResetMarker { none, file, link, folderWithEntries, fileAtBase };

TEST_F(ApplicationResetTest, TheMarkerFollowsTheRequestAndTheResultTellsTheRealState) {
    const struct {
        const char* name;
        ResetMarker before;
        bool marked;
        // Expected both from the call and from the query after it. It is the state reached, not
        // success: asked to unmark a marker that can't be removed, the call returns true because
        // the marker is still there.
        bool result;
        const char* record;  // null: none of the reset's records
    } cases[] = {
        {"enable", ResetMarker::none, true, true, nullptr},
        {"enable again", ResetMarker::file, true, true, "warning [config] Reset is already enabled"},
        {"disable", ResetMarker::file, false, false, nullptr},
        {"disable again", ResetMarker::none, false, false, "warning [config] Reset is already disabled"},
        {"a planted link is never written through", ResetMarker::link, true, true,
         "warning [config] Reset is already enabled"},
        {"a marker that cannot be made", ResetMarker::fileAtBase, true, false,
         "error [config] Unable to create the reset marker"},
        {"a marker that cannot be removed", ResetMarker::folderWithEntries, false, true,
         "error [config] Unable to remove the reset marker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base = test::makeTempDir("base");
        config->putPath("application.base-folder", base);
        marker = base / "marked_for_deletion";
        // The path is named but not created, so the link dangles. Opening the marker through the
        // link would create this file, which the check further down would notice.
        const fs::path victim = test::makeTempDir("elsewhere") / "victim";
        switch (c.before) {
            case ResetMarker::none: break;
            case ResetMarker::file: test::writeFile(marker, "kept"); break;
            case ResetMarker::link: fs::create_symlink(victim, marker); break;
            // The entry makes the marker a folder that is not empty, which a plain remove refuses
            // to delete.
            case ResetMarker::folderWithEntries: test::writeFile(marker / "entry", "x"); break;
            case ResetMarker::fileAtBase:
                // The temporary folder is still empty here, so a plain remove is enough to make
                // room for the file.
                fs::remove(base);
                test::writeFile(base, "not a folder");
                break;
        }
        const std::size_t recordsBefore = log.lines().size();
        const std::size_t namedBefore = c.record ? resetRecordsWith(log, c.record) : 0;

        EXPECT_EQ(ApplicationReset::setMarkedForDeletion(*config, c.marked), c.result);

        EXPECT_EQ(ApplicationReset::isMarkedForDeletion(*config), c.result);
        const auto lines = log.lines();
        std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(recordsBefore), lines.end());
        std::size_t resetRecords = 0;
        // Leaving out the first letter matches both "Reset is already enabled" and "Unable to
        // create the reset marker".
        for (const auto& line : added) resetRecords += line.find("eset") != std::string::npos ? 1 : 0;
        if (c.record) {
            EXPECT_EQ(resetRecords, 1u) << log.text();
            EXPECT_EQ(resetRecordsWith(log, c.record) - namedBefore, 1u) << log.text();
        } else {
            EXPECT_EQ(resetRecords, 0u) << log.text();
        }
        // symlink_status looks at the path itself, so even a link left there would count as
        // existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
        // Enabling twice must leave the present marker as it is, without truncating or rewriting
        // it.
        if (c.before == ResetMarker::file && c.marked) EXPECT_EQ(test::readFile(marker), "kept");
        if (c.before == ResetMarker::none && c.marked) {
            struct stat st {};
            // lstat does not follow links, so a marker made as a link would fail the file type
            // check. The mask 07777 takes in the special bits too, so the mode must be exactly
            // 0600.
            ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_size, 0);
        }
    }
}

TEST_F(ApplicationResetTest, AResetRemovesTheFourFoldersInOrderAndGoesOnPastEachFailure) {
    const std::vector<std::string> keys = {"application.local-app-folder", "usage.cache", "usage.prefix",
                                           "application.cef-cache"};
    // The numbers are indexes into the keys above and -1 means none, so {-1, 3, -1} turns the
    // fourth folder, "application.cef-cache", into a link.
    const struct {
        const char* name;
        int missing = -1;  // index of a folder that does not exist
        int linked = -1;   // index of a folder that is a symbolic link to one elsewhere
        int failing = -1;  // index of a folder whose removal fails
    } cases[] = {
        {"all there"},
        {"the usage cache is missing", 1, -1, -1},
        {"the browser cache is a link", -1, 3, -1},
        {"the usage cache cannot be removed", -1, -1, 1},
        {"the first folder cannot be removed", -1, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = test::makeTempDir("reset");
        const fs::path target = test::makeTempDir("link-target");
        test::writeFile(target / "kept.txt", "kept");
        std::vector<fs::path> folders;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const fs::path folder = root / ("folder" + std::to_string(i)) / "data";
            config->putPath(keys[i], folder);
            folders.push_back(folder);
            if (static_cast<int>(i) == c.missing) continue;
            if (static_cast<int>(i) == c.linked) {
                // create_directory_symlink does not create missing parents.
                fs::create_directories(folder.parent_path());
                fs::create_directory_symlink(target, folder);
                continue;
            }
            test::writeFile(folder / "sub" / "file.bin", "content");
        }
        std::vector<fs::path> removed;
        // Notes every call before it fails or removes, so failed attempts count in the order as
        // well. It refers to this round's variables; the next round installs its own before it
        // resets.
        ApplicationReset::setFolderRemover([&](const fs::path& folder, std::error_code& ec) {
            removed.push_back(folder);
            if (c.failing >= 0 && folder == folders[c.failing]) {
                ec = std::make_error_code(std::errc::device_or_resource_busy);
                return;
            }
            // On a symbolic link remove_all deletes the link alone, which is why kept.txt in the
            // target must survive.
            fs::remove_all(folder, ec);
        });
        const std::size_t missingBefore =
            resetRecordsWith(log, "warning [config] Folder marked for deletion does not exist ");
        const std::size_t failedBefore = resetRecordsWith(log, "warning [config] Unable to remove folder ");

        ApplicationReset::resetApplicationData(*config);

        // A missing folder never reaches the remover, while a linked or failing one does. With
        // index 1 missing the calls are for 0, 2 and 3.
        std::vector<fs::path> expectedOrder;
        for (std::size_t i = 0; i < folders.size(); ++i)
            if (static_cast<int>(i) != c.missing) expectedOrder.push_back(folders[i]);
        EXPECT_EQ(removed, expectedOrder);
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const bool left = static_cast<int>(i) == c.failing;
            EXPECT_EQ(fs::exists(fs::symlink_status(folders[i])), left) << folders[i];
        }
        EXPECT_EQ(test::readFile(target / "kept.txt"), "kept");
        EXPECT_EQ(resetRecordsWith(log, "warning [config] Folder marked for deletion does not exist ") - missingBefore,
                  c.missing >= 0 ? 1u : 0u);
        // The path lies in a folder made for this round, so the full text can be counted without
        // subtracting earlier records.
        if (c.missing >= 0)
            EXPECT_EQ(resetRecordsWith(log, "warning [config] Folder marked for deletion does not exist " +
                                                folders[c.missing].string()),
                      1u);
        EXPECT_EQ(resetRecordsWith(log, "warning [config] Unable to remove folder ") - failedBefore,
                  c.failing >= 0 ? 1u : 0u);
    }
}

TEST_F(ApplicationResetTest, AMissingConfigurationValueStopsTheReset) {
    // Holds the first of the four folder keys and nothing else. That folder is already gone when
    // the next lookup throws, so the values are not checked up front and a stopped reset can be
    // half done.
    auto partial = std::make_shared<Configuration>();
    const fs::path folder = test::makeTempDir("only");
    partial->putPath("application.local-app-folder", folder);
    EXPECT_ANY_THROW(ApplicationReset::resetApplicationData(*partial));
    EXPECT_FALSE(fs::exists(folder));
    // Setting the marker needs "application.base-folder", which this configuration lacks as well.
    EXPECT_ANY_THROW(ApplicationReset::setMarkedForDeletion(*partial, true));
}

}  // namespace
}  // namespace bw::bm
