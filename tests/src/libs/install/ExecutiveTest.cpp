// The executive and the commit and rollback of its journals, in this process: the records each
// command writes, the messages of failed steps, the replays' progress, and what a rollback or a
// commit does when a step fails, when work is already done, or when the journal holds what the
// installer never writes.
#include "install/ExecutiveCommit.h"
#include "install/ExecutiveRollback.h"
#include "install/ExecutiveT.h"
#include "install/FSManagerWin.h"
#include "install/FaultInjectingFSManager.h"
#include "install/InstallException.h"

#include "ExecTestSupport.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/StepHook.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>

namespace {

using namespace bw::bm::install;
using namespace bw::bm::install::exec_commands;
using bw::bm::transactional::Journal;
using bw::test::failureOf;
using bw::test::readFile;
using bw::test::writeFile;
using bw::test::install::detailedSnapshot;
using bw::test::install::TextStream;
using Op = FaultInjectingFSManager::Operation;
namespace fs = std::filesystem;
namespace tx = bw::bm::transactional;

// Each record of a journal file as "<kind> <path>[ -> <temp>]", oldest first; temporary names are
// shown as "*".
struct RecordText : tx::IRecordVisitor {
    std::vector<std::string> lines;
    // Has to be set before the first record is visited, because rel() measures each path from it.
    fs::path root;
    // fs::relative resolves the part of a path that exists and takes the rest as written, so a
    // record still gets its name after its file or folder has gone.
    std::string rel(const fs::path& p) const { return fs::relative(p, root).string(); }
    void visitRecord(const tx::DirectoryDelete& r) override { lines.push_back("DirectoryDelete " + rel(r.path)); }
    void visitRecord(const tx::DirectoryNew& r) override { lines.push_back("DirectoryNew " + rel(r.path)); }
    void visitRecord(const tx::FileDelete& r) override {
        // The file set aside has to stay in the folder it came from: a rename cannot cross
        // filesystems, and a sibling name keeps both moves, away and back, plain renames.
        EXPECT_EQ(r.tempPath.parent_path(), r.path.parent_path());
        // The temporary name differs from run to run, so it is masked to let the expected lists be
        // written as constants.
        lines.push_back("FileDelete " + rel(r.path) + " -> *");
    }
    void visitRecord(const tx::FileTemp& r) override { lines.push_back("FileTemp " + rel(r.path)); }
    void visitRecord(const tx::FileNew& r) override { lines.push_back("FileNew " + rel(r.path)); }
    void visitRecord(const tx::Delegation& r) override { lines.push_back("Delegation " + r.name); }
};

// Reads a journal back through the visitor. The ExistingFile tag opens the file already there,
// while the constructor that takes a name and a folder starts a journal. The journal object is
// gone on return, before the caller goes on to a replay.
std::vector<std::string> recordsOf(const fs::path& journal, const fs::path& root) {
    RecordText text;
    text.root = root;
    const Journal opened(tx::ExistingFile{}, journal);
    for (const auto& record : opened.records()) record->accept(text);
    return text.lines;
}

// Each test starts from the tree of makeBeforeTree and an empty journal for transaction 7. Tests
// that go through several cases have to restore both themselves, which they do with a rollback
// followed by startTransaction.
class ExecutiveTest : public testing::Test {
protected:
    bw::test::install::ServiceFolders folders;
    // Initialised from `folders`, so it has to stay declared after it: members are built in the
    // order of declaration.
    fs::path app = folders.programFiles / "App";
    std::uint64_t id = 7;

    void SetUp() override {
        bw::test::install::makeBeforeTree(app);
        folders.startTransaction(id);
    }

