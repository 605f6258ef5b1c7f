/*
 * Checks the host application records of the detector: how a set is written to JSON text and read
 * back, how sets guard their ids and are cloned, and how detected records are merged into
 * configured ones. The helpers full() and bare() build the two extremes, a record with its
 * optional fields set and one with nothing but ids, and the tests combine them. Results are
 * compared through describe(), which turns a record or a set into one line per record, so a
 * changed field shows up as a text difference. Merging is tested first on single records with
 * mergeMissing() and then on sets with mergeFrom(), where records are matched by instance id.
 */
#include "detector/HostAppInstance.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "RecordDescription.h"
#include "detector/HostAppInstanceJson.h"

namespace bw::bm::entities {
namespace {

using BW::Deft::Data::Version;
using bw::test::detector::describe;

// The id is worked into the neutral id, both names and the application identifier, so records with
// different ids differ in more than the id. For example full("a") has the neutral id "neutral-a",
// the name "Host a", the short name "Ha" and the identifier "app.a". The merge tests spell these
// values out, so a change here has to be carried over to their expected texts.
std::shared_ptr<HostAppInstance> full(const std::string& id) {
    auto i = std::make_shared<HostAppInstance>("Adobe.Illustrator", "Host Family", id, "neutral-" + id, "Host " + id,
                                               "H" + id);
    i->setEnabled(true);
    i->setPluginPath("/opt/host/Plug-ins");
    i->setMainExecutablePath("/opt/host/Support Files/bin/host");
    i->setAppIdentifier("app." + id);
    i->setHostVersionRange(Version(26, 0, 0, 0), Version(27, 0, 0, 0));
    i->setArchitecture("x64");
    i->setSettingsPathTemplate("${appdata}/Host/Settings");
    i->setResourcesPathTemplate("${appdata}/Host/Resources");
    i->setFoundLocales({"de_DE", "fr_FR"});
    i->setSelectedLocale("fr_FR");
    i->setSortOrder("0026");
    // One absolute and one relative path: both are expected back exactly as given, without being
    // resolved.
    i->setPaths({{"presets", "/opt/host/Presets"}, {"scripts", "Scripts"}});
    return i;
}

// The neutral id equals the instance id, which is also what loading fills in when the text has no
// neutral id. The short name is passed as nullopt rather than as an empty string, so that it
// counts as unset and is left out of the saved text.
std::shared_ptr<HostAppInstance> bare(const std::string& id) {
    return std::make_shared<HostAppInstance>("", "", id, id, "", std::nullopt);
}

// The records are added as zeta, alpha, Ünïcode but are expected as alpha, zeta, Ünïcode. The last
// one sorts behind zeta because the first byte of Ü in UTF-8 is larger than that of any ASCII
// letter.
TEST(HostAppInstanceRecords, SaveAndLoadKeepEveryFieldAndOrderById) {
    auto set = std::make_shared<HostAppInstanceSet>();
    set->add(full("zeta"));
    set->add(bare("alpha"));
    set->add(full("Ünïcode"));
    const std::string text = saveHostAppInstanceSet(set);

    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["data-version"], 2);
    const auto& alpha = doc["data"]["alpha"];
    // Unset optional fields must be absent, not written as null: the loader rejects a null with
    // "type must be string", as the "selected-locale null" row of the next test shows, so a null
    // here would make the saved text unreadable.
    for (const char* key :
         {"plugin-path", "main-executable-path", "app-identifier", "instance-short-name", "host-version-min",
          "host-version-max", "architecture", "settings-path-template", "resources-path-template", "selected-locale"}) {
        EXPECT_FALSE(alpha.contains(key)) << key;
    }
    // Lists are written even when empty. For found-locales this is needed, since loading a version
    // 2 record without that key fails.
    EXPECT_EQ(alpha["found-locales"], nlohmann::json::array());
    EXPECT_EQ(alpha["paths"], nlohmann::json::array());
    EXPECT_EQ(doc["data"]["zeta"]["host-version-min"], "26.0.0.0");
    EXPECT_EQ(doc["data"]["zeta"]["instance-id"], "zeta");
    // Eight spaces are two levels of four: the instance sits inside "data", which sits inside the
    // document.
    EXPECT_NE(text.find("\n        \"alpha\": {"), std::string::npos) << "indented by four spaces";
    EXPECT_NE(text.find("Ünïcode"), std::string::npos) << "non-ASCII stays UTF-8";

