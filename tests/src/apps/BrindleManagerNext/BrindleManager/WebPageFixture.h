#pragma once
// A page on the running tray agent's main bridge: the agent in process (real core application,
// its own main loop), a real bridge server on "BrindleManagerBridge.Main", a raw page client, and
// a loopback stand-in for every web service.
//
//     startAgent();
//     exportNames({"cppAuthenticatedAccessDenied"});
//     EXPECT_EQ(result("SimpleMethod", json::array({5})), "5");
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BridgeTestClient.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceMain2.h"
#include "TrayAgentHarness.h"
#include "jcpp/JCppServer.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"

namespace bw::test {

class WebPageTest : public testing::Test {
protected:
    static constexpr std::chrono::milliseconds kPageWait = std::chrono::seconds(60);
    using json = nlohmann::json;

    // `configure` may change the agent's configuration before it starts.
    void startAgent(const std::function<void(bm::Configuration&)>& configure = {}) {
        agent = std::make_unique<TrayAgentHarness>(server.url());
        if (configure) configure(agent->configuration());
        agent->start();
        agent->onMain([this] { agent->app().setBridgeServer(bm::tray_agent::makeMainBridgeServer()); });
        page = std::make_unique<BridgeTestClient>("BrindleManagerBridge.Main");
    }

    void TearDown() override {
        page.reset();
        if (agent) {
            agent->onMain([this] { agent->app().setBridgeServer(nullptr); });
            agent.reset();
        }
    }

    void exportNames(const std::vector<std::string>& names) {
        ASSERT_TRUE(page->send(json{{"type", "export"}, {"names", names}}.dump()));
        drainMain();
    }

    std::uint64_t send(const std::string& name, const json& args) {
        const std::uint64_t id = ++uid;
        EXPECT_TRUE(page->send(json{{"type", "method"}, {"name", name}, {"uid", id}, {"args", args}}.dump()));
        return id;
    }
    void notify(const std::string& name, const json& args) {
        EXPECT_TRUE(page->send(json{{"type", "notification"}, {"name", name}, {"args", args}}.dump()));
    }

    // The next message, or null when none came in time.
    json next() {
        const auto text = page->receive(kPageWait);
        if (!text) return json();
        return json::parse(*text);
    }

    // The reply of a call whose reply is the next message.
    json call(const std::string& name, const json& args) {
        const auto id = send(name, args);
        auto reply = next();
        EXPECT_EQ(reply.value("uid", std::uint64_t{0}), id) << reply.dump();
        return reply;
    }
    json result(const std::string& name, const json& args) {
        auto reply = call(name, args);
        EXPECT_EQ(reply.value("type", ""), "success") << name << ": " << reply.dump();
        return reply.value("result", json());
    }

    // Every message up to and including the reply to `id`.
    std::vector<json> untilReply(std::uint64_t id) {
        std::vector<json> messages;
        for (;;) {
            auto message = next();
            if (message.is_null()) {
                ADD_FAILURE() << "no reply to call " << id;
                return messages;
            }
            messages.push_back(message);
            if (message.value("type", "") != "notification" && message.value("uid", std::uint64_t{0}) == id)
                return messages;
        }
    }

    // Every message the page gets before the reply of a call made now: with the main thread
    // drained first, whatever was queued for the page is among them.
    std::vector<json> pendingMessages() {
        drainMain();
        auto messages = untilReply(send("ZEPResolvePaths", json::array({json::array(), nullptr})));
        messages.pop_back();
        return messages;
    }

    // Returns once the main thread has run what was queued before.
    void drainMain() const { agent->settle(); }

    static std::string failureText(const json& reply) {
        if (reply.value("type", "") != "failure") return "(not a failure: " + reply.dump() + ")";
        return reply.at("result").value("message", "");
    }

    LogCapture log;
    HttpTestServer server;
    std::unique_ptr<TrayAgentHarness> agent;
    std::unique_ptr<BridgeTestClient> page;
    std::uint64_t uid = 0;
};

}  // namespace bw::test
