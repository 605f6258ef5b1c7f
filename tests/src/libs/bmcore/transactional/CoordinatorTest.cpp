#include "TestActors.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/StepHook.h"
#include "common/UniqueFd.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;
using namespace bw::bm::transactional;
using bw::test::makeTempDir;
using bw::test::writeFile;
using testing::ElementsAre;
using testing::HasSubstr;

// Starts args[2] transactions in the journal folder args[0] as soon as the file args[1] appears;
// each journals a change of its own and checks that its journal file holds nothing else.
BM_TEST_CHILD(start_many_transactions) {
    const fs::path folder = args.at(0);
    if (!bw::test::waitFor([&] { return fs::exists(args.at(1)); }, std::chrono::seconds(60))) return 2;
    try {
        Coordinator c(folder, bw::test::loaderFor("other", std::make_shared<bw::test::OtherActor>()));
        for (int i = 0; i < std::stoi(args.at(2)); ++i) {
            Transaction t = c.startTransaction();
            const fs::path mine = folder.parent_path() / (std::to_string(::getpid()) + "-" + std::to_string(i));
            t.journal().recordFileNew(FileNew{mine});
            const Journal onDisk(ExistingFile{}, t.journal().path());
            if (onDisk.records().size() != 1 || dynamic_cast<const FileNew&>(*onDisk.records()[0]).path != mine) {
                std::cerr << "journal " << t.journal().path() << " holds another process's records\n";
                return 1;
            }
            t.commit();
        }
    } catch (const std::exception& e) {
        std::cerr << "start failed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

// Makes the file args[1] inside a transaction of the folder args[0], says so by creating args[2],
// and commits once args[3] appears. Exits 0 when the file is still there at the end.
BM_TEST_CHILD(hold_transaction_open) {
    try {
        Coordinator c(args.at(0), bw::test::loaderFor("other", std::make_shared<bw::test::OtherActor>()));
        Transaction t = c.startTransaction();
        t.journal().recordFileNew(FileNew{args.at(1)});
        writeFile(args.at(1), "made by a live transaction");
        writeFile(args.at(2), "");
        if (!bw::test::waitFor([&] { return fs::exists(args.at(3)); }, std::chrono::seconds(120))) return 2;
        t.commit();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return fs::exists(args.at(1)) ? 0 : 3;
}

// A journal kept at start (args[0]'s journal 5 cannot be opened now) and a change asked for while
// no descriptor is left to read the folder: it fails, and the change asked for once descriptors are
// back still waits for journal 5. Exits 0 then; 1 when that change started.
BM_TEST_CHILD(start_while_short_of_descriptors) {
    try {
        Coordinator c(args.at(0), bw::test::loaderFor("other", std::make_shared<bw::test::OtherActor>()));
        if (!c.rollbackPending().empty() || c.keptForLater().size() != 1) return 3;
        rlimit original{};
        if (::getrlimit(RLIMIT_NOFILE, &original) != 0) return 3;
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        const rlimit none{static_cast<rlim_t>(lowest), original.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return 3;
        bool failed = false;
        try {
            const Transaction t = c.startTransaction();
        } catch (const std::exception&) {
            failed = true;
        }
        ::setrlimit(RLIMIT_NOFILE, &original);
        if (!failed) return 4;
        try {
            const Transaction t = c.startTransaction();
            std::cerr << "transaction " << t.id() << " started while journal 5 is kept\n";
            return 1;
        } catch (const ChangeWaitsForKeptJournal&) {
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
}

namespace {

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct CoordinatorTest : testing::Test {
    fs::path folder = makeTempDir("coord") / "deep" / "master_transactions";
    std::shared_ptr<bw::test::RecordingActor> actor = std::make_shared<bw::test::RecordingActor>();
    ActorLoaderList loaders = bw::test::loaderFor("recording", actor);
};

TEST_F(CoordinatorTest, AMissingFolderIsCreatedPrivateWithItsParents) {
    Coordinator c(folder, loaders);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(CoordinatorTest, AnExistingFolderGetsItsOwnersBitsButNothingMore) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0500);
    { Coordinator c(folder, loaders); }
    EXPECT_EQ(modeOf(folder), 0700u);
    ::chmod(folder.c_str(), 0750);
    { Coordinator c(folder, loaders); }
    EXPECT_EQ(modeOf(folder), 0750u);
}

TEST_F(CoordinatorTest, UnsafeOrWrongFoldersAreRefused) {
    fs::create_directories(folder.parent_path());
    writeFile(folder, "a file");
    try {
        Coordinator c(folder, loaders);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Path '" + folder.string() + "' is not a folder.");
    }
    fs::remove(folder);

    for (mode_t mode : {0777, 0770, 0702}) {
        SCOPED_TRACE(mode);
        fs::create_directory(folder);
        ::chmod(folder.c_str(), mode);
        try {
            Coordinator c(folder, loaders);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("can be written by other users"));
        }
        EXPECT_EQ(modeOf(folder), mode);  // never changed
        fs::remove(folder);
    }
}

TEST_F(CoordinatorTest, AFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    try {
        Coordinator c(folder, loaders);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("belongs to another user"));
    }
}

TEST_F(CoordinatorTest, TransactionsGetIncreasingIdentifiersAndJournalFiles) {
    Coordinator c(folder, loaders);
    auto t1 = c.startTransaction();
    auto t2 = c.startTransaction();
    EXPECT_EQ(t1.id(), 1u);
    EXPECT_EQ(t2.id(), 2u);
    EXPECT_TRUE(fs::is_regular_file(folder / "1"));
    EXPECT_TRUE(fs::is_regular_file(folder / "2"));
}

// A journal found later must be told older than what came since by its identifier alone:
// identifiers only grow, from one run (a coordinator) to the next, past journals set aside and past
// those that the owner's records know.
TEST_F(CoordinatorTest, IdentifiersKeepGrowingAcrossRuns) {
    const auto next = [&](std::uint64_t reserved = 0) {
        Coordinator run(folder, loaders);
        if (reserved != 0) run.reserveAbove(reserved);
        Transaction t = run.startTransaction();
        t.commit();
        return t.id();
    };
    EXPECT_EQ(next(), 1u);
    EXPECT_EQ(next(), 2u);
    writeFile(folder / "7.superseded", "");
    EXPECT_EQ(next(), 8u);
    fs::remove(folder / "7.superseded");
    EXPECT_EQ(next(), 9u);
    EXPECT_EQ(next(20), 21u);
    EXPECT_EQ(next(), 22u);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{});
}

TEST_F(CoordinatorTest, LeftoverJournalNamesAreSkipped) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    { Journal leftover(folder / "1"); }
    writeFile(folder / "2-journal", "");
    writeFile(folder / "3-shm", "");
    Coordinator c(folder, loaders);
    auto t = c.startTransaction();
    EXPECT_EQ(t.id(), 4u);
}

TEST_F(CoordinatorTest, WithoutActorsNoTransactionStarts) {
    Coordinator c(folder);
    for (int round = 0; round < 2; ++round) {
        try {
            c.startTransaction();
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Not actors available for transaction");
        }
        EXPECT_THROW(c.rollbackPending(), std::runtime_error);
        c.setActorLoaders(loaders);
        c.clearActorLoaders();
    }
    EXPECT_TRUE(fs::is_empty(folder));
    c.setActorLoaders(loaders);
    EXPECT_EQ(c.startTransaction().id(), 1u);  // the refused starts used no identifier
}

TEST_F(CoordinatorTest, TransactionsKeepTheTableTheyStartedWith) {
    Coordinator c(folder, loaders);
    auto t = c.startTransaction();
    c.clearActorLoaders();
    EXPECT_EQ(t.delegate("recording"), actor);
}

TEST_F(CoordinatorTest, PendingJournalsComeBackNewestFirstAndOthersAreLeftAlone) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path aFile = makeTempDir() / "a.txt";
    for (const char* name : {"3", "12", "+5"}) {
        Journal j(folder / name);
        j.recordFileNew(FileNew{aFile});
        j.recordDelegation(Delegation{"recording"});
    }
    writeFile(folder / "notes.txt", "notes");
    writeFile(folder / "4-journal", "");  // a side file without its journal is not a journal
    writeFile(aFile, "made by the transactions");

    Coordinator c(folder, loaders);
    auto pending = c.rollbackPending();
    std::vector<std::uint64_t> ids;
    for (auto& t : pending) ids.push_back(t.id());
    EXPECT_THAT(ids, ElementsAre(12u, 5u, 3u));
    EXPECT_TRUE(actor->calls.empty());  // nothing is rolled back before destruction

    pending.clear();
    EXPECT_THAT(actor->calls, ElementsAre("rollback 12", "rollback 5", "rollback 3"));
    EXPECT_FALSE(fs::exists(aFile));
    EXPECT_THAT(namesIn(folder), ElementsAre("4-journal", "notes.txt"));
}

TEST_F(CoordinatorTest, AnEmptyFolderHasNothingPending) {
    Coordinator c(folder, loaders);
    EXPECT_TRUE(c.rollbackPending().empty());
}

TEST_F(CoordinatorTest, UnreadableJournalsAreSetAsideAndTheRestRecovered) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    writeFile(folder / "4", std::string(2048, 'x'));  // not a database
    {
        Journal bad(folder / "5");
        bad.recordFileNew(FileNew{"/x"});
    }
    SqliteBackend(folder / "5").insertRecord(8, "/y", "");
    fs::create_directory(folder / "6");
    {
        Journal good(folder / "7");
        good.recordDelegation(Delegation{"recording"});
    }
    Coordinator c(folder, loaders);
    auto pending = c.rollbackPending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id(), 7u);
    pending.clear();
    EXPECT_THAT(actor->calls, ElementsAre("rollback 7"));
    EXPECT_THAT(namesIn(folder), ElementsAre("4.damaged", "5.damaged", "6.damaged"));
}

