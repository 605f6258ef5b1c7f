/*
 * Tests the rollback and commit visitors directly on a journal, without a transaction around them,
 * and then the file move they need. The tests record steps and make the changes, or leave some out
 * on purpose, then walk the records from newest to oldest and compare the folders with a snapshot.
 * Many walks are repeated, because a walk that was cut short is run again from its records. The
 * move tests at the end cover a rename within one volume and a copy between two, and are skipped
 * where no second volume is at hand.
 */
#include "TestActors.h"
#include "bmcore/transactional/Commit.h"
#include "bmcore/transactional/FileSteps.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/Rollback.h"
#include "bmcore/transactional/SqliteBackend.h"
#include "common/StillWorking.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace bw::bm::transactional;
using bw::test::makeTempDir;
using bw::test::readFile;
using bw::test::snapshot;
using bw::test::writeFile;

namespace {

// Newest first, for commit as for rollback: a file made inside a new directory is undone before
// the directory, and a deleted directory is made again before the files that go back into it. An
// exception from a record ends the walk, and older records are not visited.
void walk(const Journal& j, IRecordVisitor& v) {
    for (auto it = j.records().rbegin(); it != j.records().rend(); ++it) (*it)->accept(v);
}

// Each call builds a new visitor, so a repeated walk knows nothing of the one before and has to
// judge by what it finds on disk. The null default is enough for journals without delegations.
void rollBack(const Journal& j, std::shared_ptr<ActorTable> actors = {}) {
    Rollback v(1, std::move(actors));
    walk(j, v);
}

void commitAll(const Journal& j, std::shared_ptr<ActorTable> actors = {}) {
    Commit v(1, std::move(actors));
    walk(j, v);
}

// Removes a tree the journalled way: each file moved aside, then each emptied directory, bottom up.
void removeTreeJournalled(Journal& j, const fs::path& root, const fs::path& aside) {
    std::vector<fs::path> entries;
    // The paths are collected first, because the loop below removes entries and would otherwise
    // change the tree under the iterator.
    for (auto& e : fs::recursive_directory_iterator(root)) entries.push_back(e.path());
    // A path sorts after its own prefix, so in reverse order sub/deeper/c.bin comes before
    // sub/deeper, and that before sub. The order matters because fs::remove deletes a directory
    // only when it is empty.
    std::sort(entries.rbegin(), entries.rend());  // children before their parents
    int n = 0;
    for (const fs::path& p : entries) {
        // The status of the entry itself is asked for, so a link to a folder is moved aside like a
        // file and not taken for a directory.
        if (fs::is_directory(fs::symlink_status(p))) {
            // The record is written before the change. A stop between the two leaves a record of
            // something not done, which a walk can skip; the other way round the change would be
            // unknown to it.
            j.recordDirectoryDelete(DirectoryDelete{p});
            fs::remove(p);
        } else {
            // Numbered names keep files apart that have the same name in different folders.
            const fs::path temp = aside / ("copy-" + std::to_string(n++));
            j.recordFileDelete(FileDelete{p, temp});
            fs::rename(p, temp);
        }
    }
    j.recordDirectoryDelete(DirectoryDelete{root});
    fs::remove(root);
}

void makeTree(const fs::path& root) {
    writeFile(root / "a.txt", "alpha");
    // Quotes and bytes that are not UTF-8: journal rows keep path bytes unchanged.
    writeFile(root / "it's \"odd\" \xfe.txt", "odd name");
    writeFile(root / "sub" / "b.txt", "beta");
    // The length is given because the bytes begin with a zero, at which a plain C string would
    // end.
    writeFile(root / "sub" / "deeper" / "c.bin", std::string("\0\1\2", 3));
    fs::create_directories(root / "sub" / "empty");
}

struct WalkTest : testing::Test {
    fs::path dir = makeTempDir();
    fs::path journalDir = makeTempDir("journals");
    fs::path aside = makeTempDir("aside");
};

TEST_F(WalkTest, RollingBackARemovedTreeRestoresItAndRepeatingChangesNothing) {
    makeTree(dir / "tree");
    const auto before = snapshot(dir);
    Journal j("1", journalDir);
    removeTreeJournalled(j, dir / "tree", aside);
    ASSERT_FALSE(fs::exists(dir / "tree"));

    rollBack(j);
    // The root was recorded last and is therefore made again first, then each directory before its
    // contents, so every copy has a folder to go back to.
    EXPECT_EQ(snapshot(dir), before);
    EXPECT_TRUE(fs::is_empty(aside));
    // The second walk finds the directories present and the copies gone, and must take both as
    // already done.
    rollBack(j);
    EXPECT_EQ(snapshot(dir), before);
}

TEST_F(WalkTest, CommittingARemovedTreeDeletesTheCopiesAndRepeatingOnlyWarns) {
    makeTree(dir / "tree");
    writeFile(dir / "other.txt", "stays");
    Journal j("1", journalDir);
    removeTreeJournalled(j, dir / "tree", aside);
    commitAll(j);
    EXPECT_EQ(snapshot(dir), (bw::test::Tree{{"other.txt", "f:stays"}}));
    EXPECT_TRUE(fs::is_empty(aside));
    bw::test::LogCapture log;
    // An interrupted commit is repeated in the same way, so a missing copy may only cause a
    // warning; an exception here would keep the journal from ever being finished.
    EXPECT_NO_THROW(commitAll(j));  // copies and directories are gone: every step finds nothing
    EXPECT_TRUE(
        log.contains("warning [commit] A 'FileDelete' record is commited, but its temporary file "
                     "does not exist."));
    EXPECT_TRUE(log.contains("trace [commit] Directory " + quotedPath(dir / "tree") +
                             " already removed or does not exist during commit."));
}

TEST_F(WalkTest, RollingBackACreatedTreeRemovesIt) {
    writeFile(dir / "keep.txt", "k");
    const auto before = snapshot(dir);
    Journal j("1", journalDir);
    j.recordDirectoryNew(DirectoryNew{dir / "new"});
    fs::create_directory(dir / "new");
    j.recordFileNew(FileNew{dir / "new" / "f.txt"});
    writeFile(dir / "new" / "f.txt", "f");
    j.recordDirectoryNew(DirectoryNew{dir / "new" / "deep"});
    fs::create_directory(dir / "new" / "deep");
    j.recordFileNew(FileNew{dir / "new" / "deep" / "g.txt"});
    writeFile(dir / "new" / "deep" / "g.txt", "g");
    // A temporary file is unwanted after a rollback, just like a new one.
    j.recordFileTemp(FileTemp{dir / "download.part"});
    writeFile(dir / "download.part", "partial");

    rollBack(j);
    EXPECT_EQ(snapshot(dir), before);
    rollBack(j);  // nothing left to do
    EXPECT_EQ(snapshot(dir), before);
}

TEST_F(WalkTest, RecordedChangesThatWereNeverMadeAreSkipped) {
    writeFile(dir / "victim.txt", "still here");
    fs::create_directory(dir / "still-a-dir");
    const auto before = snapshot(dir);
    Journal j("1", journalDir);
    j.recordDirectoryNew(DirectoryNew{dir / "never-made"});
    j.recordFileNew(FileNew{dir / "never-written"});
    // The original was never moved, so there is no copy at the second path. The rollback has to go
    // by the missing copy and leave victim.txt alone.
    j.recordFileDelete(FileDelete{dir / "victim.txt", aside / "never-moved"});
    j.recordFileTemp(FileTemp{dir / "never-temp"});
    // The directory still stands, so undoing its deletion has nothing to create.
    j.recordDirectoryDelete(DirectoryDelete{dir / "still-a-dir"});

    rollBack(j);
    EXPECT_EQ(snapshot(dir), before);
}

TEST_F(WalkTest, RollbackOfADeletedDirectoryThatNeverExistedCreatesItEmpty) {
    Journal j("1", journalDir);
    j.recordDirectoryDelete(DirectoryDelete{dir / "ghost"});
    rollBack(j);
    // The record holds only the path, so the walk cannot tell that no directory was ever there,
    // and makes one.
    EXPECT_TRUE(fs::is_directory(dir / "ghost"));
    EXPECT_TRUE(fs::is_empty(dir / "ghost"));
}

TEST_F(WalkTest, DirectoryStepsNeverRemoveContentTheyDidNotJournal) {
    // Rollback of a created directory that holds something else: left in place.
    Journal j("1", journalDir);
    j.recordDirectoryNew(DirectoryNew{dir / "made"});
    fs::create_directory(dir / "made");
    // Not journalled, so the walk has no right to delete it, and the directory that holds it has
    // to stay as well. That is a warning and not a failure, so the rest of the walk can go on.
    writeFile(dir / "made" / "foreign.txt", "not ours");
    bw::test::LogCapture log;
    EXPECT_NO_THROW(rollBack(j));
    EXPECT_EQ(readFile(dir / "made" / "foreign.txt"), "not ours");
    EXPECT_TRUE(log.contains("warning [rollback] Directory " + quotedPath(dir / "made") +
                             " is not empty; it was left in place during rollback."));

    // Commit of a deleted directory that a later step filled again: kept with its content.
    Journal k("2", journalDir);
    writeFile(dir / "pkg" / "old.txt", "old");
    removeTreeJournalled(k, dir / "pkg", aside);
    // The same path now has a deletion record and a newer creation record. The commit meets the
    // deletion last, when the directory stands again with new.txt in it.
    k.recordDirectoryNew(DirectoryNew{dir / "pkg"});
    fs::create_directory(dir / "pkg");
    k.recordFileNew(FileNew{dir / "pkg" / "new.txt"});
    writeFile(dir / "pkg" / "new.txt", "new");
    commitAll(k);
    EXPECT_EQ(snapshot(dir / "pkg"), (bw::test::Tree{{"new.txt", "f:new"}}));

    // The same when the later step made the directory again and left it empty: it is part of
    // what is committed.
    Journal m("4", journalDir);
    writeFile(dir / "presets" / "old.txt", "old");
    removeTreeJournalled(m, dir / "presets", aside);
    m.recordDirectoryNew(DirectoryNew{dir / "presets"});
    fs::create_directory(dir / "presets");
    // Here being empty is no sign that the directory may go: removing it because of the older
    // deletion record would undo the newer step that made it. The commit has to heed the creation
    // record it passed earlier in the walk.
    commitAll(m);
    EXPECT_TRUE(fs::is_directory(dir / "presets"));

    // Rollback of a deleted directory whose path a file now occupies: the file stays.
    Journal l("3", journalDir);
    l.recordDirectoryDelete(DirectoryDelete{dir / "occupied"});
    // Neither the file nor its creation is in the journal. The rollback cannot make the directory
    // without deleting the file, so it leaves the file.
    writeFile(dir / "occupied", "a file");
    rollBack(l);
    EXPECT_EQ(readFile(dir / "occupied"), "a file");
}

TEST_F(WalkTest, FileDeleteMovesTheOriginalBackOverWhateverTookItsPlace) {
    writeFile(dir / "f.txt", "original");
    Journal j("1", journalDir);
    j.recordFileDelete(FileDelete{dir / "f.txt", aside / "copy"});
    fs::rename(dir / "f.txt", aside / "copy");
    j.recordFileNew(FileNew{dir / "f.txt"});
    writeFile(dir / "f.txt", "replacement");
    // The newer record is undone first and deletes "replacement", then the copy is moved back to
    // the free name.
    rollBack(j);
    EXPECT_EQ(readFile(dir / "f.txt"), "original");
    EXPECT_FALSE(fs::exists(aside / "copy"));
}

TEST_F(WalkTest, DelegationsCallTheActorsWithTheIdentifier) {
    auto actor = std::make_shared<bw::test::RecordingActor>();
    auto table = std::make_shared<ActorTable>();
    table->emplace("a", ActorLoader([actor] { return actor; }));
    Journal j("1", journalDir);
    j.recordDelegation(Delegation{"a"});
    // The ids differ from the journal's name "1" and from each other, which shows that the actor
    // gets the number given to the visitor and not one taken from the journal.
    Rollback r(42, table);
    walk(j, r);
    Commit c(43, table);
    walk(j, c);
    EXPECT_EQ(actor->calls, (std::vector<std::string>{"rollback 42", "commit 43"}));
}

TEST_F(WalkTest, ADelegationWithoutItsActorEndsTheWalk) {
    writeFile(dir / "older.txt", "x");
    Journal j("1", journalDir);
    j.recordFileNew(FileNew{dir / "older.txt"});
    j.recordDelegation(Delegation{"missing"});
    auto table = std::make_shared<ActorTable>();
    table->emplace("present", ActorLoader([] { return std::make_shared<bw::test::OtherActor>(); }));
    // Both a table without the name and no table at all must end in the same exception, so a
    // caller need not tell them apart.
    for (auto actors : {table, std::shared_ptr<ActorTable>{}}) {
        try {
            rollBack(j, actors);
            FAIL();
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
        // The delegation is newer than the file record and is met first. Going on past it would
        // undo the older steps while the actor's share stays undone.
        EXPECT_TRUE(fs::exists(dir / "older.txt"));  // older records not visited
    }
}

TEST_F(WalkTest, FileStepsThatFailEndTheWalk) {
    // A file set aside cannot be put back where a non-empty directory now stands.
    writeFile(dir / "clash" / "inside.txt", "x");
    writeFile(dir / "older.txt", "x");
    writeFile(aside / "copy", "set aside");
    Journal j("1", journalDir);
    j.recordFileNew(FileNew{dir / "older.txt"});
    // The record claims that clash was a file set aside as copy. A file cannot be renamed over a
    // directory, so the step throws instead of deleting what is inside.
    j.recordFileDelete(FileDelete{dir / "clash", aside / "copy"});
    EXPECT_THROW(rollBack(j), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(dir / "older.txt"));
    EXPECT_EQ(readFile(dir / "clash" / "inside.txt"), "x");
}

// The transaction made files at these names; what stands there now and is not a file (a link, a
// folder) was put there by someone else and is theirs: undoing leaves it, and what a link points
// to, as it is.
TEST_F(WalkTest, UndoingANewOrTemporaryFileLeavesALinkOrAFolderFoundAtItsName) {
    const fs::path outside = makeTempDir("outside");
    writeFile(outside / "target.txt", "not ours");
    fs::create_directories(outside / "folder");
    const struct {
        const char* name;
        std::function<void(const fs::path&)> plant;
    } found[] = {
        {"a link to a file", [&](const fs::path& p) { fs::create_symlink(outside / "target.txt", p); }},
        {"a dangling link", [&](const fs::path& p) { fs::create_symlink(outside / "missing", p); }},
        {"a link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(outside / "folder", p); }},
        {"an empty folder", [&](const fs::path& p) { fs::create_directory(p); }},
    };
    int n = 0;
    for (const auto& f : found) {
        SCOPED_TRACE(f.name);
        const fs::path made = dir / ("made-" + std::to_string(++n));
        const fs::path temp = dir / ("temp-" + std::to_string(n));
        const fs::path file = dir / ("file-" + std::to_string(n));
        Journal j(std::to_string(n), journalDir);
        // The ordinary case beside the planted ones: this file is really written and must be
        // deleted, so a rollback that simply does nothing would not pass.
        j.recordFileNew(FileNew{file});
        writeFile(file, "ours");
        // Recorded but not written, so that the names are free for the link or folder planted
        // below.
        j.recordFileNew(FileNew{made});
        j.recordFileTemp(FileTemp{temp});
        f.plant(made);
        f.plant(temp);
        const auto outsideBefore = snapshot(outside);
        bw::test::LogCapture log;
        rollBack(j);
        EXPECT_FALSE(fs::exists(file));
        // Asking for the entry's own status matters for the dangling link, which fs::exists on the
        // plain path would report as missing.
        EXPECT_TRUE(fs::exists(fs::symlink_status(made)));
        EXPECT_TRUE(fs::exists(fs::symlink_status(temp)));
        EXPECT_THAT(log.take(), testing::HasSubstr("it was left in place during rollback"));
        // The same journal is then walked as a commit, which must also spare what stands at the
        // temporary name.
        commitAll(j);
        EXPECT_TRUE(fs::exists(fs::symlink_status(temp)));
        EXPECT_EQ(snapshot(outside), outsideBefore);
    }
}

TEST(MoveReplacing, RenamesWithinAVolumeAndReplacesTheTarget) {
    const fs::path dir = makeTempDir();
    writeFile(dir / "from", "new");
    writeFile(dir / "to", "old");
    moveReplacing(dir / "from", dir / "to");
    EXPECT_EQ(readFile(dir / "to"), "new");
    EXPECT_FALSE(fs::exists(dir / "from"));
    // The source is gone after the first move; a missing source is an error and leaves no silent
    // success behind.
    EXPECT_THROW(moveReplacing(dir / "from", dir / "to"), fs::filesystem_error);
}

// Across volumes the data is copied; a symbolic link must arrive as the same link, not as a copy
// of what it points to, and a stale staging file from an interrupted move must not matter.
// A folder on a volume other than the sandbox's (below /dev/shm), removed at the end; empty when
// there is none.
struct OtherVolume {
    fs::path path;
    explicit OtherVolume(const fs::path& near) {
        char pattern[] = "/dev/shm/bm-move-XXXXXX";
        // mkdtemp replaces the X characters in pattern with the name it chose, so pattern is the
        // real path from here on. If it fails, path stays empty and the tests skip.
        if (::mkdtemp(pattern) == nullptr) return;
        struct stat here {
        }, there{};
        // Different device numbers mean different volumes. If they are equal, a move would be a
        // plain rename and the copying would go untested, so the new folder is removed again and
        // path stays empty.
        if (::stat(near.c_str(), &here) == 0 && ::stat(pattern, &there) == 0 && here.st_dev != there.st_dev)
            path = pattern;
        else
            ::rmdir(pattern);
    }
    ~OtherVolume() {
        // The error code form is used because an exception leaving a destructor would end the test
        // program.
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

TEST(MoveReplacing, AcrossVolumesALinkStaysALink) {
    const fs::path dir = makeTempDir();
    const OtherVolume volume(dir);
    if (volume.path.empty()) GTEST_SKIP() << "no second volume at /dev/shm";
    const fs::path& other = volume.path;

    writeFile(dir / "real.txt", "what the link names");
    fs::create_symlink("real.txt", dir / "link");
    fs::create_symlink("/nowhere/at/all", dir / "dangling");
    // This is the target's name with .bwpart added, so the staging name is already taken when the
    // first move begins.
    writeFile(other / "stale.bwpart", "left by an interrupted move");
    for (const char* name : {"link", "dangling"}) {
        SCOPED_TRACE(name);
        moveReplacing(dir / name, other / "stale");
        // The entry's own status again: for "dangling" a check that follows the link would say the
        // name is gone even if it were still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name)));
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(other / "stale")));
        moveReplacing(other / "stale", dir / name);
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(dir / name)));
    }
    EXPECT_EQ(fs::read_symlink(dir / "link"), "real.txt");
    EXPECT_EQ(fs::read_symlink(dir / "dangling"), "/nowhere/at/all");
    // After both round trips the other volume is empty, so the stale staging file was used up and
    // no new one was left behind.
    EXPECT_EQ(snapshot(other), bw::test::Tree{});
    EXPECT_EQ(readFile(dir / "real.txt"), "what the link names");
}

// Atomic, so the count stays right whichever thread reports progress. The sink is a plain function
// pointer without a context argument, so the counter has to be global.
std::atomic<int> g_signsOfLife{0};
void countSignOfLife() noexcept { ++g_signsOfLife; }

// A file copied across volumes says that the copy goes on as it goes (a large file on a slow disk
// takes longer than a watched worker may stay silent): at least once for each MiB.
TEST(MoveReplacing, AcrossVolumesALargeFileShowsLifeWhileItIsCopied) {
    const fs::path dir = makeTempDir();
    const OtherVolume volume(dir);
    if (volume.path.empty()) GTEST_SKIP() << "no second volume at /dev/shm";
    std::string bytes(std::size_t{8} << 20, '\0');
    // The multiplication varies the bytes within a block, and the shift adds 1 for each further 4
    // KiB: byte 0 is 0 and byte 4096 is 1. Neighbouring blocks therefore differ, and one copied to
    // its neighbour's place would show in the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 12));
    writeFile(dir / "large", bytes);
    g_signsOfLife = 0;
    // Set only around the move and cleared right after it, so signs of life from other work are
    // not counted.
    bw::bm::utils::setLifeSink(&countSignOfLife);
    moveReplacing(dir / "large", volume.path / "large");
    bw::bm::utils::setLifeSink(nullptr);
    // The file is 8 MiB, so one sign for each MiB gives at least 8; more often is allowed.
    EXPECT_GE(g_signsOfLife.load(), 8);
    EXPECT_EQ(readFile(volume.path / "large"), bytes);
    EXPECT_FALSE(fs::exists(dir / "large"));
}

}  // namespace
