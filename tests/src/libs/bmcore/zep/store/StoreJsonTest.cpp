// The page's request forms read into the store's records, and the records the store answers with
// written out. Error texts are compared with what the installed JSON library itself says.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/model/VariableSource.h"
#include "bmcore/zep/store/RequestJson.h"
#include "bmcore/zep/store/ResultJson.h"
#include "common/Utf8.h"

namespace zep = bw::bm::zep;
namespace utils = bw::bm::utils;
using nlohmann::json;

namespace {

// The text of what `provoke` throws: the library's own wording of an error.
std::string libraryText(const std::function<void()>& provoke) {
    try {
        provoke();
    } catch (const std::exception& e) {
        return e.what();
    }
    // Reached only when nothing was thrown. The returned text must not be empty: runReadTable
    // takes an empty error as a row that should succeed.
    ADD_FAILURE() << "the library raised nothing";
    return "(nothing)";
}
// The type name picks the conversion that is tried on the value, so typeText("string", 5) is the
// library's complaint about reading 5 as a string. A name outside the five below converts nothing
// and ends as a failure in libraryText.
std::string typeText(const char* type, const json& value) {
    const std::string t = type;
    return libraryText([&] {
        if (t == "string")
            value.get<std::string>();
        else if (t == "number")
            value.get<std::int64_t>();
        else if (t == "boolean")
            value.get<bool>();
        else if (t == "object")
            value.get<std::map<std::string, json>>();
        else if (t == "array")
            value.get<std::vector<json>>();
    });
}
// Looks the key up in an empty object, which gives the library's out-of-range text with the key's
// name in it.
std::string missingText(const char* key) {
    return libraryText([&] { json::object().at(key); });
}
// A request's own required key names itself, not in the JSON library's words.
std::string fieldText(const char* key) { return std::string("missing field '") + key + "'"; }
// The const operator[] throws on anything but an object, while the non-const one would quietly
// turn a null into an object. The library's text names the type of the value and not the key, so
// this also serves rows whose reader asks for another key first.
std::string indexText(const json& value) {
    return libraryText([&] { static_cast<const json&>(value)["package_id"]; });
}
// The text value() gives on something that is not an object. Neither the key nor the fallback
// passed here appears in it.
std::string valueText(const json& value) {
    return libraryText([&] { value.value("x", false); });
}
// Same idea for at(). Keeping the three lookups apart matters because the library words each
// differently, so the tables also pin which one the reader uses.
std::string atText(const json& value) {
    return libraryText([&] { value.at("x"); });
}

// Starts as an object so that an empty map is written as {} and not as null, which would spoil the
// comparison of dumped texts.
json sourcesJson(const zep::VariableSources& sources) {
    json out = json::object();
    for (const auto& [name, source] : sources) out[name] = source;
    return out;
}
// Each hook point becomes an array of [name, args] pairs in list order. The first push_back turns
// the fresh null member into an array, so a point without entries leaves no key.
json hooksJson(const zep::ManifestHookLists& hooks) {
    json out = json::object();
    for (const auto& [point, entries] : hooks) {
        for (const auto& entry : entries) out[point].push_back(json::array({entry.name, entry.args}));
    }
    return out;
}
// An array of pairs and not an object, since a name can occur more than once: "host.id" with H1
// and H2 gives [["host.id","H1"],["host.id","H2"]].
json constraintsJson(const zep::Constraints& constraints) {
    json out = json::array();
    for (const auto& [name, value] : constraints) out.push_back(json::array({name, value}));
    return out;
}
// Enums are shown by their texts, so a table row can state them just as the page would send them.
json createJson(const zep::CreateOptions& o) {
    return {{"strategy", zep::fileStrategyText(o.strategy)},
            {"install_preference", zep::installPreferenceText(o.install_preference)},
            {"ignore_file_ownership", o.ignore_file_ownership},
            {"revision_format", zep::revisionFormatText(o.revision_format)}};
}
// Absent permissions show as null here, not as the "(none)" used for the optional members
// elsewhere.
json overridesJson(const zep::InstallOverrides& o) {
    return {{"force_permissions", o.force_permissions ? json(*o.force_permissions) : json()},
            {"variables", sourcesJson(o.variables)}};
}
// A row could not ask for null in its patch, because merge_patch reads null as an order to remove
// the member. A marker string avoids that and keeps an absent value apart from one that is present
// but empty.
template <class T>
json optionalJson(const std::optional<T>& value) {
    return value ? json(*value) : json("(none)");
}

// Every member of each record, to compare with the expected text of a table row.
json describe(const zep::Fetch& r) {
    // The order of members has no effect on the comparison: json objects keep their keys sorted,
    // so the dumped text is the same either way. A member left out here would go unchecked in all
    // the Fetch rows.
    return {{"package_id", r.package_id},
            {"package_revision_id", optionalJson(r.package_revision_id)},
            {"requirements", r.requirements},
            {"install_options", r.install_options},
            {"install_overrides", overridesJson(r.install_overrides)},
            {"deployment_options", r.deployment_options}};
}
json describe(const zep::Install& r) {
    return {{"package_id", r.package_id},
            {"package_revision_id", optionalJson(r.package_revision_id)},
            {"requirements", r.requirements},
            {"install_options", r.install_options},
            {"deployment_options", r.deployment_options},
            {"remote_meta", r.remote_meta}};
}
json describe(const zep::Make& r) {
    return {{"package_id", r.package_id},
            {"requirements", r.requirements},
            {"constraints", constraintsJson(r.constraints)},
            {"variables", sourcesJson(r.variables)},
            {"paths", r.paths},
            {"create_options", createJson(r.create_options)},
            {"install_options", r.install_options},
            {"deployment_options", r.deployment_options},
            {"hooks", hooksJson(r.hooks)},
            {"remote_meta", r.remote_meta}};
}
// Unlike in Fetch and Install, the install options are optional here and show as "(none)" until a
// form supplies them.
json describe(const zep::Preview& r) {
    return {{"package_id", r.package_id},
            {"package_revision_id", optionalJson(r.package_revision_id)},
            {"requirements", r.requirements},
            {"install_options", optionalJson(r.install_options)},
            {"install_overrides", overridesJson(r.install_overrides)}};
}
json describe(const zep::Pull& r) {
    return {{"instance_id", r.instance_id},
            {"package_revision_id", optionalJson(r.package_revision_id)},
            {"deployment_options", optionalJson(r.deployment_options)}};
}
// Variables, paths, hooks and deployment options may each be absent, and absent differs from
// empty: a form without hooks shows "(none)", one with "hooks":{} shows {}.
json describe(const zep::Push& r) {
    return {{"instance_id", r.instance_id},
            {"constraints", constraintsJson(r.constraints)},
            {"variables", r.variables ? sourcesJson(*r.variables) : json("(none)")},
            {"paths", optionalJson(r.paths)},
            {"create_options", createJson(r.create_options)},
            {"deployment_options", optionalJson(r.deployment_options)},
            {"hooks", r.hooks ? hooksJson(*r.hooks) : json("(none)")}};
}
// Only the mode of the deployment options is shown, as that is the one member the Remove rows
// expect to be read.
json describe(const zep::Remove& r) {
    return {{"instance_id", r.instance_id},
            {"keep_files", r.keep_files},
            {"mode", r.deployment_options ? json(r.deployment_options->mode) : json("(none)")}};
}

// A table row: the request text, then either the members that differ from `base` (an object
// patch) or a text the error must hold.
struct ReadCase {
    std::string name;
    std::string input;
    json changed;       // members expected to differ from the defaults
    std::string error;  // non-empty: the read must fail with a text holding this
};

// Runs each row through the request's own from_json, starting from a copy of `defaults`. `base`
// must be the description of those same defaults, because a row lists only what the input changes
// and everything else is expected to stay as in `base`.
template <class Request>
void runReadTable(const Request& defaults, const json& base, const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.input);
        // Parsed outside the try, so a typo in a row's JSON text fails the test and cannot pass
        // for an expected read error.
        const json input = json::parse(c.input);
        // A fresh copy for each row, or values read by one row would show up in the next.
        Request request = defaults;
        std::string failure;
        try {
            from_json(input, request);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // After an expected failure the record is not looked at, since the reader may have filled
        // part of it before throwing.
        if (!c.error.empty()) {
            // A read that wrongly succeeds leaves `failure` empty, and searching an empty text for
            // a non-empty one finds nothing, so this line catches that case too.
            EXPECT_NE(failure.find(c.error), std::string::npos) << failure;
            continue;
        }
        // Returns from this helper only: the remaining rows of this table are skipped, but the
        // calling test goes on with its next table.
        ASSERT_EQ(failure, "");
        json expected = base;
        // Nested objects are merged member by member, so a patch of
        // {"install_options":{"conflict_use_alt_dirs":false}} keeps the other two options of
        // `base`. Arrays are replaced whole, and an object laid over the "(none)" marker takes its
        // place.
        expected.merge_patch(c.changed);
        // Compares texts because json equality treats 12 and 12.0 as equal, while their dumps
        // differ.
        EXPECT_EQ(describe(request).dump(), expected.dump());
    }
}

