// The page's host and account requests on the running agent: the running host-application
// instances (two installed instances, the running one a real process), the login with the page's
// token against a loopback account service, and the page's logout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "CoreAppFixture.h"  // what the host install starts from
#include "WebPageFixture.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/auth/Auth.h"
#include "bmcore/auth/securestore/SecureStore.h"
#include "detector/HostAppPageJson.h"
#include "host/HostInstallFixture.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace hostsfs = std::filesystem;

// Runs until the file named by its argument appears: a running host application.
BM_TEST_CHILD(web_host_runs) {
    const hostsfs::path release = args.at(0);
    return bw::test::waitFor([&] { return hostsfs::exists(release); }, std::chrono::minutes(2)) ? 0 : 1;
}

namespace bw::test {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

constexpr char kWebToken[] = "tok-web-page-5e81d";

class RunningHostProcess {
public:
    explicit RunningHostProcess(const hostsfs::path& executable) : release_(makeTempDir("web-host-run") / "release") {
        platform::SpawnOptions options;
        options.argv = {executable.string(), "--bm-test-child=web_host_runs", release_.string()};
        process_ = platform::Process::spawn(options);
    }
    ~RunningHostProcess() {
        writeFile(release_, "");
        process_.wait();
    }

private:
    hostsfs::path release_;
    platform::Process process_;
};

class WebInterfaceHosts : public WebPageTest {
protected:
    json pageForm(const std::shared_ptr<bm::entities::HostAppInstance>& instance) {
        json form;
        bm::entities::writePageJson(form, instance);
        return form;
    }
};

TEST_F(WebInterfaceHosts, OnlyTheRunningInstancesAreAnsweredAsTheDetectedObjects) {
    const auto install = hostapp::makeHostInstall();
    server.route("/hosts/download", hostapp::definitionsAnswer(200, install.definitions));
    startAgent();

    EXPECT_EQ(result("activeHostAppInstances", json::array()), json::object());

    RunningHostProcess host27(install.h27.executable);
    const auto detected = agent->app().detectHostAppInstances();
    ASSERT_EQ(detected->instances().size(), 2u);
    ASSERT_TRUE(waitFor([&] { return detected->find("host.27")->isRunning(); }));
    EXPECT_FALSE(detected->find("host.26")->isRunning());

    EXPECT_EQ(result("activeHostAppInstances", json::array()),
              json({{"host.27", pageForm(detected->find("host.27"))}}));
    // The answer shares the detected instance, it does not copy it.
    const auto running = bm::tray_agent::WebInterfaceImpl2::runningHostAppInstances(detected);
    ASSERT_EQ(running->instances().size(), 1u);
    EXPECT_EQ(running->instances().front(), detected->find("host.27"));
}

TEST_F(WebInterfaceHosts, AnInstanceWithoutAnExecutableIsNeverListed) {
    const auto install = hostapp::makeHostInstall();
    // Host 26's version lies outside its definition's range: it is detected without an executable.
    std::string definitions = install.definitions;
    const std::string range = "AIVersionMin=\"26.0.0\" AIVersionMax=\"27.0.0\"";
    definitions.replace(definitions.find(range), range.size(), "AIVersionMin=\"30.0.0\" AIVersionMax=\"31.0.0\"");
    server.route("/hosts/download", hostapp::definitionsAnswer(200, definitions));
    startAgent();

    RunningHostProcess host26(install.h26.executable);
    RunningHostProcess host27(install.h27.executable);
    const auto detected = agent->app().detectHostAppInstances();
    ASSERT_EQ(detected->instances().size(), 2u);
    EXPECT_FALSE(detected->find("host.26")->mainExecutablePath().has_value());
    ASSERT_TRUE(waitFor([&] { return detected->find("host.27")->isRunning(); }));
    const auto answer = result("activeHostAppInstances", json::array());
    EXPECT_EQ(answer.size(), 1u) << answer.dump();
    EXPECT_TRUE(answer.contains("host.27")) << answer.dump();
}

TEST_F(WebInterfaceHosts, WithoutHostDefinitionsTheCallFails) {
    server.route("/hosts/download", hostapp::definitionsAnswer(500, "down for maintenance"));
    startAgent();
    EXPECT_THAT(failureText(call("activeHostAppInstances", json::array())),
                HasSubstr("Error requesting app definition file: "));
}

TEST_F(WebInterfaceHosts, TheLoginAnswersThePageAndTellsItOfARefusalOnce) {
    // An address where nothing listens any more.
    auto closed = std::make_unique<HttpTestServer>();
    const std::string downUrl = closed->url();
    closed.reset();
    startAgent();
    // The start-up login (no token stored) has ended before the page exports.
    ASSERT_TRUE(agent->waitForIcon(112, "Brindle Manager - Logged out"));
    drainMain();
    exportNames({"cppAuthenticatedAccessDenied"});

    struct Row {
        const char* what;
        std::optional<HttpAnswer> user;  // none: the account service is down
        const char* failure;             // the failure's beginning, or "" for success
        std::size_t notifications;
        bool authenticated;  // what cppAuthenticated answers afterwards
    };
    const HttpAnswer accepted{
        .status = 200, .body = R"({"login":"jo","email":"jo@example.com"})", .contentType = "application/json"};
    const std::vector<Row> rows = {
        {"refused", HttpAnswer{.status = 401, .body = "no"}, "ApiToken invalid:", 1, false},
        {"down", std::nullopt, "Login failed: ", 0, false},
        {"accepted", accepted, "", 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.user) server.route("/user", *row.user);
        agent->configuration().putString("serverorigin.default", row.user ? server.url() : downUrl);
        auto messages = untilReply(send("emitSuccessfulLogin", json::array({kWebToken})));
        const auto reply = messages.back();
        messages.pop_back();
        for (const auto& message : pendingMessages()) messages.push_back(message);

        if (*row.failure == '\0') {
            EXPECT_EQ(reply.value("type", ""), "success") << reply.dump();
            EXPECT_EQ(reply.value("result", json()), "Ok");
        } else {
            EXPECT_THAT(failureText(reply), testing::StartsWith(row.failure));
        }
        EXPECT_EQ(messages.size(), row.notifications);
        for (const auto& message : messages)
            EXPECT_EQ(
                message,
                json({{"type", "notification"}, {"name", "cppAuthenticatedAccessDenied"}, {"args", json::array()}}));
        EXPECT_THAT(reply.dump(), Not(HasSubstr(kWebToken)));
        EXPECT_EQ(result("cppAuthenticated", json::array()), row.authenticated);
    }
    EXPECT_EQ(agent->app().loginStatusWaitForKnown(), bm::AuthStatus::LoggedIn);
    EXPECT_EQ(bm::SecureStore::retrieve(bm::rememberTokenKey), std::optional<std::string>(kWebToken));

    // The logout answers before it runs: on the main thread the status is unchanged right after the
    // call; once the main thread ran the logout the status is logged out and the token gone.
    bm::tray_agent::WebInterfaceImpl2 members;
    agent->onMain([&] {
        EXPECT_EQ(members.emitLogoutRequest(), 0);
        EXPECT_EQ(agent->app().loginStatusWaitForKnown(), bm::AuthStatus::LoggedIn);
        EXPECT_TRUE(bm::SecureStore::retrieve(bm::rememberTokenKey).has_value());
    });
    drainMain();
    EXPECT_EQ(agent->app().loginStatusWaitForKnown(), bm::AuthStatus::LoggedOut);
    EXPECT_FALSE(bm::SecureStore::retrieve(bm::rememberTokenKey).has_value());
    EXPECT_FALSE(agent->app().account().has_value());

    // Through the page: 0, and nothing is sent to it.
    ASSERT_EQ(result("emitSuccessfulLogin", json::array({kWebToken})), "Ok");
    EXPECT_EQ(result("emitLogoutRequest", json::array()), 0);
    EXPECT_TRUE(pendingMessages().empty());
    EXPECT_EQ(agent->app().loginStatusWaitForKnown(), bm::AuthStatus::LoggedOut);
    EXPECT_FALSE(bm::SecureStore::retrieve(bm::rememberTokenKey).has_value());

    EXPECT_THAT(log.text(), Not(HasSubstr(kWebToken)));
    EXPECT_TRUE(log.contains("debug [WebUI] Emit successful login."));
    EXPECT_TRUE(log.contains("debug [WebUI] Emit logout request."));
}

// The login's thread is one of the application's requests: closing the program waits for it.
TEST_F(WebInterfaceHosts, ClosingWaitsForALoginInFlight) {
    server.route("/user", HttpAnswer{.status = 200,
                                     .body = R"({"login":"jo","email":"jo@example.com"})",
                                     .contentType = "application/json",
                                     .delay = std::chrono::milliseconds(1500)});
    startAgent();
    ASSERT_TRUE(agent->waitForIcon(112, "Brindle Manager - Logged out"));
    send("emitSuccessfulLogin", json::array({kWebToken}));
    ASSERT_TRUE(waitFor([&] {
        for (const auto& request : server.requests())
            if (request.path == "/user") return true;
        return false;
    }));
    EXPECT_FALSE(log.contains("Account loaded successfully."));
    page.reset();
    agent->onMain([this] { agent->app().setBridgeServer(nullptr); });
    agent.reset();
    EXPECT_TRUE(log.contains("Account loaded successfully."));
}

}  // namespace
}  // namespace bw::test
