// A child process downloads a client update and is killed at one journal step after another (the
// making of each journal's file among them), and once mid-body; after each kill a new coordinator recovers, and the
// update folder must hold exactly what it held before (no commit mark) or exactly the new pair (commit mark), with no
// partial file, journal or temporary name anywhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "UpdateTestSupport.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/update/ClientUpdater.h"
#include "support/HttpTestServer.h"
#include "support/KillAtEveryStep.h"
#include "support/TestKey.h"
#include "support/TestSupport.h"

// Downloads the update from the server at args[0], killed at step args[1] (0: never).
BM_TEST_CHILD(update_download) {
    auto config = bw::bm::updatetest::configFor(args.at(0), false);
    bw::test::setKillStep(std::stol(args.at(1)));
    bw::bm::transactional::setStepHook(&bw::test::killStepPoint);
    bw::bm::transactional::setDraftHook(&bw::test::killStepPoint);
    auto coordinator = bw::bm::updatetest::coordinatorFor(*config);
    bw::bm::ClientUpdater::downloadInstaller(*config, coordinator->startTransaction());
    return 0;
}

namespace bw::bm {
namespace {

namespace fs = std::filesystem;

struct UpdateCrashRig {
    test::HttpTestServer server;
    std::shared_ptr<Configuration> config;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;

    fs::path folder() const { return ClientUpdater::updateFolder(*config); }
    fs::path journals() const { return config->getPath("application.coordinator-journal-folder"); }

    // A fresh base folder with an older downloaded update in place.
    void reset() {
        config = updatetest::configFor(server.url());
        fs::create_directories(folder());
        const std::string old = updatetest::installerBytes("older program", "4.2.8");
        test::writeFile(folder() / ClientUpdater::installerFileName, old);
        test::writeFile(folder() / ClientUpdater::signatureFileName, test::testKey().signatureText(old));
        before = updatetest::folderContent(folder());
    }

    bool commitMarked() const {
        const fs::path journal = journals() / "1";
        return fs::exists(journal) && transactional::Journal(transactional::ExistingFile{}, journal).commitMarked();
    }

    // Recovers what the child left and checks the folders; returns whether the update is in.
    bool recoverAndCheck(bool childFinished) {
        const bool marked = commitMarked();
        {
            auto coordinator = updatetest::coordinatorFor(*config);
            coordinator->rollbackPending();
        }
        const auto now = updatetest::folderContent(folder());
        const bool updated = childFinished || marked;
        EXPECT_EQ(now, updated ? after : before);
        EXPECT_TRUE(updatetest::folderContent(config->getPath("downloader.cache")).empty());
        EXPECT_TRUE(updatetest::folderContent(config->getPath("downloader.prefix") / "transactions").empty());
        EXPECT_TRUE(updatetest::folderContent(journals()).empty());
        return updated;
    }
};

TEST(UpdateCrash, KilledAtEveryJournalStep) {
    UpdateCrashRig rig;
    const std::string body = updatetest::serveUpdate(rig.server, "4.3.0", "#!/bin/sh\nexit 0\n");
    rig.after = {{"BrindleManager.run", body}, {"BrindleManager.sig", test::testKey().signatureText(body)}};
    int killedBefore = 0, killedAfter = 0;
    bw::test::KillLoop loop;
    loop.child = "update_download";
    loop.limit = 500;
    loop.prepare = [&](long) { rig.reset(); };
    loop.args = [&](long step) { return std::vector<std::string>{rig.server.url(), std::to_string(step)}; };
    loop.check = [&](long, int code) {
        const bool updated = rig.recoverAndCheck(code == 0);
        if (code != 0) ++(updated ? killedAfter : killedBefore);
    };
    EXPECT_GT(test::killAtEveryStep(loop), 0);
    // Both outcomes were met on the way, and the last run finished.
    EXPECT_GT(killedBefore, 3);
    EXPECT_GT(killedAfter, 0);
}

TEST(UpdateCrash, KilledByTheParentMidBody) {
    UpdateCrashRig rig;
    updatetest::serveUpdate(rig.server, "4.3.0", "program");
    test::HttpAnswer held = updatetest::answerOf(200, "", "application/octet-stream");
    held.hold = true;
    held.headers.emplace_back("Signature", "BW201902:AAAA");
    rig.server.route("/bm/download", held);
    rig.reset();
    const auto child = test::spawnChild("update_download", {rig.server.url(), "0"});
    const fs::path partial = rig.config->getPath("downloader.cache") / ClientUpdater::installerFileName;
    EXPECT_TRUE(test::waitFor([&] {
        std::error_code ec;
        return fs::file_size(partial, ec) >= 1000 && !ec;
    }));
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    EXPECT_EQ(test::waitChild(child), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(partial));  // the kill left a partial file behind
    EXPECT_FALSE(rig.recoverAndCheck(false));
}

}  // namespace
}  // namespace bw::bm
