/*
 * Checks how settings and the launch environment turn into Chromium's program name and argument
 * list, how the bound on its start is chosen, and how a profile is prepared so that it offers no
 * password saving. The argument tests fill a fresh command line through addLayerSwitches and
 * compare the resulting list, order included. The environment is passed in as a plain struct, so
 * these cases do not depend on the machine's own display or user. The profile test works on real
 * files in temporary directories.
 */
#include "bmcef/ChromiumCommandLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

namespace bw::bmcef::detail {
namespace {

// Gives the switches expected in every launch, in the order they must appear. The profile path
// goes in unquoted, because each element is one whole argument: "/profile dir" stays a single item
// despite its space.
std::vector<std::string> fixedStart(const std::string& profile) {
    return {"--remote-debugging-pipe",         "--user-data-dir=" + profile, "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--password-store=basic"};
}

// One row of the table: the inputs, the program expected for them, and the arguments that depend
// on them.
struct Case {
    const char* name;
    LaunchEnvironment env;
    CefSettings settings;
    std::string program;
    std::vector<std::string> tail;  // after the fixed switches
};

// Sets a log file for every severity, so that the disabled case shows the severity alone turning
// logging off. A port of 0 stands for no remote debugging and must add no switch.
CefSettings withLog(int severity, int port = 0) {
    CefSettings s;
    s.log_file = "/logs/browser.bwlog";
    s.log_severity = severity;
    s.remote_debugging_port = port;
    return s;
}

TEST(ChromiumCommandLine, SettingsAndEnvironmentGiveChromiumsArguments) {
    // The initialisers are positional: chosen binary, display, headless override, whether the user
    // is root, and last the fixed scale, where 96 stands for a factor of 1. So 192 is expected to
    // give 2, and 240 to give 2.5.
    const LaunchEnvironment headlessUser{std::nullopt, std::nullopt, std::nullopt, false};
    const LaunchEnvironment rootWithDisplay{std::nullopt, ":0", std::nullopt, true};
    const LaunchEnvironment forcedHeadless{"/opt/chromium/chrome", ":0", "1", false};
    const LaunchEnvironment displayNotForced{std::nullopt, ":1", "0", false};
    const LaunchEnvironment emptyDisplay{"", "", std::nullopt, true};
    // GDK_SCALE fixes the windows' scale: the page gets the window's one scale.
    const LaunchEnvironment fixedTwice{std::nullopt, ":1", std::nullopt, false, 192};
    const LaunchEnvironment fixedWithLargerText{std::nullopt, ":1", std::nullopt, false, 240};
    const LaunchEnvironment headlessFixed{std::nullopt, std::nullopt, std::nullopt, false, 192};
    const std::vector<std::string> windowed = {"--app=data:text/html,<title>bm-host</title>", "--ozone-platform=x11",
                                               "--class=BrindleManagerBrowser"};
    // Takes the first list by value, so that extending it leaves the shared `windowed` list
    // unchanged for the next row.
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A missing or empty display means headless, as does an override of "1"; root adds
    // --no-sandbox in either mode. Info, warning, error and fatal map to levels 0 to 3. Verbose
    // shares level 0 and adds --v=1, the default severity leaves the level to Chromium, and a
    // disabled log adds no logging switch at all.
    const std::vector<Case> cases = {
        {"no display: headless shell, sandbox kept, no logging",
         headlessUser,
         CefSettings(),
         "chromium-headless-shell",
         {"--headless"}},
        {"display as root: windowed chromium without sandbox", rootWithDisplay, CefSettings(), "chromium",
         join(windowed, {"--no-sandbox"})},
        {"forced headless with a chosen binary", forcedHeadless, CefSettings(), "/opt/chromium/chrome", {"--headless"}},
        {"BM_BROWSER_HEADLESS other than 1 keeps the window", displayNotForced, CefSettings(), "chromium", windowed},
        {"empty DISPLAY and empty BM_BROWSER_PATH",
         emptyDisplay,
         CefSettings(),
         "chromium-headless-shell",
         {"--headless", "--no-sandbox"}},
        {"a fixed scale of windows", fixedTwice, CefSettings(), "chromium",
         join(windowed, {"--force-device-scale-factor=2"})},
        {"a fixed scale with larger text", fixedWithLargerText, CefSettings(), "chromium",
         join(windowed, {"--force-device-scale-factor=2.5"})},
        {"headless: no scale", headlessFixed, CefSettings(), "chromium-headless-shell", {"--headless"}},
        {"info log",
         headlessUser,
         withLog(LOGSEVERITY_INFO),
         "chromium-headless-shell",
         {"--headless", "--enable-logging=stderr", "--log-level=0"}},
        {"verbose log",
         headlessUser,
         withLog(LOGSEVERITY_VERBOSE),
         "chromium-headless-shell",
         {"--headless", "--enable-logging=stderr", "--log-level=0", "--v=1"}},
        {"warning log",
         headlessUser,
         withLog(LOGSEVERITY_WARNING),
         "chromium-headless-shell",
         {"--headless", "--enable-logging=stderr", "--log-level=1"}},
        {"error log",
         headlessUser,
         withLog(LOGSEVERITY_ERROR),
         "chromium-headless-shell",
         {"--headless", "--enable-logging=stderr", "--log-level=2"}},
        {"fatal log",
         headlessUser,
         withLog(LOGSEVERITY_FATAL),
         "chromium-headless-shell",
         {"--headless", "--enable-logging=stderr", "--log-level=3"}},
        {"default log level",
         headlessUser,
         withLog(LOGSEVERITY_DEFAULT),
         "chromium-headless-shell",
         {"--headless", "--enable-logging=stderr"}},
        {"logging disabled", headlessUser, withLog(LOGSEVERITY_DISABLE), "chromium-headless-shell", {"--headless"}},
        {"remote debugging port",
         headlessUser,
         withLog(LOGSEVERITY_DISABLE, 9222),
         "chromium-headless-shell",
         {"--headless", "--remote-debugging-port=9222"}},
    };
    for (const auto& c : cases) {
        // A new command line for each row keeps switches of one case from leaking into the next.
        auto cmd = CefCommandLine::CreateCommandLine();
        addLayerSwitches(*cmd, c.settings, "/profile dir", c.env);
        EXPECT_EQ(cmd->GetProgram().ToString(), c.program) << c.name;
        // Comparing the complete list also catches an extra, repeated or misplaced switch, which
        // looking up single switches would miss.
        EXPECT_EQ(cmd->GetArgv(), join(fixedStart("/profile dir"), c.tail)) << c.name;
    }
}

TEST(ChromiumCommandLine, TheApplicationsSwitchesFollowUnchanged) {
    auto cmd = CefCommandLine::CreateCommandLine();
    // The layer's switches go in first, so whatever the application appends afterwards must end up
    // at the tail.
    addLayerSwitches(*cmd, CefSettings(), "/p", LaunchEnvironment{});
    cmd->AppendSwitch("use-mock-keychain");
    cmd->AppendSwitchWithValue("remote-allow-origins", "http://localhost:9222");
    cmd->AppendSwitch("some-switch-chromium-does-not-know");
    const auto argv = cmd->GetArgv();
    // Guards the iterator arithmetic below: stepping back three places from the end of a shorter
    // list would be undefined behaviour.
    ASSERT_GE(argv.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
              (std::vector<std::string>{"--use-mock-keychain", "--remote-allow-origins=http://localhost:9222",
                                        "--some-switch-chromium-does-not-know"}));
    // Appending must not disturb what the layer set before: the pipe switch and the profile path
    // are still found by name.
    EXPECT_TRUE(cmd->HasSwitch("remote-debugging-pipe"));
    EXPECT_EQ(cmd->GetSwitchValue("user-data-dir").ToString(), "/p");
}

// BM_BROWSER_START_SECONDS replaces the settings' bound only with a whole number of seconds in
// range; anything else leaves the settings' bound, and nothing throws.
TEST(ChromiumCommandLine, TheStartsBoundComesFromTheEnvironmentOnlyWhenItIsAPlainNumberInRange) {
    CefSettings settings;
    // The fallback is 45 seconds, a value none of the texts below spells, so each row shows which
    // source won.
    settings.start_timeout_ms = 45000;
    // Both ends of the range count: 1 and 3600 are taken, 0 and 3601 are not. The whole text must
    // be digits, so a leading space, a sign or an exponent is refused, and a number too large for
    // an integer type falls back like the rest.
    const std::pair<std::optional<std::string>, std::chrono::milliseconds> cases[] = {
        {std::nullopt, std::chrono::seconds(45)}, {"15", std::chrono::seconds(15)},
        {"1", std::chrono::seconds(1)},           {"3600", std::chrono::seconds(3600)},
        {"0", std::chrono::seconds(45)},          {"3601", std::chrono::seconds(45)},
        {"", std::chrono::seconds(45)},           {"-5", std::chrono::seconds(45)},
        {"1e3", std::chrono::seconds(45)},        {"99999999999999999999", std::chrono::seconds(45)},
        {" 15", std::chrono::seconds(45)},
    };
    for (const auto& [text, bound] : cases) {
        LaunchEnvironment env;
        env.startSeconds = text;
        EXPECT_EQ(startBound(settings, env), bound) << text.value_or("(unset)");
    }
}

TEST(ChromiumCommandLine, TheProfileOffersNoPasswordSaving) {
    namespace fs = std::filesystem;
    using json = nlohmann::json;
    const fs::path fresh = bw::test::makeTempDir("fresh profile");
    // Neither the Default directory nor the preferences file is made by the test beforehand, so
    // the call has to create both.
    disablePasswordOffers(fresh.string());
    const json made = json::parse(bw::test::readFile(fresh / "Default" / "Preferences"));
    // Compared as parsed JSON, so key order and white space in the file do not matter.
    EXPECT_EQ(made, json({{"credentials_enable_service", false}, {"credentials_enable_autosignin", false}}));
    // The mask keeps the read, write and execute bits for owner, group and others. What remains
    // must be 0600, so other users cannot read the profile's preferences.
    EXPECT_EQ(fs::status(fresh / "Default" / "Preferences").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Chromium's own preferences stay; a file it wrote in another form is left to it.
    const fs::path used = bw::test::makeTempDir("used profile");
    // One of the two keys exists with the opposite value and the other is missing, so the call
    // must overwrite the first, add the second and keep the unrelated "profile" entry.
    bw::test::writeFile(used / "Default" / "Preferences",
                        json{{"credentials_enable_service", true}, {"profile", {{"name", "Person 1"}}}}.dump());
    disablePasswordOffers(used.string());
    const json kept = json::parse(bw::test::readFile(used / "Default" / "Preferences"));
    EXPECT_EQ(kept, json({{"credentials_enable_service", false},
                          {"credentials_enable_autosignin", false},
                          {"profile", {{"name", "Person 1"}}}}));
    const fs::path odd = bw::test::makeTempDir("odd profile");
    bw::test::writeFile(odd / "Default" / "Preferences", "not json");
    disablePasswordOffers(odd.string());
    // Text that does not parse is kept byte for byte instead of being replaced by a new file.
    EXPECT_EQ(bw::test::readFile(odd / "Default" / "Preferences"), "not json");
}

}  // namespace
}  // namespace bw::bmcef::detail
