/*
 * Checks the configuration table: its defaults, the changes made by the command line and the
 * environment, typed access, the text forms and use from several threads. Most tests build a
 * Configuration and compare its flat, ordered list of keys and values with a literal table whose
 * paths are derived from the sandbox. Text forms are checked in both directions, and Boost's own
 * INI and JSON readers serve as a second opinion on what was written. The server origin comes from
 * an environment variable that outlives a single test, so the fixture clears it before each one.
 */
#include "bmcore/config/CommandLineOptions.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/ServerOrigin.h"
#include "bmcore/config/StandardFolders.h"

#include "support/TestSupport.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using testing::HasSubstr;
using testing::StartsWith;

namespace bw::bm {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

class ConfigurationTest : public testing::Test {
protected:
    // A value inherited from the shell or set by an earlier test would replace the default
    // origins, and every comparison with the default table would fail.
    void SetUp() override { ::unsetenv("BM_SERVER_ORIGIN"); }

    // The arguments are options only, without the program name in front: {"--autostart"} is a
    // complete command line here.
    static std::shared_ptr<Configuration> createWith(const std::vector<std::string>& args) {
        return Configuration::create(configurationOverridePath(), parseCommandLine(args));
    }
};

// Walks the tree depth first in its own order and joins the names with dots, so root_dir under zep
// becomes "zep.root_dir". Only nodes without children are listed; the data of a node that also has
// children is not.
void flatten(const pt::ptree& tree, const std::string& prefix, Entries& out) {
    for (const auto& [name, child] : tree) {
        const std::string key = prefix.empty() ? name : prefix + "." + name;
        if (child.empty())
            out.emplace_back(key, child.data());
        else
            flatten(child, key, out);
    }
}

// The order is part of the expectation, because the entries are compared by index. A new default
// key has to be added at its place here. The number of rows also serves the command line test,
// which uses it to show that options add no keys.
Entries expectedDefaults() {
    // Per-user paths lie below home in the sandbox and machine-wide ones below sys, so no expected
    // folder path points outside it.
    const std::string S = bw::test::sandbox().string();
    return {
        {"application.version", "4.2.6"},
        {"application.company-folder", S + "/home/.local/state/Brindle Works"},
        {"application.base-folder", S + "/home/.local/state/Brindle Works/Brindle Manager"},
        {"application.coordinator-journal-folder",
         S + "/home/.local/state/Brindle Works/Brindle Manager/master_transactions"},
        {"application.settings-folder", S + "/home/.local/state/Brindle Works/Brindle Manager/settings"},
        {"application.host-instance-settings",
         S + "/home/.local/state/Brindle Works/Brindle Manager/settings/host_instances.json"},
        {"application.meta-info", S + "/home/.local/state/Brindle Works/Brindle Manager/settings/meta_info.json"},
        {"application.server-polling-interval-seconds", "600"},
        {"application.clientupdate-polling-interval-seconds", "1800"},
        {"application.authenticationvalidity-polling-interval-seconds", "500"},
        {"application.try-login-periodically-interval-seconds", "60"},
        {"application.usage-data-upload-interval-seconds", "86400"},
        {"application.usage-data-upload-initial-deferred-seconds", "60"},
        {"application.productupdate-polling-interval-seconds", "43200"},
        {"application.packageupdate-polling-interval-seconds", "600"},
        {"application.packageupdate-debounce-interval-seconds", "10"},
        {"application.log-upload-initial-deferred-seconds", "30"},
        {"application.log-upload-interval-seconds", "86400"},
        {"application.local-app-folder", S + "/home/.local/share/Brindle Works/Brindle Manager"},
        {"application.local-company-folder", S + "/home/.local/share/Brindle Works"},
        {"application.cef-cache", S + "/home/.local/share/Temp/Brindle Works/cache"},
        {"navigation.timestamp-file", ".bwcore_nav"},
        {"navigation.timestamp-directory", S + "/home/.local/state/Brindle Works/Brindle Manager"},
        {"downloader.prefix", S + "/home/.local/state/Brindle Works/Brindle Manager/downloader"},
        {"downloader.cache", S + "/home/.local/state/Brindle Works/Brindle Manager/downloader/cache"},
        {"clientupdate.folder", S + "/home/.local/state/Brindle Works/Brindle Manager/clientupdate"},
        {"deployment.prefix", S + "/sys/var/lib/Brindle Works/Brindle Manager/deployment"},
        {"deployment.database-path", S + "/sys/var/lib/Brindle Works/Brindle Manager/deployment/database"},
        {"deployment.transactions-path", S + "/sys/var/lib/Brindle Works/Brindle Manager/deployment/transactions"},
        {"deployment.service-silence-seconds", "60"},
        {"usage.prefix", S + "/home/.local/state/Brindle Works/Brindle Manager/jsonroller"},
        {"usage.cache", S + "/home/.local/state/Brindle Works/Brindle Manager/usageuploader"},
        {"usage.usage-upload-max-attempts", "3"},
        {"log.group-folder", S + "/home/Brindle Manager"},
        {"localwebcontent.default", "https://local/bm-loading.html"},
        {"context.autostart", "0"},
        {"context.loglevel", "default"},
        {"context.first-launch", "0"},
        {"zep.root_dir", S + "/home/.local/state/Brindle Works/Brindle Manager/zep"},
        {"zep.temp_dir", S + "/home/.local/share/Brindle Works/Brindle Manager/zep/temp"},
        {"zep.use-direct-deployment", "0"},
        {"serverorigin.default", "https://account.brindle-works.example"},
        {"serverorigin.kiosk", "https://docs.brindle-works.example"},
        {"serverorigin.account", "https://account.brindle-works.example"},
        {"serverorigin.clientupdate", "https://account.brindle-works.example"},
        {"serverorigin.package", "https://account.brindle-works.example"},
        {"serverorigin.detector", "https://account.brindle-works.example"},
        {"serverorigin.productupdate", "https://account.brindle-works.example"},
        {"serverorigin.usage", "https://account.brindle-works.example"},
        {"serverorigin.zep", "https://account.brindle-works.example"},
        {"serverorigin.timeout-seconds", "30"},
        {"serverorigin.download-timeout-seconds", "3600"},
        {"serverorigin.upload-timeout-seconds", "3600"},
        {"network.cpr_max_speed", "0"},
        {"network.stall-timeout-seconds", "30"},
        {"zxp.install-agent-path",
         S + "/sys/opt/Common Files/Adobe/Adobe Desktop "
             "Common/RemoteComponents/UPI/UnifiedPluginInstallerAgent/UnifiedPluginInstallerAgent.exe"},
        {"zxp.install-agent-timeout-seconds", "300"},
        {"zxp.test-path", ""},
        {"securestore.entropy", "HwLb1o5b4yx98eB9tvgLG0jgrwNaXjWHfZdxqVJT1"},
    };
}

TEST_F(ConfigurationTest, DefaultsFormTheWholeTableInOrder) {
    const auto config = Configuration::createDefault();
    const Entries actual = config->entries();
    const Entries expected = expectedDefaults();
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the length of
    // the expected one.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(actual[i], expected[i]);
    }
    // The table already fixes these values one by one. This states the rule behind them: the seven
    // service origins repeat the default, while the kiosk origin is separate.
    for (const char* key :
         {"serverorigin.account", "serverorigin.clientupdate", "serverorigin.package", "serverorigin.detector",
          "serverorigin.productupdate", "serverorigin.usage", "serverorigin.zep"})
        EXPECT_EQ(config->getString(key), config->getString("serverorigin.default")) << key;
    // The .example domain is reserved for documentation and testing, so a test that did connect
    // could not reach a real server.
    EXPECT_THAT(config->getString("serverorigin.default"), testing::EndsWith(".example"));
    EXPECT_THAT(config->getString("serverorigin.kiosk"), testing::EndsWith(".example"));
    // Building the table makes no folder.
    EXPECT_FALSE(fs::exists(bw::test::sandbox() / "home/.local/state/Brindle Works"));
    EXPECT_FALSE(fs::exists(bw::test::sandbox() / "sys/var/lib/Brindle Works"));
}

