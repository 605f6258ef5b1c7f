/*
 * Drives the tray agent as a web page would, by exchanging JSON messages with its main bridge. The
 * agent has to be launched first, then the page client connected, and only then can messages be
 * sent. Calls carry a fresh uid that the reply repeats, so a reply can be matched to its call
 * among other traffic; notifications are sent without one. A wait on the page ends in a null
 * message after a timeout instead of blocking for good.
 */
#include "WebPageFixture.h"

#include "jcpp/JCppServer.h"

namespace bw::test {

void WebPageTest::startAgent(const std::function<void(bm::Configuration&)>& configure) {
    launchAgent(configure);
    openPage();
}

void WebPageTest::launchAgent(const std::function<void(bm::Configuration&)>& configure) {
    agent = std::make_unique<TrayAgentHarness>(webServicesUrl());
    if (configure) configure(agent->configuration());
    agent->start();
}

void WebPageTest::openPage() {
    agent->onMain([] {});  // the run has made its bridge server by now
    page = std::make_unique<BridgeTestClient>("BrindleManagerBridge.Main");
}

void WebPageTest::TearDown() {
    // The page goes before the agent it talks to. The bridge server is then dropped on the agent's
    // main thread while that thread still runs, and the harness goes last.
    page.reset();
    if (agent) {
        agent->onMain([this] { agent->app().setBridgeServer(nullptr); });
        agent.reset();
    }
}

void WebPageTest::exportNames(const std::vector<std::string>& names) {
    ASSERT_TRUE(page->send(json{{"type", "export"}, {"names", names}}.dump()));
    drainMain();
}

std::uint64_t WebPageTest::send(const std::string& name, const json& args) {
    // Ids start at 1, so the 0 that readers use for a missing uid matches no call.
    const std::uint64_t id = ++uid;
    EXPECT_TRUE(page->send(json{{"type", "method"}, {"name", name}, {"uid", id}, {"args", args}}.dump()));
    return id;
}

void WebPageTest::notify(const std::string& name, const json& args) {
    EXPECT_TRUE(page->send(json{{"type", "notification"}, {"name", name}, {"args", args}}.dump()));
}

WebPageTest::json WebPageTest::next() { return next(*page); }

WebPageTest::json WebPageTest::next(BridgeTestClient& client) {
    const auto text = client.receive(kPageWait);
    if (!text) return json();
    return json::parse(*text);
}

WebPageTest::json WebPageTest::call(const std::string& name, const json& args) {
    const auto id = send(name, args);
    auto reply = next();
    EXPECT_EQ(reply.value("uid", std::uint64_t{0}), id) << reply.dump();
    return reply;
}

WebPageTest::json WebPageTest::result(const std::string& name, const json& args) {
    auto reply = call(name, args);
    EXPECT_EQ(reply.value("type", ""), "success") << name << ": " << reply.dump();
    return reply.value("result", json());
}

std::vector<WebPageTest::json> WebPageTest::untilReply(std::uint64_t id) {
    std::vector<json> messages;
    for (;;) {
        auto message = next();
        if (message.is_null()) {
            ADD_FAILURE() << "no reply to call " << id;
            return messages;
        }
        messages.push_back(message);
        // A notification is collected but does not end the wait, whatever uid it carries.
        if (message.value("type", "") != "notification" && message.value("uid", std::uint64_t{0}) == id)
            return messages;
    }
}

std::vector<WebPageTest::json> WebPageTest::pendingMessages() {
    drainMain();
    // Refused at once on the main thread: its reply follows whatever was queued before.
    auto messages = untilReply(send("ZEPResolvePaths", json::array({json::array(), nullptr})));
    // The probe's own reply comes last and is not part of the answer.
    if (!messages.empty()) messages.pop_back();
    return messages;
}

void WebPageTest::drainMain() const { agent->settle(); }

std::string WebPageTest::failureText(const json& reply) {
    // The whole message is returned so that a failed comparison shows what came instead.
    if (reply.value("type", "") != "failure") return "(not a failure: " + reply.dump() + ")";
    return reply.at("result").value("message", "");
}

}  // namespace bw::test
