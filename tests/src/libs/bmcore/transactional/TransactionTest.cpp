/*
 * Exercises a transaction from its creation over a journal file to its end by commit, rollback,
 * roll-forward or move. The tests journal each file change before making it, let the transaction
 * go out of scope, and then compare the folder, the actor's calls, the reports and the journal
 * file with what is expected. A journal without a commit mark is undone at destruction and a
 * marked one is carried forward. When that fails, the journal file stays, and a second transaction
 * opened over it takes up the work. The last tests use the default failure reporter, one of them
 * in a child process because the report ends the process.
 */
#include "TestActors.h"
#include "bmcore/transactional/Transaction.h"
#include "common/QuotedPath.h"
#include "common/UiFriendlyException.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"
#include "winsupport/WinRunLoop.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace bw::bm::transactional;
using bw::test::makeTempDir;
using bw::test::readFile;
using bw::test::writeFile;
using testing::ElementsAre;

namespace {

struct TransactionTest : testing::Test {
    fs::path journals = makeTempDir("journals");
    fs::path dir = makeTempDir("files");
    std::shared_ptr<bw::test::RecordingActor> actor = std::make_shared<bw::test::RecordingActor>();
    std::shared_ptr<ActorTable> table = std::make_shared<ActorTable>();
    std::vector<std::string> reports;
    int factoryCalls = 0;

    TransactionTest() {
        // The loader captures the fixture, so each call returns the same actor and a test can read
        // its calls after the transaction is gone. The counter shows how often the table's loader
        // really ran.
        table->emplace("recording", ActorLoader([this] {
                           ++factoryCalls;
                           return actor;
                       }));
        table->emplace("other", ActorLoader([] { return std::make_shared<bw::test::OtherActor>(); }));
        table->emplace("throwing",
                       ActorLoader([]() -> std::shared_ptr<Actor> { throw std::runtime_error("factory failed"); }));
        // A loader without a function in it: the name is found in the table, but calling the
        // loader throws.
        table->emplace("empty", ActorLoader());
    }

    // Failures land in reports instead of the default reporter, which could end the test process.
    // The journal file is named after the id, so tests look for it at journals / "1" and so on.
    Transaction make(std::uint64_t id = 1) {
        return Transaction(id, Journal(std::to_string(id), journals), table,
                           [this](const std::string& text) { reports.push_back(text); });
    }

    // Opens the file a second time and counts its rows, which is what a later start would find,
    // independent of the records the live transaction holds in memory.
    std::size_t rowsOnDisk(std::uint64_t id) {
        return Journal(ExistingFile{}, journals / std::to_string(id)).records().size();
    }
};

TEST_F(TransactionTest, DelegatingANameTwiceJournalsAndStartsItOnce) {
    auto t = make(5);
    auto first = t.delegate("recording");
    auto second = t.delegate("recording");
    EXPECT_EQ(first, second);
    // The second call is answered with the actor already delegated to: no second loader call, no
    // second start, no second row.
    EXPECT_EQ(factoryCalls, 1);
    EXPECT_THAT(actor->calls, ElementsAre("start 5"));
    EXPECT_EQ(t.journal().records().size(), 1u);
    EXPECT_EQ(rowsOnDisk(5), 1u);
}

TEST_F(TransactionTest, DelegationFailuresJournalNothing) {
    auto t = make();
    struct Case {
        const char* name;
        const char* message;
    };
    // The three names fail at different points: no entry in the table, a loader that throws, and a
    // loader with nothing to call. In each case the actor is missing before a row could be
    // written, so a later rollback has no delegation it cannot serve. One transaction serves all
    // three, which shows that a failed delegation leaves it usable.
    for (const Case& c : {Case{"unknown", "invalid map<K, T> key"}, Case{"throwing", "factory failed"},
                          Case{"empty", "bad_function_call"}}) {
        SCOPED_TRACE(c.name);
        try {
            t.delegate(c.name);
            FAIL();
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), testing::HasSubstr(c.message));
        }
        EXPECT_TRUE(t.journal().records().empty());
        EXPECT_EQ(rowsOnDisk(1), 0u);
    }
}

