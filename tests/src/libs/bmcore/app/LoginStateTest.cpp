// The login state of the core application: the real account access with its secure store in the
// sandbox, against a loopback stand-in of the account service, and the main loop of a test thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/thread/future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreAppFixture.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/app/PackageDelivery.h"
#include "bmcore/auth/Auth.h"
#include "bmcore/auth/securestore/SecureStore.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/UsageReporting.h"
#include "bmcore/network/Network.h"
#include "platform/Credentials.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

using bw::test::HttpAnswer;
using bw::test::RecordingCoreApp;

constexpr char kLoginStateToken[] = "tok-login-state-7f3a";
constexpr char kPageToken[] = "tok-from-page-91c2";

HttpAnswer acceptedUser() {
    return HttpAnswer{
        .status = 200, .body = R"({"login":"jo","email":"jo@example.com"})", .contentType = "application/json"};
}

bool loginStateFutureReady(boost::future<bool>& f) {
    return f.wait_for(boost::chrono::seconds(30)) == boost::future_status::ready;
}

bool loginStateFuturePending(boost::future<bool>& f) {
    return f.wait_for(boost::chrono::milliseconds(0)) == boost::future_status::timeout;
}

class LoginStateTest : public testing::Test {
protected:
    LoginStateTest() {
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                              "ALL_PROXY", "NO_PROXY"})
            ::unsetenv(v);
        config->putInteger("serverorigin.timeout-seconds", 5);
        // The jobs that do not take part here wait long enough never to run; a second login attempt
        // racing the first would rebuild the list under the test's feet.
        for (const char* key :
             {"application.try-login-periodically-interval-seconds",
              "application.clientupdate-polling-interval-seconds", "application.productupdate-polling-interval-seconds",
              "application.log-upload-initial-deferred-seconds",
              "application.usage-data-upload-initial-deferred-seconds"})
            config->putInteger(key, 100000);
        config->putInteger("application.authenticationvalidity-polling-interval-seconds", 100000);
        std::filesystem::create_directories(config->getPath("application.base-folder"));
        EXPECT_FALSE(UsageReporting::enableUsageReporting(*config, false));
    }
    ~LoginStateTest() override { stop(); }

    void start() {
        app = main.call([&] { return std::make_unique<FinalCoreApp<RecordingCoreApp>>(*config); });
    }
    void stop() {
        if (app) main.call([&] { app.reset(); });
    }
    void rememberToken() { ASSERT_TRUE(SecureStore::store(rememberTokenKey, kLoginStateToken)); }
    std::filesystem::path tokenFile() const { return platform::credentialFile(rememberTokenKey); }
    // The page's login with kPageToken survived whatever ran beside it: logged in, its token kept,
    // the periodic jobs set up and the delivery online.
    void expectThePageLoginStands() {
        ASSERT_TRUE(bw::test::waitFor([&] { return log.contains("Setup periodic checks."); })) << log.text();
        main.drain();
        EXPECT_EQ(app->count("cppAuthenticatedAccessDenied"), 0u);
        EXPECT_EQ(app->loginStatusWaitForKnown(), AuthStatus::LoggedIn);
        EXPECT_TRUE(app->account().has_value());
        EXPECT_EQ(SecureStore::retrieve(rememberTokenKey), std::optional<std::string>(kPageToken));
        EXPECT_EQ(scheduleCount(), 4u);
        EXPECT_TRUE(deliveryOnline());
    }
    std::size_t scheduleCount() {
        return main.call([&] { return app->schedules().size(); });
    }
    bool deliveryOnline() const {
        return std::dynamic_pointer_cast<PackageDeliveryOnline>(app->packageDelivery()) != nullptr;
    }
    std::size_t requestsTo(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
        return n;
    }
    // The status changes and forced logouts the page and the tray were told of.
    std::size_t statusCalls() const {
        std::size_t n = 0;
        for (const auto& call : app->calls())
            n += call.what.rfind("onLoginStatusChanged:", 0) == 0 || call.what == "cppAuthenticatedAccessDenied";
        return n;
    }

    bw::test::LogCapture log;
    bw::test::HttpTestServer server;
    std::shared_ptr<Configuration> config = bw::test::coreAppConfiguration(server.url());
    bw::test::MainLoopThread main;
    std::unique_ptr<RecordingCoreApp> app;
};

