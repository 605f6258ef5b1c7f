// The periodic jobs: the login retry before a login, the checks and uploads after it, and the two
// ways their results reach the tray agent.
#include <nlohmann/json.hpp>

#include <memory>
#include <utility>
#include <vector>

#include "bmcore/app/BmCoreApp.h"
#include "bmcore/app/MainThreadCheck.h"
#include "bmcore/config/UsageReporting.h"
#include "bmcore/jobs/LoginJobs.h"
#include "bmcore/jobs/UpdateJobs.h"
#include "bmcore/jobs/UploadJobs.h"
#include "bmcore/logging/Log.h"

namespace bw::bm {

void BmCoreApp::setupInitialSchedule() {
    BM_CHECK_MAIN_THREAD(mMainSequence);
    LOG(debug) << "[app] Setup initial schedule.";
    std::vector<Schedule> schedules;
    schedules.emplace_back(TryLoginPeriodically(this));
    // The jobs held before are destroyed here, in list order.
    mSchedules = std::move(schedules);
    mLogin.retryActive.store(true);
    for (auto& schedule : mSchedules) schedule.setup();
}

void BmCoreApp::setupPeriodicChecks() {
    BM_CHECK_MAIN_THREAD(mMainSequence);
    LOG(debug) << "[app] Setup periodic checks.";
    // Before the list: a failure further on leaves the delivery online.
    setPackageDelivery(std::make_shared<PackageDeliveryOnline>(this));
    std::vector<Schedule> schedules;
    schedules.emplace_back(ActivationValidityCheck(this));
    schedules.emplace_back(ClientUpdateSchedule(this));
    schedules.emplace_back(ProductUpdateAvailability(this));
    schedules.emplace_back(LogUploadSchedule(this));
    if (UsageReporting::isUsageReportingEnabled(mConfig)) schedules.emplace_back(UsageDataUpload(this));
    mSchedules = std::move(schedules);
    mLogin.retryActive.store(false);
    for (auto& schedule : mSchedules) schedule.setup();
}

void BmCoreApp::notifyProductUpdateAvailable(bool available) {
    if (closing()) return;
    productUpdateAvailable(available);
}

void BmCoreApp::notifyPlugins(bool flag, const nlohmann::json& message) {
    if (closing()) return;
    sendMessageToPlugins(flag, message);
}

}  // namespace bw::bm
