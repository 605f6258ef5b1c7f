/*
 * Checks how variable definitions are read from JSON and turned into final values. A source is
 * either a fixed string or a generator that chooses a value by matching requirements, and a holder
 * owns it and copies it deeply. Resolution walks the definitions in order, expands each pattern
 * with the values found so far and stores the result for the later ones. It comes in two forms:
 * resolveVariables stops at the first failure, while tryResolveVariables goes on and reports
 * whether all succeeded. The last tests bound the size of the values, partly in a child process
 * where time and memory can be measured.
 */
#include "bmcore/zep/model/InstallOverrides.h"
#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/model/VariableResolver.h"
#include "bmcore/zep/model/VariableSource.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "JsonErrors.h"
#include "support/TestSupport.h"

using namespace bw::bm::zep;
using bw::bm::VarparseException;
using bw::test::atOnNonObject;
using bw::test::expectJsonError;
using bw::test::mismatch;
using bw::test::missingKey;
using nlohmann::json;

namespace {

VariableSourceHolder readSource(const std::string& text) { return from_json(json::parse(text)); }

std::string written(const VariableSourceHolder& holder) { return json(holder).dump(); }

// Accepts E and types derived from it, and looks for the fragment anywhere in the message, so an
// empty fragment fits every message. An exception not derived from std::exception passes through
// to the test framework.
template <class E, class F>
void expectSourceError(F&& f, const std::string& fragment) {
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << fragment;
    } catch (const std::exception& e) {
        EXPECT_NE(dynamic_cast<const E*>(&e), nullptr) << "wrong error type: " << e.what();
        EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
}

// Both options match when k is "1", so the order of the two decides the value.
const char* const kGenerator = R"({"type":"generator","options":[{"match":{"constraints":{"k":"1"}},"value":"a"},)"
                               R"({"match":{"constraints":{"k":"*"}},"value":"b"}]})";

}  // namespace

// The second option's "*" accepts any value of k, even an empty one, but k must be present: with
// only "other" given, nothing matches and there is no fallback to use.
TEST(VariableSourceTest, GeneratorPicksTheFirstMatchingOption) {
    const auto source = readSource(kGenerator);
    struct Case {
        Requirements requirements;
        std::optional<std::string> value;
    };
    const std::vector<Case> cases = {
        {Requirements({{"k", "1"}}, {}), "a"},
        {Requirements({}, {{"k", "1"}}), "a"},
        {Requirements({{"k", "2"}}, {{"k", "1"}}), "b"},  // user wins over base
        {Requirements({{"k", ""}}, {}), "b"},
        {Requirements({{"other", "1"}}, {}), std::nullopt},
        {Requirements(), std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.value) {
            EXPECT_EQ(source->value(c.requirements), *c.value);
        } else {
            expectSourceError<std::runtime_error>([&] { source->value(c.requirements); },
                                                  "Unable to generate variable value.");
        }
    }
    // Written back byte for byte (members by name, options in order).
    EXPECT_EQ(written(source), R"({"options":[{"match":{"constraints":{"k":["1"]}},"value":"a"},)"
                               R"({"match":{"constraints":{"k":"*"}},"value":"b"}],"type":"generator"})");
    // Text already in the written form must come back unchanged. Unlike a lone "1", which is
    // written as ["1"], the "*" stays a plain string.
    const std::string canonical =
        R"({"fallback":"fb","options":[{"match":{"constraints":{"host.id":["ai","ps*"],"v":"*"}},"value":"x"}],)"
        R"("type":"generator"})";
    EXPECT_EQ(written(readSource(canonical)), canonical);
}

// An option without constraints is not one that matches everything: it is removed while reading,
// whether "constraints" is absent, empty, or "match" is no object. The fallback then answers for
// any requirements.
TEST(VariableSourceTest, OptionsWithoutConstraintsAreDroppedAndFallbackUsed) {
    const auto source =
        readSource(R"({"type":"generator","options":[{"match":{},"value":"x"},{"match":"any","value":"y"},)"
                   R"({"match":{"constraints":{}},"value":"z"}],"fallback":"fb"})");
    // The cast to a reference throws if the source is not a generator; the object stays owned by
    // source.
    const auto& generator = dynamic_cast<const GeneratorVariableSource&>(*source);
    EXPECT_TRUE(generator.options().empty());
    EXPECT_EQ(source->value(Requirements()), "fb");
    EXPECT_EQ(source->value(Requirements({{"anything", "1"}}, {})), "fb");
    EXPECT_EQ(written(source), R"({"fallback":"fb","options":[],"type":"generator"})");
}