// Only damage is set aside. A sound journal that cannot be opened now (a folder where its "-wal" must go)
// stays in place, its transaction neither set aside nor returned, and is recovered by a later start;
// an older journal waits for it, and so does every new change: started now, it would be overwritten
// by the kept journal's undo once that can run.
TEST_F(CoordinatorTest, AJournalThatCannotBeOpenedNowIsKeptForALaterStart) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    writeFile(folder / "6", std::string(8192, '\x5a'));
    {
        Journal sound(folder / "5");
        sound.recordDelegation(Delegation{"recording"});
    }
    {
        Journal older(folder / "3");
        older.recordDelegation(Delegation{"recording"});
    }
    fs::create_directory(folder / "5-wal");
    {
        Coordinator c(folder, loaders);
        EXPECT_TRUE(c.rollbackPending().empty());
        ASSERT_EQ(c.setAside().size(), 1u);
        EXPECT_EQ(c.setAside()[0].id, 6u);
        // Its owner can tell the person that a change is still unfinished, and why.
        ASSERT_EQ(c.keptForLater().size(), 1u);
        EXPECT_EQ(c.keptForLater()[0].id, 5u);
        EXPECT_EQ(c.keptForLater()[0].file, folder / "5");
        EXPECT_FALSE(c.keptForLater()[0].reason.empty());
        EXPECT_THAT(namesIn(folder), ElementsAre("3", "5", "5-wal", "6.damaged"));
        // The older journal waits for it: undone first, it would be overwritten by the newer undo.
        // A new change is refused in words, each time it is asked for.
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            try {
                const Transaction refused = c.startTransaction();
                ADD_FAILURE() << "transaction " << refused.id() << " started while journal 5 is kept";
            } catch (const ChangeWaitsForKeptJournal& e) {
                EXPECT_THAT(e.what(), HasSubstr("Plug-ins cannot be changed now: an earlier change of plug-ins "
                                                "(transaction 5) was interrupted, and its journal \"" +
                                                (folder / "5").string() + "\" cannot be opened now ("));
                EXPECT_THAT(e.what(), HasSubstr("Free some disk space or close other programs, then try again"));
                ASSERT_EQ(e.kept.size(), 1u);
                EXPECT_EQ(e.kept[0].id, 5u);
            }
        }
        EXPECT_TRUE(actor->calls.empty());
        EXPECT_THAT(namesIn(folder), ElementsAre("3", "5", "5-wal", "6.damaged"));
    }
    fs::remove(folder / "5-wal");
    Coordinator later(folder, loaders);
    auto pending = later.rollbackPending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].id(), 5u);
    EXPECT_EQ(pending[1].id(), 3u);
    EXPECT_TRUE(later.setAside().empty());
    EXPECT_TRUE(later.keptForLater().empty());
    pending.clear();
    EXPECT_THAT(actor->calls, ElementsAre("rollback 5", "rollback 3"));
    EXPECT_THAT(namesIn(folder), ElementsAre("6.damaged"));
}

