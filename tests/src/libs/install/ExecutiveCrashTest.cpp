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
#include "support/KillAtEveryStep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

// Every chunk after the first is a crash point, so that kills land with part of the file written.
struct KillingStream : TextStream {
    KillingStream() : TextStream(bw::test::install::patternBytes(kBigSize, 'k')) {}
    std::uint64_t read(char* buffer, std::uint64_t n) override {
        if (position_ > 0) bw::test::killStepPoint("chunk");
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
    bw::test::setKillStep(std::stol(args.at(0)));
    tx::setStepHook(&bw::test::killStepPoint);
    runInstall(ServiceFolders(), std::make_shared<KillingStream>());
    return 0;
}

BM_TEST_CHILD(replay_crash) {
    bw::test::setKillStep(std::stol(args.at(1)));
    tx::setStepHook(&bw::test::killStepPoint);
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

    // A loop over the steps of `child`, each run from the tree the install starts from.
    bw::test::KillLoop loopOf(const std::string& child, std::function<std::vector<std::string>(long)> args) {
        bw::test::KillLoop loop;
        loop.child = child;
        loop.limit = 1000;
        loop.args = std::move(args);
        loop.prepare = [this](long) { reset(); };
        return loop;
    }

    bool marked() const {
        return fs::exists(folders.journalPath(kId)) &&
               tx::Journal(tx::ExistingFile{}, folders.journalPath(kId)).commitMarked();
    }
};

TEST_F(ExecutiveCrash, AKillAtAnyPointOfAnInstallIsUndoneByARollback) {
    long killed = 0;
    auto loop = loopOf("install_crash", [](long n) { return std::vector<std::string>{std::to_string(n)}; });
    loop.check = [&](long, int code) {
        if (code == 0) {
            ExecuteCommit(*folders.config, kId, {});
            EXPECT_EQ(detailedSnapshot(folders.programFiles), after);
        } else {
            ++killed;
            ExecuteRollback(*folders.config, kId, {});
            EXPECT_EQ(detailedSnapshot(folders.programFiles), before);
        }
        EXPECT_FALSE(fs::exists(folders.journalPath(kId)));
    };
    EXPECT_GT(bw::test::killAtEveryStep(loop), 0);
    // Two points around each of the 15 journal rows, and one before each read of the big file's
    // data after the first.
    EXPECT_EQ(killed, 2 * 15 + 4);
}

TEST_F(ExecutiveCrash, ARollbackKilledAtAnyOfItsStepsAndRunAgainGivesTheTreeBack) {
    long killed = 0;
    auto loop = loopOf("replay_crash", [](long m) { return std::vector<std::string>{"rollback", std::to_string(m)}; });
    loop.prepare = [&](long) {
        reset();
        if (HasFatalFailure()) return;
        runInstall(folders, std::make_shared<TextStream>(bw::test::install::patternBytes(kBigSize, 'k')));
        ASSERT_EQ(detailedSnapshot(folders.programFiles).count("App/new/deep/big.bin"), 1u);
    };
    loop.check = [&](long, int code) {
        if (code != 0) {
            ++killed;
            ExecuteRollback(*folders.config, kId, {});
        }
        EXPECT_EQ(detailedSnapshot(folders.programFiles), before);
        EXPECT_FALSE(fs::exists(folders.journalPath(kId)));
    };
    EXPECT_GT(bw::test::killAtEveryStep(loop), 0);
    // Before each of the 15 records and before marking it undone, and after the last.
    EXPECT_EQ(killed, 2 * 15 + 1);
}

TEST_F(ExecutiveCrash, ACommitKilledMidwayIsFinishedAsACommitWhenARollbackIsAsked) {
    long rolledBack = 0, rolledForward = 0;
    auto loop = loopOf("replay_crash", [](long m) { return std::vector<std::string>{"commit", std::to_string(m)}; });
    loop.prepare = [&](long) {
        reset();
        if (HasFatalFailure()) return;
        runInstall(folders, std::make_shared<TextStream>(bw::test::install::patternBytes(kBigSize, 'k')));
    };
    loop.check = [&](long, int code) {
        if (code == 0) {
            EXPECT_EQ(detailedSnapshot(folders.programFiles), after);
        } else {
            const bool committing = marked();
            ExecuteRollback(*folders.config, kId, {});
            EXPECT_EQ(detailedSnapshot(folders.programFiles), committing ? after : before);
            (committing ? rolledForward : rolledBack)++;
        }
        EXPECT_FALSE(fs::exists(folders.journalPath(kId)));
    };
    EXPECT_GT(bw::test::killAtEveryStep(loop), 0);
    // Killed before the mark once; after it, and at each of the walk's 15 steps and its end.
    EXPECT_EQ(rolledBack, 1);
    EXPECT_EQ(rolledForward, 1 + 15 + 1);
}

}  // namespace
