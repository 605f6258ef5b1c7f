/*
 * Checks when PackageUpdateAvailability requests update checks, how refused requests turn into one
 * trailing check and how the poll is kept or restarted. A call to setup() on the main loop thread
 * requests a check, whose job ends in a broadcast through sendMessageToPlugins(); CheckerApp
 * stamps each broadcast with its time. The tests judge by the number and spacing of these
 * broadcasts and by the log lines. Where a checker is built, it is created, used and destroyed on
 * the main loop thread. The intervals come from the configuration and are chosen so that the
 * polls, trailing checks and refusals of a test can be told apart.
 */
#include "bmcore/jobs/PackageUpdateAvailability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CoreAppFixture.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/schedule/ActionScheduler.h"
#include "bmcore/schedule/Timer.h"
#include "bmcore/zep/update/PackageUpdateManager.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

using test::MainLoopThread;
using Instant = std::chrono::steady_clock::time_point;

// Records each broadcast with the moment it reached the application.
class CheckerApp : public test::RecordingCoreApp {
public:
    using test::RecordingCoreApp::RecordingCoreApp;

    struct Sent {
        Instant at;
        bool flag;
        nlohmann::json message;
    };

    // The entry is stored before the base class records the call, and the lock is given up in
    // between. A test that has seen the entry may therefore still have to wait for the base
    // class's record.
    void sendMessageToPlugins(bool flag, const nlohmann::json& message) override {
        {
            std::lock_guard lock(sentMutex_);
            sent_.push_back({std::chrono::steady_clock::now(), flag, message});
        }
        test::RecordingCoreApp::sendMessageToPlugins(flag, message);
    }
    // Returns a copy, so a test can index it while further broadcasts arrive.
    std::vector<Sent> sent() const {
        std::lock_guard lock(sentMutex_);
        return sent_;
    }
    std::size_t sentCount() const {
        std::lock_guard lock(sentMutex_);
        return sent_.size();
    }
    // Waits for a total since construction, so a test that expects two more broadcasts after three
    // asks for five.
    bool waitForSent(std::size_t count) const {
        return test::waitFor([&] { return sentCount() >= count; });
    }
    // Gives up the application's own reference to the store, so that a later setup() or check
    // finds none.
    void dropPackageStore() { mPackageStore.reset(); }

private:
    mutable std::mutex sentMutex_;
    std::vector<Sent> sent_;
};

// A poll interval of 3600 keeps polls out of a test altogether, and a debounce interval of 0 lets
// every request through.
std::shared_ptr<Configuration> checkerConfiguration(std::int64_t pollSeconds, std::int64_t debounceSeconds) {
    auto config = test::coreAppConfiguration();
    config->putInteger("application.packageupdate-polling-interval-seconds", pollSeconds);
    config->putInteger("application.packageupdate-debounce-interval-seconds", debounceSeconds);
    return config;
}

// Lets the loop turn for `seconds`, so that what should not come has had its chance.
void turnFor(MainLoopThread& main, double seconds) {
    auto done = std::make_shared<bool>(false);
    // The timer is made, started and destroyed on the main thread, whose loop delivers it.
    auto timer = main.call([&] {
        auto t = std::make_shared<Timer>([done] { *done = true; });
        t->start(seconds, false);
        return t;
    });
    ASSERT_TRUE(main.pumpUntil([done] { return *done; }));
    main.call([&] { timer.reset(); });
}

// Counts lines that contain the text. A line with the text in it twice still counts once.
std::size_t linesWith(const test::LogCapture& log, const std::string& text) {
    const auto lines = log.lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != line.npos; }));
}

double secondsBetween(Instant from, Instant to) { return std::chrono::duration<double>(to - from).count(); }

// Logged once for each trailing check carried out, so counting these lines counts the checks.
constexpr const char* kTrailingLine = "debug [schedule] Performing trailing package update check after debounce period";

