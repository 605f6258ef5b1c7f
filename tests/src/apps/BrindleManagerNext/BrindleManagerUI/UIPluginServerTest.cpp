// The user-interface program's plug-in server: the server alone with plug-ins in child processes
// (clients of the plug-in pipe layer), and the server in the program's run, between those plug-ins
// and a page on the program's bridge.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BridgeTestClient.h"
#include "BrindleManagerNext/BrindleManagerUI/UIPluginServer.h"
#include "BrindleManagerNext/BrindleManagerUI/WebInterfaceUI.h"
#include "PluginServerTestClient.h"
#include "UIFakeCore.h"
#include "UIRunHarness.h"
#include "jcpp/JCppServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "uvcomms/PipeNames.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
namespace ui = ipc::messages_uiapp;
using nlohmann::json;
using namespace std::chrono_literals;

// A plug-in child on the user-interface program's pipe; killed (if still running) and reaped when
// it goes.
class UIPluginChild {
public:
    // The folder has to exist before the child starts, because the child leaves its marker files
    // there (connected, waiting, received) and the methods below poll or read them. The pipe's
    // name is put in front of the arguments a test gives.
    explicit UIPluginChild(std::vector<std::string> args) : folder_(test::makeTempDir("plugin")) {
        args.insert(args.begin(), {"--socket", kPluginUISocketName});
        child_ = test::spawnPluginChild(folder_, args);
    }
    // A child whose exit code was asked for is already reaped; any other is killed and waited for
    // here, so none outlives its test.
    ~UIPluginChild() {
        if (!exited_) kill();
    }
    UIPluginChild(const UIPluginChild&) = delete;
    UIPluginChild& operator=(const UIPluginChild&) = delete;

    bool waitConnected() const {
        return test::waitFor([&] { return fs::exists(folder_ / "connected"); });
    }
    // A --wait-event child holds the event open.
    bool waitWaiting() const {
        return test::waitFor([&] { return fs::exists(folder_ / "waiting"); });
    }
    // Its exit code (128 + signal when one ended it).
    int exitCode() {
        // A process can be reaped only once, so the code is kept and later calls return the stored
        // value.
        if (!exited_) {
            code_ = test::waitChild(child_);
            exited_ = true;
        }
        return code_;
    }
    int kill() {
        // Once the child is reaped its number may belong to another process, so no signal is sent
        // after exited_ is set.
        if (!exited_) ::kill(child_.pid, SIGKILL);
        return exitCode();
    }
    // The frames it read, one per line (after a --read child ended with 0).
    std::string received() const { return test::readFile(folder_ / "received"); }
    std::size_t receivedSize() const { return fs::file_size(folder_ / "received"); }
    bool hasReceived() const { return fs::exists(folder_ / "received"); }

private:
    fs::path folder_;
    test::ChildProcess child_;
    bool exited_ = false;
    int code_ = -1;
};

// A server that lets a test wait until the plug-ins are registered.
class UICountingPluginServer : public PluginServer {
public:
    // Counts after the base class has done its part, so a test that sees the count reached finds
    // the plug-in registered for sending.
    void onConnected(std::uint64_t serverId, std::uint64_t clientId) override {
        PluginServer::onConnected(serverId, clientId);
        std::lock_guard lock(mutex_);
        ++connected_;
        changed_.notify_all();
    }
    bool waitConnected(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return connected_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int connected_ = 0;
};

// Messages the callbacks were given, shared with the loop thread.
struct UIPluginInbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;

