// The browser application and client in process, without a browser: the settings and switches
// they hand the layer, the pump hold, the cookie log, and the client's decisions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BrindleManagerNext/BrindleManagerUI/cef/BMCefApp.h"
#include "BrindleManagerNext/BrindleManagerUI/cef/BMCefClient.h"
#include "BrindleManagerNext/BrindleManagerUI/cef/LocalPages.h"
#include "bmcore/config/Configuration.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bm::cef {
namespace {

namespace cefl = bw::bmcef;

TEST(BrowserApp, LogSeverityFollowsTheLogLevelOption) {
    struct Case {
        std::vector<std::string> args;
        int severity;
        std::string printed;
    };
    // The level is lower-cased before it is looked up, which is why CRITICAL is reported as
    // critical. An unknown level falls back to 2, the same severity as with no option, and only
    // then is a warning printed.
    const Case cases[] = {
        {{}, 2, ""},
        {{"--loglevel", "DEBUG"}, 1, ""},
        {{"--loglevel", "Verbose"}, 1, ""},
        {{"--loglevel", "default"}, 0, ""},
        {{"--loglevel", "warning"}, 3, ""},
        {{"--loglevel", "Error"}, 4, ""},
        {{"--loglevel", "fatal"}, 5, ""},
        {{"--loglevel", "disable"}, 99, ""},
        {{"--loglevel", "trace"}, 2, "warning Loglevel defaults to Info. Exception=Unknown Loglevel:trace"},
        {{"--loglevel", "CRITICAL"}, 2, "warning Loglevel defaults to Info. Exception=Unknown Loglevel:critical"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("none") : c.args[1]);
        bw::test::LogCapture log;
        EXPECT_EQ(BMCefApp::logSeverity(c.args), c.severity);
        EXPECT_EQ(log.lines(), c.printed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.printed});
    }
}

// Returns the command line as the application leaves it, order included. `given` holds the
// switches already present, without their dashes. An entry is split at its first '=', so
// "remote-debugging-port=" becomes a switch with an empty value and not a bare one.
std::vector<std::string> switchesAfter(const std::vector<std::string>& args, std::vector<std::string> given = {}) {
    CefRefPtr<BMCefApp> app = new BMCefApp(args, Configuration::createDefault());
    auto cmd = cefl::CefCommandLine::CreateCommandLine();
    for (const auto& g : given) {
        const auto eq = g.find('=');
        if (eq == std::string::npos)
            cmd->AppendSwitch(g);
        else
            cmd->AppendSwitchWithValue(g.substr(0, eq), g.substr(eq + 1));
    }
    app->OnBeforeCommandLineProcessing(cefl::CefString(), cmd);
    return cmd->GetArgv();
}

