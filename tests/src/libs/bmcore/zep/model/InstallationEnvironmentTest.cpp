/*
 * Checks how an installation environment turns path patterns into absolute file system paths. A
 * pattern that is a key of file_patterns is first swapped for its replacement, then variables are
 * filled in, and the result is refused if it is relative, has a ".." element, holds a NUL or is
 * too long. Template paths take the same route but drop their expressions. The JSON form, its
 * errors and the resolving of a whole manifest are covered too, most of it on one shared sample
 * environment.
 */
#include "bmcore/zep/model/InstallationEnvironment.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "JsonErrors.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/model/Varparse.h"
#include "support/TestSupport.h"

namespace zep = bw::bm::zep;
using bw::test::atOnNonObject;
using bw::test::expectJsonError;
using bw::test::mismatch;
using bw::test::missingKey;
using nlohmann::json;

namespace {

// Sample data for the tests below. The two file patterns form a chain, a.txt to b.txt to c.txt, to
// show that only one step is taken. "relative" and "climb" are valid as variables but make a path
// that must be refused.
zep::InstallationEnvironment environment() {
    zep::InstallationEnvironment env;
    env.variables["appdata"] = {"/home/u/.local/share", false};
    env.variables["plugins"] = {"/opt/host/Plug-ins", true};
    env.variables["empty"] = {"", false};
    env.variables["relative"] = {"data/x", false};
    env.variables["climb"] = {"/opt/host/../../etc", false};
    env.file_patterns.emplace(zep::PatternSingular("${appdata}/a.txt"), zep::PatternSingular("${plugins}/b.txt"));
    env.file_patterns.emplace(zep::PatternSingular("${plugins}/b.txt"), zep::PatternSingular("${plugins}/c.txt"));
    return env;
}

}  // namespace

TEST(InstallationEnvironment, JsonForm) {
    zep::InstallationEnvironment empty;
    zep::from_json(json::object(), empty);
    EXPECT_TRUE(empty.variables.empty());
    EXPECT_TRUE(empty.file_patterns.empty());
    // Both members are written even when empty. The JSON library keeps object keys sorted, so the
    // text can be compared as a whole.
    EXPECT_EQ(json(empty).dump(), R"({"file_patterns":{},"variables":{}})");

    const json form = json::parse(R"({
        "variables": {"b": {"value": "/x", "is_rewritten": true}, "a": {"is_rewritten": false, "value": ""}},
        "file_patterns": {"${a}/y": "${b}/z"}
    })");
    zep::InstallationEnvironment env;
    zep::from_json(form, env);
    EXPECT_EQ(env.variables.at("b"), (zep::InstallationEnvironment::Variable{"/x", true}));
    EXPECT_EQ(env.variables.at("a"), (zep::InstallationEnvironment::Variable{"", false}));
    ASSERT_EQ(env.file_patterns.size(), 1u);
    EXPECT_EQ(env.file_patterns.begin()->second.text(), "${b}/z");
    EXPECT_EQ(json(env).dump(),
              R"({"file_patterns":{"${a}/y":"${b}/z"},)"
              R"("variables":{"a":{"is_rewritten":false,"value":""},"b":{"is_rewritten":true,"value":"/x"}}})");

    // Copies are independent.
    auto copy = env;
    copy.variables.clear();
    EXPECT_EQ(env.variables.size(), 2u);
}

