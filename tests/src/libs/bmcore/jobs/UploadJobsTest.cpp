#include "bmcore/jobs/UploadJobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreAppFixture.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/UsageReporting.h"
#include "bmcore/schedule/Schedule.h"
#include "bmcore/schedule/Timer.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

using test::MainLoopThread;

// Counts the uploads and where they ran instead of doing them.
class JobApp : public test::RecordingCoreApp {
public:
    using test::RecordingCoreApp::RecordingCoreApp;
    // The counting overrides must outlive every job that may still call them.

    void triggerUsageDataUpload() override {
        std::lock_guard lock(mutex);
        usageThreads.push_back(std::this_thread::get_id());
        if (usageSeen) ++*usageSeen;
    }
    void attemptAutomatedLogUpload() override {
        {
            std::lock_guard lock(mutex);
            logThreads.push_back(std::this_thread::get_id());
            logTimes.push_back(std::chrono::steady_clock::now());
        }
        if (failLogUpload) throw std::runtime_error("the log service broke");
    }
    std::size_t usageCount() {
        std::lock_guard lock(mutex);
        return usageThreads.size();
    }
    std::size_t logCount() {
        std::lock_guard lock(mutex);
        return logThreads.size();
    }

    std::mutex mutex;
    std::vector<std::thread::id> usageThreads, logThreads;
    std::vector<std::chrono::steady_clock::time_point> logTimes;
    std::atomic<bool> failLogUpload{false};
    // Counts the usage uploads where a test can still look once the application is gone.
    std::atomic<int>* usageSeen = nullptr;
};

std::shared_ptr<Configuration> jobConfiguration() {
    auto config = Configuration::createDefault();
    config->putInteger("application.usage-data-upload-initial-deferred-seconds", 3600);
    config->putInteger("application.usage-data-upload-interval-seconds", 1);
    config->putInteger("application.log-upload-initial-deferred-seconds", 1);
    config->putInteger("application.log-upload-interval-seconds", 1);
    return config;
}

// Lets the loop turn for `seconds` (a timer of its own), so that work that should not come has
// had its chance.
void settle(MainLoopThread& main, double seconds) {
    auto done = std::make_shared<bool>(false);
    auto sentinel = main.call([&] {
        auto t = std::make_shared<Timer>([done] { *done = true; });
        t->start(seconds, false);
        return t;
    });
    ASSERT_TRUE(main.pumpUntil([done] { return *done; }));
    main.call([&] { sentinel.reset(); });
}

template <typename Job>
void addJob(MainLoopThread& main, JobApp& app) {
    main.call([&] {
        app.schedules().emplace_back(Job(&app));
        app.schedules().back().setup();
    });
}

TEST(UploadJobs, TheUsageUploadIsPostedBySetupAndThenRepeats) {
    MainLoopThread main;
    const auto config = jobConfiguration();
    FinalCoreApp<JobApp> app(*config);
    test::LogCapture log;
    addJob<UsageDataUpload>(main, app);
    EXPECT_TRUE(log.contains("trace [schedule] Trigger usage data upload."));

    // The posted upload runs at once; its re-arm replaces the hour-long deferral by the
    // one-second repetition.
    ASSERT_TRUE(main.pumpUntil([&] { return app.usageCount() >= 3; }));
    {
        std::lock_guard lock(app.mutex);
        for (const auto& id : app.usageThreads) EXPECT_EQ(id, main.id());
    }
    main.call([&] { app.schedules().clear(); });
}

TEST(UploadJobs, TheLogUploadRunsOnTheWorkerAfterItsDeferralAndIsRearmed) {
    MainLoopThread main;
    const auto config = jobConfiguration();
    FinalCoreApp<JobApp> app(*config);
    test::LogCapture log;
    const auto before = std::chrono::steady_clock::now();
    addJob<LogUploadSchedule>(main, app);

    ASSERT_TRUE(main.pumpUntil([&] { return app.logCount() >= 2; }));
    {
        std::lock_guard lock(app.mutex);
        // Nothing at once: the first upload waits for the deferral, the second for the interval.
        EXPECT_GE(app.logTimes[0] - before, std::chrono::seconds(1));
        EXPECT_GE(app.logTimes[1] - app.logTimes[0], std::chrono::seconds(1));
        for (const auto& id : app.logThreads) {
            EXPECT_NE(id, main.id());
            EXPECT_NE(id, std::this_thread::get_id());
        }
        EXPECT_EQ(app.logThreads[0], app.logThreads[1]);  // the scheduler's one worker
    }
    main.call([&] { app.schedules().clear(); });
    EXPECT_TRUE(log.contains("trace [schedule] Scheduling log upload."));
    EXPECT_TRUE(log.contains("trace [schedule] Triggered log upload."));
    EXPECT_TRUE(log.contains("trace [schedule] Start of scheduled action 'LogUploadSchedule'"));
}

TEST(UploadJobs, AFailingLogUploadIsRecordedAndNotRearmed) {
    MainLoopThread main;
    const auto config = jobConfiguration();
    FinalCoreApp<JobApp> app(*config);
    app.failLogUpload = true;
    test::LogCapture log;
    addJob<LogUploadSchedule>(main, app);
    const std::string failure =
        "error [schedule] Cannot complete scheduled action 'LogUploadSchedule'. ActionScheduler got exception: the log "
        "service "
        "broke";
    // Logged on the worker: nothing turns the loop afterwards, so the test thread watches.
    ASSERT_TRUE(test::waitFor([&] { return log.contains(failure); }));
    settle(main, 2.5);
    EXPECT_EQ(app.logCount(), 1u);
    main.call([&] { app.schedules().clear(); });
}

