// The plug-in server on its own: real pipe clients in this process and in child processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BrindleManagerNext/BrindleManager/PluginServer.h"
#include "PluginServerTestClient.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bm::tray_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One callback as it ran: `callback` is the label the recorder was installed under, and `value` is
// the JSON the server handed over, which is a whole message for the routing callbacks and a number
// for "connected" and "disconnected".
struct PluginRoutedCall {
    std::string callback;
    json value;
};

// A server whose callbacks record what reaches them.
class RecordingPluginServer {
public:
    // Callbacks that are not named here stay unset, and tests rely on that to see what the server
    // does without a handler. The recorders capture `this`, so this object has to stay where it is
    // while the server may call them.
    explicit RecordingPluginServer(const std::vector<std::string>& names) {
        for (const auto& name : names) install(name, [this, name](json value) { record(name, std::move(value)); });
    }

    // Finds the setter by its label through a table of member function pointers. An unknown label
    // makes at() throw std::out_of_range, so a misspelt name fails the test instead of leaving a
    // callback unset. Tests also call this directly to put in a handler of their own, which then
    // leaves no entry in `calls`.
    void install(const std::string& name, PluginServer::Callback callback) {
        using Setter = void (PluginServer::*)(PluginServer::Callback);
        static const std::map<std::string, Setter> setters{{"uilaunch", &PluginServer::setUiLaunchCallback},
                                                           {"uishutdown", &PluginServer::setUiShutdownCallback},
                                                           {"ui", &PluginServer::setUiMessageCallback},
                                                           {"navigation", &PluginServer::setNavigationRequestCallback},
                                                           {"connected", &PluginServer::setConnectedCallback},
                                                           {"disconnected", &PluginServer::setDisconnectedCallback},
                                                           {"asset_update", &PluginServer::setAssetUpdateCheckCallback},
                                                           {"tray", &PluginServer::setTrayMessageCallback}};
        (server.*setters.at(name))(std::move(callback));
    }

    // Appends under the lock, because callbacks and the waiting test may be on different threads.
    // The list is not cleared between messages, so its order is the order of arrival over the
    // whole test.
    void record(const std::string& name, json value) {
        std::lock_guard lock(mutex);
        calls.push_back({name, std::move(value)});
        changed.notify_all();
    }
    // The condition is tested before the first sleep, so calls that came in earlier count too. It
    // runs with `mutex` held: calling snapshot() or countOf() from inside it would lock the same
    // mutex again. False means 30 seconds passed without a match.
    bool waitUntil(const std::function<bool(const std::vector<PluginRoutedCall>&)>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return condition(calls); });
    }
    // Returns a copy, so a test can index and trim it without holding the lock while further
    // callbacks append.
    std::vector<PluginRoutedCall> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Counts what has arrived up to now. To show that something did not happen, first wait for an
    // event that comes after it, such as a sentinel.
    std::size_t countOf(const std::string& name) {
        std::size_t n = 0;
        for (const auto& call : snapshot()) n += call.callback == name ? 1 : 0;
        return n;
    }

    PluginServer server;

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PluginRoutedCall> calls;
};

// A message for the "ui" callback with neither a command nor a type, so no other route claims it.
// Sent on the same connection right after the message under test, it marks the point where that
// message has been dealt with, which is how a dropped message can be observed without a fixed
// delay.
json pluginSentinel(int seq) { return {{"header", {{"recipient", "ui"}}}, {"body", {{"seq", seq}}}}; }

// The shape is checked before the lookup because value() throws on anything but an object, and
// operator[] on a const json needs the key to exist. A body without "seq" yields -1, which matches
// no sentinel, since the tests number them from 0 upwards.
bool isPluginSentinel(const PluginRoutedCall& call, int seq) {
    return call.callback == "ui" && call.value.is_object() && call.value.contains("body") &&
           call.value["body"].is_object() && call.value["body"].value("seq", -1) == seq;
}

