// The members that exercise the bridge, called by a page on the running agent: plain answers and
// synchronous failures, work posted to the main thread, progress notifications during a long call,
// a failing page notification and the test method's own thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "WebPageFixture.h"
#include "support/TestSupport.h"

namespace bw::test {
namespace {

using nlohmann::json;
using testing::HasSubstr;

using WebInterfaceDiagnostics = WebPageTest;

TEST_F(WebInterfaceDiagnostics, SimpleMethodAnswersAndItsPostedTaskOnlyLogs) {
    startAgent();
    struct Row {
        int value;
        const char* answer;   // or none
        const char* failure;  // or none
    };
    const std::vector<Row> rows = {
        {1000, "1000", nullptr},
        {-5, "-5", nullptr},
        {1001, nullptr, "Input value exceeds 1000; throwing"},
    };
    std::size_t calls = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        const auto reply = call("SimpleMethod", json::array({row.value}));
        if (row.answer) {
            EXPECT_EQ(reply.value("type", ""), "success") << reply.dump();
            EXPECT_EQ(reply.value("result", json()), row.answer);
        } else {
            EXPECT_EQ(failureText(reply), row.failure);
        }
        ++calls;
        drainMain();
        EXPECT_EQ(log.count("error [WebUI] MOCKED ERROR MESSAGE"), calls);
    }
    // The program went on: it still runs and answers.
    EXPECT_FALSE(agent->waitForExit(std::chrono::milliseconds(0)).has_value());
    EXPECT_EQ(result("SimpleMethod", json::array({7})), "7");
}

TEST_F(WebInterfaceDiagnostics, AsyncMethodReportsEveryPassBeforeItsAnswer) {
    startAgent();
    exportNames({"asyncProgressNotification"});

    // Above 10000 it fails before any work: no notification precedes the next call's reply.
    EXPECT_EQ(failureText(call("AsyncMethod", json::array({10001}))), "Value exceeds 10000, throwing immediately");
    EXPECT_TRUE(pendingMessages().empty());

    // Two calls side by side: their passes interleave, each call's in order 0 to 100. A pass's
    // notification waits for the main thread while the reply does not wait for the passes, so a
    // busy main thread lets a reply overtake the last passes: the test holds the main thread for a
    // while near the end and judges everything once it has come.
    const auto failing = send("AsyncMethod", json::array({10000}));
    const auto passing = send("AsyncMethod", json::array({1000}));
    std::vector<int> expectedNext = {0, 0};  // the next pass of each of the two sequences
    std::vector<json> replies;
    bool merged = true;
    bool stalled = false;
    while (replies.size() < 2 || expectedNext[0] + expectedNext[1] < 202) {
        auto message = next();
        ASSERT_FALSE(message.is_null()) << "missing messages; passes " << expectedNext[0] << ", " << expectedNext[1]
                                        << ", replies " << replies.size();
        if (message.value("type", "") != "notification") {
            replies.push_back(message);
            continue;
        }
        ASSERT_EQ(message.at("name"), "asyncProgressNotification");
        ASSERT_EQ(message.at("args").size(), 2u) << message.dump();
        EXPECT_EQ(message.at("args").at(0), "Reporting progress");
        const int pass = message.at("args").at(1).get<int>();
        if (pass == 90 && !stalled) {
            stalled = true;
            agent->onMain([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
        }
        if (expectedNext[0] == pass) {
            ++expectedNext[0];
        } else if (expectedNext[1] == pass) {
            ++expectedNext[1];
        } else {
            merged = false;
        }
    }
    EXPECT_TRUE(merged) << "the passes are not two ordered runs";
    EXPECT_EQ(expectedNext, std::vector<int>({101, 101}));
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& reply : replies) {
        const auto id = reply.value("uid", std::uint64_t{0});
        if (id == failing) {
            EXPECT_EQ(failureText(reply), "Value exceeds 1000; throwing asynchronously");
        } else {
            EXPECT_EQ(id, passing);
            EXPECT_EQ(reply.value("result", json()), "1000") << reply.dump();
        }
    }
    EXPECT_TRUE(pendingMessages().empty());
}

TEST_F(WebInterfaceDiagnostics, SimpleNotificationLogsItsLineAndTheBridgeReportsItsFailure) {
    startAgent();
    notify("SimpleNotification", json::array({1000}));
    notify("SimpleNotification", json::array({1001}));
    // Handled in arrival order on the main thread, before this call.
    const auto fenced = pendingMessages();
    EXPECT_TRUE(fenced.empty());
    EXPECT_LT(log.firstIndexOf("debug [WebUI] SimpleNotification: 1000"),
              log.firstIndexOf("debug [WebUI] SimpleNotification: 1001"));
    EXPECT_LT(log.firstIndexOf("debug [WebUI] SimpleNotification: 1001"), log.lines().size());
    EXPECT_EQ(log.count("warning [bridge] An error occurred while processing a JS -> C++ notification: "
                        "Input value exceeds 1000; throwing"),
              1u);
    EXPECT_EQ(log.count("processing a JS -> C++ notification"), 1u);
}

TEST_F(WebInterfaceDiagnostics, Method2AnswersAfterASecondOnAThreadOfItsOwn) {
    startAgent();
    const auto started = std::chrono::steady_clock::now();
    const auto failing = send("method2", json::array({"a", 0}));
    const auto passing = send("method2", json::array({"b", 7}));
    std::vector<json> replies{next(), next()};
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    for (const auto& reply : replies) {
        const auto id = reply.value("uid", std::uint64_t{0});
        if (id == failing) {
            EXPECT_EQ(failureText(reply), "Let's try an exception (param = 0)");
        } else {
            EXPECT_EQ(id, passing);
            EXPECT_EQ(reply.value("result", json()), 111) << reply.dump();
        }
    }
}

}  // namespace
}  // namespace bw::test