    // Applies the whole plan, without the big file, through the given manager. The executive lives
    // only as long as this call, also when a command throws, so a caller can read or replay the
    // journal as soon as run() is back.
    void run(const std::shared_ptr<FSManager>& manager, std::vector<std::uint64_t>* progress = nullptr) {
        ExecutiveT executive(*folders.config, id, manager);
        if (progress)
            executive.setProgress([progress](std::uint64_t n) {
                progress->push_back(n);
                // The answer does not decide whether later commands run: the test of unjournalled
                // commands answers false and still expects a report from each of its six.
                return true;
            });
        for (const Group& group : bw::test::install::installPlan(app)) group.accept(executive);
    }
};

TEST_F(ExecutiveTest, JournalsEachChangeAndCommitLeavesThePlannedTreeWithoutCopies) {
    const auto before = detailedSnapshot(app);
    std::vector<std::uint64_t> progress;
    run(makeFSManager(), &progress);
    std::vector<std::string> records = recordsOf(folders.journalPath(id), app);
    // An ASSERT and not an EXPECT, because the sort below forms iterators at offsets 8 and 11,
    // which would be out of range in a shorter list.
    ASSERT_EQ(records.size(), 14u);
    // The recursive walk takes the folder's entries in the order of the listing, each subfolder's
    // record before its contents'.
    const auto sub = std::find(records.begin(), records.end(), "DirectoryDelete olddir/sub");
    // If the folder's record is missing, `sub` is end(), which is less than nothing in the list,
    // so the check fails as it should.
    EXPECT_LT(sub, std::find(records.begin(), records.end(), "FileDelete olddir/sub/b.txt -> *"));
    // Offsets 8 to 10 hold what lies below olddir: sub, a.txt and sub/b.txt. A listing may give
    // a.txt before or after sub, so these three are put in a fixed order; the other eleven are
    // compared in the order they were journalled.
    std::sort(records.begin() + 8, records.begin() + 11);
    EXPECT_EQ(records, (std::vector<std::string>{
                           "DirectoryNew new",
                           "DirectoryNew new/deep",
                           "FileNew new/f1.txt",
                           "FileDelete over.bin -> *",
                           "FileNew over.bin",
                           "FileDelete gone.txt -> *",
                           "DirectoryDelete emptydir",
                           "DirectoryDelete olddir",
                           "DirectoryDelete olddir/sub",
                           "FileDelete olddir/a.txt -> *",
                           "FileDelete olddir/sub/b.txt -> *",
                           "FileDelete record.xml -> *",
                           "FileNew record.xml",
                           "FileNew fresh.xml",
                       }));
    // Four folder commands, f1's bytes, the delete before each written file and its bytes, the
    // deleted file, the folder deletions of the recursive walk and the two record updates.
    std::uint64_t total = 0;
    for (std::uint64_t n : progress) total += n;
    // The terms add up to 271. Only the sum is compared, so the split of a file's bytes into
    // single reports is left open.
    EXPECT_EQ(total, 3 * 16 + 16 + 5 + 16 + 8 + 16 + 16 + 16 + 16 + 16 + 16 + (16 + 10 + 16) + (16 + 8 + 16));

    ExecuteCommit(*folders.config, id, {});
    EXPECT_FALSE(fs::exists(folders.journalPath(id)));
    // `before` was taken at the App folder itself, unlike the snapshots of Program Files in other
    // tests, so its paths do not begin with App.
    EXPECT_EQ(detailedSnapshot(app), bw::test::install::expectedAfter(before, ""));
}

// The snapshot covers all of Program Files and not just App, so that anything left beside the
// application folder would show up too.
TEST_F(ExecutiveTest, RollbackAfterACompleteRunGivesTheTreeBack) {
    const auto before = detailedSnapshot(folders.programFiles);
    run(makeFSManager());
    ExecuteRollback(*folders.config, id, {});
    EXPECT_EQ(detailedSnapshot(folders.programFiles), before);
    EXPECT_FALSE(fs::exists(folders.journalPath(id)));
}

TEST_F(ExecutiveTest, ExistingFoldersAndMissingFilesAreNotJournalled) {
    {
        // The inner block ends the executive before the journal is read and rolled back.
        ExecutiveT executive(*folders.config, id);
        std::vector<std::uint64_t> progress;
        executive.setProgress([&](std::uint64_t n) {
            progress.push_back(n);
            return false;
        });
        SetDirectory(app, Owner::Root, 0755).accept(executive);
        CreateDirectory(app / "olddir", Owner::Root, 0755).accept(executive);
        DeleteFile(app / "missing.txt").accept(executive);
        DeleteDirectoryRecursive(app / "missing").accept(executive);
        // The callback gets an empty optional for a missing record and gives one back, which means
        // there is nothing to write: neither a file nor a record may come of it.
        ModifyTextFile(app / "missing.xml", [](const auto&) { return std::nullopt; }).accept(executive);
        // The folder still holds a.txt and sub. The test expects no record for it, and the check
        // at the end expects it to be there still.
        UnsetDirectory(app / "olddir").accept(executive);
        // A command that finds nothing to do still reports its 16, so the progress does not depend
        // on what the tree already held.
        EXPECT_EQ(progress, (std::vector<std::uint64_t>{16, 16, 16, 16, 16, 16}));
    }
    EXPECT_TRUE(recordsOf(folders.journalPath(id), app).empty());
    ExecuteRollback(*folders.config, id, {});
    EXPECT_TRUE(fs::is_directory(app / "olddir"));
}

TEST_F(ExecutiveTest, ARecordFileOfSixteenMebibytesIsReadAndOneByteMoreIsRefused) {
    const std::string limit(static_cast<std::size_t>(kMaxReadFileSize), 'r');
    writeFile(app / "limit.xml", limit);
    writeFile(app / "over.xml", limit + "!");
    ExecutiveT executive(*folders.config, id);
    // Starts empty so that a callback that was never called can be told from one that was given no
    // text, which would store 0.
    std::optional<std::size_t> seen;
    ModifyTextFile(app / "limit.xml", [&](const std::optional<std::string>& t) {
        seen = t ? t->size() : 0;
        return t;
    }).accept(executive);
    // Written as a number, 16 * 1024 * 1024, and not as kMaxReadFileSize, so that a changed
    // constant fails here.
    EXPECT_EQ(seen, 16777216u);
    // One byte above the limit has to raise an error rather than hand the callback a shortened
    // text, which could then be written back over the record.
    EXPECT_EQ(failureOf([&] { ModifyTextFile(app / "over.xml", [](const auto& t) { return t; }).accept(executive); }),
              "Enormously large record file: " + (app / "over.xml").string() + ". Assumed critical error");
}

TEST_F(ExecutiveTest, MessagesNameThePathWithoutBytesThatAreNotUtf8) {
    // The two bytes of the accented letter form a valid sequence and stay. The byte ff occurs
    // nowhere in UTF-8, and e2 82 is a three-byte sequence cut short, so both are dropped. The
    // literal is split before the b because a hex escape would otherwise take that letter as
    // another digit.
    EXPECT_EQ(pathText(fs::path("/opt/caf\xc3\xa9/a\xff"
                                "b\xe2\x82/c")),
              "/opt/caf\xc3\xa9/ab/c");
    // The escape ends at the n, which is no hex digit, so the name is "bad", the byte fe and
    // "name"; the message is expected to show "badname".
    const fs::path odd = app / "bad\xfename";
    auto faulty = std::make_shared<FaultInjectingFSManager>(makeFSManager());
    faulty->addFault({Op::CreateDirectory, FSResult::AccessDenied, std::nullopt});
    ExecutiveT executive(*folders.config, id, faulty);
    EXPECT_EQ(failureOf([&] { SetDirectory(odd, Owner::Root, 0755).accept(executive); }),
              "An error occurred while trying to create directory " + (app / "badname").string());
}

// A step that fails leaves a journal that names every change made so far, so that a rollback gives
// the tree back exactly.
TEST_F(ExecutiveTest, AFailedStepGivesItsMessageAndTheJournalUndoesEverythingMade) {
    // The faults strike at different depths of the plan. A failed write of over.bin comes after
    // the old file was set aside, so the rollback has a copy to move back; a failed write of
    // fresh.xml comes at the last command, so nearly the whole plan has to be undone.
    const struct {
        Op operation;
        fs::path path;
        FSResult result;
        std::string message;
    } cases[] = {
        {Op::CreateDirectory, app / "new" / "deep", FSResult::AccessDenied,
         "An error occurred while trying to create directory " + (app / "new" / "deep").string()},
        {Op::WriteFile, app / "over.bin", FSResult::DiskFull, "Error writing file " + (app / "over.bin").string()},
        {Op::WriteFile, app / "new" / "f1.txt", FSResult::AccessDenied,
         "Error writing file " + (app / "new" / "f1.txt").string()},
        {Op::MoveToUniqueName, app / "gone.txt", FSResult::Locked,
         "Error deleting/moving file " + (app / "gone.txt").string()},
        {Op::MoveToUniqueName, app / "olddir" / "sub" / "b.txt", FSResult::Locked,
         "Error deleting/moving file " + (app / "olddir" / "sub" / "b.txt").string()},
        {Op::ReadFile, app / "record.xml", FSResult::AccessDenied,
         "Unable to read file " + (app / "record.xml").string()},
        {Op::WriteFile, app / "fresh.xml", FSResult::DiskFull, "Error writing file " + (app / "fresh.xml").string()},
    };
    // Taken once for all cases: each case ends with a check that the tree is equal to it again,
    // which makes it the starting point of the next.
    const auto before = detailedSnapshot(folders.programFiles);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto faulty = std::make_shared<FaultInjectingFSManager>(makeFSManager());
        faulty->addFault({c.operation, c.result, c.path});
        EXPECT_EQ(failureOf([&] { run(faulty); }), c.message);
        // Shows that the message came from the injected fault, and that the fault was met just
        // once.
        EXPECT_EQ(faulty->faultsStruck(), 1u);

        // Every path that differs from before is named by a record or lies in a folder that one
        // names as new.
        const auto now = detailedSnapshot(folders.programFiles);
        std::set<std::string> named;
        struct Names : tx::IRecordVisitor {
            // Points to the set declared above; it and `root` have to be filled in before a record
            // is visited.
            std::set<std::string>* out;
            fs::path root;
            void add(const fs::path& p) { out->insert(fs::relative(p, root).string()); }
            void visitRecord(const tx::DirectoryDelete& r) override { add(r.path); }
            void visitRecord(const tx::DirectoryNew& r) override { add(r.path); }
            // A file set aside changes the tree in two places: its own path disappears and the
            // temporary one appears. Both have to count as named, or the copy would be reported as
            // a change without a record.
            void visitRecord(const tx::FileDelete& r) override {
                add(r.path);
                add(r.tempPath);
            }
            void visitRecord(const tx::FileTemp& r) override { add(r.path); }
            void visitRecord(const tx::FileNew& r) override { add(r.path); }
            void visitRecord(const tx::Delegation&) override {}
        } names;
        names.out = &named;
        // The names have to be relative to the folder the snapshots were taken from, or none of
        // them would match a path in `changed`.
        names.root = folders.programFiles;
        {
            const Journal opened(tx::ExistingFile{}, folders.journalPath(id));
            for (const auto& record : opened.records()) record->accept(names);
        }
        // The difference in both directions: the first loop finds paths that are new or whose
        // entry differs, the second those that have disappeared.
        std::set<std::string> changed;
        for (const auto& [path, entry] : now)
            if (!before.count(path) || before.at(path) != entry) changed.insert(path);
        for (const auto& [path, entry] : before)
            if (!now.count(path)) changed.insert(path);
        // The path itself is looked up, so a file written into a new folder needs its own record
        // besides that of the folder.
        for (const std::string& path : changed) EXPECT_TRUE(named.count(path)) << path;

        ExecuteRollback(*folders.config, id, {});
        EXPECT_EQ(detailedSnapshot(folders.programFiles), before);
        // The rollback has removed the journal, and an executive needs one to exist, so the next
        // case gets a new one under the same id.
        folders.startTransaction(id);
    }
}

