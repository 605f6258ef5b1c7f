#pragma once
// The two upload jobs of the logged-in set.
//
// LogUploadSchedule: after "application.log-upload-initial-deferred-seconds" and then one
// "application.log-upload-interval-seconds" after each upload ended, queues the action
// "LogUploadSchedule" (CoreAppContext::attemptAutomatedLogUpload on the worker). A failing upload
// re-arms nothing.
//
// UsageDataUpload: posts a usage upload (CoreAppContext::triggerUsageDataUpload, main thread) at once
// from setup(), arms "application.usage-data-upload-initial-deferred-seconds", and after each
// upload repeats every "application.usage-data-upload-interval-seconds".
//
// Work posted between threads holds the application pointer, its identity and weak references
// only; on the main thread it acts only while the application is the instance (by its identity, as
// a later application can be made at the same address) and not closing.
#include <cstdint>
#include <memory>

namespace bw::bm {

class ActionScheduler;
class CoreAppContext;
class Timer;

class LogUploadSchedule {
public:
    explicit LogUploadSchedule(CoreAppContext* app) : app(app) {}

    // Main thread.
    void setup();

    // `identity`: the application's number when the job was set up; work for another does nothing.
    static void tick(CoreAppContext* app, std::uint64_t identity, const std::weak_ptr<ActionScheduler>& scheduler,
                     const std::weak_ptr<Timer>& timer);
    // On the worker thread.
    static void upload(CoreAppContext* app, std::uint64_t identity, const std::weak_ptr<Timer>& timer);
    // On the main thread.
    static void rearm(CoreAppContext* app, std::uint64_t identity, const std::weak_ptr<Timer>& timer);

    CoreAppContext* app;
    std::shared_ptr<Timer> timer;
};

class UsageDataUpload {
public:
    explicit UsageDataUpload(CoreAppContext* app) : app(app) {}

    // Main thread.
    void setup();

    // `identity`: the application's number when the job was set up; work for another does nothing.
    static void tick(CoreAppContext* app, std::uint64_t identity, const std::weak_ptr<Timer>& timer);
    static void upload(CoreAppContext* app, std::uint64_t identity, const std::weak_ptr<Timer>& timer);

    CoreAppContext* app;
    std::shared_ptr<Timer> timer;
};

}  // namespace bw::bm
