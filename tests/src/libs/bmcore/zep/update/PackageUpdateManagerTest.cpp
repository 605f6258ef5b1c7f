/*
 * Drives the package update check from request to report: a manager reads installed instances,
 * asks for the latest revision of each package, drops those older than the last navigation of
 * their host instance and hands the rest to a callback. The first test runs this with a real
 * store, scheduler and loopback HTTP server; the others use a fake source whose answers are set in
 * advance. Reports collects callback calls under a lock, since checks run on the test thread or on
 * the scheduler's worker. Sources and schedulers reach the manager as weak pointers, so tests also
 * let them expire. Tests that queue work wait for it or drain the scheduler before reading
 * results.
 */
#include "bmcore/zep/update/PackageUpdateManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestApplicationHost.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/NavigationTimestampManager.h"
#include "bmcore/network/Account.h"
#include "bmcore/network/Network.h"
#include "bmcore/schedule/ActionScheduler.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/update/PackageUpdateNotification.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bm::zep {
namespace {

namespace fs = std::filesystem;

// Lets the injected clocks and expected values be written as plain seconds since the epoch.
utils::TimePoint atSeconds(std::int64_t seconds) { return utils::TimePoint(std::chrono::seconds(seconds)); }

utils::TimePoint parsed(const std::string& text) {
    const auto time = utils::parseIso8601(text);
    // Throws instead of returning a default, so a mistyped expected time stops the test rather
    // than being compared as the epoch.
    if (!time) throw std::runtime_error("bad test time " + text);
    return *time;
}

// What the callback received, check after check.
struct Reports {
    struct Report {
        bool hasUpdates = false;
        std::vector<PackageUpdateInfo> updates;
    };
    // Guards reports. It is mutable because the const readers below have to lock it too.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Report> reports;

    // The returned function keeps a raw pointer to this object, so a Reports must outlive every
    // manager that may still call it. The tests declare it before the manager for that reason.
    NotificationCallback callback() {
        return [this](bool hasUpdates, std::vector<PackageUpdateInfo>&& updates) {
            std::lock_guard lock(mutex);
            reports.push_back({hasUpdates, std::move(updates)});
            // Wakes waitFor, which then counts again under the same mutex.
            changed.notify_all();
        };
    }
    // Returns true once at least count reports are in, even if they came before the call, and
    // false after 30 seconds. Callers that need an exact number compare size() afterwards.
    bool waitFor(std::size_t count) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return reports.size() >= count; });
    }
    std::size_t size() const {
        std::lock_guard lock(mutex);
        return reports.size();
    }
    // Returns a copy, so the caller can inspect it without the lock. The list must not be empty,
    // as back() on an empty vector is undefined; callers first establish that a report has
    // arrived.
    Report last() const {
        std::lock_guard lock(mutex);
        return reports.back();
    }
};

InstalledPackageInstance installedInstance(std::string packageId, std::string revision,
                                           std::map<std::string, std::string> requirements) {
    InstalledPackageInstance instance;
    instance.package_id = std::move(packageId);
    instance.package_revision_id = std::move(revision);
    // The requirements go into the user part. That is where host.id and host.instance_id, which
    // the check groups by, come from in these tests.
    instance.requirements.user = std::move(requirements);
    return instance;
}

// The package service as a table: per package id a revision, a refusal or no answer at all.
struct FakeAnswer {
    enum Kind { revision, refused, noAnswer };
    Kind kind = revision;
    std::string id;
    std::string timestamp;
};

// Stands in for the store. The two public maps are filled before a check starts and are read
// without a lock; the list of asked packages is locked because requests may come from more than
// one thread.
class FakeUpdateSource : public PackageUpdateSource {
public:
    // Keyed by instance id, so iteration, and with it the order of requests, follows rising ids.
    std::map<std::int64_t, InstalledPackageInstance> instances;
    // Needs an entry for each package a check will ask about, since the lookup uses at() and
    // throws std::out_of_range for a missing one.
    std::map<std::string, FakeAnswer> answers;