// A journal kept at start that opens later in the same run is finished before the next change,
// the older one after it (and not before it is), and only then does the change start; the file is
// exact after each step.
TEST_F(CoordinatorTest, AJournalKeptAtStartIsFinishedBeforeTheNextChangeOnceItOpens) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path file = makeTempDir("kept") / "file.txt";
    // v0 -> v1 by journal 3, v1 -> v2 by journal 5, as a killed run leaves them.
    const auto change = [&](const char* name, const std::string& from, const std::string& to) {
        Journal j(folder / name);
        const fs::path parked = file.parent_path() / (std::string("parked-") + name);
        writeFile(parked, from);
        j.recordFileDelete(FileDelete{file, parked});
        j.recordFileNew(FileNew{file});
        j.recordDelegation(Delegation{"recording"});
        writeFile(file, to);
    };
    change("3", "v0", "v1");
    change("5", "v1", "v2");
    fs::create_directory(folder / "5-wal");

    Coordinator c(folder, loaders);
    EXPECT_TRUE(c.rollbackPending().empty());
    ASSERT_EQ(c.keptForLater().size(), 1u);
    EXPECT_THROW(c.startTransaction(), ChangeWaitsForKeptJournal);
    EXPECT_EQ(bw::test::readFile(file), "v2");
    EXPECT_TRUE(actor->calls.empty());

    fs::remove(folder / "5-wal");
    // Its undo fails once: the older one waits for it, and the change is refused again.
    actor->failRollbackTimes = 1;
    EXPECT_THAT(bw::test::failureOf([&] { c.startTransaction(); }), HasSubstr("rollback failed"));
    EXPECT_THAT(actor->calls, ElementsAre("rollback 5"));
    EXPECT_EQ(bw::test::readFile(file), "v2");
    {
        Transaction next = c.startTransaction();
        EXPECT_THAT(actor->calls, ElementsAre("rollback 5", "rollback 5", "rollback 3"));
        EXPECT_EQ(bw::test::readFile(file), "v0");
        EXPECT_FALSE(fs::exists(folder / "3"));
        EXPECT_FALSE(fs::exists(folder / "5"));
        next.journal().recordFileNew(FileNew{file.parent_path() / "new.txt"});
        writeFile(file.parent_path() / "new.txt", "the next change");
        next.commit();
    }
    EXPECT_EQ(bw::test::readFile(file), "v0");
    EXPECT_EQ(bw::test::readFile(file.parent_path() / "new.txt"), "the next change");
    EXPECT_TRUE(fs::is_empty(folder));
    // Nothing is kept any more: the change after it starts at once.
    EXPECT_NO_THROW(c.startTransaction().commit());
    EXPECT_EQ(actor->calls.size(), 3u);
}