    void add(std::string text) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(text));
        changed.notify_all();
    }
    bool waitFor(const std::string& text) {
        std::unique_lock lock(mutex);
        // Searches the whole list at each wake-up, so a text that arrived before the wait began
        // counts as well.
        return changed.wait_for(lock, 30s, [&] { return std::find(seen.begin(), seen.end(), text) != seen.end(); });
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// Builds the accepted form of a message, with the recipient in the header; the tag lets a test
// tell one message from another.
std::string uiPluginMessage(const std::string& tag) {
    return json{{"header", {{"recipient", "ui"}}}, {"body", {{"tag", tag}}}}.dump();
}

// The report a completion gives, through a future.
struct UISendResult {
    // The shared pointer keeps the callback copyable and lets it outlive this object. The future
    // has to be declared second, because its initializer reads promise.
    std::shared_ptr<std::promise<entities::SendReport>> promise =
        std::make_shared<std::promise<entities::SendReport>>();
    std::future<entities::SendReport> future = promise->get_future();
    PluginServer::Completion completion() {
        // A second call would throw from set_value, so one UISendResult serves a single send.
        return [p = promise](entities::SendReport report) { p->set_value(std::move(report)); };
    }
};

// One plug-in sends eight messages, good and bad mixed. That the last, "z", arrives at both
// callbacks proves that none of the bad ones ended the connection or the server.
TEST(UIPluginServer, MessagesGoToEveryCallbackInOrderAndBadOnesAreWrittenOff) {
    test::LogCapture log;
    auto inbox = std::make_shared<UIPluginInbox>();
    auto server = std::make_unique<PluginServer>();
    server->addMessageCallback([inbox](const json& message) {
        const std::string tag = message.at("body").at("tag");
        if (tag == "throw") throw std::runtime_error("the first callback failed");
        inbox->add("first " + tag);
    });
    server->addMessageCallback(
        [inbox](const json& message) { inbox->add("second " + message["body"]["tag"].get<std::string>()); });

    // The plug-in waits on the server's event, which the start pulses once it listens.
    UIPluginChild plugin({"--wait-event", uiPluginMessage("a"), "not json", R"({"body":{"tag":"no recipient"}})",
                          R"({"header":{"recipient":"xyz"},"body":{"tag":"unknown"}})",
                          R"({"header":{},"body":{"tag":"empty header"}})", uiPluginMessage("throw"),
                          R"({"recipient":"ui","body":{"tag":"top"}})", uiPluginMessage("z")});
    // The child must already be waiting when the server starts, or it could miss the pulse.
    ASSERT_TRUE(plugin.waitWaiting());
    server->start();
    ASSERT_TRUE(plugin.waitConnected());
    ASSERT_TRUE(inbox->waitFor("second z"));
    // There is no "second throw": an exception in the first callback keeps that message from the
    // second, but not the messages after it. "top" is delivered because a recipient at the top
    // level is accepted as well as one in the header.
    EXPECT_EQ(inbox->all(),
              (std::vector<std::string>{"first a", "second a", "first top", "second top", "first z", "second z"}));
    const std::vector<std::string> written = {
        "[Plugin UI Server] Exception: Invalid JSON",
        "[Plugin UI Server] Exception: Invalid JSON, recipient missing.",
        "[Plugin UI Server] Exception: Recipient not recognised",
        "[Plugin UI Server] Exception: Invalid JSON, no recipient in header",
        "[Plugin UI Server] Exception: the first callback failed",
    };
    // The first text is also the beginning of two others in the list, so counting it finds those
    // lines too: 1 of its own plus 2 makes 3.
    for (const auto& line : written) EXPECT_EQ(log.count(line), line == written[0] ? 3u : 1u) << line;
    server.reset();
    // kill() gives 128 + 9 = 137 only when the signal ended the child; one that had exited before
    // would give its own code.
    EXPECT_EQ(plugin.kill(), 128 + SIGKILL) << "the plug-in was still connected";
}

TEST(UIPluginServer, ASecondServerOnTheSamePipeCannotListen) {
    test::LogCapture log;
    PluginServer first;
    // startListening() returns a std::error_code, which tests as true on an error, so false means
    // that it listens.
    ASSERT_FALSE(first.startListening());
    PluginServer second;
    const std::error_code error = second.startListening();
    // The second server reports the pipe as taken and must not disturb the first, which the client
    // connected below checks.
    EXPECT_TRUE(error);
    EXPECT_EQ(log.count("[Plugin UI Server] Cannot start listening: " + error.message()), 1u);
    // The first one still serves.
    test::PluginServerTestClient plugin(kPluginUISocketName);
    EXPECT_FALSE(plugin.connect());
}

// Goes from no plug-in to two. The completion is called once per send: at once when there is
// nothing to write, otherwise after the last write has ended.
TEST(UIPluginServer, SendsToEveryPluginAndReportsOnceEveryWriteEnded) {
    UICountingPluginServer server;
    ASSERT_FALSE(server.startListening());

    UISendResult nobody;
    server.sendMessage("to nobody", nobody.completion());
    ASSERT_EQ(nobody.future.wait_for(0s), std::future_status::ready) << "reported before sendMessage returned";
    const auto none = nobody.future.get();
    // Zero of zero is reported as a failure, so success needs at least one connected plug-in.
    EXPECT_FALSE(none.mSuccess);
    EXPECT_EQ(none.mUiCustomMessage, "Could not send message to 0 of 0 connected BWCore plugins");

    UIPluginChild first({"--read", "1"});
    UIPluginChild second({"--read", "1"});
    ASSERT_TRUE(server.waitConnected(2));

    bool called = false;
    // An empty text is refused by an exception from the call itself, and the completion is then
    // not used.
    EXPECT_EQ(test::failureOf([&] { server.sendMessage("", [&](entities::SendReport) { called = true; }); }),
              "Zero length messages are not allowed");
    EXPECT_FALSE(called);

    const std::string text = R"({"header":{"recipient":"plugin"},"body":{"text":"caf\u00e9"}})";
    UISendResult both;
    server.sendMessage(text, both.completion());
    ASSERT_EQ(both.future.wait_for(30s), std::future_status::ready);
    const auto report = both.future.get();
    EXPECT_TRUE(report.mSuccess);
    EXPECT_EQ(report.mUiCustomMessage, "Ok");
    for (UIPluginChild* plugin : {&first, &second}) {
        EXPECT_EQ(plugin->exitCode(), 0);
        // Each child ends after one frame, so if the empty text had been sent it would stand here
        // instead of this one.
        EXPECT_EQ(plugin->received(), text + "\n") << "the empty text reached no plug-in";
    }
}

// One plug-in reads and the other does not, so the two writes of a single send end at different
// times and in different ways. The report has to wait for the later one and count its failure.
TEST(UIPluginServer, APluginKilledDuringALargeSendIsReportedAsAFailure) {
    UICountingPluginServer server;
    ASSERT_FALSE(server.startListening());
    UIPluginChild reader({"--read", "1"});
    UIPluginChild stuck({"--no-read"});
    ASSERT_TRUE(server.waitConnected(2));

    // Far more than a socket buffer holds: the write to the plug-in that never reads stays open.
    const std::string text(8u << 20, 'x');
    UISendResult result;
    server.sendMessage(text, result.completion());
    ASSERT_EQ(reader.exitCode(), 0);
    // The text has 8 << 20 = 8388608 bytes, and the child writes a line break after the frame. Its
    // exit, awaited just before, means that the file is complete.
    EXPECT_EQ(reader.receivedSize(), text.size() + 1);
    EXPECT_EQ(result.future.wait_for(0s), std::future_status::timeout) << "no report while a write is still running";

    // The death of the child closes its end of the socket, which ends the open write with an error
    // and lets the report go out.
    stuck.kill();
    ASSERT_EQ(result.future.wait_for(30s), std::future_status::ready);
    const auto report = result.future.get();
    EXPECT_FALSE(report.mSuccess);
    // The first number counts the plug-ins that were not reached and the second those connected at
    // the send: the reader got its text, so 1 of 2.
    EXPECT_EQ(report.mUiCustomMessage, "Could not send message to 1 of 2 connected BWCore plugins");
}

// Two plug-ins send without pause while the server is destroyed, so messages are on their way at
// that moment. Once the destructor has returned, the number of calls must stand still.
TEST(UIPluginServer, NoCallbackRunsOnceDestructionBegan) {
    struct Probe {
        std::atomic<int> calls{0};
        std::atomic<int> fromSecond{0};
        std::atomic<bool> ended{false};
        std::atomic<int> late{0};
    };
    // Shared with the callback, so that a call coming after the server's end would still find a
    // live object to be counted in.
    auto probe = std::make_shared<Probe>();
    auto server = std::make_unique<PluginServer>();
    server->addMessageCallback([probe](const json& message) {
        if (probe->ended) ++probe->late;
        if (message.dump().find("second") != std::string::npos) ++probe->fromSecond;
        ++probe->calls;
    });
    ASSERT_FALSE(server->startListening());
    UIPluginChild first({"--keep-sending", uiPluginMessage("first")});
    UIPluginChild second({"--keep-sending", uiPluginMessage("second")});
    // Both plug-ins must be sending when the server goes, not only the one that started first.
    ASSERT_TRUE(test::waitFor(
        [&] { return probe->calls >= 200 && probe->fromSecond > 0 && probe->calls > probe->fromSecond; }));

    server.reset();
    // Set only after the destructor has returned, so late counts calls after the destruction and
    // not those during it.
    probe->ended = true;
    // Taken right after the destruction and compared again once both children have ended, by which
    // time any straggling call would have raised the number.
    const int calls = probe->calls;
    // Each plug-in sees the server end its connection while it is still sending.
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(probe->late, 0);
    EXPECT_EQ(probe->calls, calls);
}

// ---- The server in the program's run ----

using test::uirunCloseWindow;
using test::uirunOnUI;

// The application's run, started.
struct UIPluginRun : test::UIRunSetup {
    UIPluginRun() { start(); }
};

// Null while the run has no plug-in server. The pointer is fetched on the UI thread, and the tests
// only compare it; they do not call the server from their own thread.
PluginServer* uipluginServerOf(UIPluginRun& run) {
    PluginServer* server = nullptr;
    uirunOnUI([&] { server = run.app->pluginServer(); });
    return server;
}

// A page that exports `names` and has been answered once, so the export has been handled.
std::unique_ptr<test::BridgeTestClient> uipluginPage(const std::vector<std::string>& names) {
    auto page = std::make_unique<test::BridgeTestClient>("BrindleManagerBridge.UI");
    EXPECT_TRUE(page->send(json{{"type", "export"}, {"names", names}}.dump()));
    // Messages on one connection are handled in order, so the answer to this call, "ab" reversed
    // to "ba", means that the export before it is done.
    EXPECT_EQ(page->call(R"({"type":"method","name":"sampleMethod","uid":1,"args":["ab"]})"),
              R"({"result":"ba","type":"success","uid":1})");
    return page;
}

uidata::UIActivationContext uipluginActivation() {
    uidata::UIActivationContext context;
    context.pageRequest = json{{"page", "settings"}};
    return context;
}

void uipluginActivate(test::UIFakeCore& core, UIPluginRun& run) {
    // Counted beforehand, since a run can be activated more than once and only one further "show"
    // proves this activation.
    const int shown = run.record->count("show 0 0 0");
    // A failed ASSERT here leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(core.send(ui::activate{uipluginActivation()}));
    ASSERT_TRUE(run.record->waitFor("show 0 0 0", shown + 1, 30000));
}

// The program's server listens: its socket is bound and listened on in one step of its loop, so a
// plug-in started after this connects.
bool uipluginListening() {
    const fs::path socket = uvcomms::makePipeName(kPluginUICoreName, kPluginUISocketName);
    return test::waitFor([&] { return fs::exists(socket); });
}

// The next "uiMessageReceived" argument the page gets, or null.
json uipluginNextDelivery(test::BridgeTestClient& page) {
    for (;;) {
        const auto text = page.receive();
        // Null ends the search when no text comes; callers compare the result with an expected
        // message and fail there.
        if (!text) return nullptr;
        const json message = json::parse(*text);
        if (message.value("name", "") == "uiMessageReceived") return message.at("args").at(0);
    }
}

// The server needs a shown window and a ready page together, whichever comes first. In the third
// row the window is hidden again before the page is ready, so readiness alone starts nothing and
// the next activation does. Once made, the server stays the same object through further
// activations and pages.
TEST(UIPluginServerRun, TheServerStartsOnceAtTheLaterOfActivationAndPageReadiness) {
    enum class Step { Activate, PageReady, CloseWindow };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<bool> serverAfter;  // after each step
    };
    const std::vector<Case> cases = {
        {"page first", {Step::PageReady, Step::Activate, Step::Activate}, {false, true, true}},
        {"activation first", {Step::Activate, Step::PageReady, Step::PageReady}, {false, true, true}},
        {"window closed again before the page",
         {Step::Activate, Step::CloseWindow, Step::PageReady, Step::Activate},
         {false, false, false, true}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Made before the run, so it listens by the time the program starts, and goes after it.
        test::UIFakeCore core;
        UIPluginRun run;
        ASSERT_TRUE(run.record->waitFor("browser created", 1, 30000));
        std::vector<std::unique_ptr<test::BridgeTestClient>> pages;
        PluginServer* first = nullptr;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            switch (row.steps[i]) {
                case Step::Activate: uipluginActivate(core, run); break;
                // Earlier pages stay connected in the vector; the message sent at the end is
                // expected at the newest one.
                case Step::PageReady: pages.push_back(uipluginPage({"uiMessageReceived"})); break;
                case Step::CloseWindow: uirunOnUI([&] { uirunCloseWindow(*run.app); }); break;
            }
            PluginServer* server = uipluginServerOf(run);
            EXPECT_EQ(server != nullptr, row.serverAfter[i]) << "after step " << i;
            // Remembers the first server seen, so that one made anew at a later step shows as a
            // different address.
            if (server && !first) first = server;
            if (server) EXPECT_EQ(server, first) << "made again at step " << i;
        }
        // It listens: a plug-in's message reaches the page.
        ASSERT_TRUE(uipluginListening());
        UIPluginChild plugin({uiPluginMessage("hello")});
        EXPECT_EQ(uipluginNextDelivery(*pages.back()), json::parse(uiPluginMessage("hello")));
        ASSERT_TRUE(core.send(ui::request_exit{0}));
        EXPECT_EQ(run.end(), 0);
    }
}

