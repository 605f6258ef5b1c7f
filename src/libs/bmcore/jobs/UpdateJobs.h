#pragma once
// The two update jobs of the logged-in set:
// - ClientUpdateSchedule: queues "ClientUpdateSchedule" (ClientUpdater::check on the worker)
//   before setup() returns, then every "application.clientupdate-polling-interval-seconds".
// - ProductUpdateAvailability: queues "ProductUpdateAvailability" (ProductUpdate::check) once the
//   main thread takes its posted calls after setup(), then every
//   "application.productupdate-polling-interval-seconds"; each answer goes back to the main thread
//   and reaches notifyProductUpdateAvailable while the application is still the instance.
// Timers, setup and post run on the main thread; every queued job holds its own copy of what it
// runs, so a job destroyed meanwhile does not cut a queued check short.
#include <cstdint>
#include <memory>

#include "bmcore/schedule/Timer.h"
#include "bmcore/update/ClientUpdater.h"

namespace bw::bm {

class ActionScheduler;
class CoreAppContext;
class ProductUpdate;

class ClientUpdateSchedule {
public:
    explicit ClientUpdateSchedule(CoreAppContext* app) : app(app) {}
    // Exceptions (the updater's folder, the configuration, the timer) pass to the caller.
    void setup();

    // The timer's callback: queues one check; nothing once the scheduler is gone.
    struct post {
        ClientUpdater updater;
        std::weak_ptr<ActionScheduler> scheduler;
        void operator()() const;
    };

    CoreAppContext* app;
    std::unique_ptr<Timer> timer;
};

class ProductUpdateAvailability {
public:
    explicit ProductUpdateAvailability(CoreAppContext* app) : app(app) {}
    void setup();

    struct post {
        std::shared_ptr<ProductUpdate> checker;
        std::weak_ptr<ActionScheduler> scheduler;
        void operator()() const;
    };
    // On the worker: posts the answer to the main thread, where it reaches `app` only while it
    // is the instance; `identity` is its CoreAppContext::identity(), as a later application can be
    // made at the same address.
    static void onResult(CoreAppContext* app, std::uint64_t identity, bool available);

    CoreAppContext* app;
    std::unique_ptr<Timer> timer;
};

}  // namespace bw::bm
