#pragma once
// Keeps the connected plug-ins told which installed packages have newer revisions: owns the
// package update manager, asks it for a check at once and on a repeating poll, catches up with a
// trailing check one debounce interval after the last request the manager refused, and routes each
// result to the plug-ins through the job "PackageUpdateAvailability::assetChangeNotification".
//
//     auto checker = std::make_unique<PackageUpdateAvailability>(app);
//     checker->setup(false);             // main thread: poll every
//                                        // application.packageupdate-polling-interval-seconds
//     checker->markUserInteraction();    // a plug-in asked to navigate
//
// Everything but the notification callback and its job runs on the main thread, whose run loop
// fires the timers. The callback holds neither the checker nor the manager: a check already queued
// when the checker goes still runs and still broadcasts; the job acts only while the application
// is current and not closing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "bmcore/zep/update/PackageUpdateManager.h"

namespace bw::bm {

class ActionScheduler;
class CoreAppContext;
class Configuration;
class Timer;

class PackageUpdateAvailability {
public:
    static constexpr const char* assetChangeJobName = "PackageUpdateAvailability::assetChangeNotification";

    // `coreApp` outlives the checker. No timer, no manager, no check yet.
    explicit PackageUpdateAvailability(CoreAppContext* coreApp);
    // Stops the poll, drops the manager (a queued check still runs) and any armed trailing check.
    ~PackageUpdateAvailability();
    PackageUpdateAvailability(const PackageUpdateAvailability&) = delete;
    PackageUpdateAvailability& operator=(const PackageUpdateAvailability&) = delete;

    // Creates the manager once (later calls keep it and install a fresh callback), restarts the
    // poll unless `noPollTimer`, and requests a check at once. With the package store gone: a
    // warning, no poll afterwards, no check; an armed trailing check stays.
    void setup(bool noPollTimer);
    // Notes a navigation request: the next trailing check leaves the poll's phase alone.
    void markUserInteraction();
    // Arms the one trailing check `seconds` from now, replacing one armed before.
    void scheduleTrailingCheck(int seconds);

    std::shared_ptr<zep::PackageUpdateManager> packageUpdateManager();

    // Both interval keys, read as whole seconds; absent or not an integer gives `fallback`.
    static std::int64_t intervalSeconds(const Configuration& configuration, const std::string& key,
                                        std::int64_t fallback);
    // The callback installed in the manager: builds the message and posts the job.
    static zep::NotificationCallback makeNotificationCallback(CoreAppContext* coreApp,
                                                              std::weak_ptr<ActionScheduler> scheduler);
    // The job's body, on the scheduler's thread: sends only while `coreApp`, numbered `identity`
    // (CoreAppContext::identity), is the current application.
    static void sendAssetChange(CoreAppContext* coreApp, std::uint64_t identity, bool hasUpdates,
                                const nlohmann::json& message);

private:
    void requestCheck();
    void trailingCheck();
    // (Re)starts `pollTimer` with the configured interval; one the timer cannot repeat drops it.
    bool startPoll();

    CoreAppContext* coreApp_;
    std::unique_ptr<Timer> pollTimer_;
    std::shared_ptr<zep::PackageUpdateManager> manager_;
    std::recursive_mutex mutex_;
    bool userInteracted_ = false;
    std::chrono::system_clock::time_point lastUserInteraction_{};
    std::unique_ptr<Timer> trailingTimer_;
};

}  // namespace bw::bm
