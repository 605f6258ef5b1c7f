// The tray agent in process: the real core application, the headless shell, a loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BrindleManagerNext/BrindleManager/TrayAgentAppWin.h"
#include "BrindleManagerNext/BrindleManager/TrayIconState.h"
#include "BrindleManagerNext/BrindleManager/TrayMenu.h"
#include "TrayAgentHarness.h"
#include "bmcore/app/context/AuthStatus.h"
#include "ipc/Listener.h"
#include "ipc/messages/Messages.h"
#include "platform/MessageQueue.h"
#include "platform/Registry.h"
#include "platform/TrayShell.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm::tray_agent {
namespace {

using test::HttpAnswer;
using test::TrayAgentHarness;

// The routes, the request counter and the filter for posted bodies share this one path, so what
// the server answers and what the tests count cannot drift apart.
const std::string kTrayTestSettingPath = "/api/user/open-in-browser";

// Builds the body `{"open_in_browser":true}` or the same with false. The default delay is zero; a
// longer one lets a test make the server slow.
HttpAnswer trayTestSettingAnswer(bool value, std::chrono::milliseconds delay = {}) {
    HttpAnswer answer;
    answer.body = nlohmann::json{{"open_in_browser", value}}.dump();
    answer.contentType = "application/json";
    answer.delay = delay;
    return answer;
}

// The agent as a user sees it right after start: logged out (no stored account), light theme.
void trayTestStartLoggedOut(TrayAgentHarness& agent) {
    agent.start();
    // A failed ASSERT here returns from this helper only: the calling test is marked as failed but
    // carries on with its next line.
    ASSERT_TRUE(agent.waitForIcon(112, "Brindle Manager - Logged out"));
}

// Flattens a menu into one string per item, so that order, ids and marks are compared in one go: a
// checked item with id 4 reads "Open in &Browser|4|checked", a separator "-".
std::vector<std::string> trayTestMenuTexts(const platform::MenuRecord& menu) {
    std::vector<std::string> texts;
    for (const auto& item : menu.items)
        texts.push_back(item.separator ? "-"
                                       : item.text + "|" + std::to_string(item.id) +
                                             (item.isDefault ? "|default" : "") + (item.checked ? "|checked" : ""));
    return texts;
}

std::size_t trayTestRequestsOf(const test::HttpTestServer& server, const std::string& method) {
    std::size_t n = 0;
    // The comparison binds before the `?:`, so this adds 1 for a request whose method and path
    // both match and 0 for any other.
    for (const auto& r : server.requests()) n += r.method == method && r.path == kTrayTestSettingPath ? 1 : 0;
    return n;
}

TEST(TrayIconState, EffectiveStateAndListenerOnlyOnVisibleChanges) {
    TrayIconState state;
    int changes = 0;
    // The counter is never reset, so each expected number below includes every change before it. A
    // step added in the middle shifts all the later ones.
    state.onChanged = [&] { ++changes; };
    EXPECT_EQ(state.effectiveState(), TrayIconState::None);
    state.setFlag(TrayIconState::LoggedOut, true);
    EXPECT_EQ(changes, 1);
    // Hidden behind the logged-out state: stored, nothing redrawn.
    state.setFlag(TrayIconState::UpdatesAvailable, true);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(state.effectiveState(), TrayIconState::LoggedOut);
    // Setting a flag to the value it already has is no change, so the listener stays silent.
    state.setFlag(TrayIconState::LoggedOut, true);
    EXPECT_EQ(changes, 1);
    state.setFlag(TrayIconState::LoggedOut, false);
    // Taking the logged-out flag away uncovers the updates flag stored earlier, so the visible
    // state changes although that flag was not touched again.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(state.effectiveState(), TrayIconState::UpdatesAvailable);
    state.clearFlag(TrayIconState::LoggedOut);
    EXPECT_EQ(changes, 2);
    state.setTheme("dark");
    state.setTheme("dark");
    // Two calls with the same theme add one change, from 2 to 3.
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(state.theme(), "dark");
    state.setPackageUpdateCount(0);
    EXPECT_EQ(changes, 3);
    state.clearFlag(TrayIconState::UpdatesAvailable);
    // The count is shown in the tip whatever the flags are.
    state.setPackageUpdateCount(5);
    // Two steps since the last check: clearing the updates flag brings the state back to None (4),
    // and the count going from 0 to 5 is the other (5).
    EXPECT_EQ(changes, 5);
}

TEST(TrayAgent, ThemeReadFromTheUserSetting) {
    // Has to come before the loop, whose first row writes the setting.
    EXPECT_EQ(readSystemTheme(), "light");  // no key
    struct Row {
        std::uint32_t value;
        bool asText;
        const char* theme;
    };
    // Only a numeric 0 means dark. Any other number is light, as 7 shows, and a 0 stored as text
    // is not taken for the number, so it gives light too.
    for (const Row& row :
         {Row{0, false, "dark"}, Row{1, false, "light"}, Row{7, false, "light"}, Row{0, true, "light"}}) {
        SCOPED_TRACE(std::to_string(row.value) + (row.asText ? " as text" : ""));
        test::writeThemeSetting(row.value, row.asText);
        EXPECT_EQ(readSystemTheme(), row.theme);
    }
}

// The setting names the panel's theme; the desktop's colour scheme describes the applications,
// which may be light beside a dark panel (or dark beside a light one).
TEST(TrayAgent, ThePanelsThemeComesBeforeTheApplications) {
    struct Row {
        std::uint32_t setting;
        const char* applications;
        const char* theme;
    };
    // Each row sets the two sources against each other, so reading the wrong one gives the wrong
    // theme in both.
    for (const Row& row : {Row{0, "Adwaita", "dark"}, Row{1, "Adwaita:dark", "light"}}) {
        SCOPED_TRACE(row.applications);
        ::setenv("GTK_THEME", row.applications, 1);
        test::writeThemeSetting(row.setting);
        EXPECT_EQ(readSystemTheme(), row.theme);
    }
    ::unsetenv("GTK_THEME");
}

// One running agent, every combination of theme, shown state and count.
TEST(TrayAgent, IconAndTipForThemeAndState) {
    // Declared before the agent, so it is destroyed after it and still answers while the agent
    // shuts down.
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    trayTestStartLoggedOut(agent);
    struct Row {
        bool dark;
        AuthStatus login;
        bool updates;
        std::uint32_t count;
        platform::UINT icon;
        const char* tip;
    };
    // The rows run in order on one agent, so each sets all four inputs and inherits nothing.
    // Plain, updates and logged out are 109, 110 and 112 in light, 107, 108 and 111 in dark.
    // Logged out wins over updates; a count shows in the tip only with the updates flag, and
    // 4294967295 checks that the largest 32-bit count is not printed as a negative number.
    const Row rows[] = {
        {false, AuthStatus::LoggedIn, false, 0, 109, "Brindle Manager"},
        {false, AuthStatus::LoggedIn, true, 0, 110, "Brindle Manager - Updates available"},
        {false, AuthStatus::LoggedIn, true, 3, 110, "Brindle Manager - 3 package update(s) available"},
        {false, AuthStatus::LoggedOut, true, 3, 112, "Brindle Manager - Logged out"},
        {true, AuthStatus::LoggedOut, false, 0, 111, "Brindle Manager - Logged out"},
        {true, AuthStatus::LoggedIn, false, 0, 107, "Brindle Manager"},
        {true, AuthStatus::LoggedIn, true, 4294967295u, 108,
         "Brindle Manager - 4294967295 package update(s) available"},
        {true, AuthStatus::LoggedIn, true, 0, 108, "Brindle Manager - Updates available"},
        {true, AuthStatus::LoggedIn, false, 3, 107, "Brindle Manager"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.tip) + " / " + std::to_string(row.icon));
        // The stored value is the inverse of the row's flag: 0 is dark, 1 is light.
        test::writeThemeSetting(row.dark ? 0 : 1);
        // Writing the setting is not enough: the agent reads the theme again when this notice
        // arrives.
        ASSERT_TRUE(agent.shell().injectSettingChange("ImmersiveColorSet"));
        agent.app().onLoginStatusChanged(row.login);
        agent.app().productUpdateAvailable(row.updates);
        agent.app().setPackageUpdateCount(row.count);
        agent.settle();
        EXPECT_TRUE(agent.waitForIcon(row.icon, row.tip));
        // The count is kept even in the rows whose tip does not show it.
        EXPECT_EQ(agent.app().packageUpdateCount(), row.count);
    }
    EXPECT_EQ(trayIconResource("Dark", TrayIconState::None), 109u);  // only "dark" exactly is dark
}