// A change asked for while the kept journals cannot even be looked for (no descriptor left) fails,
// and still waits for them the next time it is asked for.
TEST_F(CoordinatorTest, AChangeStillWaitsForAKeptJournalAfterAnAttemptThatCouldNotLookForIt) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    {
        Journal j(folder / "5");
        j.recordFileNew(FileNew{folder.parent_path() / "made-by-5"});
    }
    fs::create_directory(folder / "5-wal");
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("start_while_short_of_descriptors", {folder.string()})), 0);
    EXPECT_THAT(namesIn(folder), ElementsAre("5", "5-wal"));
}

// A set-aside cut short after the journal's log moved: the next start finds the journal still
// damaged and sets it aside under a name nothing takes; what moved before is not overwritten.
TEST_F(CoordinatorTest, ASetAsideCutShortIsFinishedByTheNextStart) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const std::string garbage(8192, '\x5a');
    writeFile(folder / "7", garbage);
    writeFile(folder / "7.damaged-wal", "log");
    writeFile(folder / "7-shm", "index");
    Coordinator c(folder, loaders);
    EXPECT_TRUE(c.rollbackPending().empty());
    ASSERT_EQ(c.setAside().size(), 1u);
    EXPECT_EQ(c.setAside()[0].id, 7u);
    EXPECT_EQ(c.setAside()[0].aside, folder / "7.damaged.1");
    EXPECT_THAT(namesIn(folder), ElementsAre("7.damaged-wal", "7.damaged.1", "7.damaged.1-shm"));
    EXPECT_EQ(bw::test::readFile(folder / "7.damaged-wal"), "log");
    EXPECT_EQ(bw::test::readFile(folder / "7.damaged.1"), garbage);
    // Past the journal set aside: its id stays its own.
    EXPECT_EQ(c.startTransaction().id(), 8u);
}

