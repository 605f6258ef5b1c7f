/*
 * Checks the application object from construction to teardown: when it is the process's instance,
 * what its destructor waits for, drops and saves, and what a failed construction leaves behind.
 * The tests make a FinalCoreApp around the recording subclass, hand it jobs, threads or work for
 * the main loop, destroy it, and then read the flags those callbacks set. BmCoreApp::instance() is
 * shared by the whole process, so one application is gone before the next is made. Where a queued
 * job has to overlap the destructor, the test first waits until the job is running and only then
 * resets the application.
 */
#include "bmcore/app/BmCoreApp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <boost/thread/future.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CoreAppFixture.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/MtDispatch.h"
#include "bmcore/config/UsageReporting.h"
#include "bmcore/schedule/ActionScheduler.h"
#include "detector/Products.h"
#include "jsonroller/JsonRoller.h"
#include "src/libs/detector/ProductRecords.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

// Records what the destructor has done by the time a job is destroyed.
struct Probe {
    BmCoreApp* app = nullptr;
    // Shared with the test, because the probe dies inside the application's destructor and what it
    // saw has to be read after that.
    std::shared_ptr<std::string> seen;
    void setup() {}
    Probe(BmCoreApp* a, std::shared_ptr<std::string> s) : app(a), seen(std::move(s)) {}
    // Declaring the move also rules out copies, so a single probe at a time holds a filled `seen`.
    Probe(Probe&&) = default;
    ~Probe() {
        // A move empties the source's `seen` but only copies `app`. Testing `seen` therefore keeps
        // moved-from probes, such as the temporary given to emplace_back, from adding a second
        // report to the string.
        if (!seen || !app) return;
        *seen += std::string("closing=") + (app->closing() ? "1" : "0") +
                 " scheduler=" + (app->actionSchedulerWeak().expired() ? "gone" : "there") +
                 " instance=" + (BmCoreApp::instance() == app ? "this" : "other");
    }
};

// Follows one application through its scope and keeps only weak pointers to its scheduler and
// roller, so that the checks after the scope show the application's own references were the last.
TEST(BmCoreApp, LifeOfTheApplicationObject) {
    auto config = Configuration::createDefault();
    EXPECT_EQ(BmCoreApp::instance(), nullptr);
    std::weak_ptr<ActionScheduler> scheduler;
    std::weak_ptr<JsonRoller> roller;
    auto seen = std::make_shared<std::string>();
    {
        FinalCoreApp<test::RecordingCoreApp> app(*config);
        EXPECT_EQ(BmCoreApp::instance(), &app);
        EXPECT_FALSE(app.closing());
        EXPECT_EQ(app.configuration().getString("usage.usage-upload-max-attempts"), "3");
        scheduler = app.actionSchedulerWeak();
        EXPECT_FALSE(scheduler.expired());
        EXPECT_TRUE(app.jsonRoller().expired());
        auto first = std::make_shared<JsonRoller>();
        app.setJsonRoller(first);
        roller = first;
        app.setJsonRoller(std::make_shared<JsonRoller>());
        // The test's own reference goes last: the weak pointer can expire here only if the
        // application dropped the first roller when the second was set.
        first.reset();
        EXPECT_TRUE(roller.expired()) << "the roller held before is released";
        // From here on the weak pointer watches the second roller, which the application alone
        // keeps alive until it is destroyed.
        roller = app.jsonRoller();
        // The probe is destroyed with the schedule list, so its report fixes the point in the
        // teardown at which the list is emptied.
        app.schedules().emplace_back(Probe(&app, seen));
    }
    // The job went while closing, before the scheduler and the instance.
    EXPECT_EQ(*seen, "closing=1 scheduler=there instance=this");
    EXPECT_EQ(BmCoreApp::instance(), nullptr);
    EXPECT_TRUE(scheduler.expired());
    EXPECT_TRUE(roller.expired());
}