// Sends the payloads one by one over a single connection, with a numbered sentinel behind each.
// Since the recorded calls and the log keep growing, each case compares against the counts taken
// just before it.
TEST(PluginServer, RoutesEachMessageToOneCallbackAndLogsWhatItDrops) {
    struct Case {
        std::string payload;
        std::string callback;  // empty: none
        std::string record;    // the error record, empty: none
        bool stderrLine;       // a predicate met a member of the wrong type
    };
    // The rows also fix the order of precedence. An asset update check or a navigation request is
    // routed even when the recipient is "TRAY" or "ui", while "uilaunch" needs exactly "tray".
    // With both a type of "asset_update_check" and the command "uishutdown", the type wins. An
    // unknown command for the tray falls through to the general tray callback.
    const std::vector<Case> cases{
        {R"({"header":{"recipient":"tray"},"body":{"command":"uilaunch"}})", "uilaunch", "", false},
        {R"({"header":{"recipient":"ui"},"body":{"command":"uilaunch"}})", "ui", "", false},
        {R"({"header":{"recipient":"TRAY"},"body":{"command":"uilaunch"}})", "", "", false},
        {R"({"header":{"recipient":"tray"},"body":{"command":"uishutdown"}})", "uishutdown", "", false},
        {R"({"header":{"recipient":"tray"},"body":{"type":"navigation_request"}})", "navigation", "", false},
        {R"({"header":{"recipient":"ui"},"body":{"type":"navigation_request"}})", "navigation", "", false},
        {R"({"header":{"recipient":"tray"},"body":{"type":"asset_update_check","command":"uishutdown"}})",
         "asset_update", "", false},
        {R"({"header":{"recipient":"tray"},"body":{"command":"asset_update_check"}})", "asset_update", "", false},
        {R"({"header":{"recipient":"TRAY"},"body":{"type":"asset_update_check"}})", "asset_update", "", false},
        {R"({"header":{"recipient":"Tray"},"body":{"type":"navigation_request"}})", "navigation", "", false},
        {R"({"header":{"recipient":"tray"},"body":{"command":"report","n":1}})", "tray", "", false},
        {R"({"header":{"recipient":"tray"},"body":{"type":5}})", "tray", "", false},
        {R"({"header":{"recipient":"tray"},"body":"text"})", "tray", "", true},
        {R"({"header":{"recipient":["tray"]},"body":{"command":"uilaunch"}})", "", "", true},
        {R"({"header":{"recipient":["tray"]},"body":{"type":"navigation_request"}})", "navigation", "", true},
        {R"({"recipient":"tray","body":{"type":"navigation_request"}})", "navigation", "", false},
        {R"({"recipient":"tray","body":{"command":"asset_update_check"}})", "asset_update", "", false},
        {R"({"recipient":"tray"})", "", "", false},
        {R"({"header":{"to":"tray"}})", "", "Invalid JSON, no recipient in header", false},
        {R"([{"recipient":"tray"}])", "", "Invalid JSON, recipient missing.", false},
        {R"({"header":{"recipient":"nobody"}})", "", "Recipient not recognised", false},
        {"uilaunch to the tray", "", "Invalid JSON", false},
    };
    test::LogCapture log;
    // The connection's own callbacks would race with the first message.
    RecordingPluginServer recording({"uilaunch", "uishutdown", "ui", "navigation", "asset_update", "tray"});
    ASSERT_FALSE(recording.server.startListening());
    test::PluginServerTestClient plugin;
    ASSERT_FALSE(plugin.connect());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.payload);
        const int seq = static_cast<int>(i);
        // Case 0 starts at 0 and adds its own call and a sentinel, so case 1 starts at 2 and case
        // 2 at 4. Case 2 is dropped and adds the sentinel alone, which gives 5 entries; without
        // the sentinel 4 remain, and nothing lies past the offset.
        const std::size_t callsBefore = recording.snapshot().size();
        const std::size_t recordsBefore = log.count("[Plugin Tray Server] Exception: ");
        testing::internal::CaptureStderr();
        ASSERT_FALSE(plugin.send(c.payload));
        ASSERT_FALSE(plugin.send(pluginSentinel(seq).dump()));
        // The result is kept and asserted after the capture of stderr has ended, so that a timeout
        // does not leave the test with stderr still redirected.
        const bool arrived = recording.waitUntil([&](const std::vector<PluginRoutedCall>& calls) {
            // Looking at the last call is enough, as nothing is sent after the sentinel until this
            // wait is over. A payload that itself goes to "ui", as in case 1, has no "seq" and
            // does not end the wait early.
            return !calls.empty() && isPluginSentinel(calls.back(), seq);
        });
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(arrived);

        auto calls = recording.snapshot();
        calls.pop_back();  // the sentinel
        // Skips the calls of the earlier cases, sentinels included.
        const std::vector<PluginRoutedCall> routed(calls.begin() + static_cast<std::ptrdiff_t>(callsBefore),
                                                   calls.end());
        if (c.callback.empty()) {
            // The streamed part is evaluated when the expectation fails, so front() is not reached
            // on an empty vector.
            EXPECT_TRUE(routed.empty()) << routed.front().callback;
        } else {
            // This has to be an ASSERT because the next lines read routed[0].
            ASSERT_EQ(routed.size(), 1u);
            EXPECT_EQ(routed[0].callback, c.callback);
            // The callback receives the whole document, header included, and not just the body.
            EXPECT_EQ(routed[0].value, json::parse(c.payload));
        }
        // The prefix is common to all the error records, so the difference also catches an
        // unexpected record with some other text.
        const std::size_t records = log.count("[Plugin Tray Server] Exception: ") - recordsBefore;
        if (c.record.empty()) {
            EXPECT_EQ(records, 0u);
        } else {
            EXPECT_EQ(records, 1u);
            EXPECT_TRUE(log.contains("error [Plugin Tray Server] Exception: " + c.record));
        }
        // A member of the wrong type is reported on stderr, apart from the log, and does not by
        // itself stop the routing: a body of "text" prints the line and still reaches the tray
        // callback.
        EXPECT_EQ(err.find("Exception: ") != std::string::npos, c.stderrLine) << err;
    }
}