// A damaged journal that cannot be set aside (every name for it is taken) stays where it is; it is
// not among those set aside, so its owner must hear of it as kept, on every start until it moves.
TEST_F(CoordinatorTest, ADamagedJournalThatCannotBeSetAsideIsReportedAsKept) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    writeFile(folder / "7", std::string(8192, '\x5a'));
    writeFile(folder / "7.damaged", "");
    for (int n = 1; n < 1000; ++n) writeFile(folder / ("7.damaged." + std::to_string(n)), "");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        Coordinator c(folder, loaders);
        EXPECT_TRUE(c.rollbackPending().empty());
        EXPECT_TRUE(c.setAside().empty());
        ASSERT_EQ(c.keptForLater().size(), 1u);
        EXPECT_EQ(c.keptForLater()[0].id, 7u);
        EXPECT_EQ(c.keptForLater()[0].file, folder / "7");
        EXPECT_THAT(c.keptForLater()[0].reason, HasSubstr("could not be set aside"));
        EXPECT_TRUE(fs::exists(folder / "7"));
    }
}

// The side files move first, with the journal; when one cannot be moved (here its new name would
// be longer than a name may be), nothing is moved and the journal stays whole where it was.
TEST_F(CoordinatorTest, AJournalIsSetAsideWithItsSideFilesOrNotAtAll) {
    fs::create_directories(folder);
    struct Case {
        std::string name;
        bool moved;
    };
    // 242 characters: "-wal" fits after ".damaged" in a name of at most 255, "-journal" does not.
    for (const Case& c : {Case{"7", true}, Case{std::string(242, '7'), false}}) {
        SCOPED_TRACE(c.name.size());
        const fs::path file = folder / c.name;
        for (const char* suffix : {"", "-wal", "-journal"}) writeFile(file.string() + suffix, suffix);
        const auto aside = setJournalAside(file);
        EXPECT_EQ(aside.has_value(), c.moved);
        for (const char* suffix : {"", "-wal", "-journal"}) {
            SCOPED_TRACE(suffix);
            std::error_code ec;  // a name too long is not there
            EXPECT_EQ(fs::exists(file.string() + suffix, ec), !c.moved);
            EXPECT_EQ(fs::exists(file.string() + ".damaged" + suffix, ec), c.moved);
        }
        for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    }
}

// A journal that another user put into the folder is never undone for them: it stays in place,
// untouched, and is kept for later with how to give it back; the user's older journals wait for it.
TEST_F(CoordinatorTest, AJournalOfAnotherUserIsLeftInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a journal away";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path work = makeTempDir("foreign");
    for (const char* name : {"8", "9"}) {
        Journal j(folder / name);
        j.recordFileNew(FileNew{work / name});
        writeFile(work / name, "kept");
    }
    ASSERT_EQ(::chown((folder / "9").c_str(), 4242, 4242), 0);

    Coordinator c(folder, loaders);
    bw::test::LogCapture log;
    // Kept, and the older one waits for it: undone now, it would be overwritten by the newer one's undo.
    EXPECT_TRUE(c.rollbackPending().empty());
    ASSERT_EQ(c.keptForLater().size(), 1u);
    EXPECT_EQ(c.keptForLater()[0].id, 9u);
    EXPECT_THAT(
        c.keptForLater()[0].reason,
        testing::HasSubstr("belongs to user 4242, not to this user (root); give it back with: sudo chown root"));
    EXPECT_EQ(bw::test::readFile(work / "8"), "kept");
    EXPECT_EQ(bw::test::readFile(work / "9"), "kept");
    EXPECT_THAT(namesIn(folder), ElementsAre("8", "9"));
    EXPECT_TRUE(log.contains("belongs to user 4242, not to this user")) << log.text();

    // Given back, it is undone first, and the older one after it.
    ASSERT_EQ(::chown((folder / "9").c_str(), ::geteuid(), ::getegid()), 0);
    auto pending = c.rollbackPending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].id(), 9u);
    EXPECT_EQ(pending[1].id(), 8u);
    pending.clear();
    EXPECT_FALSE(fs::exists(work / "8"));
    EXPECT_FALSE(fs::exists(work / "9"));
    EXPECT_TRUE(c.keptForLater().empty());
}

