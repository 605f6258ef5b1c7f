/*
 * Runs the two login jobs, TryLoginPeriodically and ActivationValidityCheck, against a fake
 * application and checks when they act, when they stop and what teardown waits for. A test puts a
 * job into the application's schedules on a main loop thread and calls setup(); the status
 * requests then reach checkLoginStatus() off that thread, where they can be held back or given a
 * scripted answer. A LoggedOut answer that still applies comes back as
 * emitCppAuthenticatedAccessDenied(), which clears the schedules. The request records are shared
 * between threads under one mutex, while attempts and schedules belong to the main thread and are
 * reached through it.
 */
#include "bmcore/jobs/LoginJobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bmcore/app/context/CoreAppContext.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/schedule/Schedule.h"
#include "bmcore/transactional/Transaction.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Answer = std::function<AuthStatus()>;

// The application as the jobs see it: scripted status answers that can be held back, and a
// schedule list that the forced logout clears.
class FakeApp : public CoreAppContext {
public:
    // One-second intervals keep the waits short. Construction also makes the object the current
    // application, so building a second FakeApp replaces the first, which some tests rely on.
    explicit FakeApp(bool current = true) : config(Configuration::createDefault()) {
        config->putInteger("application.try-login-periodically-interval-seconds", 1);
        config->putInteger("application.authenticationvalidity-polling-interval-seconds", 1);
        if (current) setInstance(this);
    }
    // The wait has to happen here and not in the base class: a request under way still uses the
    // mutex, the script and the time lists, which are gone once this destructor ends. The instance
    // is cleared only if it is still this one, so that a replaced application does not unregister
    // its successor.
    ~FakeApp() override {
        closing_ = true;
        waitForRequests();
        if (instance() == this) setInstance(nullptr);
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
    void handleAlreadyLoggedIn() override { attempts.push_back(Clock::now()); }
    AuthStatus checkLoginStatus() override {
        std::unique_lock lock(mutex);
        // Recorded and announced before the hold, so waitRequests() can return while the request
        // is still held back.
        requestTimes.push_back(Clock::now());
        changed.notify_all();
        changed.wait(lock, [this] { return !held; });
        // Without a script the answer is LoggedIn. After script({loggedIn, loggedOut}) the first
        // two requests get those answers and the third gets LoggedIn again.
        Answer answer = [] { return AuthStatus::LoggedIn; };
        if (!answers.empty()) {
            answer = std::move(answers.front());
            answers.pop_front();
        }
        // Written after the hold, so a teardown that did not wait would be caught here.
        answerTimes.push_back(Clock::now());
        changed.notify_all();
        // The answer runs without the lock. Its time is already stored, so a scripted answer that
        // throws counts as answered too.
        lock.unlock();
        return answer();
    }
    // Clearing the list destroys the polling job, which ends the poll. Raising the generation
    // outdates answers to requests made under the earlier login.
    void emitCppAuthenticatedAccessDenied() override {
        if (closing_) return;
        ++denied;
        schedules.clear();
        raiseLoginGeneration();
    }

    void makeCurrent() { setInstance(this); }
    // Raises the generation without counting a refusal, as if the user had logged out and in again
    // while a request was out.
    void newLogin() { raiseLoginGeneration(); }
    void hold() {
        std::lock_guard lock(mutex);
        held = true;
    }
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
    // Replaces whatever answers were left instead of adding to them.
    void script(std::vector<Answer> list) {
        std::lock_guard lock(mutex);
        answers.assign(list.begin(), list.end());
    }
    std::size_t requests() const {
        std::lock_guard lock(mutex);
        return requestTimes.size();
    }
    std::size_t answered() const {
        std::lock_guard lock(mutex);
        return answerTimes.size();
    }
    // Counts requests since construction, not since the call. Gives false after 30 seconds instead
    // of blocking for ever.
    bool waitRequests(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return requestTimes.size() >= n; });
    }
    bool waitAnswered(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return answerTimes.size() >= n; });
    }
    // Gaps between each answer and the request after it.
    std::vector<Clock::duration> pauses() const {
        std::lock_guard lock(mutex);
        std::vector<Clock::duration> out;
        // The second condition keeps i - 1 inside answerTimes while the latest request is
        // unanswered. Three requests and two answers give two pauses: request 1 after answer 0,
        // and request 2 after answer 1.
        for (std::size_t i = 1; i < requestTimes.size() && i <= answerTimes.size(); ++i)
            out.push_back(requestTimes[i] - answerTimes[i - 1]);
        return out;
    }

    std::shared_ptr<Configuration> config;
    // Atomic because teardown may set it on one thread while another reads it through closing().
    std::atomic<bool> closing_{false};
    std::vector<Clock::time_point> attempts;  // main thread
    std::atomic<int> denied{0};
    std::vector<Schedule> schedules;  // main thread