    std::map<std::int64_t, InstalledPackageInstance> list() const override { return instances; }
    Requirements currentRequirements(const InstalledPackageInstance& instance) const override {
        return instance.requirements;
    }
    // Notes the package before anything can fail, so refused and unanswered requests also show up
    // in asked(). It then returns the prepared revision or throws as a failed request would.
    RemoteRevision getRemoteRevision(const std::string& packageId, const Requirements&,
                                     const std::optional<std::string>& revisionId) const override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(packageId);
        }
        // Turns an unexpected request for a particular revision into an error instead of quietly
        // answering it with the latest one.
        if (revisionId) throw std::logic_error("the check asks for the latest revision only");
        const FakeAnswer& answer = answers.at(packageId);
        // The time stamp is passed on as text, unparsed, so a case can supply an empty or
        // malformed one.
        if (answer.kind == FakeAnswer::revision) return RemoteRevision{answer.id, {}, {}, answer.timestamp};
        // No request is sent. The response only describes the failure: a refusal carries an HTTP
        // status, while a missing answer carries a transport error and leaves the status unset.
        http::Response response;
        response.url = "http://127.0.0.1:1/cpp/zep/packages/" + packageId + "/latest";
        if (answer.kind == FakeAnswer::refused) {
            response.status_code = 404;
            response.status_line = "HTTP/1.1 404 Not Found";
        } else {
            response.error = {7, "Couldn't connect to server"};
        }
        // Wrapped as the store wraps it.
        try {
            // The inner throw is needed because std::throw_with_nested attaches the exception
            // being handled. The outer text is the same for both failures, so only the nested
            // NetworkException tells a refusal, which skips one package, from no answer, which
            // ends the walk.
            throw NetworkException(response);
        } catch (...) {
            std::throw_with_nested(std::runtime_error("Unable to get latest package revision."));
        }
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    // Mutable because getRemoteRevision is const in the interface yet has to record its calls.
    mutable std::vector<std::string> asked_;
};

// A configuration with its navigation files in a fresh folder.
struct NavigationFolder {
    fs::path folder = test::makeTempDir("nav");
    Configuration configuration;
    NavigationFolder() {
        // Both keys are set here because the filter step fails without navigation settings, as the
        // test with an empty configuration shows.
        configuration.putString("navigation.timestamp-file", ".bwcore_nav");
        configuration.putPath("navigation.timestamp-directory", folder);
    }
    // An empty id writes .bwcore_nav, the file for packages without a host instance; "h1" writes
    // .bwcore_nav_h1. The content is the time in decimal seconds.
    void write(const std::string& hostInstanceId, std::int64_t seconds) const {
        test::writeFile(folder / (hostInstanceId.empty() ? ".bwcore_nav" : ".bwcore_nav_" + hostInstanceId),
                        std::to_string(seconds));
    }
};

