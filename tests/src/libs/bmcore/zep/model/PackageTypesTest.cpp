/*
 * Checks the JSON forms of the package value types and the rules that match requirements against
 * constraints. The JSON tests parse text, read it into a type and often dump it again for a byte
 * comparison, while bad input must raise a particular error. Lookup order, pattern matching and
 * permission parsing are checked through tables of cases. Expected texts list their keys
 * alphabetically because nlohmann::json sorts object members.
 */
#include "bmcore/zep/model/PackageTypes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "JsonErrors.h"

using namespace bw::bm::zep;
using bw::test::atOnNonObject;
using bw::test::expectJsonError;
using bw::test::mismatch;
using bw::test::missingKey;
using bw::test::valueOnNonObject;
using nlohmann::json;

namespace {

// Reads `text` into T and writes it back; the written text must be byte-identical.
template <class T>
void expectRoundTrip(const std::string& text, T initial = T{}) {
    SCOPED_TRACE(text);
    T value = initial;
    // Calling from_json on an existing object, instead of get<T>(), means that a field it does not
    // touch keeps its value from initial.
    from_json(json::parse(text), value);
    json out = value;
    // dump() writes compact text with sorted keys, so the input must already have that form.
    // {"owner":"root","access":"755"} would fail here although it means the same as the sorted
    // text.
    EXPECT_EQ(out.dump(), text);
}

// Runs `read` and checks that it throws E whose text contains `fragment`.
template <class E, class F>
void expectError(F&& read, const std::string& fragment) {
    // The handler for E comes first, so an error of another standard type is reported as wrong,
    // not accepted. Both failures are non-fatal and the calling test goes on.
    try {
        read();
        ADD_FAILURE() << "no error, expected: " << fragment;
    } catch (const E& e) {
        EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong error: " << e.what() << ", expected: " << fragment;
    }
}

// A vector keeps the iteration order, so comparing it checks the order as well as the content.
std::vector<std::pair<std::string, std::string>> collect(const Requirements& r) { return {r.begin(), r.end()}; }

}  // namespace