// Each case sets the option, sends one message and then a marker from the same plug-in. As a
// plug-in's messages arrive in order, a marker that comes first proves that the message before it
// was dropped, with no need to wait for a time-out.
TEST(UIPluginServerRun, PluginMessagesReachTheReadyPageThroughTheOpenInBrowserFilter) {
    const json docs = {{"name", "docs_request"}};
    const json other = {{"name", "open_panel"}};
    const auto commandMessage = [](json body) { return json{{"header", {{"recipient", "ui"}}}, {"body", body}}; };
    struct Case {
        const char* name;
        bool openInBrowser;
        json message;
        json delivered;  // null: dropped
    };
    const json docsOnly = commandMessage({{"source", "s"}, {"target", "t"}, {"command", json::array({docs})}});
    const json docsAndOther =
        commandMessage({{"source", "s"}, {"target", "t"}, {"command", json::array({docs, 7, other, docs})}});
    const json emptyCommands = commandMessage({{"source", "s"}, {"target", "t"}, {"command", json::array()}});
    const json noSource = commandMessage({{"target", "t"}, {"command", json::array({docs})}});
    const json commandNotList = commandMessage({{"source", "s"}, {"target", "t"}, {"command", "docs_request"}});
    // With the setting on, docs requests are taken out of the command list and a list left empty
    // drops the message: [docs, 7, other, docs] becomes [7, other], and [docs] is dropped. A list
    // that is empty from the start is dropped under both settings. A message with no source, or
    // with a command that is not a list, passes unchanged.
    const std::vector<Case> cases = {
        {"docs request, setting on", true, docsOnly, nullptr},
        {"docs request, setting off", false, docsOnly, docsOnly},
        {"empty command list, setting off", false, emptyCommands, nullptr},
        {"empty command list, setting on", true, emptyCommands, nullptr},
        {"no source, setting on", true, noSource, noSource},
        {"docs request among others, setting on", true, docsAndOther,
         commandMessage({{"source", "s"}, {"target", "t"}, {"command", json::array({7, other})}})},
        {"docs request among others, setting off", false, docsAndOther, docsAndOther},
        {"command that is not a list, setting on", true, commandNotList, commandNotList},
    };
    test::UIFakeCore core;
    UIPluginRun run;
    ASSERT_TRUE(run.record->waitFor("browser created", 1, 30000));
    auto page = uipluginPage({"uiMessageReceived", "openInBrowserSettingChanged"});
    uipluginActivate(core, run);
    ASSERT_TRUE(uipluginListening());
    const std::string marker = uiPluginMessage("marker");
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(core.send(ui::open_in_browser{row.openInBrowser}));
        // Told to the page once it has been applied.
        const auto changed = json::parse(page->receive().value_or("null"));
        ASSERT_EQ(changed.value("name", ""), "openInBrowserSettingChanged");
        ASSERT_EQ(changed.at("args").at(0), row.openInBrowser);

        const int raised = run.record->count("front");
        UIPluginChild plugin({row.message.dump(), marker});
        if (!row.delivered.is_null()) EXPECT_EQ(uipluginNextDelivery(*page), row.delivered);
        EXPECT_EQ(uipluginNextDelivery(*page), json::parse(marker)) << "nothing else came before the marker";
        // Each delivered message raises the window once: the marker alone gives 1, message and
        // marker give 2. The count is read without waiting, so it relies on the raise coming
        // before the delivery to the page.
        EXPECT_EQ(run.record->count("front"), raised + (row.delivered.is_null() ? 1 : 2))
            << "a dropped message leaves the window as it is";
    }

    // A hidden window is shown (with no location) and raised for a plug-in message.
    uirunOnUI([&] {
        uirunCloseWindow(*run.app);
        EXPECT_FALSE(run.app->windowShown());
    });
    const int shown = run.record->count("show 0 0 0");
    UIPluginChild plugin({marker});
    EXPECT_EQ(uipluginNextDelivery(*page), json::parse(marker));
    // Read right after the delivery, so here too the window must have been shown before the page
    // got the message.
    EXPECT_EQ(run.record->count("show 0 0 0"), shown + 1);
    uirunOnUI([&] {
        EXPECT_TRUE(run.app->windowShown());
        // The hidden window was shown again and no second one was opened.
        EXPECT_EQ(run.app->openWindowCount(), 1);
    });
    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(run.end(), 0);
}