// The whole path with real parts: the store's records, the package service on loopback, a
// navigation recorded by the tray agent's code, a real scheduler.
TEST(PackageUpdateManager, FindsTheUpdatesOfARealStoreThroughTheScheduler) {
    const fs::path base = test::makeTempDir("updates");
    test::HttpTestServer server;
    auto configuration = Configuration::createDefault();
    configuration->putPath("zep.root_dir", base / "root");
    configuration->putPath("zep.temp_dir", base / "temp");
    // Points the package service at the loopback server, so the requests can be answered and
    // counted here.
    configuration->putString("serverorigin.zep", server.url());
    configuration->putPath("navigation.timestamp-directory", base);
    // The supplier returns an empty optional, so this test runs with no account.
    Network::setup(*configuration, [] { return std::optional<Account>(); });

    test::TestApplicationHost host(base / "journals");
    auto store = std::make_shared<PackageStore>(*configuration, host.host());
    store->initialise();
    const auto alpha =
        store->store(installedInstance("alpha", "a1", {{"host.id", "ILST"}, {"host.instance_id", "h1"}}));
    const auto beta = store->store(installedInstance("beta", "b1", {{"host.id", "ILST"}, {"host.instance_id", "h1"}}));
    // gamma has no host.instance_id and therefore falls into the group with the empty id. Its
    // locale is there to show that a requirement outside the host keys does not reach the update's
    // host requirements.
    const auto gamma = store->store(installedInstance("gamma", "c1", {{"host.id", "ILST"}, {"locale", "de_DE"}}));
    // The expected order of requests further down relies on ids rising in the order of storing, so
    // this is settled first.
    ASSERT_LT(alpha.id, beta.id);
    ASSERT_LT(beta.id, gamma.id);

    // Builds a service answer: the revision data next to a default manifest.
    const auto reply = [](const nlohmann::json& data) {
        test::HttpAnswer answer;
        answer.contentType = "application/json";
        answer.body = nlohmann::json{{"data", data}, {"manifest", nlohmann::json(Manifest{})}}.dump();
        return answer;
    };
    // alpha's revision predates the navigation recorded below; beta's has only a creation time.
    server.route("/cpp/zep/packages/alpha/latest",
                 reply({{"id", "a2"}, {"revision_format", "archive"}, {"updated_at", "2026-01-02T03:04:05Z"}}));
    // Without updated_at the creation time has to be used. Its year 2099 lies after the
    // navigation, so beta stays in the list.
    server.route("/cpp/zep/packages/beta/latest",
                 reply({{"id", "b2"}, {"revision_format", "archive"}, {"created_at", "2099-06-07T08:09:10.250Z"}}));
    // Both times are present and updated_at must win: the expected update carries the 2030 time,
    // not the one from 2000.
    server.route("/cpp/zep/packages/gamma/latest", reply({{"id", "c2"},
                                                          {"revision_format", "archive"},
                                                          {"updated_at", "2030-05-06T07:08:09.123Z"},
                                                          {"created_at", "2000-01-01T00:00:00Z"}}));
    // Only h1 gets a timestamp file. It filters alpha and beta, while gamma's group has no file
    // and is kept whole.
    NavigationTimestampManager(*configuration, "h1").recordNavigation();
    ASSERT_TRUE(fs::exists(base / ".bwcore_nav_h1"));

    // The extra 1234567 ticks of 100 ns are 123.4567 ms. The manager must keep them exactly,
    // whereas the message built later shows only the 123 whole milliseconds.
    const utils::TimePoint fixedNow = atSeconds(1'800'000'000) + utils::Ticks(1234567);
    Reports reports;
    auto manager = std::make_shared<PackageUpdateManager>(std::weak_ptr<PackageStore>(store), *configuration,
                                                          reports.callback(), [&] { return fixedNow; });
    // A default time point means that no check has been made yet.
    EXPECT_EQ(manager->lastCheckTime(), utils::TimePoint());
    auto scheduler = std::make_shared<ActionScheduler>();
    test::LogCapture log;
    // No interval is given, so the configured one applies; the deferred form of the action,
    // checked in the log below, is what a positive interval leads to.
    EXPECT_TRUE(manager->queueCheckWithDebouncing(scheduler));
    ASSERT_TRUE(reports.waitFor(1));
    // The report can arrive while the job is still finishing, so the pending mark needs a wait of
    // its own.
    ASSERT_TRUE(test::waitFor([&] { return !manager->checkPending(); }));
    EXPECT_EQ(reports.size(), 1u);

    const auto report = reports.last();
    EXPECT_TRUE(report.hasUpdates);
    // Groups come in order of host instance id, and gamma's empty id sorts before h1, although
    // beta has the lower instance id. alpha is missing because its revision from January 2026 is
    // older than the navigation.
    const std::vector<PackageUpdateInfo> expected = {
        {"gamma", "c1", "c2", parsed("2030-05-06T07:08:09.123Z"), {{"host.id", "ILST"}}},
        {"beta", "b1", "b2", parsed("2099-06-07T08:09:10.250Z"), {{"host.id", "ILST"}, {"host.instance_id", "h1"}}},
    };
    EXPECT_EQ(report.updates, expected);
    EXPECT_EQ(manager->lastCheckTime(), fixedNow);
    // The group with the empty id appears as "default" in the log.
    EXPECT_TRUE(log.contains("debug [zep] No timestamp found for host instance default, including all 1 packages"));
    // Counts alpha as well, since the record is written before the old revisions are removed.
    EXPECT_TRUE(log.contains("debug [zep] Filtering 2 packages by timestamp for host instance h1: "));
    EXPECT_TRUE(log.contains("info [zep] Found 2 outdated package(s)"));
    EXPECT_TRUE(log.contains("debug [zep] Outdated package: beta (current: b1, available: b2)"));
    EXPECT_TRUE(log.contains("trace [schedule] Start of scheduled action 'PackageUpdateManager::check (deferred)'"));
    std::vector<std::string> paths;
    // Requests follow instance id order, unlike the reported updates, which are regrouped
    // afterwards.
    for (const auto& request : server.requests()) paths.push_back(request.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/cpp/zep/packages/alpha/latest", "/cpp/zep/packages/beta/latest",
                                               "/cpp/zep/packages/gamma/latest"}));

    const auto message = makePackageUpdateNotification(report.updates, fixedNow);
    // The arguments appear twice in a request, in the command and at the top level. The extra pair
    // of braces around the command makes it an array holding one object.
    const auto request = [](const std::string& host, const std::string& arguments) {
        return nlohmann::json{
            {"type", "navigation_request"},
            {"source", {{"name", "com.bw.bwcore"}}},
            {"target", {{"name", "com.brindleworks.brindlemanager"}}},
            {"command", {{{"name", "navigate"}, {"targetPage", "assets_manager"}, {"arguments", arguments}}}},
            {"targetPage", "assets_manager"},
            {"arguments", arguments},
            {"message", "User clicked `See Changes` button in BWCore Panel"},
            {"hostInstanceId", host}};
    };
    // The timestamp is 1'800'000'000 seconds plus 123.4567 ms, cut to whole milliseconds. Each
    // host instance id is a key under navigationRequests, with the empty string for gamma.
    const nlohmann::json expectedMessage = {
        {"recipient", "com.bw.bwcore"},
        {"body",
         {{"type", "asset_change"},
          {"messageType", 0},
          {"summary", "Package updates are available"},
          {"timestamp", 1'800'000'000'123},
          {"packages",
           {{{"packageId", "gamma"},
             {"currentVersion", "c1"},
             {"availableVersion", "c2"},
             {"hostRequirements", {{"host.id", "ILST"}}}},
            {{"packageId", "beta"},
             {"currentVersion", "b1"},
             {"availableVersion", "b2"},
             {"hostRequirements", {{"host.id", "ILST"}, {"host.instance_id", "h1"}}}}}},
          {"navigationRequests",
           {{"", request("", "packageId=gamma&hostInstanceId=")},
            {"h1", request("h1", "packageId=beta&hostInstanceId=h1")}}}}}};
    EXPECT_EQ(message, expectedMessage) << message.dump(2);

    // The store gone: the check still reports, with nothing.
    host.waitIdle();
    // The manager holds the store weakly, so giving up this pointer lets the store go even though
    // the manager lives on.
    store.reset();
    // check() runs on the calling thread, so its report can be counted at once without a wait.
    manager->check();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_FALSE(reports.last().hasUpdates);
    EXPECT_TRUE(reports.last().updates.empty());
    EXPECT_TRUE(log.contains("debug [zep] PackageStore has been destroyed, skipping package update check"));
}

