// The exported interface of the core program on the running agent: the registry against the one
// member list, the conversion of a page's transaction, the shared wait of cppAuthenticated, and
// the page's log records, package events and test members.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "WebPageFixture.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/auth/Auth.h"
#include "bmcore/auth/securestore/SecureStore.h"
#include "common/UiFriendlyException.h"
#include "jcpp/BridgeMembers.h"
#include "jcpp/CppExportedObject.h"
#include "jcpp/JCppServer.h"
#include "platform/Shell.h"
#include "support/TestSupport.h"

namespace bw::bm::tray_agent {

// Sees what a conversion hands to the scheduling of the job, and schedules nothing.
class TransactionRecordingImpl : public WebInterfaceImpl2 {
public:
    // Keeps what one call of conductTransaction was given. Of the steps only the number is kept;
    // their contents are compared through readTransactionSteps instead.
    struct Handed {
        std::size_t steps = 0;
        std::string productId;
        nlohmann::json hostInstances;
        std::uint32_t phaseCount = 0;
    };
    // Gains one entry per conductTransaction call, so an empty list proves that the conversion
    // threw before it reached the scheduling, and a size of one that a request was handed over
    // just once.
    std::vector<Handed> handed;

private:
    // Takes the place of the virtual that runTransaction ends in. The future it returns is already
    // fulfilled, so a caller's get() does not block, and its completion carries success without a
    // job ever having run.
    boost::future<entities::TransactionCompletion> conductTransaction(std::vector<ActionConductor::Step> steps,
                                                                      const std::string& productId,
                                                                      const nlohmann::json& hostInstances,
                                                                      std::uint32_t phaseCount) override {
        handed.push_back({steps.size(), productId, hostInstances, phaseCount});
        return boost::make_ready_future(entities::TransactionCompletion{productId, {}, "", true});
    }
};

}  // namespace bw::bm::tray_agent