TEST_F(ExecutiveTest, ARollbackStoppedByACriticalErrorKeepsItsJournalAndASecondOneCompletes) {
    const auto before = detailedSnapshot(folders.programFiles);
    // Run once, before the cases and not in each: both failed rollbacks and the final one work on
    // the same journal, each going on from where the one before it stopped.
    run(makeFSManager());
    // The order matters, as a rollback goes from the newest record to the oldest. Counting from 0,
    // the first move back is at record 11, record.xml, and f1.txt is at record 2. With the cases
    // swapped, the moves would all be done by the time the move fault was set, and it would never
    // strike.
    const struct {
        Op operation;
        std::optional<fs::path> path;
        std::string message;
    } cases[] = {
        // The copy of the overwritten record cannot be moved back.
        {Op::MoveFile, std::nullopt, "can't rename file \""},
        // The new file cannot be deleted.
        {Op::DeleteFile, app / "new" / "f1.txt",
         "the file \"" + (app / "new" / "f1.txt").string() + "\" can't be deleted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto faulty = std::make_shared<FaultInjectingFSManager>(makeFSManager());
        faulty->addFault({c.operation, FSResult::Locked, c.path, 0, false});
        const std::string failure = failureOf([&] { ExecuteRollback(*folders.config, id, {}, faulty); });
        EXPECT_THAT(failure, testing::StartsWith("Critical error while attempting to roll back a transaction: "));
        // Only a part of the text is compared, because the message about the rename holds a
        // temporary name that the test cannot know.
        EXPECT_THAT(failure, testing::HasSubstr(c.message));
        EXPECT_TRUE(fs::exists(folders.journalPath(id)));
    }
    ExecuteRollback(*folders.config, id, {});
    EXPECT_EQ(detailedSnapshot(folders.programFiles), before);
    EXPECT_FALSE(fs::exists(folders.journalPath(id)));
}

// Once a rollback has undone newer records, a commit would delete copies whose replacements are
// already gone, and records added later would lie above where the rollback resumes: both are
// refused before any change, and a rollback still gives the tree back.
TEST_F(ExecutiveTest, AJournalWhoseRollbackBeganIsNeitherCommittedNorAddedTo) {
    const auto before = detailedSnapshot(folders.programFiles);
    // Both actions have to be refused with the same message. The second covers building the
    // executive as well as running a command, so it does not matter which of the two refuses.
    const struct {
        const char* name;
        std::function<void()> act;
    } cases[] = {
        {"commit", [&] { ExecuteCommit(*folders.config, id, {}); }},
        {"more changes",
         [&] {
             ExecutiveT executive(*folders.config, id);
             CreateDirectory(app / "later", Owner::Root, 0755).accept(executive);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(makeFSManager());
        auto faulty = std::make_shared<FaultInjectingFSManager>(makeFSManager());
        // The first move of the rollback fails. By then the new fresh.xml and record.xml have been
        // deleted, so the journal has two undone records above the one that could not be undone.
        faulty->addFault({Op::MoveFile, FSResult::Locked, std::nullopt});
        EXPECT_THAT(failureOf([&] { ExecuteRollback(*folders.config, id, {}, faulty); }),
                    testing::StartsWith("Critical error while attempting to roll back a transaction: "));
        EXPECT_EQ(failureOf(c.act),
                  "The transaction " + std::to_string(id) + " was partly rolled back; only a rollback can finish it");
        // Without the journal the rollback below would have nothing to work from, so the test
        // stops here.
        ASSERT_TRUE(fs::exists(folders.journalPath(id)));
        ExecuteRollback(*folders.config, id, {});
        EXPECT_EQ(detailedSnapshot(folders.programFiles), before);
        folders.startTransaction(id);
    }
}

// Another process takes the name the executive announced for a file it sets aside, between the
// journal row and the move: nothing moves, and no rollback may take that other file for the
// original.
std::string g_takenJournal;
// The hook is a plain function that cannot capture anything, so the test hands it the journal and
// the file through globals, which it sets before installing the hook.
fs::path g_takenFor;
// Keeps the hook from acting twice, and tells the test afterwards that it acted at all.
bool g_taken = false;

// Runs at the steps of the executive and acts at the one named "recorded", when the row is in the
// journal but the file has not been moved. It reads the announced name from the newest record and
// puts a file there.
void takeAnnouncedName(const char* where) {
    if (g_taken || std::string(where) != "recorded") return;
    const Journal journal(tx::ExistingFile{}, g_takenJournal);
    if (journal.records().empty()) return;
    // The cast gives null for any other kind of record, and the path check passes over files that
    // the test did not choose.
    const auto* moved = dynamic_cast<const tx::FileDelete*>(journal.records().back().get());
    if (!moved || moved->path != g_takenFor) return;
    g_taken = true;
    writeFile(moved->tempPath, "someone else's");
}

TEST_F(ExecutiveTest, ANameTakenBeforeTheMoveIsNeverTakenForTheOriginal) {
    const fs::path file = app / "taken.txt";
    writeFile(file, "original");
    g_takenJournal = folders.journalPath(id).string();
    g_takenFor = file;
    g_taken = false;
    tx::setStepHook(&takeAnnouncedName);
    {
        ExecutiveT executive(*folders.config, id);
        EXPECT_THAT(failureOf([&] { DeleteFile(file).accept(executive); }), testing::HasSubstr("Error deleting"));
    }
    // Removed before the first ASSERT, which leaves the test when it fails and would otherwise
    // leave the hook active for later tests. It must not run during the rollback either.
    tx::setStepHook(nullptr);
    // If the name was never taken, the checks below would pass without testing anything.
    ASSERT_TRUE(g_taken);
    EXPECT_EQ(readFile(file), "original");
    // The journal now holds a record whose temporary name exists but is not the original. Moving
    // it back would replace "original" with the other file's text.
    ExecuteRollback(*folders.config, id, {});
    EXPECT_EQ(readFile(file), "original");
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(app))
        if (entry.path() != file && readFile(entry.path()) == "someone else's") others.push_back(entry.path());
    // The other file has to be left over as well: neither moved, nor deleted as though it were the
    // transaction's copy.
    EXPECT_EQ(others.size(), 1u);
    EXPECT_FALSE(fs::exists(folders.journalPath(id)));
}

// The transaction made or set aside a file at these names; a link found there later is not its
// to delete, and what it points to stays as it is.
TEST_F(ExecutiveTest, ARollbackNeverRemovesALinkFoundAtAJournalledName) {
    const fs::path outside = bw::test::makeTempDir("outside");
    writeFile(outside / "target.txt", "not the transaction's");
    const fs::path made = app / "made.txt";
    const fs::path setAside = app / "set-aside.txt";
    writeFile(setAside, "original");
    {
        ExecutiveT executive(*folders.config, id);
        DeleteFile(setAside).accept(executive);
        // The last argument is the length of "made". This record is the newer of the two, so the
        // rollback comes to the new file first and warns, then goes on to the set-aside file and
        // stops. One run thus shows both outcomes.
        CreateFile(made, std::make_shared<TextStream>("made"), Owner::Root, 0644, 4).accept(executive);
    }
    for (const fs::path& p : {made, setAside}) {
        // symlink_status looks at the name itself and does not follow a link. Only made.txt is
        // there to be removed; the other name is free since its file was set aside.
        if (fs::exists(fs::symlink_status(p))) fs::remove(p);
        fs::create_symlink(outside / "target.txt", p);
    }
    bw::test::LogCapture log;
    // The link where the original goes back stops the rollback; the one at the new file's name is
    // left with a warning.
    EXPECT_THAT(failureOf([&] { ExecuteRollback(*folders.config, id, {}); }), testing::HasSubstr("can't rename file"));
    EXPECT_THAT(log.take(), testing::HasSubstr("something other than a file stands at \"" + made.string()));
    for (const fs::path& p : {made, setAside}) EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p))) << p;
    EXPECT_EQ(readFile(outside / "target.txt"), "not the transaction's");
    // Once the link is gone, the original comes back.
    fs::remove(setAside);
    ExecuteRollback(*folders.config, id, {});
    EXPECT_EQ(readFile(setAside), "original");
    // The second rollback finishes the journal without touching the link at the new file's name.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(made)));
    EXPECT_EQ(readFile(outside / "target.txt"), "not the transaction's");
}

