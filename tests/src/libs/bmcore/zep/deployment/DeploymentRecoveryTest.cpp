// Deployments cut short by the death of their process, finished by the next one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "DeploymentTestTree.h"
#include "FakeDeploymentService.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/deployment/BundleDeployment.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "platform/Synch.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;
namespace tx = bw::bm::transactional;
using bw::test::FakeDeploymentService;

// The child ends itself with SIGKILL at the given call of the step hook at the given point.
const char* gRecoveryKillPoint = "";
std::atomic<int> gRecoveryKillCountdown{0};

void recoveryKillHook(const char* where) {
    if (std::strcmp(where, gRecoveryKillPoint) == 0 && --gRecoveryKillCountdown == 0) ::kill(::getpid(), SIGKILL);
}

std::shared_ptr<FakeDeploymentService::Record> recoveryRecord() {
    return std::make_shared<FakeDeploymentService::Record>();
}

tx::ActorLoaderList recoveryLoaders(const bw::bm::Configuration& config, const std::string& mutexName,
                                    std::shared_ptr<FakeDeploymentService::Record> record) {
    FakeDeploymentService::Options options;
    options.mutexName = mutexName;
    return {{zep::deploymentActorName, tx::ActorLoader([&config, options, record] {
                 return std::make_shared<zep::DeploymentActor>(config, bw::test::sandbox() / "logs",
                                                               FakeDeploymentService::factory(options, record));
             })}};
}

}  // namespace

// args: base folder, journal folder, mode ("1" or "2"), hook point, hook countdown.
BM_TEST_CHILD(zepDeployUntilKilled) {
    auto config = bw::bm::Configuration::createDefault();
    const auto tree = bw::test::DeploymentTestTree{fs::path(args.at(0)) / "tree", fs::path(args.at(0)) / "sources"};
    tx::Coordinator coordinator(
        args.at(1), recoveryLoaders(*config, "bmtest.zepchild." + std::to_string(::getpid()), recoveryRecord()));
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
    transaction.commit();
    return 3;  // the hook should have ended the process before
}

// args: mutex name, file written once the mutex is held.
BM_TEST_CHILD(zepHoldServiceMutex) {
    bw::platform::HANDLE mutex = bw::platform::createMutex(nullptr, true, args.at(0).c_str());
    if (mutex == nullptr) return 2;
    bw::test::writeFile(args.at(1), "held");
    for (;;) ::pause();
}

namespace {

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
        {"service, killed after some files", "2", "recorded", 5, false},
        {"direct, killed in the commit walk", "1", "walk", 1, true},
        {"service, killed in the commit walk", "2", "walk", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = bw::bm::Configuration::createDefault();
        const fs::path base = bw::test::makeTempDir("deploy");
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

        auto record = recoveryRecord();
        tx::Coordinator coordinator(journals,
                                    recoveryLoaders(*config, "bmtest.zepparent." + std::to_string(::getpid()), record));
        {
            std::vector<tx::Transaction> pending = coordinator.rollbackPending();
            ASSERT_EQ(pending.size(), 1u);
        }
        EXPECT_EQ(bw::test::snapshot(tree.root), c.rolledForward ? tree.deployed() : before);
        EXPECT_TRUE(fs::is_empty(journals));
        EXPECT_TRUE(!fs::exists(direct) || fs::is_empty(direct));
        EXPECT_TRUE(!fs::exists(service) || fs::is_empty(service));
        std::lock_guard<std::mutex> guard(record->lock);
        if (isDirect) {
            EXPECT_TRUE(record->calls.empty());
        } else {
            ASSERT_EQ(record->calls.size(), 1u);
            EXPECT_EQ(record->calls[0].rfind(c.rolledForward ? "commit " : "rollback ", 0), 0u) << record->calls[0];
        }
    }
}

TEST(DeploymentRecovery, AServiceThatDiesDuringACallFailsTheOperation) {
    auto config = bw::bm::Configuration::createDefault();
    const std::string mutexName = "bmtest.zepcrash." + std::to_string(::getpid());
    const fs::path ready = bw::test::sandbox() / "mutex-held";
    auto holder = bw::test::spawnChild("zepHoldServiceMutex", {mutexName, ready.string()});
    ASSERT_TRUE(bw::test::waitFor([&] { return fs::exists(ready); }));

    auto record = recoveryRecord();
    FakeDeploymentService::Options options;
    options.mutexName = mutexName;
    options.remote = true;  // the call runs in the process that holds the mutex
    zep::DeploymentActor actor(*config, bw::test::sandbox() / "logs", FakeDeploymentService::factory(options, record));
    auto deployment = actor.make(21, zep::Emitter(std::make_shared<zep::EventSource>(), [](auto) { return true; }),
                                 zep::DeploymentMode::service);
    auto call = std::async(std::launch::async,
                           [&] { return bw::test::failureOf([&] { deployment->execute(zep::DeploymentPlan()); }); });
    ASSERT_TRUE(bw::test::waitFor([&] { return record->watched.load() == 1; }));
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ::kill(holder.pid, SIGKILL);
    EXPECT_EQ(bw::test::waitChild(holder), 128 + SIGKILL);
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(call.get(), "Error communicating with deployment service. The service process has crashed");
}

}  // namespace
