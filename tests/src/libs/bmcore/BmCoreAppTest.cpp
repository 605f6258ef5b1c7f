/*
 * Tests the application object with working collaborators: a default configuration, temporary
 * folders and an HTTP server run by the test. The first test checks what a live object offers
 * through instance() and its weak pointers, and in what order its destructor takes them down. The
 * second records usage data, turns reporting off and checks that an upload sends nothing and
 * leaves the recorded file. The third changes the product folder under a running object and checks
 * that the product list follows.
 */
#include "bmcore/BmCoreApp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bmcore/config/Configuration.h"
#include "bmcore/config/UsageReporting.h"
#include "bmcore/schedule/ActionScheduler.h"
#include "detector/Products.h"
#include "jsonroller/JsonRoller.h"
#include "src/libs/detector/ProductRecords.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

// Records what the destructor has done by the time a job is destroyed.
struct Probe {
    BmCoreApp* app = nullptr;
    // Shared with the test, which reads the text after the app and its jobs are gone.
    std::shared_ptr<std::string> seen;
    void setup() {}
    Probe(BmCoreApp* a, std::shared_ptr<std::string> s) : app(a), seen(std::move(s)) {}
    Probe(Probe&&) = default;
    ~Probe() {
        // Moving a probe empties seen in the source but leaves app set, so a moved-from probe
        // stops here and only the one the app holds writes its text.
        if (!seen || !app) return;
        *seen += std::string("closing=") + (app->closing ? "1" : "0") +
                 " scheduler=" + (app->actionSchedulerWeak().expired() ? "gone" : "there") +
                 " instance=" + (BmCoreApp::instance() == app ? "this" : "other");
    }
};

TEST(BmCoreApp, LifeOfTheApplicationObject) {
    auto config = Configuration::createDefault();
    EXPECT_EQ(BmCoreApp::instance(), nullptr);
    std::weak_ptr<ActionScheduler> scheduler;
    std::weak_ptr<JsonRoller> roller;
    auto seen = std::make_shared<std::string>();
    {
        BmCoreApp app(*config);
        EXPECT_EQ(BmCoreApp::instance(), &app);
        EXPECT_FALSE(app.closing);
        EXPECT_EQ(app.configuration().getString("usage.usage-upload-max-attempts"), "3");
        scheduler = app.actionSchedulerWeak();
        EXPECT_FALSE(scheduler.expired());
        EXPECT_TRUE(app.jsonRoller().expired());
        auto first = std::make_shared<JsonRoller>();
        app.setJsonRoller(first);
        roller = first;
        app.setJsonRoller(std::make_shared<JsonRoller>());
        // The app has already been given another roller, so once the test drops its own reference
        // nothing should keep the first one alive.
        first.reset();
        EXPECT_TRUE(roller.expired()) << "the roller held before is released";
        roller = app.jsonRoller();
        app.schedules.emplace_back(Probe(&app, seen));
    }
    // The job went while closing, before the scheduler and the instance.
    EXPECT_EQ(*seen, "closing=1 scheduler=there instance=this");
    EXPECT_EQ(BmCoreApp::instance(), nullptr);
    EXPECT_TRUE(scheduler.expired());
    EXPECT_TRUE(roller.expired());
}

TEST(BmCoreApp, WithUsageReportingOffTheUploadDoesNothing) {
    test::HttpTestServer server;
    auto config = Configuration::createDefault();
    // An upload sent in spite of the setting would arrive here and show in requests().
    config->putString("serverorigin.usage", server.url());
    BmCoreApp app(*config);
    auto roller = std::make_shared<JsonRoller>();
    app.setJsonRoller(roller);
    const auto session = roller->setup({config->getPath("usage.prefix")});
    // Written while reporting has not been turned off yet, so the upload has something it could
    // send and the file check at the end means something.
    JsonRoller::log(nlohmann::json{{"n", 1}});
    ASSERT_FALSE(UsageReporting::enableUsageReporting(*config, false));

    test::LogCapture log;
    app.triggerUsageDataUpload();
    EXPECT_FALSE(log.contains("uploads successful"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(std::filesystem::exists(session / "JsonRoller" / "000.bwjson"));
}

TEST(BmCoreApp, InstalledProductsAndClientUpdateComeFromTheirFolders) {
    auto config = Configuration::createDefault();
    const std::filesystem::path database = test::makeTempDir("database");
    config->putPath("deployment.database-path", database);
    BmCoreApp app(*config);
    EXPECT_TRUE(app.installedProducts()->products().empty());
    // The record appears after the app was built and had already answered with an empty list.
    test::writeFile(database / "a-1",
                    test::detector::record(test::detector::packageAttributes("A", "a-1", "1.2.3", "Tool A")));
    const auto products = app.installedProducts();
    ASSERT_EQ(products->products().size(), 1u);
    EXPECT_EQ(products->products()[0]->productId(), "A");
    ASSERT_EQ(products->products()[0]->instances().size(), 1u);
    EXPECT_EQ(products->products()[0]->instances()[0]->title(), "Tool A");
    // Each call reads the folder afresh.
    std::filesystem::remove(database / "a-1");
    EXPECT_TRUE(app.installedProducts()->products().empty());
    EXPECT_FALSE(app.isClientUpdateReady());
}

}  // namespace
}  // namespace bw::bm