// Three messages go ahead of the sentinel on one connection: one whose handler throws, one without
// a handler and one that is delivered. That the last two calls arrive shows that neither of the
// others ended the connection.
TEST(PluginServer, AThrowingCallbackIsLoggedAndAnUnsetOneDrops) {
    test::LogCapture log;
    // No uilaunch callback: such a message is dropped, not handed to the tray callback.
    RecordingPluginServer recording({"ui", "tray"});
    // This handler replaces the recorder, so "uishutdown" shows up in the log and not in the
    // recorded calls.
    recording.install("uishutdown", [](json) { throw std::runtime_error("the handler failed"); });
    ASSERT_FALSE(recording.server.startListening());
    test::PluginServerTestClient plugin;
    ASSERT_FALSE(plugin.connect());

    ASSERT_FALSE(plugin.send(R"({"header":{"recipient":"tray"},"body":{"command":"uishutdown"}})"));
    ASSERT_FALSE(plugin.send(R"({"header":{"recipient":"tray"},"body":{"command":"uilaunch"}})"));
    ASSERT_FALSE(plugin.send(R"({"header":{"recipient":"tray"},"body":{"command":"usage"}})"));
    ASSERT_FALSE(plugin.send(pluginSentinel(1).dump()));
    ASSERT_TRUE(recording.waitUntil([](const std::vector<PluginRoutedCall>& calls) {
        return !calls.empty() && isPluginSentinel(calls.back(), 1);
    }));
    const auto calls = recording.snapshot();
    // The two are the "usage" message and the sentinel. A third entry would mean that the unset
    // "uilaunch" had fallen through to the tray callback.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].callback, "tray");
    EXPECT_EQ(calls[0].value["body"]["command"], "usage");
    EXPECT_EQ(log.count("error [Plugin Tray Server] Exception: the handler failed"), 1u);

    // Cleared, the tray callback gets nothing more; the connection still routes.
    recording.server.clearTrayMessageCallback();
    ASSERT_FALSE(plugin.send(R"({"header":{"recipient":"tray"},"body":{"command":"usage"}})"));
    ASSERT_FALSE(plugin.send(pluginSentinel(2).dump()));
    ASSERT_TRUE(recording.waitUntil([](const std::vector<PluginRoutedCall>& calls) {
        return !calls.empty() && isPluginSentinel(calls.back(), 2);
    }));
    // The one call dates from before the callback was cleared. Sentinel 2 was sent after the
    // second "usage", so by now that message has been handled and dropped.
    EXPECT_EQ(recording.countOf("tray"), 1u);
}