TEST_F(TransactionTest, AnActorWhoseStartFailsIsStillRolledBack) {
    actor->failStartTimes = 1;
    {
        auto t = make(3);
        EXPECT_THROW(t.delegate("recording"), std::runtime_error);
        // The row is there although start threw, so it is written before the actor is started.
        // Without it an actor that failed half way through start would never be told to clean up.
        EXPECT_EQ(t.journal().records().size(), 1u);
    }
    EXPECT_THAT(actor->calls, ElementsAre("start 3", "rollback 3"));
    EXPECT_FALSE(fs::exists(journals / "3"));
}

TEST_F(TransactionTest, DelegateAsGivesNothingForAnotherTypeAfterDelegating) {
    auto t = make();
    // The type is checked only after the delegation is done: the caller gets null, yet the actor
    // is journalled and takes part in the commit or rollback. The record count of 1 below proves
    // it.
    EXPECT_EQ(t.delegateAs<bw::test::RecordingActor>("other"), nullptr);
    EXPECT_EQ(t.journal().records().size(), 1u);
    EXPECT_EQ(t.delegateAs<bw::test::RecordingActor>("recording"), actor);
}

TEST_F(TransactionTest, AnEmptyUncommittedTransactionDeletesItsJournal) {
    bw::test::LogCapture log;
    { auto t = make(); }
    // A rollback with no records still runs and logs its warning; with nothing to undo it cannot
    // fail, so the file goes and no report is made.
    EXPECT_FALSE(fs::exists(journals / "1"));
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(log.contains("warning [transactional] Rolling back transaction 1"));
}

TEST_F(TransactionTest, CommitKeepsTheChangesAndDeletesTheJournalAtDestruction) {
    writeFile(dir / "old.txt", "old");
    bw::test::LogCapture log;
    {
        auto t = make(9);
        t.delegate("recording");
        t.journal().recordFileNew(FileNew{dir / "new.txt"});
        writeFile(dir / "new.txt", "new");
        // The original is journalled together with the place it is moved to. Commit can then drop
        // the copy, and rollback could move it back.
        t.journal().recordFileDelete(FileDelete{dir / "old.txt", dir / "old.copy"});
        fs::rename(dir / "old.txt", dir / "old.copy");
        t.commit();
        EXPECT_TRUE(t.committed());
        // The mark is read through a second journal object while the transaction still lives, so
        // it must already be in the file when commit returns.
        EXPECT_TRUE(Journal(ExistingFile{}, journals / "9").commitMarked());
        EXPECT_TRUE(fs::exists(journals / "9"));  // until destruction
    }
    EXPECT_FALSE(fs::exists(journals / "9"));
    EXPECT_THAT(actor->calls, ElementsAre("start 9", "commit 9"));
    EXPECT_TRUE(log.contains("debug [transactional] Commited transaction 9"));
    EXPECT_FALSE(log.contains("Rolling"));
    // Only the new file is left: old.copy was deleted by the commit, and old.txt had been moved
    // away before it.
    EXPECT_EQ(bw::test::snapshot(dir), (bw::test::Tree{{"new.txt", "f:new"}}));
}

TEST_F(TransactionTest, DestroyingAnUncommittedTransactionRollsBack) {
    writeFile(dir / "old.txt", "old");
    const auto before = bw::test::snapshot(dir);
    {
        auto t = make(2);
        t.delegate("recording");
        t.journal().recordDirectoryNew(DirectoryNew{dir / "d"});
        fs::create_directory(dir / "d");
        t.journal().recordFileNew(FileNew{dir / "d" / "new.txt"});
        writeFile(dir / "d" / "new.txt", "new");
        t.journal().recordFileDelete(FileDelete{dir / "old.txt", dir / "old.copy"});
        fs::rename(dir / "old.txt", dir / "old.copy");
    }
    // Undoing goes from the newest record to the oldest: old.copy moves back to old.txt, new.txt
    // is deleted, then d, which is empty by now, is removed, and the actor comes last. In the
    // opposite order d could not be removed while new.txt was still in it.
    EXPECT_EQ(bw::test::snapshot(dir), before);
    EXPECT_THAT(actor->calls, ElementsAre("start 2", "rollback 2"));
    EXPECT_FALSE(fs::exists(journals / "2"));
}