TEST_F(ExecutiveTest, ACommitLogsWhatItCannotRemoveAndGoesOn) {
    run(makeFSManager());
    // The folder has a deletion record, so the commit tries to remove it and cannot, as it is no
    // longer empty.
    fs::path ownFile = app / "emptydir" / "foreign.txt";
    writeFile(ownFile, "foreign");
    auto faulty = std::make_shared<FaultInjectingFSManager>(makeFSManager());
    faulty->addFault({Op::DeleteFile, FSResult::AccessDenied, std::nullopt, 1, false});
    bw::test::LogCapture log;
    // Must not throw: a commit that has begun can only go forward, so a copy that cannot be
    // deleted is logged and the journal is still removed.
    ExecuteCommit(*folders.config, id, {}, faulty);
    EXPECT_TRUE(log.contains("[install] Failed to delete the file"));
    EXPECT_TRUE(log.contains("[install] Failed to delete the directory"));
    EXPECT_FALSE(fs::exists(folders.journalPath(id)));
    EXPECT_EQ(readFile(ownFile), "foreign");
    EXPECT_FALSE(fs::exists(app / "gone.txt"));
    // Exactly one copy, the one whose deletion failed, is left.
    std::size_t copies = 0;
    // Copies are recognised only by a name of 19 characters. If temporary names change their
    // length, this has to follow, and no other file in the tree may have a name that long.
    for (const auto& entry : fs::recursive_directory_iterator(app))
        copies += entry.path().filename().string().size() == 19 ? 1 : 0;
    EXPECT_EQ(copies, 1u);
}