// A scheduler whose worker a test can hold, so that a queued check stays pending.
struct HeldWorker {
    std::mutex mutex;
    std::condition_variable changed;
    // Read and written under the mutex; the waiting job leaves as soon as this is false.
    bool held = false;

    // Sets the flag before scheduling, otherwise the job could start, find it false and finish
    // without holding anything.
    void hold(ActionScheduler& scheduler) {
        {
            std::lock_guard lock(mutex);
            held = true;
        }
        // Occupies the worker until release(), so jobs queued behind it stay queued. The job
        // refers to this object, which must therefore be released and the scheduler drained before
        // it is destroyed.
        scheduler.scheduleAction(
            [this] {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !held; });
            },
            "test hold");
    }
    // Has no effect when nothing is held, so the step loop can call it without checking.
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
};

// Queues a marker job and waits for it, by which time the jobs queued earlier have run. A held
// worker must be released first or this times out after 30 seconds. The ASSERT leaves only this
// helper; the calling test goes on with a recorded failure.
void drainScheduler(ActionScheduler& scheduler) {
    auto done = scheduler.scheduleFunction([] { return true; }, "test drain");
    ASSERT_EQ(done.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
}

TEST(PackageUpdateManager, DebouncesRequestsByTheInjectedClock) {
    auto source = std::make_shared<FakeUpdateSource>();
    Configuration configuration;  // no debounce key: 10 seconds
    // Shared with the clock function by value, so the time can be moved between steps while the
    // manager reads it, possibly from the worker's thread.
    auto now = std::make_shared<std::atomic<std::int64_t>>(1000);
    Reports reports;
    auto manager =
        std::make_shared<PackageUpdateManager>(std::weak_ptr<const PackageUpdateSource>(source), configuration,
                                               reports.callback(), [now] { return atSeconds(now->load()); });
    auto scheduler = std::make_shared<ActionScheduler>();
    HeldWorker worker;
    test::LogCapture log;

    // One request and what is expected of it. The steps share one manager and build on each other,
    // so their order matters.
    struct Step {
        const char* what;
        std::int64_t clock;
        int interval;
        bool holdWorker;  // a job queued now cannot start before the step's checks
        bool keepHeld;    // and stays queued through the next step
        // The expected return value of the request.
        bool queued;
        // The expected pending mark right after the request, before the worker is released.
        bool pendingAfter;
        std::string line;  // a log record the request leaves
    };
    const std::string queuedLine = "debug [zep] Queued package update check task with debouncing";
    const std::string immediateLine =
        "trace [schedule] Start of scheduled action 'PackageUpdateManager::check (immediate)'";
    // Both numbers are part of the record: the age of the last queued request, which may be
    // negative, and the interval in force.
    const auto debounced = [](int seconds) {
        return "debug [zep] Package update check debounced - last queued " + std::to_string(seconds) +
               " seconds ago (debounce: 10 seconds)";
    };
    // A request passes when now minus the last queued time reaches the interval. After 1000, 1009
    // gives 9 and is refused, while 1010 gives 10 and passes, so the refusal did not move the
    // mark. From 1010, 1005 gives -5 and is refused, 1019 gives 9, and 1020 gives 10. Zero and
    // negative intervals skip the comparison and set no pending mark; the worker is held there to
    // show it was not merely cleared already. The last step falls back to 10 seconds, and 1029 -
    // 1020 is 9.
    const std::vector<Step> steps = {
        {"first request", 1000, 10, true, true, true, true, queuedLine},
        {"while pending", 1000, 10, false, false, false, true,
         "debug [zep] Package update check task already pending, skipping duplicate request"},
        {"9 s after", 1009, 10, false, false, false, false, debounced(9)},
        {"10 s after", 1010, 10, true, false, true, true, queuedLine},
        {"clock set back", 1005, 10, false, false, false, false, debounced(-5)},
        {"clock back, 9 s past", 1019, 10, false, false, false, false, debounced(9)},
        {"clock back, 10 s past", 1020, 10, true, false, true, true, queuedLine},
        {"zero interval", 1020, 0, true, false, true, false, immediateLine},
        {"negative interval", 1020, -7, true, false, true, false, immediateLine},
        {"configured interval (absent: 10)", 1029, -1, false, false, false, false, debounced(9)},
    };
    std::size_t expectedChecks = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Discards earlier records, so the expected line must come from this step.
        log.take();
        now->store(step.clock);
        // Has to precede the request, or the check could run and clear the pending mark before it
        // is read.
        if (step.holdWorker) worker.hold(*scheduler);
        EXPECT_EQ(manager->queueCheckWithDebouncing(scheduler, step.interval), step.queued);
        EXPECT_EQ(manager->checkPending(), step.pendingAfter);
        if (step.queued) ++expectedChecks;
        // Release comes before the drain, because the drain's own job waits behind the held one.
        if (!step.keepHeld) {
            worker.release();
            drainScheduler(*scheduler);
            EXPECT_FALSE(manager->checkPending());
        }
        EXPECT_TRUE(log.contains(step.line)) << log.text();
        // While the worker stays held, the check just queued has not reported: after the first
        // step one is expected but none has arrived. The second step releases it and the count
        // becomes 1.
        EXPECT_EQ(reports.size(), step.keepHeld ? expectedChecks - 1 : expectedChecks);
    }
    EXPECT_FALSE(manager->checkPending());

    // The configured interval, when present, replaces -1.
    configuration.putInteger("application.packageupdate-debounce-interval-seconds", 9);
    EXPECT_TRUE(manager->queueCheckWithDebouncing(scheduler));
    drainScheduler(*scheduler);
    // A value that is not a number makes the request throw instead of falling back to 10 seconds.
    configuration.putString("application.packageupdate-debounce-interval-seconds", "soon");
    EXPECT_ANY_THROW(manager->queueCheckWithDebouncing(scheduler));

    std::weak_ptr<ActionScheduler> gone;
    // The zero interval rules out debouncing as the cause, so the refusal comes from the missing
    // scheduler.
    EXPECT_FALSE(manager->queueCheckWithDebouncing(gone, 0));
    EXPECT_TRUE(log.contains("debug [zep] Scheduler has been destroyed, skipping package update check"));
}