// A bare JSON string is a short form of the string source and is written back in the long form
// with "type" and "value".
TEST(VariableSourceTest, StringSourcesAndReadErrors) {
    const auto plain = readSource(R"("C:/Data")");
    EXPECT_EQ(plain->value(Requirements()), "C:/Data");
    EXPECT_EQ(written(plain), R"({"type":"string","value":"C:/Data"})");
    EXPECT_EQ(written(readSource(R"({"type":"string","value":"v"})")), R"({"type":"string","value":"v"})");

    struct Case {
        std::string text;
        std::string fragment;
    };
    // A value that is neither a string nor an object with a known "type" gets the same message,
    // whether the type is absent, unknown or the JSON is of another kind.
    const std::vector<Case> unknown = {
        {R"({"value":"x"})", ""}, {"3", ""}, {"[]", ""}, {"null", ""}, {R"({"type":"file","value":"x"})", ""},
    };
    for (const auto& c : unknown) {
        SCOPED_TRACE(c.text);
        expectSourceError<std::runtime_error>([&] { readSource(c.text); }, "Unknown variable type.");
    }
    // Once the type is known, mistakes inside it surface as the JSON library's own errors for a
    // missing key or a wrong kind of value. Even the optional "fallback" must be a string when it
    // is present.
    expectJsonError([] { readSource(R"({"type":"string"})"); }, missingKey("value"));
    expectJsonError([] { readSource(R"({"type":"generator"})"); }, missingKey("options"));
    expectJsonError([] { readSource(R"({"type":"generator","options":[{"value":"x"}]})"); }, missingKey("match"));
    expectJsonError([] { readSource(R"({"type":"generator","options":[{"match":{}}]})"); }, missingKey("value"));
    expectJsonError([] { readSource(R"({"type":"string","value":1})"); }, mismatch<std::string>(1));
    expectJsonError([] { readSource(R"({"type":1})"); }, mismatch<std::string>(1));
    expectJsonError([] { readSource(R"({"type":"generator","options":[],"fallback":false})"); },
                    mismatch<std::string>(false));
    expectJsonError([] { readSource(R"({"type":"generator","options":["x"]})"); }, atOnNonObject("x"));
    expectJsonError([] { readSource(R"({"type":"generator","options":{"a":{}}})"); },
                    mismatch<std::vector<json>>(json::object()));
    expectJsonError(
        [] { readSource(R"({"type":"generator","options":[{"match":{"constraints":{"k":2}},"value":"x"}]})"); },
        mismatch<std::string>(2));
}

// Copying the map or a single holder must create new source objects, which the differing pointers
// show.
TEST(VariableSourceTest, HolderCopiesDeeply) {
    VariableSources sources;
    readVariableSources(json::parse(R"({"a":"1","b":{"type":"string","value":"2"}})"), sources);
    const VariableSources copy = sources;
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_NE(copy.at("a").get(), sources.at("a").get());
    EXPECT_EQ(copy.at("a")->value(Requirements()), "1");
    sources.clear();  // the copy owns its own sources
    EXPECT_EQ(copy.at("b")->value(Requirements()), "2");

    // A default holder owns nothing, tests false and is written as null, so it must be checked
    // before its source is used.
    VariableSourceHolder assigned;
    EXPECT_FALSE(assigned);
    EXPECT_EQ(json(assigned).dump(), "null");
    assigned = copy.at("b");
    EXPECT_NE(assigned.get(), copy.at("b").get());
    VariableSourceHolder moved = std::move(assigned);
    EXPECT_EQ(moved->value(Requirements()), "2");
    EXPECT_EQ(json(copy).dump(), R"({"a":{"type":"string","value":"1"},"b":{"type":"string","value":"2"}})");
}

