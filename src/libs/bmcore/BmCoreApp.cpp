/*
 * Implements the core application object: it works from its own copy of the configuration,
 * registers itself as the current instance and supplies the network layer with the account for its
 * requests. The instance pointer is the state shared with that layer: the constructor sets it
 * before the network callback is installed, and the callback compares it with its own object
 * before calling account(). The update check, the installation reader and the usage upload read
 * their settings from the stored configuration when they are called.
 */
#include "bmcore/BmCoreApp.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "bmcore/config/UsageReporting.h"
#include "bmcore/logging/Log.h"
#include "bmcore/network/Network.h"
#include "bmcore/schedule/ActionScheduler.h"
#include "bmcore/update/ClientUpdater.h"
#include "detector/InstallDetector.h"
#include "jsonroller/JsonRoller.h"
#include "jsonroller/SessionFolder.h"

namespace bw::bm {

namespace {
std::atomic<BmCoreApp*> gInstance{nullptr};
}

BmCoreApp::BmCoreApp(const Configuration& configuration)
        : configuration_(configuration), actionScheduler_(std::make_shared<ActionScheduler>()) {
    gInstance.store(this);
    Network::setup(configuration_, [this]() -> std::optional<Account> {
        // A request made after the application went carries no token.
        if (gInstance.load() != this) return std::nullopt;
        return account();
    });
}

BmCoreApp::~BmCoreApp() {
    closing.exchange(true);
    schedules.clear();
    actionScheduler_.reset();
    gInstance.store(nullptr);
}

BmCoreApp* BmCoreApp::instance() noexcept { return gInstance.load(); }

ActionScheduler& BmCoreApp::actionScheduler() {
    // Once the destructor has reset the pointer, a late caller gets an exception instead of a
    // reference through null.
    if (!actionScheduler_) throw std::logic_error("The action scheduler was released.");
    return *actionScheduler_;
}

std::weak_ptr<ActionScheduler> BmCoreApp::actionSchedulerWeak() const { return actionScheduler_; }

std::weak_ptr<JsonRoller> BmCoreApp::jsonRoller() const { return jsonRoller_; }

void BmCoreApp::setJsonRoller(std::shared_ptr<JsonRoller> roller) { jsonRoller_ = std::move(roller); }

std::optional<Account> BmCoreApp::account() const { return std::nullopt; }

std::shared_ptr<detector::InstallDetector> BmCoreApp::makeInstallDetector() const {
    return std::make_shared<detector::InstallDetector>(configuration_.getPath("deployment.database-path").string());
}

std::shared_ptr<entities::ProductSet> BmCoreApp::installedProducts() const { return makeInstallDetector()->Detect(); }

bool BmCoreApp::isClientUpdateReady() const { return ClientUpdater::isClientUpdateReady(configuration_).has_value(); }

void BmCoreApp::triggerUsageDataUpload() {
    // Leaves before the upload settings are read, so a missing upload key can throw only while
    // reporting is on.
    if (!UsageReporting::isUsageReportingEnabled(configuration_)) return;
    usagedata::sessionfolder::UploadSettings settings;
    settings.sessionsFolder = configuration_.getPath("usage.prefix");
    settings.archiveFolder = configuration_.getPath("usage.cache");
    const std::int64_t attempts = configuration_.getInteger("usage.usage-upload-max-attempts");
    // Clamped before the narrowing: -3 becomes 0, and with a 32-bit int 5000000000 becomes
    // 2147483647 rather than wrapping.
    settings.maxAttempts = static_cast<int>(std::clamp<std::int64_t>(attempts, 0, std::numeric_limits<int>::max()));
    settings.url = configuration_.getString("serverorigin.usage") + "/usage/upload";
    const std::int64_t seconds = configuration_.getInteger("serverorigin.timeout-seconds");
    // The largest accepted value is 9223372036854775, because the product with 1000 must still fit
    // in 64 bits; 30 becomes 30000 ms. The throw comes before an upload is tried.
    if (seconds < 0 || seconds > std::numeric_limits<std::int64_t>::max() / 1000)
        throw std::runtime_error("serverorigin.timeout-seconds is out of range: " + std::to_string(seconds));
    settings.timeout = std::chrono::milliseconds(seconds * 1000);
    settings.roller = jsonRoller_;
    const auto [tried, uploaded] = usagedata::sessionfolder::uploadSessions(settings);
    LOG(info) << uploaded << " of " << tried << " uploads successful.";
}

void BmCoreApp::attemptAutomatedLogUpload() { LOG(debug) << "Automated log upload is not available in this build."; }

}  // namespace bw::bm