TEST(InstallationEnvironment, ReaderErrors) {
    struct Case {
        const char* document;
        bw::test::JsonError error;
    };
    // Errors that the JSON library raises and the reader lets through. A string in place of a
    // variable fails in at() (304), while an array in place of the variables fails as a type
    // mismatch (302).
    const Case libraryCases[] = {
        {R"({"variables": {"a": {"value": "x"}}})", missingKey("is_rewritten")},
        {R"({"variables": {"a": {"value": 1, "is_rewritten": false}}})", mismatch<std::string>(1)},
        {R"({"variables": {"a": "x"}})", atOnNonObject("x")},
        {R"({"variables": ["a"]})", mismatch<std::map<std::string, json>>(json::array())},
        {R"({"file_patterns": {"${a}": 5}})", mismatch<std::string>(5)},
    };
    for (const auto& c : libraryCases) {
        SCOPED_TRACE(c.document);
        zep::InstallationEnvironment env;
        expectJsonError([&] { zep::from_json(json::parse(c.document), env); }, c.error);
    }

    struct OwnCase {
        const char* document;
        const char* text;
    };
    // Here the refusal comes from the pattern type and not from the JSON library. Neither the key
    // nor the replacement may hold an expression.
    const OwnCase ownCases[] = {
        {R"({"file_patterns": {"${a}/${expr:*}": "${b}"}})", "Pattern is not singular: ${a}/${expr:*}"},
        {R"({"file_patterns": {"${a}": "${b}/${expr:**}"}})", "Pattern is not singular: ${b}/${expr:**}"},
    };
    for (const auto& c : ownCases) {
        SCOPED_TRACE(c.document);
        zep::InstallationEnvironment env;
        try {
            zep::from_json(json::parse(c.document), env);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

TEST(InstallationEnvironment, ResolvesThroughOneIndirection) {
    const auto env = environment();
    struct Case {
        const char* pattern;
        const char* path;
    };
    const Case cases[] = {
        {"${appdata}/a.txt", "/opt/host/Plug-ins/b.txt"},  // replaced once, not again through b -> c
        {"${plugins}/b.txt", "/opt/host/Plug-ins/c.txt"},
        {"${appdata}/other.txt", "/home/u/.local/share/other.txt"},
        {"${appdata}${empty}/x", "/home/u/.local/share/x"},  // an empty value is a value
        {"/fixed/$$dollar", "/fixed/$dollar"},
        {"/a/...b/c..", "/a/...b/c.."},    // dots inside names are not parent elements
        {"/opt\\host\\x", "/opt/host/x"},  // separators written on other systems
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(env.resolvePath(zep::PatternSingular(c.pattern)), std::filesystem::path(c.path));
    }
}

TEST(InstallationEnvironment, RefusesUnsafeOrUnresolvableDestinations) {
    const auto env = environment();
    // "${climb}/f" expands to an absolute path and is still refused for its ".." elements, as is
    // "${appdata}/x/..", which would stay inside its folder. The last entry shows that backslashes
    // count as separators before the check for ".." is made.
    const char* refused[] = {
        "${relative}/f", "f", "", "${climb}/f", "${appdata}/../f", "${appdata}/x/..", "/a\\..\\b",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        try {
            env.resolvePath(zep::PatternSingular(text));
            ADD_FAILURE() << "resolved";
        } catch (const zep::PackageException& e) {
            // The message quotes the pattern as it was written, not its expansion; for the empty
            // pattern that is a pair of quotes.
            EXPECT_NE(std::string(e.what()).find(std::string("'") + text + "'"), std::string::npos) << e.what();
        }
    }

    // The system reads a path only up to its first NUL: "/opt/..\0x/f" would reach "/opt/.." and a
    // value "/home/u/.bashrc\0" would turn "${v}/f" into a file the package never named.
    const std::string nulValues[] = {std::string("/opt/..\0x", 9), std::string("/home/u/.bashrc\0", 16)};
    for (const auto& value : nulValues) {
        SCOPED_TRACE(value.size());
        auto withNul = env;
        withNul.variables["v"] = {value, false};
        EXPECT_THROW(withNul.resolvePath(zep::PatternSingular("${v}/f")), zep::PackageException);
        EXPECT_THROW(withNul.resolveTemplatePath(zep::PatternValue("${v}/${expr:*}")), zep::PackageException);
    }
    // A NUL written in the pattern itself is refused as well, with no variable involved.
    EXPECT_THROW(env.resolvePath(zep::PatternSingular(std::string("/opt/..\0/f", 10))), zep::PackageException);

    // A path the system cannot open is refused in words before it takes memory: a value repeated in
    // the many paths of a manifest would otherwise take it without end. "/" and 4094 bytes is the
    // longest path the system takes.
    auto withLong = env;
    // "/" and 4090 letters make 4091 bytes. Adding "/abc" gives 4095, the last length accepted,
    // and "/abcd" gives 4096, the first one refused.
    withLong.variables["long"] = {"/" + std::string(4090, 'l'), false};
    EXPECT_EQ(withLong.resolvePath(zep::PatternSingular("${long}/abc")).native().size(), 4095u);
    EXPECT_EQ(withLong.resolveTemplatePath(zep::PatternValue("${long}/abc")).native().size(), 4095u);
    // Half a mebibyte per use, far above the limit, so that the refusal is also tried on a value
    // that is too long by itself and on one that is repeated.
    withLong.variables["huge"] = {"/" + std::string(std::size_t(1) << 19, 'h'), false};
    for (const char* text : {"${long}/abcd", "${huge}/f", "${huge}${huge}"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(bw::test::failureOf([&] { withLong.resolvePath(zep::PatternSingular(text)); }),
                  std::string("Pattern '") + text + "' resolves to a path longer than 4095 bytes, the longest the " +
                      "system takes.");
        EXPECT_EQ(bw::test::failureOf([&] { withLong.resolveTemplatePath(zep::PatternValue(text)); }),
                  std::string("Pattern '") + text + "' resolves to a path longer than 4095 bytes, the longest the " +
                      "system takes.");
    }

    // A replacement is checked too, and named in the error.
    auto mapped = env;
    // The key "/safe" is itself an acceptable path, so the refusal can only come from its
    // replacement, which expands to the relative "data/x".
    mapped.file_patterns.emplace(zep::PatternSingular("/safe"), zep::PatternSingular("${relative}"));
    EXPECT_THROW(mapped.resolvePath(zep::PatternSingular("/safe")), zep::PackageException);

    // An unknown variable is reported by the expansion with its own exception type, not as a
    // PackageException. Callers that handle both cases must catch both.
    try {
        env.resolvePath(zep::PatternSingular("${missing}/f"));
        FAIL() << "resolved";
    } catch (const bw::bm::VarparseException& e) {
        EXPECT_STREQ(e.what(), "Varparse: variable missing not found");
    }
}

TEST(InstallationEnvironment, TemplatePaths) {
    const auto env = environment();
    const zep::PatternValue withExpression("${plugins}/${expr:*.aip}");
    // The expression is dropped and the text before it stays, including the slash. The slash
    // matters in the comparison: a path with a trailing separator is not equal to the same path
    // without one.
    EXPECT_EQ(env.resolveTemplatePath(withExpression), std::filesystem::path("/opt/host/Plug-ins/"));
    // Without skipping expressions the same tokens cannot expand.
    const std::map<std::string, std::string> values{{"plugins", "/x"}};
    EXPECT_THROW(
        bw::bm::Varparse::expand(withExpression.tokens(), bw::bm::Varparse::makeDictionarySourceAdaptor(values)),
        bw::bm::VarparseException);

    // A template path goes through the file patterns when its whole text is a key.
    EXPECT_EQ(env.resolveTemplatePath(zep::PatternValue("${appdata}/a.txt")),
              std::filesystem::path("/opt/host/Plug-ins/b.txt"));
    // With its only part dropped, the pattern leaves nothing, and an empty path is not absolute.
    // In the next line the expression is skipped too, but the unknown variable beside it still
    // fails.
    EXPECT_THROW(env.resolveTemplatePath(zep::PatternValue("${expr:**}")), zep::PackageException);
    EXPECT_THROW(env.resolveTemplatePath(zep::PatternValue("${nothing}/${expr:**}")), bw::bm::VarparseException);
}

TEST(InstallationEnvironment, ResolveAllFilePatterns) {
    // resolveAllFilePatterns accepts this local type, so it needs no particular class, just
    // members with these names.
    struct Instance {
        zep::Manifest manifest;
        zep::InstallationEnvironment environment;
    };
    Instance instance{{}, environment()};
    EXPECT_TRUE(zep::resolveAllFilePatterns(instance).empty());

    instance.manifest.directories[zep::PatternSingular("${plugins}")] = {};
    instance.manifest.files[zep::PatternSingular("${plugins}/z.aip")] = {};
    instance.manifest.files[zep::PatternSingular("${appdata}/a.txt")] = {};
    instance.manifest.files[zep::PatternSingular("${appdata}/m.txt")] = {};
    // Results follow the text order of the patterns, not the order of insertion: a.txt and m.txt
    // under ${appdata} come before z.aip under ${plugins}. The directory adds no path, and a.txt
    // has gone through the file patterns to b.txt.
    const std::vector<std::filesystem::path> expected{"/opt/host/Plug-ins/b.txt", "/home/u/.local/share/m.txt",
                                                      "/opt/host/Plug-ins/z.aip"};
    EXPECT_EQ(zep::resolveAllFilePatterns(instance), expected);

    // One environment, several readers at once.
    std::vector<std::thread> readers;
    // Sized before any thread starts, so that the references the threads hold stay valid. Each
    // thread writes to its own element and shares only the instance, which it reads.
    std::vector<std::vector<std::filesystem::path>> results(4);
    for (auto& result : results) readers.emplace_back([&] { result = zep::resolveAllFilePatterns(instance); });
    // The results may be compared only after all threads have been joined.
    for (auto& reader : readers) reader.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);

    // One pattern that cannot be resolved fails the whole call; no partial list is returned.
    instance.manifest.files[zep::PatternSingular("${missing}/x")] = {};
    EXPECT_THROW(zep::resolveAllFilePatterns(instance), bw::bm::VarparseException);
}
