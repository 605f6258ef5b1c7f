// Deployments cut short by the death of their process, finished by the next one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeploymentTestTree.h"
#include "RealDeploymentService.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/FailureReporter.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/deployment/BundleDeployment.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "deployment2/client/Service.h"
#include "deployment2/client/futuristic.h"
#include "deployment2/client/win/WinService.h"
#include "deployment2/client/win/deployment.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;
namespace tx = bw::bm::transactional;

// The child ends itself with SIGKILL at the given call of the step hook at the given point.
const char* gRecoveryKillPoint = "";
std::atomic<int> gRecoveryKillCountdown{0};

void recoveryKillHook(const char* where) {
    if (std::strcmp(where, gRecoveryKillPoint) == 0 && --gRecoveryKillCountdown == 0) ::kill(::getpid(), SIGKILL);
}

fs::path recoveryLogGroup() {
    const fs::path logs = bw::test::sandbox() / "logs";
    fs::create_directories(logs);
    return logs;
}

// The actor with the real service, started on demand.
tx::ActorLoaderList recoveryLoaders(const bw::bm::Configuration& config) {
    return {{zep::deploymentActorName, tx::ActorLoader([&config] {
                 return std::make_shared<zep::DeploymentActor>(config, recoveryLogGroup());
             })}};
}

}  // namespace

// args: base folder, journal folder, mode ("1" or "2"), hook point, hook countdown. The point
// "after-execute" ends the process once the plan has run, before the commit.
BM_TEST_CHILD(zepDeployUntilKilled) {
    auto config = bw::bm::Configuration::createDefault();
    const auto tree = bw::test::DeploymentTestTree{fs::path(args.at(0)) / "tree", fs::path(args.at(0)) / "sources"};
    tx::Coordinator coordinator(args.at(1), recoveryLoaders(*config));
    static std::string point;
    point = args.at(3);
    gRecoveryKillPoint = point.c_str();
    gRecoveryKillCountdown = std::stoi(args.at(4));
    tx::setStepHook(&recoveryKillHook);
    tx::Transaction transaction = coordinator.startTransaction();
    auto deployment = transaction.getDeploymentActor()->make(
        transaction.id(), zep::Emitter(std::make_shared<zep::EventSource>(), [](auto) { return true; }),
        static_cast<zep::DeploymentMode>(std::stoi(args.at(2))));
    deployment->execute(tree.plan());
    if (point == "after-execute") ::kill(::getpid(), SIGKILL);
    transaction.commit();
    return 3;  // the hook should have ended the process before
}

namespace {

// A plug-in folder whose plan changes only its folder "Sub": a file replaced, a file added, an empty
// folder removed. The plan names the plug-in folder, as every real plan does.
struct LinkedSubTree {
    fs::path plugin;
    fs::path sources;

    static LinkedSubTree make(const fs::path& base) {
        LinkedSubTree tree{base / "Plug-ins" / "X", base / "sources"};
        fs::create_directories(tree.plugin / "Sub" / "old");
        fs::create_directories(tree.sources);
        bw::test::writeFile(tree.plugin / "Sub" / "mod.txt", "old bytes");
        bw::test::writeFile(tree.sources / "mod.txt", "new bytes");
        bw::test::writeFile(tree.sources / "new.txt", "a new file");
        return tree;
    }

    zep::DeploymentPlan plan() const {
        using Plan = zep::DeploymentPlan;
        Plan plan;
        plan.folders = {plugin};
        plan.addStep(Plan::Step{plugin / "Sub" / "old", Plan::RemoveDirectory{}, 0});
        plan.addStep(Plan::Step{plugin / "Sub" / "mod.txt",
                                Plan::ModifyFile{Plan::FilesystemSource{sources / "mod.txt"}, {}, {}, "", ""}, 0});
        plan.addStep(Plan::Step{plugin / "Sub" / "new.txt",
                                Plan::AddFile{Plan::FilesystemSource{sources / "new.txt"}, {}, ""}, 0});
        return plan;
    }
};

}  // namespace