TEST(TrayAgent, UpdatesWhileLoggedOutShowAfterLoginAndUnchangedInputsRedrawNothing) {
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    trayTestStartLoggedOut(agent);
    // Taken once the logged-out icon is up, so the start's own icons do not count and any later
    // redraw shows as a difference.
    const std::size_t before = agent.iconsAdded();
    agent.app().productUpdateAvailable(true);
    agent.app().setPackageUpdateCount(0);
    ASSERT_TRUE(agent.shell().injectSettingChange("ImmersiveColorSet"));  // still light
    ASSERT_TRUE(agent.shell().injectSettingChange("Policy"));
    agent.settle();
    EXPECT_EQ(agent.iconsAdded(), before);
    // With a zero timeout this looks at the icon as it is now instead of waiting for it to become
    // right.
    EXPECT_TRUE(agent.waitForIcon(112, "Brindle Manager - Logged out", std::chrono::milliseconds(0)));

    // Another text than the colour set does not read the theme again.
    test::writeThemeSetting(0);
    // The stored theme is dark by now, so a reading of it here would redraw the icon and raise the
    // count.
    ASSERT_TRUE(agent.shell().injectSettingChange("Policy"));
    agent.settle();
    EXPECT_EQ(agent.iconsAdded(), before);

    agent.app().onLoginStatusChanged(AuthStatus::LoggedIn);
    // 110 is the light icon, so the dark setting written above is still unread. The update
    // reported while logged out appears without being reported again.
    EXPECT_TRUE(agent.waitForIcon(110, "Brindle Manager - Updates available"));
    EXPECT_EQ(agent.iconsAdded(), before + 1);
    // An activation clears the updates state.
    agent.onMain([&] { agent.app().activateUI(uidata::UIActivationContext{true, -5, 7, nullptr}); });
    EXPECT_TRUE(agent.waitForIcon(109, "Brindle Manager"));
}

