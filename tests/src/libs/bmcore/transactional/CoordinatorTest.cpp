#include "TestActors.h"
#include "support/TestSupport.h"
#include "bmcore/transactional/Coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace bw::bm::transactional;
using bw::test::makeTempDir;
using bw::test::writeFile;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

mode_t modeOf(const fs::path& p)
{
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct CoordinatorTest : testing::Test {
    fs::path folder = makeTempDir("coord") / "deep" / "master_transactions";
    std::shared_ptr<bw::test::RecordingActor> actor = std::make_shared<bw::test::RecordingActor>();
    ActorLoaderList loaders = bw::test::loaderFor("recording", actor);
};

TEST_F(CoordinatorTest, AMissingFolderIsCreatedPrivateWithItsParents)
{
    Coordinator c(folder, loaders);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(CoordinatorTest, AnExistingFolderGetsItsOwnersBitsButNothingMore)
{
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0500);
    { Coordinator c(folder, loaders); }
    EXPECT_EQ(modeOf(folder), 0700u);
    ::chmod(folder.c_str(), 0750);
    { Coordinator c(folder, loaders); }
    EXPECT_EQ(modeOf(folder), 0750u);
}

TEST_F(CoordinatorTest, UnsafeOrWrongFoldersAreRefused)
{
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

TEST_F(CoordinatorTest, AFolderOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder away";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    try {
        Coordinator c(folder, loaders);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("belongs to another user"));
    }
}

TEST_F(CoordinatorTest, TransactionsGetIncreasingIdentifiersAndJournalFiles)
{
    Coordinator c(folder, loaders);
    auto t1 = c.startTransaction();
    auto t2 = c.startTransaction();
    EXPECT_EQ(t1.id(), 1u);
    EXPECT_EQ(t2.id(), 2u);
    EXPECT_TRUE(fs::is_regular_file(folder / "1"));
    EXPECT_TRUE(fs::is_regular_file(folder / "2"));
}

TEST_F(CoordinatorTest, LeftoverJournalNamesAreSkipped)
{
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    { Journal leftover(folder / "1"); }
    writeFile(folder / "2-journal", "");
    Coordinator c(folder, loaders);
    auto t = c.startTransaction();
    EXPECT_EQ(t.id(), 3u);
}

TEST_F(CoordinatorTest, WithoutActorsNoTransactionStarts)
{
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

TEST_F(CoordinatorTest, TransactionsKeepTheTableTheyStartedWith)
{
    Coordinator c(folder, loaders);
    auto t = c.startTransaction();
    c.clearActorLoaders();
    EXPECT_EQ(t.delegate("recording"), actor);
}

TEST_F(CoordinatorTest, PendingJournalsComeBackNewestFirstAndOthersAreLeftAlone)
{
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
    for (auto& t : pending)
        ids.push_back(t.id());
    EXPECT_THAT(ids, ElementsAre(12u, 5u, 3u));
    EXPECT_TRUE(actor->calls.empty());  // nothing is rolled back before destruction

    pending.clear();
    EXPECT_THAT(actor->calls, ElementsAre("rollback 12", "rollback 5", "rollback 3"));
    EXPECT_FALSE(fs::exists(aFile));
    EXPECT_THAT(namesIn(folder), ElementsAre("4-journal", "notes.txt"));
}

TEST_F(CoordinatorTest, AnEmptyFolderHasNothingPending)
{
    Coordinator c(folder, loaders);
    EXPECT_TRUE(c.rollbackPending().empty());
}

TEST_F(CoordinatorTest, UnreadableJournalsAreSetAsideAndTheRestRecovered)
{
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

TEST_F(CoordinatorTest, IdentifiersStayDistinctAcrossThreads)
{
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
    for (auto& t : threads)
        t.join();
    std::set<std::uint64_t> all;
    for (auto& list : ids)
        all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), 100u);
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
