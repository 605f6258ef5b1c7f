/*
 * Checks how the host sensor decides that it applies to a system, finds the executable through a
 * class registration, compares its version with the bounds and probes the locale folders. The
 * sensor tests build a Definition from XML attributes, hand its instance to SensorAIWin and
 * compare what comes back. Registrations, environment variables and the settings folder are state
 * outside the sensor, so a test has to set them up before the call that reads them. The last test
 * covers the template expansion by itself.
 */
#include "detector/SensorAI.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include "DetectorFixtures.h"
#include "RecordDescription.h"
#include "bmcore/sysinfo/bwsysinfo.h"
#include "detector/HostAppDetector.h"
#include "support/LogCapture.h"

namespace bw::bm::detector {
namespace {

namespace fs = std::filesystem;
namespace bp = bw::platform;
using namespace bw::test::detector;

// XDG_CONFIG_HOME must be set before this is called, since getenv returns null for an unset
// variable and a path cannot be built from null.
fs::path appData() { return fs::path(std::getenv("XDG_CONFIG_HOME")); }

TEST(SensorAI, Win64DecidesApplicabilityOnBothKindsOfSystem) {
    struct Case {
        const char* attribute;  // null: no Win64 attribute
        bool on64, on32;
    };
    // Words beginning like "true" or "yes" in either case count as yes, but "1" does not. An
    // absent attribute sets no limit, so the sensor applies to both systems. An empty one counts
    // as no and leaves only the 32-bit system.
    const Case cases[] = {
        {"true", true, false}, {"Yes", true, false},   {"t", true, false},  {"y", true, false}, {"True", true, false},
        {"1", false, true},    {"false", false, true}, {"no", false, true}, {"", false, true},  {nullptr, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute ? c.attribute : "(absent)");
        // The null test comes first because a std::string must not be built from a null pointer.
        Definition def(kRequired + (c.attribute ? std::string("Win64=\"") + c.attribute + "\"" : std::string()));
        const SensorAIWin sensor("Adobe.Illustrator", "Host", def.instance);
        {
            // Each probe has its own block, so the first is destroyed before the second is
            // created. The sensor is older than both, so isApplicable() has to ask for the bitness
            // when it is called and not in the constructor.
            BitnessProbe probe(true);
            EXPECT_EQ(sensor.isApplicable(), c.on64);
        }
        {
            BitnessProbe probe(false);
            EXPECT_EQ(sensor.isApplicable(), c.on32);
        }
    }
    // With no probe alive the answer must agree with the real machine: anything other than X86
    // counts as 64-bit.
    EXPECT_EQ(is64BitSystem(), sysinfo::getArchitecture() != sysinfo::Architecture::X86);
}

TEST(SensorAI, FindsTheExecutableFromItsClassRegistration) {
    // The folder names contain blanks on purpose. An unquoted value such as ".../Host 26/Support
    // Files/bin/host /Automation" cannot simply be cut at its first blank.
    const fs::path dir = bw::test::makeTempDir("install") / "Host 26" / "Support Files" / "bin";
    const fs::path exe = dir / "host";
    makeExecutable(exe, "26.1");
    std::string backslashed = exe.string();
    // Only the registered text gets backslashes. The expected path keeps its slashes, so the
    // sensor has to convert them.
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    ::setenv("BM_T_HOSTDIR", dir.c_str(), 1);
    const std::string clsid = "{0A1B2C3D-0000-4000-8000-000000000026}";

    struct Case {
        const char* name;
        std::function<void()> setup;
        bool win64;
        std::optional<fs::path> expected;
    };
    // The returned function runs later, inside the loop, so it copies its arguments with [=];
    // references to the parameters would dangle by then. The defaults are the machine's classes in
    // the 64-bit view, and a case names only what differs.
    auto server = [&](bp::RegValue v, bp::HKEY root = bp::HKEY_LOCAL_MACHINE, int view = 64) {
        return [=] { registerServer("Host.Application.26", clsid, v, root, view); };
    };
    // A value that leads to no executable file (a number, an unclosed quote, a folder, a missing
    // file, a relative path) gives nullopt and no exception. The registry view must match the
    // host: an entry in the 32-bit view is found with Win64="false" and ignored with Win64="true".
    const Case cases[] = {
        {"nothing registered", [] {}, true, std::nullopt},
        {"class without its server",
         [&] { setClassValue(bp::HKEY_LOCAL_MACHINE, 64, "Host.Application.26", bp::RegValue::sz(clsid)); }, true,
         std::nullopt},
        {"a number", server(bp::RegValue::dword(26)), true, std::nullopt},
        {"path and switch", server(bp::RegValue::sz(exe.string() + " /Automation")), true, exe},
        {"quoted path with spaces and switch", server(bp::RegValue::sz("\"" + exe.string() + "\" /Automation")), true,
         exe},
        {"quote never closed", server(bp::RegValue::sz("\"" + exe.string() + " /Automation")), true, std::nullopt},
        {"trailing spaces", server(bp::RegValue::sz(exe.string() + "   ")), true, exe},
        {"backslashes", server(bp::RegValue::sz(backslashed + " /Automation")), true, exe},
        {"expanded variable", server(bp::RegValue::sz("%BM_T_HOSTDIR%/host", bp::REG_EXPAND_SZ)), true, exe},
        {"a folder", server(bp::RegValue::sz(dir.string() + " /Automation")), true, std::nullopt},
        {"a missing file", server(bp::RegValue::sz((dir / "gone").string())), true, std::nullopt},
        {"a relative path", server(bp::RegValue::sz("host /Automation")), true, std::nullopt},
        {"the user's classes", server(bp::RegValue::sz(exe.string()), bp::HKEY_CURRENT_USER), true, exe},
        {"32-bit view for a 64-bit host", server(bp::RegValue::sz(exe.string()), bp::HKEY_LOCAL_MACHINE, 32), true,
         std::nullopt},
        {"32-bit view for a 32-bit host", server(bp::RegValue::sz(exe.string()), bp::HKEY_LOCAL_MACHINE, 32), false,
         exe},
        {"64-bit view for a 32-bit host", server(bp::RegValue::sz(exe.string())), false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Registrations outlive a case. Without clearing them, the entry left by "expanded
        // variable" could answer for a later case that expects nothing.
        clearRegistry();
        c.setup();
        Definition def(kRequired + (c.win64 ? "Win64=\"true\"" : "Win64=\"false\""));
        const SensorAIWin sensor("Adobe.Illustrator", "Host", def.instance);
        EXPECT_EQ(sensor.findMainExecutable(), c.expected);
    }
}

// An installed host outside its version bounds still yields a record. It is just not enabled and
// carries nothing that was found on disk.
TEST(SensorAI, VersionRangeDecidesWhetherTheInstallIsServed) {
    const fs::path root = bw::test::makeTempDir("install");
    const fs::path exe = root / "Host" / "Support Files" / "bin" / "host";
    // One registration serves all cases, because the loop rewrites the executable at the same path
    // and changes only its version block.
    registerServer("Host.Application.26", "{C}", bp::RegValue::sz(exe.string() + " /Automation"));
    fs::create_directories(appData() / "Host Settings" / "de_DE" / "x64");
    fs::create_directories(appData() / "Host Settings" / "en_US");  // no architecture folder: not found

    struct Case {
        const char* bounds;
        const char* version;  // empty: no version block
        bool served;
    };
    const Case cases[] = {
        {R"(AIVersionMin="26.0.0" AIVersionMax="27.0.0")", "26.0.0.0", true},
        {R"(AIVersionMin="26.0.0" AIVersionMax="27.0.0")", "26.5.1.3", true},
        {R"(AIVersionMin="26.0.0" AIVersionMax="27.0.0")", "27.0.0.0", false},
        {R"(AIVersionMin="26.0.0" AIVersionMax="27.0.0")", "25.9.9.9", false},
        {R"(AIVersionMin="26.0.0" AIVersionMax="27.0.0")", "", false},
        {"", "3.0", true},
        {R"(AIVersionMax=" 27 ")", "26.9", true},
    };
    // The plug-ins are expected beside "Support Files", two levels above the bin folder that holds
    // the executable.
    const std::string plugins = (root / "Host" / "Plug-ins").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bounds) + " / " + c.version);
        makeExecutable(exe, c.version);
        // The settings template has blanks at both ends and a backslash, yet must lead to the
        // "Host Settings" folder made above. en_US comes first in the list, but its folder lacks
        // x64, so de_DE is the locale found and selected.
        Definition def(kRequired + R"(Win64="Yes" SettingsPath="  ${appdata}\Host Settings " )" + c.bounds, "",
                       "<LocaleSet>en_US de_DE</LocaleSet>");
        const SensorAIWin sensor("Adobe.Illustrator", "Host", def.instance);
        const auto record = sensor.detect();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->isEnabled(), c.served);
        if (c.served) {
            EXPECT_EQ(record->mainExecutablePath(), exe);
            EXPECT_EQ(record->pluginPath(), plugins);
            EXPECT_EQ(record->architecture(), "x64");
            EXPECT_EQ(record->foundLocales(), std::vector<std::string>{"de_DE"});
            EXPECT_EQ(record->selectedLocale(), "de_DE");
        } else {
            // The record of the definition alone.
            EXPECT_EQ(describe(*record), describe(*sensor.makeInstance()));
            EXPECT_FALSE(record->mainExecutablePath());
            EXPECT_TRUE(record->foundLocales().empty());
        }
    }
}

