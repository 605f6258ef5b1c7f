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

#include "OperationsHarness.h"
#include "RealDeploymentService.h"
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

TEST_P(ServiceKilledDuringAChange, TheErrorSaysTheChangeWasUndone) {
    OperationsHarness h(bw::test::realServiceDeployBase(std::string("crash-") + GetParam().name));
    // The service logs into the run's folder, which must exist.
    std::filesystem::create_directories(h.base() / "logs");
    zep::DeploymentModificationOptions service;
    service.mode = zep::DeploymentMode::service;
    h.publish("r1", bw::test::manyRevisionFiles("one", 200), zep::RevisionFormat::archive);
    h.publish("r2", bw::test::manyRevisionFiles("two", 220), zep::RevisionFormat::archive);
    std::int64_t id = 0;
    if (GetParam().change != CrashedChange::install) {
        auto install = OperationsHarness::installRequest("r1");
        install.deployment_options = service;
        id = h.store()(std::move(install), OperationsHarness::quietListener()).future.get().id;
    }
    const bw::test::Tree before = bw::test::snapshot(h.hostDir());

    // The service dies once it has changed something, while its task runs (the download before is
    // the core program's own).
    std::atomic<bool> killed{false};
    const zep::Listener killing = [&](const zep::Event<zep::Progress>& event) {
        const bool servicesStep = event.value.step == "Install" || event.value.step == "Uninstall";
        if (servicesStep && event.value.current > 0 && !killed.exchange(true))
            for (const int pid : bw::test::processesOfProgram(BM_DEPLOYMENT_PROGRAM)) {
                ::kill(pid, SIGKILL);
                bw::test::waitFor([pid] { return ::kill(pid, 0) != 0; });
            }
        return true;
    };
    std::string error = "no failure";
    try {
        if (GetParam().change == CrashedChange::install) {
            auto install = OperationsHarness::installRequest("r1");
            install.deployment_options = service;
            h.store()(std::move(install), zep::Listener(killing)).future.get();
        } else if (GetParam().change == CrashedChange::update) {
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
    EXPECT_EQ(error,
              "Error communicating with deployment service. The service process has crashed. The change was undone; "
              "try again.");
    EXPECT_EQ(bw::test::snapshot(h.hostDir()), before);
    EXPECT_EQ(h.leftoversText(), "");
    EXPECT_TRUE(h.store().damagedPlugins().empty());
    EXPECT_EQ(h.store().list().size(), GetParam().change == CrashedChange::install ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Changes, ServiceKilledDuringAChange,
                         ::testing::Values(ServiceCrashCase{"Install", CrashedChange::install},
                                           ServiceCrashCase{"Update", CrashedChange::update},
                                           ServiceCrashCase{"Removal", CrashedChange::removal}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