    // The first part of the result tells whether the text was in the older form, the second is the
    // loaded set.
    const auto [older, loaded] = loadHostAppInstanceSet(text);
    EXPECT_FALSE(older);
    // The description of a set ends each record with a line break, while that of a single record
    // has none, hence the "\n" added after each.
    EXPECT_EQ(describe(*loaded),
              describe(*bare("alpha")) + "\n" + describe(*full("zeta")) + "\n" + describe(*full("Ünïcode")) + "\n");
    EXPECT_EQ(saveHostAppInstanceSet(loaded), text) << "a second round changes nothing";

    const std::string empty = saveHostAppInstanceSet(std::make_shared<HostAppInstanceSet>());
    // "data" comes before "data-version" because nlohmann::json keeps object keys sorted. An empty
    // set still writes both keys, and both are needed to load it again.
    EXPECT_EQ(empty, "{\n    \"data\": {},\n    \"data-version\": 2\n}");
    EXPECT_TRUE(loadHostAppInstanceSet(empty).second->instances().empty());

    auto invalid = std::make_shared<HostAppInstanceSet>();
    // The explicit length of 4 takes the three letters and the byte 0xFF, which cannot occur in
    // UTF-8. The library refuses to write such a string, and the save passes that exception on
    // instead of replacing the byte.
    invalid->add(bare(std::string("bad\xff", 4)));
    EXPECT_THROW(saveHostAppInstanceSet(invalid), nlohmann::json::type_error);
}

// The two keys a version 2 instance cannot do without. The braces are left out so that a row can
// put further keys in front and close the object itself.
const char* const kMinimal = R"("enabled": true, "found-locales": [])";

TEST(HostAppInstanceRecords, LoadingFormsVersionsAndDamage) {
    const std::string minimal = kMinimal;
    // The description of a minimal record without its id. A dash marks an unset optional, while
    // plain strings and lists that are empty show nothing after the equals sign.
    const std::string plain =
        " neutral=%s family=/ name= short=- enabled=1 plugins=- exe=- app=- versions=-..- arch=- settings=- "
        "resources=- locales= selected=- sort= paths=\n";
    // Builds the expected line by putting the id in front and the neutral id in place of %s, so
    // rec("a", "n") begins with "a neutral=n family=/".
    auto rec = [&](const std::string& id, const std::string& neutral) {
        std::string r = plain;
        r.replace(r.find("%s"), 2, neutral);
        return id + r;
    };
    // The older form gives found-locales, selected-locale and architecture for b, yet the expected
    // record has none of them: these keys are not read from that form.
    const std::string olderB =
        "b neutral=nb family=F/Family name=Instance B short=B enabled=1 plugins=/p exe=- app=- versions=-..- "
        "arch=- settings=- resources=- locales= selected=- sort= paths=\n";
    // An older record with nothing but "enabled" is enough. Its neutral id falls back to the key
    // "a", and the names stay empty.
    const std::string olderA =
        "a neutral=a family=/ name= short=- enabled=0 plugins=- exe=- app=- versions=-..- arch=- settings=- "
        "resources=- locales= selected=- sort= paths=\n";
    // The outermost brace is left open on purpose, so that one row can close it at once and
    // another can first add a "data-version" of 0. That key must then not be taken for a third
    // instance.
    const std::string olderText =
        R"({"b": {"family-id": "F", "family-name": "Family", "neutral-instance-id": "nb", "instance-name": "Instance B",
                  "instance-short-name": "B", "enabled": true, "plugin-path": "/p", "found-locales": ["x"],
                  "selected-locale": "x", "architecture": "x64"},
            "a": {"enabled": false})";
    const std::string both = "{" + minimal + "}";
    // A row with an empty error is expected to load, and then older and records are compared. With
    // an error given, those two are not looked at, so their values in such rows carry no meaning.
    struct Row {
        std::string name, text;
        bool older;
        std::string records;  // describe() of the set, or empty when an error is expected
        std::string error;    // a part of the exception text
    };
    // The version is read as a number and cut to an integer: 2.7 loads as version 2, true counts
    // as 1 and is refused, and the text "2" is a type error. For 1e300 the message is compared
    // only up to the number. When "data" is an array, the positions become the ids, giving "0" and
    // "1". The older form is chosen when the version is absent or 0, and there too the result is
    // ordered by id, a before b.
    const std::vector<Row> rows = {
        {"older form", olderText + "}", true, olderA + olderB, ""},
        {"older form, version 0", olderText + R"(, "data-version": 0})", true, olderA + olderB, ""},
        {"older form, no enabled", R"({"a": {"plugin-path": "/p"}})", true, "", "key 'enabled' not found"},
        {"older form, not an object", "[1, 2]", true, "", "does not contain the required entries"},
        {"version 3", R"({"data-version": 3, "data": {}})", false, "", "Uknown Host App Instance data version: 3"},
        {"version true", R"({"data-version": true, "data": {}})", false, "",
         "Uknown Host App Instance data version: 1"},
        {"version 2.7", R"({"data-version": 2.7, "data": {"a": )" + both + "}}", false, rec("a", "a"), ""},
        {"version huge", R"({"data-version": 1e300, "data": {}})", false, "",
         "Uknown Host App Instance data version: "},
        {"version text", R"({"data-version": "2", "data": {}})", false, "", "type must be number"},
        {"no data", R"({"data-version": 2})", false, "", "does not contain the required entries"},
        {"data a string", R"({"data-version": 2, "data": "x"})", false, "", "does not contain the required entries"},
        {"data an array", R"({"data-version": 2, "data": [)" + both + "," + both + "]}", false,
         rec("0", "0") + rec("1", "1"), ""},
        {"neutral id given", R"({"data-version": 2, "data": {"a": {"neutral-instance-id": "n", )" + minimal + "}}}",
         false, rec("a", "n"), ""},
        {"instance not an object", R"({"data-version": 2, "data": {"a": 5}})", false, "", "type must be object"},
        {"no enabled", R"({"data-version": 2, "data": {"a": {"found-locales": []}}})", false, "",
         "key 'enabled' not found"},
        {"enabled a number", R"({"data-version": 2, "data": {"a": {"enabled": 1, "found-locales": []}}})", false, "",
         "type must be boolean"},
        {"no found-locales", R"({"data-version": 2, "data": {"a": {"enabled": true}}})", false, "",
         "key 'found-locales' not found"},
        {"found-locales a string", R"({"data-version": 2, "data": {"a": {"enabled": true, "found-locales": "de"}}})",
         false, "", "type must be array"},
        {"found-locales of numbers", R"({"data-version": 2, "data": {"a": {"enabled": true, "found-locales": [1]}}})",
         false, "", "type must be string"},
        {"plugin-path a number", R"({"data-version": 2, "data": {"a": {"plugin-path": 3, )" + minimal + "}}}", false,
         "", "type must be string"},
        {"selected-locale null", R"({"data-version": 2, "data": {"a": {"selected-locale": null, )" + minimal + "}}}",
         false, "", "type must be string"},
        {"bad version text", R"({"data-version": 2, "data": {"a": {"host-version-max": "27.x", )" + minimal + "}}}",
         false, "", "Host App Instance a: \"host-version-max\" is not a version: 27.x"},
        {"paths without name", R"({"data-version": 2, "data": {"a": {"paths": [{"value": "v"}], )" + minimal + "}}}",
         false, "", "key 'name' not found"},
        {"paths value a number",
         R"({"data-version": 2, "data": {"a": {"paths": [{"name": "n", "value": 1}], )" + minimal + "}}}", false, "",
         "type must be string"},
        {"paths element a string", R"({"data-version": 2, "data": {"a": {"paths": ["n"], )" + minimal + "}}}", false,
         "", "cannot use at() with string"},
        {"paths an object", R"({"data-version": 2, "data": {"a": {"paths": {}, )" + minimal + "}}}", false, "",
         "type must be array"},
        {"bad exe text", "{\"data-version\": 2, \"data\": {\"a\": {\"main-executable-path\": 1, " + minimal + "}}}",
         false, "", "type must be string"},
        {"not JSON", "{\"data-version\": 2,", false, "", "parse_error"},
        {"comments", "// saved\n{\"data-version\": 2, \"data\": {}}", false, "", "parse_error"},
        {"empty text", "", false, "", "parse_error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.error.empty()) {
            const auto [older, set] = loadHostAppInstanceSet(row.text);
            EXPECT_EQ(older, row.older);
            EXPECT_EQ(describe(*set), row.records);
        } else {
            // The failures come from several exception types, those of the JSON library and the
            // loader's own, so the common base is caught and the text decides.
            try {
                loadHostAppInstanceSet(row.text);
                ADD_FAILURE() << "no exception";
            } catch (const std::exception& e) {
                // A part of the text is enough, which keeps the library's prefixes and positions
                // out of the expectation.
                EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos) << e.what();
            }
        }
    }
}