TEST_F(CoordinatorTest, IdentifiersStayDistinctAcrossThreads) {
    Coordinator c(folder, loaders);
    std::vector<std::uint64_t> ids[4];
    std::vector<std::thread> threads;
    for (auto& list : ids)
        threads.emplace_back([&c, &list] {
            for (int i = 0; i < 25; ++i) {
                auto t = c.startTransaction();
                list.push_back(t.id());
                t.commit();
            }
        });
    for (auto& t : threads) t.join();
    std::set<std::uint64_t> all;
    for (auto& list : ids) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), 100u);
    EXPECT_TRUE(fs::is_empty(folder));
}

// Several processes share one folder: starts at the same moment never collide, and no transaction
// shares its journal with another's.
TEST_F(CoordinatorTest, ProcessesStartingAtOnceEachGetAJournalOfTheirOwn) {
    { Coordinator prepared(folder, loaders); }  // makes the folder
    const fs::path go = makeTempDir("go") / "go";
    std::vector<bw::test::ChildProcess> children;
    for (int i = 0; i < 8; ++i)
        children.push_back(bw::test::spawnChild("start_many_transactions", {folder.string(), go.string(), "20"}));
    writeFile(go, "");
    for (const auto& child : children) EXPECT_EQ(bw::test::waitChild(child), 0);
    EXPECT_THAT(namesIn(folder), testing::IsEmpty());
}

// A recovery never takes the journal of a transaction that is still running, in another process
// or in this one, and one journal left behind is recovered by one recovery only.
TEST_F(CoordinatorTest, RecoveryLeavesLiveJournalsAlone) {
    { Coordinator prepared(folder, loaders); }  // makes the folder
    const fs::path work = makeTempDir("live");
    const fs::path made = work / "made.txt";
    const auto child = bw::test::spawnChild(
        "hold_transaction_open", {folder.string(), made.string(), (work / "ready").string(), (work / "go").string()});
    ASSERT_TRUE(bw::test::waitFor([&] { return fs::exists(work / "ready"); }));

    Coordinator c(folder, loaders);
    auto ownLive = c.startTransaction();
    ownLive.journal().recordFileNew(FileNew{work / "own.txt"});
    writeFile(work / "own.txt", "made by this process");
    const fs::path leftover = folder / "77";
    {
        Journal j(leftover);  // as a process that died leaves it
        j.recordFileNew(FileNew{work / "left.txt"});
    }
    writeFile(work / "left.txt", "left by a dead process");

    auto pending = c.rollbackPending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id(), 77u);
    Coordinator second(folder, loaders);
    EXPECT_TRUE(second.rollbackPending().empty()) << "the journal being recovered was taken twice";
    pending.clear();
    EXPECT_FALSE(fs::exists(work / "left.txt"));
    EXPECT_FALSE(fs::exists(leftover));

    EXPECT_TRUE(fs::exists(made));
    EXPECT_TRUE(fs::exists(work / "own.txt"));
    writeFile(work / "go", "");
    EXPECT_EQ(bw::test::waitChild(child), 0);
    ownLive.commit();
    EXPECT_EQ(bw::test::readFile(work / "own.txt"), "made by this process");
}

// A program started while a transaction runs or is recovered must not inherit its journal: it
// would hold the journal's lock after this process ended, and its recovery would wait for it.
TEST_F(CoordinatorTest, ProgramsStartedMeanwhileInheritNoJournalDescriptor) {
    Coordinator c(folder, loaders);
    {
        auto t = c.startTransaction();
        t.journal().recordDelegation(Delegation{"recording"});
        EXPECT_EQ(bw::test::descriptorsInheritedTo(t.journal().path()), 0);
    }
    { Journal(folder / "9").recordFileNew(FileNew{folder.parent_path() / "x"}); }
    auto pending = c.rollbackPending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(bw::test::descriptorsInheritedTo(folder / "9"), 0);
}

// Its process finishes a transaction just after the recovery listed its journal: the journal is
// passed over, not reported as damaged, and nothing is set aside in its name.
std::optional<Transaction>* finishOnRecovery = nullptr;

