// The update jobs on a real main loop with the real action scheduler and journal coordinator,
// against the loopback stand-in of the update services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "UpdateTestApp.h"
#include "UpdateTestSupport.h"
#include "bmcore/config/MtDispatch.h"
#include "bmcore/jobs/UpdateJobs.h"
#include "bmcore/schedule/ActionScheduler.h"
#include "bmcore/update/ClientUpdater.h"
#include "bmcore/update/ProductUpdate.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TestKey.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;

// Compares the whole path, so the count for "/bm/version" takes in no request to "/bm/download";
// each match adds one to the sum.
std::size_t requestsTo(const test::HttpTestServer& server, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
}

// Waits until every job queued on the scheduler so far has run.
void drainScheduler(ActionScheduler& scheduler) {
    // The wait relies on queue order: this function goes in behind the jobs already queued, so its
    // future becomes ready after they have run.
    auto done = scheduler.scheduleFunction([] { return true; }, "test::drain");
    // A fatal assertion in a helper returns from the helper only, so after a timeout the calling
    // test goes on and its own checks fail as well.
    ASSERT_EQ(done.wait_for(boost::chrono::seconds(60)), boost::future_status::ready);
}

// Member order matters: the configuration needs the server's URL, and the coordinator's downloader
// loader keeps a reference to the configuration, which therefore has to outlive the application.
struct JobsFixture {
    test::HttpTestServer server;
    std::shared_ptr<Configuration> config = updatetest::configFor(server.url());
    test::MainLoopThread main;
    std::unique_ptr<updatetest::TestUpdateApp> app =
        std::make_unique<updatetest::TestUpdateApp>(config, updatetest::coordinatorFor(*config));
    ~JobsFixture() {
        // The destructor body runs before any member is destroyed, so the main loop is still there
        // to take the call. The application thus clears its schedules and its instance on the
        // loop's thread, where the tests set the schedules up.
        main.call([&] { app.reset(); });
    }
};

TEST(UpdateJobs, ClientCheckIsQueuedBeforeSetupReturnsAndRepeats) {
    JobsFixture f;
    // The same version that configFor sets as the running one, so the check finds nothing newer
    // and the test needs no download route.
    f.server.route("/bm/version", updatetest::answerOf(200, "\"4.2.6\"", "application/json"));
    f.config->putInteger("application.clientupdate-polling-interval-seconds", 1);
    std::promise<std::size_t> seenAfterSetup;
    f.main.call([&] {
        f.app->schedules.emplace_back(ClientUpdateSchedule(f.app.get()));
        f.app->schedules.back().setup();
        // Queued after setup returned: the check must already be ahead of it.
        f.app->scheduler().scheduleAction([&] { seenAfterSetup.set_value(requestsTo(f.server, "/bm/version")); },
                                          "test::afterSetup");
    });
    // The get blocks until the action queued after setup has run. A count of 1 means the first
    // check had already sent its request by then; 0 would mean the action overtook it.
    EXPECT_EQ(seenAfterSetup.get_future().get(), 1u);
    // Then one check each interval.
    EXPECT_TRUE(f.main.pumpUntil([&] { return requestsTo(f.server, "/bm/version") >= 3; }));
}