TEST(SensorAI, LocaleListsAreSplitAndChosenById) {
    const std::string all = "en_US de_DE fr_FR ja_JP it_IT a\"b";
    // Every locale that the expected lists name gets a folder, so the probe drops none of them and
    // its result shows how the list was split and in which order.
    for (const char* locale : {"en_US", "de_DE", "fr_FR", "ja_JP", "it_IT"}) {
        fs::create_directories(appData() / "Settings" / locale);
    }
    struct Case {
        const char* name;
        std::string localeAttribute;
        std::string sets;
        std::vector<std::string> locales;  // empty: the locale-list error
    };
    // Without a LocaleSet attribute the first set that has no Id is taken, even after one with an
    // Id: that case gives ja_JP, not it_IT or en_US. An id is compared as plain text. The one with
    // a quote and brackets names no set, so it must end in the error and not pick up the en_US
    // list.
    const Case cases[] = {
        {"default list, every separator",
         "",
         "<LocaleSet>  en_US\nde_DE\tfr_FR\r\v\f\bja_JP  it_IT </LocaleSet>",
         {"en_US", "de_DE", "fr_FR", "ja_JP", "it_IT"}},
        {"by id, anywhere in the document",
         R"(LocaleSet="eu")",
         R"(<LocaleSet>en_US</LocaleSet><Other><LocaleSet Id="eu">fr_FR de_DE</LocaleSet></Other>)",
         {"fr_FR", "de_DE"}},
        {"first without id",
         "",
         R"(<LocaleSet Id="x">it_IT</LocaleSet><LocaleSet>ja_JP</LocaleSet><LocaleSet>en_US</LocaleSet>)",
         {"ja_JP"}},
        {"id with a quote", R"(LocaleSet="a&quot;b")", R"(<LocaleSet Id='a"b'>it_IT</LocaleSet>)", {"it_IT"}},
        {"id with a quote and a bracket",
         R"(LocaleSet="&quot;] | //LocaleSet[&quot;")",
         "<LocaleSet>en_US</LocaleSet>",
         {}},
        {"id that matches nothing", R"(LocaleSet="none")", "<LocaleSet>en_US</LocaleSet>", {}},
        {"empty list", "", "<LocaleSet> \n </LocaleSet>", {}},
        {"no list", "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Definition def(kRequired + R"(SettingsPath="${appdata}/Settings" )" + c.localeAttribute, "", c.sets);
        // The constructor itself throws when there is no usable list, so these cases end here and
        // never reach probeLocales(). ADD_FAILURE() does not throw, so the handler cannot swallow
        // it.
        if (c.locales.empty()) {
            try {
                SensorAIWin sensor("Adobe.Illustrator", "Host", def.instance);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "The XML host app definition does not supply locale list for host host.26");
            }
            continue;
        }
        const SensorAIWin sensor("Adobe.Illustrator", "Host", def.instance);
        EXPECT_EQ(sensor.probeLocales(std::nullopt), c.locales);
    }
}

