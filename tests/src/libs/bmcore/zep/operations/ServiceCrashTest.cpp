// The real deployment service killed in the middle of a plug-in's change: a new service undoes the
// change at once, and the error the card shows says that it was undone, not what it might have been.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>

#include <unistd.h>

#include "OperationsHarness.h"
#include "RealDeploymentService.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/zep/store/PackageStore.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

namespace zep = bw::bm::zep;
using bw::test::OperationsHarness;

enum class CrashedChange { install, update, removal };

struct ServiceCrashCase {
    const char* name;
    CrashedChange change;
};

void PrintTo(const ServiceCrashCase& c, std::ostream* os) { *os << c.name; }

class ServiceKilledDuringAChange : public ::testing::TestWithParam<ServiceCrashCase> {
protected:
    void SetUp() override { bw::test::registerRealDeploymentService(); }
    void TearDown() override {
        for (const int pid : bw::test::processesOfProgram(BM_DEPLOYMENT_PROGRAM)) ::kill(pid, SIGKILL);
    }
};

// The service's journals of this user's transactions, in the service's own folder.
std::filesystem::path serviceJournalFolder() {
    return bw::bm::Configuration::createDefault()->getPath("deployment.prefix") / "service_transactions" /
           std::to_string(::geteuid());
}

// The case's change of r1 (installed first for an update or removal), with the service killed once it
// has changed something; with `loseJournal` its journal of the change goes first, so that no undo
// can be known to be exact. What the change threw; `before`, the host's folder as the change found it.
std::string changeWithTheServiceKilled(OperationsHarness& h, CrashedChange change, bool loseJournal,
                                       bw::test::Tree& before) {
    zep::DeploymentModificationOptions service;
    service.mode = zep::DeploymentMode::service;
    std::int64_t id = 0;
    if (change != CrashedChange::install) {
        auto install = OperationsHarness::installRequest("r1");
        install.deployment_options = service;
        id = h.store()(std::move(install), OperationsHarness::quietListener()).future.get().id;
    }
    before = bw::test::snapshot(h.hostDir());
    // The service dies once it has changed something, while its task runs (the download before is
    // the core program's own).
    std::atomic<bool> killed{false};
    const zep::Listener killing = [&](const zep::Event<zep::Progress>& event) {
        const bool servicesStep = event.value.step == "Install" || event.value.step == "Uninstall";
        if (servicesStep && event.value.current > 0 && !killed.exchange(true)) {
            if (loseJournal)
                for (const auto& entry : std::filesystem::directory_iterator(serviceJournalFolder()))
                    if (entry.path().filename().string().find(".superseded") == std::string::npos)
                        std::filesystem::remove(entry.path());
            for (const int pid : bw::test::processesOfProgram(BM_DEPLOYMENT_PROGRAM)) {
                ::kill(pid, SIGKILL);
                bw::test::waitFor([pid] { return ::kill(pid, 0) != 0; });
            }
        }
        return true;
    };
    std::string error = "no failure";
    try {
        if (change == CrashedChange::install) {
            auto install = OperationsHarness::installRequest("r1");
            install.deployment_options = service;
            h.store()(std::move(install), zep::Listener(killing)).future.get();
        } else if (change == CrashedChange::update) {
            zep::Pull pull;
            pull.instance_id = id;
            pull.package_revision_id = "r2";
            pull.deployment_options = service;
            h.store()(std::move(pull), zep::Listener(killing)).future.get();
        } else {
            zep::Remove remove;
            remove.instance_id = id;
            remove.deployment_options = service;
            h.store()(std::move(remove), zep::Listener(killing)).future.get();
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_TRUE(killed.load());
    return error;
}

void publishRevisions(OperationsHarness& h) {
    // The service logs into the run's folder, which must exist.
    std::filesystem::create_directories(h.base() / "logs");
    h.publish("r1", bw::test::manyRevisionFiles("one", 200), zep::RevisionFormat::archive);
    h.publish("r2", bw::test::manyRevisionFiles("two", 220), zep::RevisionFormat::archive);
}

TEST_P(ServiceKilledDuringAChange, TheErrorSaysTheChangeWasUndone) {
    OperationsHarness h(bw::test::realServiceDeployBase(std::string("crash-") + GetParam().name));
    publishRevisions(h);
    bw::test::Tree before;
    const std::string error = changeWithTheServiceKilled(h, GetParam().change, false, before);
    EXPECT_EQ(error,
              "Error communicating with deployment service. The service process has crashed. The change was undone; "
              "try again.");
    EXPECT_EQ(bw::test::snapshot(h.hostDir()), before);
    EXPECT_EQ(h.leftoversText(), "");
    EXPECT_TRUE(h.store().damagedPlugins().empty());
    EXPECT_EQ(h.store().list().size(), GetParam().change == CrashedChange::install ? 0u : 1u);
}

// The service's journal of the change lost before its crash: nothing can tell that the undo was
// exact, so the error never says it was undone (nor "undone, or finished"); the plug-in is then
// either exactly as before or marked damaged, as its card shows.
TEST_P(ServiceKilledDuringAChange, AnUndoNotKnownToBeExactIsNeverSaidToBeUndone) {
    OperationsHarness h(bw::test::realServiceDeployBase(std::string("crash-lost-") + GetParam().name));
    publishRevisions(h);
    bw::test::Tree before;
    const std::string error = changeWithTheServiceKilled(h, GetParam().change, true, before);
    EXPECT_EQ(error,
              "Error communicating with deployment service. The service process has crashed, and it is not known "
              "whether the change was undone exactly: the plug-in's files are checked, and its card shows what they "
              "hold.");
    EXPECT_EQ(error.find("undone;"), std::string::npos) << error;
    EXPECT_EQ(error.find("was undone, or"), std::string::npos) << error;
    // Its files (the folders it made may stay: nothing of the plug-in's is in them).
    const auto files = [](bw::test::Tree tree) {
        std::erase_if(tree, [](const auto& entry) { return entry.second == "d"; });
        return tree;
    };
    EXPECT_TRUE(files(bw::test::snapshot(h.hostDir())) == files(before) || !h.store().damagedPlugins().empty());
}

INSTANTIATE_TEST_SUITE_P(Changes, ServiceKilledDuringAChange,
                         ::testing::Values(ServiceCrashCase{"Install", CrashedChange::install},
                                           ServiceCrashCase{"Update", CrashedChange::update},
                                           ServiceCrashCase{"Removal", CrashedChange::removal}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