// args: base folder, journal folder, hook point, hook countdown: a direct deployment of
// LinkedSubTree's plan, ended as zepDeployUntilKilled ends.
BM_TEST_CHILD(zepDeployLinkedSubUntilKilled) {
    auto config = bw::bm::Configuration::createDefault();
    const LinkedSubTree tree{fs::path(args.at(0)) / "Plug-ins" / "X", fs::path(args.at(0)) / "sources"};
    tx::Coordinator coordinator(args.at(1), recoveryLoaders(*config));
    static std::string point;
    point = args.at(2);
    gRecoveryKillPoint = point.c_str();
    gRecoveryKillCountdown = std::stoi(args.at(3));
    tx::setStepHook(&recoveryKillHook);
    tx::Transaction transaction = coordinator.startTransaction();
    auto deployment = transaction.getDeploymentActor()->make(
        transaction.id(), zep::Emitter(std::make_shared<zep::EventSource>(), [](auto) { return true; }),
        zep::DeploymentMode::direct);
    deployment->execute(tree.plan());
    if (point == "after-execute") ::kill(::getpid(), SIGKILL);
    transaction.commit();
    return 3;
}

namespace {

// A direct deployment killed midway, whose folder "Sub" a person then swaps for a link to a folder of
// theirs holding entries of the same names: the next start neither deletes nor writes anything
// behind the link, undoing or rolling forward. It keeps the journals and says why. Once the person
// puts a folder where the link was (the one that was there, or an empty one, as the message offers),
// the next start finishes the journal without passing anything, and says the folders must decide
// which side the change left: an empty folder holds neither.
TEST(DeploymentRecovery, AFolderSwappedForALinkAfterACrashIsNotChangedBehindTheLink) {
    struct Case {
        const char* what;
        const char* point;
        int countdown;
        bool rolledForward;
        bool emptyFolder;
    };
    const Case cases[] = {
        {"undone", "after-execute", 0, false, false},
        {"rolled forward", "walk", 1, true, false},
        {"undone into an empty folder", "after-execute", 0, false, true},
        {"rolled forward into an empty folder", "walk", 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = bw::bm::Configuration::createDefault();
        const fs::path base = bw::test::makeTempDir("linked-sub");
        const fs::path journals = bw::test::makeTempDir("journals");
        const LinkedSubTree tree = LinkedSubTree::make(base);
        const bw::test::Tree before = bw::test::snapshot(tree.plugin);
        auto child = bw::test::spawnChild("zepDeployLinkedSubUntilKilled",
                                          {base.string(), journals.string(), c.point, std::to_string(c.countdown)});
        ASSERT_EQ(bw::test::waitChild(child), 128 + SIGKILL);
        const fs::path journal = config->getPath("zep.root_dir") / "direct_transactions" / "1";
        ASSERT_TRUE(fs::exists(journal));

        // The person's folder holds what the journal would delete or write in "Sub".
        const fs::path person = base / "person";
        fs::create_directories(person / "old");
        bw::test::writeFile(person / "mod.txt", "the person's bytes");
        bw::test::writeFile(person / "new.txt", "the person's other bytes");
        const bw::test::Tree personBefore = bw::test::snapshot(person);
        const fs::path movedSub = base / "moved-sub";
        fs::rename(tree.plugin / "Sub", movedSub);
        fs::create_directory_symlink(person, tree.plugin / "Sub");

        std::vector<std::string> reports;
        const tx::FailureReporter reporter = [&reports](const std::string& text) { reports.push_back(text); };
        {
            tx::Coordinator coordinator(journals, recoveryLoaders(*config), reporter);
            ASSERT_EQ(coordinator.rollbackPending().size(), 1u);
        }
        EXPECT_EQ(bw::test::snapshot(person), personBefore);
        // Not taken for finished: both journals stay for a later start, and the refusal is told.
        EXPECT_TRUE(fs::exists(journal));
        EXPECT_FALSE(fs::is_empty(journals));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("Replace the link with a folder of its name"), std::string::npos) << reports[0];

        // Mended: a folder is where the link was. The start finishes the deployment's journal first.
        fs::remove(tree.plugin / "Sub");
        if (c.emptyFolder)
            fs::create_directory(tree.plugin / "Sub");
        else
            fs::rename(movedSub, tree.plugin / "Sub");
        {
            zep::DeploymentActor deployment(*config, recoveryLogGroup());
            EXPECT_EQ(deployment.rollbackOrFinish(1), c.rolledForward);
            EXPECT_TRUE(deployment.undoUncertain(1));
            tx::Coordinator later(journals, recoveryLoaders(*config), reporter);
            ASSERT_EQ(later.rollbackPending().size(), 1u);
        }
        EXPECT_EQ(reports.size(), 1u);
        const bw::test::Tree deployed{{"Sub", "d"}, {"Sub/mod.txt", "f:new bytes"}, {"Sub/new.txt", "f:a new file"}};
        const bw::test::Tree emptied =
            c.rolledForward ? bw::test::Tree{{"Sub", "d"}}
                            : bw::test::Tree{{"Sub", "d"}, {"Sub/mod.txt", "f:old bytes"}, {"Sub/old", "d"}};
        EXPECT_EQ(bw::test::snapshot(tree.plugin), c.emptyFolder ? emptied : c.rolledForward ? deployed : before);
        EXPECT_EQ(bw::test::snapshot(person), personBefore);
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_TRUE(fs::is_empty(journals));
    }
}

TEST(DeploymentRecovery, ADeploymentKilledMidwayIsUndoneOrFinishedByTheNextStart) {
    struct Case {
        const char* what;
        const char* mode;
        const char* point;
        int countdown;
        bool rolledForward;
    };
    // Records: 1 the delegation, then the deployment's own: 2 removal, 3 folder, 4 new file, ...
    const Case cases[] = {
        {"direct, killed after some files", "1", "recorded", 4, false},
        {"service, killed after the service's work", "2", "after-execute", 0, false},
        {"direct, killed in the commit walk", "1", "walk", 1, true},
        {"service, killed in the commit walk", "2", "walk", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bw::test::registerRealDeploymentService();
        auto config = bw::bm::Configuration::createDefault();
        static int bases = 0;
        const fs::path base = bw::test::realServiceDeployBase("recovery-" + std::to_string(++bases));
        const std::size_t callsBefore = bw::test::realServiceBundleCalls(recoveryLogGroup()).size();
        const fs::path journals = bw::test::makeTempDir("journals");
        const auto tree = bw::test::DeploymentTestTree::make(base);
        const bw::test::Tree before = bw::test::snapshot(tree.root);

        auto child = bw::test::spawnChild(
            "zepDeployUntilKilled", {base.string(), journals.string(), c.mode, c.point, std::to_string(c.countdown)});
        ASSERT_EQ(bw::test::waitChild(child), 128 + SIGKILL);
        const fs::path root = config->getPath("zep.root_dir");
        const fs::path direct = root / "direct_transactions";
        const fs::path service = root / "service_transactions";
        const bool isDirect = std::string(c.mode) == "1";
        ASSERT_FALSE(fs::is_empty(isDirect ? direct : service));
        if (!c.rolledForward) {
            EXPECT_NE(bw::test::snapshot(tree.root), before);
        }

        const std::size_t childCalls = bw::test::realServiceBundleCalls(recoveryLogGroup()).size();
        tx::Coordinator coordinator(journals, recoveryLoaders(*config));
        {
            std::vector<tx::Transaction> pending = coordinator.rollbackPending();
            ASSERT_EQ(pending.size(), 1u);
        }
        EXPECT_EQ(bw::test::snapshot(tree.root), c.rolledForward ? tree.deployed() : before);
        EXPECT_TRUE(fs::is_empty(journals));
        EXPECT_TRUE(!fs::exists(direct) || fs::is_empty(direct));
        EXPECT_TRUE(!fs::exists(service) || fs::is_empty(service));
        // The service was asked exactly once, to finish the service's journal.
        std::vector<std::string> calls;
        bw::test::waitFor(
            [&] {
                calls = bw::test::realServiceBundleCalls(recoveryLogGroup());
                return calls.size() >= childCalls + (isDirect ? 0 : 1);
            },
            std::chrono::seconds(isDirect ? 1 : 30));
        EXPECT_EQ(childCalls - callsBefore, isDirect ? 0u : 1u);
        if (isDirect) {
            EXPECT_EQ(calls.size(), childCalls);
        } else {
            ASSERT_EQ(calls.size(), childCalls + 1);
            EXPECT_EQ(calls.back().rfind(c.rolledForward ? "ZEP Commit:" : "ZEP Rollback:", 0), 0u) << calls.back();
        }
    }
}

TEST(DeploymentRecovery, AServiceThatDiesDuringACallFailsTheOperationAndItsUndoIsShown) {
    bw::test::registerRealDeploymentService();
    auto config = bw::bm::Configuration::createDefault();
    std::atomic<pid_t> servicePid{-1};
    zep::DeploymentActor actor(*config, recoveryLogGroup(), [&](const bw::bm::Configuration& c) {
        auto service = bw::bm::deployment2::makeService(c);
        const auto pid = std::dynamic_pointer_cast<bw::bm::deployment2::WinService>(service)->servicePid();
        servicePid = pid.value_or(-1);
        return service;
    });
    const fs::path base = bw::test::realServiceDeployBase("crash");
    const auto tree = bw::test::DeploymentTestTree::make(base);
    const bw::test::Tree made = bw::test::snapshot(base);
    // The service is killed once it has changed something, while its task runs.
    std::atomic<bool> killed{false};
    std::mutex stepsMutex;
    std::vector<zep::Progress> steps;
    auto deployment = actor.make(21,
                                 zep::Emitter(std::make_shared<zep::EventSource>(),
                                              [&](const zep::Event<zep::Progress>& event) {
                                                  {
                                                      std::lock_guard lock(stepsMutex);
                                                      steps.push_back(event.value);
                                                  }
                                                  if (event.value.current > 0 && !killed.exchange(true)) {
                                                      const pid_t pid = servicePid.load();
                                                      ::kill(pid, SIGKILL);
                                                      bw::test::waitFor([&] { return ::kill(pid, 0) != 0; });
                                                  }
                                                  return true;
                                              }),
                                 zep::DeploymentMode::service);
    bw::test::LogCapture log;
    EXPECT_EQ(bw::test::failureOf([&] { deployment->execute(tree.plan()); }),
              std::string("Error communicating with deployment service. ") + bw::bm::deployment2::serviceCrashedText);
    EXPECT_TRUE(killed.load());
    // Not a warning among others: the service ended, and the log says so.
    EXPECT_TRUE(log.contains("error [zep] The deployment service ended during transaction 21; rolling back."))
        << log.text();

    // The undo, through a new service, is shown as such and not as the last state of the install.
    {
        std::lock_guard lock(stepsMutex);
        steps.clear();
    }
    actor.rollback(21);
    EXPECT_EQ(bw::test::snapshot(base), made);
    std::lock_guard lock(stepsMutex);
    ASSERT_FALSE(steps.empty());
    for (const zep::Progress& p : steps) EXPECT_EQ(p.step, "Rollback");
    EXPECT_EQ(steps.back().current, steps.back().total);
}

// The service of an undo killed while it undoes, or gone when the undo asks for one: a new service
// finishes the undo at once, the folder is whole again and the caller hears of one completion only.
TEST(DeploymentRecovery, AnUndoWhoseServiceDiesIsFinishedByANewOne) {
    const struct {
        const char* name;
        bool killedAfterAStep;  // else the undo's first connection fails
        int kills;              // services killed in the undo: the second is the new one's
    } cases[] = {{"killed after its first undone step", true, 1},
                 {"unreachable when the undo begins", false, 0},
                 {"the new service killed too", true, 2}};
    std::uint64_t transaction = 23;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bw::test::registerRealDeploymentService();
        auto config = bw::bm::Configuration::createDefault();
        std::atomic<pid_t> servicePid{-1};
        std::atomic<bool> undoing{false};
        std::atomic<bool> unreachableOnce{!c.killedAfterAStep};
        zep::DeploymentActor actor(*config, recoveryLogGroup(), [&](const bw::bm::Configuration& made) {
            if (undoing.load() && unreachableOnce.exchange(false))
                throw std::runtime_error(
                    "Failed to connect/configure the service: the deployment service is not running");
            auto service = bw::bm::deployment2::makeService(made);
            const auto pid = std::dynamic_pointer_cast<bw::bm::deployment2::WinService>(service)->servicePid();
            servicePid = pid.value_or(-1);
            return service;
        });
        const fs::path base = bw::test::realServiceDeployBase("dying-undo-" + std::to_string(transaction));
        const auto tree = bw::test::DeploymentTestTree::make(base);
        const bw::test::Tree before = bw::test::snapshot(base);
        std::atomic<int> killed{0};
        auto deployment =
            actor.make(transaction,
                       zep::Emitter(std::make_shared<zep::EventSource>(),
                                    [&](const zep::Event<zep::Progress>& event) {
                                        // The first service stops after its first undone step; the new one is let be.
                                        if (c.killedAfterAStep && undoing.load() && event.value.step == "Rollback" &&
                                            event.value.current > 0 && killed.fetch_add(1) < c.kills) {
                                            const pid_t pid = servicePid.load();
                                            ::kill(pid, SIGKILL);
                                            bw::test::waitFor([&] { return ::kill(pid, 0) != 0; });
                                        }
                                        return true;
                                    }),
                       zep::DeploymentMode::service);
        deployment->execute(tree.plan());
        ASSERT_NE(bw::test::snapshot(base), before);

        bw::test::LogCapture log;
        undoing = true;
        const fs::path markers = config->getPath("zep.root_dir") / "service_transactions";
        if (c.kills > 1) {
            // Given up after the new service died as well: the undo fails in words, once, and
            // what both began stays journaled, so that the next try (or start) finishes it.
            EXPECT_THAT(bw::test::failureOf([&] { actor.rollback(transaction); }),
                        testing::StartsWith("Error communicating with deployment service."));
            EXPECT_EQ(killed.load(), 2);
            EXPECT_TRUE(fs::exists(markers / std::to_string(transaction)));
        }
        EXPECT_EQ(bw::test::failureOf([&] { actor.rollback(transaction); }), "no failure");
        EXPECT_EQ(killed.load() >= 1, c.killedAfterAStep);
        EXPECT_FALSE(unreachableOnce.load());
        EXPECT_EQ(bw::test::snapshot(base), before);
        EXPECT_FALSE(fs::exists(markers / std::to_string(transaction)));
        EXPECT_TRUE(log.contains("[zep] A new deployment service finishes the rollback of transaction " +
                                 std::to_string(transaction) + "."))
            << log.text();
        EXPECT_FALSE(log.contains("Promise already satisfied")) << log.text();
        ++transaction;
    }
}

}  // namespace