TEST(UpdateJobs, ProductCheckIsQueuedAfterThePostedCallAndRepeats) {
    JobsFixture f;
    // The server offers 2.0 for "PA" while the installed instance below is at 1.0, so each check
    // should answer that an update is available.
    f.server.route("/products/max", updatetest::answerOf(200, R"({"PA":"2.0"})", "application/json"));
    f.config->putInteger("application.productupdate-polling-interval-seconds", 1);
    auto products = std::make_shared<entities::ProductSet>();
    products->add(updatetest::productWith("PA", {{"Alpha", "1.0"}}));
    f.app->setProducts(products);
    std::promise<std::size_t> seenAfterSetup;
    // Setup and the extra action share one call on the main loop. Whatever setup posts to that
    // loop can run only after this call returns, so the action reaches the scheduler ahead of the
    // product check.
    f.main.call([&] {
        f.app->schedules.emplace_back(ProductUpdateAvailability(f.app.get()));
        f.app->schedules.back().setup();
        f.app->scheduler().scheduleAction([&] { seenAfterSetup.set_value(requestsTo(f.server, "/products/max")); },
                                          "test::afterSetup");
    });
    // Zero is the expected count here, unlike in the client check above: the product check is not
    // yet on the scheduler when this action runs.
    EXPECT_EQ(seenAfterSetup.get_future().get(), 0u);
    // Two answers take two checks, which shows the repeat at the one-second interval.
    EXPECT_TRUE(f.main.pumpUntil([&] { return f.app->answers().size() >= 2; }));
    EXPECT_THAT(f.app->answers(), testing::Each(true));
    EXPECT_GE(requestsTo(f.server, "/products/max"), 2u);
}

TEST(UpdateJobs, AnswersReachOnlyTheCurrentApplication) {
    test::MainLoopThread main;
    // The test calls onResult itself instead of running a check, so it sets up no server behind
    // this origin.
    auto config = updatetest::configFor("http://127.0.0.1:9");
    auto first = std::make_unique<updatetest::TestUpdateApp>(config, nullptr);
    ProductUpdateAvailability::onResult(first.get(), first->identity(), true);
    ASSERT_TRUE(main.pumpUntil([&] { return first->answers().size() == 1; }));
    // A second application becomes the instance: the first one's answers are dropped.
    auto second = std::make_unique<updatetest::TestUpdateApp>(config, nullptr);
    // The value differs from the true already stored, so an answer wrongly delivered to the first
    // application would show up as {true, false}.
    ProductUpdateAvailability::onResult(first.get(), first->identity(), false);
    ProductUpdateAvailability::onResult(second.get(), second->identity(), false);
    ASSERT_TRUE(main.pumpUntil([&] { return second->answers().size() == 1; }));
    // Runs whatever is still posted, so that a late delivery to the first application would be
    // seen by the comparisons below.
    ASSERT_TRUE(main.drain());
    EXPECT_EQ(first->answers(), std::vector<bool>{true});
    EXPECT_EQ(second->answers(), std::vector<bool>{false});
    main.call([&] {
        second.reset();
        first.reset();
    });
}

// An answer left by an application that is gone reaches no later one made at the same address.
TEST(UpdateJobs, AnAnswerOfAGoneApplicationDoesNotReachOneMadeAtItsAddress) {
    test::MainLoopThread main;
    auto config = updatetest::configFor("http://127.0.0.1:9");
    // An optional builds its value in its own storage, so a second emplace puts the new
    // application at the address of the first.
    std::optional<updatetest::TestUpdateApp> app;
    app.emplace(config, nullptr);
    CoreAppContext* const first = &*app;
    // Read while the first application still exists; after the reset it is the one thing that
    // tells the two apart.
    const std::uint64_t identity = first->identity();
    main.call([&] { app.reset(); });
    main.call([&] { app.emplace(config, nullptr); });
    // The precondition of the case: with different addresses, a comparison of pointers alone would
    // be enough to pass it.
    ASSERT_EQ(static_cast<CoreAppContext*>(&*app), first);
    // The pointer matches the current application but the identity belongs to the destroyed one,
    // so the answer has to be dropped.
    ProductUpdateAvailability::onResult(first, identity, true);
    ASSERT_TRUE(main.drain());
    EXPECT_TRUE(app->answers().empty());
    main.call([&] { app.reset(); });
}

