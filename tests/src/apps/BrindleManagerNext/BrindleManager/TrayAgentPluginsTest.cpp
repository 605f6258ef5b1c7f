// The tray agent's plug-in messages in the test's own process: the real application and its
// plug-in server, plug-ins as pipe clients, a loopback server as account site and kiosk.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "BrindleManagerNext/BrindleManager/PluginServer.h"
#include "BrindleManagerNext/BrindleManager/TrayAgentAppWin.h"
#include "PluginServerTestClient.h"
#include "TrayAgentHarness.h"
#include "bmcore/config/UsageReporting.h"
#include "bmcore/jobs/PackageUpdateAvailability.h"
#include "platform/Shell.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bm::tray_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TrayAgentHarness;

// This message doubles as the tests' barrier. It is not free of effects: it sets the checker up
// again, which counts in the log lines about the checker.
const char* const kPluginAssetCheck = R"({"header":{"recipient":"tray"},"body":{"type":"asset_update_check"}})";
// Only the start of the record, enough to count it by.
const char* const kPluginAssetCheckLine = "[TRAY] Asset Check received";

// Connects `plugin` once the agent's plug-in server listens (it starts listening on a thread of
// its own; until then a connection is refused at once).
void trayPluginsConnect(test::PluginServerTestClient& plugin) {
    // connect returns an error, which is false on success, so this retries until a connection
    // stands. A failed ASSERT leaves this helper, not the calling test.
    ASSERT_TRUE(test::waitFor([&] { return !plugin.connect(); }));
}

// Sends an asset-update check and waits for its handler: every message sent before it has
// been handled on the main thread by then.
void trayPluginsBarrier(test::PluginServerTestClient& plugin, test::LogCapture& log) {
    // Counted before sending, as the handler may already have run by the time `send` returns.
    const std::size_t before = log.count(kPluginAssetCheckLine);
    ASSERT_FALSE(plugin.send(kPluginAssetCheck));
    ASSERT_TRUE(test::waitFor([&] { return log.count(kPluginAssetCheckLine) > before; }));
}

test::HttpAnswer trayPluginsAnswer(int status, const std::string& body) {
    test::HttpAnswer answer;
    answer.status = status;
    answer.body = body;
    // Declared as JSON whatever the body is, so that an answer of "<html>" fails by its content
    // and not by its type.
    answer.contentType = "application/json";
    return answer;
}