TEST(BrowserApp, SwitchesForTheBrowser) {
    const std::vector<std::string> always = {"--use-mock-keychain", "--drag-drop-disabled", "--load-drops-disabled"};
    struct Case {
        const char* name;
        std::vector<std::string> args, given, expected;
    };
    // Builds the expected order: switches that were given or that turn the GPU off, then the fixed
    // three, then what is derived from the debugging port.
    auto with = [&](std::vector<std::string> before, std::vector<std::string> after = {}) {
        before.insert(before.end(), always.begin(), always.end());
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    // --disable-gpu must be a whole argument, so "--disable-gpu=1" adds nothing. Port 9222 adds
    // the local origin with the same port, but not when the port is empty or an origins switch is
    // already there, which then stays as given.
    const Case cases[] = {
        {"plain", {}, {}, with({})},
        {"gpu off anywhere",
         {"--loglevel", "info", "--disable-gpu"},
         {},
         with({"--disable-gpu", "--disable-gpu-compositing"})},
        {"gpu switch with a value", {"--disable-gpu=1"}, {}, with({})},
        {"debugging port",
         {},
         {"remote-debugging-port=9222"},
         with({"--remote-debugging-port=9222"}, {"--remote-allow-origins=http://localhost:9222"})},
        {"empty port", {}, {"remote-debugging-port="}, with({"--remote-debugging-port="})},
        {"origins given",
         {},
         {"remote-debugging-port=9222", "remote-allow-origins=*"},
         with({"--remote-debugging-port=9222", "--remote-allow-origins=*"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(switchesAfter(c.args, c.given), c.expected);
    }
}

TEST(BrowserApp, PumpRequestsWaitForTheShownWindowThenPostEach) {
    CefRefPtr<BMCefApp> app = new BMCefApp({}, Configuration::createDefault());
    bool shown = false;
    int posted = 0;
    app->windowShown = [&] { return shown; };
    // Posted work is counted and dropped, so the test needs no message loop.
    app->postToUI = [&](std::function<void()>) { ++posted; };
    app->OnScheduleMessagePumpWork(0);
    // Requests made while the window is hidden are not queued, whatever their delay: the count is
    // still 0 after the window is shown.
    app->OnScheduleMessagePumpWork(5);
    EXPECT_EQ(posted, 0);
    shown = true;
    app->OnScheduleMessagePumpWork(0);  // clears the hold, posts nothing
    EXPECT_EQ(posted, 0);
    app->OnScheduleMessagePumpWork(0);
    // Once the hold is cleared each request posts once, a delayed one too, so the count goes from
    // 0 to 2.
    app->OnScheduleMessagePumpWork(100);
    EXPECT_EQ(posted, 2);
    shown = false;  // the hold never comes back
    app->OnScheduleMessagePumpWork(0);
    EXPECT_EQ(posted, 3);
}

TEST(BrowserApp, SettingsForTheLayer) {
    auto config = Configuration::createDefault();
    config->putString("application.version", "9.1.0");
    config->putString("localwebcontent.remote-debugging-port", "9333");
    const auto settings = BMCefApp::buildSettings({"--loglevel", "error"}, config.get());
    EXPECT_EQ(settings.user_agent_product.ToString(), "BrindleManager/9.1.0");
    EXPECT_EQ(settings.log_severity, 4);
    // With an external pump CEF asks for work through OnScheduleMessagePumpWork, and the
    // application's own thread does it. That excludes CEF's separate loop thread, so the two
    // settings belong together.
    EXPECT_EQ(settings.external_message_pump, 1);
    EXPECT_EQ(settings.multi_threaded_message_loop, 0);
    EXPECT_EQ(settings.persist_session_cookies, 1);
    // The helper is looked for beside the running executable, here the test's own.
    EXPECT_EQ(settings.browser_subprocess_path.ToString(),
              (bw::test::selfExe().parent_path() / "bm_cef_helper").string());
    EXPECT_FALSE(settings.cache_path.empty());
    // A null configuration is accepted and gives the built-in version.
    EXPECT_EQ(BMCefApp::buildSettings({}, nullptr).user_agent_product.ToString(), "BrindleManager/4.2.6");

    // The debugging port opens only in debug builds; missing or bad values leave it closed.
    bw::test::LogCapture log;
    cefl::CefSettings s;
    BMCefApp::handleRemoteDebuggingPortSetting(s, config.get(), true);
    EXPECT_EQ(s.remote_debugging_port, 9333);
    EXPECT_TRUE(log.contains("Remote debugging port is 9333"));
    // Each check gets fresh settings, whose port is 0, so a port set by an earlier check cannot be
    // taken for this one's result.
    cefl::CefSettings release;
    BMCefApp::handleRemoteDebuggingPortSetting(release, config.get(), false);
    EXPECT_EQ(release.remote_debugging_port, 0);
    EXPECT_TRUE(log.contains("Remote debugging port 9333 is ignored in release builds."));
    // The whole text must be a number: "12x" does not open port 12.
    for (const char* bad : {"", "ninety", "12x"}) {
        SCOPED_TRACE(bad);
        config->putString("localwebcontent.remote-debugging-port", bad);
        cefl::CefSettings t;
        BMCefApp::handleRemoteDebuggingPortSetting(t, config.get(), true);
        EXPECT_EQ(t.remote_debugging_port, 0);
    }
    cefl::CefSettings none;
    BMCefApp::handleRemoteDebuggingPortSetting(none, Configuration::createDefault().get(), true);
    EXPECT_EQ(none.remote_debugging_port, 0);
}

TEST(BrowserApp, BridgeOriginsAreTheLocalPagesAndTheServer) {
    auto config = Configuration::createDefault();
    config->putString("serverorigin.default", "https://app.example.test:8443/some/path");
    // Only scheme, host and port make up the origin; the path is cut off. The local pages come
    // first and stay in the list even when the server's address is unusable.
    EXPECT_EQ(BMCefApp::bridgeOrigins(config.get()), "https://local,https://app.example.test:8443");
    config->putString("serverorigin.default", "not a url");
    EXPECT_EQ(BMCefApp::bridgeOrigins(config.get()), "https://local");
    EXPECT_EQ(BMCefApp::bridgeOrigins(nullptr), "https://local");

    // The lambda is called on the spot, so the configuration is already filled when the
    // constructor gets it.
    CefRefPtr<BMCefApp> app = new BMCefApp({}, [] {
        auto c = Configuration::createDefault();
        c->putString("serverorigin.default", "http://127.0.0.1:4567/");
        return c;
    }());
    auto cmd = cefl::CefCommandLine::CreateCommandLine();
    app->OnBeforeChildProcessLaunch(cmd);
    // The child process is told the origins by this switch, in the same form as bridgeOrigins()
    // gives them: the port stays and the trailing slash goes.
    EXPECT_EQ(cmd->GetSwitchValue("bm-bridge-origins").ToString(), "https://local,http://127.0.0.1:4567");
}

TEST(BrowserApp, TheCookieVisitorLogsRememberCookiesWithoutTheirValue) {
    bw::test::LogCapture log;
    CefRefPtr<CookieSanitizer> visitor = new CookieSanitizer();
    struct Case {
        const char* name;
        bool logged;
    };
    // The name must begin with remember_web; more text may follow it, but none may come before.
    const Case cases[] = {
        {"remember_web_59ba36", true}, {"remember_web", true}, {"xremember_web", false}, {"session", false}};
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cefl::CefCookie cookie;
        cookie.name = c.name;
        cookie.value = "secret-value-" + std::to_string(i);
        cookie.domain = "app.example.test";
        bool remove = false;
        // Returning true asks CEF for the next cookie, and leaving `remove` false keeps this one
        // in the store.
        EXPECT_TRUE(visitor->Visit(cookie, i, 4, remove));
        EXPECT_FALSE(remove);
        EXPECT_EQ(log.contains(std::string("Found remember_web cookie.  (app.example.test) ") + c.name), c.logged);
        ++i;
    }
    // The four values share this beginning, so one search covers logged and unlogged cookies
    // alike.
    EXPECT_FALSE(log.contains("secret-value"));
}

TEST(BrowserClient, FileUrlsAndMenus) {
    struct UrlCase {
        const char* url;
        bool file;
    };
    // Only the scheme counts, in either letter case and with or without slashes. "file:" further
    // on in an address does not make a file URL, and "filesystem:" is a different scheme although
    // it starts with the same letters.
    for (const auto& c : {UrlCase{"file:///etc/passwd", true}, UrlCase{"file:relative", true},
                          UrlCase{"FILE:///x", true}, UrlCase{"https://local/file:", false},
                          UrlCase{"filesystem:https://local/x", false}, UrlCase{"no scheme", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(isFileUrl(c.url), c.file);
    }

    CefRefPtr<BMCefClient> client = new BMCefClient();
    struct MenuCase {
        const char* name;
        std::vector<int> offered, kept;
    };
    // Entries the client does not keep are removed and the rest stay in order: 50152, 50154, 50153
    // leaves 50152, 50153. CEF's undo and redo go even in a text field.
    const MenuCase menus[] = {
        {"empty area", {cefl::MENU_ID_UNDO, 100200, 50100}, {}},
        {"selection", {50151, 100201, 50102}, {50151}},
        {"text field",
         {cefl::MENU_ID_UNDO, cefl::MENU_ID_REDO, 0, 50150, 50151, 50152, 50154, 50153, 0, 50156},
         {50150, 50151, 50152, 50153, 50156}},
    };
    for (const auto& m : menus) {
        SCOPED_TRACE(m.name);
        CefRefPtr<cefl::CefMenuModel> model = new cefl::CefMenuModel();
        for (int id : m.offered) model->AddItem(id);
        // Browser, frame and parameters are null, so the choice has to come from the model alone,
        // which is edited in place.
        client->OnBeforeContextMenu(nullptr, nullptr, nullptr, model);
        std::vector<int> kept;
        for (std::size_t i = 0; i < model->GetCount(); ++i) kept.push_back(model->GetCommandIdAt(i));
        EXPECT_EQ(kept, m.kept);
    }
}

TEST(BrowserClient, AConsoleLineTheLogCannotTakeIsLoggedAsBytes) {
    bw::test::LogCapture log;
    CefRefPtr<BMCefClient> client = new BMCefClient();
    // False lets CEF go on with its own handling of the message; the client only adds a log line.
    EXPECT_FALSE(client->OnConsoleMessage(nullptr, 0, "plain line", "https://local/a.js", 3));
    EXPECT_TRUE(log.contains("info https://local/a.js: plain line"));
    // This writer fails on purpose, to reach the fallback that logs the line as numbers.
    client->consoleLineWriter = [](const std::string&) { throw std::runtime_error("sink full"); };
    // "é" then an invalid byte, which the conversion drops.
    EXPECT_FALSE(client->OnConsoleMessage(nullptr, 0,
                                          std::string("\xc3\xa9\xff"
                                                      "A"),
                                          "https://local/b.js", 1));
    EXPECT_TRUE(log.contains("warning Console message string error: sink full"));
    // The bytes c3 a9 ff 41 lose the invalid ff, and the other three are printed as 16-bit
    // numbers. Bytes from 0x80 up are sign-extended, so c3 becomes 0xffc3, while 41 becomes
    // 0x0041. The literal is split before the A because the hex escape would otherwise take it in
    // as another digit.
    EXPECT_TRUE(log.contains("info https://local/b.js: (u16) 0xffc3 0xffa9 0x0041"));
}

TEST(LocalPages, PageTable) {
    struct Case {
        const char* page;
        int id;
    };
    // The match is exact: other letter case, a query or a leading slash makes a page unknown, and
    // an unknown page gets 0.
    for (const auto& c : {Case{"bm-loading.html", 1001}, Case{"no-connection.html", 1002}, Case{"", 0},
                          Case{"NO-CONNECTION.HTML", 0}, Case{"bm-loading.html?x", 0}, Case{"/bm-loading.html", 0}}) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(cfu::impl::resourceIdForPage(c.page), c.id);
    }
    std::size_t size = 0;
    const void* data = nullptr;
    // 0 is what an unknown page gets, so a failed lookup also fails here instead of yielding some
    // other page.
    EXPECT_FALSE(cfu::impl::loadResource(0, size, data));
    EXPECT_FALSE(cfu::impl::loadResource(1003, size, data));
}

}  // namespace
}  // namespace bw::bm::cef