TEST(PackageUpdateManager, WalksFiltersAndReportsAsTheCasesSay) {
    const std::int64_t navigation = 1'800'000'000;  // 2027-01-15T08:00:00Z
    const std::map<std::string, std::string> h1 = {{"host.id", "ILST"}, {"host.instance_id", "h1"}};
    const std::map<std::string, std::string> h2 = {{"host.id", "ILST"}, {"host.instance_id", "h2"}};
    const std::map<std::string, std::string> none = {{"host.id", "ILST"}};
    const auto answer = [](std::string id, std::string time) {
        return FakeAnswer{FakeAnswer::revision, std::move(id), std::move(time)};
    };
    // A different revision id and a time after the navigation second: an update that the plain
    // filter keeps.
    const FakeAnswer later = answer("new", "2030-01-01T00:00:00Z");

    // One check with its own folder, source and manager, so no state passes between cases.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::map<std::string, std::string>>> instances;  // id 1, 2, ...
        std::map<std::string, FakeAnswer> answers;
        // An empty key writes the file without a suffix. A host instance left out has no file, and
        // its group is then kept unfiltered.
        std::map<std::string, std::int64_t> navigationFiles;  // host instance id to seconds
        std::vector<std::string> reported;                    // package ids in order
        // Shorter than the list of instances when the walk ended early.
        std::vector<std::string> asked;
        // Text that must occur in the log; further records are allowed.
        std::vector<std::string> lines;
    };
    // Every instance is stored with revision r1, so an answer of r1 or an empty id is no update.
    // The filter keeps a time equal to the navigation: 08:00:00.000 stays, 07:59:59.999 goes.
    // Adding 100'000'000 seconds moves the navigation to March 2030, past the January 2030 of the
    // later answer, so that file would drop the package. The case with "../h1" uses this: p1 is
    // still reported, which shows that h1's file was not read through the odd id.
    const std::vector<Case> cases = {
        {"no installed instances", {}, {}, {}, {}, {}, {"debug [zep] No outdated packages found"}},
        {"same or empty revision id",
         {{"p1", h1}, {"p2", h1}},
         {{"p1", answer("r1", "2030-01-01T00:00:00Z")}, {"p2", answer("", "2030-01-01T00:00:00Z")}},
         {},
         {},
         {"p1", "p2"},
         {"debug [zep] Retrieved latest remote revision for package p1: r1"}},
        {"the navigation's own second stays, a millisecond before goes",
         {{"p1", h1}, {"p2", h1}, {"p3", h1}},
         {{"p1", answer("new", "2027-01-15T08:00:00Z")},
          {"p2", answer("new", "2027-01-15T07:59:59.999Z")},
          {"p3", answer("new", "2027-01-15T08:00:00.001Z")}},
         {{"h1", navigation}},
         {"p1", "p3"},
         {"p1", "p2", "p3"},
         {"debug [zep] Filtering 3 packages by timestamp for host instance h1: 2027-01-15T08:00:00.000Z"}},
        {"no timestamp file keeps the group; groups in id order, the empty id first",
         {{"p1", h2}, {"p2", h1}, {"p3", none}, {"p4", h1}},
         {{"p1", later}, {"p2", later}, {"p3", later}, {"p4", later}},
         {},
         {"p3", "p2", "p4", "p1"},
         {"p1", "p2", "p3", "p4"},
         {"debug [zep] No timestamp found for host instance h1, including all 2 packages",
          "debug [zep] No timestamp found for host instance default, including all 1 packages",
          "info [zep] Found 4 outdated package(s)"}},
        {"the file without a suffix serves the empty id",
         {{"p1", none}, {"p2", h1}},
         {{"p1", later}, {"p2", later}},
         {{"", navigation + 100'000'000}},
         {"p2"},
         {"p1", "p2"},
         {"debug [zep] Filtering 1 packages by timestamp for host instance default: 2030-03-17T17:46:40.000Z"}},
        {"an id that cannot name a file reads no timestamp",
         {{"p1", {{"host.instance_id", "../h1"}}}},
         {{"p1", later}},
         {{"h1", navigation + 100'000'000}},
         {"p1"},
         {"p1"},
         {"warning [config] Navigation request timestamp file name is not a plain name"}},
        {"a revision without a time stamp is skipped",
         {{"p1", h1}, {"p2", h1}},
         {{"p1", answer("new", "")}, {"p2", later}},
         {},
         {"p2"},
         {"p1", "p2"},
         {"error [zep] No updated_at or created_at found in revision data",
          "warning [zep] Error getting latest remote revision for package p1: No updated_at or created_at found in "
          "revision data",
          "error [zep] Error getting package update details: Error getting latest remote revision for package p1: "
          "No updated_at or created_at found in revision data"}},
        {"an unparsable time is skipped",
         {{"p1", h1}, {"p2", h1}},
         {{"p1", answer("new", "yesterday")}, {"p2", later}},
         {},
         {"p2"},
         {"p1", "p2"},
         {"warning [zep] Failed to parse creation time: yesterday",
          "error [zep] Error getting package update details: Failed to parse creation time: yesterday"}},
        {"a refused request is skipped",
         {{"p1", h1}, {"p2", h1}, {"p3", h1}},
         {{"p1", FakeAnswer{FakeAnswer::refused, "", ""}}, {"p2", later}, {"p3", later}},
         {},
         {"p2", "p3"},
         {"p1", "p2", "p3"},
         {"warning [zep] Error getting latest remote revision for package p1: Unable to get latest package revision."}},
        {"no answer at all ends the walk",
         {{"p1", h1}, {"p2", h1}, {"p3", h1}},
         {{"p1", later}, {"p2", FakeAnswer{FakeAnswer::noAnswer, "", ""}}, {"p3", later}},
         {},
         {"p1"},
         {"p1", "p2"},
         {"error [zep] Error getting package update details: Error getting latest remote revision for package p2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NavigationFolder nav;
        for (const auto& [host, seconds] : c.navigationFiles) nav.write(host, seconds);
        auto source = std::make_shared<FakeUpdateSource>();
        std::int64_t id = 0;
        // Ids start at 1 and follow the order in the table, which fixes the order of requests.
        for (const auto& [package, requirements] : c.instances)
            source->instances[++id] = installedInstance(package, "r1", requirements);
        source->answers = c.answers;
        Reports reports;
        // No clock is passed here, so the manager uses its own and the check time can only be
        // compared with the unset value.
        auto manager = std::make_shared<PackageUpdateManager>(std::weak_ptr<const PackageUpdateSource>(source),
                                                              nav.configuration, reports.callback());
        test::LogCapture log;
        manager->check();
        // One check gives one report, also when there is nothing to tell or the walk broke off.
        ASSERT_EQ(reports.size(), 1u);
        const auto report = reports.last();
        std::vector<std::string> reported;
        for (const auto& update : report.updates) reported.push_back(update.packageId);
        EXPECT_EQ(reported, c.reported);
        EXPECT_EQ(report.hasUpdates, !c.reported.empty());
        EXPECT_EQ(source->asked(), c.asked);
        for (const auto& line : c.lines) EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
        // Skipped packages and an early end still count as a completed check and set the time.
        EXPECT_NE(manager->lastCheckTime(), utils::TimePoint());
    }

    // The store gone.
    NavigationFolder nav;
    auto source = std::make_shared<FakeUpdateSource>();
    Reports reports;
    auto manager = std::make_shared<PackageUpdateManager>(std::weak_ptr<const PackageUpdateSource>(source),
                                                          nav.configuration, reports.callback());
    // Drops the only owner while the manager still holds its weak pointer.
    source.reset();
    test::LogCapture log;
    manager->check();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports.last().hasUpdates);
    EXPECT_TRUE(log.contains("debug [zep] PackageStore has been destroyed, skipping package update check"));
    // A missing source is treated as an empty list and goes on through the normal ending, not the
    // error path.
    EXPECT_TRUE(log.contains("debug [zep] No outdated packages found"));
}

