// The usage-data and log uploads.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "bmcore/app/BmCoreApp.h"
#include "bmcore/config/UsageReporting.h"
#include "bmcore/logging/Log.h"
#include "jsonroller/JsonRoller.h"
#include "jsonroller/SessionFolder.h"

namespace bw::bm {

void BmCoreApp::triggerUsageDataUpload() {
    if (!UsageReporting::isUsageReportingEnabled(mConfig)) return;
    usagedata::sessionfolder::UploadSettings settings;
    settings.sessionsFolder = mConfig.getPath("usage.prefix");
    settings.archiveFolder = mConfig.getPath("usage.cache");
    const std::int64_t attempts = mConfig.getInteger("usage.usage-upload-max-attempts");
    settings.maxAttempts = static_cast<int>(std::clamp<std::int64_t>(attempts, 0, std::numeric_limits<int>::max()));
    settings.url = mConfig.getString("serverorigin.usage") + "/usage/upload";
    const std::int64_t seconds = mConfig.getInteger("serverorigin.timeout-seconds");
    if (seconds < 0 || seconds > std::numeric_limits<std::int64_t>::max() / 1000)
        throw std::runtime_error("serverorigin.timeout-seconds is out of range: " + std::to_string(seconds));
    settings.timeout = std::chrono::milliseconds(seconds * 1000);
    settings.roller = jsonRoller();
    const auto [tried, uploaded] = usagedata::sessionfolder::uploadSessions(settings);
    LOG(info) << uploaded << " of " << tried << " uploads successful.";
}

bool BmCoreApp::uploadLogs(const std::string&, const std::string&, const std::string&) { return false; }

nlohmann::json BmCoreApp::uploaderContext(const Configuration&) { return nlohmann::json::object(); }

void BmCoreApp::attemptAutomatedLogUpload() { LOG(debug) << "Automated log upload is not available in this build."; }

}  // namespace bw::bm
