// The host-application set as the page sends and receives it, the settings result and the
// transaction records.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "detector/HostAppInstance.h"
#include "detector/HostAppPageJson.h"
#include "detector/TransactionRecords.h"

namespace entities = bw::bm::entities;
using nlohmann::json;

namespace {

// Returns the message of the exception that provoke raises. The tests use it to get the wording
// from the JSON library itself, so the expectation follows the library in use. The fallback text
// keeps the result non-empty, because an empty error in the case table would mean that success is
// expected.
std::string pageLibraryText(const std::function<void()>& provoke) {
    try {
        provoke();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing)";
}

// Every field the page form touches, and the ones it must leave alone.
json describeInstance(const entities::HostAppInstance& i) {
    // Unset and empty must stay distinguishable here: a missing plug-in path is read as an empty
    // string, whereas a missing short name or locale stays unset.
    auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json("(unset)"); };
    return {{"id", i.instanceId()},
            {"family-id", i.familyId()},
            {"family-name", i.familyName()},
            {"neutral", i.neutralInstanceId()},
            {"name", i.instanceName()},
            {"short", opt(i.instanceShortName())},
            {"enabled", i.isEnabled()},
            {"plugin", opt(i.pluginPath())},
            {"locale", opt(i.selectedLocale())},
            {"exe", i.mainExecutablePath().has_value()},
            {"sort", i.sortOrder()}};
}

TEST(HostAppPageForm, SetsAreReadFromThePageWithTheirDefaults) {
    // These are the values for a member that has no keys at all. Unlike the stored form, the page
    // form may omit "enabled", which then counts as false. The id and neutral id are missing here
    // because they depend on the member.
    const json defaults = {{"family-id", ""},     {"family-name", ""}, {"name", ""},
                           {"short", "(unset)"},  {"enabled", false},  {"plugin", ""},
                           {"locale", "(unset)"}, {"exe", false},      {"sort", ""}};
    // The neutral id defaults to the member's key. The changes are applied last, so a case can
    // override that default, as "z" does with "n".
    auto instance = [&](const std::string& id, json changes) {
        json out = defaults;
        out["id"] = id;
        out["neutral"] = id;
        out.merge_patch(changes);
        return out;
    };
    // A case fills either expected or error. When error is set, expected is not compared and may
    // be left as {}.
    struct Case {
        std::string name;
        std::string input;
        json expected;      // array of instances
        std::string error;  // or a text the error holds
    };
    // A null document gives an empty set, but an array is refused. Members that are no objects,
    // such as 5 or "x", are accepted and take every default. A key that is present must have the
    // right type, though: null for "enabled" or "plugin-path" is an error, not a default. In the
    // case with every key, "sort-order" and "family-name" are given but stay empty in the result,
    // and "a" comes before "z" although the text has them the other way round.
    const std::vector<Case> cases = {
        {"null", "null", json::array(), ""},
        {"empty", "{}", json::array(), ""},
        {"empty member", R"({"AI-1":{}})", json::array({instance("AI-1", json::object())}), ""},
        {"non-object members take every default", R"({"c":5,"a":"x","b":null,"d":[1]})",
         json::array({instance("a", json::object()), instance("b", json::object()), instance("c", json::object()),
                      instance("d", json::object())}),
         ""},
        {"every key, in key order",
         R"({"z":{"family-id":"F","instance-name":"Name é","instance-short-name":"N","neutral-instance-id":"n",
                  "enabled":true,"plugin-path":"/p","selected-locale":"fr_FR","found-locales":["x"],
                  "sort-order":"9","family-name":"ignored"},"a":{"enabled":false}})",
         json::array({instance("a", json::object()), instance("z", {{"family-id", "F"},
                                                                    {"name", "Name é"},
                                                                    {"short", "N"},
                                                                    {"neutral", "n"},
                                                                    {"enabled", true},
                                                                    {"plugin", "/p"},
                                                                    {"locale", "fr_FR"}})}),
         ""},
        {"enabled null",
         R"({"a":{"enabled":null}})",
         {},
         "[json.exception.type_error.302] type must be boolean, but is null"},
        {"enabled a number", R"({"a":{"enabled":1}})", {}, "type must be boolean, but is number"},
        {"name a number", R"({"a":{"instance-name":1}})", {}, pageLibraryText([] { json(1).get<std::string>(); })},
        {"plug-in path null", R"({"a":{"plugin-path":null}})", {}, pageLibraryText([] {
             json(nullptr).get<std::string>();
         })},
        {"short name an array", R"({"a":{"instance-short-name":[]}})", {}, pageLibraryText([] {
             json::array().get<std::string>();
         })},
        {"locale a boolean", R"({"a":{"selected-locale":true}})", {}, pageLibraryText([] {
             json(true).get<std::string>();
         })},
        {"an array", "[1]", {}, "type must be object, but is array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both pointers start on the same set, which shows whether from_json() replaced the
        // pointer. It has to put a new set there on success and leave the old one in place on
        // failure.
        auto before = std::make_shared<entities::HostAppInstanceSet>();
        auto out = before;
        std::string failure;
        try {
            entities::from_json(json::parse(c.input), out);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!c.error.empty()) {
            EXPECT_NE(failure.find(c.error), std::string::npos) << failure;
            EXPECT_EQ(out, before);  // untouched
            continue;
        }
        // Fatal checks, since the loop below reads the set that the call should have delivered.
        ASSERT_EQ(failure, "");
        ASSERT_NE(out, before);
        // Collected into an array so that the order of the instances is compared as well as their
        // content.
        json got = json::array();
        for (const auto& i : out->instances()) got.push_back(describeInstance(*i));
        EXPECT_EQ(got, c.expected);
    }
}

