/*
 * Checks how host requirements of a package turn into name/value variables for the detected host
 * applications. The tests build detected instances in memory, pass them with a set of requirements
 * to the static functions of BmCoreApp, and compare the resulting list exactly. The install folder
 * rule and the folder name test beneath it are also checked on their own. A last test runs a whole
 * application against a loopback server to show that requirements without a host id cause no
 * request.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreAppFixture.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "detector/HostAppInstance.h"
#include "support/HttpTestServer.h"

namespace bw::bm {
namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

// One detected host as the table below describes it. The two optional paths decide where the
// install folder comes from, so leaving either out selects a different rule.
struct HostInstanceSpec {
    std::string family;
    std::string neutralId;
    std::vector<std::string> locales;
    std::optional<std::string> pluginPath;
    std::optional<std::string> executable;
    // Ordered pairs, not a map: the expected results depend on the order and repeat a name when
    // several instances match.
    Variables paths;
};

std::shared_ptr<entities::HostAppInstanceSet> hostInstanceSetOf(const std::vector<HostInstanceSpec>& specs) {
    auto set = std::make_shared<entities::HostAppInstanceSet>();
    int n = 0;
    for (const auto& spec : specs) {
        ++n;
        // The running number keeps instance ids distinct when neutral ids repeat: the first and
        // fourth specs below both use ai-28 and become ai-28-1 and ai-28-4.
        auto instance =
            std::make_shared<entities::HostAppInstance>(spec.family, "Host", spec.neutralId + "-" + std::to_string(n),
                                                        spec.neutralId, "Host " + std::to_string(n), std::nullopt);
        instance->setFoundLocales(std::vector<std::string>(spec.locales));
        instance->setPluginPath(spec.pluginPath);
        // Skipped when absent, so the instance keeps no executable path and the fallback to its
        // folder has nothing to use.
        if (spec.executable) instance->setMainExecutablePath(*spec.executable);
        instance->setPaths(spec.paths);
        set->add(instance);
    }
    return set;
}

TEST(HostAppVariables, MatchingAndInstallFolderRules) {
    const std::string family = "Adobe.Illustrator";
    // Each entry isolates one rule. The first has both paths, so /opt/Host 28 rather than
    // /opt/Host 28/bin shows that the plug-ins folder takes precedence. The fourth shares the
    // neutral id ai-28 but belongs to another family, so it must not appear in results for the
    // first family.
    const auto detected = hostInstanceSetOf({
        {family,
         "ai-28",
         {"en_US", "de_DE"},
         "/opt/Host 28/Plug-ins",
         "/opt/Host 28/bin/host",
         {{"ai.presets", "/p28"}}},
        {family, "ai-27", {"en_US"}, "/opt/Host 27/Plug-ins.localized/", std::nullopt, {{"ai.presets", "/p27"}}},
        {family, "ai-26", {"fr_FR"}, "/opt/Host 26/Extensions", "/opt/Host 26/bin/host", {}},
        {"Other.Host", "ai-28", {"en_US"}, "/opt/Other/PLUGINS", std::nullopt, {{"other", "/o"}}},
        {family, "ai-25", {"en_US"}, std::nullopt, std::nullopt, {{"ai.presets", "/p25"}, {"ai.scripts", "/s25"}}},
    });
    struct Case {
        const char* name;
        zep::Requirements::Map base;
        // Overrides the same key in base: with ai-27 in base and ai-26 here, only the variables of
        // ai-26 are expected.
        zep::Requirements::Map user;
        Variables expected;
    };
    const Case cases[] = {
        {"no host id", {{"host.instance_id", "ai-28"}}, {}, {}},
        {"unknown neutral id", {{"host.id", family}, {"host.instance_id", "ai-99"}}, {}, {}},
        {"one instance, plug-ins folder",
         {{"host.id", family}, {"host.instance_id", "ai-28"}},
         {},
         {{"app_install", "/opt/Host 28"}, {"ai.presets", "/p28"}}},
        {"localized plug-ins folder with a trailing slash",
         {{"host.id", family}, {"host.instance_id", "ai-27"}},
         {},
         {{"app_install", "/opt/Host 27"}, {"ai.presets", "/p27"}}},
        {"another folder name falls back to the executable",
         {{"host.id", family}, {"host.instance_id", "ai-26"}},
         {},
         {{"app_install", "/opt/Host 26/bin"}}},
        {"neither path: only the path variables",
         {{"host.id", family}, {"host.instance_id", "ai-25"}},
         {},
         {{"ai.presets", "/p25"}, {"ai.scripts", "/s25"}}},
        {"locale narrows, in detection order",
         {{"host.id", family}, {"host.locale", "en_US"}},
         {},
         {{"app_install", "/opt/Host 28"},
          {"ai.presets", "/p28"},
          {"app_install", "/opt/Host 27"},
          {"ai.presets", "/p27"},
          {"ai.presets", "/p25"},
          {"ai.scripts", "/s25"}}},
        {"a locale compares exactly", {{"host.id", family}, {"host.locale", "en_us"}}, {}, {}},
        {"the user's requirement wins",
         {{"host.id", family}, {"host.instance_id", "ai-27"}},
         {{"host.instance_id", "ai-26"}},
         {{"app_install", "/opt/Host 26/bin"}}},
        {"another family", {{"host.id", "Other.Host"}}, {}, {{"app_install", "/opt/Other"}, {"other", "/o"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The user's map is the first constructor argument and the base map the second; swapping
        // them would break the case where the user's requirement wins. Comparing whole vectors
        // also checks order and repeated names.
        EXPECT_EQ(BmCoreApp::hostAppVariablesOf(zep::Requirements(c.user, c.base), *detected), c.expected);
    }
}

TEST(HostAppVariables, PluginsFolderNames) {
    // Case is ignored, and the ".localized" suffix is accepted after the hyphenated spelling.
    for (const char* name :
         {"plug-ins", "Plug-ins", "PLUG-INS", "plug-ins.localized", "Plug-Ins.Localized", "plugins", "PlugIns"})
        EXPECT_TRUE(BmCoreApp::isPluginsFolderName(name)) << name;
    // The whole name must match: a prefix, a trailing space or the suffix on the unhyphenated
    // spelling is enough to reject it.
    for (const char* name : {"", "plug-in", "plugins.localized", "my plug-ins", "plug-ins "})
        EXPECT_FALSE(BmCoreApp::isPluginsFolderName(name)) << name;
    // A plug-ins folder at the root has no parent to give: the executable's folder is taken.
    entities::HostAppInstance rootPlugins("F", "Host", "i", "n", "name", std::nullopt);
    rootPlugins.setPluginPath(std::string("Plug-ins"));
    // No executable is set yet, so the result is an absent value, not an empty path.
    EXPECT_EQ(BmCoreApp::hostAppInstallFolder(rootPlugins), std::nullopt);
    rootPlugins.setMainExecutablePath("/usr/bin/host");
    EXPECT_EQ(BmCoreApp::hostAppInstallFolder(rootPlugins), std::optional<std::string>("/usr/bin"));
}

TEST(HostAppVariables, WithoutAHostIdNothingIsDetected) {
    test::HttpTestServer server;
    const auto config = test::coreAppConfiguration(server.url());
    FinalCoreApp<test::RecordingCoreApp> app(*config);
    EXPECT_TRUE(app.hostAppVariables(zep::Requirements({}, {{"host.locale", "en_US"}})).empty());
    // The configuration points at this server, so a detection that first fetched host definitions
    // from it would show up here.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace bw::bm