TEST(BmCoreApp, WithUsageReportingOffTheUploadDoesNothing) {
    test::HttpTestServer server;
    auto config = Configuration::createDefault();
    config->putString("serverorigin.usage", server.url());
    FinalCoreApp<test::RecordingCoreApp> app(*config);
    auto roller = std::make_shared<JsonRoller>();
    app.setJsonRoller(roller);
    const auto session = roller->setup({config->getPath("usage.prefix")});
    // Logged while reporting is still on, so that there is a record the upload could have sent.
    // Without it, an empty request list would prove nothing.
    JsonRoller::log(nlohmann::json{{"n", 1}});
    // The switch is the user's lasting choice (a file in the user's folders): put back for the tests
    // that run after this one in the same process.
    struct ReportingBackOn {
        const Configuration& config;
        // A destructor rather than a last statement, because a failing ASSERT returns from the
        // test early and the switch would stay off.
        ~ReportingBackOn() { UsageReporting::enableUsageReporting(config, true); }
    } reportingBackOn{*config};
    ASSERT_FALSE(UsageReporting::enableUsageReporting(*config, false));

    test::LogCapture log;
    app.triggerUsageDataUpload();
    EXPECT_FALSE(log.contains("uploads successful"));
    EXPECT_TRUE(server.requests().empty());
    // The record is neither sent nor deleted: it stays in its session folder.
    EXPECT_TRUE(std::filesystem::exists(session / "JsonRoller" / "000.bwjson"));
}

// The logout removes the usage records; those that come after it are kept in a new session folder.
TEST(BmCoreApp, UsageRecordsAfterALogoutAreKept) {
    auto config = Configuration::createDefault();
    FinalCoreApp<test::RecordingCoreApp> app(*config);
    auto roller = std::make_shared<JsonRoller>();
    app.setJsonRoller(roller);
    const auto first = roller->setup({config->getPath("usage.prefix")});
    JsonRoller::log(nlohmann::json{{"n", 1}});
    ASSERT_TRUE(std::filesystem::exists(first / "JsonRoller" / "000.bwjson"));

    app.logout();
    JsonRoller::log(nlohmann::json{{"n", 2}});
    std::string kept;
    // Reads every file below the prefix instead of one known path, since the logout starts a
    // session folder whose name the test is not given.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(config->getPath("usage.prefix")))
        if (entry.is_regular_file()) kept += test::readFile(entry.path());
    EXPECT_NE(kept.find("\"n\":2"), std::string::npos) << kept;
    // The first record is the one written before the logout, so finding it anywhere would mean
    // that the removal missed a folder.
    EXPECT_EQ(kept.find("\"n\":1"), std::string::npos) << kept;
}

TEST(BmCoreApp, InstalledProductsAndClientUpdateComeFromTheirFolders) {
    auto config = Configuration::createDefault();
    const std::filesystem::path database = test::makeTempDir("database");
    config->putPath("deployment.database-path", database);
    FinalCoreApp<test::RecordingCoreApp> app(*config);
    // An empty database folder is an ordinary state and gives an empty list, not an error.
    EXPECT_TRUE(app.installedProducts()->products().empty());
    // One file is one installed instance: the product id \"A\" and the title \"Tool A\" expected
    // below both come from this record.
    test::writeFile(database / "a-1",
                    test::detector::record(test::detector::packageAttributes("A", "a-1", "1.2.3", "Tool A")));
    const auto products = app.installedProducts();
    ASSERT_EQ(products->products().size(), 1u);
    EXPECT_EQ(products->products()[0]->productId(), "A");
    ASSERT_EQ(products->products()[0]->instances().size(), 1u);
    EXPECT_EQ(products->products()[0]->instances()[0]->title(), "Tool A");
    // Each call reads the folder afresh.
    std::filesystem::remove(database / "a-1");
    EXPECT_TRUE(app.installedProducts()->products().empty());
    EXPECT_FALSE(app.isClientUpdateReady());
}