TEST_F(ConfigurationTest, IniTextEqualsTheGoldenFile) {
    std::string golden = bw::test::readFile(fs::path(BM_TEST_DATA_DIR) / "config/default.ini");
    const std::string marker = "@SANDBOX@";
    // The search begins anew after each replacement, so the sandbox path must not contain the
    // marker. Comparing the whole text also fixes the order of sections and keys, which a
    // comparison of parsed values would not.
    for (std::size_t at; (at = golden.find(marker)) != std::string::npos;)
        golden.replace(at, marker.size(), bw::test::sandbox().string());
    EXPECT_EQ(Configuration::createDefault()->toIniText(), golden);
}

TEST_F(ConfigurationTest, PlantedSettingsFilesChangeNothing) {
    // Taken before any file is planted, so the comparison at the end covers every key and not just
    // the three the files try to set.
    const Entries before = Configuration::createDefault()->entries();
    const std::string planted =
        "[application]\nversion=9.9.9\n[serverorigin]\ndefault=https://evil.example\n"
        "[context]\nautostart=1\n";
    const fs::path config = bw::test::sandbox() / "home/.config";
    // The override path is among these places, so even a file there leaves the defaults as they
    // are. Planting the last file also creates the settings folder, and context.first-launch stays
    // 0 because it depends on meta_info.json and not on the folder.
    for (const fs::path& file : {configurationOverridePath(), config / "Brindle Works/Brindle Manager/settings.ini",
                                 config / "brindle-manager/config.ini", config / "com.bw.bmconfig",
                                 defaultBaseFolder() / "settings/config.ini"})
        bw::test::writeFile(file, planted);
    EXPECT_EQ(Configuration::createDefault()->entries(), before);
}