namespace bw::test {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using MembersImpl = bm::tray_agent::WebInterfaceImpl2;

class WebInterfaceMembers : public WebPageTest {};

// Checks the registry twice: first by itself, comparing the registered names with the member list,
// then over the running agent, where a name used under the wrong kind must be refused.
TEST_F(WebInterfaceMembers, TheRegistryHoldsTheListsMembersUnderTheirKinds) {
    // The weak pointer to the server is empty: registering the members and reading their names
    // needs no running bridge.
    bm::jmeta::CppExportedObject<bm::tray_agent::WebInterfaceMain2> exports(std::weak_ptr<bm::jcpp::ServerCore>(),
                                                                            std::make_shared<MembersImpl>());
    bm::jcpp::JCppTraits<bm::tray_agent::WebInterfaceMain2>::registerExports(exports);
    std::vector<std::string> methods;
    std::vector<std::string> notifications;
    for (const auto& member : bm::jcpp::kWebInterfaceMainMembers)
        (member.kind == bm::jcpp::MemberKind::method ? methods : notifications).emplace_back(member.name);
    // Vectors compare element by element, so both lists are brought into alphabetical order, which
    // is the order the registry's names must come in.
    std::sort(methods.begin(), methods.end());
    std::sort(notifications.begin(), notifications.end());
    // The counts are pinned beside the names: a member that is added or dropped fails here even
    // when list and registry still agree, and the number has to be changed on purpose.
    EXPECT_EQ(methods.size(), 46u);
    EXPECT_EQ(notifications.size(), 10u);
    EXPECT_EQ(exports.methodNames(), methods);
    EXPECT_EQ(exports.notificationNames(), notifications);

    startAgent();
    // A notification is no method, a method no notification.
    EXPECT_EQ(failureText(call("log", json::array({2, "x"}))), "Exported method not found: log");
    // Three notifications, two of which must fail: the first names a method, the second is well
    // formed, and the third passes a string where a boolean is due. Hence the count of two
    // warnings further down.
    notify("getAppURL", json::array());
    notify("emitProductsUpdatesAvailable", json::array({true}));
    notify("emitProductsUpdatesAvailable", json::array({"yes"}));
    // A notification gets no reply to wait for, so the log may be read only after the main thread
    // has worked off what was sent.
    drainMain();
    const std::string line = "warning [bridge] An error occurred while processing a JS -> C++ notification: ";
    EXPECT_EQ(log.count(line + "Exported notification not found: getAppURL"), 1u) << log.text();
    EXPECT_TRUE(log.contains("type must be boolean, but is string"));
    EXPECT_EQ(log.count(line), 2u) << log.text();
    // Members without parameters take any arguments.
    EXPECT_EQ(result("getServerPollingInterval", json::array({1, "two", nullptr})), 100000);
}

// What a good conversion must give: each step's kind, product instance, hosts and options.
struct PlannedStepRow {
    // True for Install alone. Remove and Forget both give false, and a Forget is told apart only
    // by the entry "verb" in its options.
    bool install;
    std::string instance;
    // In the order of the request, with repeated ids kept: "host.27" given twice stays twice. A
    // request whose hosts are null gives an empty list.
    std::vector<std::string> hosts;
    // Compared as a whole map, so an unexpected option fails too. A "mode" given on an install
    // must not show up here.
    std::map<std::string, std::string> options;
};

// Sends each row through runTransaction on the recording class. Refused rows must leave no trace
// in the recorder or the log; good rows are converted a second time with readTransactionSteps, to
// look at the single steps.
TEST(WebInterfaceTransactionConversion, StepsAreConvertedOrRefusedBeforeAnythingIsLoggedOrScheduled) {
    LogCapture log;
    const auto j = [](const char* text) { return json::parse(text); };
    const json hosts = j(R"(["host.26", "host.27"])");
    const std::vector<std::string> both = {"host.26", "host.27"};
    struct Row {
        const char* what;
        json hostInstances;
        json steps;
        const char* error;  // a part of what() for a refused request, "" for a good one
        std::vector<PlannedStepRow> planned;
        // An install counts two phases, a removal or a forget one. Install, Remove, Forget and
        // Forget thus give 2 + 1 + 1 + 1 = 5, and a request without steps gives 0. Refused rows
        // hold 0 too, but it is not compared.
        std::uint32_t phases;
    };
    // The refused rows come first. One bad step refuses the whole request, even behind two good
    // ones. The single step object fails because its values are walked as if they were steps, and
    // the first is a string. An object of steps is walked in key order, so "a" comes before "b"
    // whatever the text's order. A mode that is a number is refused on a removal but ignored on an
    // install.
    const std::vector<Row> rows = {
        {"lower-case install", hosts, j(R"([{"action": "install", "productInstanceId": "p1"}])"), "install", {}, 0},
        {"action a number",
         hosts,
         j(R"([{"action": 5, "productInstanceId": "p1"}])"),
         "[json.exception.type_error.302] type must be string, but is number",
         {},
         0},
        {"bad third step",
         hosts,
         j(R"([{"action": "Install", "productInstanceId": "p1"}, {"action": "Remove", "productInstanceId": "p2"},
               {"action": "Reinstall", "productInstanceId": "p3"}])"),
         "Reinstall",
         {},
         0},
        {"one step object",
         hosts,
         j(R"({"action": "Install", "productInstanceId": "p1"})"),
         "[json.exception.type_error.304] cannot use at() with string",
         {},
         0},
        // A field the page left out is named, not reported in the JSON library's words.
        {"no action", hosts, j(R"([{"productInstanceId": "p1"}])"), "missing field 'action'", {}, 0},
        {"no product instance", hosts, j(R"([{"action": "Forget"}])"), "missing field 'productInstanceId'", {}, 0},
        {"mode a number on a removal",
         hosts,
         j(R"([{"action": "Remove", "productInstanceId": "p2", "mode": 5}])"),
         "[json.exception.type_error.302] type must be string, but is number",
         {},
         0},
        {"host a number",
         j(R"(["host.26", 3])"),
         j(R"([{"action": "Remove", "productInstanceId": "p2"}])"),
         "An element in the Json was not a String",
         {},
         0},
        {"null steps", hosts, nullptr, "", {}, 0},
        {"no steps", hosts, json::array(), "", {}, 0},
        {"install then remove",
         hosts,
         j(R"([{"action": "Install", "productInstanceId": "p1"}, {"action": "Remove", "productInstanceId": "p2"}])"),
         "",
         {{true, "p1", both, {}}, {false, "p2", both, {}}},
         3},
        {"object of steps, by key",
         hosts,
         j(R"({"b": {"action": "Remove", "productInstanceId": "p2"}, "a": {"action": "Install", "productInstanceId": "p1"}})"),
         "",
         {{true, "p1", both, {}}, {false, "p2", both, {}}},
         3},
        {"mode on each kind",
         hosts,
         j(R"([{"action": "Install", "productInstanceId": "p1", "mode": 5},
               {"action": "Remove", "productInstanceId": "p2", "mode": "all"},
               {"action": "Forget", "productInstanceId": "p3", "mode": "user"},
               {"action": "Forget", "productInstanceId": "p4"}])"),
         "",
         {{true, "p1", both, {}},
          {false, "p2", both, {{"mode", "all"}}},
          {false, "p3", both, {{"mode", "user"}, {"verb", "Forget"}}},
          {false, "p4", both, {{"verb", "Forget"}}}},
         5},
        {"hosts null",
         nullptr,
         j(R"([{"action": "Remove", "productInstanceId": "p2"}])"),
         "",
         {{false, "p2", {}, {}}},
         1},
        {"hosts repeated",
         j(R"(["host.27", "host.27"])"),
         j(R"([{"action": "Install", "productInstanceId": "p1"}])"),
         "",
         {{true, "p1", {"host.27", "host.27"}, {}}},
         2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Drops what the row before has logged, so that the text taken at the end belongs to this
        // row alone.
        log.take();
        bm::tray_agent::TransactionRecordingImpl impl;
        if (*row.error != '\0') {
            try {
                impl.runTransaction("com.example.tool", row.hostInstances, row.steps);
                // Reached only when runTransaction returned instead of throwing.
                ADD_FAILURE() << "accepted";
            } catch (const bm::utils::UiFriendlyException& e) {
                // An unknown action carries the action's own text as what(), compared in full
                // here, and a separate sentence for the user. Errors of other types go to the
                // handler below, where a part of the text is enough.
                EXPECT_STREQ(e.what(), row.error);
                EXPECT_STREQ(e.userMessage(), "Action not recognised");
            } catch (const std::exception& e) {
                EXPECT_THAT(e.what(), HasSubstr(row.error));
            }
            // Both checks together show that all steps are converted before the request is logged
            // or handed on, so a late bad step cannot leave a half-started transaction.
            EXPECT_TRUE(impl.handed.empty());
            EXPECT_THAT(log.take(), Not(HasSubstr("Received a transaction")));
            continue;
        }
        auto completion = impl.runTransaction("com.example.tool", row.hostInstances, row.steps);
        EXPECT_TRUE(completion.get().mSuccess);
        // Has to end the test on failure, because the lines below read the first entry.
        ASSERT_EQ(impl.handed.size(), 1u);
        EXPECT_EQ(impl.handed[0].steps, row.planned.size());
        EXPECT_EQ(impl.handed[0].phaseCount, row.phases);
        EXPECT_EQ(impl.handed[0].productId, "com.example.tool");
        // The page's own JSON is handed on unchanged: null hosts stay null here, while the
        // converted steps hold an empty list.
        EXPECT_EQ(impl.handed[0].hostInstances, row.hostInstances);
        // The recorder knows only how many steps there were, so the same input is converted once
        // more to compare each step's kind, ids, hosts and options.
        const auto plan = MembersImpl::readTransactionSteps("com.example.tool", row.hostInstances, row.steps);
        EXPECT_EQ(plan.phaseCount, row.phases);
        ASSERT_EQ(plan.steps.size(), row.planned.size());
        for (std::size_t i = 0; i < plan.steps.size(); ++i) {
            EXPECT_EQ(plan.steps[i].install, row.planned[i].install) << i;
            EXPECT_EQ(plan.steps[i].components.mProductId, "com.example.tool");
            EXPECT_EQ(plan.steps[i].components.mProductInstanceId, row.planned[i].instance) << i;
            EXPECT_EQ(plan.steps[i].components.mHostInstanceIds, row.planned[i].hosts) << i;
            EXPECT_EQ(plan.steps[i].options, row.planned[i].options) << i;
        }
        const auto text = log.take();
        EXPECT_THAT(text, HasSubstr("Received a transaction for product com.example.tool applied to host instances " +
                                    row.hostInstances.dump() + " containing steps:" + row.steps.dump()));
    }
}