TEST(TrayAgent, MenuItemsShiftAndOneMenuAtATime) {
    test::HttpTestServer server;
    server.route(kTrayTestSettingPath, trayTestSettingAnswer(true));
    TrayAgentHarness agent(server.url());
    trayTestStartLoggedOut(agent);
    test::LogCapture log;
    // The icon lies partly at negative coordinates, as on a monitor left of or above the main one.
    agent.shell().setIconRect(platform::RECT{-40, -30, -8, 2});

    // If the low 16 bits of this x were read as unsigned, -20 would come out as 65516.
    ASSERT_TRUE(agent.shell().injectIconEvent(platform::WM_CONTEXTMENU, -20, 30));
    platform::MenuRecord menu;
    ASSERT_TRUE(agent.shell().waitForOpenMenu(std::chrono::seconds(30), &menu));
    EXPECT_THAT(trayTestMenuTexts(menu),
                testing::ElementsAre("&Open|1|default", "Open in &Browser|4|checked", "-", "&Quit|2"));
    EXPECT_EQ(menu.x, -20);  // signed coordinates
    EXPECT_EQ(menu.y, 30);

    // A second right-click while the menu is open shows nothing and runs nothing.
    ASSERT_TRUE(agent.shell().injectIconEvent(platform::WM_CONTEXTMENU, 1, 1, true));
    ASSERT_TRUE(test::waitFor([&] { return log.contains("Tray menu command 0"); }));
    // Still the first menu: the refused click was at x 1.
    EXPECT_EQ(agent.shell().openMenu()->x, -20);
    agent.shell().chooseMenuItem(0);
    // The log already holds a command 0 from the refused click, so the second condition is the one
    // that tells when the first menu has closed.
    ASSERT_TRUE(test::waitFor([&] { return log.contains("Tray menu command 0") && !agent.shell().openMenu(); }));

    // Shift shows the GPU item; choosing it flips the setting.
    ASSERT_TRUE(agent.shell().injectIconEvent(platform::WM_CONTEXTMENU, 10, 20, true));
    ASSERT_TRUE(agent.shell().waitForOpenMenu(std::chrono::seconds(30), &menu));
    EXPECT_THAT(trayTestMenuTexts(menu), testing::ElementsAre("&Open|1|default", "Open in &Browser|4|checked",
                                                              "Disable &GPU|3", "-", "&Quit|2"));
    agent.shell().chooseMenuItem(3);
    // The command runs after the menu has returned, so the log line is awaited before the setting
    // is read.
    ASSERT_TRUE(test::waitFor([&] { return log.contains("Tray menu command 3"); }));
    agent.onMain([&] { EXPECT_TRUE(agent.app().isGpuDisabled()); });
    EXPECT_EQ(agent.app().traySettings().getString("webengine.disable-gpu"), "1");

    ASSERT_TRUE(agent.shell().injectIconEvent(platform::WM_CONTEXTMENU, 10, 20, true));
    ASSERT_TRUE(agent.shell().waitForOpenMenu(std::chrono::seconds(30), &menu));
    // Index 2 is the GPU item, after Open and Browser; it is there because Shift is held again.
    EXPECT_TRUE(menu.items.at(2).checked);
    agent.shell().chooseMenuItem(0);
    // The flag is global and outlives this agent, so the test waits for it to clear before it
    // ends.
    ASSERT_TRUE(test::waitFor([] { return !trayMenuShowing.load(); }));
}