TEST(PackageUpdateAvailability, SetupChecksAtOnceAndKeepsItsManager) {
    MainLoopThread main;
    // No poll can come during the test, and a refused request gets its trailing check after one
    // second.
    const auto config = checkerConfiguration(3600, 1);
    FinalCoreApp<CheckerApp> app(*config);
    test::LogCapture log;
    std::unique_ptr<PackageUpdateAvailability> checker;
    main.call([&] {
        checker = std::make_unique<PackageUpdateAvailability>(&app);
        checker->setup(false);
    });
    ASSERT_TRUE(app.waitForSent(1));
    const auto first = app.sent().front();
    EXPECT_FALSE(first.flag);
    EXPECT_EQ(first.message.at("body").at("type"), "asset_change");
    // A check that finds nothing is still broadcast, with an empty list.
    EXPECT_EQ(first.message.at("body").at("packages"), nlohmann::json::array());
    // The entry in sent() comes first and the base class's record a moment later, hence a wait
    // here and not a plain check. The 0 in the text is the flag, false.
    EXPECT_TRUE(app.waitForCall("sendMessageToPlugins:0:" + first.message.dump()));
    EXPECT_TRUE(log.contains("debug [schedule] Creating new PackageUpdateManager with preserved last check time"));
    EXPECT_TRUE(log.contains("debug [schedule] Package update availability polls every 3600 seconds"));
    EXPECT_TRUE(log.contains("debug [schedule] Package updates available: 0 packages"));
    EXPECT_TRUE(log.contains(
        "trace [schedule] Start of scheduled action 'PackageUpdateAvailability::assetChangeNotification'"));

    // Again within the debounce interval: the same manager, a refused request, one trailing check.
    const auto manager = main.call([&] { return checker->packageUpdateManager(); });
    ASSERT_TRUE(manager);
    main.call([&] { checker->setup(false); });
    EXPECT_EQ(main.call([&] { return checker->packageUpdateManager(); }), manager);
    EXPECT_TRUE(log.contains("debug [schedule] Preserving last check time from existing manager"));
    EXPECT_TRUE(log.contains("debug [schedule] Reconfiguring existing PackageUpdateManager to preserve cache"));
    EXPECT_TRUE(
        log.contains("debug [schedule] Package update check was debounced, already pending, or scheduler destroyed"));
    EXPECT_TRUE(log.contains("debug [schedule] Scheduled trailing package update check in 1 seconds"));
    // The second broadcast is the trailing check, since the second setup's own request was
    // refused.
    ASSERT_TRUE(app.waitForSent(2));
    EXPECT_EQ(linesWith(log, kTrailingLine), 1u);
    // The broadcast's job may run before the main thread, back from the check, logs the poll's fate.
    EXPECT_TRUE(test::waitFor([&] {
        return log.contains(
            "debug [schedule] No user interaction detected during debounce period, resuming normal hourly polling");
    }));
    // Dropped on the main thread while the loop still runs, as its timers belong there.
    main.call([&] { checker.reset(); });
}

TEST(PackageUpdateAvailability, ASecondSetupRestartsThePollPhase) {
    MainLoopThread main;
    // Every request queues: one broadcast each. The interval leaves a loaded machine three seconds
    // between the second setup and the first setup's poll.
    const auto config = checkerConfiguration(4, 0);
    FinalCoreApp<CheckerApp> app(*config);
    std::unique_ptr<PackageUpdateAvailability> checker;
    main.call([&] {
        checker = std::make_unique<PackageUpdateAvailability>(&app);
        checker->setup(false);
    });
    ASSERT_TRUE(app.waitForSent(1));
    turnFor(main, 1.0);
    // Taken before the call, so it is no later than the restart of the poll and the lower bound
    // below is valid.
    const Instant second = std::chrono::steady_clock::now();
    main.call([&] { checker->setup(false); });
    ASSERT_TRUE(app.waitForSent(3));
    const auto sent = app.sent();
    // The first poll comes a full interval after the second setup, not after the first.
    EXPECT_GE(secondsBetween(second, sent[2].at), 3.9);
    main.call([&] { checker.reset(); });
}

TEST(PackageUpdateAvailability, RefusedRequestsGiveOneTrailingCheckAfterTheLast) {
    MainLoopThread main;
    // The setups come at about 0, 1 and 2 s, all inside the debounce interval of 3 s. The first is
    // accepted and the others are refused.
    const auto config = checkerConfiguration(3600, 3);
    FinalCoreApp<CheckerApp> app(*config);
    test::LogCapture log;
    std::unique_ptr<PackageUpdateAvailability> checker;
    main.call([&] {
        checker = std::make_unique<PackageUpdateAvailability>(&app);
        checker->setup(true);
    });
    ASSERT_TRUE(app.waitForSent(1));
    turnFor(main, 1.0);
    main.call([&] { checker->setup(true); });
    turnFor(main, 1.0);
    const Instant last = std::chrono::steady_clock::now();
    main.call([&] { checker->setup(true); });
    // Each refusal arms the trailing check anew and logs it, so there are two lines although only
    // one check will run.
    EXPECT_EQ(linesWith(log, "debug [schedule] Scheduled trailing package update check in 3 seconds"), 2u);
    ASSERT_TRUE(app.waitForSent(2));
    // The check is due at about 5 s, counted from the last refusal. One still counted from the
    // refusal at 1 s would come at 4 s, only 2 s after the last setup, and fail here.
    EXPECT_GE(secondsBetween(last, app.sent()[1].at), 2.9);
    // Leaves time for a surplus trailing check to show itself.
    turnFor(main, 1.5);
    EXPECT_EQ(app.sentCount(), 2u);
    EXPECT_EQ(linesWith(log, kTrailingLine), 1u);
    main.call([&] { checker.reset(); });
}