private:
    // Guards the hold flag, the script and both time lists. It is mutable so that the const
    // counters can lock it.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::deque<Answer> answers;
    std::vector<Clock::time_point> requestTimes;
    std::vector<Clock::time_point> answerTimes;
};

AuthStatus loggedIn() { return AuthStatus::LoggedIn; }
AuthStatus loggedOut() { return AuthStatus::LoggedOut; }
AuthStatus indeterminate() { return AuthStatus::Indeterminate; }

class LoginJobsTest : public ::testing::Test {
protected:
    // Lets the main loop run for `seconds`, timed by a timer of its own.
    void letRun(double seconds) {
        // Owned jointly with the timer's callback, so the flag exists for as long as the callback
        // does.
        auto fired = std::make_shared<std::atomic<bool>>(false);
        auto timer = main.call([&] {
            auto t = std::make_unique<Timer>([fired] { *fired = true; });
            t->start(seconds, false);
            return t;
        });
        EXPECT_TRUE(main.pumpUntil([&] { return fired->load(); }));
        // Destroyed on the main thread, where it was made. The check above does not return on
        // failure, so this runs after a timeout too.
        main.call([&] { timer.reset(); });
    }
    template <typename Job>
    void startJob(FakeApp& app) {
        // The job is moved into a Schedule first and set up in its place in the list, on the main
        // thread as the list requires.
        main.call([&] {
            app.schedules.emplace_back(Job(&app));
            app.schedules.back().setup();
        });
    }
    void clearJobs(FakeApp& app) {
        main.call([&] { app.schedules.clear(); });
    }

    // Declared before the loop, so it is destroyed after it and still captures what is logged
    // while the loop ends.
    bw::test::LogCapture log;
    bw::test::MainLoopThread main;
};

TEST_F(LoginJobsTest, TheLoginRetryTriesInsideSetupAndThenEveryInterval) {
    FakeApp app;
    Clock::time_point armed;
    const auto attemptsAtReturn = main.call([&] {
        app.schedules.emplace_back(TryLoginPeriodically(&app));
        // Taken before setup(), so it is no later than the timer's start and the lower bounds
        // below hold.
        armed = Clock::now();
        app.schedules.back().setup();
        return app.attempts.size();
    });
    EXPECT_EQ(attemptsAtReturn, 1u);
    // The attempts do not wait for each other: the fake's never end.
    ASSERT_TRUE(main.pumpUntil([&] { return app.attempts.size() >= 3; }));
    const auto attempts = main.call([&] { return app.attempts; });
    // The timer repeats at a fixed rate from its start: a tick that a busy loop delivered late is
    // followed by one on time, so each attempt is measured from the start, not from the one before.
    for (std::size_t i = 1; i < attempts.size(); ++i) EXPECT_GE(attempts[i] - armed, i * 1000ms - 100ms) << i;
    EXPECT_TRUE(log.contains("trace [schedule] Check if user is already logged in."));

    clearJobs(app);
    // Read after the jobs are gone, so no tick can slip in between the count and the wait, which
    // is longer than one interval.
    const auto count = main.call([&] { return app.attempts.size(); });
    letRun(1.5);
    EXPECT_EQ(main.call([&] { return app.attempts.size(); }), count);
}

TEST_F(LoginJobsTest, TheFirstPollComesAfterSetupAndEachNextOneAnIntervalAfterTheAnswer) {
    FakeApp app;
    const auto requestsAtReturn = main.call([&] {
        app.schedules.emplace_back(ActivationValidityCheck(&app));
        app.schedules.back().setup();
        // Read inside the same main thread task: the first poll is queued behind it and cannot
        // have started yet.
        return app.requests();
    });
    EXPECT_EQ(requestsAtReturn, 0u);
    ASSERT_TRUE(app.waitRequests(3));
    for (auto pause : app.pauses()) EXPECT_GE(pause, 900ms);
    EXPECT_EQ(app.denied, 0);
}

TEST_F(LoginJobsTest, PollsNeverOverlap) {
    FakeApp app;
    app.hold();
    startJob<ActivationValidityCheck>(app);
    ASSERT_TRUE(app.waitRequests(1));
    // The request stays unanswered meanwhile, so a timer that ran regardless of answers would have
    // sent a second one by now.
    letRun(2.5);  // more than two intervals
    EXPECT_EQ(app.requests(), 1u);
    app.release();
    ASSERT_TRUE(app.waitRequests(2));
    // The pause counts from the late answer, so the time spent waiting for it must not shorten the
    // next interval.
    for (auto pause : app.pauses()) EXPECT_GE(pause, 900ms);
}