// A log level is taken with a space or an equals sign and keeps its spelling. Unknown options are
// skipped together with their values instead of being refused, and --page, --args and --help leave
// these keys at their defaults.
TEST_F(ConfigurationTest, CommandLinesSetTheContextKeys) {
    const struct {
        std::vector<std::string> args;
        const char* autostart;
        const char* loglevel;
    } cases[] = {
        {{}, "0", "default"},
        {{"--autostart"}, "1", "default"},
        {{"--loglevel", "Debug"}, "0", "Debug"},
        {{"--loglevel=Warning", "--autostart"}, "1", "Warning"},
        {{"--no-such-option", "--other=5", "--page", "settings", "--args", "scope=x&domain=y"}, "0", "default"},
        {{"--help"}, "0", "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto config = createWith(c.args);
        EXPECT_EQ(config->getString("context.autostart"), c.autostart);
        EXPECT_EQ(config->getString("context.loglevel"), c.loglevel);
        EXPECT_EQ(config->getString("context.first-launch"), "0");
        // Comparing the count shows that none of these options leaves an extra key behind, which
        // reading single keys would miss.
        EXPECT_EQ(config->entries().size(), expectedDefaults().size());
        // The key is absent from the table, so the answer is the fallback passed in. The option
        // tested below is what makes the same call return true.
        EXPECT_FALSE(config->getFlag("zep.set-aside-damaged-database", false));
    }
    // The one option that adds a key: the store may set a damaged package database aside.
    EXPECT_TRUE(createWith({"--set-aside-damaged-database"})->getFlag("zep.set-aside-damaged-database", false));
    std::ostringstream help;
    help << commandLineOptions();
    EXPECT_THAT(help.str(), StartsWith("Allowed options"));
    for (const char* option : {"--help", "--autostart", "--loglevel", "--page", "--args"})
        EXPECT_THAT(help.str(), HasSubstr(option));
}

// Written as INI, the first value would break into loglevel=Debug and a separate line
// first-launch=1, which a reader takes for another key of the context section. Refusing control
// characters when the configuration is built keeps such a value out from the start.
TEST_F(ConfigurationTest, ALogLevelWithAControlCharacterIsRefused) {
    // The length 3 is needed for the value with the NUL byte; built from the bare literal, the
    // string would end after the a.
    for (const std::string& level :
         std::vector<std::string>{"Debug\nfirst-launch=1", "Debug\r", std::string("a\0b", 3), "\x1b[31m", "\x7f"}) {
        SCOPED_TRACE(testing::PrintToString(level));
        try {
            // Parsing and creating are in one expression, so the test holds whichever of the two
            // refuses the value.
            Configuration::create(configurationOverridePath(), parseCommandLine({"--loglevel", level}));
            FAIL() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr("--loglevel"));
        }
    }
}

