// The application object's start-up: options, the configuration handed over in Base64, the log
// group and ui.config. Each case runs in its own process, so starting the process's logging is safe.
#include <gtest/gtest.h>

#include <boost/property_tree/ini_parser.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BrindleManagerNext/BrindleManagerUI/UIApplicationWin.h"
#include "BrindleManagerNext/BrindleManagerUI/UIConfigFile.h"
#include "BrindleManagerNext/BrindleManagerUI/UIEntry.h"
#include "bmcore/config/StandardFolders.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;

// The text of every log file under `folder`.
std::string uistartup_logText(const fs::path& folder) {
    std::string text;
    // A missing folder gives empty text, because the directory iterator would throw on it. A
    // search for a log line then simply finds nothing.
    if (!fs::exists(folder)) return text;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) text += test::readFile(entry.path());
    }
    return text;
}

// Lists what lies directly in a log group folder, one entry per session, without checking that an
// entry is a folder. A group folder that was never created counts as having no sessions.
std::vector<fs::path> uistartup_sessions(const fs::path& groupFolder) {
    std::vector<fs::path> sessions;
    if (!fs::exists(groupFolder)) return sessions;
    for (const auto& entry : fs::directory_iterator(groupFolder)) sessions.push_back(entry.path());
    return sessions;
}

// Looked for in the log of the cases that get their own session, and required to be absent when
// --loggroup names a folder.
const std::string kNoGroupWarning = "No log group folder supplied; using created own folder.";

TEST(UIStartup, OptionsChooseConfigurationAndLogGroup) {
    // The table the core program hands over: its own defaults with a log group folder of its own.
    const fs::path coreGroup = test::makeTempDir("coregroup");
    // The two changed values make this table differ from the defaults, so the comparison of
    // entries below can tell a configuration that was handed over from one the program built
    // itself.
    auto coreConfig = Configuration::createDefault();
    coreConfig->putPath("log.group-folder", coreGroup);
    coreConfig->putString("context.marker", "from the core");
    const std::string base64 = coreConfig->toBase64IniText();
    const fs::path given = test::makeTempDir("given");

    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool handedOver;  // the configuration is exactly the core program's
        bool ownSession;  // a new session folder in the configuration's log group folder
    };
    const std::vector<Case> cases = {
        {"no argument", {}, false, true},
        {"empty loggroup", {"--loggroup", ""}, false, true},
        {"page and args", {"--page", "settings", "--args", "scope=x", "--unknown-option"}, false, true},
        {"config", {"--config", base64}, true, true},
        {"config with a final line break", {"--config", base64 + "\n"}, true, true},
        {"config and loggroup", {"--config", base64, "--loggroup", given.string()}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies taken while the application lives; the checks come after the inner scope has
        // destroyed it, when the log files are read as well.
        std::vector<std::pair<std::string, std::string>> entries;
        loggingutils::LoggingGroup group;
        {
            UIApplicationWin app(c.args);
            EXPECT_EQ(UIApplication::instance(), &app);
            entries = app.configuration()->entries();
            group = app.logGroupFolder();
            EXPECT_EQ(app.arguments(), c.args);
        }
        // The destructor has to clear the global pointer, otherwise the next case would start with
        // a dangling instance.
        EXPECT_EQ(UIApplication::instance(), nullptr);
        if (c.handedOver) {
            EXPECT_EQ(entries, coreConfig->entries());
        } else {
            // The page, args and unknown options land here too: they neither stop the start nor
            // leave a trace in the configuration.
            EXPECT_EQ(entries, Configuration::createDefault()->entries());
        }
        // For "no argument" this is the default folder, for "config" it is coreGroup, which the
        // handed-over table names under log.group-folder.
        const fs::path groupFolder = c.handedOver ? coreGroup : defaultLogGroupFolder();
        if (c.ownSession) {
            EXPECT_EQ(group.path.parent_path(), groupFolder);
            EXPECT_TRUE(group.current);
            EXPECT_NE(uistartup_logText(group.path).find(kNoGroupWarning), std::string::npos);
        } else {
            // A folder given by --loggroup is used as it is, with no session folder below it, so
            // it carries no creation time and is not marked current.
            EXPECT_EQ(group.path, given);
            EXPECT_EQ(group.createdAt, 0);
            EXPECT_FALSE(group.current);
            // The option wins over log.group-folder: the folder named in the configuration stays
            // untouched.
            EXPECT_TRUE(uistartup_sessions(coreGroup).empty());
            const std::string log = uistartup_logText(given);
            EXPECT_NE(log.find("Initialized logging for module UI"), std::string::npos);
            EXPECT_EQ(log.find(kNoGroupWarning), std::string::npos);
        }
        // Leaves no sessions for the next case. remove_all deletes coreGroup itself as well, so it
        // is made again; `given` needs no clearing because just the last case logs there.
        fs::remove_all(defaultLogGroupFolder());
        fs::remove_all(coreGroup);
        fs::create_directories(coreGroup);
    }
}