// Reading adds to the map and never replaces: "keep" retains "old" although the JSON offers "new".
// A caller that reads several places into one map must therefore read the one with priority first.
TEST(VariableSourceTest, ReadVariableSourcesKeepsExistingNames) {
    VariableSources sources;
    sources.emplace("keep", StringVariableSource("old"));
    readVariableSources(json::parse(R"({"keep":"new","add":"x"})"), sources);
    EXPECT_EQ(sources.at("keep")->value(Requirements()), "old");
    EXPECT_EQ(sources.at("add")->value(Requirements()), "x");
    // A JSON null counts as no variables and leaves the map as it was, whereas an array is a type
    // error.
    readVariableSources(json(nullptr), sources);
    EXPECT_EQ(sources.size(), 2u);
    expectJsonError([&] { readVariableSources(json::array(), sources); },
                    mismatch<std::map<std::string, json>>(json::array()));
    expectSourceError<std::runtime_error>([&] { readVariableSources(json::parse(R"({"bad":1})"), sources); },
                                          "Unknown variable type.");
}

// Both members may be absent, and even an empty JSON array reads as overrides without content.
TEST(InstallOverridesTest, ReadsOptionalMembers) {
    auto overrides =
        json::parse(R"({"force_permissions":{"owner":"root","access":"4750"},"variables":{"dir":"/opt/x"}})")
            .get<InstallOverrides>();
    ASSERT_TRUE(overrides.force_permissions);
    // The access text is octal, and only the nine permission bits are kept: "4750" loses its
    // leading 4, the set-user-ID bit, and gives 0750.
    EXPECT_EQ(*overrides.force_permissions, (FilePermissions{FileOwner::root, 0750}));
    EXPECT_EQ(overrides.variables.at("dir")->value(Requirements()), "/opt/x");

    const auto empty = json::object().get<InstallOverrides>();
    EXPECT_FALSE(empty.force_permissions);
    EXPECT_TRUE(empty.variables.empty());
    EXPECT_TRUE(json::array().get<InstallOverrides>().variables.empty());
    // An unknown owner is an error and not a missing override; it is reported although "access" is
    // absent as well.
    expectSourceError<std::logic_error>(
        [] { json::parse(R"({"force_permissions":{"owner":"x"}})").get<InstallOverrides>(); },
        "Unknown FileOwner type.");
}

namespace {

// Builds a definition with a fixed pattern. The pattern is parsed here, so broken syntax or an
// expression throws before any resolution starts.
VariableDefinition definition(const std::string& name, const std::string& pattern) {
    return VariableDefinition::always(name, PatternSingular(pattern));
}

}  // namespace