TEST_F(TransactionTest, AFailedRollbackIsReportedAndKeepsTheJournalWithAllItsRecords) {
    actor->failRollbackTimes = 1;
    writeFile(dir / "older.txt", "x");
    {
        auto t = make(4);
        // This record names a file that existed beforehand, so its survival shows that the walk
        // stopped before reaching it. The delegation sits between the two file records to make the
        // failure fall in the middle.
        t.journal().recordFileNew(FileNew{dir / "older.txt"});
        t.delegate("recording");
        t.journal().recordFileNew(FileNew{dir / "newer.txt"});
        writeFile(dir / "newer.txt", "y");
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "An error occurred in Brindle Manager (tray agent): rollback failed");
    EXPECT_FALSE(fs::exists(dir / "newer.txt"));  // undone before the failing step
    EXPECT_TRUE(fs::exists(dir / "older.txt"));   // not reached
    // The row for newer.txt stays as well, though its step succeeded: a failed rollback drops no
    // rows.
    EXPECT_EQ(rowsOnDisk(4), 3u);

    // The next attempt over the same journal finishes the rollback.
    {
        // Opened over the existing file and never committed, so its destructor rolls back again.
        // The actor's failure count has dropped from 1 to 0, so this time the walk gets past it to
        // older.txt.
        Transaction again(4, Journal(ExistingFile{}, journals / "4"), table,
                          [this](const std::string& text) { reports.push_back(text); });
    }
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "older.txt"));
    EXPECT_FALSE(fs::exists(journals / "4"));
}

// A replaced file (moved aside, then made anew) is restored before an older step fails; the retry
// must not take the restored original for the new file and delete it.
TEST_F(TransactionTest, ARetriedRollbackDoesNotUndoStepsThatAlreadySucceeded) {
    actor->failRollbackTimes = 1;
    writeFile(dir / "config.ini", "v1");
    {
        auto t = make(8);
        t.delegate("recording");
        t.journal().recordFileDelete(FileDelete{dir / "config.ini", dir / "config.copy"});
        fs::rename(dir / "config.ini", dir / "config.copy");
        t.journal().recordFileNew(FileNew{dir / "config.ini"});
        writeFile(dir / "config.ini", "v2");
    }
    ASSERT_EQ(reports.size(), 1u);
    // The first attempt deleted the "v2" file, moved config.copy back to config.ini, and then
    // failed at the delegation, which is the oldest record.
    EXPECT_EQ(bw::test::snapshot(dir), (bw::test::Tree{{"config.ini", "f:v1"}}));
    {
        Transaction again(8, Journal(ExistingFile{}, journals / "8"), table,
                          [this](const std::string& text) { reports.push_back(text); });
        // All three rows are still there, so the rows alone do not tell which steps are done. Were
        // the newest one undone again, it would delete the restored "v1", and with config.copy
        // already moved back nothing could bring it back.
        EXPECT_EQ(again.journal().records().size(), 3u);
    }
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(bw::test::snapshot(dir), (bw::test::Tree{{"config.ini", "f:v1"}}));
    // The actor's step is the one that failed, so it is the one that is repeated.
    EXPECT_THAT(actor->calls, ElementsAre("start 8", "rollback 8", "rollback 8"));
    EXPECT_FALSE(fs::exists(journals / "8"));
}