TEST(UIStartup, HelpListsTheSevenOptionsInOrderAndStartsNothing) {
    for (const std::string word : {"--help", "-h"}) {
        SCOPED_TRACE(word);
        testing::internal::CaptureStdout();
        const int code = uiProgramMain({"BrindleManagerUI", word});
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, 0);
        // rfind with position 0 can match only at the start of the text, so this is a starts-with
        // test.
        EXPECT_EQ(out.rfind("Usage: BrindleManagerUI", 0), 0u) << out;
        // Searching from the heading skips mentions in the usage line. Each later search starts at
        // the previous match, so an option listed too early is not found and the order is checked
        // too. This works because none of the names is a prefix of another.
        std::size_t at = out.find("Allowed options:");
        ASSERT_NE(at, std::string::npos) << out;
        for (const char* option :
             {"--help", "--loggroup", "--loglevel", "--config", "--disable-gpu", "--page", "--args"}) {
            const std::size_t found = out.find(option, at);
            ASSERT_NE(found, std::string::npos) << option << " in\n" << out;
            at = found;
        }
        EXPECT_NE(out.find("Base64-encoded configuration"), std::string::npos);
        EXPECT_NE(out.find("Accepted for compatibility; has no effect"), std::string::npos) << out;
        // The stem covers "navigate" and "navigation" alike.
        EXPECT_EQ(out.find("navigat"), std::string::npos) << out;
        // No application object, no log session of its own.
        EXPECT_EQ(UIApplication::instance(), nullptr);
        EXPECT_FALSE(fs::exists(defaultLogGroupFolder()));
    }
}

TEST(UIStartup, BadConfigurationFailsTheStart) {
    const std::string goodIni = Configuration::createDefault()->toBase64IniText();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<bool(const std::exception&)> expected;
    };
    // Checks the exception's type instead of its text, so the test does not depend on the parser's
    // wording.
    const auto isIniError = [](const std::exception& e) {
        return dynamic_cast<const boost::property_tree::ini_parser_error*>(&e) != nullptr;
    };
    // Builds a predicate on the message. The text is captured by value because the predicate
    // outlives this call.
    const auto says = [](std::string text) {
        return [text](const std::exception& e) { return std::string(e.what()).find(text) != std::string::npos; };
    };
    // The first row puts a space after 40 characters, inside the text, whereas a line break at the
    // very end is accepted in the test above. The byte 0xff in the last row can never occur in
    // UTF-8.
    const std::vector<Case> cases = {
        {"bad byte", {"--config", goodIni.substr(0, 40) + " " + goodIni.substr(40)}, says("not valid Base64")},
        // "[a\nb" is not INI: an unclosed section.
        {"not INI", {"--config", "W2EKYg=="}, isIniError},
        {"empty config, no loggroup", {"--config", ""}, says("log.group-folder")},
        {"value option without value", {"--loggroup"}, says("loggroup")},
        {"loggroup not UTF-8", {"--loggroup", "bad\xff"}, says("codecvt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            UIApplicationWin app(c.args);
            // Reached only if the constructor did not throw. It records a failure without leaving
            // the loop, so the remaining rows still run.
            ADD_FAILURE() << "started";
        } catch (const std::exception& e) {
            EXPECT_TRUE(c.expected(e)) << e.what();
        }
        // A constructor that throws gets no destructor call, so the failed start itself must leave
        // no instance registered.
        EXPECT_EQ(UIApplication::instance(), nullptr);
    }
}

TEST(UIStartup, LoadsUiConfigAndSavesItOnDestruction) {
    const fs::path path = uiConfigPath();
    EXPECT_EQ(path, localAppFolder() / "ui.config");
    // Written before the application exists, since it is read at start-up. Only size-x is given:
    // 1500 must survive, while size-y has to come from the default, 768.
    test::writeFile(path, "[window]\nsize-x=1500\n");
    const fs::path given = test::makeTempDir("given");
    {
        UIApplicationWin app(std::vector<std::string>{"--loggroup", given.string()});
        EXPECT_EQ(app.uiConfig().get<int>("window.size-x"), 1500);
        EXPECT_EQ(app.uiConfig().get<int>("window.size-y"), 768);
        // A missing key reads as false. After the put below the same getter returns true, so it
        // reads the live tree and not a value kept from the start.
        EXPECT_FALSE(app.getOpenInBrowserSetting());
        app.uiConfig().put("open-in-browser", 1);
        EXPECT_TRUE(app.getOpenInBrowserSetting());
    }
    // The getter logs what it read; the file is searched once the application is gone.
    EXPECT_NE(uistartup_logText(given).find("getOpenInBrowserSetting: 1"), std::string::npos);
    boost::property_tree::ptree saved;
    // Parsed afresh from disk, so this sees what the destructor wrote: the changed setting, the
    // loaded size-x and also the default size-y, which the file did not have before.
    boost::property_tree::ini_parser::read_ini(path.string(), saved);
    EXPECT_EQ(saved.get<std::string>("open-in-browser"), "1");
    EXPECT_EQ(saved.get<std::string>("window.size-x"), "1500");
    EXPECT_EQ(saved.get<std::string>("window.size-y"), "768");
}

}  // namespace
}  // namespace bw::bm
