// The periodic jobs. Filled by the schedules work; minimal bodies until then.
#include <nlohmann/json.hpp>

#include "bmcore/app/BmCoreApp.h"

namespace bw::bm {

void BmCoreApp::setupInitialSchedule() {}

void BmCoreApp::setupPeriodicChecks() {}

void BmCoreApp::notifyProductUpdateAvailable(bool available) {
    if (closing()) return;
    productUpdateAvailable(available);
}

void BmCoreApp::notifyPlugins(bool flag, const nlohmann::json& message) {
    if (closing()) return;
    sendMessageToPlugins(flag, message);
}

}  // namespace bw::bm