TEST_F(TransactionTest, AUserFacingFailureIsReportedWithItsTwoTexts) {
    struct UiFailing : Actor {
        void start(std::uint64_t) override {}
        void commit(std::uint64_t) override {}
        void rollback(std::uint64_t) override {
            throw bw::bm::utils::UiFriendlyException("technical", "Please restart.");
        }
    };
    // Added to the fixture's table after its construction but before the transaction is made.
    table->emplace("ui", ActorLoader([] { return std::make_shared<UiFailing>(); }));
    {
        auto t = make();
        t.delegate("ui");
    }
    // The text meant for the user comes first and the technical one follows under its own heading,
    // whereas a plain exception's message is put directly after the prefix.
    EXPECT_THAT(reports, ElementsAre("An error occurred in Brindle Manager (tray agent): Please restart."
                                     "\nTechnical details:\ntechnical"));
}

TEST_F(TransactionTest, ACommitThatFailsPartWayIsRolledForwardNeverBack) {
    writeFile(dir / "old.txt", "old");
    actor->failCommitTimes = 1;
    {
        auto t = make(6);
        t.journal().recordFileDelete(FileDelete{dir / "old.txt", dir / "old.copy"});
        fs::rename(dir / "old.txt", dir / "old.copy");
        t.delegate("recording");
        t.journal().recordFileNew(FileNew{dir / "new.txt"});
        writeFile(dir / "new.txt", "new");
        // The actor throws once, so the caller sees the failure. From here undoing is no longer an
        // option, because parts of the commit may already have deleted set-aside originals.
        EXPECT_THROW(t.commit(), std::runtime_error);
        // committed() stays false until all steps have succeeded, so the destructor still has work
        // to do; it finds the commit mark and runs the commit steps again instead of rolling back.
        EXPECT_FALSE(t.committed());
    }
    EXPECT_TRUE(reports.empty());
    // The second "commit 6" comes from the destructor. As it succeeds, nothing is reported and the
    // journal file is deleted.
    EXPECT_THAT(actor->calls, ElementsAre("start 6", "commit 6", "commit 6"));
    EXPECT_EQ(bw::test::snapshot(dir), (bw::test::Tree{{"new.txt", "f:new"}}));
    EXPECT_FALSE(fs::exists(journals / "6"));
}

TEST_F(TransactionTest, ARollForwardThatFailsIsReportedAndKeepsTheMarkedJournal) {
    // Two failures are needed: the first is thrown out of commit(), the second meets the retry in
    // the destructor. Only the second is reported, since the first already reached the caller as
    // an exception.
    actor->failCommitTimes = 2;
    {
        auto t = make(7);
        t.delegate("recording");
        EXPECT_THROW(t.commit(), std::runtime_error);
    }
    ASSERT_EQ(reports.size(), 1u);
    Journal kept(ExistingFile{}, journals / "7");
    // The mark must survive in the kept file, or a later start would take the journal for an
    // unfinished change and undo it.
    EXPECT_TRUE(kept.commitMarked());
    EXPECT_EQ(kept.records().size(), 1u);
}