// Only a damaged deployment journal is set aside (never deleted); a link where the journal was is no
// journal either, and goes aside as the link it is. One that cannot be opened now (a
// folder is where its "-wal" must go) fails the rollback and is kept, in the service with the
// user's marker, so that a later start finishes the transaction exactly.
TEST(DeploymentRecovery, OnlyADamagedJournalIsSetAsideAndOneThatCannotBeOpenedNowIsFinishedLater) {
    struct Case {
        const char* what;
        const char* mode;
        const char* point;
        int countdown;
        enum { busyLog, garbage, link } fault;
    };
    const Case cases[] = {
        {"direct, cannot be opened now", "1", "recorded", 4, Case::busyLog},
        {"direct, damaged", "1", "recorded", 4, Case::garbage},
        {"direct, a link", "1", "recorded", 4, Case::link},
        {"service, cannot be opened now", "2", "after-execute", 0, Case::busyLog},
        {"service, damaged", "2", "after-execute", 0, Case::garbage},
        {"service, a link", "2", "after-execute", 0, Case::link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bw::test::registerRealDeploymentService();
        auto config = bw::bm::Configuration::createDefault();
        static int bases = 0;
        const fs::path base = bw::test::realServiceDeployBase("kept-" + std::to_string(++bases));
        const fs::path journals = bw::test::makeTempDir("journals");
        const auto tree = bw::test::DeploymentTestTree::make(base);
        const bw::test::Tree before = bw::test::snapshot(tree.root);
        auto child = bw::test::spawnChild(
            "zepDeployUntilKilled", {base.string(), journals.string(), c.mode, c.point, std::to_string(c.countdown)});
        ASSERT_EQ(bw::test::waitChild(child), 128 + SIGKILL);

        const bool isDirect = std::string(c.mode) == "1";
        const fs::path root = config->getPath("zep.root_dir");
        const fs::path marker = root / "service_transactions" / "1";
        const fs::path journal = isDirect ? root / "direct_transactions" / "1"
                                          : config->getPath("deployment.prefix") / "service_transactions" /
                                                std::to_string(::geteuid()) / "1";
        ASSERT_TRUE(fs::exists(journal));
        ASSERT_EQ(fs::exists(marker), !isDirect);
        // Opened and closed once, so that every row is in the file itself.
        { tx::Journal fold(tx::PendingFile{}, journal); }
        const bw::test::Tree changed = bw::test::snapshot(tree.root);
        ASSERT_NE(changed, before);
        const std::string garbage(8192, '\x5a');
        const fs::path linked = journal.string() + ".linked";
        if (c.fault == Case::garbage) {
            bw::test::writeFile(journal, garbage);
        } else if (c.fault == Case::link) {
            fs::rename(journal, linked);
            fs::create_symlink(linked, journal);
        } else {
            fs::create_directory(journal.string() + "-wal");
        }

        std::vector<std::string> reports;
        const tx::FailureReporter reporter = [&reports](const std::string& text) { reports.push_back(text); };
        {
            tx::Coordinator coordinator(journals, recoveryLoaders(*config), reporter);
            ASSERT_EQ(coordinator.rollbackPending().size(), 1u);
        }
        ASSERT_EQ(reports.size(), 1u);
        if (c.fault != Case::busyLog) {
            EXPECT_NE(reports[0].find("set aside as \"" + journal.string() + ".damaged\""), std::string::npos)
                << reports[0];
            EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
            if (c.fault == Case::garbage)
                EXPECT_EQ(bw::test::readFile(journal.string() + ".damaged"), garbage);
            else
                EXPECT_EQ(fs::read_symlink(journal.string() + ".damaged"), linked);
            EXPECT_FALSE(fs::exists(marker));
            fs::remove(journal.string() + ".damaged");
            fs::remove(linked);
            continue;
        }
        EXPECT_NE(reports[0].find("cannot be opened now"), std::string::npos) << reports[0];
        EXPECT_FALSE(fs::exists(journal.string() + ".damaged"));
        EXPECT_EQ(fs::exists(marker), !isDirect);
        EXPECT_EQ(bw::test::snapshot(tree.root), changed);

        // The fault gone, the next start rolls the transaction back exactly.
        fs::remove(journal.string() + "-wal");
        {
            tx::Coordinator later(journals, recoveryLoaders(*config), reporter);
            ASSERT_EQ(later.rollbackPending().size(), 1u);
        }
        EXPECT_EQ(reports.size(), 1u);
        EXPECT_EQ(bw::test::snapshot(tree.root), before);
        EXPECT_TRUE(fs::is_empty(journals));
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_FALSE(fs::exists(marker));
    }
}

// A journal moved away without its write-ahead log (as an older set-aside did) leaves the log of its
// records behind. The transaction's number is given, so a new deployment of it neither starts a
// journal over that log (its records would be read in and undone) nor fails: the log is set aside,
// kept as it is, and the new deployment undoes only its own changes.
TEST(DeploymentRecovery, ANewDeploymentJournalIsNotMadeOverTheLogOfAnEarlierOne) {
    for (const zep::DeploymentMode mode : {zep::DeploymentMode::direct, zep::DeploymentMode::service}) {
        const bool isDirect = mode == zep::DeploymentMode::direct;
        SCOPED_TRACE(isDirect ? "direct" : "service");
        bw::test::registerRealDeploymentService();
        auto config = bw::bm::Configuration::createDefault();
        const fs::path base = bw::test::realServiceDeployBase(isDirect ? "leftover-direct" : "leftover-service");
        const auto tree = bw::test::DeploymentTestTree::make(base);
        auto child = bw::test::spawnChild(
            "zepDeployUntilKilled", {base.string(), bw::test::makeTempDir("journals").string(), "1", "recorded", "4"});
        ASSERT_EQ(bw::test::waitChild(child), 128 + SIGKILL);
        const fs::path killed = config->getPath("zep.root_dir") / "direct_transactions" / "1";
        ASSERT_TRUE(fs::exists(killed.string() + "-wal"));
        const fs::path folder =
            isDirect ? killed.parent_path()
                     : config->getPath("deployment.prefix") / "service_transactions" / std::to_string(::geteuid());
        fs::create_directories(folder);
        fs::rename(killed, killed.string() + ".aside");
        if (!isDirect) fs::rename(killed.string() + "-wal", folder / "1-wal");
        const std::string log = bw::test::readFile(folder / "1-wal");
        const bw::test::Tree changed = bw::test::snapshot(tree.root);

        const auto other = bw::test::DeploymentTestTree::make(
            bw::test::realServiceDeployBase(isDirect ? "leftover-direct-new" : "leftover-service-new"));
        const bw::test::Tree otherBefore = bw::test::snapshot(other.root);
        zep::DeploymentActor actor(*config, recoveryLogGroup());
        {
            auto deployment =
                actor.make(1, zep::Emitter(std::make_shared<zep::EventSource>(), [](auto) { return true; }), mode);
            EXPECT_EQ(deployment->execute(other.plan()), other.planResult());
            EXPECT_NE(bw::test::snapshot(other.root), otherBefore);
            deployment->rollback();
        }
        EXPECT_EQ(bw::test::snapshot(other.root), otherBefore);
        EXPECT_EQ(bw::test::snapshot(tree.root), changed);
        EXPECT_FALSE(fs::exists(folder / "1"));
        EXPECT_FALSE(fs::exists(folder / "1-wal"));
        EXPECT_EQ(bw::test::readFile(folder / "1.damaged-wal"), log);
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(killed.string() + suffix);
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(killed.string() + ".aside" + suffix);
        for (const char* suffix : {"-wal", "-shm"}) fs::remove(folder / ("1.damaged" + std::string(suffix)));
    }
}