TEST(PackageUpdateAvailability, AMarkedInteractionKeepsThePollPhaseOnce) {
    MainLoopThread main;
    const auto config = checkerConfiguration(3, 1);
    FinalCoreApp<CheckerApp> app(*config);
    test::LogCapture log;
    std::unique_ptr<PackageUpdateAvailability> checker;
    // Taken before the setup, so the times measured from it can only come out slightly long, never
    // short.
    const Instant start = std::chrono::steady_clock::now();
    main.call([&] {
        checker = std::make_unique<PackageUpdateAvailability>(&app);
        checker->setup(false);
        // Marked before the trailing check runs, since that check is what looks for the mark when
        // it decides whether to restart the poll.
        checker->markUserInteraction();
        checker->scheduleTrailingCheck(2);
    });
    EXPECT_TRUE(log.contains("debug [schedule] User interaction marked at "));
    // Setup, the trailing check, then the poll in its first phase (a restart would put it at 5 s).
    ASSERT_TRUE(app.waitForSent(3));
    auto sent = app.sent();
    EXPECT_GE(secondsBetween(start, sent[1].at), 1.9);
    EXPECT_GE(secondsBetween(start, sent[2].at), 2.9);
    // The upper bound tells the two outcomes apart: the kept poll is due at 3 s and a restarted
    // one at 2 + 3 = 5 s.
    EXPECT_LT(secondsBetween(start, sent[2].at), 4.5);
    EXPECT_TRUE(log.contains(
        "debug [schedule] User interaction detected during debounce period, keeping current polling schedule"));

    // The mark is used up: the next trailing check restarts the poll.
    main.call([&] { checker->scheduleTrailingCheck(1); });
    ASSERT_TRUE(app.waitForSent(5));
    sent = app.sent();
    // The trailing check runs at about 4 s and the restarted poll 3 s later, at about 7 s. In the
    // old phase the next poll would come at 6 s, only about 2 s after the check.
    EXPECT_GE(secondsBetween(sent[3].at, sent[4].at), 2.9);
    EXPECT_TRUE(log.contains(
        "debug [schedule] No user interaction detected during debounce period, resuming normal hourly polling"));
    main.call([&] { checker.reset(); });
}

TEST(PackageUpdateAvailability, IntervalsThatAreNotIntegersFallBack) {
    MainLoopThread main;
    const auto config = test::coreAppConfiguration();
    // Neither text is an integer. The poll falls back to 3600 seconds and the trailing check to
    // 30.
    config->putString("application.packageupdate-polling-interval-seconds", "hourly");
    config->putString("application.packageupdate-debounce-interval-seconds", "10s");
    FinalCoreApp<CheckerApp> app(*config);
    test::LogCapture log;
    std::unique_ptr<PackageUpdateAvailability> checker;
    main.call([&] {
        checker = std::make_unique<PackageUpdateAvailability>(&app);
        checker->setup(false);
    });
    EXPECT_TRUE(log.contains("debug [schedule] Package update availability polls every 3600 seconds"));
    // The manager cannot read its interval; the request fails without ending the program.
    EXPECT_TRUE(log.contains("warning [schedule] Package update check request failed: "));
    EXPECT_TRUE(log.contains("debug [schedule] Scheduled trailing package update check in 30 seconds"));
    main.call([&] { checker.reset(); });
    // Nothing was sent: the request itself failed, and the checker was dropped long before its
    // trailing check was due.
    EXPECT_EQ(app.sentCount(), 0u);

    struct Case {
        const char* text;  // nullptr: absent
        std::int64_t expected;
    };
    // The whole text must be an integer: "1.5" gives the fallback and is not cut to 1. A negative
    // number is returned as it stands, so checking the range is left to the code that uses the
    // interval.
    for (const Case c : {Case{nullptr, 77}, Case{"abc", 77}, Case{"1.5", 77}, Case{"12", 12}, Case{"-3", -3}}) {
        SCOPED_TRACE(c.text ? c.text : "absent");
        Configuration table;
        if (c.text) table.putString("application.some-interval", c.text);
        EXPECT_EQ(PackageUpdateAvailability::intervalSeconds(table, "application.some-interval", 77), c.expected);
    }
}