TEST(RequirementsTest, UserWinsOverBaseInLookupAndIteration) {
    // The first map is the user's, the second the base. Iteration yields all user entries, then
    // the base entries whose key the user lacks: b, d, then a, c, with base-b skipped. The whole
    // sequence is therefore not sorted by key.
    Requirements r({{"b", "user-b"}, {"d", "user-d"}}, {{"a", "base-a"}, {"b", "base-b"}, {"c", "base-c"}});
    EXPECT_EQ(*r.lookup("b"), "user-b");
    EXPECT_EQ(*r.lookup("a"), "base-a");
    EXPECT_FALSE(r.lookup("zz"));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"b", "user-b"}, {"d", "user-d"}, {"a", "base-a"}, {"c", "base-c"}};
    EXPECT_EQ(collect(r), expected);

    struct Case {
        Requirements::Map user, base;
        std::vector<std::pair<std::string, std::string>> yielded;
    };
    // The last two rows place the hidden base key at awkward spots: as the only base entry, where
    // iteration must end after skipping it, and between a and z, where it must carry on.
    const std::vector<Case> cases = {
        {{}, {}, {}},
        {{}, {{"a", "1"}}, {{"a", "1"}}},
        {{{"a", "1"}}, {}, {{"a", "1"}}},
        {{{"a", "u"}}, {{"a", "b"}}, {{"a", "u"}}},
        {{{"m", "u"}}, {{"a", "1"}, {"m", "b"}, {"z", "2"}}, {{"m", "u"}, {"a", "1"}, {"z", "2"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collect(Requirements(c.user, c.base)), c.yielded);
    }
    EXPECT_TRUE(Requirements().begin() == Requirements().end());
}

TEST(RequirementsTest, JsonForm) {
    expectRoundTrip<Requirements>(R"({"base":{},"user":{}})");
    expectRoundTrip<Requirements>(R"({"base":{"host.id":"ai","x":""},"user":{"x":"1"}})");
    Requirements r;
    from_json(json::parse(R"({"user":{},"base":{}})"), r);
    EXPECT_TRUE(r.begin() == r.end());
    // Both members are required; an empty map has to be written out as {}.
    expectJsonError([] { json::parse(R"({"base":{}})").get<Requirements>(); }, missingKey("user"));
    expectJsonError([] { json::parse("[]").get<Requirements>(); }, atOnNonObject(json::array()));
    // The error is about the innermost wrong value: a number inside base is a string mismatch,
    // while base being an array is a map mismatch.
    expectJsonError([] { json::parse(R"({"base":{"a":1},"user":{}})").get<Requirements>(); }, mismatch<std::string>(1));
    expectJsonError([] { json::parse(R"({"base":[],"user":{}})").get<Requirements>(); },
                    mismatch<std::map<std::string, std::string>>(json::array()));
}

TEST(ConstraintsTest, JsonFormKeepsShapeAndOrder) {
    Constraints c = json::parse(R"({"a":"*","b":["x","y*"]})").get<Constraints>();
    // Each pattern is an entry of its own: one for a and two for b.
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(json(c).dump(), R"({"a":"*","b":["x","y*"]})");
    // Order of several patterns of one name is kept, not sorted.
    expectRoundTrip<Constraints>(R"({"k":["z","a","m"]})");
    // A single pattern other than "*" is written as an array of one.
    Constraints single = json::parse(R"({"k":"v"})").get<Constraints>();
    // Not a round trip, since the input was a plain string. Only a lone "*" is written back in the
    // short form.
    EXPECT_EQ(json(single).dump(), R"({"k":["v"]})");
    expectRoundTrip<Constraints>(R"({})");
    // Two "*" patterns stay an array, and the duplicate is kept.
    expectRoundTrip<Constraints>(R"({"k":["*","*"]})");
    expectJsonError([] { json::parse(R"({"k":1})").get<Constraints>(); }, mismatch<std::string>(1));
    expectJsonError([] { json::parse(R"({"k":["a",null]})").get<Constraints>(); }, mismatch<std::string>(nullptr));
    expectJsonError([] { json::parse(R"(["a"])").get<Constraints>(); },
                    mismatch<std::map<std::string, std::string>>(json::array()));
}

TEST(ConstraintsTest, PatternMatching) {
    struct Case {
        std::string pattern, value;
        bool matches;
    };
    // A star is a wildcard only at the end of a pattern, where it also matches nothing, so "ab*"
    // accepts "ab". Elsewhere it is an ordinary character: "a*b" matches only itself, and "**"
    // means a literal star followed by anything, so it rejects the empty value. An empty pattern
    // matches only an empty value, and case counts.
    const std::vector<Case> cases = {
        {"*", "", true},      {"*", "anything", true}, {"", "", true},        {"", "x", false},
        {"abc", "abc", true}, {"abc", "abcd", false},  {"abc", "ABC", false}, {"ab*", "ab", true},
        {"ab*", "abc", true}, {"ab*", "a", false},     {"ab*", "xab", false}, {"a*b", "axb", false},
        {"a*b", "a*b", true}, {"**", "*", true},       {"**", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(constraintMatches(c.pattern, c.value), c.matches) << c.pattern << " vs " << c.value;
    }
}

TEST(ConstraintsTest, CollectRequirementKeys) {
    // Two patterns under one name are alternatives: "yes" fails "x" but passes through "y*".
    const Constraints constraints = {{"a", "x"}, {"a", "y*"}};
    using Keys = std::set<std::string>;
    struct Case {
        std::string name;
        Requirements requirements;
        Keys flags0, flags1, flags2;
    };
    // Without flags, a key is reported when its value matches none of its patterns. A constrained
    // key that is absent is reported only with RequireConstrainedKeys, and a key without
    // constraints only with RejectUnconstrainedKeys. When the user hides a base value, the user's
    // value alone is tested: z fails although the base x would match.
    const std::vector<Case> cases = {
        {"match second pattern", Requirements({{"a", "yes"}}, {}), {}, {}, {}},
        {"match first pattern in base", Requirements({}, {{"a", "x"}}), {}, {}, {}},
        {"no match", Requirements({{"a", "z"}}, {}), {"a"}, {"a"}, {"a"}},
        {"user hides a matching base", Requirements({{"a", "z"}}, {{"a", "x"}}), {"a"}, {"a"}, {"a"}},
        {"empty", Requirements(), {}, {"a"}, {}},
        {"unconstrained extra", Requirements({}, {{"a", "x"}, {"b", "1"}}), {}, {}, {"b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collectRequirementKeys(constraints, c.requirements, 0), c.flags0);
        EXPECT_EQ(collectRequirementKeys(constraints, c.requirements, RequireConstrainedKeys), c.flags1);
        EXPECT_EQ(collectRequirementKeys(constraints, c.requirements, RejectUnconstrainedKeys), c.flags2);
    }
    // With 3 both effects show at once: a is constrained but absent, b is present but
    // unconstrained.
    EXPECT_EQ(collectRequirementKeys(constraints, Requirements({{"b", "1"}}, {}), 3), (Keys{"a", "b"}));
    // Without constraints there is no key to require, and the value 1 does not reject the extra b.
    EXPECT_TRUE(collectRequirementKeys({}, Requirements({{"b", "1"}}, {}), 1).empty());
}

TEST(FilePermissionsTest, JsonForm) {
    FilePermissions p = json::parse(R"({"owner":"user"})").get<FilePermissions>();
    EXPECT_EQ(p.owner, FileOwner::user);
    EXPECT_FALSE(p.access);
    expectRoundTrip<FilePermissions>(R"({"owner":"user"})");
    expectRoundTrip<FilePermissions>(R"({"access":"755","owner":"root"})");
    // An access of zero is written as "0", which keeps it apart from an absent access.
    expectRoundTrip<FilePermissions>(R"({"access":"0","owner":"inherit"})");
    // The text is read as octal: 7*64 + 5*8 + 5 = 493.
    EXPECT_EQ(json::parse(R"({"owner":"root","access":"755"})").get<FilePermissions>().access, 493u);

    struct Case {
        std::string access;
        std::uint32_t value;
    };
    // Leading blanks are skipped and reading stops at the first character that is not an octal
    // digit, so "78" gives 7 and text without digits gives 0. Only the low nine bits are kept:
    // "4755" loses its leading 4, and "1000" becomes 0.
    const std::vector<Case> cases = {
        {"644", 0644}, {"0755", 0755}, {"  750", 0750}, {"75x", 075},   {"78", 07},
        {"", 0},       {"x", 0},       {"4755", 0755},  {"7777", 0777}, {"1000", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.access);
        const auto read = json({{"owner", "root"}, {"access", c.access}}).get<FilePermissions>();
        // Even "" and "x" give a present access of 0; only a missing member leaves it empty.
        ASSERT_TRUE(read.access);
        EXPECT_EQ(*read.access, c.value);
    }
    // A written value always reads back to the same record.
    const auto setuid = json::parse(R"({"owner":"root","access":"4755"})").get<FilePermissions>();
    EXPECT_EQ(json(setuid).dump(), R"({"access":"755","owner":"root"})");

    // Owner names are case-sensitive, and an unknown one raises std::logic_error, not a JSON
    // error.
    expectError<std::logic_error>([] { json::parse(R"({"owner":"Root"})").get<FilePermissions>(); },
                                  "Unknown FileOwner type.");
    expectJsonError([] { json::parse(R"({"access":"7"})").get<FilePermissions>(); }, missingKey("owner"));
    expectJsonError([] { json::parse(R"({"owner":2})").get<FilePermissions>(); }, mismatch<std::string>(2));
    expectJsonError([] { json::parse(R"({"owner":"user","access":755})").get<FilePermissions>(); },
                    mismatch<std::string>(755));
    expectError<std::logic_error>(
        [] {
            // The cast makes a value outside the enumerators, which writing must refuse instead of
            // producing some text.
            json(FilePermissions{static_cast<FileOwner>(7), {}});
        },
        "Unknown FileOwner value.");
}

TEST(FilePermissionsTest, EqualityCountsTheAccessPresence) {
    EXPECT_EQ((FilePermissions{FileOwner::root, 0755}), (FilePermissions{FileOwner::root, 0755}));
    EXPECT_NE((FilePermissions{FileOwner::root, 0755}), (FilePermissions{FileOwner::root, 0644}));
    // Root with access 0 and root without access are different records.
    EXPECT_NE((FilePermissions{FileOwner::root, 0}), (FilePermissions{FileOwner::root, std::nullopt}));
    EXPECT_NE((FilePermissions{FileOwner::user, {}}), (FilePermissions{FileOwner::root, {}}));
    EXPECT_EQ(FilePermissions{}, (FilePermissions{FileOwner::inherit, std::nullopt}));
}

TEST(DeploymentOptionsTest, JsonForm) {
    DeploymentModificationOptions preset;
    preset.mode = DeploymentMode::auto_;
    DeploymentModificationOptions read = preset;
    // Every member is optional here, and an absent one leaves the target as it was, so the preset
    // mode has to survive an empty object.
    from_json(json::object(), read);
    EXPECT_EQ(read, preset);
    expectRoundTrip<DeploymentModificationOptions>(
        R"({"allow_create_destination_dirs":true,"mode":"service","reuse_local_files":false})");
    for (const char* mode : {"default", "direct", "service", "auto"}) {
        expectRoundTrip<DeploymentModificationOptions>(
            std::string(R"({"allow_create_destination_dirs":false,"mode":")") + mode +
            R"(","reuse_local_files":true})");
    }
    expectError<std::logic_error>([] { json::parse(R"({"mode":"Auto"})").get<DeploymentModificationOptions>(); },
                                  "Unknown Deployment mode type.");
    // Although no member is required, the value must still be an object.
    expectJsonError([] { json::parse("[]").get<DeploymentModificationOptions>(); }, valueOnNonObject(json::array()));
    expectJsonError([] { json::parse(R"({"reuse_local_files":"yes"})").get<DeploymentModificationOptions>(); },
                    mismatch<bool>("yes"));
    expectError<std::logic_error>(
        [] {
            json(DeploymentModificationOptions{static_cast<DeploymentMode>(9), false, false});
        },
        "Unknown deployment mode.");

    DeploymentMode mode = DeploymentMode::auto_;
    // This reader touches the mode alone: without that member the variable keeps its value.
    readDeploymentModeField(json::parse(R"({"other":1})"), mode);
    EXPECT_EQ(mode, DeploymentMode::auto_);
    // The string in reuse_local_files would be a type error in a full read, but here it is not
    // looked at.
    readDeploymentModeField(json::parse(R"({"mode":"direct","reuse_local_files":"ignored"})"), mode);
    EXPECT_EQ(mode, DeploymentMode::direct);
}

TEST(InstallOptionsTest, JsonForm) {
    const auto read =
        json::parse(R"({"conflict_use_alt_dirs":true,"allow_untracked_overwrite":false})").get<InstallOptions>();
    // The third initializer is allow_duplicate_install, which is absent from the input and reads
    // as false.
    EXPECT_EQ(read, (InstallOptions{true, false, false}));
    expectRoundTrip<InstallOptions>(
        R"({"allow_duplicate_install":true,"allow_untracked_overwrite":false,"conflict_use_alt_dirs":true})");
    // A reused record does not keep an old duplicate flag when the member is absent.
    InstallOptions reused{false, false, true};
    // Unlike DeploymentModificationOptions, where an absent member keeps the target's value, the
    // missing flag is reset here. The two other members are given because they are required.
    from_json(json::parse(R"({"conflict_use_alt_dirs":false,"allow_untracked_overwrite":true})"), reused);
    EXPECT_FALSE(reused.allow_duplicate_install);
    expectJsonError([] { json::parse(R"({"conflict_use_alt_dirs":true})").get<InstallOptions>(); },
                    missingKey("allow_untracked_overwrite"));
    // The number 1 is not accepted as true.
    expectJsonError(
        [] { json::parse(R"({"conflict_use_alt_dirs":1,"allow_untracked_overwrite":true})").get<InstallOptions>(); },
        mismatch<bool>(1));
    // null is an error too, not a short form for default options.
    expectJsonError([] { json::parse("null").get<InstallOptions>(); }, atOnNonObject(nullptr));
}