// Twenty calls are sent while the login status is undetermined, then a login settles it. All
// twenty must be answered true, but the log may show only one finished wait.
TEST_F(WebInterfaceMembers, CallsOfCppAuthenticatedShareOneWaitWhileTheStatusIsUnknown) {
    constexpr char kToken[] = "tok-shared-wait-93a";
    // A token stored by an earlier run, and an account service that answers 503: the start-up
    // login leaves the status undetermined.
    {
        TrayAgentHarness earlier(server.url());
        earlier.start();
        earlier.onMain([] {});
    }
    // Stored once the earlier run has ended: its own start-up login (no token) could otherwise
    // log out after this and clear the store.
    ASSERT_TRUE(bm::SecureStore::store(bm::rememberTokenKey, kToken));
    // Set before the agent starts, because its start-up login uses the stored token and must meet
    // the 503.
    server.route("/user", HttpAnswer{.status = 503, .body = "later"});
    startAgent();
    // The start-up login must be over before the route changes below; otherwise it could itself
    // get the good answer and settle the status too early.
    ASSERT_TRUE(waitFor([&] { return log.contains("Login process encountered a connection issue"); }));
    drainMain();

    std::vector<std::uint64_t> ids;
    // Only sent, not awaited: no reply can come before the status is known.
    for (int i = 0; i < 20; ++i) ids.push_back(send("cppAuthenticated", json::array()));
    drainMain();
    // After the main thread has taken the calls, no wait has ended yet, so the twenty are really
    // pending together.
    EXPECT_EQ(log.count("Queried login status"), 0u);

    server.route("/user", HttpAnswer{.status = 200,
                                     .body = R"({"login":"jo","email":"jo@example.com"})",
                                     .contentType = "application/json"});
    // This login makes the status known and thereby releases the waiting calls.
    const auto login = send("emitSuccessfulLogin", json::array({kToken}));
    std::map<std::uint64_t, json> replies;
    // Twenty calls and one login make 21 replies. Their order is not fixed, so they are filed by
    // uid, and a null message ends the test instead of the loop going round again.
    while (replies.size() < ids.size() + 1) {
        const auto message = next();
        ASSERT_FALSE(message.is_null()) << replies.size() << " replies";
        replies[message.at("uid").get<std::uint64_t>()] = message;
    }
    EXPECT_EQ(replies[login].value("result", json()), "Ok");
    for (const auto id : ids) EXPECT_EQ(replies[id].value("result", json()), true) << replies[id].dump();
    // One waiting thread answered all twenty.
    EXPECT_EQ(log.count("Queried login status: LoggedIn"), 1u);

    // Once the status is known, a later call asks again.
    EXPECT_EQ(result("cppAuthenticated", json::array()), true);
    // The count goes from 1 to 2: a wait that has ended is not reused for later calls.
    EXPECT_EQ(log.count("Queried login status: LoggedIn"), 2u);
    EXPECT_THAT(log.text(), Not(HasSubstr(kToken)));
}