// A debounce setting that would wrap to a few seconds waits the default time before the trailing
// check instead of firing early.
TEST(PackageUpdateAvailability, ADebounceBeyondTheTimersRangeWaitsTheDefault) {
    const std::int64_t seconds = 4'294'967'301;  // 2^32 + 5
    MainLoopThread main;
    const auto config = checkerConfiguration(3600, seconds);
    FinalCoreApp<CheckerApp> app(*config);
    test::LogCapture log;
    std::unique_ptr<PackageUpdateAvailability> checker;
    main.call([&] {
        checker = std::make_unique<PackageUpdateAvailability>(&app);
        checker->setup(false);
    });
    // The second request at the latest is refused by the manager's debounce: a trailing check is scheduled.
    EXPECT_NO_THROW(main.call([&] { checker->setup(false); }));
    EXPECT_TRUE(log.contains("debug [schedule] Scheduled trailing package update check in 30 seconds")) << log.text();
    // Cut to 32 bits the setting would be 4294967301 - 4294967296 = 5, so this line would show
    // that the value had wrapped.
    EXPECT_FALSE(log.contains("debug [schedule] Scheduled trailing package update check in 5 seconds"));
    EXPECT_TRUE(log.contains("warning [schedule] Package update availability cannot wait " + std::to_string(seconds) +
                             " seconds for its trailing check; waiting 30"))
        << log.text();
    main.call([&] { checker.reset(); });
}

// An integer poll interval that the timer cannot repeat must not fail the setup on the main thread:
// the check is still requested and broadcast, only the poll is left out.
TEST(PackageUpdateAvailability, APollIntervalTheTimerCannotTakeStillChecks) {
    // One value below zero and one too large. Both are valid integers, so the fallback for
    // unreadable text does not apply to them.
    for (const std::int64_t seconds : {std::int64_t{-60}, std::int64_t{3'000'000}}) {
        SCOPED_TRACE(seconds);
        MainLoopThread main;
        const auto config = checkerConfiguration(seconds, 1);
        FinalCoreApp<CheckerApp> app(*config);
        // Loop, application and log are new for each value, so the counts below start from zero.
        test::LogCapture log;
        std::unique_ptr<PackageUpdateAvailability> checker;
        EXPECT_NO_THROW(main.call([&] {
            checker = std::make_unique<PackageUpdateAvailability>(&app);
            checker->setup(false);
        }));
        EXPECT_TRUE(app.waitForSent(1));
        EXPECT_TRUE(log.contains("warning [schedule] Package update availability cannot poll every " +
                                 std::to_string(seconds) + " seconds"))
            << log.text();
        // The trailing check restarts no poll either.
        EXPECT_NO_THROW(main.call([&] { checker->setup(false); }));
        EXPECT_TRUE(app.waitForSent(2));
        EXPECT_TRUE(test::waitFor([&] { return linesWith(log, kTrailingLine) == 1; }));
        main.call([&] { checker.reset(); });
    }
}

TEST(PackageUpdateAvailability, WithTheStoreGoneSetupWarnsStopsPollingAndKeepsTheTrailingCheck) {
    MainLoopThread main;
    // The poll would fire every second, so one that was left running would soon be noticed.
    const auto config = checkerConfiguration(1, 3600);
    FinalCoreApp<CheckerApp> app(*config);
    test::LogCapture log;
    std::unique_ptr<PackageUpdateAvailability> checker;
    // All steps run in one main thread task, so neither the poll nor the trailing timer can fire
    // between them. The second setup has to stop the poll that the first one armed, but leave the
    // trailing check due in 2 s alone.
    main.call([&] {
        checker = std::make_unique<PackageUpdateAvailability>(&app);
        checker->setup(false);
        checker->scheduleTrailingCheck(2);
        app.dropPackageStore();
        checker->setup(false);
    });
    EXPECT_TRUE(
        log.contains("warning [schedule] PackageStore not available for package update availability setup (may have "
                     "been destroyed)"));
    // The queued check of the first setup, then the trailing check, which finds no store.
    ASSERT_TRUE(app.waitForSent(2));
    EXPECT_EQ(linesWith(log, kTrailingLine), 1u);
    EXPECT_TRUE(log.contains("debug [zep] PackageStore has been destroyed, skipping package update check"));
    // No poll timer is left: nothing more comes.
    turnFor(main, 2.5);
    EXPECT_EQ(app.sentCount(), 2u);
    main.call([&] { checker.reset(); });
}