TEST_F(LoginJobsTest, UndecidedAnswersAndFailedRequestsKeepPolling) {
    FakeApp app;
    // Four scripted answers, one of them an exception. A fifth request can only come if polling
    // went on after each of them.
    app.script(
        {indeterminate, []() -> AuthStatus { throw std::runtime_error("status failed"); }, indeterminate, loggedIn});
    startJob<ActivationValidityCheck>(app);
    ASSERT_TRUE(app.waitRequests(5));
    EXPECT_EQ(app.denied, 0);
    EXPECT_TRUE(
        log.contains("warning [schedule] Ignore exception while periodically checking logged-in status (exception "
                     "message: 'status failed')."));
}

TEST_F(LoginJobsTest, ALoggedOutAnswerForcesTheLogoutAndEndsThePoll) {
    FakeApp app;
    app.script({loggedIn, loggedOut});
    startJob<ActivationValidityCheck>(app);
    ASSERT_TRUE(main.pumpUntil([&] { return app.denied == 1; }));
    // The refusal is counted just before the list is cleared. Asking through the main thread puts
    // this look after both.
    EXPECT_TRUE(main.call([&] { return app.schedules.empty(); }));
    letRun(2.5);
    EXPECT_EQ(app.requests(), 2u);
    EXPECT_EQ(app.denied, 1);
}