// Records what the desktop would have opened.
class TrayPluginsLaunches {
public:
    TrayPluginsLaunches() {
        // The launcher is one for the whole process and keeps `this`, so the object must outlive
        // the agent: declare it before the harness. Its mutex rules out copying and moving, so the
        // address stays right.
        platform::setShellLauncher([this](const std::string&, const std::string& target) -> platform::DWORD {
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
            // Zero reports a successful launch to the caller.
            return 0;
        });
    }
    ~TrayPluginsLaunches() { platform::setShellLauncher(nullptr); }
    std::vector<std::string> targets() const {
        // A copy made under the lock, because launches arrive on other threads while the test
        // reads.
        std::lock_guard lock(mutex_);
        return targets_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
};

TEST(TrayAgentPlugins, ConnectionsRestartTheCheckerAndTheLastDisconnectionEndsIt) {
    test::LogCapture log;
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    agent.start();
    auto& app = agent.app();
    const auto checker = [&] {
        PackageUpdateAvailability* current = nullptr;
        // Read on the main thread, where the checker is set up and ended. The test only compares
        // the pointer and does not follow it, since the checker may be gone by then.
        agent.onMain([&] { current = app.packageUpdateCheckerForTest(); });
        return current;
    };
    const char* connectedLine =
        "debug [TRAY] BWCore connected - resetting and setting up package update availability checker";
    const char* cancelLine = "debug [TRAY] Cancelling package update availability checker";
    // Without a plug-in there is no checker.
    EXPECT_EQ(checker(), nullptr);

    auto first = std::make_unique<test::PluginServerTestClient>();
    auto second = std::make_unique<test::PluginServerTestClient>();
    trayPluginsConnect(*first);
    ASSERT_TRUE(test::waitFor([&] { return log.count(connectedLine) == 1; }));
    // No retry is needed here: the first connection has shown that the server listens.
    ASSERT_FALSE(second->connect());
    ASSERT_TRUE(test::waitFor([&] { return log.count(connectedLine) == 2; }));
    // The record can be seen before the set-up it announces is complete; settling lets that finish
    // before the pointer is read.
    agent.settle();
    PackageUpdateAvailability* made = checker();
    ASSERT_NE(made, nullptr);
    // Made once, set up twice.
    EXPECT_EQ(log.count("Creating new PackageUpdateManager"), 1u);
    EXPECT_EQ(log.count("Reconfiguring existing PackageUpdateManager"), 1u);

    first.reset();
    // Waits until the server has noticed the loss, then settles. Only then does a missing
    // cancellation mean that one plug-in left is enough to keep the checker.
    ASSERT_TRUE(test::waitFor([&] { return app.pluginServerForTest()->connectedCount() == 1; }));
    agent.settle();
    // The same object as before, so the disconnection did not replace it either.
    EXPECT_EQ(checker(), made);
    EXPECT_EQ(log.count(cancelLine), 0u);

    second.reset();
    ASSERT_TRUE(test::waitFor([&] { return log.count(cancelLine) == 1; }));
    agent.settle();
    EXPECT_EQ(checker(), nullptr);

    // The next connection makes a new one; an asset-update check sets it up again.
    test::PluginServerTestClient third;
    trayPluginsConnect(third);
    ASSERT_TRUE(test::waitFor([&] { return log.count(connectedLine) == 3; }));
    // The barrier's message is itself the asset-update check under test here.
    trayPluginsBarrier(third, log);
    EXPECT_NE(checker(), nullptr);
    EXPECT_EQ(log.count("Creating new PackageUpdateManager"), 2u);
    // One from the second plug-in's connection and one from the check just sent. The third
    // connection added none, as it had to make a new checker.
    EXPECT_EQ(log.count("Reconfiguring existing PackageUpdateManager"), 2u);
    EXPECT_EQ(log.count("debug [TRAY] Asset Check received - resetting and setting up package update availability "
                        "checker"),
              1u);
}

TEST(TrayAgentPlugins, UiLaunchPrintsAndActivatesUnlessTheBrowserFlagIsSet) {
    test::LogCapture log;
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    agent.start();
    auto& app = agent.app();
    test::PluginServerTestClient plugin;
    trayPluginsConnect(plugin);
    const json launch = {{"header", {{"recipient", "tray"}}}, {"body", {{"command", "uilaunch"}, {"n", 1}}}};

    for (const bool browser : {true, false}) {
        SCOPED_TRACE(browser);
        // The flag is written on the main thread, where the handler runs too.
        agent.onMain([&] { app.traySettings().putString("open-in-browser", browser ? "1" : "0"); });
        // An activation clears the updates state: it shows whether the interface was asked for.
        app.productUpdateAvailable(true);
        // Lets the updates state take hold before it is checked and the launch message is sent.
        agent.settle();
        ASSERT_TRUE(app.iconStateSnapshot().flags & TrayIconState::UpdatesAvailable);
        // The log runs through both rounds, so the second round starts with one record already
        // there.
        const std::size_t before = log.count("debug [TRAY] onUiLaunch received: " + launch.dump(4));
        ASSERT_FALSE(plugin.send(launch.dump()));
        trayPluginsBarrier(plugin, log);
        EXPECT_EQ(log.count("debug [TRAY] onUiLaunch received: " + launch.dump(4)), before + 1) << log.text();
        // With the flag set the launch is only logged and the updates state stays; without it the
        // activation clears the state. The expected value is thus `browser` itself.
        EXPECT_EQ(static_cast<bool>(app.iconStateSnapshot().flags & TrayIconState::UpdatesAvailable), browser);
    }
}

TEST(TrayAgentPlugins, HelpArticleAddressesFromTheAccountSite) {
    test::HttpTestServer server;
    const std::string article = "/api/data-references/article/";
    // The answers differ in what can go wrong: KB-2 has a number for an id, KB-3 a good body under
    // status 404, KB-4 no JSON. The last two references hold characters with a meaning in
    // addresses. Unless the agent escapes them, `a/../b?x` would arrive as another path with a
    // query and miss its route.
    server.route(article + "KB-1", trayPluginsAnswer(200, R"({"docs_article_id":"A-77"})"));
    server.route(article + "KB-2", trayPluginsAnswer(200, R"({"docs_article_id":5})"));
    server.route(article + "KB-3", trayPluginsAnswer(404, R"({"docs_article_id":"A-3"})"));
    server.route(article + "KB-4", trayPluginsAnswer(200, "<html>"));
    server.route(article + "a/../b?x", trayPluginsAnswer(200, R"({"docs_article_id":"B 1"})"));
    server.route(article + "..", trayPluginsAnswer(200, R"({"docs_article_id":"up"})"));
    test::LogCapture log;
    TrayPluginsLaunches launches;
    TrayAgentHarness agent(server.url());
    const std::string kiosk = "https://kiosk.example";
    // Nothing needs to answer at this origin, because the recording launcher stands in for the
    // browser.
    agent.configuration().putString("serverorigin.kiosk", kiosk);
    agent.start();
    auto& app = agent.app();
    test::PluginServerTestClient plugin;
    trayPluginsConnect(plugin);
    const auto requestsTo = [&](const std::string& prefix) {
        std::vector<test::CapturedRequest> found;
        // The agent asks the same server for other things too, so only paths that begin with the
        // prefix are picked.
        for (const auto& r : server.requests())
            if (r.path.rfind(prefix, 0) == 0) found.push_back(r);
        return found;
    };
    const auto uiMessage = [](const json& command) {
        return json{{"header", {{"recipient", "ui"}}}, {"body", {{"command", command}}}}.dump();
    };

    // With the local flag off nothing happens at all.
    agent.onMain([&] { app.traySettings().putString("open-in-browser", "0"); });
    ASSERT_FALSE(plugin.send(uiMessage(json::array({{{"reference", "KB-1"}}}))));
    // Once the barrier is through, the message has been handled, so the empty lists mean refusal
    // and not delay.
    trayPluginsBarrier(plugin, log);
    EXPECT_TRUE(requestsTo(article).empty());
    EXPECT_TRUE(launches.targets().empty());

    agent.onMain([&] { app.traySettings().putString("open-in-browser", "1"); });
    struct Case {
        json command;
        std::string opened;   // after the kiosk origin
        std::string request;  // the decoded path asked for; empty: no request
    };
    // There are three outcomes. An id that was found is escaped and appended, so "B 1" ends as
    // `B%201`. A reference whose lookup fails gives `unknown-article-id`, after one request. A
    // command without a usable reference (missing, empty, not text, an empty array, or an object
    // in place of the array) gives `unknown` and asks the site nothing.
    const std::vector<Case> cases{
        {json::array({{{"reference", "KB-1"}}}), "/permalink/A-77", article + "KB-1"},
        {json::array({{{"reference", "KB-2"}}}), "/permalink/unknown-article-id", article + "KB-2"},
        {json::array({{{"reference", "KB-3"}}}), "/permalink/unknown-article-id", article + "KB-3"},
        {json::array({{{"reference", "KB-4"}}}), "/permalink/unknown-article-id", article + "KB-4"},
        {json::array({{{"reference", "a/../b?x"}}}), "/permalink/B%201", article + "a/../b?x"},
        {json::array({{{"reference", ".."}}}), "/permalink/up", article + ".."},
        {json::array({json::object()}), "/permalink/unknown", ""},
        {json::array({{{"reference", ""}}}), "/permalink/unknown", ""},
        {json::array({{{"reference", 7}}}), "/permalink/unknown", ""},
        {json::array(), "/permalink/unknown", ""},
        {json{{"reference", "KB-1"}}, "/permalink/unknown", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.dump());
        // Launches and requests pile up over the cases, so each case is judged by what it adds.
        const std::size_t launched = launches.targets().size();
        const std::size_t asked = requestsTo(article).size();
        ASSERT_FALSE(plugin.send(uiMessage(c.command)));
        ASSERT_TRUE(test::waitFor([&] { return launches.targets().size() == launched + 1; }));
        EXPECT_EQ(launches.targets().back(), kiosk + c.opened);
        // Read without waiting: the answer is needed to build the address, so the request came
        // before the launch.
        const auto requests = requestsTo(article);
        if (c.request.empty()) {
            EXPECT_EQ(requests.size(), asked);
        } else {
            ASSERT_EQ(requests.size(), asked + 1);
            EXPECT_EQ(requests.back().method, "GET");
            EXPECT_EQ(requests.back().path, c.request);
            // A "?" in the reference must have stayed part of the path.
            EXPECT_TRUE(requests.back().query.empty());
        }
    }

    // An account site that is down.
    const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind picks a free one and getsockname tells which. Closing the
    // socket then leaves a port where nobody listens, and connections to it are refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(closed);
    // Set while the agent runs; the lookup that follows has to use the new origin.
    agent.configuration().putString("serverorigin.account",
                                    "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    const std::size_t launched = launches.targets().size();
    // KB-1 had an id a moment ago, so the fallback page now comes from the failed connection
    // alone.
    ASSERT_FALSE(plugin.send(uiMessage(json::array({{{"reference", "KB-1"}}}))));
    ASSERT_TRUE(test::waitFor([&] { return launches.targets().size() == launched + 1; }));
    EXPECT_EQ(launches.targets().back(), kiosk + "/permalink/unknown-article-id");
    EXPECT_TRUE(log.contains("error [TRAY] Error getting article ID: ")) << log.text();
}

// The browser's start is waited for off the main thread: the program goes on while the opener runs.
TEST(TrayAgentPlugins, OpeningAHelpArticleLeavesTheMainThreadFree) {
    test::HttpTestServer server;
    std::mutex mutex;
    std::condition_variable changed;
    bool opening = false;
    bool release = false;
    // The launcher uses the locals above by reference; they are declared before the harness and so
    // outlive the agent.
    platform::setShellLauncher([&](const std::string&, const std::string&) -> platform::DWORD {
        std::unique_lock lock(mutex);
        opening = true;
        changed.notify_all();
        // Plays a slow browser start. The limit of 20 seconds lets the agent end even if the
        // release never comes.
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        return 0;
    });
    TrayAgentHarness agent(server.url());
    agent.start();
    auto& app = agent.app();
    test::PluginServerTestClient plugin;
    trayPluginsConnect(plugin);
    agent.onMain([&] { app.traySettings().putString("open-in-browser", "1"); });
    // An empty command opens the fallback page without a lookup, so the launcher is reached
    // without any request to the account site.
    const json message = {{"header", {{"recipient", "ui"}}}, {"body", {{"command", json::array()}}}};
    ASSERT_FALSE(plugin.send(message.dump()));
    {
        std::unique_lock lock(mutex);
        // From here on the opener is known to be running and held.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return opening; }));
    }
    // onMain blocks its caller, so it runs on a thread of its own and can be timed from here.
    auto onMain = std::async(std::launch::async, [&] { agent.onMain([] {}); });
    // Ten seconds is shorter than the opener's 20, so a main thread stuck behind the opener shows
    // up as false instead of getting through once the opener gives up.
    const bool ran = onMain.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    {
        std::lock_guard lock(mutex);
        // Released before the result is checked, so that a failure does not leave the opener
        // waiting.
        release = true;
        changed.notify_all();
    }
    EXPECT_TRUE(ran) << "the main thread waited for the opener";
    onMain.get();
    platform::setShellLauncher(nullptr);
}

// Reaches the application's plug-in server slot, to take the server away.
struct TrayPluginsServerSlot : TrayAgentAppWin {
    // Naming the member through a derived class is allowed even when it is protected. The result
    // is a plain pointer to member that works on the agent's application; no object of this struct
    // is ever made.
    static auto slot() { return &TrayPluginsServerSlot::pluginServer; }
};

TEST(TrayAgentPlugins, SendsCompactJsonToThePluginsAndRefusesWhatCannotBeSent) {
    test::LogCapture log;
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    agent.start();
    auto& app = agent.app();

    // Nobody connected: handed over all the same; the report says so.
    EXPECT_TRUE(app.sendMessageToPlugins(json{{"type", "asset_change"}}));
    EXPECT_TRUE(log.contains(
        "error [TRAY] Failed to send message to plugins: Could not send message to 0 of 0 connected BWCore plugins"));

    test::PluginServerTestClient plugin;
    trayPluginsConnect(plugin);
    // The client can be connected before the server has counted it, and a broadcast sent in
    // between could miss it.
    ASSERT_TRUE(test::waitFor([&] { return app.pluginServerForTest()->connectedCount() == 1; }));
    const json message = {{"type", "asset_change"}, {"data", {{"name", "Grün"}, {"list", {1, 2}}}}};
    // The library sorts object keys, so `data` precedes `type` and `list` precedes `name` although
    // they were written the other way round. The "ü" goes out as UTF-8 and is not escaped.
    const std::string compact = R"({"data":{"list":[1,2],"name":"Grün"},"type":"asset_change"})";
    // The package-update checker that the connection started broadcasts too: look for this one.
    const auto received = [&](const std::function<bool(const std::string&)>& match) {
        // Counts rather than finds, so that a message delivered twice fails the test.
        std::size_t n = 0;
        for (const auto& m : plugin.messages()) n += match(m) ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(app.sendMessageToPlugins(message));
    ASSERT_TRUE(test::waitFor([&] { return received([&](const std::string& m) { return m == compact; }) == 1; }));
    EXPECT_TRUE(test::waitFor([&] { return log.contains("debug [TRAY] Successfully sent message to plugins: Ok"); }));
    EXPECT_TRUE(log.contains("debug [TRAY] Attempting to send JSON message to plugins: " + compact));

    // The bytes 0xFF and 0xFE occur nowhere in UTF-8, so the library refuses to serialize the text
    // and there is nothing to send.
    EXPECT_FALSE(app.sendMessageToPlugins(json{{"name", std::string("\xff\xfe")}}));
    EXPECT_TRUE(log.contains("error [TRAY] Failed to serialize JSON message for plugins: "));
    // Larger than one frame may be.
    EXPECT_FALSE(app.sendMessageToPlugins(json{{"blob", std::string(17 * 1024 * 1024, 'b')}}));
    EXPECT_TRUE(log.contains("error [TRAY] Exception occurred while sending message to plugins: "));
    // Nothing of the refused messages went out (a later frame shows what arrived by then).
    EXPECT_TRUE(app.sendMessageToPlugins(json{{"type", "last"}}));
    ASSERT_TRUE(
        test::waitFor([&] { return received([](const std::string& m) { return m == R"({"type":"last"})"; }) == 1; }));
    // Frames to one client arrive in order, so with the last message here, an earlier one would be
    // here too.
    EXPECT_EQ(received([](const std::string& m) {
                  return m.find("blob") != std::string::npos || m.find('\xff') != std::string::npos;
              }),
              0u);

    // Without a plug-in server nothing is handed over.
    agent.onMain([&] {
        (app.*TrayPluginsServerSlot::slot()).reset();
        // The server is taken away and the message tried within one step on the main thread, so no
        // other step comes in between.
        EXPECT_FALSE(app.sendMessageToPlugins(json{{"type", "asset_change"}}));
    });
    EXPECT_TRUE(log.contains("warning [TRAY] Cannot send message to plugins: PluginServer is not initialized."));
}

// Every usage record line of the roller's folder.
std::vector<std::string> trayPluginsUsageLines(const fs::path& folder) {
    std::vector<std::string> lines;
    // Errors end the walk instead of throwing. The tests poll this while the folder may not exist
    // yet or is being cleared, and a missing folder simply has no lines.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().extension() != ".bwjson") continue;
        std::ifstream in(it->path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

std::size_t trayPluginsUsageCount(const fs::path& folder, const std::string& text) {
    std::size_t n = 0;
    // Counts lines, not occurrences: a line that holds the text twice counts once.
    for (const auto& line : trayPluginsUsageLines(folder)) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST(TrayAgentPlugins, TrayMessagesBecomeUsageRecordsWhileReportingIsOn) {
    test::LogCapture log;
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    // Asked for before the start, so the path is at hand when the test begins to poll.
    const fs::path usage = agent.configuration().getPath("usage.prefix");
    agent.start();
    auto& app = agent.app();
    // The stand-in refuses the account at start; the forced logout clears the usage data. Records
    // are looked for after it.
    ASSERT_TRUE(test::waitFor([&] { return log.contains("trace [TRAY] TrayAgentApp::cppAuthenticatedAccessDenied"); }));
    agent.settle();
    test::PluginServerTestClient plugin;
    trayPluginsConnect(plugin);
    // The number makes each record recognizable by its text. One digit each: a search for `"n":1`
    // would also find 12.
    const auto record = [](int n) {
        return json{{"header", {{"recipient", "tray"}}}, {"body", {{"command", "usage"}, {"n", n}}}}.dump();
    };

    ASSERT_FALSE(plugin.send(record(1)));
    ASSERT_TRUE(test::waitFor([&] { return trayPluginsUsageCount(usage, R"("n":1)") == 1; }));

    // The call returns the state that now holds: false here, true when reporting is switched on
    // again below.
    agent.onMain([&] { EXPECT_FALSE(app.setUsageReporting(false)); });
    EXPECT_FALSE(UsageReporting::isUsageReportingEnabled(agent.configuration()));
    ASSERT_FALSE(plugin.send(record(2)));
    // Record 2 has to be handled while reporting is still off, so the test waits before it
    // switches reporting back on.
    trayPluginsBarrier(plugin, log);

    agent.onMain([&] { EXPECT_TRUE(app.setUsageReporting(true)); });
    ASSERT_FALSE(plugin.send(record(3)));
    ASSERT_TRUE(test::waitFor([&] { return trayPluginsUsageCount(usage, R"("n":3)") == 1; }));
    // Record 3 was sent later and is already stored, so record 2 is not merely late.
    EXPECT_EQ(trayPluginsUsageCount(usage, R"("n":2)"), 0u);
    for (const auto& line : trayPluginsUsageLines(usage))
        EXPECT_EQ(line.find("asset_update_check"), std::string::npos) << line;
}

TEST(TrayAgentPlugins, ATrayMessageQueuedWhenReportingGoesOffIsNotRecorded) {
    test::LogCapture log;
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    const fs::path usage = agent.configuration().getPath("usage.prefix");
    agent.start();
    auto& app = agent.app();
    ASSERT_TRUE(test::waitFor([&] { return log.contains("trace [TRAY] TrayAgentApp::cppAuthenticatedAccessDenied"); }));
    agent.settle();
    test::PluginServerTestClient plugin;
    trayPluginsConnect(plugin);
    const std::string late = json{{"header", {{"recipient", "tray"}}}, {"body", {{"command", "late"}}}}.dump();

    // The server hands the record on while the main thread is busy; reporting goes off before the
    // main thread comes to it.
    agent.onMain([&] {
        // This runs on the main thread and holds it, so the record can only queue up behind the
        // step.
        ASSERT_FALSE(plugin.send(late));
        // Messages of one connection are handled in order: the next one's error record shows that
        // the record was handed on.
        ASSERT_FALSE(plugin.send("not json"));
        // The server writes this record from a thread of its own, so it appears although the main
        // thread is held here.
        ASSERT_TRUE(test::waitFor([&] { return log.contains("error [Plugin Tray Server] Exception: Invalid JSON"); }));
        EXPECT_FALSE(app.setUsageReporting(false));
    });
    // The barrier queues behind the late record; when it is through, that record has had its turn.
    trayPluginsBarrier(plugin, log);
    EXPECT_EQ(trayPluginsUsageCount(usage, R"("command":"late")"), 0u);
    // Stricter than the count: the late record must not even bring the folder back.
    EXPECT_FALSE(fs::exists(usage));
}

// `depth` levels in all: the message, its body and depth - 2 arrays around `inner`.
std::string trayPluginsDeep(std::size_t depth, const std::string& body, const std::string& inner = "1") {
    // With a depth of 4 and no `body` the message body is {"x":[[1]]}: two objects and two arrays.
    // `depth` must be at least 2, or the unsigned subtraction wraps round. `body` is empty or a
    // list of members that ends in a comma, because "x" follows it.
    return R"({"header":{"recipient":"tray"},"body":{)" + body + R"("x":)" + std::string(depth - 2, '[') + inner +
           std::string(depth - 2, ']') + "}}";
}

// Every handler copies, prints or records what it is given: whatever a plug-in sends, the program
// answers with a record of what it dropped or does its work, and goes on.
TEST(TrayAgentPlugins, TheProgramSurvivesEveryMessageAPluginCanSend) {
    test::LogCapture log;
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    const fs::path usage = agent.configuration().getPath("usage.prefix");
    agent.start();
    ASSERT_TRUE(test::waitFor([&] { return log.contains("trace [TRAY] TrayAgentApp::cppAuthenticatedAccessDenied"); }));
    agent.settle();
    test::PluginServerTestClient plugin;
    trayPluginsConnect(plugin);

    const std::string deep = "error [Plugin Tray Server] Exception: Invalid JSON, nested more than 64 levels deep";
    // This is also the beginning of `deep`, so a message that is too deep counts for both texts.
    // The loop compares counts from before and after each row for that reason.
    const std::string invalid = "error [Plugin Tray Server] Exception: Invalid JSON";
    // The rows probe both sides of the nesting limit: 100,000 levels are refused with a record,
    // exactly 64 are accepted, and the usage record of that depth is stored. An escaped NUL is
    // valid JSON and stays escaped in the record, while the raw byte is refused. That row is put
    // together from strings because a plain literal would end at the NUL.
    const struct {
        const char* label;
        std::string payload;
        std::string logged;  // a log line it leaves, or empty
        std::string usage;   // a usage record it leaves, or empty
    } rows[] = {
        {"a usage record 100,000 levels deep", trayPluginsDeep(100000, ""), deep, ""},
        {"a user-interface launch 100,000 levels deep", trayPluginsDeep(100000, R"("command":"uilaunch",)"), deep, ""},
        {"a navigation request 100,000 levels deep", trayPluginsDeep(100000, R"("type":"navigation_request",)"), deep,
         ""},
        {"a recipient 100,000 levels deep",
         R"({"header":{"recipient":)" + std::string(100000, '[') + R"("tray")" + std::string(100000, ']') + "}}", deep,
         ""},
        {"unbalanced brackets 100,000 deep", R"({"header":{"recipient":"tray"},"body":)" + std::string(100000, '['),
         deep, ""},
        {"a usage record at the limit", trayPluginsDeep(64, R"("n":"limit",)"), "", R"("n":"limit")"},
        {"a user-interface launch at the limit", trayPluginsDeep(64, R"("command":"uilaunch",)"), "", ""},
        {"an escaped NUL", R"({"header":{"recipient":"tray"},"body":{"n":"nul\u0000inside"}})", "",
         R"("n":"nul\u0000inside")"},
        {"a raw NUL", std::string(R"({"header":{"recipient":"tray"},"body":{"n":"a)") + '\0' + R"("}})", invalid, ""},
        {"a lone surrogate", R"({"header":{"recipient":"tray"},"body":{"n":"\ud800"}})", invalid, ""},
        {"bytes that are not UTF-8", std::string(R"({"header":{"recipient":"tray"},"body":{"n":")") + "\xff\xfe\"}}",
         invalid, ""},
        {"a navigation request of the wrong shape",
         R"({"header":{"recipient":"tray"},"body":{"type":"navigation_request","hostInstanceId":[[["x"]]],)"
         R"("targetPage":{"a":[1]}}})",
         "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::size_t before = row.logged.empty() ? 0 : log.count(row.logged);
        // All rows share one connection, so each row also shows that the one before did not cost
        // the plug-in its connection.
        ASSERT_FALSE(plugin.send(row.payload));
        // The barrier must get through after every row: a main thread that had crashed or hung on
        // the message would not answer.
        trayPluginsBarrier(plugin, log);
        if (!row.logged.empty()) EXPECT_EQ(log.count(row.logged), before + 1) << log.text();
        // Polled, as the record may reach its file after the barrier is through.
        if (!row.usage.empty())
            EXPECT_TRUE(test::waitFor([&] { return trayPluginsUsageCount(usage, row.usage) == 1; }));
    }
    // Still at work for the next plug-in.
    test::PluginServerTestClient next;
    // The first plug-in is still connected, so the server has to accept another one beside it.
    trayPluginsConnect(next);
    ASSERT_FALSE(next.send(R"({"header":{"recipient":"tray"},"body":{"n":"after"}})"));
    EXPECT_TRUE(test::waitFor([&] { return trayPluginsUsageCount(usage, R"("n":"after")") == 1; }));
}

TEST(TrayAgentPlugins, TheProgramGoesOnWhenThePluginPipeIsTaken) {
    test::LogCapture log;
    test::HttpTestServer server;
    // A live listener of the same user holds the name.
    PluginServer other;
    // Must succeed before the agent starts, so that the agent is the one to find the name taken.
    // Being declared before the harness, this server also keeps the name until the agent has
    // ended.
    ASSERT_FALSE(other.startListening());
    TrayAgentHarness agent(server.url());
    agent.start();
    // The failure is reported from the server's own thread, so the test waits for it before it
    // goes on.
    ASSERT_TRUE(test::waitFor([&] { return log.contains("error [Plugin Tray Server] Cannot start listening: "); }));
    // The application still has its server object though it does not listen, so the message is
    // taken as usual and reaches nobody.
    agent.onMain([&] { EXPECT_TRUE(agent.app().sendMessageToPlugins(json{{"type", "asset_change"}})); });
    EXPECT_TRUE(log.contains(
        "error [TRAY] Failed to send message to plugins: Could not send message to 0 of 0 connected BWCore plugins"));
    // The agent still runs.
    agent.settle();
}

}  // namespace
}  // namespace bw::bm::tray_agent