// One run through a whole cycle: first start without a token, a login from the page, the periodic
// jobs, a rebuild after the usage switch, and the server refusing the token at the next poll.
TEST_F(LoginStateTest, FirstStartPageLoginAndARefusedPollRunTheWholeCycle) {
    server.route("/user", acceptedUser());
    // The first poll and the refresh accept the token; the poll of the rebuilt list is refused.
    server.route("/auth", std::vector<HttpAnswer>{{.status = 200}, {.status = 200}, {.status = 401}});
    start();

    auto pending = app->cppAuthenticatedAsync();
    main.call([&] { app->initialise(); });
    ASSERT_TRUE(app->waitForCall("cppAuthenticatedAccessDenied"));
    EXPECT_TRUE(log.contains("warning [app] Login process failed with exception: Token does not exist.")) << log.text();
    EXPECT_TRUE(log.contains("info [app] Clearing (initial) schedule containing 1 items.")) << log.text();
    ASSERT_TRUE(loginStateFutureReady(pending));
    EXPECT_FALSE(pending.get());
    EXPECT_EQ(scheduleCount(), 0u);
    EXPECT_FALSE(deliveryOnline());
    // Only the start-up job's host definitions may have been asked for.
    for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/hosts/download") << "no token, no login request";
    EXPECT_EQ(app->count("cppAuthenticatedAccessDenied"), 1u);
    EXPECT_EQ(app->calls().back().what, "cppAuthenticatedAccessDenied");

    // The page's login: the token is checked, stored, and the periodic list built on the main thread.
    app->successfulLogin(kPageToken);
    EXPECT_EQ(app->calls().back().what, "onLoginStatusChanged:LoggedIn");
    ASSERT_TRUE(app->account().has_value());
    EXPECT_EQ(app->account()->email, "jo@example.com");
    EXPECT_EQ(SecureStore::retrieve(rememberTokenKey), std::optional<std::string>(kPageToken));
    ASSERT_TRUE(bw::test::waitFor([&] {
        return log.contains(
            "Successful completion of scheduled action 'BmCoreApp::onLoggedIn - get and setOpenInBrowserSetting'");
    })) << log.text();
    EXPECT_EQ(scheduleCount(), 4u);
    EXPECT_TRUE(deliveryOnline());
    ASSERT_TRUE(bw::test::waitFor([&] { return requestsTo("/auth") == 1; }));
    ASSERT_TRUE(bw::test::waitFor([&] { return log.contains("'ProductUpdateAvailability'"); }));
    EXPECT_LT(log.firstIndexOf("Start of scheduled action 'ClientUpdateSchedule'"),
              log.firstIndexOf("Start of scheduled action 'ProductUpdateAvailability'"));

    // Usage reporting switched on: the refresh asks the server and rebuilds the list with the
    // usage upload; its new poll is refused and forces the logout.
    UsageReporting::enableUsageReporting(*config, true);
    const auto usage = config->getPath("usage.prefix");
    const auto cache = config->getPath("usage.cache");
    std::filesystem::create_directories(usage / "session");
    std::filesystem::create_directories(cache);
    const auto denied = app->count("cppAuthenticatedAccessDenied");
    main.call([&] {
        app->refreshLoginState();
        EXPECT_EQ(app->schedules().size(), 5u);
    });
    ASSERT_TRUE(app->waitForCall("cppAuthenticatedAccessDenied", denied + 1));
    EXPECT_EQ(requestsTo("/auth"), 3u);
    EXPECT_EQ(scheduleCount(), 0u);
    EXPECT_FALSE(deliveryOnline());
    EXPECT_FALSE(app->account().has_value());
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
    EXPECT_FALSE(std::filesystem::exists(usage));
    EXPECT_FALSE(std::filesystem::exists(cache));
    main.drain();
    EXPECT_EQ(app->count("cppAuthenticatedAccessDenied"), denied + 1);
    EXPECT_EQ(log.text().find(kPageToken), std::string::npos);
}