TEST(BmCoreApp, ConstructionLogsAndLeavesEverythingIdle) {
    test::HttpTestServer server;
    // With each service origin at the loopback server, a request made during construction would
    // show up in server.requests().
    const auto config = test::coreAppConfiguration(server.url());
    const auto group = test::coreAppLoggingGroup();
    // Has to be in place before the application is made, or the line logged by the constructor
    // would be missed.
    test::LogCapture log;
    FinalCoreApp<test::RecordingCoreApp> app(*config, nullptr, group);
    EXPECT_EQ(BmCoreApp::instance(), &app);
    EXPECT_EQ(CoreAppContext::instance(), &app);
    EXPECT_TRUE(log.contains("trace [app] BmCoreApp created."));
    EXPECT_TRUE(BmCoreApp::isCurrent(app.ref()));
    // An empty Ref is not current even while an application is alive.
    EXPECT_FALSE(BmCoreApp::isCurrent(BmCoreApp::Ref{}));
    // The first job posted now is the first the worker ever runs.
    auto first = app.postFunction("BmCoreAppTest::probe", [&log] { return log.count("Start of scheduled"); });
    // The count is taken inside the job, after its own start was logged. So 1 means this job
    // alone, and 2 would mean that construction had queued one before it.
    EXPECT_EQ(first.get(), 1u);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(app.calls().empty());
    EXPECT_TRUE(app.schedules().empty());
    ASSERT_NE(app.packageStore(), nullptr);
    EXPECT_EQ(app.packageStoreWeak().lock(), app.packageStore());
    EXPECT_NE(dynamic_cast<PackageDeliveryOffline*>(app.packageDelivery().get()), nullptr);
    EXPECT_EQ(app.loggingGroup().path, group.path);
    EXPECT_TRUE(app.traySettings().entries().empty());
}

// A job that ends the moment it sees the application closing must not let the worker start the
// next queued job: by then the scheduler takes none.
TEST(BmCoreApp, AJobThatSeesTheApplicationClosingFindsTheWorkerTakingNoFurtherJob) {
    // Declared before the application so that it is destroyed after it, and the main loop is still
    // running throughout the teardown.
    test::MainLoopThread main;
    const auto config = test::coreAppConfiguration();
    auto app = std::make_unique<FinalCoreApp<test::RecordingCoreApp>>(*config);
    // The job needs a plain pointer: unique_ptr::reset() clears the smart pointer before it runs
    // the destructor, so `app` is already null while the job looks at closing().
    BmCoreApp* const old = app.get();
    ActionScheduler& scheduler = app->actionScheduler();
    std::atomic<bool> running{false}, sawClosing{false}, taken{false};
    app->postAction("BmCoreAppTest::seesClosing", [&] {
        running = true;
        // Spins rather than polls, so that it looks the moment closing shows.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!old->closing() && std::chrono::steady_clock::now() < until) {}
        sawClosing = old->closing();
        // The answer says whether the scheduler took the job. It is asked right after closing was
        // seen, so the scheduler has to refuse jobs before closing becomes visible, not shortly
        // afterwards.
        taken = scheduler.post([] {});
    });
    // Without this wait the reset could come while the job is still queued, and it would be
    // dropped instead of run.
    ASSERT_TRUE(test::waitFor([&] { return running.load(); }));
    app.reset();
    EXPECT_TRUE(sawClosing);
    EXPECT_FALSE(taken) << "the scheduler took a job after the application showed closing";
    ASSERT_TRUE(main.drain());
}

