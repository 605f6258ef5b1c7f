// The product update check: the comparison of the service's reply with the installed products,
// and one pass against the loopback stand-in of "/products/max".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "UpdateTestApp.h"
#include "UpdateTestSupport.h"
#include "bmcore/update/ProductUpdate.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"

namespace bw::bm {
namespace {

using nlohmann::json;

// Checks how a reply that maps product ids to versions is compared with the installed products,
// first on plain JSON values and then in a full pass against a local server. A pass fetches the
// reply, parses it, only then reads the products from the application, and hands the result to a
// callback. The set built here serves all the tests: "PB" has two instances of different age, "1"
// can be matched by an array position, and "PC" has no instance to compare.
std::shared_ptr<entities::ProductSet> installedSet() {
    auto set = std::make_shared<entities::ProductSet>();
    set->add(updatetest::productWith("PA", {{"Alpha", "1.2.3.0"}}));
    set->add(updatetest::productWith("PB", {{"Beta one", "2.0"}, {"Beta two", "1.0"}}));
    set->add(updatetest::productWith("1", {{"Numbered", "1.0"}}));
    set->add(std::make_shared<entities::Product>("PC"));  // no instance
    return set;
}

TEST(ProductUpdate, Comparison) {
    struct Case {
        const char* name;
        // In nlohmann's JSON a braced pair that starts with a string becomes an object member, so
        // json{{"PA", "1.3"}} is {"PA": "1.3"}. Arrays are therefore written with json::array.
        json reply;
        bool available;
    };
    const Case cases[] = {
        {"empty object", json::object(), false},
        {"null", json(), false},
        {"names match nothing, values of any type", json{{"zz", 5}, {"other", json::array({1})}, {"pa", "9"}}, false},
        {"equal: 1.2.3 and 1.2.3.0", json{{"PA", "1.2.3"}}, false},
        {"older offered", json{{"PA", "1.2"}}, false},
        {"newer offered", json{{"PA", "1.3"}}, true},
        {"five components", json{{"PA", "1.2.3.4.5"}}, false},
        {"a letter", json{{"PA", "1.2a"}}, false},
        {"product without instances", json{{"PC", "99"}}, false},
        {"an array names by position", json::array({"0.1", "1.1"}), true},
        {"a single value has an empty name", json("9.9"), false},
        {"first pair offers nothing, second does", json{{"PA", "0.1"}, {"PB", "2.0.1"}}, true},
    };
    const auto products = installedSet();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        EXPECT_EQ(ProductUpdate::isUpdateAvailable(*products, c.reply), c.available);
        EXPECT_TRUE(
            log.contains(c.available ? "debug [update] Updates available." : "debug [update] No updates available."));
    }
}

TEST(ProductUpdate, RecordsEachInstanceUntilOneIsOlder) {
    test::LogCapture log;
    // Beta one at 2.0 is not older than 1.5, so the search goes on; Beta two at 1.0 is older and
    // decides the result.
    EXPECT_TRUE(ProductUpdate::isUpdateAvailable(*installedSet(), json{{"PB", "1.5"}}));
    std::vector<std::string> lines;
    // Other records are filtered out, while order and number are kept, so a comparison made twice
    // or left out would show.
    for (const auto& l : log.lines())
        if (l.find("installed version") != std::string::npos || l.find("available") != std::string::npos)
            lines.push_back(l);
    const std::vector<std::string> expected = {
        "debug [update] Beta one installed version: 2.0.0.0 update Version: 1.5.0.0\n",
        "debug [update] Beta two installed version: 1.0.0.0 update Version: 1.5.0.0\n",
        "debug [update] Updates available.",
    };
    EXPECT_EQ(lines, expected);
}

TEST(ProductUpdate, MatchingValueThatIsNoStringThrows) {
    try {
        // The type matters only once an id matches: the number under "zz" in Comparison is
        // ignored, while a number under "PA" throws.
        ProductUpdate::isUpdateAvailable(*installedSet(), json{{"PA", 3}});
        ADD_FAILURE() << "no failure";
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 302);
        EXPECT_THAT(e.what(), testing::HasSubstr("type must be string, but is number"));
    }
}

TEST(ProductUpdate, CheckAgainstTheService) {
    struct Case {
        const char* name;
        test::HttpAnswer answer;
        std::optional<bool> callback;  // none: not called
        std::string record;
        // The type error is not turned into a log record as invalid JSON is; it leaves check(),
        // and the callback is not called.
        bool throws;
    };
    const Case cases[] = {
        {"empty object", updatetest::answerOf(200, "{}", "application/json"), false,
         "debug [update] No updates available.", false},
        {"newer product", updatetest::answerOf(200, R"({"PA":"2.0"})", "application/json"), true,
         "debug [update] Updates available.", false},
        {"404", updatetest::answerOf(404, "none"), std::nullopt,
         "debug [update] Error checking product updates endpoint. HTTP/1.1 404", false},
        {"not JSON", updatetest::answerOf(200, "{oops"), std::nullopt,
         "debug [update] '/products/max' did not return valid json:", false},
        {"JSON with comments", updatetest::answerOf(200, "{} // note"), std::nullopt,
         "debug [update] '/products/max' did not return valid json:", false},
        {"dropped", updatetest::droppedAnswer(), std::nullopt,
         "debug [update] Error checking product updates endpoint. ", false},
        {"matching number", updatetest::answerOf(200, R"({"PA":3})", "application/json"), std::nullopt, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        test::HttpTestServer server;
        server.route("/products/max", c.answer);
        auto config = updatetest::configFor(server.url());
        updatetest::TestUpdateApp app(config, nullptr);
        app.setProducts(installedSet());
        // Collecting the calls in a vector catches a callback that runs twice, which a single flag
        // would hide.
        std::vector<bool> calls;
        ProductUpdate checker(
            *config, [&](bool available) { calls.push_back(available); }, &app);
        if (c.throws)
            EXPECT_THROW(checker.check(), json::type_error);
        else
            EXPECT_NO_THROW(checker.check());
        if (c.callback)
            EXPECT_EQ(calls, std::vector<bool>{*c.callback});
        else
            EXPECT_TRUE(calls.empty());
        if (!c.record.empty()) EXPECT_TRUE(log.contains(c.record)) << log.text();
        const auto requests = server.requests();
        // One request per pass: a failed or dropped answer is not retried.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, "/products/max");
        EXPECT_EQ(requests[0].header("Accept"), "application/json");
        // The products are read only once the reply is usable.
        EXPECT_EQ(app.detections(),
                  c.answer.status == 200 && !c.answer.drop && c.record.find("json:") == std::string::npos ? 1 : 0);
    }
}

}  // namespace
}  // namespace bw::bm