TEST(PackageUpdateManager, AFailingCheckOrCallbackIsReportedOnceAndFreesLaterChecks) {
    auto source = std::make_shared<FakeUpdateSource>();
    // p1 is outdated, r1 against r2, so there is an update to filter and later a true flag to pass
    // to the callback.
    source->instances[1] = installedInstance("p1", "r1", {{"host.instance_id", "h1"}});
    source->answers["p1"] = {FakeAnswer::revision, "r2", "2030-01-01T00:00:00Z"};
    Configuration configuration;  // no navigation keys: the filter step fails
    auto now = std::make_shared<std::atomic<std::int64_t>>(5000);
    Reports reports;
    auto manager =
        std::make_shared<PackageUpdateManager>(std::weak_ptr<const PackageUpdateSource>(source), configuration,
                                               reports.callback(), [now] { return atSeconds(now->load()); });
    test::LogCapture log;
    manager->check();
    ASSERT_EQ(reports.size(), 1u);
    // A failure inside the check is turned into an empty report and not thrown to the caller.
    EXPECT_FALSE(reports.last().hasUpdates);
    EXPECT_TRUE(reports.last().updates.empty());
    EXPECT_TRUE(log.contains("error [zep] Error checking package updates: "));
    // A check that failed before its list was made leaves the last check time alone.
    EXPECT_EQ(manager->lastCheckTime(), utils::TimePoint());

    // A callback that throws: logged, not called a second time, and the pending mark is cleared.
    configuration.putString("navigation.timestamp-file", ".bwcore_nav");
    // The manager is already built and picks this up at its next check, so the filter step now
    // succeeds.
    configuration.putPath("navigation.timestamp-directory", test::makeTempDir("nav"));
    std::atomic<int> calls{0};
    // Not atomic, though the worker writes it: it is read only after the drain, when that job has
    // finished.
    std::vector<bool> flags;
    // Replaces the callback given at construction. The new one refers to locals of this test, so
    // the scheduler is drained before they are read and before the test ends.
    manager->reconfigure([&](bool hasUpdates, std::vector<PackageUpdateInfo>&&) {
        flags.push_back(hasUpdates);
        ++calls;
        throw std::runtime_error("the plug-in pipe broke");
    });
    auto scheduler = std::make_shared<ActionScheduler>();
    log.take();
    ASSERT_TRUE(manager->queueCheckWithDebouncing(scheduler, 10));
    drainScheduler(*scheduler);
    // The callback's own exception must not lead to a second, empty report, as a failure before
    // the callback does.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(flags, std::vector<bool>{true});
    EXPECT_TRUE(log.contains("error [zep] Error checking package updates: the plug-in pipe broke"));
    // The exception is caught inside the check and does not reach the scheduler.
    EXPECT_FALSE(log.contains("Cannot complete scheduled action"));
    EXPECT_FALSE(manager->checkPending());
    // The list was complete before the callback threw, so the time is set this time.
    EXPECT_EQ(manager->lastCheckTime(), atSeconds(5000));
    // 5010 - 5000 meets the interval of 10. The request would still be refused if the failed
    // callback had left the pending mark set.
    now->store(5010);
    EXPECT_TRUE(manager->queueCheckWithDebouncing(scheduler, 10));
    drainScheduler(*scheduler);
    EXPECT_EQ(calls.load(), 2);
}