TEST_F(LoginJobsTest, AnswersThatNoLongerApply) {
    struct Case {
        const char* name;
        // Acts while the request is held back, between its start and its answer. A case that needs
        // a second application stores it in other, which keeps it alive until the case is over.
        std::function<void(FakeApp& app, std::unique_ptr<FakeApp>& other)> meanwhile;
        Answer answer;
        int denied;
    };
    const std::vector<Case> cases = {
        // The job is gone: nothing is re-armed, but a refusal still logs the current application out.
        {"job gone, logged in", [this](FakeApp& app, auto&) { clearJobs(app); }, loggedIn, 0},
        {"job gone, logged out", [this](FakeApp& app, auto&) { clearJobs(app); }, loggedOut, 1},
        {"closing", [](FakeApp& app, auto&) { app.closing_ = true; }, loggedOut, 0},
        {"another application", [](FakeApp&, auto& other) { other = std::make_unique<FakeApp>(); }, loggedOut, 0},
        {"logged out and in again", [](FakeApp& app, auto&) { app.newLogin(); }, loggedOut, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = std::make_unique<FakeApp>();
        std::unique_ptr<FakeApp> other;
        app->script({c.answer});
        app->hold();
        startJob<ActivationValidityCheck>(*app);
        ASSERT_TRUE(app->waitRequests(1));
        c.meanwhile(*app, other);
        app->release();
        ASSERT_TRUE(app->waitAnswered(1));
        // An expected refusal can be awaited. Its absence can only be shown by letting time pass,
        // which the next line does for every case.
        if (c.denied) ASSERT_TRUE(main.pumpUntil([&] { return app->denied == c.denied; }));
        letRun(2.5);
        EXPECT_EQ(app->requests(), 1u);
        EXPECT_EQ(app->denied, c.denied);
        clearJobs(*app);
        // The first application goes before the other: its destructor then finds a different
        // instance and leaves that one registered.
        main.call([&] { app.reset(); });
        other.reset();
    }
}

TEST_F(LoginJobsTest, NoRequestWhileClosingOrForAReplacedApplication) {
    struct Case {
        const char* name;
        std::function<void(FakeApp& app, std::unique_ptr<FakeApp>& other)> before;
    };
    for (const auto& c : std::vector<Case>{
             {"closing", [](FakeApp&app, auto&) { app.closing_ = true; }},
             {"replaced", [](FakeApp&, auto&other) { other = std::make_unique<FakeApp>(); }},
         }) {
        SCOPED_TRACE(c.name);
        FakeApp app;
        std::unique_ptr<FakeApp> other;
        // A request sent by mistake would be answered LoggedOut, so it would show in the refusals
        // as well as in the request count.
        app.script({loggedOut});
        c.before(app, other);
        startJob<ActivationValidityCheck>(app);
        letRun(1.5);
        EXPECT_EQ(app.requests(), 0u);
        EXPECT_EQ(app.denied, 0);
        if (other) EXPECT_EQ(other->requests(), 0u);
        clearJobs(app);
    }
}

TEST_F(LoginJobsTest, AFirstPollQueuedByAnApplicationThatWentLeavesOneMadeAtItsAddressAlone) {
    // Raw storage that outlives both applications, so the second can be built at exactly the
    // address of the first. A queued poll that knew its application by pointer alone would take
    // one for the other.
    struct Place {
        void* memory = ::operator new(sizeof(FakeApp), std::align_val_t(alignof(FakeApp)));
        ~Place() { ::operator delete(memory, std::align_val_t(alignof(FakeApp))); }
    } place;
    FakeApp* second = nullptr;
    main.call([&] {
        auto* first = new (place.memory) FakeApp();
        first->schedules.emplace_back(ActivationValidityCheck(first));
        // Queues the first poll behind this task; the application goes before it runs.
        first->schedules.back().setup();
        first->schedules.clear();
        first->~FakeApp();
        second = new (place.memory) FakeApp();
        second->script({loggedOut});
    });
    ASSERT_EQ(static_cast<void*>(second), place.memory);
    // Lets the poll queued by the first application run now, with the second one in its place.
    EXPECT_TRUE(main.drain());
    letRun(1.5);
    EXPECT_EQ(second->requests(), 0u);
    EXPECT_EQ(second->denied, 0);
    // Placement new needs an explicit destructor call, made before Place frees the memory at the
    // end of the test.
    second->~FakeApp();
}

TEST_F(LoginJobsTest, ARegistrationMovedOverAnotherReleasesIt) {
    // Leaked on failure: a teardown that waits for ever must not take the test with it.
    auto* app = new FakeApp();
    {
        // Each registration is one request that teardown waits for. Moving the second over the
        // first must give up the first one's own, or the count never returns to zero.
        auto first = app->registerRequest();
        auto second = app->registerRequest();
        ASSERT_TRUE(first && second);
        *first = std::move(*second);
        // A move onto itself must neither lose the registration nor keep it past the end of this
        // block.
        auto& self = *first;
        *first = std::move(self);
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // A detached thread, because the future of std::async would block in its destructor if
    // teardown hung. The shared promise stays valid even if the test has already returned.
    std::thread([app, done] {
        delete app;
        done->set_value();
    }).detach();
    EXPECT_EQ(finished.wait_for(30s), std::future_status::ready) << "teardown waits for a released request";
}

TEST_F(LoginJobsTest, TeardownWaitsForAStatusRequestUnderWay) {
    auto app = std::make_unique<FakeApp>();
    app->hold();
    startJob<ActivationValidityCheck>(*app);
    ASSERT_TRUE(app->waitRequests(1));
    clearJobs(*app);
    // Needed because reset() empties the unique_ptr before it runs the destructor. The pointer
    // stays usable while that destructor waits for the held request.
    FakeApp* raw = app.get();
    auto teardown = std::async(std::launch::async, [&app] { app.reset(); });
    EXPECT_EQ(teardown.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(raw->closing());
    raw->release();  // the request then writes to the application: it must still exist
    ASSERT_EQ(teardown.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(CoreAppContext::instance(), nullptr);
    // The late answer finds no application and does nothing.
    EXPECT_TRUE(main.drain());
    letRun(0.5);
}

// Without the fixture, since the loop has to be destroyed in the middle of the test and before the
// application.
TEST(LoginJobsTeardown, AnAnswerUnderWayWhenTheProgramEndsIsHandedOverBeforeTeardownReturns) {
    bw::test::LogCapture log;
    auto loop = std::make_unique<bw::test::MainLoopThread>();
    auto app = std::make_unique<FakeApp>();
    app->hold();
    loop->call([&] {
        app->schedules.emplace_back(ActivationValidityCheck(app.get()));
        app->schedules.back().setup();
    });
    ASSERT_TRUE(app->waitRequests(1));
    loop->call([&] { app->schedules.clear(); });
    // As the program ends: its main loop goes first, then the application.
    loop.reset();
    FakeApp* raw = app.get();
    auto teardown = std::async(std::launch::async, [&app] { app.reset(); });
    // Closing is set first in the destructor, so the answer is let go only once teardown has
    // begun.
    ASSERT_TRUE(test::waitFor([&] { return raw->closing(); }));
    raw->release();
    ASSERT_EQ(teardown.wait_for(30s), std::future_status::ready);
    // No thread of the request is left to post later: the answer was handed over (and, with no
    // main loop left, dropped) before teardown returned.
    EXPECT_TRUE(log.contains("[dispatch] There is no main run loop; work for the main thread is dropped."));
}

}  // namespace
}  // namespace bw::bm