TEST_F(WebInterfaceMembers, ThePagesRecordsEventsAndTestMembers) {
    startAgent();
    // The page has to offer this notification, since method1 sends it before it answers.
    exportNames({"notification1"});
    // Each severity as it is, the text unchanged; numbers outside go to the nearer bound.
    const std::vector<std::pair<int, std::string>> severities = {{0, "trace"},   {1, "debug"},   {2, "info"},
                                                                 {3, "warning"}, {4, "error"},   {5, "critical"},
                                                                 {-1, "trace"},  {9, "critical"}};
    // The number is part of the text, so 5 and 9, which are both logged as critical, still give
    // different records. The line break checks that a record of several lines stays whole.
    for (const auto& [number, name] : severities) {
        const std::string text = "page line " + std::to_string(number) + "\nsecond line";
        notify("log", json::array({number, text}));
        drainMain();
        EXPECT_TRUE(log.contains(name + " " + text)) << number;
    }
    // The record names the program's own function and file.
    EXPECT_THAT(log.text(), HasSubstr("page line 4\nsecond line  [bm] ('log', WebInterfaceImpl2Page.cpp:"));

    // The payload is no valid JSON as a whole and must come out as it went in, with its blank and
    // its line break.
    notify("logPayload", json::array({3, "with a payload", "{\"a\": 1}\nmore"}));
    drainMain();
    EXPECT_TRUE(log.contains("warning with a payload"));
    EXPECT_THAT(log.text(), HasSubstr("{\"a\": 1}\nmore"));

    // The outer array is the argument list, the inner one the single argument. The record shows
    // that argument dumped anew, without blanks and with "id" sorted before "type".
    notify("emitZepEvent", json::parse(R"([[{"type": "Progress", "id": 7}]])"));
    drainMain();
    EXPECT_EQ(log.count("debug [WebUI] emitZepEvent: [{\"id\":7,\"type\":\"Progress\"}]"), 1u);
    EXPECT_EQ(log.count("A package event came while no package update check is set up."), 1u);
    // The event is logged before it is handled, so it can be found in the log even when nothing is
    // set up to take it.
    EXPECT_LT(log.firstIndexOf("[WebUI] emitZepEvent"), log.firstIndexOf("A package event came"));

    const auto id = send("method1", json::array({"ignored", 0}));
    const auto messages = untilReply(id);
    // Two messages: the notification first and the reply last. The arguments passed to method1
    // change neither.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], json({{"type", "notification"}, {"name", "notification1"}, {"args", {123, "string"}}}));
    EXPECT_EQ(messages[1].value("result", json()), 37);
    EXPECT_EQ(log.count("debug [WebUI] bw::bm::tray_agent::WebInterfaceImpl2::method1"), 1u);
}