// Swaps the callback from one thread while checks run on two others, the test's and the worker's.
// Every check must call one complete callback, old or new, and none may be lost.
TEST(PackageUpdateManager, ReconfiguringWhileChecksRunIsSafe) {
    NavigationFolder nav;
    auto source = std::make_shared<FakeUpdateSource>();
    source->instances[1] = installedInstance("p1", "r1", {{"host.instance_id", "h1"}});
    source->answers["p1"] = {FakeAnswer::revision, "r2", "2030-01-01T00:00:00Z"};
    // Each callback holds its own reference, so the counter stays valid whichever callback is in
    // use.
    auto counted = std::make_shared<std::atomic<int>>(0);
    const auto countingCallback = [counted](bool, std::vector<PackageUpdateInfo>&&) { ++*counted; };
    auto manager = std::make_shared<PackageUpdateManager>(std::weak_ptr<const PackageUpdateSource>(source),
                                                          nav.configuration, countingCallback);
    auto scheduler = std::make_shared<ActionScheduler>();
    constexpr int kChecks = 100;
    std::atomic<bool> stop{false};
    std::thread reconfigurer([&] {
        // Each callback owns a fresh capture, destroyed when the next one replaces it.
        for (int i = 0; !stop.load(); ++i) {
            auto marker = std::make_shared<std::string>(std::to_string(i));
            manager->reconfigure([counted, marker](bool, std::vector<PackageUpdateInfo>&& updates) {
                // Counts only if the capture is intact and the one update arrived, so a callback
                // destroyed during its call or a damaged list would tend to show as a low count.
                if (!marker->empty() && updates.size() == 1) ++*counted;
            });
        }
    });
    // Each round makes two checks. Interval 0 avoids both the debouncing and the pending mark, so
    // no queued request is dropped, and the direct call runs alongside the worker.
    for (int i = 0; i < kChecks; ++i) {
        manager->queueCheckWithDebouncing(scheduler, 0);
        manager->check();
    }
    // The queued checks finish before the other thread is told to stop, so callbacks are being
    // replaced until the last one.
    drainScheduler(*scheduler);
    stop.store(true);
    reconfigurer.join();
    // Two checks in each of 100 rounds give 200 calls.
    EXPECT_EQ(counted->load(), 2 * kChecks);
}

}  // namespace
}  // namespace bw::bm::zep