// A locale names one folder below the settings folder: a token of the downloaded list that is a
// path of its own (absolute, "..", a separator) must not steer the probe elsewhere.
TEST(SensorAI, LocaleIsOneFolderOfTheSettings) {
    // Because this folder exists, tokens such as "../Settings/de_DE" and "de_DE/x64" lead to real
    // folders, and "/" appended to a path gives the root. They must therefore be refused for their
    // form, not because nothing is there.
    fs::create_directories(appData() / "Settings" / "de_DE" / "x64");
    const Definition def(kRequired + R"(SettingsPath="${appdata}/Settings")", "",
                         R"(<LocaleSet>/ .. . ../Settings/de_DE de_DE/x64 de_DE\x64 de_DE</LocaleSet>)");
    const SensorAIWin sensor("Adobe.Illustrator", "Host", def.instance);
    EXPECT_EQ(sensor.probeLocales(std::nullopt), std::vector<std::string>{"de_DE"});
    EXPECT_EQ(sensor.probeLocales(std::string("x64")), std::vector<std::string>{"de_DE"});
    // The direct check refuses the same forms without help from the list parser. An empty name
    // matters too, because it would otherwise stand for the settings folder itself.
    for (const char* locale : {"/", "..", ".", "", "../Settings/de_DE", "de_DE/x64", "de_DE\\x64"}) {
        EXPECT_FALSE(sensor.checkSettingsExist(locale, std::nullopt)) << locale;
    }
}

