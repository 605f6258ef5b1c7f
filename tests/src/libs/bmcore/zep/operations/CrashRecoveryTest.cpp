#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "OperationsHarness.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/FileRoots.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/StoreRowActor.h"
#include "support/KillAtEveryStep.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;
namespace tx = bw::bm::transactional;
using bw::test::OperationsHarness;

// args: base folder, service origin, "install", "pull" or "remove", the step to die at, the instance id.
BM_TEST_CHILD(operationCrash) {
    OperationsHarness h(args.at(0), args.at(1));
    bw::test::setKillStep(std::stol(args.at(3)));
    tx::setStepHook(&bw::test::killStepPoint);
    try {
        if (args.at(2) == "remove") {
            zep::Remove remove;
            remove.instance_id = std::stoll(args.at(4));
            h.store()(std::move(remove), OperationsHarness::quietListener()).future.get();
        } else if (args.at(2) == "install") {
            h.store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get();
        } else {
            zep::Pull pull;
            pull.instance_id = std::stoll(args.at(4));
            pull.package_revision_id = "r2";
            h.store()(std::move(pull), OperationsHarness::quietListener()).future.get();
        }
    } catch (const std::exception&) {
        return 3;
    }
    return 0;
}

struct OperationCrashCase {
    std::string phase;  // "install" or "pull"
    // The plug-in on a volume of its own whose root others may write: root parks what it moves
    // aside in a folder whose name it picks as it runs.
    bool openVolume;
};

void PrintTo(const OperationCrashCase& c, std::ostream* out) {
    *out << c.phase << (c.openVolume ? " on a volume others may write" : "");
}

// Mounts a small file system whose root others may write over `folder`, in a mount namespace of
// this process's own (the children forked later share it); the reason when it cannot.
std::string mountOpenVolume(const fs::path& folder) {
    if (::geteuid() != 0) return "needs root to mount a file system and park at a volume's root";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("no mount namespace of the test's own: ") + std::strerror(errno);
    if (::mount("bmtest", folder.c_str(), "tmpfs", 0, "size=64m,mode=0777") != 0)
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return {};
}

struct Unmount {
    fs::path folder;
    ~Unmount() {
        if (!folder.empty()) ::umount2(folder.c_str(), MNT_DETACH);
    }
};

// One test per operation, so that each kill loop has the whole time-out to itself.
class OperationCrash : public testing::TestWithParam<OperationCrashCase> {};

TEST_P(OperationCrash, KilledAtEachJournalStepFilesAndRowAreBothBeforeOrBothAfter) {
    const auto oneFiles = bw::test::RevisionFiles{{"a/one.txt", "one"}, {"a/b/two.txt", "two"}, {"empty", ""}};
    const auto twoFiles = bw::test::RevisionFiles{{"a/one.txt", "ONE"}, {"c/three.txt", "three"}};
    const std::string phase = GetParam().phase;
    fs::path volume;
    if (GetParam().openVolume) {
        volume = bw::test::makeTempDir("open-volume");
        if (const std::string reason = mountOpenVolume(volume); !reason.empty()) GTEST_SKIP() << reason;
    }
    const Unmount unmount{volume};
    int sawBefore = 0;
    int sawAfter = 0;
    int sawCommitPhase = 0;
    std::optional<OperationsHarness> h;
    // Made once: each step's service serves the same revisions again.
    std::vector<bw::test::TestRevision> published;
    std::int64_t id = 0;
    bw::test::KillLoop loop;
    loop.child = "operationCrash";
    loop.prepare = [&](long step) {
        if (volume.empty()) {
            h.reset();
            h.emplace();
        } else {
            // The small volume holds one step's folders at a time.
            if (h) {
                const fs::path previous = h->base();
                h.reset();
                fs::remove_all(previous);
            }
            h.emplace(volume / ("ops-" + std::to_string(step)));
        }
        if (published.empty()) {
            published.push_back(h->publish("r1", oneFiles));
            published.push_back(h->publish("r2", twoFiles));
        } else {
            for (const auto& revision : published) h->serve(revision);
        }
        if (phase == "pull")
            id =
                h->store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get().id;
    };
    loop.args = [&](long step) {
        return std::vector<std::string>{h->base().string(), h->server().url(), phase, std::to_string(step),
                                        std::to_string(id)};
    };
    loop.check = [&](long, int) {
        {
            // As the kill left it: an intent whose row is written says its commit may have begun,
            // and none outlives the rows kept with it (a later check by its folders could undo them).
            const auto intents = zep::PackageStore::intentsInFile(h->database());
            const bool rowsPending = bw::test::pendingUndoRows(h->database()) > 0;
            const auto rows = bw::test::installedRows(h->database());
            const bool rowBefore = phase == "install" ? rows.empty() : rows.size() == 1 && rows[0].second == "r1";
            for (const auto& intent : intents) {
                EXPECT_EQ(intent.phase == zep::ChangeIntent::Phase::commit, rowsPending);
                if (!rowsPending) EXPECT_TRUE(rowBefore) << "an intent outlived its kept row";
                if (intent.phase == zep::ChangeIntent::Phase::commit) ++sawCommitPhase;
            }
        }
        bw::test::recoverAsANewStart(*h);

        const auto rows = bw::test::installedRows(h->database());
        const auto tree = bw::test::snapshot(h->hostDir());
        const auto before = phase == "install" ? bw::test::Tree{} : OperationsHarness::treeOf(oneFiles);
        const auto after = OperationsHarness::treeOf(phase == "install" ? oneFiles : twoFiles);
        const bool rowBefore = phase == "install" ? rows.empty() : rows.size() == 1 && rows[0].second == "r1";
        const bool rowAfter = rows.size() == 1 && rows[0].second == (phase == "install" ? "r1" : "r2");
        if (tree == before && rowBefore) {
            ++sawBefore;
        } else if (tree == after && rowAfter) {
            ++sawAfter;
        } else {
            ADD_FAILURE() << "files and row disagree; rows: " << rows.size();
        }
        EXPECT_EQ(h->store().list().size(), rows.size());
        EXPECT_EQ(bw::test::pendingUndoRows(h->database()), 0);
        EXPECT_TRUE(h->leftovers().empty()) << h->leftoversText();
        // Nothing stays parked at the volume's root once the change is finished.
        if (!volume.empty())
            for (const auto& entry : fs::directory_iterator(volume))
                if (tx::FileRoots::isParkingName(entry.path().filename().string()))
                    EXPECT_TRUE(fs::is_empty(entry.path())) << entry.path();
    };
    EXPECT_GT(bw::test::killAtEveryStep(loop), 0);
    EXPECT_GT(sawBefore, 0);
    EXPECT_GT(sawAfter, 0);
    EXPECT_GT(sawCommitPhase, 0);
}

