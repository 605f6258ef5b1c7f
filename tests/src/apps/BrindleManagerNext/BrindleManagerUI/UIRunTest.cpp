// The user-interface program's run in process: a fake core program on the tray pipe, the stand-in
// window and browser, the real run loop, timer, bridge server and files. `run` goes on a thread of
// its own, which is the program's UI thread; the test reaches it by posting to the main loop.
#include <gtest/gtest.h>

#include <boost/property_tree/ini_parser.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "BridgeTestClient.h"
#include "BrindleManagerNext/BrindleManagerUI/StandInWindow.h"
#include "BrindleManagerNext/BrindleManagerUI/UIApplicationWin.h"
#include "BrindleManagerNext/BrindleManagerUI/UIConfigFile.h"
#include "UIFakeCore.h"
#include "UIRunHarness.h"
#include "bmcore/config/StandardFolders.h"
#include "detector/HostAppInstance.h"
#include "ipc/Connect.h"
#include "platform/MessageQueue.h"
#include "platform/Shell.h"
#include "support/TestSupport.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
namespace ui = ipc::messages_uiapp;
using namespace std::chrono_literals;

using test::uirunCloseWindow;
using test::uirunOnUI;
using test::UIRunProbe;
using test::UIRunSetup;

// Counts matches that do not overlap, as each search resumes behind the last match: "aa" is found
// twice in "aaaa". The part must not be empty, or the position would never advance and the loop
// would not end.
std::size_t uirunCount(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

uidata::UIActivationContext uirunContext(bool hasLocation, int x, int y) {
    uidata::UIActivationContext context;
    context.hasLocation = hasLocation;
    context.x = x;
    context.y = y;
    context.pageRequest = nlohmann::json{{"page", "settings"}};
    return context;
}

TEST(UIRun, ActivationsCountShowingsAndTheCooldownEndsTheProgram) {
    test::UIFakeCore core;
    // The cool-down is cut to 0.3 seconds so that the test can sit through a real expiry. The
    // record is waited on before each next step because run goes on in another thread.
    UIRunSetup setup(0.3);
    setup.start();
    ASSERT_TRUE(setup.record->waitFor("browser created", 1, 30000));

    // The first message is the open-in-browser request with the local setting, byte for byte.
    const auto first = core.message(0);
    ASSERT_TRUE(first.has_value());
    const std::vector<char> golden = {1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(*first, golden);

    ASSERT_TRUE(core.send(ui::activate{uirunContext(true, 10, -20)}));
    ASSERT_TRUE(setup.record->waitFor("show 1 10 -20", 1, 30000));
    ASSERT_TRUE(core.send(ui::activate{uirunContext(false, 0, 0)}));
    ASSERT_TRUE(setup.record->waitFor("show 0 0 0", 1, 30000));
    // The counters are read on the UI thread, where messages and timer act on them, so no lock is
    // needed. The count goes 1, then 0 at the close, then 1 again at the new activation, while two
    // activations without a close between them leave it at 1.
    uirunOnUI([&] {
        EXPECT_EQ(setup.app->openWindowCount(), 1) << "a shown window is shown again without counting";
        EXPECT_TRUE(setup.app->windowShown());
        // Closed, then activated again before the cool-down ends: counted again, the timer stopped.
        uirunCloseWindow(*setup.app);
        EXPECT_EQ(setup.app->openWindowCount(), 0);
        EXPECT_FALSE(setup.app->windowShown());
        setup.app->activateWindow(uirunContext(false, 0, 0));
        EXPECT_EQ(setup.app->openWindowCount(), 1);
        EXPECT_TRUE(setup.app->windowShown());
        // An expiry while the window is shown again changes nothing.
        setup.app->onCooldownTimerFired();
        EXPECT_TRUE(setup.app->acceptingActivation());
    });
    // One of the two comes from the second activate message, the other from the direct call after
    // the close. No browser may be closing yet, although the cool-down had been started once.
    EXPECT_EQ(setup.record->count("show 0 0 0"), 2);
    EXPECT_EQ(setup.record->count("browsers closing"), 0);

    // The time is taken before the close is even posted, so the measured span contains the whole
    // 0.3 second cool-down, and a slow machine can only lengthen it beyond the 300 ms bound.
    const auto closedAt = std::chrono::steady_clock::now();
    uirunOnUI([&] { uirunCloseWindow(*setup.app); });
    EXPECT_EQ(setup.end(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - closedAt, 300ms);
    // The user's close, the cool-down, then the ending through the browsers and the shutdown.
    const auto events = setup.record->events();
    const auto closing = std::find(events.begin(), events.end(), "browsers closing");
    ASSERT_NE(closing, events.end());
    // Stepping back from the first element would be undefined, so the position is checked before
    // the event in front of it is read.
    ASSERT_NE(closing, events.begin());
    EXPECT_EQ(*(closing - 1), "close");
    EXPECT_EQ(events.back(), "browser shutdown");
    EXPECT_EQ(setup.record->count("browsers closing"), 1);
    EXPECT_EQ(setup.record->count("browser shutdown"), 1);
    // The application is destroyed before its log files are read, so it can add nothing to them
    // while they are being counted.
    setup.app.reset();
    EXPECT_EQ(uirunCount(setup.logText(), "Quitting the UI app."), 1u);
}

TEST(UIRun, ActivationWhileQuittingLeavesTheWindowHidden) {
    test::UIFakeCore core;
    UIRunSetup setup;
    setup.start();
    ASSERT_TRUE(setup.record->waitFor("browser created", 1, 30000));
    uirunOnUI([&] {
        // Calling the handler directly stands for an expiry and spares the wait for the default
        // cool-down. The program then refuses activations: the one below leaves windowShown true,
        // yet it is neither counted nor passed on to the window as a show.
        setup.app->onCooldownTimerFired();
        EXPECT_FALSE(setup.app->acceptingActivation());
        setup.app->activateWindow(uirunContext(true, 1, 2));
        EXPECT_TRUE(setup.app->windowShown());
        EXPECT_EQ(setup.app->openWindowCount(), 0);
    });
    EXPECT_EQ(setup.end(), 0);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: "show 1 1 2" would give 0 and fail, while an event with "show" further in would pass.
    for (const auto& event : setup.record->events()) EXPECT_NE(event.rfind("show", 0), 0u) << event;
}

TEST(UIRun, EveryOrderlyEndGivesZeroSavesUiConfigAndRemovesTheGuard) {
    struct Case {
        const char* name;
        std::function<void(test::UIFakeCore&)> end;
    };
    // The two exit requests carry 5 and -1, and the run is still expected to return 0, so the
    // number sent does not become the exit code.
    const std::vector<Case> cases = {
        {"request_exit 5", [](test::UIFakeCore& core) { ASSERT_TRUE(core.send(ui::request_exit{5})); }},
        {"request_exit -1", [](test::UIFakeCore& core) { ASSERT_TRUE(core.send(ui::request_exit{-1})); }},
        {"core program gone", [](test::UIFakeCore& core) { core.closeAll(); }},
        {"end of session", [](test::UIFakeCore&) { requestUIEndSession(); }},
    };
    const fs::path guard = cefCacheFolder() / ".guard";
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A file left by an earlier row would satisfy the checks at the end, so it is removed
        // first and what is read there must come from this run. Removing a file that does not
        // exist is no error.
        fs::remove(uiConfigPath());
        test::UIFakeCore core;
        // The core is declared before the setup and therefore destroyed after it, which keeps the
        // pipe's other end in place while a run still going is brought to its end.
        UIRunSetup setup;
        setup.start();
        ASSERT_TRUE(setup.record->waitFor("browser created", 1, 30000));
        EXPECT_TRUE(fs::exists(guard));
        ASSERT_TRUE(core.send(ui::activate{uirunContext(false, 0, 0)}));
        ASSERT_TRUE(setup.record->waitFor("show 0 0 0", 1, 30000));
        row.end(core);
        EXPECT_EQ(setup.end(), 0);
        EXPECT_EQ(setup.record->count("browser shutdown"), 1);
        setup.app.reset();
        EXPECT_FALSE(fs::exists(guard));
        EXPECT_TRUE(fs::exists(cefCacheFolder() / ".bmcache"));
        boost::property_tree::ptree saved;
        boost::property_tree::read_ini(uiConfigPath().string(), saved);
        EXPECT_EQ(saved.get<int>("window.size-x"), 1024);
        // In the excluded row the core side closed the connections itself, so there is no closing
        // by the program left to observe.
        if (std::string(row.name) != "core program gone") EXPECT_TRUE(core.waitPeerClosed());
    }
}

TEST(UIRun, BadBytesFromTheCoreEndTheRunWithTheirError) {
    for (const auto& row : test::badCoreMessages()) {
        SCOPED_TRACE(row.name);
        test::UIFakeCore core;
        UIRunSetup setup;
        setup.start();
        ASSERT_TRUE(setup.record->waitFor("browser created", 1, 30000));
        ASSERT_TRUE(core.send(row.bytes));
        // The future is waited on directly instead of through end, which would call get and let
        // the exception leave the test. The get below rethrows what run threw, for comparison with
        // the row's text, and also leaves the future invalid, so the setup's destructor asks for
        // no second ending.
        ASSERT_EQ(setup.result.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(test::failureOf([&] { setup.result.get(); }), row.error);
        EXPECT_EQ(setup.record->count("browser shutdown"), 1);
        EXPECT_EQ(setup.app->appWindow(), nullptr);
    }
}

TEST(UIRun, ActivationBeforeTheWindowWaitsForItAndAfterItIsDropped) {
    test::UIFakeCore core;
    UIRunSetup setup;
    // Both calls are made before start, while no other thread uses the application. The second
    // replaces the first as the waiting activation, so of (1, 1) and (5, 6) only the latter is
    // shown once the window exists.
    setup.app->activateWindow(uirunContext(true, 1, 1));
    setup.app->activateWindow(uirunContext(true, 5, 6));
    setup.start();
    ASSERT_TRUE(setup.record->waitFor("browser created", 1, 30000));
    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(setup.end(), 0);
    setup.app->activateWindow(uirunContext(true, 7, 8));
    std::vector<std::string> shows;
    for (const auto& event : setup.record->events())
        if (event.rfind("show", 0) == 0) shows.push_back(event);
    EXPECT_EQ(shows, std::vector<std::string>{"show 1 5 6"}) << "only the latest waiting activation is applied";
    setup.app.reset();
    // Two activations before the window and one after the run make three. The waiting ones are
    // logged like the dropped one, although the latest of them is applied later.
    EXPECT_EQ(uirunCount(setup.logText(), "No window to activate."), 3u);
}

// Records the core program's start instead of making it.
class UIRunCoreStartProbe : public UIRunProbe {
public:
    using UIRunProbe::UIRunProbe;
    std::vector<bool> launches;  // read once the run has ended
    void launchCoreProcess(bool launch) override {
        launches.push_back(launch);
        // Leaving the run loop here lets a wrongly started core program show up as a failed
        // comparison of the launches, not as a run that goes on until the time limit.
        if (launch) exitRunLoop();
    }
};

// The program is ended (as a core program that failed in its start ends the program it started)
// while it still tries to reach a core program: none answers, and none is started in its place.
TEST(UIRun, AnEndAskedBeforeTheCoreProgramAnsweredStartsNoCoreProgram) {
    const fs::path group = test::makeTempDir("group");
    auto record = std::make_shared<StandInRecord>();
    UIRunCoreStartProbe app({"--loggroup", group.string()}, standInRunFactories(record));
    // No fake core exists in this test, so the connection attempts keep failing and the hook gets
    // its turn. The end is requested at the retry numbered 1 only, while run is still trying to
    // connect.
    ipc::setConnectRetryHook([](int retry, platform::DWORD) {
        if (retry == 1) requestUIEndSession();
    });
    auto result = std::async(std::launch::async, [&] { return app.run(); });
    const bool ended = result.wait_for(60s) == std::future_status::ready;
    // The hook is taken out before the assertion, which returns from the test when it fails and
    // would leave the hook in place for later tests.
    ipc::setConnectRetryHook({});
    ASSERT_TRUE(ended);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(app.launches, std::vector<bool>{}) << "no core program is started for a program asked to end";
    EXPECT_EQ(record->count("browser created"), 0);
}

TEST(UIRun, MessagesReachTheWindowAndASecondHostListIsIgnored) {
    test::UIFakeCore core;
    UIRunSetup setup;
    setup.start();
    ASSERT_TRUE(setup.record->waitFor("browser created", 1, 30000));
    // Nothing is awaited between the messages. The test relies on their being handled in the order
    // sent: request_exit is last, so the record is complete once end returns.
    ASSERT_TRUE(core.send(ui::resize_window{800, 600, 3}));
    ASSERT_TRUE(core.send(ui::window_size_limit{400, -1, 1}));
    ASSERT_TRUE(core.send(ui::idle{}));
    ASSERT_TRUE(core.send(ui::navigate_to_page{R"({"page":"login"})"}));
    ASSERT_TRUE(core.send(ui::active_hostapps{"{}"}));
    ASSERT_TRUE(core.send(ui::active_hostapps{"{}"}));
    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(setup.end(), 0);
    EXPECT_EQ(setup.record->count("resize 800 600 3"), 1);
    // The limit reaches the window as its maximum; the stand-in stores nothing, so the resize
    // that follows brings the loaded 1024 x 768 up to the default minimum.
    EXPECT_EQ(setup.record->count("maximum 400 -1"), 1);
    EXPECT_EQ(setup.record->count("resize 1280 768 0"), 1);
    setup.app.reset();
    EXPECT_EQ(uirunCount(setup.logText(), "A second list of active host applications was ignored."), 1u);
}

TEST(UIRun, TheFirstHostAppListSettlesThePromise) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> ids;  // of the set; none when the promise holds an error
        const char* error;
    };
    const std::vector<Case> cases = {
        {"two instances", R"({"host-b":{"instance-name":"B"},"host-a":{}})", {"host-a", "host-b"}, ""},
        {"empty", "{}", {}, ""},
        {"not JSON", "[1,", {}, "parse error"},
        {"wrong type", R"({"host-a":{"instance-name":5}})", {}, "type must be string"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        test::UIFakeCore core;
        UIRunSetup setup;
        // The future is taken before the run starts, as a promise hands out its future only once
        // and the UI thread may settle the promise as soon as a list arrives.
        auto hostApps = setup.app->hostApps();
        setup.start();
        ASSERT_TRUE(setup.record->waitFor("browser created", 1, 30000));
        ASSERT_TRUE(core.send(ui::active_hostapps{row.text}));
        // This later list must change nothing: it may neither add its id to a good set nor repair
        // a promise that already holds an error.
        ASSERT_TRUE(core.send(ui::active_hostapps{"{\"later\":{}}"}));
        ASSERT_TRUE(core.send(ui::request_exit{0}));
        EXPECT_EQ(setup.end(), 0) << "a bad list does not end the program";
        // Readiness is asserted before get, which would otherwise block for good on a promise that
        // was never settled.
        ASSERT_TRUE(hostApps.is_ready());
        if (*row.error != 0) {
            const std::string failure = test::failureOf([&] { hostApps.get(); });
            EXPECT_NE(failure.find(row.error), std::string::npos) << failure;
            continue;
        }
        const auto set = hostApps.get();
        ASSERT_TRUE(set);
        std::vector<std::string> ids;
        for (const auto& instance : set->instances()) ids.push_back(instance->instanceId());
        // The order counts as well: the first row's text names host-b before host-a, yet host-a is
        // expected first.
        EXPECT_EQ(ids, row.ids);
    }
}

TEST(UIRun, TheBridgeAnswersAndTellsOnlyAnExportingPageOfTheSetting) {
    test::UIFakeCore core;
    UIRunSetup setup;
    setup.start();
    ASSERT_TRUE(setup.record->waitFor("browser created", 1, 30000));
    test::BridgeTestClient listening("BrindleManagerBridge.UI");
    test::BridgeTestClient other("BrindleManagerBridge.UI");

    EXPECT_EQ(other.call(R"({"type":"method","name":"sampleMethod","uid":1,"args":["abc"]})"),
              R"({"result":"cba","type":"success","uid":1})");
    const std::string failure = other.call(R"({"type":"method","name":"openFilesystemBrowser","uid":2,"args":[]})");
    EXPECT_NE(failure.find(R"("type":"failure")"), std::string::npos) << failure;
    EXPECT_NE(failure.find(R"("uid":2)"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("zep"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("is not available"), std::string::npos) << "the member is not called: " << failure;

    // Before the page exports the name, the setting is saved and nothing is written.
    ASSERT_TRUE(core.send(ui::open_in_browser{false}));
    // The message is handled on the program's own thread, so the file is polled until the value is
    // there. A key not yet written reads as the empty default, which differs from the "0" stored
    // for false.
    ASSERT_TRUE(test::waitFor([] {
        boost::property_tree::ptree saved;
        loadUIConfigFile(uiConfigPath(), saved);
        return saved.get<std::string>("open-in-browser", "") == "0";
    }));
    ASSERT_TRUE(listening.send(R"({"type":"export","names":["openInBrowserSettingChanged"]})"));
    // An export gets no answer of its own. This call follows it on the same connection, so its
    // reply shows that the export was taken before the setting is changed again.
    EXPECT_EQ(listening.call(R"({"type":"method","name":"sampleMethod","uid":3,"args":["xy"]})"),
              R"({"result":"yx","type":"success","uid":3})");

    ASSERT_TRUE(core.send(ui::open_in_browser{true}));
    EXPECT_EQ(listening.receive().value_or(""),
              R"({"args":[true],"name":"openInBrowserSettingChanged","type":"notification"})");
    // A notification wrongly sent to this client would arrive ahead of the answer and be read in
    // its place, so the comparison would fail.
    EXPECT_EQ(other.call(R"({"type":"method","name":"sampleMethod","uid":4,"args":["z"]})"),
              R"({"result":"z","type":"success","uid":4})")
        << "a page that exported nothing gets no notification";
    // No polling is needed this time: the notification has already been received, and the setting
    // is expected to be in the file by then.
    boost::property_tree::ptree saved;
    boost::property_tree::read_ini(uiConfigPath().string(), saved);
    EXPECT_EQ(saved.get<std::string>("open-in-browser"), "1");

    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(setup.end(), 0);
}

// The file manager's start is waited for (a failure is the page's to show); the window's thread
// goes on meanwhile: another page's call is answered while the opener has not ended yet.
TEST(UIRun, OpeningAFolderLeavesTheBridgeAnswering) {
    std::mutex mutex;
    std::condition_variable changed;
    bool opening = false;
    bool release = false;
    // The launcher reports that it was entered, then holds its caller until released. Waiting
    // gives the mutex up, so the test can take it meanwhile, and the 60 second limit keeps a
    // failed test from hanging. The returned 2 is what makes the opener's reply a failure.
    platform::setShellLauncher([&](const std::string&, const std::string&) -> platform::DWORD {
        std::unique_lock lock(mutex);
        opening = true;
        changed.notify_all();
        changed.wait_for(lock, 60s, [&] { return release; });
        return 2;
    });
    const auto releaseOpener = [&] {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    };
    test::UIFakeCore core;
    // Declared after the mutex, the condition and the flags, the setup is destroyed before them,
    // so the run has ended by the time the variables used by the launcher go.
    UIRunSetup setup;
    setup.start();
    ASSERT_TRUE(setup.record->waitFor("browser created", 1, 30000));
    test::BridgeTestClient opener("BrindleManagerBridge.UI");
    test::BridgeTestClient other("BrindleManagerBridge.UI");

    const nlohmann::json open = {
        {"type", "method"}, {"name", "openFilesystemBrowser"}, {"uid", 1}, {"args", {test::sandbox().string()}}};
    ASSERT_TRUE(opener.send(open.dump()));
    {
        // The inner scope gives the lock back before releaseOpener takes the same mutex on this
        // thread, which would otherwise deadlock. The predicate also covers a launcher that was
        // entered before this wait began.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return opening; }));
    }
    // The release flag is still false during this call, so an answer can come only if the window's
    // thread is not held by the launcher. The opener's own reply is read after the release.
    const std::string answered = other.call(R"({"type":"method","name":"sampleMethod","uid":2,"args":["ab"]})");
    releaseOpener();
    EXPECT_EQ(answered, R"({"result":"ba","type":"success","uid":2})") << "the window's thread waited for the opener";
    const std::string failed = opener.receive().value_or("");
    EXPECT_NE(failed.find(R"("type":"failure")"), std::string::npos) << failed;
    EXPECT_NE(failed.find("No file manager opened the folder"), std::string::npos) << failed;

    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(setup.end(), 0);
    platform::setShellLauncher(nullptr);
}

}  // namespace
}  // namespace bw::bm