TEST_F(CoordinatorTest, AJournalFinishedWhileRecoveryLooksAtItIsPassedOver) {
    Coordinator c(folder, loaders);
    std::optional<Transaction> live(c.startTransaction());
    live->journal().recordFileNew(FileNew{folder.parent_path() / "made.txt"});
    finishOnRecovery = &live;
    setStepHook([](const char* where) {
        if (std::string_view(where) == "recover" && finishOnRecovery && *finishOnRecovery) {
            (*finishOnRecovery)->commit();
            finishOnRecovery->reset();
        }
    });
    bw::test::LogCapture log;
    auto pending = c.rollbackPending();
    setStepHook(nullptr);
    EXPECT_FALSE(live.has_value()) << "the hook did not run";
    EXPECT_TRUE(pending.empty());
    for (const std::string& line : log.lines()) EXPECT_THAT(line, testing::Not(HasSubstr("error"))) << line;
    EXPECT_THAT(namesIn(folder), testing::IsEmpty());
}

// A process killed between making a journal's file and naming it leaves its draft behind: recovery
// removes a draft nobody holds and leaves one that a starting transaction still holds.
TEST_F(CoordinatorTest, RecoveryRemovesAbandonedJournalDraftsOnly) {
    Coordinator c(folder, loaders);
    // SQLite's side files go with their draft, or alone once their draft is gone; a held
    // draft keeps its own.
    for (const char* name : {".new-journal-abc123", ".new-journal-abc123-wal", ".new-journal-abc123-shm",
                             ".new-journal-gone99-journal", ".new-journal-held01", ".new-journal-held01-wal"})
        writeFile(folder / name, "");
    bw::bm::utils::UniqueFd held(::open((folder / ".new-journal-held01").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(c.rollbackPending().empty());
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{".new-journal-held01", ".new-journal-held01-wal"}));
}

}  // namespace

// A transaction of this run whose undo failed kept its journal; the next start of a transaction
// runs it again first. Whatever keeps that from finishing it (the undo fails again, the journal is
// damaged by now, or cannot be opened now) refuses the new change in words, and keeps refusing
// until the undo is done: a change built on the half-undone one would be overwritten by its undo.
TEST_F(CoordinatorTest, AnUndoThatFailedIsFinishedBeforeTheNextChangeOrTheChangeIsRefused) {
    enum class Then { Nothing, FailsAgain, Damaged, CannotBeOpened };
    const struct {
        const char* name;
        Then then;
        const char* refusal;  // empty: the new change starts
        bool refusedAgain;    // after the cause is gone, the change after that too
    } cases[] = {
        {"the undo succeeds when run again", Then::Nothing, "", false},
        {"the undo fails again", Then::FailsAgain, "rollback failed", false},
        {"the kept journal is damaged by now", Then::Damaged, "cannot be read", true},
        {"the kept journal cannot be opened now", Then::CannotBeOpened, "cannot be opened now", false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path journals = makeTempDir("coord-kept") / std::to_string(++round);
        std::vector<std::string> reported;
        auto recording = std::make_shared<bw::test::RecordingActor>();
        Coordinator coordinator(journals, bw::test::loaderFor("recording", recording),
                                [&reported](const std::string& text) { reported.push_back(text); });
        recording->failRollbackTimes = c.then == Then::FailsAgain ? 2 : 1;
        {
            Transaction failing = coordinator.startTransaction();
            failing.delegate("recording");
        }
        ASSERT_EQ(reported.size(), 1u);
        ASSERT_TRUE(fs::exists(journals / "1"));
        if (c.then == Then::Damaged) writeFile(journals / "1", std::string(8192, '\x5a'));
        if (c.then == Then::CannotBeOpened) {
            ASSERT_FALSE(fs::exists(journals / "1-wal"));
            fs::create_directory(journals / "1-wal");
        }

        std::string refusal;
        try {
            const Transaction next = coordinator.startTransaction();
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        if (*c.refusal == '\0') {
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_THAT(refusal, HasSubstr(c.refusal));
            EXPECT_THAT(refusal, HasSubstr("may be incomplete"));
        }
        if (c.then == Then::CannotBeOpened) fs::remove(journals / "1-wal");
        // Once the cause is gone, the next change finishes the undo first, unless no journal can.
        std::string again;
        try {
            const Transaction next = coordinator.startTransaction();
        } catch (const std::exception& e) {
            again = e.what();
        }
        EXPECT_EQ(!again.empty(), c.refusedAgain) << again;
        if (c.then != Then::Damaged) EXPECT_FALSE(fs::exists(journals / "1"));
        EXPECT_EQ(reported.size(), 1u) << "nothing past the first failure goes to the program-wide report";
    }
}