TEST(SensorAI, SettingsProbeAndRecordOfTheDefinition) {
    // Of the four Path elements only "presets" and "scripts" reach the record; the one without a
    // name and the one without a value are left out.
    const Definition def(kRequired + R"(ShortName="H26" SortOrder="0026" SettingsPath="${appdata}/Adobe/Settings")",
                         R"(<Paths><Path Name="presets">Presets</Path><Path>no name</Path><Path Name="empty"/>)"
                         R"(<Path Name="scripts">${appdata}/Scripts</Path></Paths>)",
                         "<LocaleSet>de_DE en_US</LocaleSet>");
    const SensorAIWin sensor("Adobe.Illustrator", "Host Family", def.instance);
    EXPECT_EQ(sensor.familyId(), "Adobe.Illustrator");
    EXPECT_EQ(sensor.familyName(), "Host Family");
    // makeInstance() reads only the definition, so the executable, versions and locales stay empty
    // and ${appdata} is not expanded. The sort order is kept as text, with the zeros of "0026".
    // With no ResourcesPath given, the settings template is used for the resources as well.
    EXPECT_EQ(describe(*sensor.makeInstance()),
              "host.26 neutral=host family=Adobe.Illustrator/Host Family name=Host 26 short=H26 enabled=0 plugins=- "
              "exe=- app=- versions=-..- arch=- settings=${appdata}/Adobe/Settings "
              "resources=${appdata}/Adobe/Settings locales= selected=- sort=0026 "
              "paths=presets:Presets,scripts:${appdata}/Scripts,");

    // This folder is made after the sensor, so the checks must look at the disk at each call. With
    // an architecture its subfolder must exist too: x64 passes and x86 fails. Without one the
    // locale folder is enough.
    fs::create_directories(appData() / "Adobe" / "Settings" / "de_DE" / "x64");
    EXPECT_TRUE(sensor.checkSettingsExist("de_DE", std::string("x64")));
    EXPECT_TRUE(sensor.checkSettingsExist("de_DE", std::nullopt));
    EXPECT_FALSE(sensor.checkSettingsExist("de_DE", std::string("x86")));
    EXPECT_FALSE(sensor.checkSettingsExist("en_US", std::nullopt));
    EXPECT_EQ(sensor.probeLocales(std::string("x64")), std::vector<std::string>{"de_DE"});

    // Without a settings template nothing is found and each probe says why; an instance that
    // is not installed is not probed at all.
    const Definition bare(kRequired + R"(ResourcesPath="${appdata}/Res")", "", "<LocaleSet>de_DE en_US</LocaleSet>");
    const SensorAIWin noSettings("Adobe.Illustrator", "Host", bare.instance);
    EXPECT_EQ(noSettings.makeInstance()->resourcesPathTemplate(), "${appdata}/Res");
    // The fallback works in one direction only: a resources template does not stand in for a
    // missing settings template.
    EXPECT_FALSE(noSettings.makeInstance()->settingsPathTemplate());
    {
        // This block ends the first capture before the second begins. No executable is found, so
        // detect() stops before the locale probe and logs no error about the missing template.
        bw::test::LogCapture log;
        EXPECT_FALSE(noSettings.detect()->isEnabled());
        EXPECT_TRUE(log.lines().empty());
    }
    bw::test::LogCapture log;
    EXPECT_TRUE(noSettings.probeLocales(std::string("x64")).empty());
    // Two equal lines are expected, one for each locale in the list, de_DE and en_US.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>(2,
                                       "error [detector] Cannot probe for locale-specific settings folder: "
                                       "SettingsPathTemplate not provided"));
}

TEST(SensorAI, TemplateErrorsLeaveDetection) {
    const fs::path exe = bw::test::makeTempDir("install") / "bin" / "host";
    makeExecutable(exe, "26.0");
    // Settings are probed only for an installed host, so this registration must be found or the
    // template would never be expanded. The definitions below have no Win64 attribute, and the
    // 32-bit view is the one that serves them.
    registerServer("Host.Application.26", "{C}", bp::RegValue::sz(exe.string()), bp::HKEY_LOCAL_MACHINE, 32);
    // Variable names are case-sensitive, so AppData is unknown although appdata exists. In the
    // second text the byte C3 announces a continuation byte, and 28 is not one.
    for (const auto& [settings, error] : std::vector<std::pair<std::string, std::string>>{
             {"${AppData}/Settings", "expandVariables: variable AppData not found"},
             {"${appdata}/\xC3\x28", "Invalid UTF-8"},
         }) {
        SCOPED_TRACE(settings);
        const Definition def(kRequired + "SettingsPath=\"" + settings + "\"");
        const SensorAIWin sensor("Adobe.Illustrator", "Host", def.instance);
        // The two errors have different types, so the handler takes their common base,
        // std::exception, and the message tells them apart.
        try {
            sensor.detect();
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
        }
    }
}