// A server that cannot answer keeps the page waiting, each retry storing Indeterminate again; the
// first answer settles every waiting question.
TEST_F(LoginStateTest, WhileTheServerIsDownTheStoredTokenIsRetriedAndQuestionsWait) {
    server.route("/user", HttpAnswer{.status = 503});
    config->putInteger("application.try-login-periodically-interval-seconds", 1);
    start();
    rememberToken();
    auto early = app->cppAuthenticatedAsync();
    main.call([&] { app->setupInitialSchedule(); });
    ASSERT_TRUE(app->waitForCall("onLoginStatusChanged:Indeterminate", 2));
    auto late = app->cppAuthenticatedAsync();
    EXPECT_TRUE(loginStateFuturePending(early));
    EXPECT_TRUE(loginStateFuturePending(late));
    EXPECT_TRUE(log.contains("warning [app] Login process encountered a connection issue: ")) << log.text();
    EXPECT_EQ(scheduleCount(), 1u) << "the retry job stays";

    server.route("/user", acceptedUser());
    ASSERT_TRUE(loginStateFutureReady(early));
    ASSERT_TRUE(loginStateFutureReady(late));
    EXPECT_TRUE(early.get());
    EXPECT_TRUE(late.get());
    ASSERT_TRUE(bw::test::waitFor([&] { return deliveryOnline(); }));
    EXPECT_EQ(scheduleCount(), 4u) << "the periodic list replaced the retry job";
}

// Once the stored token was refused there is no retry: a page login that cannot reach the server
// leaves the status known, so no question hangs, and the page's call fails.
TEST_F(LoginStateTest, APageLoginWithoutTheServerAfterARefusalLeavesLoggedOut) {
    server.route("/user", HttpAnswer{.status = 401});
    start();
    rememberToken();
    main.call([&] { app->setupInitialSchedule(); });
    ASSERT_TRUE(app->waitForCall("cppAuthenticatedAccessDenied"));
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));

    server.route("/user", HttpAnswer{.status = 503});
    EXPECT_THROW(app->successfulLogin(kPageToken), NetworkException);
    auto answer = app->cppAuthenticatedAsync();
    ASSERT_TRUE(loginStateFutureReady(answer));
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(app->count("onLoginStatusChanged:Indeterminate"), 0u);
    EXPECT_EQ(app->count("cppAuthenticatedAccessDenied"), 1u);
    EXPECT_EQ(scheduleCount(), 0u);
}

// A page token refused while the main loop is busy: the refusal reaches the page's call at once,
// but the schedules and the delivery change only when the main loop gets to it, and once.
TEST_F(LoginStateTest, ARefusedPageTokenLogsOutOnTheMainThreadOnly) {
    server.route("/user", acceptedUser());
    server.route("/auth", HttpAnswer{.status = 200});
    start();
    rememberToken();
    main.call([&] { app->setupInitialSchedule(); });
    ASSERT_TRUE(app->waitForCall("onLoginStatusChanged:LoggedIn"));
    ASSERT_TRUE(bw::test::waitFor([&] { return deliveryOnline(); }));

    server.route("/user", HttpAnswer{.status = 401});
    std::promise<void> release;
    std::promise<void> blocked;
    main.post([&] {
        blocked.set_value();
        release.get_future().wait();
    });
    blocked.get_future().wait();
    try {
        app->successfulLogin(kPageToken);
        ADD_FAILURE() << "the refused token was reported as a success";
    } catch (const Auth::ApiTokenInvalidException& e) {
        EXPECT_STREQ(e.what(), "Invalid token.");
    }
    EXPECT_EQ(app->calls().back().what, "onLoginStatusChanged:LoggedOut");
    EXPECT_TRUE(deliveryOnline()) << "changed off the main thread";
    EXPECT_EQ(app->count("cppAuthenticatedAccessDenied"), 0u);
    release.set_value();

    ASSERT_TRUE(app->waitForCall("cppAuthenticatedAccessDenied"));
    main.drain();
    EXPECT_EQ(app->count("cppAuthenticatedAccessDenied"), 1u);
    for (const auto& call : app->calls())
        if (call.what == "cppAuthenticatedAccessDenied") EXPECT_EQ(call.thread, main.id());
    EXPECT_FALSE(deliveryOnline());
    EXPECT_EQ(scheduleCount(), 0u);
    EXPECT_FALSE(app->account().has_value());
}

