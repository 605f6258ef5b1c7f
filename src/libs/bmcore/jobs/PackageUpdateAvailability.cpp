/*
 * Turns three triggers, the call to setup, the repeating poll and a one-shot trailing timer, into
 * checks by one package update manager. A request the manager does not queue arms the trailing
 * timer, which later calls the manager's check directly and may then restart the poll. Results
 * leave through a callback that builds a JSON message and hands it to the action scheduler, whose
 * job tells the plug-ins. The mutex is recursive because requestCheck arms the trailing timer
 * while already holding it.
 */
#include "bmcore/jobs/PackageUpdateAvailability.h"

#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bmcore/app/context/CoreAppContext.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/logging/Log.h"
#include "bmcore/schedule/ActionScheduler.h"
#include "bmcore/schedule/Timer.h"
#include "bmcore/zep/update/PackageUpdateNotification.h"
#include "common/Iso8601.h"

namespace bw::bm {

namespace {
constexpr const char* kAvailabilityPollKey = "application.packageupdate-polling-interval-seconds";
constexpr const char* kAvailabilityDebounceKey = "application.packageupdate-debounce-interval-seconds";
constexpr std::int64_t kAvailabilityPollFallback = 3600;
constexpr std::int64_t kAvailabilityDebounceFallback = 30;
// The longest period the run-loop timer repeats, in whole seconds.
constexpr std::int64_t kAvailabilityPollMax = std::numeric_limits<std::int32_t>::max() / 1000;
}  // namespace

PackageUpdateAvailability::PackageUpdateAvailability(CoreAppContext* coreApp) : coreApp_(coreApp) {}

// The poll's callback captures `this`, so it is stopped before anything else goes. The trailing
// timer captures `this` too; declared last, it is the first member destroyed, while the mutex it
// uses still exists.
PackageUpdateAvailability::~PackageUpdateAvailability() {
    if (pollTimer_) pollTimer_->stop();
    std::lock_guard lock(mutex_);
    manager_.reset();
}

// Only a failed read gives the fallback. A negative or huge number is returned as it stands, so
// callers check the range before they hand it to a timer.
std::int64_t PackageUpdateAvailability::intervalSeconds(const Configuration& configuration, const std::string& key,
                                                        std::int64_t fallback) {
    try {
        return configuration.getInteger(key);
    } catch (const std::exception&) {
        return fallback;
    }
}

std::shared_ptr<zep::PackageUpdateManager> PackageUpdateAvailability::packageUpdateManager() {
    std::lock_guard lock(mutex_);
    return manager_;
}

// The old poll is stopped before the store is tested, so the early return below leaves no poll
// running.
void PackageUpdateAvailability::setup(bool noPollTimer) {
    if (pollTimer_) {
        pollTimer_->stop();
        pollTimer_.reset();
    }
    const std::weak_ptr<zep::PackageStore> store = coreApp_->packageStoreWeak();
    if (!store.lock()) {
        LOG(warning)
            << "[schedule] PackageStore not available for package update availability setup (may have been destroyed)";
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (manager_) {
            LOG(debug) << "[schedule] Preserving last check time from existing manager";
            LOG(debug) << "[schedule] Reconfiguring existing PackageUpdateManager to preserve cache";
        } else {
            LOG(debug) << "[schedule] Creating new PackageUpdateManager with preserved last check time";
            // The empty callback is only a placeholder: the reconfigure call below installs the
            // real one for a new and a kept manager alike.
            manager_ = std::make_shared<zep::PackageUpdateManager>(store, coreApp_->configuration(),
                                                                   zep::NotificationCallback());
        }
        manager_->reconfigure(makeNotificationCallback(coreApp_, coreApp_->actionSchedulerWeak()));
    }
    if (!noPollTimer) {
        pollTimer_ = std::make_unique<Timer>([this] { requestCheck(); });
        // startPoll may drop the timer just made, so `pollTimer_` can be null after this line.
        if (startPoll())
            LOG(debug) << "[schedule] Package update availability polls every "
                       << intervalSeconds(coreApp_->configuration(), kAvailabilityPollKey, kAvailabilityPollFallback)
                       << " seconds";
    }
    requestCheck();
}

// Needs a non-null `pollTimer_`. The setting is read again at each call, so a changed interval
// counts from the next start. The upper limit is 2147483647 / 1000 = 2147483 seconds: 3600 is
// accepted, 3000000 drops the poll. Zero passes the test.
bool PackageUpdateAvailability::startPoll() {
    const auto seconds = intervalSeconds(coreApp_->configuration(), kAvailabilityPollKey, kAvailabilityPollFallback);
    // The timer refuses such a period by throwing, which would fail the caller on the main thread
    // at every plug-in connection; the checks on request and the trailing checks still come.
    if (seconds < 0 || seconds > kAvailabilityPollMax) {
        LOG(warning) << "[schedule] Package update availability cannot poll every " << seconds
                     << " seconds; not polling";
        // Dropping the timer also tells trailingCheck, which tests the pointer, not to try again;
        // the next setup that polls makes a new one.
        pollTimer_.reset();
        return false;
    }
    pollTimer_->start(static_cast<double>(seconds), true);
    return true;
}

// Either the manager queues the check, or a later one is arranged here, so a request that comes
// too early is delayed and not lost. Without a manager, as before the first successful setup, it
// does nothing.
void PackageUpdateAvailability::requestCheck() {
    std::lock_guard lock(mutex_);
    if (!manager_) return;
    bool queued = false;
    try {
        // If this throws, `queued` stays false and the request goes on like a refused one.
        queued = manager_->queueCheckWithDebouncing(coreApp_->actionSchedulerWeak(), -1);
    } catch (const std::exception& e) {
        // A debounce setting that is not a number: the trailing check below still comes.
        LOG(warning) << "[schedule] Package update check request failed: " << e.what();
    }
    // A trailing check armed by an earlier refusal is left in place here.
    if (queued) return;
    LOG(debug) << "[schedule] Package update check was debounced, already pending, or scheduler destroyed";
    // A wait the timer cannot take (or one that would wrap to a short one) gives the default wait.
    const auto debounce =
        intervalSeconds(coreApp_->configuration(), kAvailabilityDebounceKey, kAvailabilityDebounceFallback);
    // This test must come before the cast to int: 4294967297 seconds would typically become 1.
    // Values up to 2147483 fit.
    if (debounce < 0 || debounce > kAvailabilityPollMax) {
        LOG(warning) << "[schedule] Package update availability cannot wait " << debounce
                     << " seconds for its trailing check; waiting " << kAvailabilityDebounceFallback;
        scheduleTrailingCheck(static_cast<int>(kAvailabilityDebounceFallback));
        return;
    }
    scheduleTrailingCheck(static_cast<int>(debounce));
}

// Replacing the armed timer moves the check back. With a wait of 30 seconds, refusals at 0 and 10
// seconds give one check at 40, not two at 30 and 40.
void PackageUpdateAvailability::scheduleTrailingCheck(int seconds) {
    std::lock_guard lock(mutex_);
    if (trailingTimer_) {
        trailingTimer_->stop();
        trailingTimer_.reset();
    }
    trailingTimer_ = std::make_unique<Timer>([this] { trailingCheck(); });
    trailingTimer_->start(static_cast<double>(seconds), false);
    LOG(debug) << "[schedule] Scheduled trailing package update check in " << seconds << " seconds";
}

// Runs once per armed wait. The outcome of the check does not matter to the second half, which
// settles the poll's timing and clears the interaction flag.
void PackageUpdateAvailability::trailingCheck() {
    std::lock_guard lock(mutex_);
    if (manager_) {
        LOG(debug) << "[schedule] Performing trailing package update check after debounce period";
        try {
            // Exceptions are caught here so that they neither escape into the timer nor skip the
            // poll handling below.
            manager_->check();
        } catch (const std::exception& e) {
            LOG(error) << "[schedule] Exception during trailing package update check: " << e.what();
        } catch (...) {
            LOG(error) << "[schedule] Unknown exception during trailing package update check";
        }
    }
    if (!userInteracted_) {
        LOG(debug) << "[schedule] No user interaction detected during debounce period, resuming normal hourly polling";
        // Starting the poll again counts a full period from this check: with 3600 seconds, a
        // trailing check 1000 seconds into the period puts the next poll at 4600, not 3600. The
        // pointer is null when setup was told not to poll or the interval was refused.
        if (pollTimer_) startPoll();
    } else {
        LOG(debug) << "[schedule] User interaction detected during debounce period, keeping current polling schedule";
        // The mark is used up here, so one interaction spares the poll's timing for one trailing
        // check only.
        userInteracted_ = false;
    }
}

void PackageUpdateAvailability::markUserInteraction() {
    std::lock_guard lock(mutex_);
    userInteracted_ = true;
    lastUserInteraction_ = std::chrono::system_clock::now();
    LOG(debug) << "[schedule] User interaction marked at " << utils::formatIso8601(lastUserInteraction_, true);
}

zep::NotificationCallback PackageUpdateAvailability::makeNotificationCallback(
    CoreAppContext* coreApp, std::weak_ptr<ActionScheduler> scheduler) {
    // Nothing of the manager: holding it here would keep every manager alive through its own
    // callback.
    const std::uint64_t identity = coreApp ? coreApp->identity() : 0;
    // The weak scheduler reference lets the callback outlive the scheduler; the result is then
    // dropped. The application pointer is only carried along here and is first used in
    // sendAssetChange.
    return [coreApp, identity, scheduler = std::move(scheduler)](bool hasUpdates,
                                                                 std::vector<zep::PackageUpdateInfo>&& updates) {
        LOG(debug) << "[schedule] Package updates available: " << updates.size() << " packages";
        nlohmann::json message = zep::makePackageUpdateNotification(updates);
        const auto strong = scheduler.lock();
        if (!strong) {
            LOG(debug) << "[schedule] Scheduler has been destroyed, skipping package update notification";
            return;
        }
        strong->scheduleAction(
            [coreApp, identity, hasUpdates, message = std::move(message)] {
                sendAssetChange(coreApp, identity, hasUpdates, message);
            },
            assetChangeJobName);
    };
}

void PackageUpdateAvailability::sendAssetChange(CoreAppContext* coreApp, std::uint64_t identity, bool hasUpdates,
                                                const nlohmann::json& message) {
    // The order matters: the identity is compared without touching the object, and closing() is
    // called only once the pointer is known to be the current application.
    if (!coreApp || !CoreAppContext::isInstance(identity) || coreApp->closing()) return;
    coreApp->notifyPlugins(hasUpdates, message);
}

}  // namespace bw::bm