TEST(SensorAI, ExpandVariables) {
    // The value of "_" looks like a reference itself. It must come out unchanged, which shows that
    // the result is not scanned a second time.
    const std::map<std::string, std::string> vars = {
        {"appdata", "/home/u/.config"}, {"a.b_1", "X"}, {"_", "${appdata}"}, {"empty", ""}};
    struct Case {
        const char* name;
        std::string text;
        // Bit 1 trims leading blanks and bit 2 trailing ones, so 3 trims both ends and 0 neither.
        unsigned options;
        std::string expected;
    };
    // Text that is not a well-formed reference is copied as it stands, such as "${1a}", "${}" or
    // an unclosed "${appdata". Trimming knows Unicode blanks such as U+00A0 and U+3000, but only
    // at the ends, so the U+2028 between x and y stays.
    const Case cases[] = {
        {"reference", "${appdata}/Adobe", 3, "/home/u/.config/Adobe"},
        {"blanks both ends", " \t${appdata}/Adobe \n", 3, "/home/u/.config/Adobe"},
        {"only leading", " ${a.b_1} ", 1, "X "},
        {"only trailing", " ${a.b_1} ", 2, " X"},
        {"no trimming", " ${a.b_1} ", 0, " X "},
        {"inner blanks stay", "a  b", 3, "a  b"},
        {"unicode blanks", "\u00A0\u3000x\u2028y\uFEFF\u205F", 3, "x\u2028y"},
        {"only blanks", " \u2003 ", 3, ""},
        {"empty", "", 3, ""},
        {"a literal dollar", "$appdata/x $ $$", 3, "$appdata/x $ $$"},
        {"a blank in the name", "${app data}", 3, "${app data}"},
        {"a name beginning with a digit", "${1a}", 3, "${1a}"},
        {"an empty name", "${}", 3, "${}"},
        {"not closed", "${appdata", 3, "${appdata"},
        {"values are not expanded again", "${_}", 3, "${appdata}"},
        {"dots and digits", "[${a.b_1}${empty}]", 3, "[X]"},
        {"non-ASCII copied", "Réglages/日本", 3, "Réglages/日本"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expandVariables(c.text, vars, c.options), c.expected);
    }

    // A well-formed name that the map lacks is an error, unlike the malformed references above,
    // which pass through. The message gives the bare name without its braces.
    for (const char* unknown : {"${AppData}/x", "a ${nope} b"}) {
        SCOPED_TRACE(unknown);
        try {
            expandVariables(unknown, vars, 3);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            const std::string name = std::string(unknown).find("AppData") != std::string::npos ? "AppData" : "nope";
            EXPECT_EQ(std::string(e.what()), "expandVariables: variable " + name + " not found");
        }
    }
    // Each text breaks UTF-8 in its own way. C3 28 lacks a continuation byte, ED A0 80 encodes the
    // surrogate U+D800, F4 90 80 80 encodes U+110000, which is above the limit U+10FFFF, and E2 82
    // ends one byte early.
    EXPECT_THROW(expandVariables("ok \xC3\x28", vars, 3), utf8::invalid_utf8);
    EXPECT_THROW(expandVariables("ok \xED\xA0\x80", vars, 3), utf8::invalid_code_point);
    EXPECT_THROW(expandVariables("ok \xF4\x90\x80\x80", vars, 3), utf8::invalid_code_point);
    EXPECT_THROW(expandVariables("ok \xE2\x82", vars, 0), utf8::not_enough_room);
    EXPECT_THROW(expandVariables("ok \xE2\x82", vars, 3), utf8::not_enough_room) << "trailing bytes are decoded too";

    // Both names lead to the same folder. The count makes this test fail when a variable is added,
    // so that its value gets checked here too.
    EXPECT_EQ(pathVariables().at("appdata"), appData().string());
    EXPECT_EQ(pathVariables().at("userprefs"), appData().string());
    EXPECT_EQ(pathVariables().size(), 2u);
}

}  // namespace
}  // namespace bw::bm::detector