// A token refused and a second one accepted before the busy main loop got to the forced logout:
// the logout queued for the first must not undo the second login.
TEST_F(LoginStateTest, ALoginAcceptedBeforeTheQueuedForcedLogoutStays) {
    server.route("/user", std::vector<HttpAnswer>{{.status = 401}, acceptedUser()});
    server.route("/auth", HttpAnswer{.status = 200});
    start();
    std::promise<void> release;
    std::promise<void> blocked;
    main.post([&] {
        blocked.set_value();
        release.get_future().wait();
    });
    blocked.get_future().wait();
    EXPECT_THROW(app->successfulLogin("tok-refused-first"), Auth::ApiTokenInvalidException);
    app->successfulLogin(kPageToken);
    release.set_value();

    expectThePageLoginStands();
}

// The stored token refused while the page's new token is being checked: the refusal, applied on
// the main thread after the page's login, must not log that login out.
TEST_F(LoginStateTest, ARefusedStoredTokenDoesNotUndoALaterPageLogin) {
    server.route("/user", std::vector<HttpAnswer>{{.status = 401}, acceptedUser()});
    server.route("/auth", HttpAnswer{.status = 200});
    start();
    rememberToken();
    std::promise<void> release;
    std::promise<void> blocked;
    // The loop is held from the attempt's start, so its outcome is applied after the page's login.
    main.call([&] {
        main.post([&] {
            blocked.set_value();
            release.get_future().wait();
        });
        app->setupInitialSchedule();
    });
    blocked.get_future().wait();
    ASSERT_TRUE(bw::test::waitFor([&] { return requestsTo("/user") == 1; }));
    app->successfulLogin(kPageToken);
    EXPECT_EQ(requestsTo("/user"), 2u);
    release.set_value();

    expectThePageLoginStands();
}

// Teardown while the page waits for the status and a stored-token login hangs on the server: the
// destructor waits no longer than the request's time-out, the page gets "no", and the late
// outcome touches nothing.
TEST_F(LoginStateTest, TeardownEndsTheWaitsAndDropsALateLogin) {
    config->putInteger("serverorigin.timeout-seconds", 1);
    server.route("/user", HttpAnswer{.status = 200,
                                     .body = R"({"login":"jo","email":"jo@example.com"})",
                                     .contentType = "application/json",
                                     .delay = std::chrono::seconds(60)});
    start();
    rememberToken();
    auto pending = app->cppAuthenticatedAsync();
    main.call([&] { app->setupInitialSchedule(); });
    ASSERT_TRUE(bw::test::waitFor([&] { return requestsTo("/user") == 1; }));

    const auto before = std::chrono::steady_clock::now();
    stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(20));
    ASSERT_TRUE(loginStateFutureReady(pending));
    EXPECT_FALSE(pending.get());
    main.drain();
    EXPECT_FALSE(log.contains("Login process")) << log.text();
    EXPECT_FALSE(log.contains("Setup periodic checks.")) << log.text();
}

// The transitions of the status, each from a fresh application: the event, what is stored last,
// how many schedules remain and whether the page is told.
TEST_F(LoginStateTest, EachEventLeavesItsStatus) {
    struct Case {
        const char* name;
        bool storedToken;
        HttpAnswer user;
        bool pageLogin;  // else the stored-token login at the initial schedule
        const char* lastStatus;
        std::size_t schedules;
        std::size_t denied;
    };
    const Case cases[] = {
        {"stored token accepted", true, acceptedUser(), false, "LoggedIn", 4, 0},
        {"stored token refused", true, HttpAnswer{.status = 401}, false, "LoggedOut", 0, 1},
        {"no token stored", false, acceptedUser(), false, "LoggedOut", 0, 1},
        {"stored token, server error", true, HttpAnswer{.status = 500}, false, "Indeterminate", 1, 0},
        {"page token accepted", false, acceptedUser(), true, "LoggedIn", 4, 0},
        {"page token refused", false, HttpAnswer{.status = 401}, true, "LoggedOut", 0, 1},
    };
    server.route("/auth", HttpAnswer{.status = 200});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/user", c.user);
        start();
        if (c.storedToken) rememberToken();
        if (c.pageLogin) {
            try {
                app->successfulLogin(kPageToken);
            } catch (const Auth::ApiTokenInvalidException&) {}
        } else {
            main.call([&] { app->setupInitialSchedule(); });
        }
        const std::string last = std::string("onLoginStatusChanged:") + c.lastStatus;
        ASSERT_TRUE(app->waitForCall(last));
        if (c.denied) ASSERT_TRUE(app->waitForCall("cppAuthenticatedAccessDenied"));
        if (std::string(c.lastStatus) == "LoggedIn") ASSERT_TRUE(bw::test::waitFor([&] { return deliveryOnline(); }));
        main.drain();
        EXPECT_EQ(app->count("cppAuthenticatedAccessDenied"), c.denied);
        EXPECT_EQ(scheduleCount(), c.schedules);
        std::string lastStatus;
        for (const auto& call : app->calls())
            if (call.what.rfind("onLoginStatusChanged:", 0) == 0) lastStatus = call.what;
        EXPECT_EQ(lastStatus, last);
        stop();
        SecureStore::erase(rememberTokenKey);
    }
}