// A journal that names its folders, found at a later start after a person swapped a folder for a
// link to a folder of theirs (one below the named folder, or the named folder itself): neither the
// undo nor the roll-forward deletes or writes there, and the journal stays for a start after the
// link is gone.
TEST_F(TransactionTest, AJournalNamingItsFoldersIsFinishedWithoutPassingALink) {
    // Raised before each use, so the four combinations run as ids 9 to 12, each with its own
    // journal file and plugin folder.
    std::uint64_t id = 8;
    for (const bool forward : {false, true}) {
        for (const char* linked : {"Sub", ""}) {
            SCOPED_TRACE(std::string(forward ? "rolled forward" : "undone") + ", link at \"" + linked + "\"");
            ++id;
            const fs::path plugin = dir / std::to_string(id) / "X";
            const fs::path person = makeTempDir("person");
            fs::create_directories(plugin / "Sub" / "old");
            writeFile(plugin / "Sub" / "mod.txt", "old bytes");
            {
                Journal journal(std::to_string(id), journals);
                // The roots are recorded ahead of the changes beneath them. They are what allows
                // the later walk to tell a link on the way to a path from the folder that stood
                // there.
                journal.recordRoots(*FileRoots::beneath({plugin}));
                journal.recordDirectoryDelete(DirectoryDelete{plugin / "Sub" / "old"});
                fs::remove(plugin / "Sub" / "old");
                journal.recordFileDelete(FileDelete{plugin / "Sub" / "mod.txt", plugin / "mod.copy"});
                fs::rename(plugin / "Sub" / "mod.txt", plugin / "mod.copy");
                journal.recordFileNew(FileNew{plugin / "Sub" / "mod.txt"});
                writeFile(plugin / "Sub" / "mod.txt", "new bytes");
                if (forward) journal.recordCommitMark();
                // Left as a crash leaves it: the file is kept, nothing undone.
            }
            // The person's folder holds an entry at each name the journal would delete or write.
            const fs::path mirror = *linked ? person : person / "Sub";
            // The entries must lie where the journalled paths would lead through the link. With
            // "Sub" swapped, Sub/mod.txt leads to person/mod.txt; with the plugin folder itself
            // swapped, it leads to person/Sub/mod.txt. Without these decoys a walk that followed
            // the link would find nothing there and the test would prove little.
            fs::create_directories(mirror / "old");
            writeFile(mirror / "mod.txt", "the person's bytes");
            writeFile(person / "mod.copy", "the person's other bytes");
            const auto personBefore = bw::test::snapshot(person);
            // Joining an empty name would add a trailing separator, and such a path names what a
            // link points to rather than the link itself.
            const fs::path swapped = *linked ? plugin / linked : plugin;
            const fs::path moved = dir / std::to_string(id) / "moved";
            fs::rename(swapped, moved);
            fs::create_directory_symlink(person, swapped);

            reports.clear();
            {
                Transaction found(id, Journal(ExistingFile{}, journals / std::to_string(id)), table,
                                  [this](const std::string& text) { reports.push_back(text); });
            }
            EXPECT_EQ(bw::test::snapshot(person), personBefore);
            // Exactly one report for each combination, because reports was cleared just before;
            // the check after the second attempt relies on that count staying at 1.
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_NE(reports[0].find("symbolic link " + bw::bm::utils::quotedPath(swapped) + " on the way to"),
                      std::string::npos)
                << reports[0];
            EXPECT_NE(reports[0].find("Replace the link with a folder of its name"), std::string::npos) << reports[0];
            ASSERT_TRUE(fs::exists(journals / std::to_string(id)));

            // The folder back in place, the next start finishes the change.
            fs::remove(swapped);
            // The link has to be removed first, since a directory cannot be renamed over a link.
            // Removing it leaves the person's folder alone.
            fs::rename(moved, swapped);
            {
                Transaction found(id, Journal(ExistingFile{}, journals / std::to_string(id)), table,
                                  [this](const std::string& text) { reports.push_back(text); });
            }
            EXPECT_EQ(reports.size(), 1u);
            // Rolled forward, the new bytes stay and Sub/old stays deleted; undone, the old bytes
            // and the empty Sub/old are back. In both cases mod.copy is gone, deleted by the one
            // and moved back by the other.
            EXPECT_EQ(bw::test::snapshot(plugin),
                      forward ? (bw::test::Tree{{"Sub", "d"}, {"Sub/mod.txt", "f:new bytes"}})
                              : (bw::test::Tree{{"Sub", "d"}, {"Sub/old", "d"}, {"Sub/mod.txt", "f:old bytes"}}));
            EXPECT_FALSE(fs::exists(journals / std::to_string(id)));
        }
    }
}

TEST_F(TransactionTest, RecordsAfterCommitAreRefused) {
    auto t = make();
    t.commit();
    EXPECT_THROW(t.journal().recordFileNew(FileNew{dir / "late"}), std::logic_error);
    EXPECT_THROW(t.delegate("recording"), std::logic_error);
    // The refusal comes before the actor is started. An actor started now would have no row, and
    // so no later commit or rollback.
    EXPECT_TRUE(actor->calls.empty());
}