TEST(UploadJobs, LateWorkOfAClosingApplicationOrAGoneJobDoesNothing) {
    MainLoopThread main;
    const auto config = jobConfiguration();
    FinalCoreApp<JobApp> app(*config);

    // A timer that counts whatever would re-arm it.
    auto fired = std::make_shared<int>(0);
    auto timer = main.call([&] { return std::make_shared<Timer>([fired] { ++*fired; }); });
    std::weak_ptr<Timer> weakTimer = timer;

    struct Case {
        const char* what;
        bool closing;
        BmCoreApp* target;
    };
    for (const Case c : {Case{"closing", true, &app}, Case{"not the current application", false, nullptr}}) {
        SCOPED_TRACE(c.what);
        app.setClosingForTest(c.closing);
        main.call([&] {
            const std::uint64_t identity = c.target ? c.target->identity() : 0;
            UsageDataUpload::upload(c.target, identity, weakTimer);
            LogUploadSchedule::rearm(c.target, identity, weakTimer);
        });
    }
    app.setClosingForTest(false);
    settle(main, 1.5);
    EXPECT_EQ(app.usageCount(), 0u);
    EXPECT_EQ(*fired, 0);

    // A usage job destroyed before its posted upload ran: the upload still runs once, as the
    // application is current, but nothing re-arms.
    main.call([&] {
        UsageDataUpload job(&app);
        job.setup();
    });
    ASSERT_TRUE(main.pumpUntil([&] { return app.usageCount() == 1; }));
    // A log re-arm for a timer that is gone does nothing.
    main.call([&] { timer.reset(); });
    main.call([&] { LogUploadSchedule::rearm(&app, app.identity(), weakTimer); });
    settle(main, 2.5);
    EXPECT_EQ(app.usageCount(), 1u);
    EXPECT_EQ(*fired, 0);
}

TEST(UploadJobs, AnUploadQueuedByAnApplicationThatWentLeavesOneMadeAtItsAddressAlone) {
    using App = FinalCoreApp<JobApp>;
    MainLoopThread main;
    const auto config = jobConfiguration();
    struct Place {
        void* memory = ::operator new(sizeof(App), std::align_val_t(alignof(App)));
        ~Place() { ::operator delete(memory, std::align_val_t(alignof(App))); }
    } place;
    App* second = nullptr;
    // A timer that counts whatever would re-arm it.
    auto fired = std::make_shared<int>(0);
    auto timer = main.call([&] { return std::make_shared<Timer>([fired] { ++*fired; }); });
    main.call([&] {
        auto* first = new (place.memory) App(*config);
        // Queues the first upload behind this task; the application goes before it runs.
        UsageDataUpload job(first);
        job.setup();
        const std::uint64_t firstIdentity = first->identity();
        first->~App();
        second = new (place.memory) App(*config);
        // The log upload of the first one ended now: its re-arm must leave the timer alone.
        LogUploadSchedule::rearm(first, firstIdentity, timer);
    });
    ASSERT_EQ(static_cast<void*>(second), place.memory);
    EXPECT_TRUE(main.drain());
    settle(main, 1.5);
    EXPECT_EQ(second->usageCount(), 0u);
    EXPECT_EQ(*fired, 0);
    main.call([&] { timer.reset(); });
    second->~App();
}

TEST(UploadJobs, WithTheSchedulerGoneATickQueuesNothing) {
    MainLoopThread main;
    const auto config = jobConfiguration();
    FinalCoreApp<JobApp> app(*config);
    test::LogCapture log;
    std::weak_ptr<ActionScheduler> gone;
    main.call([&] { LogUploadSchedule::tick(&app, app.identity(), gone, {}); });
    EXPECT_TRUE(log.contains("trace [schedule] Scheduling log upload."));
    settle(main, 1.5);
    EXPECT_EQ(app.logCount(), 0u);
}

// A job still running when the application goes reaches the counting override, not the real
// upload: the counters outlive it.
TEST(UploadJobs, AJobRunningIntoTeardownStillReachesTheCountingOverride) {
    MainLoopThread main;
    const auto config = jobConfiguration();
    // Should the real upload run instead, it does nothing.
    std::filesystem::create_directories(config->getPath("application.base-folder"));
    ASSERT_FALSE(UsageReporting::enableUsageReporting(*config, false));
    std::atomic<int> seen{0};
    auto app = std::make_unique<FinalCoreApp<JobApp>>(*config);
    app->usageSeen = &seen;
    BmCoreApp* const old = app.get();
    std::atomic<bool> running{false}, sawClosing{false};
    app->postAction("UploadJobsTest::late", [&] {
        running = true;
        sawClosing = test::waitFor([&] { return old->closing(); });
        old->triggerUsageDataUpload();
    });
    ASSERT_TRUE(test::waitFor([&] { return running.load(); }));
    app.reset();
    EXPECT_TRUE(sawClosing);
    EXPECT_EQ(seen.load(), 1);
}

}  // namespace
}  // namespace bw::bm