const json kInstallDefaults = {
    {"allow_duplicate_install", false}, {"allow_untracked_overwrite", true}, {"conflict_use_alt_dirs", true}};
const json kDeploymentDefaults = {
    {"allow_create_destination_dirs", false}, {"mode", "auto"}, {"reuse_local_files", false}};

// The starting record for the Fetch table. from_json fills an existing record, so what a form
// leaves out should still hold these values afterwards.
zep::Fetch fetchDefaults() {
    zep::Fetch r;
    r.install_options = {true, true, false};
    r.deployment_options = {zep::DeploymentMode::auto_, false, false};
    return r;
}

TEST(RequestForms, FetchInstallAndPreviewReadTheirKeysAndKeepTheirDefaults) {
    const json fetchBase = describe(fetchDefaults());
    // Install overrides that are not an object (5, null or "x") are ignored, whereas install
    // options that are null raise an error. Given install options must name conflict_use_alt_dirs,
    // or the read fails on that key. Two values change form on the way in: access "0755" comes out
    // as "755", and the plain variable "x" as an object with type and value.
    runReadTable(
        fetchDefaults(), fetchBase,
        {
            {"only the id", R"({"package_id":"p1"})", {{"package_id", "p1"}}, ""},
            {"every key",
             R"({"package_id":"p","package_revision_id":"r2","requirements":{"host.id":"H1"},
                 "install_options":{"conflict_use_alt_dirs":false,"allow_untracked_overwrite":false,
                                    "allow_duplicate_install":true},
                 "install_overrides":{"force_permissions":{"owner":"root","access":"0755"},"variables":{"v":"x"}},
                 "deployment_options":{"mode":"direct","reuse_local_files":true},"unknown":1})",
             {{"package_id", "p"},
              {"package_revision_id", "r2"},
              {"requirements", {{"host.id", "H1"}}},
              {"install_options",
               {{"allow_duplicate_install", true},
                {"allow_untracked_overwrite", false},
                {"conflict_use_alt_dirs", false}}},
              {"install_overrides",
               {{"force_permissions", {{"access", "755"}, {"owner", "root"}}},
                {"variables", {{"v", {{"type", "string"}, {"value", "x"}}}}}}},
              {"deployment_options", {{"mode", "direct"}, {"reuse_local_files", true}}}},
             ""},
            {"nested defaults",
             R"({"package_id":"p","install_options":{"conflict_use_alt_dirs":false,
                 "allow_untracked_overwrite":true},"deployment_options":{}})",
             {{"package_id", "p"}, {"install_options", {{"conflict_use_alt_dirs", false}}}},
             ""},
            {"overrides of other types", R"({"package_id":"p","install_overrides":5})", {{"package_id", "p"}}, ""},
            {"overrides null", R"({"package_id":"p","install_overrides":null})", {{"package_id", "p"}}, ""},
            {"overrides string", R"({"package_id":"p","install_overrides":"x"})", {{"package_id", "p"}}, ""},
            {"revision null", R"({"package_id":"p","package_revision_id":null})", {}, typeText("string", nullptr)},
            {"id a number", R"({"package_id":5})", {}, typeText("string", 5)},
            {"id missing", R"({"package_revision_id":"r"})", {}, fieldText("package_id")},
            {"not an object", R"("p")", {}, indexText("p")},
            {"an array", R"([1])", {}, indexText(json::array({1}))},
            {"requirements an array", R"({"package_id":"p","requirements":[]})", {}, typeText("object", json::array())},
            {"requirement a number", R"({"package_id":"p","requirements":{"a":1}})", {}, typeText("string", 1)},
            {"install options null", R"({"package_id":"p","install_options":null})", {}, atText(nullptr)},
            {"install options empty",
             R"({"package_id":"p","install_options":{}})",
             {},
             missingText("conflict_use_alt_dirs")},
            {"deployment options null", R"({"package_id":"p","deployment_options":null})", {}, valueText(nullptr)},
            {"mode in other case",
             R"({"package_id":"p","deployment_options":{"mode":"Direct"}})",
             {},
             "Unknown Deployment mode type."},
            {"owner unknown",
             R"({"package_id":"p","install_overrides":{"force_permissions":{"owner":"x"}}})",
             {},
             "Unknown FileOwner type."},
        });

    zep::Install install;
    // The rows below leave allow_duplicate_install out of their options and expect false, so a
    // given options object is filled from defaults of its own and not layered over this value.
    install.install_options = {false, false, true};  // the request's own value before reading
    install.deployment_options = {zep::DeploymentMode::auto_, false, false};
    const json installBase = describe(install);
    // Spliced into the rows as raw text, without braces or a trailing comma; each row has to add
    // those itself.
    const std::string installOptions =
        R"("install_options":{"conflict_use_alt_dirs":true,"allow_untracked_overwrite":false})";
    // Install options are required here, unlike in Fetch: leaving them out fails with the
    // request's own "missing field" text. Remote meta may be any JSON, such as the mixed array
    // below, and must come through unchanged.
    runReadTable(install, installBase,
                 {
                     {"required keys",
                      R"({"package_id":"p",)" + installOptions + "}",
                      {{"package_id", "p"},
                       {"install_options",
                        {{"allow_duplicate_install", false},
                         {"allow_untracked_overwrite", false},
                         {"conflict_use_alt_dirs", true}}}},
                      ""},
                     {"remote meta kept as it is",
                      R"({"package_id":"p",)" + installOptions + R"(,"remote_meta":[1,{"a":"é"}]})",
                      {{"package_id", "p"},
                       {"install_options",
                        {{"allow_duplicate_install", false},
                         {"allow_untracked_overwrite", false},
                         {"conflict_use_alt_dirs", true}}},
                       {"remote_meta", json::array({1, {{"a", "é"}}})}},
                      ""},
                     {"install options missing", R"({"package_id":"p"})", {}, fieldText("install_options")},
                     {"install options a number", R"({"package_id":"p","install_options":3})", {}, atText(3)},
                     {"option not boolean",
                      R"({"package_id":"p","install_options":{"conflict_use_alt_dirs":1,
                         "allow_untracked_overwrite":true}})",
                      {},
                      typeText("boolean", 1)},
                 });

    zep::Preview preview;
    // Preview does not read deployment options, so the 5 given for them is no error. Install
    // options stay absent unless the form has them, and then a missing allow_duplicate_install
    // becomes false.
    runReadTable(
        preview, describe(preview),
        {
            {"no install options", R"({"package_id":"p","deployment_options":5})", {{"package_id", "p"}}, ""},
            {"install options from true, true, false",
             R"({"package_id":"p","install_options":{"conflict_use_alt_dirs":false,"allow_untracked_overwrite":true}})",
             {{"package_id", "p"},
              {"install_options",
               {{"allow_duplicate_install", false},
                {"allow_untracked_overwrite", true},
                {"conflict_use_alt_dirs", false}}}},
             ""},
            {"install options empty",
             R"({"package_id":"p","install_options":{}})",
             {},
             missingText("conflict_use_alt_dirs")},
        });
}

