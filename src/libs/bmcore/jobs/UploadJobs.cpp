/*
 * Both jobs run as chains in which each finished upload starts the timer again, so the interval
 * settings are read anew each time. The log chain goes from the timer to the scheduler's worker
 * and back to the main thread to re-arm; the usage chain stays on the main thread. The timer's
 * callback holds its own timer weakly, so destroying the job ends the chain even if a step is
 * still queued.
 */
#include "bmcore/jobs/UploadJobs.h"

#include <cstdint>

#include "bmcore/app/context/CoreAppContext.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/MtDispatch.h"
#include "bmcore/logging/Log.h"
#include "bmcore/schedule/ActionScheduler.h"
#include "bmcore/schedule/Timer.h"

namespace bw::bm {

namespace {
// Work for the main thread of an application that is gone or closing does nothing; the identity,
// not the address, tells a later application made at the same address from the one that is gone.
bool uploadJobAppIsCurrent(CoreAppContext* app, std::uint64_t identity) {
    // The pointer may be stale, so the identity must match before closing() is called on it.
    return app != nullptr && CoreAppContext::isInstance(identity) && !app->closing();
}
}  // namespace

void LogUploadSchedule::setup() {
    std::weak_ptr<ActionScheduler> scheduler = app->actionSchedulerWeak();
    // The callback needs a weak reference to its own timer, so it comes second.
    timer = std::make_shared<Timer>();
    // A strong reference inside the callback would make the timer own itself and outlive the job.
    std::weak_ptr<Timer> weakTimer = timer;
    timer->callback = [app = app, identity = app->identity(), scheduler, weakTimer] {
        tick(app, identity, scheduler, weakTimer);
    };
    // One shot: the next run is armed by rearm, after the upload.
    timer->start(
        static_cast<double>(app->configuration().getInteger("application.log-upload-initial-deferred-seconds")), false);
}

void LogUploadSchedule::tick(CoreAppContext* app, std::uint64_t identity,
                             const std::weak_ptr<ActionScheduler>& scheduler, const std::weak_ptr<Timer>& timer) {
    LOG(trace) << "[schedule] Scheduling log upload.";
    auto strong = scheduler.lock();
    // With the scheduler gone nothing is queued, and as the timer is not repeating, the chain ends
    // here.
    if (!strong) return;
    strong->scheduleAction([app, identity, timer] { upload(app, identity, timer); }, "LogUploadSchedule");
}

void LogUploadSchedule::upload(CoreAppContext* app, std::uint64_t identity, const std::weak_ptr<Timer>& timer) {
    LOG(trace) << "[schedule] Triggered log upload.";
    app->attemptAutomatedLogUpload();
    // Posted only after the attempt returns, so uploads do not overlap. With an interval of 3600
    // seconds, an upload that takes 300 leaves at least 3900 between two starts.
    dispatchToUIThread([app, identity, timer] { rearm(app, identity, timer); });
}

void LogUploadSchedule::rearm(CoreAppContext* app, std::uint64_t identity, const std::weak_ptr<Timer>& timer) {
    if (!uploadJobAppIsCurrent(app, identity)) return;
    // The lock fails once the job has been destroyed, and nothing is armed.
    if (auto strong = timer.lock())
        strong->start(static_cast<double>(app->configuration().getInteger("application.log-upload-interval-seconds")),
                      false);
}

void UsageDataUpload::setup() {
    timer = std::make_shared<Timer>();
    std::weak_ptr<Timer> weakTimer = timer;
    timer->callback = [app = app, identity = app->identity(), weakTimer] { tick(app, identity, weakTimer); };
    timer->start(
        static_cast<double>(app->configuration().getInteger("application.usage-data-upload-initial-deferred-seconds")),
        false);
    // Posts the first upload without waiting for the timer armed above; that upload then starts
    // the same timer with the regular interval.
    tick(app, app->identity(), weakTimer);
}

void UsageDataUpload::tick(CoreAppContext* app, std::uint64_t identity, const std::weak_ptr<Timer>& timer) {
    LOG(trace) << "[schedule] Trigger usage data upload.";
    dispatchToUIThread([app, identity, timer] { upload(app, identity, timer); });
}

void UsageDataUpload::upload(CoreAppContext* app, std::uint64_t identity, const std::weak_ptr<Timer>& timer) {
    // Returning here also skips the start below, so a closing application gets no new period.
    if (!uploadJobAppIsCurrent(app, identity)) return;
    app->triggerUsageDataUpload();
    if (auto strong = timer.lock())
        strong->start(
            static_cast<double>(app->configuration().getInteger("application.usage-data-upload-interval-seconds")),
            true);
}

}  // namespace bw::bm