TEST(HostAppPageForm, SetsAreWrittenWithThePageKeysOnly) {
    // Besides the page's own keys this sets values the page form does not carry, such as the
    // executable, the architecture and the paths, so that the loop further down can prove their
    // absence.
    auto full = std::make_shared<entities::HostAppInstance>("Fam", "Family Name", "AI-2", "n2", "Inst é", "I");
    full->setEnabled(true);
    full->setPluginPath(std::string("/plug"));
    full->setSelectedLocale(std::string("de_DE"));
    full->setFoundLocales({"de_DE", "en_US"});
    full->setSortOrder("2");
    full->setMainExecutablePath("/opt/host/bin");
    full->setAppIdentifier("app");
    full->setArchitecture(std::string("x64"));
    full->setPaths({{"k", "v"}});
    auto bare = std::make_shared<entities::HostAppInstance>("Fam", "Family Name", "AI-1", "n1", "Bare", std::nullopt);

    auto set = std::make_shared<entities::HostAppInstanceSet>();
    // AI-2 is added first, yet the text below must begin with AI-1, so the order written does not
    // depend on the order of adding.
    set->add(full);
    set->add(bare);

    json written;
    entities::writePageJson(written, set);
    // The whole text can be compared because the library writes object keys in sorted order. Unset
    // values are treated in two ways: the bare instance has "plugin-path" as an empty string, but
    // no "instance-short-name" or "selected-locale" at all.
    EXPECT_EQ(written.dump(),
              R"({"AI-1":{"enabled":false,"family-id":"Fam","found-locales":[],"instance-name":"Bare",)"
              R"("neutral-instance-id":"n1","plugin-path":"","sort-order":""},)"
              R"("AI-2":{"enabled":true,"family-id":"Fam","found-locales":["de_DE","en_US"],"instance-name":"Inst é",)"
              R"("instance-short-name":"I","neutral-instance-id":"n2","plugin-path":"/plug","selected-locale":"de_DE",)"
              R"("sort-order":"2"}})");

    // No key of the stored form that the page form lacks is ever written.
    for (const char* storedOnly : {"family-name", "instance-id", "main-executable-path", "app-identifier",
                                   "architecture", "paths", "host-version-min"}) {
        EXPECT_FALSE(written["AI-2"].contains(storedOnly)) << storedOnly;
    }

    json empty;
    entities::writePageJson(empty, std::make_shared<entities::HostAppInstanceSet>());
    EXPECT_EQ(empty.dump(), "{}");
    // Starts with a value so that the check proves a null set overwrites the target with an empty
    // object instead of leaving it as it was.
    json none = "placeholder";
    entities::writePageJson(none, std::shared_ptr<entities::HostAppInstanceSet>());
    EXPECT_EQ(none.dump(), "{}");

    // Written, then read back: what the page form carries comes back the same.
    std::shared_ptr<entities::HostAppInstanceSet> back;
    // The target pointer is null at this point, so reading must create the set and cannot rely on
    // one being supplied.
    entities::from_json(written, back);
    ASSERT_EQ(back->instances().size(), 2u);
    json again;
    entities::writePageJson(again, back);
    // Only AI-2 needs adjusting, because the locales and sort order of AI-1 were empty from the
    // start.
    json expected = written;
    expected["AI-2"]["found-locales"] = json::array();  // not read from the page
    expected["AI-2"]["sort-order"] = "";
    EXPECT_EQ(again, expected);
}