// Follows two plug-ins through connecting and leaving: "connected" comes once for each of them,
// "disconnected" once the last one has gone.
TEST(PluginServer, ReportsEveryConnectionAndOnlyTheLastDisconnection) {
    RecordingPluginServer recording({"connected", "disconnected"});
    ASSERT_FALSE(recording.server.startListening());
    // Held by pointer so that each connection can be ended at a chosen moment with reset().
    auto first = std::make_unique<test::PluginServerTestClient>();
    auto second = std::make_unique<test::PluginServerTestClient>();
    ASSERT_FALSE(first->connect());
    // Waiting here before the second connect fixes the order, so calls[0] belongs to `first` and
    // calls[1] to `second`.
    ASSERT_TRUE(recording.waitUntil([](const auto& calls) { return calls.size() == 1; }));
    ASSERT_FALSE(second->connect());
    ASSERT_TRUE(recording.waitUntil([](const auto& calls) { return calls.size() == 2; }));
    auto calls = recording.snapshot();
    // The number types are asserted first because get<std::int64_t>() below throws on a value that
    // is not a number.
    ASSERT_TRUE(calls[0].value.is_number_integer() && calls[1].value.is_number_integer());
    EXPECT_GT(calls[0].value.get<std::int64_t>(), 0);
    EXPECT_NE(calls[0].value, calls[1].value);

    first.reset();
    // The first departure triggers no callback that could be awaited, so the server's own count is
    // polled. It has to reach 1 before the absence of "disconnected" means anything.
    ASSERT_TRUE(test::waitFor([&] { return recording.server.connectedCount() == 1; }));
    EXPECT_EQ(recording.countOf("disconnected"), 0u);

    second.reset();
    ASSERT_TRUE(recording.waitUntil([](const auto& calls) { return calls.size() == 3; }));
    calls = recording.snapshot();
    EXPECT_EQ(calls[2].callback, "disconnected");
    // The last departure carries 0, not the number of the connection that ended.
    EXPECT_EQ(calls[2].value, json(0));
}