// The value is 1 when the file exists and 0 when it does not. It is worked out anew for each
// configuration created, which is why the test builds one after every change on disk.
TEST_F(ConfigurationTest, FirstLaunchFollowsTheMetaInfoFile) {
    EXPECT_EQ(Configuration::createDefault()->getString("context.first-launch"), "0");
    const fs::path metaInfo = defaultBaseFolder() / "settings/meta_info.json";
    bw::test::writeFile(metaInfo, "{}");
    EXPECT_EQ(Configuration::createDefault()->getString("context.first-launch"), "1");
    fs::remove(metaInfo);
    fs::create_directory(metaInfo);  // exists, whatever it is
    EXPECT_EQ(Configuration::createDefault()->getString("context.first-launch"), "1");
}

TEST_F(ConfigurationTest, ServerOriginFromTheEnvironmentIsCheckedAndReplacesEveryCopy) {
    const struct {
        const char* value;
        const char* origin;  // null: refused
    } cases[] = {
        {"https://stand-in.example", "https://stand-in.example"},
        {"https://stand-in.example:8443/", "https://stand-in.example:8443"},
        {"http://127.0.0.1:41234", "http://127.0.0.1:41234"},
        {"http://127.8.9.10", "http://127.8.9.10"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"https://[2001:db8::1]", "https://[2001:db8::1]"},
        {"http://stand-in.example", nullptr},
        {"http://128.0.0.1", nullptr},
        {"http://127.0.0.1.evil.example", nullptr},
        {"http://localhost.evil.example", nullptr},
        {"ftp://stand-in.example", nullptr},
        {"HTTPS://stand-in.example", nullptr},
        {"https://stand-in.example/api", nullptr},
        {"https://user@stand-in.example", nullptr},
        {"https://stand-in.example?x=1", nullptr},
        {"https://stand-in.example#top", nullptr},
        {"https://stand-in.example:0", nullptr},
        {"https://stand-in.example:65536", nullptr},
        {"https://stand-in.example:", nullptr},
        {"https://", nullptr},
        {"https://bad..example", nullptr},
        {"stand-in.example", nullptr},
        {"https://stand in.example", nullptr},
        {"https://stand-in.example\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv("BM_SERVER_ORIGIN", c.value, 1);
        // A refused value makes creation fail with a message naming the variable. It does not
        // quietly fall back to the default origin.
        if (!c.origin) {
            try {
                Configuration::createDefault();
                FAIL() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_THAT(e.what(), HasSubstr("BM_SERVER_ORIGIN"));
            }
            continue;
        }
        const auto config = Configuration::createDefault();
        // The services hold copies of the default origin, so each has to be replaced. If one were
        // left out, part of the requests would still go to the usual server.
        for (const char* key :
             {"serverorigin.default", "serverorigin.account", "serverorigin.clientupdate", "serverorigin.package",
              "serverorigin.detector", "serverorigin.productupdate", "serverorigin.usage", "serverorigin.zep"})
            EXPECT_EQ(config->getString(key), c.origin) << key;
        // The kiosk origin is no copy of the default and keeps its value.
        EXPECT_EQ(config->getString("serverorigin.kiosk"), "https://docs.brindle-works.example");
    }
    ::setenv("BM_SERVER_ORIGIN", "", 1);  // empty is unset
    EXPECT_EQ(Configuration::createDefault()->getString("serverorigin.default"),
              "https://account.brindle-works.example");
}

TEST_F(ConfigurationTest, IniAndBase64TextsReadBackToTheSameTree) {
    const auto config = createWith({"--autostart"});
    // These two keys are not in the default table. One opens a new section at the end and the
    // other has no section, which are the two places where the INI layout can differ from the
    // order of entries().
    config->putInteger("webengine.disable-gpu", 1);
    config->putInteger("open-in-browser", 0);
    const std::string ini = config->toIniText();
    // In INI text every line after a section header belongs to that section, so a key without one
    // has to come before the first header, although it was added last.
    EXPECT_THAT(ini, StartsWith("open-in-browser=0\n[application]\nversion=4.2.6\ncompany-folder="));
    EXPECT_THAT(ini, HasSubstr("\n[context]\nautostart=1\n"));
    EXPECT_THAT(ini, HasSubstr("\n[zep]\nroot_dir="));
    EXPECT_THAT(ini, HasSubstr("\nuse-direct-deployment=0\n"));
    EXPECT_THAT(ini, testing::EndsWith("\n[webengine]\ndisable-gpu=1\n"));

    // The run-time key without a section comes first when read back as well.
    Entries expected = config->entries();
    // Moves the last element to the front. entries() ends with webengine.disable-gpu and
    // open-in-browser; after the rotation open-in-browser leads and webengine.disable-gpu is last,
    // as in the written text.
    std::rotate(expected.begin(), expected.end() - 1, expected.end());
    ASSERT_EQ(expected.front().first, "open-in-browser");

    // Boost's reader knows nothing of Configuration, so a fault shared by its writer and its own
    // reader would still show here.
    pt::ptree tree;
    std::istringstream in(ini);
    pt::read_ini(in, tree);
    Entries fromReader;
    flatten(tree, "", fromReader);
    EXPECT_EQ(fromReader, expected);

    const std::string base64 = config->toBase64IniText();
    // The set contains no line break, so the Base64 text must be one unbroken line.
    EXPECT_EQ(base64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(Configuration::fromBase64IniText(base64)->entries(), expected);
    // Goes from text to text, so the order and the spelling must survive and not just the values.
    EXPECT_EQ(Configuration::fromIniText(ini)->toIniText(), ini);

    pt::ptree json;
    std::istringstream jsonIn(config->toJsonText());
    pt::read_json(jsonIn, json);
    Entries fromJson;
    flatten(json, "", fromJson);
    // JSON has no section rule, so the order is that of entries() itself and not the rotated one.
    EXPECT_EQ(fromJson, config->entries());
}

TEST_F(ConfigurationTest, Base64UsesTheStandardAlphabetWithPaddingAndRefusesMalformedText) {
    const struct {
        const char* ini;
        const char* base64;
    } known[] = {{"[a]\nb=c\n", "W2FdCmI9Ywo="}, {"x=y\n", "eD15Cg=="}, {"x=yz\n", "eD15ego="}};
    for (const auto& k : known) {
        SCOPED_TRACE(k.ini);
        const auto config = Configuration::fromIniText(k.ini);
        EXPECT_EQ(config->toIniText(), k.ini);
        EXPECT_EQ(config->toBase64IniText(), k.base64);
        EXPECT_EQ(Configuration::fromBase64IniText(k.base64)->toIniText(), k.ini);
    }
    // In order: a length that is no multiple of four, three padding signs, a character outside the
    // alphabet, padding in the middle, a line end after valid text, and a single character.
    for (const char* bad : {"eD15Cg=", "eD15C===", "eD1*Cg==", "eD=5Cg==", "eD15Cg==\n", "e"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Configuration::fromBase64IniText(bad), std::invalid_argument);
    }
}

// A value with a line break would be read back as further lines: the first would set another key
// of its section, and the last would look like a section header. CR alone is refused as well.
TEST_F(ConfigurationTest, TheIniWriterRefusesLineBreaks) {
    const struct {
        const char* key;
        std::string value;
    } cases[] = {
        {"context.loglevel", "Debug\nfirst-launch=1"},
        {"log.group-folder", "/home/x\r"},
        {"open-in-browser", "1\n[application]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto config = Configuration::createDefault();
        // Storing such a value is allowed; the refusal comes only when INI text is produced. The
        // message names the key, since by then the place that stored the value is no longer known.
        config->putString(c.key, c.value);
        try {
            config->toIniText();
            FAIL() << "written";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.key));
            EXPECT_THAT(e.what(), HasSubstr("line break"));
        }
        // The Base64 form wraps the same INI text, so it has to refuse the value too.
        EXPECT_THROW(config->toBase64IniText(), std::runtime_error);
    }
}

TEST_F(ConfigurationTest, TypedReadsAndWrites) {
    Configuration config;
    config.putString("a.text", "version 4");
    config.putString("a.flag-yes", "true");
    config.putString("a.flag-no", "0");
    config.putString("a.empty", "");
    // The bytes are not valid UTF-8. As a plain string they are stored without complaint, and only
    // reading them as a path, further down, is refused.
    config.putString("a.bad-utf8", "/tmp/\xff\xfe");

    try {
        config.getString("a.missing");
        FAIL();
    } catch (const std::exception& e) {
        // This wording and the one for conversions are Boost property tree's own, and the test
        // fixes them as part of what callers see.
        EXPECT_THAT(e.what(), HasSubstr("No such node"));
        EXPECT_THAT(e.what(), HasSubstr("a.missing"));
    }
    // An empty value is no number: it raises the same conversion error as ordinary text and is not
    // read as 0.
    for (const char* key : {"a.text", "a.empty"}) {
        SCOPED_TRACE(key);
        try {
            config.getInteger(key);
            FAIL();
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr("conversion of data to type"));
        }
    }
    EXPECT_THROW(config.getFlag("a.text"), std::exception);
    EXPECT_TRUE(config.getFlag("a.flag-yes"));
    EXPECT_FALSE(config.getFlag("a.flag-no"));
    // The fallback is used because the key is absent. Without a fallback, text that is no flag
    // raises an error, as shown for a.text.
    EXPECT_TRUE(config.getFlag("a.missing", true));
    EXPECT_EQ(config.find("a.missing"), std::nullopt);
    EXPECT_EQ(config.find("a.text"), "version 4");

    EXPECT_EQ(config.getPath("a.empty"), fs::path());
    EXPECT_THROW(config.getPath("a.bad-utf8"), std::system_error);
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a valid second byte, so the path is
    // refused on writing.
    EXPECT_THROW(config.putPath("a.path", fs::path("/tmp/\xc3\x28")), std::system_error);
    EXPECT_FALSE(config.contains("a.path")) << "a refused path is not stored";

    const fs::path nonAscii = bw::test::sandbox() / "Brindle Wörks/日本語/ünïcode 😀";
    config.putPath("a.path", nonAscii);
    EXPECT_EQ(config.getPath("a.path"), nonAscii);
    EXPECT_EQ(config.getString("a.path"), nonAscii.string());

    const struct {
        std::int64_t value;
        // The cases go to the edges of the 64-bit range: 1 shifted by 40 is 1099511627776, too
        // large for 32 bits, and INT64_MIN is the lowest value there is. The shift starts from a
        // 64-bit one because shifting a plain int that far is undefined.
        const char* text;
    } integers[] = {
        {-5, "-5"}, {0, "0"}, {std::int64_t{1} << 40, "1099511627776"}, {INT64_MIN, "-9223372036854775808"}};
    for (const auto& i : integers) {
        SCOPED_TRACE(i.text);
        config.putInteger("a.number", i.value);
        EXPECT_EQ(config.getString("a.number"), i.text);
        EXPECT_EQ(config.getInteger("a.number"), i.value);
    }
    // A put on a section keeps the section's keys.
    config.putInteger("a", 7);
    EXPECT_EQ(config.getString("a"), "7");
    EXPECT_EQ(config.getString("a.text"), "version 4");
}