TEST_F(ExecutiveTest, ReplaysReportTheirShareNewestFirstAndAnEmptyJournalNothing) {
    // A step is 1000000 divided by the number of records, rounded down: 333333 for 3, so the sum
    // is 999999, and 142857 for 7. The rollback of 3 has to come before the commit of 7, which
    // leaves d0 to d6 behind: a folder that already exists gets no record.
    const struct {
        int records;
        bool commit;
        std::uint64_t step;
    } cases[] = {{3, false, 333333}, {7, true, 142857}, {0, true, 0}, {0, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.records) + (c.commit ? " commit" : " rollback"));
        {
            ExecutiveT executive(*folders.config, id);
            for (int i = 0; i < c.records; ++i)
                CreateDirectory(app / ("d" + std::to_string(i)), Owner::Root, 0755).accept(executive);
        }
        std::vector<std::uint64_t> progress;
        const ReplayProgress report = [&](std::uint64_t n) {
            progress.push_back(n);
            return true;
        };
        bw::test::LogCapture log;
        if (c.commit)
            ExecuteCommit(*folders.config, id, report);
        else
            ExecuteRollback(*folders.config, id, report);
        // With no records the expected list has no entries at all, so an empty journal must give
        // no report, not even one of 0.
        EXPECT_EQ(progress, std::vector<std::uint64_t>(static_cast<std::size_t>(c.records), c.step));
        EXPECT_FALSE(fs::exists(folders.journalPath(id)));
        EXPECT_TRUE(log.contains(
            std::string(c.commit ? "[install] Committing transaction " : "[install] Rolling back transaction ") +
            std::to_string(id)));
        if (!c.commit && c.records == 3) {
            // Newest first: the undo lines name d2, d1, d0 in that order.
            std::vector<std::string> undone;
            // The line ends with the quoted path, so its last three characters are the folder's
            // name and the closing quote.
            for (const std::string& line : log.lines())
                if (line.find("undoing DirectoryNew") != std::string::npos)
                    undone.push_back(line.substr(line.size() - 3));
            EXPECT_EQ(undone, (std::vector<std::string>{"d2\"", "d1\"", "d0\""}));
        }
        // The same folders stay after a commit and are gone after a rollback.
        for (int i = 0; i < c.records; ++i) EXPECT_EQ(fs::exists(app / ("d" + std::to_string(i))), c.commit);
        folders.startTransaction(id);
    }
}

