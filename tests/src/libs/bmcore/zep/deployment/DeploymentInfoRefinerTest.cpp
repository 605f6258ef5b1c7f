/*
 * Checks how the refiner turns a deployed package instance into a message for the plugins. A
 * helper builds instances that differ in their host ids, and each test hands the refiner a lambda
 * in place of the real sender, so messages can be recorded or failures thrown. The tests cover the
 * name that is sent, the logging when there is no name or the send fails, and the refusal of an
 * empty callback. Log text is matched literally, so rewording a message in the refiner breaks
 * these tests.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bmcore/zep/deployment/DeploymentInfoRefiner.h"
#include "bmcore/zep/store/PackageStore.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

namespace zep = bw::bm::zep;

zep::InstalledPackageInstance refinerInstance(std::optional<std::string> userHostId,
                                              std::optional<std::string> baseHostId = std::nullopt) {
    zep::InstalledPackageInstance instance;
    instance.id = 17;
    instance.package_id = "pkg-vector";
    // An absent optional leaves the key out, while an empty string stores the key with an empty
    // value; the failure test uses both.
    if (userHostId) instance.requirements.user["host.id"] = *userHostId;
    if (baseHostId) instance.requirements.base["host.id"] = *baseHostId;
    // Set in every instance, so the user requirements are never empty: the base host id has to be
    // picked because this one key is missing, not because the map is.
    instance.requirements.user["host.version"] = "3";
    return instance;
}

TEST(DeploymentInfoRefiner, SendsThePluginNameOfTheInstancesHostId) {
    struct Case {
        std::optional<std::string> user;
        std::optional<std::string> base;
        std::string name;
    };
    // The first "BW.Plugin." is cut out wherever it stands, matched by case, and the rest is
    // lowercased behind "com.brindleworks.": "My.BW.Plugin.X" gives "my.x",
    // "BW.Plugin.BW.Plugin.Twice" keeps its second prefix. A user host id wins over a base one.
    const Case cases[] = {
        {"BW.Plugin.VectorTools", std::nullopt, "com.brindleworks.vectortools"},
        {"My.BW.Plugin.X", std::nullopt, "com.brindleworks.my.x"},
        {"Tools", std::nullopt, "com.brindleworks.tools"},
        {"BW.Plugin.BW.Plugin.Twice", std::nullopt, "com.brindleworks.bw.plugin.twice"},
        {"bw.plugin.Lower", std::nullopt, "com.brindleworks.bw.plugin.lower"},
        {"BW.Plugin.", std::nullopt, "com.brindleworks."},
        // Bytes outside ASCII stay as they are, whatever their sign as a char.
        {"BW.Plugin.\xC3\x84rger\xC3\xA9", std::nullopt, "com.brindleworks.\xC3\x84rger\xC3\xA9"},
        {"\xFF\x80Z\x7F", std::nullopt, "com.brindleworks.\xFF\x80z\x7F"},
        {std::nullopt, "BW.Plugin.FromBase", "com.brindleworks.frombase"},
        {"BW.Plugin.User", "BW.Plugin.Base", "com.brindleworks.user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user.value_or("(none)"));
        std::vector<nlohmann::json> sent;
        zep::DeploymentInfoRefiner refiner([&](const nlohmann::json& message) { sent.push_back(message); });
        bw::test::LogCapture log;
        refiner.handleDeployment(refinerInstance(c.user, c.base));
        // Fatal, because the checks below index the first message.
        ASSERT_EQ(sent.size(), 1u);
        nlohmann::json expected = nlohmann::json::object();
        expected["targets"]["names"] = nlohmann::json::array({c.name});
        // Compared as values: a name with bytes outside UTF-8 has no JSON text.
        EXPECT_TRUE(sent[0] == expected);
        // Unlike the comparison above, a mismatch here prints both names.
        EXPECT_EQ(sent[0].at("targets").at("names").at(0).get<std::string>(), c.name);
        EXPECT_TRUE(log.contains(
            "info [zep] DeploymentInfoRefiner received deployment for package: pkg-vector (Instance ID: 17)"));
    }
}

TEST(DeploymentInfoRefiner, AMissingNameOrAFailingSendIsLoggedAndNeverThrown) {
    struct Case {
        const char* what;
        std::optional<std::string> hostId;
        int throwKind;  // 0 none, 1 a standard exception, 2 anything else
        std::string logged;
    };
    const Case cases[] = {
        {"no host.id", std::nullopt, 0,
         "error [zep] Internal plugin name is empty. Skipping deployment info refinement."},
        {"empty host.id", std::string(), 0,
         "error [zep] Internal plugin name is empty. Skipping deployment info refinement."},
        {"send throws", "BW.Plugin.A", 1, "error [zep] Exception in DeploymentInfoRefiner::handleDeployment: boom"},
        {"send throws a non-exception", "BW.Plugin.A", 2,
         "error [zep] Unknown exception in DeploymentInfoRefiner::handleDeployment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int calls = 0;
        zep::DeploymentInfoRefiner refiner([&](const nlohmann::json&) {
            // Counted before the throw, so a failing send still shows as one call and a retry
            // would show as two.
            ++calls;
            if (c.throwKind == 1) throw std::runtime_error("boom");
            if (c.throwKind == 2) throw 42;
        });
        bw::test::LogCapture log;
        EXPECT_NO_THROW(refiner.handleDeployment(refinerInstance(c.hostId)));
        // Rows that throw nothing are those without a usable host id, where the callback must not
        // be reached.
        EXPECT_EQ(calls, c.throwKind == 0 ? 0 : 1);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
}

TEST(DeploymentInfoRefiner, NeedsACallable) {
    // Captures before any refiner exists, since the constructor itself logs.
    bw::test::LogCapture log;
    EXPECT_EQ(
        bw::test::failureOf([] { zep::DeploymentInfoRefiner refiner{zep::DeploymentInfoRefiner::SendToPlugins{}}; }),
        "DeploymentInfoRefiner requires a valid sendToPluginsCallback.");
    // Must come before the valid refiner below, whose warning puts this very text in the same log.
    EXPECT_FALSE(log.contains("DeploymentInfoRefiner initialized"));
    zep::DeploymentInfoRefiner refiner([](const nlohmann::json&) {});
    EXPECT_TRUE(
        log.contains("warning [zep] DeploymentInfoRefiner initialized without API base URL. Deployment info "
                     "fetching will be skipped."));
}

}  // namespace
