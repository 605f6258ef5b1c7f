// The login jobs with the real account access against a loopback stand-in of the account service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/thread/future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "bmcore/app/context/CoreAppContext.h"
#include "bmcore/auth/Auth.h"
#include "bmcore/auth/securestore/SecureStore.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/MtDispatch.h"
#include "bmcore/jobs/LoginJobs.h"
#include "bmcore/network/Network.h"
#include "bmcore/schedule/Schedule.h"
#include "bmcore/transactional/Transaction.h"
#include "platform/Credentials.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"

namespace bw::bm {
namespace {

using bw::test::HttpAnswer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A distinctive text, so that the search through the log at the end of the test cannot match by
// chance.
constexpr char kToken[] = "tok-SECRET-e2e-41c9";

// The application's account handling as the core application does it: one Auth behind a
// reader/writer lock, the login with the remembered token on a thread of its own, the schedule
// list on the main thread.
class TestApp : public CoreAppContext {
public:
    // The configuration pointer is moved into the member first and auth is built from the member,
    // so config has to stay declared before auth. Network gets a callback that reads the account
    // through this object, which must therefore outlive the requests.
    explicit TestApp(std::shared_ptr<Configuration> c) : config(std::move(c)), auth(*config) {
        setInstance(this);
        Network::setup(*config, [this] { return account(); });
    }
    // The order matters. closing_ comes first, so that handlers arriving late return early; then
    // the jobs end; then running requests are waited for, because their threads use the members.
    // The instance is withdrawn last.
    ~TestApp() override {
        closing_ = true;
        schedules.clear();
        waitForRequests();
        setInstance(nullptr);
    }

    // Returns a copy taken under the shared lock, so the caller needs no lock. The mutex is not
    // recursive: a thread that already holds accountLock must not call this.
    std::optional<Account> account() const {
        std::shared_lock lock(accountLock);
        return auth.account();
    }
    bool closing() const override { return closing_; }
    const Configuration& configuration() const override { return *config; }
    // The login jobs use none of these.
    std::weak_ptr<ActionScheduler> actionSchedulerWeak() const override { return {}; }
    transactional::Transaction startTransaction() override { throw std::logic_error("No transactions here."); }
    void notifyProductUpdateAvailable(bool) override {}
    std::shared_ptr<entities::ProductSet> installedProducts() override { return nullptr; }
    std::weak_ptr<zep::PackageStore> packageStoreWeak() const override { return {}; }
    void notifyPlugins(bool, const nlohmann::json&) override {}
    void triggerUsageDataUpload() override {}
    void attemptAutomatedLogUpload() override {}

    // Starts the login on a worker thread and returns at once. The registration moves into the
    // worker, so it lasts as long as the login runs; without one, no login starts.
    void handleAlreadyLoggedIn() override {
        auto registration = registerRequest();
        if (!registration) return;
        auto attempt = boost::async(boost::launch::async, [this, held = std::move(*registration)]() mutable {
            // Declared before the lock, so it is destroyed after it: the request still counts as
            // running until accountLock is free.
            auto done = std::move(held);
            std::unique_lock lock(accountLock);
            auth.login();
        });
        // The finished future is handed on unopened, so an exception from the login surfaces on
        // the main thread, where the schedule list may be changed.
        attempt.then(boost::launch::async, [this](boost::future<void> finished) mutable {
            dispatchToUIThread([this, finished = std::move(finished)]() mutable {
                onAlreadyLoggedInResult(this, std::move(finished));
            });
        });
    }
    // Static because the app may be gone when the dispatched call runs. The pointer is compared
    // with the current instance before it is dereferenced.
    static void onAlreadyLoggedInResult(TestApp* app, boost::future<void> finished) {
        if (instance() != app || app->closing_) return;
        try {
            // Rethrows what the login threw. An invalid token ends the jobs and logs out; a
            // network error leaves the schedule list as it was.
            finished.get();
            app->raiseLoginGeneration();
            app->setupPeriodicChecks();
        } catch (const Auth::ApiTokenInvalidException&) {
            app->schedules.clear();
            app->emitCppAuthenticatedAccessDenied();
        } catch (const NetworkException&) {}
    }
    void setupInitialSchedule() {
        std::vector<Schedule> list;
        list.emplace_back(TryLoginPeriodically(this));
        schedules = std::move(list);
        for (auto& s : schedules) s.setup();
    }
    // Replaces the login job with the validity check. The entries are set up after the list has
    // been moved into the member, so setup runs on the objects that stay.
    void setupPeriodicChecks() {
        std::vector<Schedule> list;
        list.emplace_back(ActivationValidityCheck(this));
        schedules = std::move(list);
        ++loggedInSetups;
        for (auto& s : schedules) s.setup();
    }