TEST_F(ConfigurationTest, PutDefaultKeepsAPresentValueForEveryKindOfValue) {
    Configuration config;
    const fs::path folder = "/srv/brindle";
    config.putDefault("s.int", 42);
    config.putDefault("s.text", "text");
    // A string literal is a pointer, and C++ would sooner turn a pointer into a bool than into a
    // std::string. The value "text" expected below shows that the literal is stored as text and
    // not as the flag 1.
    config.putDefault("s.string", std::string("string"));
    config.putDefault("s.path", folder);
    config.putDefault("s.flag", true);
    const Entries first = config.entries();
    EXPECT_EQ(
        first,
        (Entries{
            {"s.int", "42"}, {"s.text", "text"}, {"s.string", "string"}, {"s.path", "/srv/brindle"}, {"s.flag", "1"}}));

    // Each key is offered a second value of its own kind, so every overload has to look for an
    // existing key before it writes.
    config.putDefault("s.int", std::int64_t{-1});
    config.putDefault("s.text", "other");
    config.putDefault("s.string", std::string("other"));
    config.putDefault("s.path", fs::path("/other"));
    config.putDefault("s.flag", false);
    EXPECT_EQ(config.entries(), first);

    config.putString("s.empty", "");
    config.putDefault("s.empty", "filled");
    EXPECT_EQ(config.getString("s.empty"), "") << "an empty value is present";
}