TEST(TrayAgent, OpenInBrowserSendsTheNegatedValueOnce) {
    test::HttpTestServer server;
    server.route(kTrayTestSettingPath, trayTestSettingAnswer(true));
    TrayAgentHarness agent(server.url());
    trayTestStartLoggedOut(agent);
    test::LogCapture log;
    ASSERT_TRUE(agent.shell().injectIconEvent(platform::WM_CONTEXTMENU, 10, 20));
    ASSERT_TRUE(agent.shell().waitForOpenMenu(std::chrono::seconds(30)));
    // The server said true, so the item is checked and choosing it must send false.
    agent.shell().chooseMenuItem(4);
    // The choice is handled in the background; the local copy turning to "0" tells that it is
    // done, and only then are the requests counted.
    ASSERT_TRUE(test::waitFor([&] { return agent.app().traySettings().find("open-in-browser") == "0"; }));
    std::vector<std::string> posted;
    for (const auto& r : server.requests())
        if (r.method == "POST" && r.path == kTrayTestSettingPath) posted.push_back(r.body);
    ASSERT_EQ(posted.size(), 1u);
    // Compared as parsed JSON, so spacing in the body does not matter.
    EXPECT_EQ(nlohmann::json::parse(posted[0]), nlohmann::json({{"open_in_browser", false}}));
    EXPECT_FALSE(log.contains("Failed to update 'Open in Browser' setting"));
}

TEST(TrayAgent, MenuShowsWhenTheServerIsSlowOrAnswersBadly) {
    struct Row {
        const char* name;
        HttpAnswer answer;
    };
    HttpAnswer invalid;
    // Cut off after the colon, so it does not parse as JSON.
    invalid.body = "{\"open_in_browser\": ";
    invalid.contentType = "application/json";
    for (const Row& row :
         {Row{"slow", trayTestSettingAnswer(true, std::chrono::seconds(5))}, Row{"invalid", invalid}}) {
        SCOPED_TRACE(row.name);
        test::HttpTestServer server;
        server.route(kTrayTestSettingPath, row.answer);
        TrayAgentHarness agent(server.url());
        trayTestStartLoggedOut(agent);
        // Written after the start and before the menu is asked for, so the checked item below can
        // come from this value when the server gives none in time.
        agent.app().traySettings().putString("open-in-browser", "1");  // the local copy
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(agent.shell().injectIconEvent(platform::WM_CONTEXTMENU, 10, 20));
        platform::MenuRecord menu;
        ASSERT_TRUE(agent.shell().waitForOpenMenu(std::chrono::seconds(30), &menu));
        // The slow answer takes 5 s and the bound is 4.5 s, so a menu within the bound cannot have
        // waited for that answer.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(4500));
        EXPECT_TRUE(menu.items.at(1).checked);  // the local copy stood in
        EXPECT_EQ(menu.items.back().text, "&Quit");
        agent.shell().chooseMenuItem(2);
        EXPECT_EQ(agent.waitForExit(), 0);
        // The server was asked at least once: the local copy is a fallback, not a replacement for
        // the request.
        EXPECT_GE(trayTestRequestsOf(server, "GET"), 1u);
    }
}