TEST(PackageUpdateAvailability, AQueuedCheckOutlivesTheCheckerButNoTrailingCheckComes) {
    MainLoopThread main;
    const auto config = checkerConfiguration(3600, 1);
    FinalCoreApp<CheckerApp> app(*config);
    test::LogCapture log;

    std::mutex holdMutex;
    std::condition_variable holdChanged;
    bool held = true;
    // Occupies the scheduler so that the checker's job has to queue behind it. The action refers
    // to the locals above, so it must be let go before the test ends.
    app.actionScheduler().scheduleAction(
        [&] {
            std::unique_lock lock(holdMutex);
            holdChanged.wait(lock, [&] { return !held; });
        },
        "test hold");

    // Weak, so that the test itself does not keep the manager alive and can see when the last
    // owner lets go.
    std::weak_ptr<zep::PackageUpdateManager> manager;
    main.call([&] {
        // A local of this task: it is destroyed on the main thread when the task ends, while its
        // accepted check is still queued.
        PackageUpdateAvailability checker(&app);
        checker.setup(false);  // queued behind the hold
        checker.setup(false);  // refused: a trailing check is armed, then dropped with the checker
        manager = checker.packageUpdateManager();
    });
    EXPECT_TRUE(log.contains("debug [schedule] Scheduled trailing package update check in 1 seconds"));
    EXPECT_FALSE(manager.expired());  // the queued job holds it
    {
        std::lock_guard lock(holdMutex);
        held = false;
        holdChanged.notify_all();
    }
    ASSERT_TRUE(app.waitForSent(1));
    // Once the job has run nothing holds the manager: its callback does not hold it either.
    EXPECT_TRUE(test::waitFor([&] { return manager.expired(); }));
    // The dropped trailing check would have been due one second after its refusal, so two seconds
    // are enough to show that it does not come.
    turnFor(main, 2.0);
    EXPECT_EQ(app.sentCount(), 1u);
    EXPECT_EQ(linesWith(log, kTrailingLine), 0u);
}

TEST(PackageUpdateAvailability, TheJobSendsOnlyForTheCurrentOpenApplication) {
    const auto config = checkerConfiguration(3600, 1);
    FinalCoreApp<CheckerApp> app(*config);
    const nlohmann::json message = {{"recipient", "com.bw.bwcore"}};
    struct Case {
        const char* what;
        BmCoreApp* target;
        bool closing;
        std::size_t sent;
    };
    for (const Case c : {Case{"current", &app, false, 1}, Case{"closing", &app, true, 0},
                         Case{"not the application", nullptr, false, 0}}) {
        SCOPED_TRACE(c.what);
        // The same application serves all the cases, so each one compares the count before and
        // after instead of the total.
        const auto before = app.sentCount();
        app.setClosingForTest(c.closing);
        // The identity goes along with the pointer. A null target has none to ask for, so 0 is
        // passed.
        PackageUpdateAvailability::sendAssetChange(c.target, c.target ? c.target->identity() : 0, true, message);
        EXPECT_EQ(app.sentCount() - before, c.sent);
    }
    // Open again, so that in the next block only the takeover can be the reason why nothing is
    // sent.
    app.setClosingForTest(false);
    {
        // Another application has taken over: the job of the first sends nothing to either.
        const auto otherConfig = checkerConfiguration(3600, 1);
        FinalCoreApp<CheckerApp> other(*otherConfig);
        // The rest of the block means nothing unless constructing the second application has made
        // it the current one.
        ASSERT_EQ(BmCoreApp::instance(), &other);
        const auto before = app.sentCount();
        PackageUpdateAvailability::sendAssetChange(&app, app.identity(), true, message);
        EXPECT_EQ(app.sentCount(), before);
        EXPECT_EQ(other.sentCount(), 0u);
    }

    // The callback with the scheduler gone drops the result.
    test::LogCapture log;
    // An empty weak pointer cannot be locked, just like one whose scheduler has been destroyed.
    auto callback = PackageUpdateAvailability::makeNotificationCallback(&app, std::weak_ptr<ActionScheduler>());
    callback(false, {});
    EXPECT_TRUE(log.contains("debug [schedule] Scheduler has been destroyed, skipping package update notification"));
    // The one broadcast is that of the "current" case. Neither the other cases nor this callback
    // added to it.
    EXPECT_EQ(app.sentCount(), 1u);
}

}  // namespace
}  // namespace bw::bm