// A client connected before the exit must see its connection end, and one that comes afterwards
// must find nobody listening. The application object is kept alive throughout, so the closing has
// to come from the end of the run and not from its destructor.
TEST(UIPluginServerRun, TheEndOfTheRunClosesThePluginServerWithTheOtherServers) {
    test::UIFakeCore core;
    UIPluginRun run;
    ASSERT_TRUE(run.record->waitFor("browser created", 1, 30000));
    const auto page = uipluginPage({"uiMessageReceived"});
    uipluginActivate(core, run);
    ASSERT_TRUE(uipluginListening());
    test::PluginServerTestClient plugin(kPluginUISocketName);
    ASSERT_FALSE(plugin.connect());

    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(run.end(), 0);
    // The application object is still there, its run is over: no plug-in is served any more.
    EXPECT_EQ(run.app->pluginServer(), nullptr);
    EXPECT_TRUE(plugin.waitForDisconnection());
    test::PluginServerTestClient late(kPluginUISocketName);
    // A true result is an error: nothing listens on the pipe any more.
    EXPECT_TRUE(late.connect());
}

TEST(UIPluginServerRun, WithoutAReadyPageTheWindowIsRaisedAndNothingDelivered) {
    test::UIFakeCore core;
    UIPluginRun run;
    ASSERT_TRUE(run.record->waitFor("browser created", 1, 30000));
    auto page = uipluginPage({"uiMessageReceived"});
    uipluginActivate(core, run);
    ASSERT_TRUE(uipluginListening());
    page->close();
    // The program learns of the closed page on its own loop, so the test asks there until the page
    // no longer counts as ready. Without this wait the plug-in's message could still find the old
    // page.
    ASSERT_TRUE(test::waitFor([&] {
        bool ready = true;
        uirunOnUI([&] { ready = run.app->bridgeServer()->clientReady(); });
        return !ready;
    }));

    const int raised = run.record->count("front");
    UIPluginChild plugin({uiPluginMessage("lost")});
    // The raise shows that the message has been taken up, so the page made next is too late for
    // it.
    ASSERT_TRUE(run.record->waitFor("front", raised + 1, 30000));

    // A page that comes later gets only what is sent after it is ready.
    auto later = uipluginPage({"uiMessageReceived"});
    UIPluginChild next({uiPluginMessage("kept")});
    EXPECT_EQ(uipluginNextDelivery(*later), json::parse(uiPluginMessage("kept")));
    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(run.end(), 0);
    // The application goes before the log is read, so that lines written at its end are included.
    run.app.reset();
    const std::string log = run.logText();
    const std::string dropped = "[Plugin UI Server] The page is not ready; a plug-in message was dropped.";
    EXPECT_NE(log.find(dropped), std::string::npos);
    // The first and the last occurrence are the same, so the line stands in the log once.
    EXPECT_EQ(log.find(dropped), log.rfind(dropped)) << "only the message sent while no page was ready";
}