// One completion of sendMessage, awaited.
struct PluginSendResult {
    // The promise and the counter are shared with the completion, so a completion that runs after
    // a timed-out wait, or after this object is gone, still finds them alive.
    std::shared_ptr<std::promise<std::pair<bool, std::string>>> promise =
        std::make_shared<std::promise<std::pair<bool, std::string>>>();
    // Initialised from `promise`, so it must stay declared after it.
    std::future<std::pair<bool, std::string>> future = promise->get_future();
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    // The first call fulfils the promise and later ones just raise the counter: a second set_value
    // would throw inside the server's callback.
    PluginServer::Completion completion() {
        return [p = promise, n = calls](bool ok, const std::string& report) {
            if (n->fetch_add(1) == 0) p->set_value({ok, report});
        };
    }
    // To be called once per object, since get() leaves the future without a state. An empty
    // optional means that no completion came within 30 seconds.
    std::optional<std::pair<bool, std::string>> wait() {
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
};

TEST(PluginServer, BroadcastsToEveryPluginAndReportsTheFailedWrites) {
    const std::pair<bool, std::string> none{false, "Could not send message to 0 of 0 connected BWCore plugins"};
    RecordingPluginServer recording({"connected"});
    // Without any plug-in even the empty text completes with the "0 of 0" report. The refusal of
    // empty messages further down shows once plug-ins are connected.
    for (const std::string text : {"hello", ""}) {
        PluginSendResult result;
        recording.server.sendMessage(text, result.completion());
        // At once, on this thread, before anything listens.
        ASSERT_EQ(result.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(result.future.get(), none);
    }

    ASSERT_FALSE(recording.server.startListening());
    test::PluginServerTestClient first;
    test::PluginServerTestClient second;
    ASSERT_FALSE(first.connect());
    ASSERT_FALSE(second.connect());
    // Both must be known to the server before the broadcast, or it could go to one plug-in and
    // still report success.
    ASSERT_TRUE(recording.waitUntil([](const auto& calls) { return calls.size() == 2; }));

    PluginSendResult empty;
    EXPECT_EQ(test::failureOf([&] { recording.server.sendMessage("", empty.completion()); }),
              "Zero length messages are not allowed");
    PluginSendResult both;
    recording.server.sendMessage(R"({"type":"asset_change"})", both.completion());
    EXPECT_EQ(both.wait(), std::make_optional(std::make_pair(true, std::string("Ok"))));
    ASSERT_TRUE(first.waitForMessages(1));
    ASSERT_TRUE(second.waitForMessages(1));
    EXPECT_EQ(first.messages(), std::vector<std::string>{R"({"type":"asset_change"})"});
    EXPECT_EQ(second.messages(), std::vector<std::string>{R"({"type":"asset_change"})"});
    // Checked last, so that a completion of the refused message would have had the whole broadcast
    // to turn up. Refusing by exception means the completion is not called at all.
    EXPECT_EQ(*empty.calls, 0);
}

// One plug-in reads and the other does not, so the same broadcast succeeds for one and hangs for
// the other until that child is killed. The report waits for both outcomes and then counts one
// failure of two.
TEST(PluginServer, APluginKilledDuringALargeWriteCountsAsOneFailure) {
    RecordingPluginServer recording({"connected"});
    ASSERT_FALSE(recording.server.startListening());
    const fs::path reader = test::makeTempDir("reader");
    const fs::path stuck = test::makeTempDir("stuck");
    auto readerChild = test::spawnPluginChild(reader, {"--read", "1"});
    auto stuckChild = test::spawnPluginChild(stuck, {"--no-read"});
    ASSERT_TRUE(recording.waitUntil([](const auto& calls) { return calls.size() == 2; }));

    // Far more than a socket buffer: the write to the plug-in that never reads cannot finish.
    const std::string large(8 * 1024 * 1024, 'x');
    PluginSendResult result;
    test::LogCapture log;
    recording.server.sendMessage(large, result.completion());
    // The reader gets its complete copy while the other write is still stuck, so one plug-in that
    // does not read does not hold up the rest. The kill must come after this, or the test would no
    // longer show it.
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(reader / "received"); }));
    ::kill(stuckChild.pid, SIGKILL);
    const auto report = result.wait();
    // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(test::waitChild(stuckChild), 128 + SIGKILL);
    // The reader exits after writing its file, so once it has been waited for, `received` is
    // complete and can be compared below. The wait above saw just that the file existed.
    EXPECT_EQ(test::waitChild(readerChild), 0);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, std::make_pair(false, std::string("Could not send message to 1 of 2 connected BWCore plugins")));
    EXPECT_EQ(log.count("warning [TRAY] A write to a plug-in failed: "), 1u) << log.text();
    EXPECT_EQ(test::readFile(reader / "received"), large + "\n");
}

// The child stays alive and connected but has shut its socket for reading, so the server still
// counts it and then fails to write: "1 of 1". Without protection from SIGPIPE that write would
// end the test program itself.
TEST(PluginServer, AWriteToAPluginThatStoppedReadingFailsWithoutEndingTheProgram) {
    RecordingPluginServer recording({"connected"});
    ASSERT_FALSE(recording.server.startListening());
    const fs::path folder = test::makeTempDir("shut");
    auto child = test::spawnPluginChild(folder, {"--shut-read"});
    ASSERT_TRUE(recording.waitUntil([](const auto& calls) { return calls.size() == 1; }));
    // The "connected" callback may come before the child has shut its socket. The child writes
    // this file after the shutdown, so from here on a write is sure to meet the closed side.
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(folder / "connected"); }));
    PluginSendResult result;
    test::LogCapture log;
    recording.server.sendMessage("anyone?", result.completion());
    const auto report = result.wait();
    EXPECT_EQ(report, std::make_optional(std::make_pair(
                          false, std::string("Could not send message to 1 of 1 connected BWCore plugins"))));
    EXPECT_TRUE(log.contains("warning [TRAY] A write to a plug-in failed: ")) << log.text();
    EXPECT_TRUE(log.contains("broken pipe")) << log.text();
    ::kill(child.pid, SIGKILL);
    // The child sleeps until it is killed, so this is its normal end.
    EXPECT_EQ(test::waitChild(child), 128 + SIGKILL);
}

