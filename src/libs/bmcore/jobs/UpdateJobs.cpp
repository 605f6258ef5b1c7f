/*
 * Each job pairs a timer with a small copyable `post` object that puts a check on the action
 * scheduler, so the checks themselves do not run in the timer's callback. The same object makes
 * the first request and the repeated ones. Product answers travel back to the main thread before
 * the application is touched.
 */
#include "bmcore/jobs/UpdateJobs.h"

#include "bmcore/app/context/CoreAppContext.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/MtDispatch.h"
#include "bmcore/schedule/ActionScheduler.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/update/ProductUpdate.h"

namespace bw::bm {

void ClientUpdateSchedule::setup() {
    std::weak_ptr<ActionScheduler> scheduler = app->actionSchedulerWeak();
    CoreAppContext* const application = app;
    ClientUpdater updater(app->configuration(), [application] { return application->startTransaction(); });
    post job{updater, scheduler};
    timer = std::make_unique<Timer>(job);
    // Reading the interval and starting the timer come before the first request, so an exception
    // from either leaves no check queued.
    const auto interval = app->configuration().getInteger("application.clientupdate-polling-interval-seconds");
    timer->start(static_cast<double>(interval), true);
    job();
}

void ClientUpdateSchedule::post::operator()() const {
    auto strong = scheduler.lock();
    if (!strong) return;
    // Each action gets its own copy of the updater; `mutable` lets check() change that copy.
    strong->scheduleAction([updater = updater]() mutable { updater.check(); }, "ClientUpdateSchedule");
}

void ProductUpdateAvailability::setup() {
    std::weak_ptr<ActionScheduler> scheduler = app->actionSchedulerWeak();
    CoreAppContext* const application = app;
    // Unlike the client updater, this one checker is shared by the timer, the first request and
    // each queued action.
    auto checker = std::make_shared<ProductUpdate>(
        app->configuration(),
        [application, identity = app->identity()](bool available) { onResult(application, identity, available); }, app);
    post job{checker, scheduler};
    timer = std::make_unique<Timer>(job);
    const auto interval = app->configuration().getInteger("application.productupdate-polling-interval-seconds");
    timer->start(static_cast<double>(interval), true);
    dispatchToUIThread([job] { job(); });
}

void ProductUpdateAvailability::post::operator()() const {
    auto strong = scheduler.lock();
    if (!strong) return;
    strong->scheduleAction([checker = checker] { checker->check(); }, "ProductUpdateAvailability");
}

void ProductUpdateAvailability::onResult(CoreAppContext* app, std::uint64_t identity, bool available) {
    // The test runs inside the posted call, because the application may close between the post and
    // its turn.
    dispatchToUIThread([app, identity, available] {
        if (!app || !CoreAppContext::isInstance(identity) || app->closing()) return;
        app->notifyProductUpdateAvailable(available);
    });
}

}  // namespace bw::bm