// The refresh after the usage switch asks the server and only reshapes the schedules.
TEST_F(LoginStateTest, RefreshFollowsTheServersAnswer) {
    struct Case {
        int authStatus;
        std::size_t schedules;
    };
    server.route("/user", acceptedUser());
    for (const Case c : {Case{200, 5}, Case{401, 0}, Case{500, 4}}) {
        SCOPED_TRACE(c.authStatus);
        UsageReporting::enableUsageReporting(*config, false);
        server.route("/auth", HttpAnswer{.status = 200});
        const std::size_t polled = requestsTo("/auth");
        start();
        rememberToken();
        main.call([&] { app->setupInitialSchedule(); });
        ASSERT_TRUE(bw::test::waitFor([&] { return deliveryOnline(); }));
        // This application's first poll has its answer before the server changes its mind.
        ASSERT_TRUE(bw::test::waitFor([&] { return requestsTo("/auth") > polled; }));
        main.drain();
        const auto statusesBefore = statusCalls();
        UsageReporting::enableUsageReporting(*config, true);
        server.route("/auth", HttpAnswer{.status = c.authStatus});
        EXPECT_EQ(main.call([&] {
            app->refreshLoginState();
            return app->schedules().size();
        }),
                  c.schedules);
        EXPECT_EQ(statusCalls(), statusesBefore) << "the refresh stores no status and tells nobody";
        EXPECT_TRUE(deliveryOnline());
        EXPECT_TRUE(app->account().has_value());
        stop();
        server.route("/auth", HttpAnswer{.status = 200});
    }
}

TEST_F(LoginStateTest, EveryStoreIsAChangeForTheListeners) {
    start();
    app->setLoginStatus(AuthStatus::LoggedIn);
    app->setLoginStatus(AuthStatus::LoggedIn);
    EXPECT_EQ(app->count("onLoginStatusChanged:LoggedIn"), 2u);
    EXPECT_STREQ(toString(static_cast<AuthStatus>(7)), "unknown");
}

// During teardown the forced logout and both notifications reach nobody and change nothing.
TEST_F(LoginStateTest, NothingIsToldWhileClosing) {
    server.route("/user", acceptedUser());
    start();
    app->successfulLogin(kPageToken);
    // The delivery goes online before the periodic jobs are set up: wait for both.
    ASSERT_TRUE(bw::test::waitFor([&] { return log.contains("Setup periodic checks."); })) << log.text();
    main.drain();
    ASSERT_TRUE(deliveryOnline());
    main.call([&] {
        app->setClosingForTest(true);
        app->emitCppAuthenticatedAccessDenied();
        app->notifyProductUpdateAvailable(true);
        app->notifyPlugins(true, nlohmann::json{{"a", 1}});
        app->setClosingForTest(false);
    });
    EXPECT_EQ(app->count("cppAuthenticatedAccessDenied"), 0u);
    EXPECT_EQ(app->count("productUpdateAvailable:1"), 0u);
    EXPECT_EQ(app->count("sendMessageToPlugins:1:{\"a\":1}"), 0u);
    EXPECT_TRUE(deliveryOnline());
    EXPECT_TRUE(app->account().has_value());
    EXPECT_EQ(scheduleCount(), 4u);

    main.call([&] {
        app->notifyProductUpdateAvailable(true);
        app->notifyPlugins(true, nlohmann::json{{"a", 1}});
    });
    EXPECT_EQ(app->count("productUpdateAvailable:1"), 1u);
    EXPECT_EQ(app->count("sendMessageToPlugins:1:{\"a\":1}"), 1u);
}

}  // namespace
}  // namespace bw::bm