// Remove of a record that cannot say where its files lie (they are found under its host), killed
// at each step: at the next start the plug-in is whole with its row, or gone with it.
TEST(RemoveCrash, RemoveOfARecordThatCannotSayWhereItsFilesLieIsBeforeOrAfter) {
    const auto files = bw::test::RevisionFiles{{"a/one.txt", "one"}, {"a/b/two.txt", "two"}};
    int sawBefore = 0;
    int sawAfter = 0;
    std::optional<OperationsHarness> h;
    std::vector<bw::test::TestRevision> published;
    std::int64_t id = 0;
    bw::test::KillLoop loop;
    loop.child = "operationCrash";
    loop.prepare = [&](long) {
        h.reset();
        h.emplace();
        if (published.empty())
            published.push_back(h->publish("r1", files));
        else
            h->serve(published[0]);
        id = h->store()(OperationsHarness::installRequest("r1"), OperationsHarness::quietListener()).future.get().id;
        bw::test::executeSql(h->database(),
                             "UPDATE installed_packages SET environment = X'A300' WHERE id = " + std::to_string(id));
        h->reopenStore();
    };
    loop.args = [&](long step) {
        return std::vector<std::string>{h->base().string(), h->server().url(), "remove", std::to_string(step),
                                        std::to_string(id)};
    };
    loop.check = [&](long, int) {
        bw::test::recoverAsANewStart(*h);
        const auto rows = bw::test::installedRows(h->database());
        const auto tree = bw::test::snapshot(h->hostDir());
        if (tree == OperationsHarness::treeOf(files) && rows.size() == 1) {
            ++sawBefore;
        } else if (tree.empty() && rows.empty()) {
            ++sawAfter;
            EXPECT_TRUE(h->store().damagedPlugins().empty());
        } else {
            ADD_FAILURE() << "files and row disagree; rows: " << rows.size() << ", files: " << tree.size();
        }
        EXPECT_EQ(h->store().list().size(), rows.size());
        EXPECT_EQ(bw::test::pendingUndoRows(h->database()), 0);
    };
    EXPECT_GT(bw::test::killAtEveryStep(loop), 0);
    EXPECT_GT(sawBefore, 0);
    EXPECT_GT(sawAfter, 0);
}

INSTANTIATE_TEST_SUITE_P(Operations, OperationCrash,
                         testing::Values(OperationCrashCase{"install", false}, OperationCrashCase{"pull", false},
                                         OperationCrashCase{"pull", true}),
                         [](const testing::TestParamInfo<OperationCrashCase>& info) {
                             return info.param.phase + (info.param.openVolume ? "OnAnOpenVolume" : "");
                         });

}  // namespace