// Runs each list of definitions through both forms, so a case states what the strict form returns
// or throws and what the lenient one keeps.
TEST(VariableResolverTest, ResolvesInOrder) {
    struct Case {
        std::string name;
        VariableResolver resolver;
        std::optional<VariableValues> resolved;  // nothing: resolveVariables fails
        std::string error;
        ResolvedVariables tried;
    };
    // A pattern sees only values defined before it, so "${b}/x" fails when b comes later, though
    // the lenient form still resolves b. Expanded text is not expanded again: "$${b}" becomes
    // "${b}" and stays so when another variable copies it. A redefinition can use the old value,
    // "1" then "${a}2" giving "12". If the redefinition fails, the old value is removed too, but a
    // resolver that returns no value leaves it in place and counts as resolved.
    const std::vector<Case> cases = {
        {"forward reference",
         {definition("a", "${b}/x"), definition("b", "y")},
         std::nullopt,
         "Varparse: variable b not found",
         {false, {{"b", "y"}}}},
        {"backward reference",
         {definition("b", "y"), definition("a", "${b}/x")},
         VariableValues{{"a", "y/x"}, {"b", "y"}},
         "",
         {true, {{"a", "y/x"}, {"b", "y"}}}},
        {"escaped dollar",
         {definition("d", "C:/$$dir")},
         VariableValues{{"d", "C:/$dir"}},
         "",
         {true, {{"d", "C:/$dir"}}}},
        {"value not expanded again",
         {definition("a", "$${b}"), definition("b", "${a}")},
         VariableValues{{"a", "${b}"}, {"b", "${b}"}},
         "",
         {true, {{"a", "${b}"}, {"b", "${b}"}}}},
        {"later definition overwrites",
         {definition("a", "1"), definition("a", "${a}2")},
         VariableValues{{"a", "12"}},
         "",
         {true, {{"a", "12"}}}},
        {"failing redefinition removes the name",
         {definition("a", "1"), definition("b", "2"), definition("a", "${missing}")},
         std::nullopt,
         "Varparse: variable missing not found",
         {false, {{"b", "2"}}}},
        {"definition without value",
         {definition("a", "1"),
          VariableDefinition{
              "a", [](const Requirements&, const VariableValues&) { return std::optional<PatternSingular>(); }}},
         VariableValues{{"a", "1"}},
         "",
         {true, {{"a", "1"}}}},
        {"resolver that throws",
         {VariableDefinition{"x",
                             [](const Requirements&, const VariableValues&) -> std::optional<PatternSingular> {
                                 // Throws inside the resolver callback itself, before there is a
                                 // pattern to expand; the lenient form must catch this as well and
                                 // go on to y.
                                 return PatternSingular("${expr:*}");
                             }},
          definition("y", "ok")},
         std::nullopt,
         "Pattern is not singular: ${expr:*}",
         {false, {{"y", "ok"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.resolved) {
            EXPECT_EQ(resolveVariables(c.resolver, Requirements()), *c.resolved);
        } else {
            expectSourceError<std::exception>([&] { resolveVariables(c.resolver, Requirements()); }, c.error);
        }
        // The same definitions must not throw here: a failure only clears all_resolved, and the
        // remaining definitions are still tried.
        const auto tried = tryResolveVariables(c.resolver, Requirements());
        EXPECT_EQ(tried.all_resolved, c.tried.all_resolved);
        EXPECT_EQ(tried.values, c.tried.values);
    }
}

// The generator chooses by requirements and returns a pattern, which is then expanded with the
// values found earlier: "28.1" fits "28*", so "${root}/Plug-ins" becomes "/opt/host/Plug-ins".
TEST(VariableResolverTest, SourcesSeeRequirementsAndEarlierValues) {
    const Requirements requirements({{"host.id", "ai"}}, {{"host.version", "28.1"}});
    VariableResolver resolver;
    resolver.push_back(definition("root", "/opt/host"));
    resolver.push_back(VariableDefinition::fromSource(
        "plugins",
        readSource(R"({"type":"generator","options":[{"match":{"constraints":{"host.id":"ai","host.version":"28*"}},)"
                   R"("value":"${root}/Plug-ins"}],"fallback":"${root}/other"})")));
    // Two values, root and plugins, are known at this point, hence "ai:2". The text is escaped
    // because it is about to be parsed as a pattern, where a "$" from a requirement would
    // otherwise be read as syntax.
    resolver.push_back(VariableDefinition{
        "seen", [](const Requirements& r, const VariableValues& resolved) {
            // A resolver gets the values resolved before it.
            return std::optional<PatternSingular>(PatternSingular(
                bw::bm::Varparse::escape(*r.lookup("host.id") + ":" + std::to_string(resolved.size()))));
        }});
    const auto values = resolveVariables(resolver, requirements);
    EXPECT_EQ(values, (VariableValues{{"plugins", "/opt/host/Plug-ins"}, {"root", "/opt/host"}, {"seen", "ai:2"}}));

    // With another host.id the option no longer matches and the fallback is used; it is a pattern
    // as well, so its "${root}" is expanded in the same way.
    const auto other = resolveVariables(resolver, Requirements({{"host.id", "ps"}}, {}));
    EXPECT_EQ(other.at("plugins"), "/opt/host/other");

    // An empty resolver callable is a programming error in both forms.
    const VariableResolver broken = {VariableDefinition{"x", {}}};
    EXPECT_THROW(resolveVariables(broken, requirements), std::bad_function_call);
    // The lenient form records ordinary failures but lets this exception out, so an empty callable
    // cannot pass for a variable that merely has no value.
    EXPECT_THROW(tryResolveVariables(broken, requirements), std::bad_function_call);
    // A generator without match fails in resolve, and is only recorded in tryResolve.
    const VariableResolver noMatch = {VariableDefinition::fromSource("g", readSource(kGenerator))};
    expectSourceError<std::runtime_error>([&] { resolveVariables(noMatch, Requirements()); },
                                          "Unable to generate variable value.");
    EXPECT_FALSE(tryResolveVariables(noMatch, Requirements()).all_resolved);
}

namespace {

// Definitions named `prefix`00, `prefix`01, ... where the first is `seed` and each later one
// repeats the one before twice.
std::vector<std::pair<std::string, std::string>> doublingDefinitions(const std::string& prefix, int count,
                                                                     const std::string& seed) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < count; ++i) {
        char name[16];
        // Two digits keep the order by name equal to the order of definition. doublingManifest()
        // relies on this, since its JSON object is sorted by key.
        std::snprintf(name, sizeof name, "%s%02d", prefix.c_str(), i);
        // The first entry has no predecessor to read, so it must take the seed. For later ones the
        // arguments are evaluated before the new entry is added, which is why out.back() is still
        // the previous definition.
        out.emplace_back(name, i == 0 ? seed : "${" + out.back().first + "}${" + out.back().first + "}");
    }
    return out;
}

// Keeps the given order, which matters because a pattern can only refer to definitions before it.
VariableResolver resolverOf(const std::vector<std::pair<std::string, std::string>>& definitions) {
    VariableResolver resolver;
    for (const auto& [name, pattern] : definitions) resolver.push_back(definition(name, pattern));
    return resolver;
}

// A manifest whose template variables each repeat the one before (v00 = "ab", v01 =
// "${v00}${v00}", ...): v25 would be 64 MiB.
const std::string& doublingManifest() {
    // Built once, on the first call, and returned by reference afterwards. The text itself stays
    // small: it holds 26 short patterns, and only resolving them would make the values grow.
    static const std::string text = [] {
        json variables = json::object();
        for (const auto& [name, pattern] : doublingDefinitions("v", 26, "ab")) variables[name] = pattern;
        return json{{"format", {{"name", "json.standard"}, {"version", "1.1.0"}}},
                    {"contents", json::object()},
                    {"template", {{"variables", variables}, {"paths", json::array()}}}}
            .dump();
    }();
    return text;
}

}  // namespace

// Resolves the template variables of doublingManifest() in name order, as an install does, and
// writes to args[0] the failure's text, the processor time of the resolution in ms and how far it
// raised the process's peak memory in KiB, one a line.
BM_TEST_CHILD(resolve_doubling_manifest) {
    // Parsing is finished and the resolver is filled before the first measurement, so the figures
    // cover the resolution alone.
    const Manifest manifest = json::parse(doublingManifest()).get<Manifest>();
    VariableResolver resolver;
    for (const auto& [name, source] : manifest.templ.variables)
        resolver.push_back(VariableDefinition::fromSource(name, source));
    // The peak memory of a process never falls, so its growth means something only if nothing
    // large ran earlier in the same process. That is the reason for a child process.
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    // Written to the report if nothing is thrown, so that the parent's comparison of the text
    // fails visibly.
    std::string failure = "no failure";
    try {
        resolveVariables(resolver, Requirements());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    ::getrusage(RUSAGE_SELF, &after);
    // Turns a time into whole milliseconds; user and system time are converted separately and
    // added up below.
    auto ms = [](const timeval& t) { return t.tv_sec * 1000L + t.tv_usec / 1000; };
    std::ofstream(args.at(0)) << failure << "\n"
                              << (ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime))
                              << "\n"
                              << (after.ru_maxrss - before.ru_maxrss) << "\n";
    // The exit code says only that the child ran to its end. Whether the resolution was refused is
    // told by the first line of the report.
    return 0;
}

// Definitions that each repeat the one before, or many copies of a long value, are refused in
// words naming the variable as the value or the total passes its limit; a value of exactly the
// limit is whole. tryResolve keeps what came before.
TEST(VariableResolverTest, AValueOrTheTotalPastItsLimitIsRefusedNamingTheVariable) {
    // "ab" doubled: v19 holds exactly 1 MiB, v20 would hold 2 MiB.
    const auto doubling = doublingDefinitions("v", 26, "ab");
    // One value of exactly 1 MiB (its doublings hold 2 MiB - 2 bytes), then copies of it: c6 brings
    // the total to 8 MiB - 2 bytes, c7 would pass 8 MiB.
    auto copies = doublingDefinitions("v", 20, "ab");
    // The doublings v00 to v19 sum to 2 + 4 + ... + 1048576 = 2097150 bytes, and c1 to c6 add 6
    // MiB, which ends 2 bytes below 8 MiB. That c6 still fits shows that the total counts the
    // values and not the names. From c7 on each copy is refused.
    for (int i = 1; i <= 9; ++i) copies.emplace_back("c" + std::to_string(i), "${v19}");
    // The limit also holds for text without any reference, here one byte too long. The control
    // byte in the name must appear as the escape \x01 in the message and not raw.
    auto longLiteral = std::vector<std::pair<std::string, std::string>>{
        {"short", "s"}, {"long\x01", std::string(kMaxVariableValueSize + 1, 'x')}, {"after", "${short}"}};
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> definitions;
        std::string error;
        std::size_t keptByTry;  // values that tryResolve keeps
    };
    // After the refusal of v20 each later doubling refers to a missing name, so 20 values remain.
    // The copies keep 20 doublings plus c1 to c6, 26 in all. In the last case "after" uses only
    // "short", so both survive the failure between them.
    const Case cases[] = {
        {"doubling", doubling, R"(The value of the variable "v20" is longer than 1 MiB (1048576 bytes).)", 20},
        {"copies of a long value", copies,
         R"(The values of the variables are longer than 8 MiB (8388608 bytes) together with the variable "c7".)", 26},
        {"a long literal", longLiteral, R"(The value of the variable "long\x01" is longer than 1 MiB (1048576 bytes).)",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto resolver = resolverOf(c.definitions);
        // Passing a limit is reported as VarparseException, and the message names the variable
        // whose value went over.
        expectSourceError<VarparseException>([&] { resolveVariables(resolver, Requirements()); }, c.error);
        const auto tried = tryResolveVariables(resolver, Requirements());
        EXPECT_FALSE(tried.all_resolved);
        EXPECT_EQ(tried.values.size(), c.keptByTry);
    }
    const auto tried = tryResolveVariables(resolverOf(doubling), Requirements());
    // The limit itself is allowed: 2 bytes doubled 19 times are exactly 1048576 bytes. The refused
    // v20 leaves no entry at all, not even a shortened one.
    EXPECT_EQ(tried.values.at("v19").size(), kMaxVariableValueSize);
    EXPECT_EQ(tried.values.count("v20"), 0u);
}

// The manifest of a package, resolved in a process of its own: refused in words, at once and with
// little memory, where the values would have grown to 64 MiB (and without end with more
// definitions).
TEST(VariableResolverTest, ADoublingManifestIsRefusedAtOnceWithLittleMemory) {
    const auto report = bw::test::sandbox() / "doubling-report";
    // The report can be read only after the child has ended, and an exit code other than 0 stops
    // the test here.
    ASSERT_EQ(bw::test::waitChild(bw::test::spawnChild("resolve_doubling_manifest", {report.string()})), 0);
    std::istringstream lines(bw::test::readFile(report));
    std::string failure;
    long cpuMs = -1, peakGrowthKiB = -1;
    // The failure text contains spaces, so it is read as a whole line before the two numbers are
    // extracted.
    std::getline(lines, failure);
    lines >> cpuMs >> peakGrowthKiB;
    EXPECT_EQ(failure, R"(The value of the variable "v20" is longer than 1 MiB (1048576 bytes).)");
    // Both bounds are generous: the values kept before v20 need about 2 MiB, while the allowed
    // growth of 32 MiB is half of what v25 alone would take.
    EXPECT_LT(cpuMs, 1000);
    EXPECT_LT(peakGrowthKiB, 32 * 1024);
}
