/*
 * Checks how a package store turns the environment, host folders, user variables, request
 * variables and extras into named path values. Most tests take an ordered list of definitions from
 * getPathPatterns and pass it to resolveVariables for concrete strings; one then feeds those
 * strings into an InstallationEnvironment to see destinations refused. The last test covers the
 * requirements side, where platform facts are written over the base constraints. Several tests
 * change process environment variables that nothing here restores, so a test that depends on one
 * sets it before creating its store.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "StoreTestFixture.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/model/VariableResolver.h"
#include "bmcore/zep/model/VariableSource.h"
#include "bmcore/zep/store/EnvironmentBuilder.h"
#include "support/TestSupport.h"

namespace {

using namespace bw::bm::zep;
using bw::test::HostedStore;
using bw::test::makeTempDir;
using bw::test::writeFile;
namespace fs = std::filesystem;

// The scan runs on after a match, so with duplicate names the later definition is returned. The
// result is null for an unknown name and otherwise points at the element the loop visited, so the
// resolver has to outlive it. Callers here dereference it unchecked and must ask for names known
// to be listed.
const VariableDefinition* lastDefinition(const VariableResolver& resolver, const std::string& name) {
    const VariableDefinition* found = nullptr;
    for (const auto& definition : resolver) {
        if (definition.name == name) found = &definition;
    }
    return found;
}

TEST(PathPatterns, FoldersAreEscapedAndHostLocaleIsOptional) {
    // The dollar sign in the folder names is the point: patterns use it to start a reference such
    // as ${host_dir}, so a raw path containing one must be escaped before it becomes pattern text.
    const fs::path home = makeTempDir("ho$me");
    setenv("HOME", home.c_str(), 1);
    const fs::path config = makeTempDir("con$fig");
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    HostedStore hosted;

    const Requirements plain;
    const auto resolver = hosted.store().getPathPatterns(plain, {});
    std::vector<std::string> names;
    for (const auto& definition : resolver) names.push_back(definition.name);
    // Comparing vectors fixes the order as well as the names. host_locale is listed even though
    // these requirements carry no locale.
    EXPECT_EQ(names, (std::vector<std::string>{"appdata", "userprefs", "user_home", "user_desktop", "user_documents",
                                               "user_downloads", "applications", "host_locale"}));
    // Calling the definition's own resolver yields the pattern before expansion, the only stage at
    // which the doubled $$ can be seen.
    const auto homePattern = lastDefinition(resolver, "user_home")->resolver(plain, {});
    ASSERT_TRUE(homePattern);
    EXPECT_NE(homePattern->text().find("ho$$me"), std::string::npos) << homePattern->text();

    // Expansion turns $$ back into a single $, so the values equal the real folders. host_locale
    // has a definition but no value for these requirements, so it is missing from the map instead
    // of being empty.
    auto values = resolveVariables(resolver, plain);
    EXPECT_EQ(values.at("user_home"), home.string());
    EXPECT_EQ(values.at("appdata"), config.string());
    EXPECT_EQ(values.at("userprefs"), config.string());
    EXPECT_EQ(values.count("host_locale"), 0u);
    EXPECT_EQ(fs::path(values.at("applications")).filename(), "opt");

    // The locale comes from the request's own constraints and takes the same round trip: en$US
    // becomes en$$US as a pattern, then en$US once resolved.
    const Requirements withLocale({{"host.locale", "en$US"}}, {});
    const auto localePattern = lastDefinition(resolver, "host_locale")->resolver(withLocale, {});
    ASSERT_TRUE(localePattern);
    EXPECT_EQ(localePattern->text(), "en$$US");
    EXPECT_EQ(resolveVariables(resolver, withLocale).at("host_locale"), "en$US");
}

TEST(PathPatterns, Precedence) {
    // The host reuses the built-in name appdata so that the two compete, while host_dir exists
    // only on the host.
    HostedStore hosted({{"H", {{"appdata", "/host/appdata"}, {"host_dir", "/host/dir"}}}});
    // Each user variable applies only when its constraint matches, so the one tied to host K must
    // stay out of results for host H. user_only refers to host_dir and therefore also shows that
    // user variables can build on host folders.
    hosted.store().setUserVariables({{"appdata", "/user/appdata", {{"host.id", "H"}}},
                                     {"user_only", "${host_dir}/user", {{"host.id", "H"}}},
                                     {"elsewhere", "/user/elsewhere", {{"host.id", "K"}}}},
                                    std::nullopt);
    // This baseline depends on the machine's environment, so it is computed instead of written
    // out. It is read after the user variables are set, yet without a host.id none of them
    // applies.
    const auto configured = resolveVariables(hosted.store().getPathPatterns({}, {}), {}).at("appdata");

    // An expected nullopt means the name must be absent from the result. Names a case leaves out
    // are not checked.
    struct Case {
        std::string name;
        Requirements requirements;
        VariableSources variables;
        std::optional<VariableSources> extra;
        std::map<std::string, std::optional<std::string>> expected;
    };
    const Requirements onH({{"host.id", "H"}}, {});
    // Precedence rises from built-in folders through host folders, user variables and request
    // variables to extras. Substitution is purely textual: /request/${host_dir} with
    // host_dir=/host/dir gives /request//host/dir, and the double slash stays.
    const std::vector<Case> cases{
        {"no host",
         {},
         {},
         std::nullopt,
         {{"appdata", configured}, {"host_dir", std::nullopt}, {"user_only", std::nullopt}}},
        {"host folders and user variables",
         onH,
         {},
         std::nullopt,
         {{"appdata", "/user/appdata"},
          {"host_dir", "/host/dir"},
          {"user_only", "/host/dir/user"},
          {"elsewhere", std::nullopt}}},
        {"a request variable wins",
         onH,
         {{"appdata", StringVariableSource("/request/${host_dir}")}},
         std::nullopt,
         {{"appdata", "/request//host/dir"}, {"user_only", "/host/dir/user"}}},
        {"extra variables come last",
         onH,
         {{"appdata", StringVariableSource("/request")}},
         VariableSources{{"appdata", StringVariableSource("/extra")}},
         {{"appdata", "/extra"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto values =
            resolveVariables(hosted.store().getPathPatterns(c.requirements, c.variables, c.extra), c.requirements);
        for (const auto& [name, value] : c.expected) {
            const auto found = values.find(name);
            EXPECT_EQ(found == values.end() ? std::nullopt : std::optional<std::string>(found->second), value) << name;
        }
    }
}

// A value that is relative, climbs or holds a NUL fails every destination built on it, wherever it came from.
TEST(PathPatterns, BadValuesFailTheDestinationsBuiltOnThem) {
    HostedStore hosted({{"H", {}}});
    const fs::path tree = makeTempDir("tree");
    writeFile(tree / "a.txt", "a");
    // This value is absolute but climbs with "..", and its empty constraints make it apply to
    // every request.
    hosted.store().setUserVariables({{"user_dir", tree.string() + "/../x", {}}}, std::nullopt);
    const Requirements requirements({{"host.id", "H"}}, {});
    // The NUL is appended as a one-character string because a plain "\0" literal would be read as
    // empty and add nothing.
    const VariableSources variables{{"template_dir", StringVariableSource("relative/place")},
                                    {"nul_dir", StringVariableSource(tree.string() + std::string(1, '\0'))}};
    // Resolving must succeed even with the bad values among its inputs; refusal is expected only
    // once a destination is built from them.
    const auto values = resolveVariables(hosted.store().getPathPatterns(requirements, variables), requirements);
    InstallationEnvironment environment;
    for (const auto& [name, value] : values) environment.variables[name] = {value, false};
    // The source folder is valid and a.txt exists in it, so in the discovery below the destination
    // is the bad half of the mapping.
    environment.variables["src"] = {tree.string(), false};

    for (const char* name : {"user_dir", "template_dir", "nul_dir"}) {
        SCOPED_TRACE(name);
        // Gives, for example, ${user_dir}/a.txt: the file name is harmless, so the variable's
        // value is what has to cause the failure.
        const std::string pattern = std::string("${") + name + "}/a.txt";
        EnvironmentBuilder builder(hosted.store());
        std::map<PatternSingular, Manifest::FileEntry, PatternLess> files{{PatternSingular(pattern), {}}};
        EXPECT_THROW(builder.build(files, environment, {true, true, false}, 0), PackageException);
        PatternMap map{{PatternValue(pattern), {PatternValue("${src}/a.txt")}}};
        // Caught by hand instead of with EXPECT_THROW because the message must quote the
        // unexpanded pattern, which tells the user which mapping to correct.
        try {
            hosted.store().discoverFiles(map, environment, {});
            ADD_FAILURE() << "discovered";
        } catch (const PackageException& e) {
            EXPECT_NE(std::string(e.what()).find(pattern), std::string::npos) << e.what();
        }
    }
}

TEST(PathPatterns, CurrentRequirementsWriteThePlatformIntoBase) {
    setenv("LC_ALL", "fr_CA.UTF-8", 1);
    HostedStore hosted;
    InstalledPackageInstance instance;
    // platform.locale appears in both the user and the base constraints with different values, to
    // show which of them is replaced.
    instance.requirements = Requirements({{"platform.locale", "user-choice"}, {"host.id", "H"}},
                                         {{"platform.locale", "xx"}, {"kept", "1"}});
    const auto requirements = hosted.store().currentRequirements(instance);
    // The user's constraints come back untouched, while the base locale changes from xx to fr_CA,
    // the environment's value without its encoding suffix.
    EXPECT_EQ(requirements.user, instance.requirements.user);
    EXPECT_EQ(requirements.base.at("platform.locale"), "fr_CA");
    EXPECT_EQ(requirements.base.at("kept"), "1");
    EXPECT_EQ(requirements.base.at("platform.linux.arch"), architectureName(currentArchitecture()));
    EXPECT_EQ(requirements.base.count("platform.linux.version"), 1u);
    // The four are the locale, the kept entry, the architecture and the version; host.id stays on
    // the user side and is not copied over.
    EXPECT_EQ(requirements.base.size(), 4u);
}

}  // namespace
