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
#include "bmcore/config/Configuration.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"

namespace bw::test {

class WebPageTest : public testing::Test {
protected:
    static constexpr std::chrono::milliseconds kPageWait = std::chrono::seconds(60);
    using json = nlohmann::json;

    // `configure` may change the agent's configuration before it starts. startAgent is
    // launchAgent, then openPage.
    void startAgent(const std::function<void(bm::Configuration&)>& configure = {});
    void launchAgent(const std::function<void(bm::Configuration&)>& configure = {});
    // Makes the agent's main bridge server and connects the page.
    void openPage();
    void TearDown() override;
    // Where the agent finds the web services: `server` unless a test serves them elsewhere.
    virtual std::string webServicesUrl() { return server.url(); }

    void exportNames(const std::vector<std::string>& names);
    std::uint64_t send(const std::string& name, const json& args);
    void notify(const std::string& name, const json& args);
    // The next message, or null when none came in time.
    json next();
    json next(BridgeTestClient& client);
    // The reply of a call whose reply is the next message.
    json call(const std::string& name, const json& args);
    // The result of a call that must succeed.
    json result(const std::string& name, const json& args);
    // Every message up to and including the reply to `id`.
    std::vector<json> untilReply(std::uint64_t id);
    // Every message the page gets before the reply of a call made now: with the main thread
    // drained first, whatever was queued for the page is among them.
    std::vector<json> pendingMessages();
    // Returns once the main thread has run what was queued before.
    void drainMain() const;
    static std::string failureText(const json& reply);

    LogCapture log;
    HttpTestServer server;
    std::unique_ptr<TrayAgentHarness> agent;
    std::unique_ptr<BridgeTestClient> page;
    std::uint64_t uid = 0;
};

}  // namespace bw::test