// The file added later is the only thing in new/deep, since run() plans no big file. It keeps both
// new folders from being removed, which, unlike a file that cannot be deleted, does not stop the
// rollback: the rest is undone and the journal goes.
TEST_F(ExecutiveTest, AForeignFileKeepsAFolderTheTransactionCreated) {
    run(makeFSManager());
    writeFile(app / "new" / "deep" / "user.txt", "mine");
    ExecuteRollback(*folders.config, id, {});
    EXPECT_EQ(readFile(app / "new" / "deep" / "user.txt"), "mine");
    EXPECT_FALSE(fs::exists(app / "new" / "f1.txt"));
    EXPECT_EQ(readFile(app / "over.bin"), "old over");
    EXPECT_FALSE(fs::exists(folders.journalPath(id)));
}

TEST_F(ExecutiveTest, RecordsTheInstallerNeverWritesStopBothReplaysAndKeepTheJournal) {
    const struct {
        const char* kind;
        std::function<void(Journal&)> write;
        std::string message;
    } cases[] = {
        {"FileTemp", [&](Journal& j) { j.recordFileTemp(tx::FileTemp{app / "t"}); },
         "Not implemented for 'FileTemp' record type."},
        {"Delegation", [](Journal& j) { j.recordDelegation(tx::Delegation{"zep_deployment"}); },
         "Unexpected transaction record of type Delegation"},
    };
    for (const auto& c : cases) {
        for (const bool commit : {true, false}) {
            SCOPED_TRACE(std::string(c.kind) + (commit ? " commit" : " rollback"));
            // The journal of the round before was kept on purpose, and SetUp left one for the
            // first round; it is removed so that each replay meets just the one record written
            // here.
            fs::remove(folders.journalPath(id));
            {
                Journal journal(std::to_string(id), folders.journals);
                c.write(journal);
            }
            EXPECT_EQ(failureOf([&] {
                          if (commit)
                              ExecuteCommit(*folders.config, id, {});
                          else
                              ExecuteRollback(*folders.config, id, {});
                      }),
                      c.message);
            EXPECT_TRUE(fs::exists(folders.journalPath(id)));
        }
    }
    // Without a journal file, a commit and a new executive both have to fail instead of starting
    // an empty journal. The wording of these errors is left open.
    fs::remove(folders.journalPath(id));
    EXPECT_THAT(failureOf([&] { ExecuteCommit(*folders.config, id, {}); }), testing::Not("no failure"));
    EXPECT_THAT(failureOf([&] { ExecutiveT(*folders.config, id); }), testing::Not("no failure"));
}

}  // namespace