TEST(TrayAgent, SettingsAndRequestsWithoutUserInterface) {
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    trayTestStartLoggedOut(agent);
    auto& app = agent.app();
    const auto& config = agent.configuration();
    // The marker works in the negative: the file exists while usage reporting is off.
    const auto marker = config.getPath("application.base-folder") / "no_usage_reporting";
    const auto usage = config.getPath("usage.prefix");
    // Made by hand so that its removal can be seen when reporting is turned off.
    std::filesystem::create_directories(usage);
    agent.onMain([&] {
        // The current state: nothing written.
        EXPECT_TRUE(app.setUsageReporting(true));
        EXPECT_FALSE(std::filesystem::exists(marker));
        EXPECT_TRUE(std::filesystem::exists(usage));
        // The return value is the resulting state, not success. Turning reporting off writes the
        // marker and removes the usage folder.
        EXPECT_FALSE(app.setUsageReporting(false));
        EXPECT_TRUE(std::filesystem::exists(marker));
        EXPECT_FALSE(std::filesystem::exists(usage));
        EXPECT_TRUE(app.setUsageReporting(true));
        EXPECT_FALSE(std::filesystem::exists(marker));

        // Without a connected user interface the flag is stored and nothing is sent.
        EXPECT_FALSE(app.sendMessageToUI(ipc::messages_uiapp::open_in_browser{true}));
        app.applyOpenInBrowserSetting(true);
        EXPECT_EQ(app.traySettings().getString("open-in-browser"), "1");
        EXPECT_TRUE(app.getLocalOpenInBrowserSetting());
        app.toggleGpuDisabled();
        EXPECT_TRUE(app.isGpuDisabled());
        app.toggleGpuDisabled();
        // Toggled back, the setting is stored as an explicit "0" rather than removed.
        EXPECT_EQ(app.traySettings().getString("webengine.disable-gpu"), "0");
        // Handed to the plug-in server even while no plug-in is connected.
        EXPECT_TRUE(app.sendMessageToPlugins(nlohmann::json{{"type", "probe"}}));
    });
}

TEST(TrayAgent, QuitAndLogOffEndTheRunWithZero) {
    for (const platform::UINT message : {platform::WM_ENDSESSION, platform::WM_CLOSE, platform::WM_QUERYENDSESSION}) {
        SCOPED_TRACE(message);
        test::HttpTestServer server;
        TrayAgentHarness agent(server.url());
        trayTestStartLoggedOut(agent);
        // Read before the message is posted, because the icon that carries the handle is gone once
        // the run ends.
        const auto window = agent.shell().currentIcon()->hwnd;
        ASSERT_TRUE(platform::postMessage(window, message, 0, 0));
        EXPECT_EQ(agent.waitForExit(), 0);
        EXPECT_FALSE(agent.shell().currentIcon());
    }
}

// An ending signal during start-up, before the message window exists, ends the run once it starts.
// Holds an end request between its two steps until the test lets it go.
struct TrayAgentHeldEndRequest {
    // Guards both flags. The one condition variable serves both directions, so each waiter checks
    // its own flag.
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};
// Global because the hook is a plain function without arguments and has no other way to reach the
// state.
TrayAgentHeldEndRequest gTrayAgentHeldEnd;