    AuthStatus checkLoginStatus() override {
        {
            // The time is taken before waiting for accountLock, so a busy lock does not shift the
            // measured intervals.
            std::lock_guard lock(timesLock);
            statusTimes.push_back(Clock::now());
        }
        std::unique_lock lock(accountLock);
        return auth.isLoggedIn();
    }
    // Runs on the main thread, as it clears schedules. The lock is released before the generation
    // is raised, and denied is counted last, so whoever sees the count finds the logout done.
    void emitCppAuthenticatedAccessDenied() override {
        if (closing_) return;
        schedules.clear();
        {
            std::unique_lock lock(accountLock);
            auth.logout();
        }
        raiseLoginGeneration();
        ++denied;
    }

    std::vector<Clock::time_point> times() const {
        std::lock_guard lock(timesLock);
        return statusTimes;
    }

    std::shared_ptr<Configuration> config;
    Auth auth;
    mutable std::shared_mutex accountLock;
    std::atomic<bool> closing_{false};
    std::vector<Schedule> schedules;  // main thread
    int loggedInSetups = 0;           // main thread
    std::atomic<int> denied{0};
    mutable std::mutex timesLock;
    std::vector<Clock::time_point> statusTimes;
};

// Follows one session: the stored token logs in through /user, /auth is polled three times, and
// the third answer, 401, forces the logout.
TEST(LoginEndToEnd, TheRememberedTokenLogsInIsPolledAndARefusalLogsOut) {
    // A proxy from the environment could divert the requests away from the loopback server.
    for (const char* v :
         {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
        ::unsetenv(v);
    bw::test::LogCapture log;
    bw::test::HttpTestServer server;
    server.route("/user", HttpAnswer{.status = 200,
                                     .body = R"({"login":"jo","email":"jo@example.com"})",
                                     .contentType = "application/json"});
    // Answers in order of the polls: 204 and 200 keep the session, 401 ends it. With the login
    // request that makes 1 + 3 = 4 requests.
    server.route("/auth", std::vector<HttpAnswer>{{.status = 204}, {.status = 200}, {.status = 401}});
    auto config = Configuration::createDefault();
    config->putString("serverorigin.default", server.url());
    config->putInteger("application.authenticationvalidity-polling-interval-seconds", 1);

    bw::test::MainLoopThread main;
    auto app = std::make_unique<TestApp>(config);
    // The token has to be in the store before the schedule starts, or the login job would find
    // nothing to log in with.
    ASSERT_TRUE(SecureStore::store(rememberTokenKey, kToken));
    const auto file = platform::credentialFile(rememberTokenKey);
    ASSERT_TRUE(std::filesystem::exists(file));

    main.call([&] { app->setupInitialSchedule(); });
    ASSERT_TRUE(main.pumpUntil([&] { return app->denied == 1; }));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/user");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(requests[i].method, "HEAD");
        EXPECT_EQ(requests[i].path, "/auth");
    }
    const auto times = app->times();
    ASSERT_EQ(times.size(), 3u);
    // Three polls give two gaps, and neither may be shorter than the configured interval of 1
    // second.
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1s);
    // A plain int that belongs to the main thread, so it is read there. A value of 1 shows that
    // the login succeeded once.
    EXPECT_EQ(main.call([&] { return app->loggedInSetups; }), 1);

    // The forced logout emptied the account and the store, and ended every job.
    EXPECT_FALSE(app->account().has_value());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(main.call([&] { return app->schedules.empty(); }));
    // Waits 2.5 seconds, longer than two polling intervals, so a job that survived the logout
    // would have raised the request count above 4. The callback shares ownership of the flag.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto quiet = main.call([&] {
        auto t = std::make_unique<Timer>([fired] { *fired = true; });
        t->start(2.5, false);
        return t;
    });
    ASSERT_TRUE(main.pumpUntil([&] { return fired->load(); }));
    EXPECT_EQ(server.requests().size(), 4u);

    // The timer and the app are destroyed on the main thread, where they were used. The log is
    // searched afterwards, so it also covers the shutdown.
    main.call([&] {
        quiet.reset();
        app.reset();
    });
    EXPECT_EQ(log.text().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace bw::bm