TEST(HostAppInstanceRecords, SetsRefuseARepeatedIdAndCloneDeeply) {
    HostAppInstanceSet set;
    set.add(full("a"));
    set.add(bare("A"));  // ids compare exactly
    try {
        set.add(bare("a"));
        ADD_FAILURE() << "a repeated id was added";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "An item with the specified Id already exists");
    }
    // The refused record must not have been added nor have replaced the first "a". The assertion
    // also stops the test before the elements are accessed by index.
    ASSERT_EQ(set.instances().size(), 2u);

    const auto copy = set.clone();
    ASSERT_EQ(describe(*copy), describe(set));
    // Equal descriptions would also result from sharing the same objects, so the pointers are
    // compared position by position.
    for (std::size_t n = 0; n < set.instances().size(); ++n) EXPECT_NE(copy->instances()[n], set.instances()[n]);
    // Taken as text before the copy is changed, in the fields of an instance as well as in its
    // membership. If the clone shared anything with the original, the last comparison would
    // differ.
    const std::string before = describe(set);
    copy->instances()[0]->setEnabled(false);
    copy->instances()[0]->setFoundLocales({"xx"});
    copy->add(bare("b"));
    EXPECT_EQ(describe(set), before);
}

// mergeMissing() fills gaps in the record it is called on. Empty strings, unset optionals and
// empty lists count as gaps, and what is already there stays. The found locales are the exception
// and are replaced, while the enabled flag, the plug-ins folder and the two ids are left alone.
TEST(HostAppInstanceRecords, MergeMissingTakesOnlyWhatIsLacking) {
    auto detected = full("a");
    struct Case {
        const char* name;
        std::shared_ptr<HostAppInstance> mine;
        std::string after;
    };
    // Each value set here differs from that of full("a"), so the result shows which side it came
    // from. The executable, identifier, version range and path templates are left unset to be
    // filled.
    auto configured = std::make_shared<HostAppInstance>("Fam", "Family", "a", "mine", "My name", "M");
    configured->setPluginPath("/home/u/plugins");
    configured->setSelectedLocale("de_DE");
    configured->setArchitecture("x86");
    configured->setFoundLocales({"old"});
    configured->setPaths({{"own", "/x"}});
    configured->setSortOrder("9");
    // The bare record stays disabled and without a plug-ins folder although the detected one has
    // both, and its neutral id stays "a" instead of becoming "neutral-a". In the second case the
    // locale "old" gives way to de_DE and fr_FR, but the selected de_DE stays. The path list is
    // kept whole: with "own" present, neither "presets" nor "scripts" is added.
    const Case cases[] = {
        {"a bare record takes all but its own keys", bare("a"),
         "a neutral=a family=Adobe.Illustrator/Host Family name=Host a short=Ha enabled=0 plugins=- "
         "exe=/opt/host/Support Files/bin/host app=app.a versions=26.0.0.0..27.0.0.0 arch=x64 "
         "settings=${appdata}/Host/Settings resources=${appdata}/Host/Resources locales=de_DE,fr_FR, "
         "selected=fr_FR sort=0026 paths=presets:/opt/host/Presets,scripts:Scripts,"},
        {"a configured record keeps its values but takes the found locales", configured,
         "a neutral=mine family=Fam/Family name=My name short=M enabled=0 plugins=/home/u/plugins "
         "exe=/opt/host/Support Files/bin/host app=app.a versions=26.0.0.0..27.0.0.0 arch=x86 "
         "settings=${appdata}/Host/Settings resources=${appdata}/Host/Resources locales=de_DE,fr_FR, "
         "selected=de_DE sort=9 paths=own:/x,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.mine->mergeMissing(*detected);
        EXPECT_EQ(describe(*c.mine), c.after);
    }
    // Enabled and the plug-ins folder are the user's, in both directions.
    auto disabled = full("a");
    disabled->setEnabled(false);
    disabled->setPluginPath(std::nullopt);
    disabled->mergeMissing(*full("a"));
    EXPECT_FALSE(disabled->isEnabled());
    EXPECT_FALSE(disabled->pluginPath());
    // Merging with itself keeps its found locales.
    disabled->mergeMissing(*disabled);
    // Source and target are the same object here, so a merge that cleared the target list before
    // copying the source would end with no locales.
    EXPECT_EQ(disabled->foundLocales(), (std::vector<std::string>{"de_DE", "fr_FR"}));
    EXPECT_FALSE(disabled->isRunning()) << "nothing runs its executable";
    // A record without an executable path must give an answer too, and that answer is false.
    EXPECT_FALSE(bare("x")->isRunning());
}

// mergeFrom() matches by instance id and merges into the objects already in the set. Detected
// records without a partner are not added.
TEST(HostAppInstanceRecords, MergeFromKeepsMatchedAndReportsUnmatched) {
    struct Case {
        std::vector<std::string> mine, detected;
        bool remove, wantOut;
        std::vector<std::string> after, unmatched;
    };
    // In the first two rows b is matched, d is ignored, and a and c are reported as unmatched;
    // they leave the set only when remove is true. The third row passes no output list, so removal
    // must work without one, and its unmatched column is not compared. The last row shows that an
    // empty set stays empty whatever was detected.
    const Case cases[] = {
        {{"a", "b", "c"}, {"d", "b"}, false, true, {"a", "b", "c"}, {"a", "c"}},
        {{"a", "b", "c"}, {"d", "b"}, true, true, {"b"}, {"a", "c"}},
        {{"a", "b", "c"}, {"c", "a"}, true, false, {"a", "c"}, {}},
        {{"a"}, {}, true, true, {}, {"a"}},
        {{}, {"a"}, true, true, {}, {}},
    };
    auto ids = [](const HostAppInstanceSet::List& list) {
        std::vector<std::string> out;
        for (const auto& i : list) out.push_back(i->instanceId());
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.mine) + " <- " + ::testing::PrintToString(c.detected));
        HostAppInstanceSet mine, detected;
        for (const auto& id : c.mine) mine.add(bare(id));
        for (const auto& id : c.detected) detected.add(full(id));
        // A copy of the list taken before the merge, needed because the merge may remove elements
        // from the set.
        const auto original = mine.instances();
        // The output list starts with an entry that no row expects, so the merge has to replace
        // the old content and not append to it.
        HostAppInstanceSet::List unmatched{bare("stale")};
        mine.mergeFrom(detected, c.remove, c.wantOut ? &unmatched : nullptr);
        EXPECT_EQ(ids(mine.instances()), c.after);
        if (c.wantOut) EXPECT_EQ(ids(unmatched), c.unmatched);
        for (const auto& i : mine.instances()) {
            // The same objects, merged in place.
            EXPECT_NE(std::find(original.begin(), original.end(), i), original.end());
            // The name tells whether a record was merged: bare() leaves it empty, and a match
            // fills it with "Host " and the id.
            const bool matched = detected.find(i->instanceId()) != nullptr;
            EXPECT_EQ(i->instanceName(), matched ? "Host " + i->instanceId() : "");
        }
        // The detected set is only a source, so its records must still look as full() built them.
        for (const auto& i : detected.instances()) EXPECT_EQ(describe(*i), describe(*full(i->instanceId())));
    }
}

}  // namespace
}  // namespace bw::bm::entities
