/*
 * Compares each installed package instance with its latest remote revision and reports the
 * differing ones through a callback. A check goes from `getPackageUpdateDetails`, which asks for
 * one revision per instance, through `filterByNavigation` to the callback, which is copied under
 * `stateMutex_` and called after the lock is released. `queueCheckWithDebouncing` puts the same
 * check on a scheduler and keeps its rate limit under `queueMutex_`, apart from the state of the
 * checks themselves. The store is reached through a function that returns a strong pointer or
 * null, so its destruction ends the work quietly.
 */
#include "bmcore/zep/update/PackageUpdateManager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>

#include "bmcore/config/Configuration.h"
#include "bmcore/config/NavigationTimestampManager.h"
#include "bmcore/logging/Log.h"
#include "bmcore/network/Network.h"
#include "bmcore/schedule/ActionScheduler.h"
#include "bmcore/zep/operations/Operations.h"
#include "bmcore/zep/store/PackageStore.h"
#include "common/ExceptionText.h"

namespace bw::bm::zep {

namespace {

constexpr const char* kUpdateDebounceKey = "application.packageupdate-debounce-interval-seconds";
constexpr int kUpdateDebounceDefault = 10;

// The store answers for itself; the adaptor holds it for as long as a caller holds the adaptor.
class StoreUpdateSource final : public PackageUpdateSource {
public:
    explicit StoreUpdateSource(std::shared_ptr<const PackageStore> store) : store_(std::move(store)) {}
    std::map<std::int64_t, InstalledPackageInstance> list() const override { return store_->list(); }
    Requirements currentRequirements(const InstalledPackageInstance& instance) const override {
        return store_->currentRequirements(instance);
    }
    RemoteRevision getRemoteRevision(const std::string& packageId, const Requirements& requirements,
                                     const std::optional<std::string>& revisionId) const override {
        return store_->getRemoteRevision(packageId, requirements, revisionId);
    }

private:
    std::shared_ptr<const PackageStore> store_;
};

// A request that got no answer at all (no status), anywhere in the nested chain: the network is
// down, and every later request of this walk would only wait for its own time-out.
bool updateRequestGotNoAnswer(const std::exception& error) {
    // Overwritten at each link, which works because the visitor stops at the first match. A
    // runtime_error around a NetworkException with status 0 gives true; with status 404 the walk
    // goes on to the end of the chain and gives false.
    bool noAnswer = false;
    utils::forEachNestedCause(error, [&noAnswer](const std::exception& link) {
        const auto* network = dynamic_cast<const NetworkException*>(&link);
        noAnswer = network != nullptr && network->statusCode == 0;
        return !noAnswer;
    });
    return noAnswer;
}

utils::TimePoint updateSystemNow() {
    // The tick length of system_clock depends on the standard library, so the cast brings it to
    // the ticks that TimePoint uses.
    return std::chrono::time_point_cast<utils::Ticks>(std::chrono::system_clock::now());
}

const char* updateGroupName(const std::string& hostInstanceId) {
    // For log lines only. The pointer may lead into the argument, so it must not outlive that
    // string.
    return hostInstanceId.empty() ? "default" : hostInstanceId.c_str();
}

}  // namespace

PackageUpdateManager::PackageUpdateManager(std::weak_ptr<PackageStore> store, const Configuration& configuration,
                                           NotificationCallback callback, Clock clock)
        : PackageUpdateManager(SourceLock([store = std::move(store)]() -> std::shared_ptr<const PackageUpdateSource> {
                                   // Locked anew at each use, so the manager itself never keeps
                                   // the store alive. An expired store gives null, which both
                                   // users of `source_` test for.
                                   auto strong = store.lock();
                                   if (!strong) return nullptr;
                                   return std::make_shared<StoreUpdateSource>(std::move(strong));
                               }),
                               configuration, std::move(callback), std::move(clock)) {}

PackageUpdateManager::PackageUpdateManager(std::weak_ptr<const PackageUpdateSource> source,
                                           const Configuration& configuration, NotificationCallback callback,
                                           Clock clock)
        : PackageUpdateManager(SourceLock([source = std::move(source)] { return source.lock(); }), configuration,
                               std::move(callback), std::move(clock)) {}

// Both public constructors end here, each with its weak pointer packed into a function. An empty
// clock is replaced at this point, so later calls of `clock_` need no test.
PackageUpdateManager::PackageUpdateManager(SourceLock source, const Configuration& configuration,
                                           NotificationCallback callback, Clock clock)
        : source_(std::move(source)),
          configuration_(configuration),
          clock_(clock ? std::move(clock) : Clock(&updateSystemNow)),
          notificationCallback_(std::move(callback)) {
    LOG(debug) << "[zep] PackageUpdateManager created with weak_ptr to PackageStore";
}

void PackageUpdateManager::reconfigure(NotificationCallback callback) {
    // Because the old callable is destroyed under this non-recursive mutex, the destructors of
    // what it captured must not call `lastCheckTime` or `reconfigure` on this manager.
    std::lock_guard lock(stateMutex_);
    // The old callable goes while the lock is held, so no check copies it afterwards.
    notificationCallback_ = std::move(callback);
    LOG(debug) << "[zep] PackageUpdateManager reconfigured with new notification callback";
}

utils::TimePoint PackageUpdateManager::lastCheckTime() const {
    std::lock_guard lock(stateMutex_);
    return lastCheck_;
}

int PackageUpdateManager::configuredDebounceSeconds() const {
    if (!configuration_.contains(kUpdateDebounceKey)) return kUpdateDebounceDefault;
    const std::int64_t value = configuration_.getInteger(kUpdateDebounceKey);
    // Clamped before narrowing, so a large setting cannot wrap to another sign: 3000000000 becomes
    // 2147483647 with a 32-bit int and stays a long interval.
    return static_cast<int>(
        std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

bool PackageUpdateManager::queueCheckWithDebouncing(std::weak_ptr<ActionScheduler> scheduler, int debounceSeconds) {
    // Resolved once only: a configured -1 is not looked up again but counts as 0 or less and
    // queues at once, as any other negative argument does.
    if (debounceSeconds == -1) debounceSeconds = configuredDebounceSeconds();
    // Done before any debounce state is touched, so a request to a destroyed scheduler does not
    // use up the interval.
    const auto strong = scheduler.lock();
    if (!strong) {
        LOG(debug) << "[zep] Scheduler has been destroyed, skipping package update check";
        return false;
    }
    if (debounceSeconds <= 0) {
        // Neither reads nor sets the pending flag or `lastQueued_`: an immediate check can be
        // queued beside a deferred one and starts no new interval. `shared_from_this` needs a
        // manager owned by a shared_ptr and throws std::bad_weak_ptr otherwise.
        strong->scheduleAction([self = shared_from_this()] { self->check(); }, immediateJobName);
        return true;
    }
    {
        // Read before the lock, so a caller's clock never runs under `queueMutex_`. Two threads
        // may then enter in the other order than their readings, which can also give a negative
        // gap.
        const utils::TimePoint now = clock_();
        // One hold of the lock covers both tests and both updates, so of two simultaneous requests
        // at most one passes.
        std::lock_guard lock(queueMutex_);
        if (checkPending_.load()) {
            LOG(debug) << "[zep] Package update check task already pending, skipping duplicate request";
            return false;
        }
        // Truncated toward zero; a clock set back gives a negative gap, which is refused too.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - lastQueued_).count();
        // With an interval of 10, a gap of 9.9 seconds counts as 9 and is refused, and one of 10.0
        // passes. `lastQueued_` starts at the epoch, so the first request passes unless the
        // interval is longer than the clock's whole time since then.
        if (elapsed < debounceSeconds) {
            LOG(debug) << "[zep] Package update check debounced - last queued " << elapsed
                       << " seconds ago (debounce: " << debounceSeconds << " seconds)";
            return false;
        }
        // Set before the job is handed over, because the job may run and clear the flag before
        // `scheduleAction` returns. Set afterwards, it could stay true with no check left to clear
        // it.
        checkPending_.exchange(true);
        lastQueued_ = now;
    }
    strong->scheduleAction(
        [self = shared_from_this()] {
            // Cleared however the check ends, or a single failure would refuse every later request.
            struct ClearPending {
                // A reference into the manager; the job's `self` keeps that manager alive until
                // the destructor has run.
                std::atomic<bool>& flag;
                ~ClearPending() { flag.store(false); }
            } clear{self->checkPending_};
            self->check();
        },
        deferredJobName);
    LOG(debug) << "[zep] Queued package update check task with debouncing";
    return true;
}

// A check that fails reports false with an empty list, just as one that finds nothing, but it
// leaves `lastCheck_` unchanged. Standard exceptions from the walk over the instances are already
// absorbed by `getPackageUpdateDetails`, which may then return a partial list.
void PackageUpdateManager::check() {
    LOG(debug) << "[zep] Checking for package updates...";
    NotificationCallback callback;
    std::vector<PackageUpdateInfo> updates;
    bool hasUpdates = false;
    try {
        updates = getPackageUpdateDetails();
        // With nothing outdated the navigation settings are not read, so an error in them cannot
        // fail such a check.
        if (!updates.empty()) updates = filterByNavigation(std::move(updates));
        hasUpdates = !updates.empty();
        {
            // The clock runs under this lock, so a supplied clock must not call `lastCheckTime` or
            // `reconfigure`. Copying the callback here lets it be called below without the lock,
            // even if it is replaced meanwhile.
            std::lock_guard lock(stateMutex_);
            lastCheck_ = clock_();
            callback = notificationCallback_;
        }
        if (updates.empty()) {
            LOG(debug) << "[zep] No outdated packages found";
        } else {
            LOG(info) << "[zep] Found " << updates.size() << " outdated package(s)";
            for (const auto& update : updates)
                LOG(debug) << "[zep] Outdated package: " << update.packageId << " (current: " << update.currentVersion
                           << ", available: " << update.availableVersion << ")";
        }
    } catch (const std::exception& e) {
        LOG(error) << "[zep] Error checking package updates: " << e.what();
        // The list may already have been moved into `filterByNavigation` when the exception came,
        // so it is cleared to a known state.
        updates.clear();
        hasUpdates = false;
        // Taking the mutex again cannot deadlock: if the exception came from the locked block
        // above, unwinding has already released it.
        std::lock_guard lock(stateMutex_);
        callback = notificationCallback_;
    }
    // A manager without a callback is valid: its checks still log and set `lastCheck_`.
    if (!callback) return;
    // Called once: after a true report, a second call would tell the plug-ins there is nothing.
    try {
        callback(hasUpdates, std::move(updates));
    } catch (const std::exception& e) {
        LOG(error) << "[zep] Error checking package updates: " << e.what();
    } catch (...) {
        LOG(error) << "[zep] Error checking package updates: unknown exception";
    }
}

std::vector<PackageUpdateInfo> PackageUpdateManager::filterByNavigation(std::vector<PackageUpdateInfo> updates) const {
    // Updates without a "host.instance_id" share the group of the empty key. The map is walked in
    // key order, so the result is ordered by host instance first and by the order of the input
    // only within each group.
    std::map<std::string, std::vector<PackageUpdateInfo>> groups;
    for (auto& update : updates) {
        const auto id = update.hostRequirements.find("host.instance_id");
        // The key is taken from `id` before `push_back` moves the update that the iterator points
        // into. After the move the iterator must not be used.
        groups[id == update.hostRequirements.end() ? std::string() : id->second].push_back(std::move(update));
    }
    const std::string fileName = configuration_.getString("navigation.timestamp-file");
    const std::string directory = configuration_.getString("navigation.timestamp-directory");
    std::vector<PackageUpdateInfo> kept;
    for (auto& [id, group] : groups) {
        // Looked up once per group. With a navigation at second 1000, an update created at 1000.4
        // floors to 1000 and stays, while one from 999.9 floors to 999 and is dropped. A group
        // without a timestamp is kept whole.
        const auto navigation = NavigationTimestampManager(fileName, directory, id).lastNavigation();
        if (!navigation) {
            LOG(debug) << "[zep] No timestamp found for host instance " << updateGroupName(id) << ", including all "
                       << group.size() << " packages";
            for (auto& update : group) kept.push_back(std::move(update));
            continue;
        }
        LOG(debug) << "[zep] Filtering " << group.size() << " packages by timestamp for host instance "
                   << updateGroupName(id) << ": " << utils::formatIso8601(navigationTimePoint(*navigation), true);
        // Whole seconds on both sides: a revision of the navigation's own second stays, and no
        // product of the seconds can overflow.
        for (auto& update : group)
            if (std::chrono::floor<std::chrono::seconds>(update.creationTime.time_since_epoch()).count() >= *navigation)
                kept.push_back(std::move(update));
    }
    return kept;
}

std::vector<PackageUpdateInfo> PackageUpdateManager::getPackageUpdateDetails() {
    // Held until the walk ends, so the store cannot be destroyed between two of its requests.
    const auto source = source_();
    if (!source) {
        LOG(debug) << "[zep] PackageStore has been destroyed, skipping package update check";
        return {};
    }
    std::vector<PackageUpdateInfo> updates;
    try {
        for (const auto& [id, instance] : source->list()) {
            try {
                auto [revisionId, timestamp] = getLatestRemoteRevision(instance);
                // The test is for a different id, not a later one, so a service that has gone back
                // to an earlier revision also counts. An empty id comes back when the store has
                // gone, and there is nothing to report for it.
                if (revisionId.empty() || revisionId == instance.package_revision_id) continue;
                PackageUpdateInfo update;
                update.packageId = instance.package_id;
                update.currentVersion = instance.package_revision_id;
                update.hostRequirements = extractHostRequirements(instance);
                update.availableVersion = std::move(revisionId);
                // Parsed before the update is added. A bad timestamp throws to the inner handler,
                // so it costs this instance alone and leaves no half-filled entry in the list.
                const auto created = utils::parseIso8601(timestamp);
                if (!created) {
                    LOG(warning) << "[zep] Failed to parse creation time: " << timestamp;
                    throw std::runtime_error("Failed to parse creation time: " + timestamp);
                }
                update.creationTime = *created;
                updates.push_back(std::move(update));
            } catch (const std::exception& e) {
                LOG(error) << "[zep] Error getting package update details: " << e.what();
                // One broken package must not hide the others; a dead network ends the walk.
                if (updateRequestGotNoAnswer(e)) return updates;
            }
        }
    } catch (const std::exception& e) {
        LOG(error) << "[zep] Error getting package update details: " << e.what();
    }
    return updates;
}

std::pair<std::string, std::string> PackageUpdateManager::getLatestRemoteRevision(
    const InstalledPackageInstance& instance) {
    // Resolved again, since this method can also be called by itself. The walk reads the two empty
    // texts as no update.
    const auto source = source_();
    if (!source) {
        LOG(debug) << "[zep] PackageStore has been destroyed, cannot get latest remote revision";
        return {};
    }
    try {
        const Requirements requirements = source->currentRequirements(instance);
        RemoteRevision remote = source->getRemoteRevision(instance.package_id, requirements, std::nullopt);
        // Required even when the revision id turns out to be the installed one, because the id is
        // compared only after this returns. The throw lands in the handler below and is wrapped
        // like a failed request.
        if (remote.timestamp.empty()) {
            LOG(error) << "[zep] No updated_at or created_at found in revision data";
            throw std::runtime_error("No updated_at or created_at found in revision data");
        }
        LOG(debug) << "[zep] Retrieved latest remote revision for package " << instance.package_id << ": " << remote.id;
        return {std::move(remote.id), std::move(remote.timestamp)};
    } catch (const std::exception& e) {
        LOG(warning) << "[zep] Error getting latest remote revision for package " << instance.package_id << ": "
                     << utils::describeException(e);
        // Nested, so that the walk can still tell a missing answer from a refusal.
        std::throw_with_nested(std::runtime_error("Error getting latest remote revision for package " +
                                                  instance.package_id + ": " + e.what()));
    }
}

std::map<std::string, std::string> PackageUpdateManager::extractHostRequirements(
    const InstalledPackageInstance& instance) {
    // `rfind` with position 0 tests the prefix alone: "host.name" matches, "my.host.name" does
    // not, and the rest of the key is not searched.
    std::map<std::string, std::string> host;
    try {
        for (const auto& [key, value] : instance.requirements)
            if (key.rfind("host.", 0) == 0) host.emplace(key, value);
    } catch (const std::exception& e) {
        LOG(warning) << "[zep] Error extracting host requirements for package " << instance.package_id << ": "
                     << e.what();
        // What was gathered before the failure is returned, so the map may be partial.
        return host;
    }
    LOG(debug) << "[zep] Extracted " << host.size() << " host requirements from package " << instance.package_id;
    return host;
}

}  // namespace bw::bm::zep