// Runs on the requesting thread: reports that the first step is done, then blocks. The wait gives
// up the lock while it sleeps, so the test can set `released`.
void trayAgentHoldEndRequest() {
    std::unique_lock lock(gTrayAgentHeldEnd.lock);
    gTrayAgentHeldEnd.held = true;
    gTrayAgentHeldEnd.changed.notify_all();
    gTrayAgentHeldEnd.changed.wait(lock, [] { return gTrayAgentHeldEnd.released; });
}

TEST(TrayAgent, EndRequestBeforeOrWhileTheWindowIsMadeEndsTheRun) {
    for (const bool straddling : {false, true}) {
        SCOPED_TRACE(straddling ? "the run publishes its window between the request's two steps"
                                : "the request comes before the run");
        test::HttpTestServer server;
        TrayAgentHarness agent(server.url());
        if (!straddling) {
            // Nothing of the agent runs yet, so the request has to be remembered until the start
            // looks for it.
            requestTrayAgentEndSession();
            agent.start();
        } else {
            // The state is global and may be left over from an earlier run of this test; it is
            // reset before the hook and the thread can touch it.
            gTrayAgentHeldEnd.held = gTrayAgentHeldEnd.released = false;
            setTrayAgentEndSessionStepHook(&trayAgentHoldEndRequest);
            std::thread request([] { requestTrayAgentEndSession(); });
            {
                std::unique_lock lock(gTrayAgentHeldEnd.lock);
                // Past this point the request stands between its two steps, so the start below is
                // certain to fall into that gap.
                gTrayAgentHeldEnd.changed.wait(lock, [] { return gTrayAgentHeldEnd.held; });
            }
            agent.start();
            // The icon comes after the run has published its window and looked for a request.
            EXPECT_TRUE(test::waitFor([&] { return agent.iconsAdded() > 0; }));
            {
                std::lock_guard lock(gTrayAgentHeldEnd.lock);
                gTrayAgentHeldEnd.released = true;
            }
            gTrayAgentHeldEnd.changed.notify_all();
            // The thread is joined before the hook is taken away, as it may still be inside it.
            request.join();
            setTrayAgentEndSessionStepHook(nullptr);
        }
        EXPECT_EQ(agent.waitForExit(), 0);
        EXPECT_FALSE(agent.shell().currentIcon());
    }
}

TEST(TrayAgent, PipeFailureLeavesNoIconAndNoWindow) {
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    // A live server of this user already holds the pipe's name.
    std::thread holder;
    // `listening` tells the test that the name is taken; `release` tells the holder that it may
    // let go.
    std::promise<void> listening;
    std::promise<void> release;
    holder = std::thread([&] {
        // Loop, delegate and listener live on this thread until the release. They go in reverse
        // order, the listener before the delegate it points to.
        BW::Winsupport::WinRunLoop own;
        struct NoDelegate : ipc::Listener::Delegate {
            bool ListenerConnectionAccepted(ipc::Listener*, ipc::Connection*) override { return false; }
            void ListenerClosed(ipc::Listener*, ipc::Connection*) override {}
        } delegate;
        auto listener = ipc::Listener::create(kTrayAgentEndpoint, &delegate).second;
        listening.set_value();
        release.get_future().wait();
    });
    // Without this wait the agent could take the name first and start normally.
    listening.get_future().wait();
    agent.start();
    // The failure inside the run comes out here as an exception, not as an exit code.
    EXPECT_THROW(agent.waitForExit(), std::exception);
    // Released only after the agent has failed. The holder must be joined as well, since
    // destroying a joinable thread terminates the process.
    release.set_value();
    holder.join();
    const auto calls = agent.shell().calls();
    // `back()` on an empty list is undefined, so the test stops here if the shell was never
    // called.
    ASSERT_FALSE(calls.empty());
    // The last call being a delete shows that the icon was taken down on the failure path too.
    EXPECT_EQ(calls.back().message, platform::NIM_DELETE);
    EXPECT_FALSE(agent.shell().currentIcon());
}

}  // namespace
}  // namespace bw::bm::tray_agent