// Puts work in each place it can wait at teardown: one running job, three queued behind it and one
// task for the main loop. Only the running job may finish.
TEST(BmCoreApp, TeardownFinishesTheRunningJobDropsTheRestAndSavesTheTraySettings) {
    test::MainLoopThread main;
    const auto config = test::coreAppConfiguration();
    auto app = std::make_unique<FinalCoreApp<test::RecordingCoreApp>>(*config);
    BmCoreApp* const old = app.get();
    const BmCoreApp::Ref oldRef = app->ref();

    std::atomic<bool> running{false}, firstEnded{false}, sawClosing{false}, queuedRan{false}, mainRan{false};
    std::atomic<bool> overrideReached{false};
    app->postAction("BmCoreAppTest::running", [&] {
        running = true;
        // Runs on until the destructor has begun; the derived object's overrides are still there.
        sawClosing = test::waitFor([&] { return old->closing(); });
        old->requestUIActivation();
        // The cast is valid only while the derived object still exists, which is the point: the
        // destructor has begun, yet the virtual call just made was recorded by the subclass.
        overrideReached = static_cast<test::RecordingCoreApp*>(old)->count("requestUIActivation") == 1;
        firstEnded = true;
    });
    // The running job occupies the worker until closing shows, so this job and the two after it
    // are still queued when teardown begins. They share one flag, as none of them may run.
    app->postAction("BmCoreAppTest::queued", [&] { queuedRan = true; });
    auto function = app->postFunction("BmCoreAppTest::queuedFunction", [&] {
        queuedRan = true;
        return 7;
    });
    app->postAction("BmCoreAppTest::queuedLast", [&] { queuedRan = true; });
    ASSERT_TRUE(test::waitFor([&] { return running.load(); }));

    // The main loop is busy while the object goes; what was queued for it runs afterwards.
    boost::promise<void> release;
    // A shared future can be copied into the task, which then blocks the main loop until the
    // promise is set.
    auto released = release.get_future().share();
    ASSERT_TRUE(main.post([released] { released.wait(); }));
    app->postToMainThread([&] { mainRan = true; });

    app->traySettings().putString("webengine.disable-gpu", "1");
    app->traySettings().putString("open-in-browser", "1");
    // Asked for now, because the path is needed after the application is gone.
    const auto trayFile = app->trayConfigPath();
    app.reset();

    EXPECT_TRUE(sawClosing);
    EXPECT_TRUE(overrideReached);
    EXPECT_TRUE(firstEnded);
    EXPECT_FALSE(queuedRan);
    // Dropping the queued function destroys its promise unfulfilled, so a caller waiting on the
    // future gets an exception instead of waiting forever.
    EXPECT_THROW(function.get(), boost::broken_promise);
    EXPECT_EQ(BmCoreApp::instance(), nullptr);
    EXPECT_EQ(CoreAppContext::instance(), nullptr);
    EXPECT_FALSE(BmCoreApp::isCurrent(oldRef));
    // Released only after the destructor has returned, so the task queued for the main thread gets
    // its turn with no application left. The drain then makes sure that turn has passed before the
    // flag is read.
    release.set_value();
    ASSERT_TRUE(main.drain());
    EXPECT_FALSE(mainRan);

    struct stat info {};
    ASSERT_EQ(::stat(trayFile.c_str(), &info), 0);
    // The mask removes the file type and keeps the permission and special bits: the owner may read
    // and write, and nobody else has access.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const auto saved = Configuration::fromIniText(test::readFile(trayFile));
    EXPECT_EQ(saved->getString("webengine.disable-gpu"), "1");
    EXPECT_EQ(saved->getString("open-in-browser"), "1");
    // Nothing but the file itself is left in the folder.
    std::size_t files = 0;
    // Counts each name that contains \"tray.config\", so a temporary file left beside the real one
    // would make it 2.
    for (const auto& entry : std::filesystem::directory_iterator(trayFile.parent_path()))
        files += entry.path().filename().string().find("tray.config") != std::string::npos ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST(BmCoreApp, TeardownWaitsForLaunchedThreadsAndRefusesNewOnes) {
    const auto config = test::coreAppConfiguration();
    auto app = std::make_unique<FinalCoreApp<test::RecordingCoreApp>>(*config);
    BmCoreApp* const old = app.get();
    std::atomic<bool> ended{false}, overrideReached{false};
    // Starts as true so that the later false shows both that the continuation ran and that it ran
    // on another thread.
    std::atomic<bool> continuationOnCaller{true};
    const auto caller = std::this_thread::get_id();
    auto launched = app->launchThread([&] {
        test::waitFor([&] { return old->closing(); });
        old->onLoginStatusChanged(AuthStatus::LoggedOut);
        overrideReached = static_cast<test::RecordingCoreApp*>(old)->count("onLoginStatusChanged:LoggedOut") == 1;
        ended = true;
        return 5;
    });
    // With launch::sync the continuation runs on the thread that completes the future, here the
    // launched one, so the destructor has to wait for it as well.
    auto doubled = launched.then(boost::launch::sync, [&](boost::future<int> result) {
        continuationOnCaller = std::this_thread::get_id() == caller;
        return result.get() * 2;
    });
    app.reset();
    EXPECT_TRUE(ended) << "the destructor returned before the thread ended";
    EXPECT_TRUE(overrideReached);
    // Asks without waiting: the result has to be there as soon as the destructor returns. The
    // thread's 5 doubled gives the 10 below.
    ASSERT_TRUE(doubled.is_ready()) << "the continuation ran before the thread was released";
    EXPECT_EQ(doubled.get(), 10);
    EXPECT_FALSE(continuationOnCaller);

    FinalCoreApp<test::RecordingCoreApp> closing(*config);
    closing.setClosingForTest(true);
    std::atomic<bool> ran{false};
    auto refused = closing.launchThread([&] { ran = true; });
    // The refusal arrives through the future: launchThread itself returns normally, and get()
    // throws.
    EXPECT_EQ(test::failureOf([&] { refused.get(); }), "The application is closing.");
    EXPECT_FALSE(ran);
    closing.setClosingForTest(false);
}

TEST(BmCoreApp, AFailedConstructionLeavesNoInstance) {
    struct Case {
        const char* name;
        const char* key;  // a file is put where this folder should be
        std::string expected;
    };
    const Case cases[] = {
        {"journal folder", "application.coordinator-journal-folder", "' is not a folder."},
        {"store folder", "zep.temp_dir", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = test::coreAppConfiguration();
        const std::filesystem::path blocked = test::makeTempDir("blocked") / "file";
        test::writeFile(blocked, "not a folder");
        config->putPath(c.key, blocked);
        try {
            FinalCoreApp<test::RecordingCoreApp> app(*config);
            ADD_FAILURE() << "construction succeeded";
        } catch (const std::exception& e) {
            if (!c.expected.empty()) EXPECT_EQ(e.what(), "Path '" + blocked.string() + c.expected);
        }
        // A constructor that throws never gets its own destructor run, so the instance has to be
        // withdrawn on the failure path too.
        EXPECT_EQ(BmCoreApp::instance(), nullptr);
        EXPECT_EQ(CoreAppContext::instance(), nullptr);
    }
    // A later object works.
    const auto config = test::coreAppConfiguration();
    FinalCoreApp<test::RecordingCoreApp> app(*config);
    EXPECT_EQ(BmCoreApp::instance(), &app);
}

TEST(BmCoreApp, TheFatalErrorHookFoundAtTheStartIsPutBackWhenTheApplicationGoes) {
    test::MainLoopThread main;
    std::mutex lock;
    std::vector<std::string> reports;
    // The hook runs on the main loop's thread while the test's thread reads the reports, hence the
    // lock. The hook that was set before is kept for the end.
    const FatalErrorHook before = setFatalErrorHook([&](const std::string& message) {
        std::lock_guard guard(lock);
        reports.push_back(message);
    });
    const auto failOnTheMainThread = [&](const std::string& text) {
        // Takes the text by value, since the task runs later on another thread. The drain then
        // waits for it, so its report is in the list when the last entry is read.
        dispatchToUIThread([text] { throw std::runtime_error(text); });
        EXPECT_TRUE(main.drain());
        std::lock_guard guard(lock);
        return reports.empty() ? std::string() : reports.back();
    };
    {
        const auto config = test::coreAppConfiguration();
        FinalCoreApp<test::RecordingCoreApp> app(*config);
    }
    EXPECT_THAT(failOnTheMainThread("after an application's life"), testing::HasSubstr("after an application's life"));
    {
        const auto config = test::coreAppConfiguration();
        const std::filesystem::path blocked = test::makeTempDir("blocked") / "file";
        test::writeFile(blocked, "not a folder");
        config->putPath("zep.temp_dir", blocked);
        EXPECT_ANY_THROW(FinalCoreApp<test::RecordingCoreApp> app(*config));
    }
    EXPECT_THAT(failOnTheMainThread("after a failed start"), testing::HasSubstr("after a failed start"));
    // Two failures, two reports: neither was reported twice or lost to a hook left behind by an
    // application.
    EXPECT_EQ(reports.size(), 2u);
    // The test's hook refers to `lock` and `reports`, so it has to be replaced before they go out
    // of scope.
    setFatalErrorHook(before);
}

// A tray agent of its own that stops nothing itself: its override reads a member of its own.
class ForgetfulCoreApp : public test::RecordingCoreApp {
public:
    using test::RecordingCoreApp::RecordingCoreApp;
    // Reads through setting_, so it can answer only while this subclass's own members still exist.
    bool getLocalOpenInBrowserSetting() override { return *setting_; }

private:
    std::unique_ptr<bool> setting_ = std::make_unique<bool>(true);
};

TEST(BmCoreApp, AJobFinishingDuringTeardownStillFindsTheOverridesOfASubclassThatStopsNothing) {
    const auto config = test::coreAppConfiguration();
    auto app = std::make_unique<FinalCoreApp<ForgetfulCoreApp>>(*config);
    BmCoreApp* const raw = app.get();
    std::atomic<bool> waiting{false}, sawClosing{false}, setting{false};
    app->postAction("BmCoreAppTest::overrideDuringTeardown", [&] {
        waiting = true;
        // Only teardown answers: it sets closing, and the job then calls the override.
        raw->loginStatusWaitForKnown();
        sawClosing = raw->closing();
        setting = raw->getLocalOpenInBrowserSetting();
    });
    // The flag is set just before the job starts waiting for the login status. If the reset comes
    // in between, closing still ends that wait.
    ASSERT_TRUE(test::waitFor([&] { return waiting.load(); }));
    app.reset();
    EXPECT_TRUE(sawClosing);
    EXPECT_TRUE(setting);
}

// Makes two applications in the same memory, so that their addresses are equal and only what else
// a Ref holds can tell them apart.
TEST(BmCoreApp, AnApplicationMadeAtTheAddressOfOneThatWentIsAnotherOne) {
    using App = FinalCoreApp<test::RecordingCoreApp>;
    test::MainLoopThread main;
    const auto config = test::coreAppConfiguration();
    struct Place {
        void* memory = ::operator new(sizeof(App), std::align_val_t(alignof(App)));
        // Gives back the memory only. The applications in it are destroyed by the explicit
        // destructor calls below.
        ~Place() { ::operator delete(memory, std::align_val_t(alignof(App))); }
    } place;

    auto* first = new (place.memory) App(*config);
    const BmCoreApp::Ref old = first->ref();
    EXPECT_TRUE(BmCoreApp::isCurrent(old));
    // Work for the main thread that the first application queued while the loop was busy.
    boost::promise<void> release;
    auto released = release.get_future().share();
    ASSERT_TRUE(main.post([released] { released.wait(); }));
    std::atomic<bool> oldWorkRan{false};
    first->postToMainThread([&] { oldWorkRan = true; });
    first->~App();
    EXPECT_FALSE(BmCoreApp::isCurrent(old));

    auto* second = new (place.memory) App(*config);
    // The premise of the test: at a different address, the checks on the old Ref would pass
    // without proving anything.
    EXPECT_EQ(static_cast<BmCoreApp*>(second), old.app) << "the second application is somewhere else";
    EXPECT_TRUE(BmCoreApp::isCurrent(second->ref()));
    EXPECT_FALSE(BmCoreApp::isCurrent(old));
    // The first application's task runs only now, when a live application stands at the address it
    // was queued for, and it must still be dropped.
    release.set_value();
    EXPECT_TRUE(main.drain());
    EXPECT_FALSE(oldWorkRan);
    second->~App();
}

TEST(BmCoreAppDeathTest, MainThreadStateTouchedFromAnotherThreadStopsTheProgram) {
#if !defined(BM_THREAD_CHECKS)
    GTEST_SKIP() << "built without thread checks";
#else
    // Runs the death test in a freshly started copy of the test program, because forking a process
    // that already has several threads is unreliable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            test::MainLoopThread main;
            const auto config = test::coreAppConfiguration();
            FinalCoreApp<test::RecordingCoreApp> app(*config);
            // The schedule list belongs to the main loop's thread; this is the test's.
            app.setupInitialSchedule();
        },
        "thread check failed: main-thread state used on another thread");
#endif
}

}  // namespace
}  // namespace bw::bm