// The bridge reads each argument with get<T>(), into a record the library default-constructs: a
// nested options object the page leaves out must still come out with the request defaults.
TEST(RequestForms, AbsentNestedOptionsTakeTheRequestDefaultsWhenReadByTheLibrary) {
    const std::string installOptions =
        R"("install_options":{"conflict_use_alt_dirs":false,"allow_untracked_overwrite":false})";
    // Make fails without constraints and create options, so empty objects are supplied to get the
    // read as far as the deployment options under test.
    const std::string makeRest = R"("constraints":{},"create_options":{},)" + installOptions;
    const struct {
        const char* name;
        std::string input;
        // Wraps get<T>() for one request type and returns its description, which lets a single
        // loop handle three unrelated record types.
        std::function<json(const json&)> read;
        json expected;  // members of the record read
    } cases[] = {
        {"fetch",
         R"({"package_id":"p"})",
         [](const json& j) { return describe(j.get<zep::Fetch>()); },
         {{"install_options", kInstallDefaults}, {"deployment_options", kDeploymentDefaults}}},
        {"install",
         R"({"package_id":"p",)" + installOptions + "}",
         [](const json& j) { return describe(j.get<zep::Install>()); },
         {{"deployment_options", kDeploymentDefaults}}},
        {"make",
         R"({"package_id":"p",)" + makeRest + "}",
         [](const json& j) { return describe(j.get<zep::Make>()); },
         {{"deployment_options", kDeploymentDefaults}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json read = c.read(json::parse(c.input));
        // Checks just the members a row names; the rest of the record is covered by the tables
        // above. If describe lacked such a member, at() would throw and fail the test.
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(read.at(key), value) << key;
    }
}

// Shows the limits of an id. Fractions are cut toward zero, so 12.9 reads as 12 and -12.9 as -12,
// and numbers that do not fit a signed 64-bit integer are refused and not wrapped.
TEST(RequestForms, InstanceIdsAreWholeSigned64BitNumbers) {
    const zep::Pull pull;
    const json base = describe(pull);
    // Written out by hand because the library cannot be provoked into it: its own conversion of an
    // oversized number to a 64-bit integer does not throw, so this check belongs to the request
    // reader.
    const std::string numberError = "[json.exception.type_error.302] type must be number";
    // The edge is 2^63, one more than the largest id. Doubles just below it lie 1024 apart, so the
    // largest that fits is 9223372036854775808 - 1024 = 9223372036854774784. The same 2^63 is
    // tried as a double and as a whole number, since the parser stores the latter as unsigned and
    // it takes a different path through the reader.
    runReadTable(
        pull, base,
        {
            {"integer", R"({"instance_id":7})", {{"instance_id", 7}}, ""},
            {"negative", R"({"instance_id":-3})", {{"instance_id", -3}}, ""},
            {"float truncated", R"({"instance_id":12.9})", {{"instance_id", 12}}, ""},
            {"negative float toward zero", R"({"instance_id":-12.9})", {{"instance_id", -12}}, ""},
            {"largest integer", R"({"instance_id":9223372036854775807})", {{"instance_id", INT64_MAX}}, ""},
            {"largest double below 2^63",
             R"({"instance_id":9223372036854774784.0})",
             {{"instance_id", 9223372036854774784LL}},
             ""},
            {"2^63 as a double", R"({"instance_id":9223372036854775808.0})", {}, numberError},
            {"unsigned past the signed range", R"({"instance_id":9223372036854775808})", {}, numberError},
            {"1e300", R"({"instance_id":1e300})", {}, numberError},
            {"-1e300", R"({"instance_id":-1e300})", {}, numberError},
            {"a string", R"({"instance_id":"7"})", {}, typeText("number", "7")},
            {"true", R"({"instance_id":true})", {}, "type must be number, but is boolean"},
            {"null", R"({"instance_id":null})", {}, typeText("number", nullptr)},
            {"missing", R"({})", {}, fieldText("instance_id")},
            {"deployment options from auto",
             R"({"instance_id":1,"package_revision_id":"r","deployment_options":{"allow_create_destination_dirs":true}})",
             {{"instance_id", 1},
              {"package_revision_id", "r"},
              {"deployment_options",
               {{"allow_create_destination_dirs", true}, {"mode", "auto"}, {"reuse_local_files", false}}}},
             ""},
            {"deployment options a string", R"({"instance_id":1,"deployment_options":"x"})", {}, valueText("x")},
        });

    const zep::Remove remove;
    // The presence of the deployment options key is what counts: {}, true and "x" all give options
    // with mode "auto", while leaving the key out gives none. Within the object only the mode is
    // read, so a 7 for reuse_local_files passes here. keep_files has no default and must be a real
    // boolean; 1 is refused.
    runReadTable(
        remove, describe(remove),
        {
            {"no deployment options",
             R"({"instance_id":4,"keep_files":true})",
             {{"instance_id", 4}, {"keep_files", true}},
             ""},
            {"empty deployment options",
             R"({"instance_id":4,"keep_files":false,"deployment_options":{}})",
             {{"instance_id", 4}, {"mode", "auto"}},
             ""},
            {"deployment options not an object",
             R"({"instance_id":4,"keep_files":false,"deployment_options":true})",
             {{"instance_id", 4}, {"mode", "auto"}},
             ""},
            {"a string",
             R"({"instance_id":4,"keep_files":false,"deployment_options":"x"})",
             {{"instance_id", 4}, {"mode", "auto"}},
             ""},
            {"mode named, the rest ignored",
             R"({"instance_id":4,"keep_files":false,"deployment_options":{"mode":"service","reuse_local_files":7}})",
             {{"instance_id", 4}, {"mode", "service"}},
             ""},
            {"keep files missing", R"({"instance_id":4})", {}, fieldText("keep_files")},
            {"keep files a number", R"({"instance_id":4,"keep_files":1})", {}, typeText("boolean", 1)},
        });
}

TEST(RequestForms, MakeAndPushReadCreateOptionsPathsAndHooks) {
    zep::Make make;
    make.install_options = {false, false, true};
    make.deployment_options = {zep::DeploymentMode::auto_, false, false};
    const json base = describe(make);
    // The required keys besides the id, shared by most rows. A list of constraint values is spread
    // into one pair per value, so the two hosts and "os" come out as three pairs.
    const std::string rest =
        R"("constraints":{"host.id":["H1","H2"],"os":"*"},"create_options":{},
           "install_options":{"conflict_use_alt_dirs":true,"allow_untracked_overwrite":true})";
    // What `rest` alone changes in the description. The two have to be edited together, or every
    // row built on them fails.
    const json restChanged = {
        {"constraints",
         json::array({json::array({"host.id", "H1"}), json::array({"host.id", "H2"}), json::array({"os", "*"})})},
        {"install_options",
         {{"allow_duplicate_install", false}, {"allow_untracked_overwrite", true}, {"conflict_use_alt_dirs", true}}}};
    // Lays a row's own changes over those of `rest`. It works on a copy because merge_patch alters
    // the object it is called on.
    auto changed = [&](json more) {
        json out = restChanged;
        out.merge_patch(more);
        return out;
    };
    // Make takes the id as a string or a whole number (42 becomes "42"), where Fetch refuses a
    // number. Path lists come out sorted without duplicates, so b, a, b gives a, b, but hooks keep
    // their order, h1 before h0. A hook may be a bare name, which gets empty arguments, or a name
    // with an arguments object. Rows with several faults pin the reading order: constraints, then
    // create options, and in those the strategy, then file ownership, then the revision format.
    runReadTable(
        make, base,
        {
            {"id 42", R"({"package_id":42,)" + rest + "}", changed({{"package_id", "42"}}), ""},
            {"id a string", R"({"package_id":"p",)" + rest + "}", changed({{"package_id", "p"}}), ""},
            {"id 4.5", R"({"package_id":4.5,)" + rest + "}", {}, "Unexpected Id format."},
            {"id null", R"({"package_id":null,)" + rest + "}", {}, "Unexpected Id format."},
            {"paths sorted once, hooks both forms",
             R"({"package_id":"p",)" + rest +
                 R"(,"paths":{"dst/{a}":["b","a","b"]},"hooks":{"install:before":["h1","h0"],
                     "remove:after":{"h2":{"k":"v"}}},"variables":{"v":"x"},"remote_meta":null})",
             changed({{"package_id", "p"},
                      {"paths", {{"dst/{a}", {"a", "b"}}}},
                      {"hooks",
                       {{"install:before",
                         json::array({json::array({"h1", json::object()}), json::array({"h0", json::object()})})},
                        {"remove:after", json::array({json::array({"h2", {{"k", "v"}}})})}}},
                      {"variables", {{"v", {{"type", "string"}, {"value", "x"}}}}}}),
             ""},
            {"paths and hooks null", R"({"package_id":"p",)" + rest + R"(,"paths":null,"hooks":null})",
             changed({{"package_id", "p"}}), ""},
            {"create options set",
             R"({"package_id":"p","constraints":{},"install_options":{"conflict_use_alt_dirs":true,
                 "allow_untracked_overwrite":true},"create_options":{"strategy":"Move",
                 "install_preference":"IfNoConflicts","ignore_file_ownership":true,"revision_format":"file-reference"}})",
             {{"package_id", "p"},
              {"constraints", json::array()},
              {"install_options", restChanged["install_options"]},
              {"create_options",
               {{"strategy", "Move"},
                {"install_preference", "IfNoConflicts"},
                {"ignore_file_ownership", true},
                {"revision_format", "file-reference"}}}},
             ""},
            {"strategy in other case",
             R"({"package_id":"p","constraints":{},"create_options":{"strategy":"move"}})",
             {},
             "Unknown file strategy."},
            {"strategy a number",
             R"({"package_id":"p","constraints":{},"create_options":{"strategy":1}})",
             {},
             "Unknown file strategy."},
            {"preference unknown",
             R"({"package_id":"p","constraints":{},"create_options":{"install_preference":"always"}})",
             {},
             "Unknown install preference."},
            {"format unknown",
             R"({"package_id":"p","constraints":{},"create_options":{"revision_format":"Archive"}})",
             {},
             "Unknown RevisionFormat."},
            {"format a number",
             R"({"package_id":"p","constraints":{},"create_options":{"revision_format":0}})",
             {},
             typeText("string", 0)},
            {"ownership a string",
             R"({"package_id":"p","constraints":{},"create_options":{"ignore_file_ownership":"yes"}})",
             {},
             typeText("boolean", "yes")},
            {"the first bad key in order fails",
             R"({"package_id":"p","constraints":{},
                 "create_options":{"strategy":"move","ignore_file_ownership":"yes","revision_format":0}})",
             {},
             "Unknown file strategy."},
            {"ownership before format",
             R"({"package_id":"p","constraints":{},"create_options":{"ignore_file_ownership":"yes","revision_format":0}})",
             {},
             typeText("boolean", "yes")},
            {"create options null",
             R"({"package_id":"p","constraints":{},"create_options":null})",
             {},
             valueText(nullptr)},
            {"create options missing", R"({"package_id":"p","constraints":{}})", {}, fieldText("create_options")},
            {"constraints missing", R"({"package_id":"p"})", {}, fieldText("constraints")},
            {"constraint a number", R"({"package_id":"p","constraints":{"a":[1]}})", {}, typeText("string", 1)},
            {"path not an array",
             R"({"package_id":"p",)" + rest + R"(,"paths":{"d":"s"}})",
             {},
             typeText("array", "s")},
            {"path element a number",
             R"({"package_id":"p",)" + rest + R"(,"paths":{"d":[1]}})",
             {},
             typeText("string", 1)},
            {"hook name a number",
             R"({"package_id":"p",)" + rest + R"(,"hooks":{"x":[1]}})",
             {},
             typeText("string", 1)},
        });

    const zep::Push push;
    const json pushBase = describe(push);
    const std::string pushRest = R"("instance_id":3,"constraints":{"a":"b"},"create_options":{})";
    // Plays the part of `restChanged` for Push: whatever `pushRest` alone changes, with its single
    // constraint as one pair.
    const json pushChanged = {{"instance_id", 3}, {"constraints", json::array({json::array({"a", "b"})})}};
    auto pushWith = [&](json more) {
        json out = pushChanged;
        out.merge_patch(more);
        return out;
    };
    // Null is not handled alike for each key: paths and hooks given as null stay absent, while
    // variables given as null become an empty map. Install options and remote meta are not part of
    // a Push, so the 5 and the 1 given for them are ignored. The id follows the same rule as in
    // Pull, with 12.9 read as 12.
    runReadTable(
        push, pushBase,
        {
            {"required only", "{" + pushRest + "}", pushChanged, ""},
            {"paths and hooks null stay absent", "{" + pushRest + R"(,"paths":null,"hooks":null})", pushChanged, ""},
            {"variables null is an empty map", "{" + pushRest + R"(,"variables":null})",
             pushWith({{"variables", json::object()}}), ""},
            {"every optional key",
             "{" + pushRest +
                 R"(,"paths":{"d":["s"]},"hooks":{},"variables":{"v":"x"},"deployment_options":{},
                             "install_options":5,"remote_meta":1})",
             pushWith({{"paths", {{"d", {"s"}}}},
                       {"hooks", json::object()},
                       {"variables", {{"v", {{"type", "string"}, {"value", "x"}}}}},
                       {"deployment_options", kDeploymentDefaults}}),
             ""},
            {"id 12.9",
             R"({"instance_id":12.9,"constraints":{},"create_options":{}})",
             {{"instance_id", 12}, {"constraints", json::array()}},
             ""},
            {"create options missing", R"({"instance_id":3,"constraints":{}})", {}, fieldText("create_options")},
            {"request null", "null", {}, indexText(nullptr)},
        });
}

