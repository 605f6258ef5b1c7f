// The journal's file steps confined beneath allowed folders, as the root service runs them: every
// record's path reached by descriptor from an allowed folder, a folder swapped for a link found
// by every step that would pass through it; and the same steps unconfined, as the core program
// runs them in its user's folders.
#include "bmcore/config/StandardFolders.h"
#include "bmcore/transactional/Commit.h"
#include "bmcore/transactional/FileRoots.h"
#include "bmcore/transactional/FileSteps.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/JournaledFS.h"
#include "bmcore/transactional/Rollback.h"
#include "bmcore/transactional/Transaction.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace bw::bm::transactional;
using bw::test::makeTempDir;
using bw::test::snapshot;
using bw::test::writeFile;

namespace {

struct ConfinedSteps : testing::Test {
    fs::path base = makeTempDir("confined");
    fs::path allowed = base / "allowed";
    // Where journalled removals park copies of files on the system's volume.
    fs::path parked = bw::bm::defaultBaseFolder() / "journal_temp";
    fs::path outside = base / "outside";
    fs::path journals = makeTempDir("journals");
    std::shared_ptr<const FileRoots> roots = FileRoots::beneath({allowed, parked});

    void SetUp() override {
        fs::create_directories(allowed / "app" / "sub" / "gone");
        writeFile(allowed / "app" / "sub" / "conf", "v1");
        writeFile(allowed / "app" / "sub" / "old.txt", "old");
        fs::create_directories(outside / "gone");
        for (const char* name : {"conf", "old.txt", "new.txt"})
            writeFile(outside / name, std::string("outside ") + name);
    }
    // Replaces a file, adds one, removes one and removes a folder, all in app/sub.
    void change(Journal& j) const {
        JournaledFS files(j);
        files.load();
        files.setJournalTemp(true);
        files.setRoots(roots);
        const fs::path sub = allowed / "app" / "sub";
        files.removeFile(sub / "old.txt");
        files.removeDirectory(sub / "gone");
        files.removeFile(sub / "conf");
        j.recordFileNew(FileNew{sub / "conf"});
        writeFile(sub / "conf", "v2");
        j.recordFileNew(FileNew{sub / "new.txt"});
        writeFile(sub / "new.txt", "new");
    }
};

TEST_F(ConfinedSteps, PathsOutsideTheFoldersOrNotPlainlySpeltAreRefused) {
    fs::create_directory_symlink(outside, allowed / "link");
    const std::string nul(1, '\0');
    const struct {
        fs::path path;
        const char* error;
    } cases[] = {
        {outside / "conf", "lies outside the folders"},
        {allowed, "lies outside the folders"},
        {base / "allowed-twin" / "x", "lies outside the folders"},
        {allowed.string() + "/../outside/conf", "\"..\" element"},
        {allowed.string() + "/app//sub", "\"..\" element"},
        {allowed.string() + "/app/./sub", "\"..\" element"},
        {allowed.string() + "/app/a" + nul + "b", "\"..\" element"},
        {allowed / "link" / "conf", "reached through a symbolic link"},
        {allowed / "link" / "gone" / "x", "reached through a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_NE(bw::test::failureOf([&] { roots->locate(c.path); }).find(c.error), std::string::npos);
    }
    // The link itself is an entry of the folder: found, never followed.
    const auto st = entryStatus(*roots, allowed / "link");
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(S_ISLNK(st->st_mode));
    EXPECT_FALSE(entryStatus(*roots, allowed / "missing" / "x").has_value());
    // Unconfined, the user's own lookups apply: a link in a folder of the path is followed.
    EXPECT_TRUE(entryExists(allowed / "link" / "conf"));
}

// Commit and rollback of the same changes, the folder swapped for a link before each: the walk
// stops at the first step that would pass through it, with the journal kept; once the folder is
// back the walk ends as after or as before.
TEST_F(ConfinedSteps, AFolderSwappedForALinkStopsTheWalkAndLeadsNowhere) {
    const fs::path sub = allowed / "app" / "sub";
    const auto before = snapshot(allowed);
    const auto outsideBefore = snapshot(outside);
    const bw::test::Tree after = {
        {"app", "d"}, {"app/sub", "d"}, {"app/sub/conf", "f:v2"}, {"app/sub/new.txt", "f:new"}};
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        Journal j(commit ? "commit" : "rollback", journals);
        change(j);
        ASSERT_EQ(snapshot(allowed), after);
        bw::test::swapFolderForLink(sub, outside);
        const auto finish = [&] {
            if (commit) {
                Commit visitor(1, nullptr, roots);
                walkRecordsNewestFirst(j, visitor);
            } else {
                Rollback visitor(1, nullptr, roots);
                undoPendingRecords(j, visitor, *roots);
            }
        };
        EXPECT_NE(bw::test::failureOf(finish).find("reached through a symbolic link"), std::string::npos);
        EXPECT_EQ(snapshot(outside), outsideBefore);
        bw::test::swapLinkBack(sub);
        finish();
        EXPECT_EQ(snapshot(allowed), commit ? after : before);
        EXPECT_TRUE(fs::is_empty(parked));
    }
    EXPECT_EQ(snapshot(outside), outsideBefore);
}

// A removal through a folder swapped for a link is refused before its record: nothing outside is
// moved aside, nothing is journalled.
TEST_F(ConfinedSteps, AJournalledRemovalThroughALinkIsRefusedBeforeItsRecord) {
    const auto outsideBefore = snapshot(outside);
    Journal j("remove", journals);
    JournaledFS files(j);
    files.load();
    files.setJournalTemp(true);
    files.setRoots(roots);
    bw::test::swapFolderForLink(allowed / "app" / "sub", outside);
    for (const auto& remove :
         std::vector<std::function<void()>>{[&] { files.removeFile(allowed / "app" / "sub" / "conf"); },
                                            [&] { files.removeDirectory(allowed / "app" / "sub" / "gone"); }}) {
        EXPECT_NE(bw::test::failureOf(remove), "no failure");
    }
    EXPECT_EQ(snapshot(outside), outsideBefore);
    EXPECT_TRUE(j.records().empty());
}

}  // namespace