TEST(UpdateJobs, NothingIsQueuedOnceTheSchedulerIsGone) {
    JobsFixture f;
    f.server.route("/bm/version", updatetest::answerOf(200, "\"4.3.0\"", "application/json"));
    f.server.route("/products/max", updatetest::answerOf(200, "{}", "application/json"));
    // Both posts are built by hand and hold the scheduler only weakly, as they would when waiting
    // on the main loop while the application closes.
    ClientUpdateSchedule::post client{ClientUpdater(*f.config, {}), f.app->actionSchedulerWeak()};
    ProductUpdateAvailability::post product{std::make_shared<ProductUpdate>(
                                                *f.config, [](bool) {}, f.app.get()),
                                            f.app->actionSchedulerWeak()};
    // Drops the application's owning pointer, so the weak pointers in the two posts can no longer
    // be locked.
    f.app->releaseScheduler();
    EXPECT_NO_THROW(client());
    EXPECT_NO_THROW(product());
    // Both routes above would have answered, so an empty request list shows that neither post
    // started its check.
    EXPECT_TRUE(f.server.requests().empty());
}

TEST(UpdateJobs, SetupFailsOnAFileInPlaceOfTheUpdateFolder) {
    JobsFixture f;
    // Puts a regular file at the configured folder path before setup runs.
    test::writeFile(f.config->getPath("clientupdate.folder"), "not a folder");
    EXPECT_THAT(test::failureOf([&] {
                    // The exception is thrown on the main loop and has to come back through the
                    // call for failureOf to see it. Only the end of the message is compared, since
                    // the path in it differs between sandboxes.
                    f.main.call([&] {
                        f.app->schedules.emplace_back(ClientUpdateSchedule(f.app.get()));
                        f.app->schedules.back().setup();
                    });
                }),
                testing::EndsWith("' is not a folder."));
}

TEST(UpdateJobs, EndToEndDownloadVerifyAndRun) {
    JobsFixture f;
    const fs::path marker = test::makeTempDir("installed") / "marker";
    // Version 4.3.0 is newer than the running 4.2.6, so the first check goes on to download. The
    // returned body is the script plus its version block, exactly the bytes expected on disk
    // later.
    const std::string body = updatetest::serveUpdate(f.server, "4.3.0", updatetest::markerScript(marker));
    f.main.call([&] {
        f.app->schedules.emplace_back(ClientUpdateSchedule(f.app.get()));
        f.app->schedules.back().setup();
    });
    // Setup queues the first check before it returns, so draining afterwards waits for that check
    // and its download.
    drainScheduler(f.app->scheduler());
    EXPECT_EQ(requestsTo(f.server, "/bm/download"), 1u);

    // The update folder holds just the pair; no journal, temporary name or cache file is left.
    const fs::path folder = ClientUpdater::updateFolder(*f.config);
    const std::map<std::string, std::string> pair{{"BrindleManager.run", body},
                                                  {"BrindleManager.sig", test::testKey().signatureText(body)}};
    EXPECT_EQ(updatetest::folderContent(folder), pair);
    // folderContent also gives an empty map for a folder that does not exist, so these checks hold
    // whether a folder was emptied or never made.
    EXPECT_TRUE(updatetest::folderContent(f.config->getPath("downloader.cache")).empty());
    EXPECT_TRUE(updatetest::folderContent(f.config->getPath("downloader.prefix") / "transactions").empty());
    EXPECT_TRUE(updatetest::folderContent(f.config->getPath("application.coordinator-journal-folder")).empty());

    // The pair was signed with the test key, so the same key has to be provided for the update to
    // count as ready.
    auto pending = ClientUpdater::isClientUpdateReady(*f.config, test::testKey().keyProvider());
    ASSERT_TRUE(pending);
    ClientUpdater::applyUpdate(*pending, *f.config);
    // The installer runs as its own process, so the marker may appear only after applyUpdate has
    // returned.
    EXPECT_TRUE(test::waitFor([&] { return fs::exists(marker); }));
    EXPECT_EQ(test::readFile(marker), "installed\n");
}

}  // namespace
}  // namespace bw::bm