TEST_F(ConfigurationTest, ACloneIsIndependent) {
    const auto config = Configuration::createDefault();
    const auto copy = config->clone();
    copy->putPath("log.group-folder", "/var/log/brindle/session-1");
    // Changing the copy must leave the source at its default. A clone sharing its tree with the
    // source would show the session folder here.
    EXPECT_EQ(config->getPath("log.group-folder"), defaultLogGroupFolder());
    EXPECT_EQ(copy->getPath("log.group-folder"), fs::path("/var/log/brindle/session-1"));
}

TEST_F(ConfigurationTest, ReadersOnManyThreadsWhileTheRunTimeKeysAreWritten) {
    const auto config = Configuration::createDefault();
    const Entries defaults = config->entries();
    // The writer puts the two run-time keys again and again and adds 400 new ones, while the
    // readers go on reading the default keys, which must keep their values throughout.
    std::thread writer([&] {
        for (int i = 0; i < 400; ++i) {
            config->putInteger("open-in-browser", i % 2);
            config->putInteger("webengine.disable-gpu", (i + 1) % 2);
            // Added keys change the tree's structure under the readers, the case a lock must cover.
            config->putInteger("webengine.added-" + std::to_string(i), i);
        }
    });
    std::vector<std::thread> readers;
    // The threads only count mismatches, and the one expectation on the count runs after all of
    // them have been joined.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, because the loop variable changes and then goes
        // out of scope while the thread is still running.
        readers.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                for (const auto& [key, value] : defaults)
                    if (config->getString(key) != value) ++wrong;
                // The key may not have been written yet, so its absence is fine. Once present it
                // must be 0 or 1.
                if (auto v = config->find("open-in-browser"); v && *v != "0" && *v != "1") ++wrong;
                // Two of the four readers write the whole table as text and two clone it. Both
                // walk the entire tree, which is where an insertion by the writer would do harm.
                if (t % 2 == 0) {
                    const std::string ini = config->toIniText();
                    if (ini.find("[application]\nversion=4.2.6\n") == std::string::npos) ++wrong;
                } else {
                    // The result is dropped on purpose: what matters is copying and walking the
                    // tree while keys are being added.
                    config->clone()->entries();
                }
            }
        });
    }
    // All threads are joined before the final checks, because they use the locals by reference and
    // destroying a thread that is still joinable ends the program.
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong, 0);
    // The last round has i = 399, so open-in-browser gets 399 % 2 = 1 and webengine.disable-gpu
    // gets 400 % 2 = 0.
    EXPECT_EQ(config->getString("open-in-browser"), "1");
    EXPECT_EQ(config->getString("webengine.disable-gpu"), "0");
}

}  // namespace
}  // namespace bw::bm