TEST(RequestForms, UserVariablesReadAndWriteTheirConstraints) {
    struct Case {
        std::string input;
        std::string written;  // empty: the read fails with `error`
        std::string error;
    };
    // Reading and writing back settles on one form. A single value "z" is written as the list
    // ["z"], and a list holding just "*" is written as the bare "*", but ["*","*"] stays a list.
    // Unknown keys such as "extra" are dropped.
    const std::vector<Case> cases = {
        {R"({"name":"n","value":"v","constraints":{"a":["x","y"],"b":"*","c":"z","d":["*"]}})",
         R"({"constraints":{"a":["x","y"],"b":"*","c":["z"],"d":"*"},"name":"n","value":"v"})", ""},
        {R"({"name":"n","value":"é","constraints":{},"extra":1})", R"({"constraints":{},"name":"n","value":"é"})", ""},
        {R"({"name":"n","value":"v","constraints":{"a":["*","*"]}})",
         R"({"constraints":{"a":["*","*"]},"name":"n","value":"v"})", ""},
        {R"({"name":"n","constraints":{}})", "", fieldText("value")},
        {R"({"name":"n","value":"v"})", "", fieldText("constraints")},
        {R"({"name":1,"value":"v","constraints":{}})", "", typeText("string", 1)},
        {R"({"name":"n","value":"v","constraints":[]})", "", typeText("object", json::array())},
        {R"(7)", "", indexText(7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::string failure;
        try {
            // Goes through get<T>() and back through json's converting constructor, so reader and
            // writer are tested together; a failure of either lands in the catch below.
            const auto variable = json::parse(c.input).get<zep::UserVariable>();
            EXPECT_EQ(json(variable).dump(), c.written);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // An empty `written` marks a row that must fail. For the others `failure` has to stay
        // empty, which also catches an exception thrown while writing.
        if (c.written.empty())
            EXPECT_NE(failure.find(c.error), std::string::npos) << failure;
        else
            EXPECT_EQ(failure, "");
    }
    // A list is read element by element; anything but an array is the library's array error.
    const auto list =
        json::parse(R"([{"name":"a","value":"1","constraints":{}},{"name":"b","value":"2","constraints":{}}])")
            .get<std::vector<zep::UserVariable>>();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(json(list).dump(),
              R"([{"constraints":{},"name":"a","value":"1"},{"constraints":{},"name":"b","value":"2"}])");
    // The array check comes before any element is read, so the text is the same one typeText gets
    // from a vector of plain json.
    EXPECT_EQ(libraryText([] { json::object().get<std::vector<zep::UserVariable>>(); }),
              typeText("array", json::object()));
}

zep::Manifest sampleManifest() {
    zep::Manifest manifest;
    manifest.templ.variables.emplace("v", zep::StringVariableSource("x"));
    manifest.templ.paths.insert(zep::PatternValue("{root}/a"));
    // The hook and the file entry below are there to be left out: the written form must show the
    // template alone, which a manifest without them could not prove.
    manifest.hooks["install:before"].push_back({"h", {}});
    manifest.files.emplace(zep::PatternSingular("a"), zep::Manifest::FileEntry{});
    return manifest;
}

// Everything but the id is fixed, and kInstalledHead below has id 7 in its text, so only
// sampleInstalled(7) matches kInstalledBody.
zep::InstalledPackageInstance sampleInstalled(std::int64_t id) {
    zep::InstalledPackageInstance instance;
    instance.id = id;
    instance.package_id = "p";
    instance.package_revision_id = "r1";
    // The user's requirements come first and the base ones second, while the written form sorts
    // "base" before "user".
    instance.requirements = zep::Requirements({{"u", "1"}}, {{"b", "2"}});
    instance.manifest = sampleManifest();
    instance.install_options = {true, false, true};
    instance.deployment_options = {zep::DeploymentMode::direct, true, false};
    return instance;
}

// The expected text is cut in two just where "remote_meta" belongs, between "manifest" and
// "requirements" in key order. The head ends with a comma, so a row can put that member in between
// or join the halves directly.
const std::string kInstalledHead =
    R"("deployment_options":{"allow_create_destination_dirs":true,"mode":"direct","reuse_local_files":false},)"
    R"("id":7,"install_options":{"allow_duplicate_install":true,"allow_untracked_overwrite":false,"conflict_use_alt_dirs":true},)"
    R"("manifest":{"template":{"paths":["{root}/a"],"variables":{"v":{"type":"string","value":"x"}}}},)";
const std::string kInstalledTail =
    R"("requirements":{"base":{"b":"2"},"user":{"u":"1"}},"resource_package_id":"p","resource_package_revision_id":"r1")";
const std::string kInstalledBody = kInstalledHead + kInstalledTail;

TEST(ResultForms, RecordsAreWrittenWithTheirExactTexts) {
    // Without an instance id or package id those keys must be missing from the text, not written
    // as null.
    zep::EventSource bare("a1", "Check");
    zep::EventSource full("a2", "Pull");
    full.instance_id = -5;
    full.resource_package_id = "pkg";
    zep::Progress progress{"Uninstall", 3, 10};
    zep::Progress large{"Download", 0, INT64_MAX};

    auto installed = sampleInstalled(7);
    // Three states of remote meta are told apart: never set leaves the key out, set to a JSON null
    // writes null, and an object is written as it is with its keys sorted.
    auto withNull = installed;
    withNull.remote_meta = json();
    auto withObject = installed;
    withObject.remote_meta = json{{"size", 12}, {"name", "café"}};

    zep::DetachedPackageInstance detached;
    detached.resource_package_id = "p";
    detached.resource_package_revision_id = "r2";
    detached.manifest = sampleManifest();
    auto detachedWithPaths = detached;
    // Inserted with b before a, yet expected as a before b in the text. While there are no paths
    // at all, the member is written as null and not as {}.
    detachedWithPaths.paths.emplace(zep::PatternSingular("{root}/b"), std::filesystem::path("/x/é/b"));
    detachedWithPaths.paths.emplace(zep::PatternSingular("{root}/a"), std::filesystem::path("/x/a"));

    const zep::RemotePackageInstance remote{"p", "r9"};
    using CreateResult = std::variant<zep::InstalledPackageInstance, zep::RemotePackageInstance>;

    zep::PackageStatus status;
    status.id = 7;
    status.resource_package_id = "p";
    status.resource_package_revision_id = "r1";
    status.variables = {{"root", "/x"}};
    // The number is a set of change bits, written as a list of names. 63 has all six bits and
    // gives six names, 16 | 32 gives the two directory and file swaps, 4 | 1 gives "added" and
    // "modified_content", and 0 gives an empty list. The names keep a fixed order whatever the
    // order of the bits in the expression.
    status.files.emplace("/x/all", zep::PackageFileStatus{zep::PatternSingular("{root}/all"), 63});
    status.files.emplace("/x/none", zep::PackageFileStatus{zep::PatternSingular("{root}/none"), 0});
    status.files.emplace("/x/swap", zep::PackageFileStatus{zep::PatternSingular("{root}/swap"), 16 | 32});
    status.files.emplace("/x/mod", zep::PackageFileStatus{zep::PatternSingular("{root}/mod"), 4 | 1});

    // Each record is turned into json as the table is built and dumped later, so the texts must
    // match to the byte, with keys in sorted order. A variant is written as the record it holds,
    // without a tag. A map keyed by instance id becomes a list of [id, instance] pairs, so an
    // empty one is [] and not {}.
    const std::vector<std::pair<json, std::string>> cases = {
        {bare, R"({"async_id":"a1","trigger":"Check"})"},
        {full, R"({"async_id":"a2","instance_id":-5,"resource_package_id":"pkg","trigger":"Pull"})"},
        {progress, R"({"current":3,"step":"Uninstall","total":10})"},
        {large, R"({"current":0,"step":"Download","total":9223372036854775807})"},
        {installed, "{" + kInstalledBody + "}"},
        {withNull, "{" + kInstalledHead + R"("remote_meta":null,)" + kInstalledTail + "}"},
        {withObject, "{" + kInstalledHead + R"("remote_meta":{"name":"café","size":12},)" + kInstalledTail + "}"},
        {detached, R"({"manifest":{"template":{"paths":["{root}/a"],"variables":{"v":{"type":"string","value":"x"}}}},)"
                   R"("paths":null,"resource_package_id":"p","resource_package_revision_id":"r2"})"},
        {detachedWithPaths,
         R"({"manifest":{"template":{"paths":["{root}/a"],"variables":{"v":{"type":"string","value":"x"}}}},)"
         R"("paths":{"{root}/a":"/x/a","{root}/b":"/x/é/b"},"resource_package_id":"p","resource_package_revision_id":"r2"})"},
        {remote, R"({"resource_package_id":"p","resource_package_revision_id":"r9"})"},
        {CreateResult(remote), R"({"resource_package_id":"p","resource_package_revision_id":"r9"})"},
        {CreateResult(installed), "{" + kInstalledBody + "}"},
        {status, R"({"files":{"/x/all":{"changes":["added","removed","modified_content","modified_permission",)"
                 R"("directory_to_file","file_to_directory"],"name":"{root}/all"},)"
                 R"("/x/mod":{"changes":["added","modified_content"],"name":"{root}/mod"},)"
                 R"("/x/none":{"changes":[],"name":"{root}/none"},)"
                 R"("/x/swap":{"changes":["directory_to_file","file_to_directory"],"name":"{root}/swap"}},)"
                 R"("id":7,"resource_package_id":"p","resource_package_revision_id":"r1","variables":{"root":"/x"}})"},
        {std::vector<zep::EventSource>{}, "[]"},
        {std::vector<zep::EventSource>{full, bare},
         R"([{"async_id":"a2","instance_id":-5,"resource_package_id":"pkg","trigger":"Pull"},)"
         R"({"async_id":"a1","trigger":"Check"}])"},
        {std::map<std::int64_t, zep::InstalledPackageInstance>{}, "[]"},
        {std::map<std::int64_t, zep::InstalledPackageInstance>{{7, installed}}, "[[7,{" + kInstalledBody + "}]]"},
    };
    // The rows carry no names, so the trace gives the index of the failing one.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].first.dump(), cases[i].second);
    }

    // Ids in ascending order, each beside its instance.
    const std::map<std::int64_t, zep::InstalledPackageInstance> two{{9, sampleInstalled(9)}, {2, sampleInstalled(2)}};
    // JSON object keys can only be strings; as a list of pairs the ids stay numbers, which the
    // checks below rely on. The map was filled with 9 before 2, and its own ordering puts 2 first.
    const json list = two;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0][0], 2);
    EXPECT_EQ(list[0][1]["id"], 2);
    EXPECT_EQ(list[1][0], 9);

    // The written manifest is the template alone: no contents, format or hooks.
    EXPECT_EQ(json(installed)["manifest"].size(), 1u);
    // The index picks the remote alternative of the variant. Its form has no "id", and at() throws
    // for a missing key, so that member tells the two kinds of result apart.
    EXPECT_THROW(json(CreateResult(std::in_place_index<1>, remote)).at("id"), json::out_of_range);

    // Text that is not UTF-8 is refused when serialised, not when written.
    zep::EventSource badText("a\xff", "Make");
    // Building the value only stores the bytes; the library checks the encoding in dump(), where a
    // lone 0xFF is no valid UTF-8.
    const json bad = badText;
    EXPECT_THROW(bad.dump(), json::type_error);
}