// Here the plug-in is there before the server: the child waits on a named event and connects once
// the event is set. The second half lets another server try the same name while the first still
// listens.
TEST(PluginServer, ListeningReleasesAWaitingPluginAndAFailureIsLogged) {
    test::LogCapture log;
    const fs::path folder = test::makeTempDir("waiter");
    auto waiter = test::spawnPluginChild(folder, {"--wait-event", "--read", "1"});
    // The child writes this file after creating the event, so the server starts while somebody is
    // already waiting.
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(folder / "waiting"); }));

    RecordingPluginServer recording({"connected"});
    recording.server.start();
    ASSERT_TRUE(recording.waitUntil([](const auto& calls) { return calls.size() == 1; }));
    PluginSendResult sent;
    recording.server.sendMessage("welcome", sent.completion());
    EXPECT_EQ(sent.wait(), std::make_optional(std::make_pair(true, std::string("Ok"))));
    // Exit code 0 covers the whole path: released by the event, connected and one frame received.
    // A child that was not released within its time would return 3.
    EXPECT_EQ(test::waitChild(waiter), 0);
    EXPECT_EQ(test::readFile(folder / "received"), "welcome\n");

    // A second server of the same user finds the name taken by a live listener.
    PluginServer second;
    const std::error_code error = second.startListening();
    ASSERT_TRUE(error);
    EXPECT_TRUE(log.contains("error [Plugin Tray Server] Cannot start listening: " + error.message()));
    PluginSendResult none;
    // A server that could not listen still completes a send, with the report for no plug-ins.
    second.sendMessage("anyone?", none.completion());
    EXPECT_EQ(none.wait(), std::make_optional(std::make_pair(
                               false, std::string("Could not send message to 0 of 0 connected BWCore plugins"))));
}

TEST(PluginServer, TeardownStopsDeliveryAndLeavesOtherServersReporting) {
    // Both counters are declared outside the block because the callbacks hold references to them
    // and the checks compare them after the server is gone.
    std::atomic<int> delivered{0};
    std::atomic<int> disconnections{0};
    {
        auto server = std::make_unique<PluginServer>();
        server->setTrayMessageCallback([&](json) { ++delivered; });
        server->setDisconnectedCallback([&](json) { ++disconnections; });
        ASSERT_FALSE(server->startListening());
        std::vector<std::unique_ptr<test::PluginServerTestClient>> plugins;
        for (int i = 0; i < 2; ++i) {
            plugins.push_back(std::make_unique<test::PluginServerTestClient>());
            ASSERT_FALSE(plugins.back()->connect());
        }
        // Both keep sending while the server goes.
        std::atomic<bool> stop{false};
        std::vector<std::thread> senders;
        for (auto& plugin : plugins)
            senders.emplace_back([&stop, p = plugin.get()] {
                // Ends on the flag or on the first failed send, whichever comes first; once the
                // server is gone the sends are expected to fail.
                while (!stop)
                    if (p->send(R"({"header":{"recipient":"tray"},"body":{"command":"usage"}})")) break;
            });
        // Makes sure that messages are flowing when the server is destroyed; on an idle server the
        // test would show little.
        ASSERT_TRUE(test::waitFor([&] { return delivered > 50; }));
        server.reset();
        // Read after the destructor has returned. The senders go on until they are stopped and
        // joined, so an equal count afterwards shows that no callback ran past the teardown.
        const int afterTeardown = delivered;
        stop = true;
        for (auto& t : senders) t.join();
        for (auto& plugin : plugins) EXPECT_TRUE(plugin->waitForDisconnection());
        EXPECT_EQ(delivered, afterTeardown);
        // Both connections end through the teardown, and this is not reported as a disconnection.
        // The clients notice it on their own side.
        EXPECT_EQ(disconnections, 0);
    }
    // A later server in the same process is not silenced by the end of the first.
    RecordingPluginServer later({"connected", "disconnected"});
    ASSERT_FALSE(later.server.startListening());
    {
        // The inner scope ends this connection while `later` is still listening, which makes it a
        // departure that has to be reported.
        test::PluginServerTestClient plugin;
        ASSERT_FALSE(plugin.connect());
        ASSERT_TRUE(later.waitUntil([](const auto& calls) { return calls.size() == 1; }));
    }
    ASSERT_TRUE(later.waitUntil([](const auto& calls) { return calls.size() == 2; }));
    EXPECT_EQ(later.snapshot()[1].callback, "disconnected");
}

}  // namespace
}  // namespace bw::bm::tray_agent