// Follows sendMessage from the page to the plug-ins through each state in turn: no server, a
// server without plug-ins, then two plug-ins. The answer tells the first two apart: without a
// server the call itself fails, while with no plug-in it succeeds and carries a report whose
// mSuccess is false.
TEST(UIPluginServerRun, ThePageSendsToThePluginsAndGetsTheReport) {
    test::UIFakeCore core;
    UIPluginRun run;
    ASSERT_TRUE(run.record->waitFor("browser created", 1, 30000));
    auto page = uipluginPage({"uiMessageReceived"});
    // Here the escape is in an ordinary literal, so the text holds the character itself, and
    // dump() writes it without an escape.
    const json message = {{"header", {{"recipient", "plugin"}}}, {"body", {{"text", "caf\u00e9"}}}};
    // The uid comes back in the answer, which ties each expected result to its own call; 1 was
    // already used by uipluginPage.
    const auto send = [&](int uid) {
        return json::parse(page->call(json{
            {"type", "method"}, {"name", "sendMessage"}, {"uid", uid}, {"args", json::array({message, json::object()})}}
                                          .dump()));
    };

    // No plug-in server before the window was shown.
    const json noServer = send(2);
    EXPECT_EQ(noServer.value("type", ""), "failure") << noServer;
    EXPECT_NE(noServer.dump().find("No connected to any BWCore plugin"), std::string::npos) << noServer;

    uipluginActivate(core, run);
    ASSERT_TRUE(uipluginListening());
    // A server, but no plug-in.
    EXPECT_EQ(send(3), json::parse(R"({"type":"success","uid":3,"result":{"mSuccess":false,
        "mUiCustomMessage":"Could not send message to 0 of 0 connected BWCore plugins"}})"));

    // Two plug-ins, each known to the server once its greeting reached the page.
    UIPluginChild first({uiPluginMessage("first"), "--read", "1"});
    EXPECT_EQ(uipluginNextDelivery(*page), json::parse(uiPluginMessage("first")));
    UIPluginChild second({uiPluginMessage("second"), "--read", "1"});
    EXPECT_EQ(uipluginNextDelivery(*page), json::parse(uiPluginMessage("second")));

    std::string emptyFailure;
    // The exception is caught inside the step that runs on the UI thread, and only its text
    // crosses to the test.
    uirunOnUI([&] { emptyFailure = test::failureOf([&] { run.app->sendMessageToPlugins(""); }); });
    EXPECT_EQ(emptyFailure, "Zero length messages are not allowed");

    EXPECT_EQ(send(4), json::parse(R"({"type":"success","uid":4,"result":{"mSuccess":true,"mUiCustomMessage":"Ok"}})"));
    for (UIPluginChild* plugin : {&first, &second}) {
        EXPECT_EQ(plugin->exitCode(), 0);
        // The frame is the first argument alone: the call's name, its uid and the empty second
        // argument do not reach the plug-ins.
        EXPECT_EQ(plugin->received(), message.dump() + "\n") << "only the page's text, framed";
    }

    // Text that is not UTF-8 fails the future; nothing is sent.
    WebInterfaceUIImpl direct(run.app.get());
    // The byte ff occurs in no valid UTF-8 text, and dump() throws on it by default. The error
    // must come through the future, ready at once, and not out of the call.
    auto invalid = direct.sendMessage(json{{"text", std::string("\xff")}}, nullptr);
    ASSERT_TRUE(invalid.is_ready());
    EXPECT_NE(test::failureOf([&] { invalid.get(); }).find("invalid UTF-8"), std::string::npos);

    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(run.end(), 0);
}

}  // namespace
}  // namespace bw::bm