// The browser's start is waited for (its failure is the page's answer), never on the main thread:
// a call that comes meanwhile is answered while the opener has not ended yet.
TEST_F(WebInterfaceMembers, OpeningAnAddressLeavesTheMainThreadAnswering) {
    // Guards the two flags, which the launcher and the test's own thread both use: "opening"
    // reports that the launcher was entered, "release" lets it go on.
    std::mutex mutex;
    std::condition_variable changed;
    bool opening = false;
    bool release = false;
    // Stands in for the system's opener and blocks until it is released. The wait gives up the
    // mutex meanwhile, so the test can set the flag, and it ends after 20 seconds, so a main
    // thread caught in here comes free again.
    bw::platform::setShellLauncher([&](const std::string&, const std::string&) -> bw::platform::DWORD {
        std::unique_lock lock(mutex);
        opening = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        return 2;
    });
    startAgent();
    const std::uint64_t open = send("openInBrowser", json::array({"https://example.com/"}));
    {
        std::unique_lock lock(mutex);
        // Without this wait the second call could be answered before the opener had even begun,
        // and the order of the replies would prove nothing.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return opening; }));
    }
    const std::uint64_t other = send("getServerPollingInterval", json::array());
    const json first = next();
    {
        // Released only after the first reply was read, so that reply was not waiting for this
        // flag.
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    EXPECT_EQ(first.value("uid", std::uint64_t{0}), other) << "the main thread waited for the opener: " << first.dump();
    const json second = next();
    // The held call is answered last, and the launcher's return value of 2 reaches the page as
    // false.
    EXPECT_EQ(second.value("uid", std::uint64_t{0}), open) << second.dump();
    EXPECT_EQ(second.value("result", json()), false) << second.dump();
    // The launcher refers to local variables of this test, so it must not stay installed after
    // they are gone.
    bw::platform::setShellLauncher(nullptr);
}

}  // namespace
}  // namespace bw::test
