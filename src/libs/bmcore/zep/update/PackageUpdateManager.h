#pragma once
// Finds the installed package instances whose latest revision on the package service differs
// from the installed one, leaves out, per host-application instance, the revisions dated before
// that instance's last navigation request, and reports the rest to a notification callback. Checks
// run on the caller's thread (`check`) or as jobs on the action scheduler, rate-limited
// (`queueCheckWithDebouncing`).
//
//     auto manager = std::make_shared<zep::PackageUpdateManager>(app.packageStoreWeak(), config, {});
//     manager->reconfigure([](bool found, std::vector<zep::PackageUpdateInfo>&& updates) { ... });
//     manager->queueCheckWithDebouncing(app.actionSchedulerWeak());
//
// The store and the scheduler are held weakly; a queued job holds the manager until it has run.
// The callback is called once per check, on the checking thread, without any lock of the manager.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Iso8601.h"

namespace bw::bm {
class ActionScheduler;
class Configuration;
}  // namespace bw::bm

namespace bw::bm::zep {

class PackageStore;
class Requirements;
struct InstalledPackageInstance;
struct RemoteRevision;

// One installed instance with a newer (different) revision on the package service.
struct PackageUpdateInfo {
    std::string packageId;
    std::string currentVersion;    // the installed revision id
    std::string availableVersion;  // the latest revision id
    utils::TimePoint creationTime{};
    // The instance's requirements whose key begins with "host.", keys whole.
    std::map<std::string, std::string> hostRequirements;

    friend bool operator==(const PackageUpdateInfo&, const PackageUpdateInfo&) = default;
};

using NotificationCallback = std::function<void(bool hasUpdates, std::vector<PackageUpdateInfo>&& updates)>;

// What a check reads: the store's three calls, as the store itself answers them.
class PackageUpdateSource {
public:
    virtual ~PackageUpdateSource() = default;
    virtual std::map<std::int64_t, InstalledPackageInstance> list() const = 0;
    virtual Requirements currentRequirements(const InstalledPackageInstance& instance) const = 0;
    virtual RemoteRevision getRemoteRevision(const std::string& packageId, const Requirements& requirements,
                                             const std::optional<std::string>& revisionId) const = 0;
};

class PackageUpdateManager : public std::enable_shared_from_this<PackageUpdateManager> {
public:
    using Clock = std::function<utils::TimePoint()>;

    static constexpr const char* immediateJobName = "PackageUpdateManager::check (immediate)";
    static constexpr const char* deferredJobName = "PackageUpdateManager::check (deferred)";

    // Without a clock the system clock is read. `configuration` must outlive the manager.
    PackageUpdateManager(std::weak_ptr<PackageStore> store, const Configuration& configuration,
                         NotificationCallback callback, Clock clock = {});
    PackageUpdateManager(std::weak_ptr<const PackageUpdateSource> source, const Configuration& configuration,
                         NotificationCallback callback, Clock clock = {});
    PackageUpdateManager(const PackageUpdateManager&) = delete;
    PackageUpdateManager& operator=(const PackageUpdateManager&) = delete;

    // Replaces the callback; a check reporting meanwhile uses the one it copied.
    void reconfigure(NotificationCallback callback);

    // Queues a check on `scheduler`. With -1 the interval is
    // "application.packageupdate-debounce-interval-seconds" (10 when absent; a value that is not
    // an integer throws the configuration's error). An interval of 0 or less queues at once;
    // otherwise a request is refused while a queued check has not returned, and within the
    // interval (whole seconds of the clock) after the last queued one. True when queued.
    bool queueCheckWithDebouncing(std::weak_ptr<ActionScheduler> scheduler, int debounceSeconds = -1);

    // One whole check on this thread; never throws a standard exception.
    void check();

    // When the last check had its list; the epoch before any.
    utils::TimePoint lastCheckTime() const;
    // A deferred check was queued and has not returned yet.
    bool checkPending() const noexcept { return checkPending_.load(); }

    // The outdated instances before the timestamp filter, in instance id order. One broken
    // instance is logged and skipped; a request that got no answer at all ends the walk.
    std::vector<PackageUpdateInfo> getPackageUpdateDetails();
    // (latest revision id, its "updated_at", else its "created_at"); two empty texts without a store.
    std::pair<std::string, std::string> getLatestRemoteRevision(const InstalledPackageInstance& instance);
    static std::map<std::string, std::string> extractHostRequirements(const InstalledPackageInstance& instance);

private:
    using SourceLock = std::function<std::shared_ptr<const PackageUpdateSource>()>;
    PackageUpdateManager(SourceLock source, const Configuration& configuration, NotificationCallback callback,
                         Clock clock);

    std::vector<PackageUpdateInfo> filterByNavigation(std::vector<PackageUpdateInfo> updates) const;
    int configuredDebounceSeconds() const;

    SourceLock source_;
    const Configuration& configuration_;
    Clock clock_;
    NotificationCallback notificationCallback_;
    utils::TimePoint lastCheck_{};
    mutable std::mutex stateMutex_;
    std::atomic<bool> checkPending_{false};
    utils::TimePoint lastQueued_{};
    std::mutex queueMutex_;
};

}  // namespace bw::bm::zep