// Builds each record with values in declaration order and compares the whole JSON text. The
// default-made records pin what is written when nothing was filled in: false, empty strings and
// empty lists.
TEST(HostAppPageForm, ResultsAndTransactionRecordsAreWrittenWithTheirExactTexts) {
    entities::HostAppConfigUpdateResult none;
    // The removed instances come before the relocated ones in this initializer, whereas the text
    // has them in sorted key order. The invalid ids keep their given order, bad-1 before bad-0.
    entities::HostAppConfigUpdateResult some{
        true, {"bad-1", "bad-0"}, {{"AI-1", "One"}}, {{"AI-2", "Two é"}, {"AI-3", ""}}};
    entities::ProductInstanceComponents components{"prod", "prod-1", {"H2", "H1"}};
    entities::ActionProgress progress{components, "Download", 0, 2, "12kB / 100kB", 12};
    // 4294967295 is the largest 32-bit unsigned value. It must be written as such; a conversion
    // through a signed 32-bit type would give -1.
    entities::ActionProgress maxed{{}, "", 4294967295u, 4294967295u, "", 4294967295u};
    // The ids are given as H3, H1, H2 and expected as H1, H2, H3, so a completion sorts them. The
    // components above keep the given order, H2 before H1.
    entities::TransactionCompletion completion{"prod", {"H3", "H1", "H2"}, "Done.", true};
    entities::TransactionCompletion emptyCompletion;

    // The first part of each pair is a json value, so the conversion under test already happens
    // while this table is built. The loop then only compares texts.
    const std::vector<std::pair<json, std::string>> cases = {
        {none, R"({"invalid-instances":[],"relocated-instances":[],"removed-instances":[],"success":false})"},
        {some,
         R"({"invalid-instances":["bad-1","bad-0"],"relocated-instances":[{"instance-id":"AI-2","instance-name":"Two é"},)"
         R"({"instance-id":"AI-3","instance-name":""}],"removed-instances":[{"instance-id":"AI-1","instance-name":"One"}],)"
         R"("success":true})"},
        {components, R"({"mHostInstanceIds":["H2","H1"],"mProductId":"prod","mProductInstanceId":"prod-1"})"},
        {progress,
         R"({"mComponents":{"mHostInstanceIds":["H2","H1"],"mProductId":"prod","mProductInstanceId":"prod-1"},)"
         R"("mPhaseCount":2,"mPhaseIndex":0,"mPhaseName":"Download","mProgressPercentage":12,)"
         R"("mProgressString":"12kB / 100kB"})"},
        {maxed,
         R"({"mComponents":{"mHostInstanceIds":[],"mProductId":"","mProductInstanceId":""},"mPhaseCount":4294967295,)"
         R"("mPhaseIndex":4294967295,"mPhaseName":"","mProgressPercentage":4294967295,"mProgressString":""})"},
        {completion,
         R"({"mHostInstanceIds":["H1","H2","H3"],"mProductId":"prod","mSuccess":true,"mUiCustomMessage":"Done."})"},
        {emptyCompletion, R"({"mHostInstanceIds":[],"mProductId":"","mSuccess":false,"mUiCustomMessage":""})"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].first.dump(), cases[i].second);
    }
}

}  // namespace
