// Child processes run an install through the executive, or replay its journal, and are killed with
// SIGKILL at one step after another: before and after every journal row, inside a file's data, and
// at every step of a commit or rollback. Whatever the point, the replay that follows must leave the
// tree exactly as before the install (paths, kinds, bytes, modes, owners), or exactly as planned
// once the commit was marked.
#include "install/ExecutiveCommit.h"
#include "install/ExecutiveRollback.h"
#include "install/ExecutiveT.h"

#include "ExecTestSupport.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/StepHook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace bw::bm::install;
using bw::test::install::detailedSnapshot;
using bw::test::install::DetailedTree;
using bw::test::install::ServiceFolders;
using bw::test::install::TextStream;
namespace fs = std::filesystem;
namespace tx = bw::bm::transactional;

constexpr std::uint64_t kId = 41;
constexpr std::size_t kBigSize = 200000;

long crashAt = 0;
long stepsSeen = 0;

void crashPoint(const char*) {
    if (++stepsSeen == crashAt) std::raise(SIGKILL);
}

// Every chunk after the first is a crash point, so that kills land with part of the file written.
struct KillingStream : TextStream {
    KillingStream() : TextStream(bw::test::install::patternBytes(kBigSize, 'k')) {}
    std::uint64_t read(char* buffer, std::uint64_t n) override {
        if (position_ > 0) crashPoint("chunk");
        return TextStream::read(buffer, n);
    }
};

fs::path appFolder() { return ServiceFolders().programFiles / "App"; }

void runInstall(const ServiceFolders& folders, std::shared_ptr<bw::bm::install::IDataStream> big) {
    ExecutiveT executive(*folders.config, kId);
    for (const auto& group : bw::test::install::installPlan(appFolder(), std::move(big), kBigSize))
        group.accept(executive);
}

}  // namespace

BM_TEST_CHILD(install_crash) {
    crashAt = std::stol(args.at(0));
    tx::setStepHook(&crashPoint);
    runInstall(ServiceFolders(), std::make_shared<KillingStream>());
    return 0;
}

BM_TEST_CHILD(replay_crash) {
    crashAt = std::stol(args.at(1));
    tx::setStepHook(&crashPoint);
    const ServiceFolders folders;
    if (args.at(0) == "commit")
        ExecuteCommit(*folders.config, kId, {});
    else
        ExecuteRollback(*folders.config, kId, {});
    return 0;
}

namespace {

class ExecutiveCrash : public testing::Test {
protected:
    ServiceFolders folders;
    fs::path app = appFolder();
    DetailedTree before;
    DetailedTree after;

    void SetUp() override {
        bw::test::install::makeBeforeTree(app);
        before = detailedSnapshot(folders.programFiles);
        after = bw::test::install::expectedAfter(before, "App/", bw::test::install::patternBytes(kBigSize, 'k'));
    }

    // The tree the install starts from, again, and a new empty journal.
    void reset() {
        fs::remove_all(app);
        bw::test::install::makeBeforeTree(app);
        ASSERT_EQ(detailedSnapshot(folders.programFiles), before);
        folders.startTransaction(kId);
    }

    bool marked() const {
        return fs::exists(folders.journalPath(kId)) &&
               tx::Journal(tx::ExistingFile{}, folders.journalPath(kId)).commitMarked();
    }
};

TEST_F(ExecutiveCrash, AKillAtAnyPointOfAnInstallIsUndoneByARollback) {
    bool finished = false;
    long killed = 0;
    for (long n = 1; n < 1000 && !finished; ++n) {
        SCOPED_TRACE("killed at step " + std::to_string(n));
        reset();
        if (HasFatalFailure()) return;
        const int code = bw::test::waitChild(bw::test::spawnChild("install_crash", {std::to_string(n)}));
        if (code == 0) {
            finished = true;
            ExecuteCommit(*folders.config, kId, {});
            EXPECT_EQ(detailedSnapshot(folders.programFiles), after);
        } else {
            ++killed;
            ASSERT_EQ(code, 128 + SIGKILL);
            ExecuteRollback(*folders.config, kId, {});
            EXPECT_EQ(detailedSnapshot(folders.programFiles), before);
        }
        EXPECT_FALSE(fs::exists(folders.journalPath(kId)));
        if (HasFailure()) break;
    }
    EXPECT_TRUE(finished);
    // Two points around each of the 15 journal rows, and one before each read of the big file's
    // data after the first.
    EXPECT_EQ(killed, 2 * 15 + 4);
}

TEST_F(ExecutiveCrash, ARollbackKilledAtAnyOfItsStepsAndRunAgainGivesTheTreeBack) {
    bool finished = false;
    long killed = 0;
    for (long m = 1; m < 1000 && !finished; ++m) {
        SCOPED_TRACE("rollback killed at step " + std::to_string(m));
        reset();
        if (HasFatalFailure()) return;
        runInstall(folders, std::make_shared<TextStream>(bw::test::install::patternBytes(kBigSize, 'k')));
        ASSERT_EQ(detailedSnapshot(folders.programFiles).count("App/new/deep/big.bin"), 1u);
        const int code = bw::test::waitChild(bw::test::spawnChild("replay_crash", {"rollback", std::to_string(m)}));
        if (code == 0) {
            finished = true;
        } else {
            ++killed;
            ASSERT_EQ(code, 128 + SIGKILL);
            ExecuteRollback(*folders.config, kId, {});
        }
        EXPECT_EQ(detailedSnapshot(folders.programFiles), before);
        EXPECT_FALSE(fs::exists(folders.journalPath(kId)));
        if (HasFailure()) break;
    }
    EXPECT_TRUE(finished);
    // Before each of the 15 records and before marking it undone, and after the last.
    EXPECT_EQ(killed, 2 * 15 + 1);
}

TEST_F(ExecutiveCrash, ACommitKilledMidwayIsFinishedAsACommitWhenARollbackIsAsked) {
    bool finished = false;
    long rolledBack = 0, rolledForward = 0;
    for (long m = 1; m < 1000 && !finished; ++m) {
        SCOPED_TRACE("commit killed at step " + std::to_string(m));
        reset();
        if (HasFatalFailure()) return;
        runInstall(folders, std::make_shared<TextStream>(bw::test::install::patternBytes(kBigSize, 'k')));
        const int code = bw::test::waitChild(bw::test::spawnChild("replay_crash", {"commit", std::to_string(m)}));
        if (code == 0) {
            finished = true;
            EXPECT_EQ(detailedSnapshot(folders.programFiles), after);
        } else {
            ASSERT_EQ(code, 128 + SIGKILL);
            const bool committing = marked();
            ExecuteRollback(*folders.config, kId, {});
            EXPECT_EQ(detailedSnapshot(folders.programFiles), committing ? after : before);
            (committing ? rolledForward : rolledBack)++;
        }
        EXPECT_FALSE(fs::exists(folders.journalPath(kId)));
        if (HasFailure()) break;
    }
    EXPECT_TRUE(finished);
    // Killed before the mark once; after it, and at each of the walk's 15 steps and its end.
    EXPECT_EQ(rolledBack, 1);
    EXPECT_EQ(rolledForward, 1 + 15 + 1);
}

}  // namespace