TEST_F(TransactionTest, MovingHandsOverTheJournalAndTheDuty) {
    writeFile(dir / "x.txt", "x");
    {
        auto a = make(1);
        a.journal().recordFileNew(FileNew{dir / "x.txt"});
        Transaction b(std::move(a));
        // A moved-from transaction counts as committed, so its destructor neither undoes the
        // changes nor deletes the journal that now belongs to b.
        EXPECT_TRUE(a.committed());
        EXPECT_EQ(b.id(), 1u);
        {
            Transaction sink(std::move(a));  // moving a moved-from transaction is harmless
        }
        EXPECT_TRUE(fs::exists(dir / "x.txt"));
        EXPECT_TRUE(fs::exists(journals / "1"));

        // Assigning over a transaction finishes it first (here: rolls it back).
        writeFile(dir / "y.txt", "y");
        // Transaction 2 has a change of its own, which makes visible what happens to the target of
        // the assignment: y.txt is deleted and journal 2 removed before c takes over transaction
        // 1.
        auto c = make(2);
        c.journal().recordFileNew(FileNew{dir / "y.txt"});
        c = std::move(b);
        EXPECT_FALSE(fs::exists(dir / "y.txt"));
        EXPECT_FALSE(fs::exists(journals / "2"));
        EXPECT_TRUE(fs::exists(dir / "x.txt"));
    }
    // At the end of the scope c holds transaction 1 and is the only one left with work to do, so
    // x.txt is deleted here and not at any of the moves before.
    EXPECT_FALSE(fs::exists(dir / "x.txt"));
    EXPECT_FALSE(fs::exists(journals / "1"));
}

}  // namespace

// The default reporter: a rollback that fails on a worker thread is reported on the main thread's
// run loop, which ends the process with exit code 1 and leaves the journal file.
BM_TEST_CHILD(failed_rollback_default_report) {
    const fs::path journals = args.at(0);
    BW::Winsupport::WinRunLoop loop;
    // The loop is made the main one before the worker starts, because the default reporter looks
    // for it when the rollback fails; without one the failure is only logged.
    loop.makeMain();
    auto table = std::make_shared<ActorTable>();
    auto actor = std::make_shared<bw::test::RecordingActor>();
    actor->failRollbackTimes = 1;
    table->emplace("recording", ActorLoader([actor] { return actor; }));
    std::thread worker([&] {
        // No reporter is passed, which selects the default one. The transaction is destroyed on
        // the worker thread, so the rollback and its failure happen there.
        Transaction t(1, Journal("1", journals), table);
        t.delegate("recording");
    });
    // After the join the rollback has already failed, so the report is waiting when the loop
    // starts to run.
    worker.join();
    loop.run();  // the report ends the process inside this call
    // Reached only if the loop returns without ending the process; the parent expects 1, so a 0
    // fails the test.
    return 0;
}

TEST(DefaultFailureReporter, EndsTheProcessFromTheMainLoopAndKeepsTheJournal) {
    const fs::path journals = makeTempDir("journals");
    auto child = bw::test::spawnChild("failed_rollback_default_report", {journals.string()});
    EXPECT_EQ(bw::test::waitChild(child), 1);
    Journal kept(ExistingFile{}, journals / "1");
    // The exit must not cost the journal: its one delegation row is still there for the next
    // start.
    EXPECT_EQ(kept.records().size(), 1u);
}

TEST(DefaultFailureReporter, WithoutAMainLoopOnlyLogs) {
    const fs::path journals = makeTempDir("journals");
    bw::test::LogCapture log;
    {
        auto table = std::make_shared<ActorTable>();
        auto actor = std::make_shared<bw::test::RecordingActor>();
        actor->failRollbackTimes = 1;
        table->emplace("recording", ActorLoader([actor] { return actor; }));
        // Declared last in the block, so it is destroyed first, while the table and the actor
        // still exist. No loop is made main in this test, which leaves the reporter nothing to
        // post to.
        Transaction t(1, Journal("1", journals), table);
        t.delegate("recording");
    }
    EXPECT_TRUE(log.contains("error [transactional] A transaction could not be finished and no main loop"));
    EXPECT_TRUE(fs::exists(journals / "1"));
}