// Where a plug-in lies, in words that stay short however many folders it has: the host's plug-ins
// folder, the plug-in's own entries there, a few and then how many more.
TEST(ResultForms, APluginsPlaceIsNamedByItsTopFoldersInAFewWords) {
    using Folders = std::vector<std::filesystem::path>;
    Folders many;  // a plug-in of thousands of files in 130 folders of its own
    // All 130 lie below the one entry "Big", so only that name may appear in the text, however
    // many folders there are.
    for (int i = 0; i < 130; ++i) many.emplace_back("/h/Plug-ins/Big/set-" + std::to_string(1000 + i) + "/textures");
    Folders spread;  // a plug-in that puts entries of its own in the plug-ins folder
    // Six paths but five entries, because "Presets/Old" lies under "Presets". Sorted, that gives
    // three names and "2 more".
    for (const char* entry : {"Help", "Presets", "Extras", "Brushes", "Scripts", "Presets/Old"})
        spread.emplace_back(std::string("/h/Plug-ins/") + entry);
    // The place is the plug-ins folder above the paths, or the deepest folder they share if there
    // is none. What follows are the distinct names directly below it, sorted. Up to four names are
    // all listed, and from five on the first three are named and the rest counted. A path that is
    // the place itself adds no name, so such a path alone yields no "there" part.
    const struct {
        const char* name;
        Folders folders;
        std::string text;
    } rows[] = {
        {"no folder", {}, ""},
        {"its files in the plug-ins folder alone", {"/h/Plug-ins"}, "the folder \"/h/Plug-ins\""},
        {"a folder of its own", {"/h/Plug-ins/Big"}, "the folder \"/h/Plug-ins\" (there: \"Big\")"},
        {"many folders of its own", many, "the folder \"/h/Plug-ins\" (there: \"Big\")"},
        {"a trailing separator, a localized name",
         {"/h/Plug-ins.localized/Big/a/", "/h/Plug-ins.localized/Big/b"},
         "the folder \"/h/Plug-ins.localized\" (there: \"Big\")"},
        {"a few entries, all named",
         {"/h/Plug-ins", "/h/Plug-ins/Help", "/h/Plug-ins/Presets"},
         "the folder \"/h/Plug-ins\" (there: \"Help\" and \"Presets\")"},
        {"one more than a few is named rather than counted",
         {"/h/Plug-ins/d", "/h/Plug-ins/c", "/h/Plug-ins/b", "/h/Plug-ins/a"},
         "the folder \"/h/Plug-ins\" (there: \"a\", \"b\", \"c\" and \"d\")"},
        {"more entries than shown", spread,
         "the folder \"/h/Plug-ins\" (there: \"Brushes\", \"Extras\", \"Help\" and 2 more)"},
        {"no plug-ins folder above: the folder they share",
         {"/srv/tools/a/x", "/srv/tools/b", "/srv/tools/c", "/srv/tools/d", "/srv/tools/e", "/srv/tools/e/f"},
         "the folder \"/srv/tools\" (there: \"a\", \"b\", \"c\" and 2 more)"},
        {"one folder without a plug-ins folder", {"/srv/tools/a"}, "the folder \"/srv/tools/a\""},
        {"nothing shared but the root", {"/a/x", "/b/y"}, "the folder \"/\" (there: \"a\" and \"b\")"},
        // Names are the plug-in's own: a quote, a line break or a stray byte must neither end the
        // quoted name early, nor start a line of its own, nor break the UTF-8 of the message.
        {"odd names",
         {"/h/Plug-ins/say \"OK\"", "/h/Plug-ins/two\nlines", "/h/Plug-ins/latin-\xE9t\xE9", "/h/Plug-ins/t\tab\x7F"},
         "the folder \"/h/Plug-ins\" (there: \"latin-\\xE9t\\xE9\", \"say &\"OK&\"\", \"t\\x09ab\\x7F\" and "
         "\"two\\x0Alines\")"},
        {"an odd plug-ins folder", {"/h/\xFF/Plug-ins/a"}, "the folder \"/h/\\xFF/Plug-ins\" (there: \"a\")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = zep::pluginPlaceText(row.folders);
        EXPECT_EQ(text, row.text);
        // Holds for each row, odd names included: stray bytes and control characters are spelled
        // out as \xE9 or \x0A, and a quote inside a name gets an & before it.
        EXPECT_TRUE(utils::isValidUtf8(text));
        EXPECT_FALSE(utils::containsControlCharacter(text));
    }
    // The box at start stays readable: a few hundred bytes in place of the 130 quoted folders.
    Folders wide;
    // Unlike the folders under "Big", these are 130 different entries directly in the plug-ins
    // folder, so three are named and 130 - 3 = 127 counted.
    for (int i = 0; i < 130; ++i) wide.emplace_back("/h/Plug-ins/entry-" + std::to_string(i) + "/data");
    // The text itself is attached to the check, so a failure shows what grew too long.
    EXPECT_LT(zep::pluginPlaceText(wide).size(), 120u) << zep::pluginPlaceText(wide);
    EXPECT_NE(zep::pluginPlaceText(wide).find("and 127 more"), std::string::npos);
}

// The files a removal kept are named by the folder they share and the names right under it, not
// by the plug-ins folder above (that would name the plug-in, not the files).
TEST(ResultForms, FilesARemovalKeptAreNamedByTheirFolderAndNamesThere) {
    using Files = std::vector<std::filesystem::path>;
    Files many;
    // Names run from p10 to p49. The equal width keeps text order and number order the same, so
    // the first three are p10, p11 and p12, which leaves 37.
    for (int i = 0; i < 40; ++i) many.emplace_back("/h/Plug-ins/Big/Presets/p" + std::to_string(10 + i) + ".json");
    // With a single file the place is its parent folder. With files at different depths it is the
    // deepest folder they share, and a file further down is named by the entry that leads to it:
    // sub/b.js appears as "sub".
    const struct {
        const char* name;
        Files files;
        std::string text;
    } rows[] = {
        {"none", {}, ""},
        {"one", {"/h/Plug-ins/Big/notes.txt"}, "the folder \"/h/Plug-ins/Big\" (there: \"notes.txt\")"},
        {"in two folders of the plug-in",
         {"/h/Plug-ins/Big/sub/b.js", "/h/Plug-ins/Big/a.js"},
         "the folder \"/h/Plug-ins/Big\" (there: \"a.js\" and \"sub\")"},
        {"many", many,
         "the folder \"/h/Plug-ins/Big/Presets\" (there: \"p10.json\", \"p11.json\", \"p12.json\" and 37 more)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(zep::leftFilesPlaceText(row.files), row.text);
    }
    // A path that is not UTF-8 still gives an answer that can be sent.
    zep::InstalledPackageInstance removed;
    removed.left_files = {"/h/Plug-ins/Big/latin-\xE9t\xE9.txt"};
    // Both the list of files and the place spell the two 0xE9 bytes out as text, so the dump below
    // succeeds where the raw byte of the event source in the earlier test made it throw.
    const json form = removed;
    EXPECT_EQ(form.at("left_files"), json::array({"/h/Plug-ins/Big/latin-\\xE9t\\xE9.txt"}));
    EXPECT_EQ(form.at("left_files_place"), "the folder \"/h/Plug-ins/Big\" (there: \"latin-\\xE9t\\xE9.txt\")");
    EXPECT_NO_THROW(form.dump());
    // With no files left behind, the key is missing altogether and not an empty list.
    EXPECT_FALSE(json(zep::InstalledPackageInstance{}).contains("left_files"));
    // A person's sample library kept whole: the answer names the first files and counts all, so that
    // it fits one message to the page, and the place is still worked out from all of them.
    zep::InstalledPackageInstance library;
    // Six-digit numbers from 100000 on sort the same as text and as numbers, so the hundredth file
    // is s100099.
    for (int i = 0; i < 1000; ++i)
        library.left_files.emplace_back("/h/Plug-ins/Big/Samples/s" + std::to_string(100000 + i) + ".wav");
    const json kept = library;
    // Asserted before back(), which needs a non-empty list. The list stops at 100 entries, but the
    // count says 1000 and the place reckons with all of them: three named and 997 more.
    ASSERT_EQ(kept.at("left_files").size(), 100u);
    EXPECT_EQ(kept.at("left_files").back(), "/h/Plug-ins/Big/Samples/s100099.wav");
    EXPECT_EQ(kept.at("left_files_count"), 1000);
    EXPECT_EQ(kept.at("left_files_place"),
              "the folder \"/h/Plug-ins/Big/Samples\" (there: \"s100000.wav\", \"s100001.wav\", \"s100002.wav\" "
              "and 997 more)");
}

}  // namespace
