// The program's run in process with real headless Chromium and the real helper: the fake core
// program on the tray pipe, a scripted bridge on BrindleManagerBridge.Main, the stand-in window.
// `run` goes on a thread of its own (the UI thread); the test reaches it by posting to the main loop.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManagerUI/StandInWindow.h"
#include "BrindleManagerNext/BrindleManagerUI/UIApplicationWin.h"
#include "BrindleManagerNext/BrindleManagerUI/WebInterfaceUI.h"
#include "BrindleManagerNext/BrindleManagerUI/cef/BMCefApp.h"
#include "BrindleManagerNext/BrindleManagerUI/cef/BMCefClient.h"
#include "BrindleManagerNext/BrindleManagerUI/cef/CefBrowserApplication.h"
#include "BrindleManagerNext/BrindleManagerUI/cef/LocalPages.h"
#include "UIFakeBridge.h"
#include "UIFakeCore.h"
#include "bmcef/BrowserProcess.h"
#include "bmcef/ProcessGroup.h"
#include "common/UniqueFd.h"
#include "jcpp/JCppServer.h"
#include "platform/Process.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
namespace ui = ipc::messages_uiapp;
namespace cefl = bw::bmcef;
using json = nlohmann::json;
using namespace std::chrono_literals;

int uibrowserUnusedPort() {
    utils::UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Runs `fn` on the UI thread and returns its result.
template <class F>
auto uibrowserOnUI(F&& fn) -> decltype(fn()) {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::forward<F>(fn));
    auto result = task->get_future();
    // The run makes its loop on its own thread: until then there is nothing to post to.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!BW::Winsupport::WinRunLoop::postToMain([task] { (*task)(); })) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the UI thread has no loop");
        std::this_thread::sleep_for(10ms);
    }
    if (result.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the UI thread did not answer");
    return result.get();
}

// The main scripted bridge: cppAuthenticated true (or never), getAppURL `appUrl` (or never, for an
// empty one, so that the loading page stays), a version.
test::UIFakeBridge::Script uibrowserMainScript(std::string appUrl, bool authenticated = true) {
    return [appUrl, authenticated](const json& m) -> std::vector<std::string> {
        if (m.value("type", std::string()) != "method") return {};
        const std::string name = m.value("name", std::string());
        if (name == "cppAuthenticated") {
            if (!authenticated) return {};
            return {test::UIFakeBridge::success(m, true)};
        }
        if (name == "getAppURL") {
            if (appUrl.empty()) return {};
            return {test::UIFakeBridge::success(m, appUrl)};
        }
        if (name == "getAppVersionInfo")
            return {test::UIFakeBridge::success(
                m, {{"version", "4.2.6"}, {"commit_hash", "0a1b2c3"}, {"deployment_environment", "production"}})};
        return {test::UIFakeBridge::success(m, nullptr)};
    };
}

// The application with the stand-in window and the real browser, logging into its own group.
struct BrowserRun {
    fs::path group = test::makeTempDir("group");
    std::unique_ptr<UIApplicationWin> app;
    std::future<int> result;
    int chromiumGroup = 0;
    std::unique_ptr<test::LogCapture> log;

    BrowserRun() {
        ::unsetenv("DISPLAY");
        UIRunFactories factories = standInRunFactories();
        factories.makeBrowser = makeCefBrowserApp;
        app = std::make_unique<UIApplicationWin>(std::vector<std::string>{"--loggroup", group.string()}, factories);
        // After the application's logging set-up, which replaces the sinks.
        log = std::make_unique<test::LogCapture>();
        result = std::async(std::launch::async, [this] { return app->run(); });
    }
    ~BrowserRun() {
        // A test that failed half-way still ends the run, the browser with it.
        if (!result.valid() || result.wait_for(0s) == std::future_status::ready) return;
        BW::Winsupport::WinRunLoop::postToMain([this] { app->requestExit(0); });
        if (result.wait_for(30s) != std::future_status::ready)
            BW::Winsupport::WinRunLoop::postToMain([] { platform::postQuitMessage(0); });
        result.wait();
    }
    // The browser's client once it exists with `count` browsers.
    cef::CefRefPtr<cef::BMCefClient> client(std::size_t count = 1) {
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto c = uibrowserOnUI([&]() -> cef::CefRefPtr<cef::BMCefClient> {
                auto* app = cef::BMCefApp::instance();
                if (app == nullptr || !app->client() || app->client()->browsers().size() != count) return nullptr;
                chromiumGroup = cefl::detail::browserProcessGroup();
                return app->client();
            });
            if (c) return c;
            std::this_thread::sleep_for(50ms);
        }
        return nullptr;
    }
    std::string mainUrl() {
        return uibrowserOnUI([] {
            auto* app = cef::BMCefApp::instance();
            return app->client()->browsers().at(0)->GetMainFrame()->GetURL().ToString();
        });
    }
    void run(const std::string& script) {
        uibrowserOnUI([&] {
            cef::BMCefApp::instance()->client()->browsers().at(0)->GetMainFrame()->ExecuteJavaScript(script, "", 0);
        });
    }
    int end() {
        if (result.wait_for(90s) != std::future_status::ready) return -1;
        return result.get();
    }
};

// Waits until the capture holds `text`.
bool uibrowserLogged(const test::LogCapture& log, const std::string& text, std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!log.contains(text)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(UIBrowser, TheLoadingPageHandsOverToTheWebApplicationAndTheExitLeavesNoBrowser) {
    // The stand-in web program, on a free port, noting each request.
    const fs::path portFile = test::sandbox() / "webstandin.port";
    const fs::path requests = test::sandbox() / "webstandin.log";
    platform::SpawnOptions opt;
    opt.argv = {BM_WEBSTANDIN_PROGRAM, "--port-file", portFile.string(), "--log", requests.string()};
    opt.stdoutMode = platform::StdioMode::Null;
    platform::Process standin = platform::Process::spawn(opt);
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(portFile); }, 30s));
    std::string port = test::readFile(portFile);
    port.erase(std::remove_if(port.begin(), port.end(), [](char c) { return c < '0' || c > '9'; }), port.end());
    const std::string appUrl = "http://127.0.0.1:" + port + "/app/start";

    test::UIFakeCore core;
    test::UIFakeBridge main("BrindleManagerBridge.Main", uibrowserMainScript(appUrl));
    BrowserRun run;
    const test::LogCapture& log = *run.log;
    ASSERT_TRUE(run.client());
    ASSERT_TRUE(core.send(ui::activate{uidata::UIActivationContext{}}));

    ASSERT_TRUE(main.waitForMethod("getAppURL"));
    const auto methods = main.methods();
    ASSERT_GE(methods.size(), 2u);
    EXPECT_EQ(methods[0], "cppAuthenticated");
    EXPECT_EQ(methods[1], "getAppURL");
    ASSERT_TRUE(test::waitFor(
        [&] { return fs::exists(requests) && test::readFile(requests).find("\"/app/start\"") != std::string::npos; },
        90s));
    ASSERT_TRUE(test::waitFor([&] { return run.mainUrl() == appUrl; }, 90s));
    EXPECT_TRUE(log.contains("info Creating browser"));
    EXPECT_TRUE(fs::exists(run.group / "UI" / "browser.bwlog"));
    const int chromium = run.chromiumGroup;
    ASSERT_GT(chromium, 0);

    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(run.end(), 0);
    EXPECT_TRUE(cefl::detail::liveGroupMembers(chromium).empty());
    standin.terminate(SIGTERM);
    standin.wait();
}

TEST(UIBrowser, AnUnreachableApplicationGivesTheConnectionErrorPageAndTryAgainReachesIt) {
    const int port = uibrowserUnusedPort();
    const std::string appUrl = "http://127.0.0.1:" + std::to_string(port) + "/";
    test::UIFakeCore core;
    test::UIFakeBridge main("BrindleManagerBridge.Main", uibrowserMainScript(appUrl));
    BrowserRun run;
    const test::LogCapture& log = *run.log;
    ASSERT_TRUE(run.client());

    ASSERT_TRUE(main.waitForMethod("getAppVersionInfo"));
    EXPECT_EQ(run.mainUrl(), cef::kNoConnectionPage);
    EXPECT_TRUE(log.contains("debug OnLoadError: net::ERR_CONNECTION_REFUSED - " + appUrl));
    // What the page shows, once its version line is there, and the cookies it was given.
    run.run(R"JS((function show() {
      const version = document.getElementById('version').textContent;
      if (!version) return setTimeout(show, 50);
      console.log('page|' + document.title + '|' + document.getElementById('error').textContent + '|' + version);
      console.log('cookies|' + document.cookie.split('; ').sort().join('|'));
    })())JS");
    ASSERT_TRUE(uibrowserLogged(
        log, "page|Connection error|Error: net::ERR_CONNECTION_REFUSED|Brindle Manager 4.2.6 (0a1b2c3) [production]"));
    EXPECT_TRUE(
        uibrowserLogged(log, "cookies|error-code=-102|error-text=net::ERR_CONNECTION_REFUSED|failed-url=" + appUrl));

    // The application comes up; "Try again..." goes back to it.
    httplib::Server server;
    std::promise<std::string> asked;
    server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content("<!doctype html><title>app</title>", "text/html");
        try {
            asked.set_value(req.path);
        } catch (const std::future_error&) {}
    });
    ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
    std::thread serving([&] { server.listen_after_bind(); });
    run.run("document.getElementById('retry').click()");
    auto path = asked.get_future();
    EXPECT_EQ(path.wait_for(90s), std::future_status::ready);
    EXPECT_TRUE(test::waitFor([&] { return run.mainUrl() == appUrl; }, 90s));

    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(run.end(), 0);
    server.stop();
    serving.join();
}

TEST(UIBrowser, TheLoadingPageGoesOnWhenTheSignInStaysUndecided) {
    // The core program cannot tell whether the stored sign-in holds (its service is gone):
    // cppAuthenticated never settles. The loading page still hands over to the web application,
    // here unreachable, so the user sees the connection-error page instead of a spinner.
    const std::string appUrl = "http://127.0.0.1:" + std::to_string(uibrowserUnusedPort()) + "/";
    test::UIFakeCore core;
    test::UIFakeBridge main("BrindleManagerBridge.Main", uibrowserMainScript(appUrl, false));
    BrowserRun run;
    ASSERT_TRUE(run.client());
    ASSERT_TRUE(main.waitForMethod("cppAuthenticated"));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(main.waitForMethod("getAppURL", 1, 60000));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
    EXPECT_TRUE(test::waitFor([&] { return run.mainUrl() == cef::kNoConnectionPage; }, 60s));

    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(run.end(), 0);
}

TEST(UIBrowser, TheLoadingPageAsksForTheApplicationsAddressWhileTheSignInIsStillOpen) {
    // The sign-in is answered only once the address was asked for: a page that asks one after the
    // other waits out its whole bound (8 s) first. Nothing listens at the address: the page ends on
    // the connection-error page once both are answered.
    const std::string appUrl = "http://127.0.0.1:" + std::to_string(uibrowserUnusedPort()) + "/";
    auto signInQuestion = std::make_shared<json>();  // the bridge's thread only
    test::UIFakeCore core;
    test::UIFakeBridge main("BrindleManagerBridge.Main",
                            [appUrl, signInQuestion](const json& m) -> std::vector<std::string> {
                                if (m.value("type", std::string()) != "method") return {};
                                const std::string name = m.value("name", std::string());
                                if (name == "cppAuthenticated") {
                                    *signInQuestion = m;
                                    return {};
                                }
                                if (name != "getAppURL") return {test::UIFakeBridge::success(m, nullptr)};
                                std::vector<std::string> replies = {test::UIFakeBridge::success(m, appUrl)};
                                if (!signInQuestion->is_null())
                                    replies.push_back(test::UIFakeBridge::success(*signInQuestion, true));
                                return replies;
                            });
    BrowserRun run;
    ASSERT_TRUE(run.client());
    ASSERT_TRUE(main.waitForMethod("cppAuthenticated"));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(main.waitForMethod("getAppURL", 1, 60000));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "the address was asked only after the sign-in's bound";
    EXPECT_EQ(main.methods().at(0), "cppAuthenticated");
    EXPECT_TRUE(test::waitFor([&] { return run.mainUrl() == cef::kNoConnectionPage; }, 60s));

    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(run.end(), 0);
}

TEST(UIBrowser, TheClientGuardsThePage) {
    test::UIFakeCore core;
    test::UIFakeBridge main("BrindleManagerBridge.Main", uibrowserMainScript("", false));
    const fs::path files = test::makeTempDir("drag");
    std::ofstream(files / "one.txt") << "1";
    std::ofstream(files / "two.zxp") << "2";
    fs::create_directory(files / "folder");
    BrowserRun run;
    const test::LogCapture& log = *run.log;
    auto client = run.client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(main.waitForMethod("cppAuthenticated"));
    ASSERT_EQ(run.mainUrl(), "https://local/bm-loading.html");

    // F5 and Ctrl+R never reach the page; copy, paste and cut do. A menu on an empty area is
    // cancelled.
    run.run(R"JS(
      addEventListener('keydown', (e) => console.log('page key ' + e.keyCode + (e.ctrlKey ? '+ctrl' : '')));
      for (const [k, c] of [[116, false], [82, true], [67, true], [86, true], [88, true]])
        dispatchEvent(new KeyboardEvent('keydown', {keyCode: k, ctrlKey: c, bubbles: true, cancelable: true}));
      console.log('menu shown:' + document.body.dispatchEvent(
          new MouseEvent('contextmenu', {bubbles: true, cancelable: true})));
      console.log('keys done');
    )JS");
    ASSERT_TRUE(uibrowserLogged(log, "keys done"));
    ASSERT_TRUE(uibrowserLogged(log, "Blocked keyboard shortcut: key=82 modifiers=4"));
    EXPECT_TRUE(log.contains("Blocked keyboard shortcut: key=116 modifiers=0"));
    EXPECT_FALSE(log.contains("page key 116"));
    EXPECT_FALSE(log.contains("page key 82+ctrl"));
    for (const char* passed : {"page key 67+ctrl", "page key 86+ctrl", "page key 88+ctrl"})
        EXPECT_TRUE(log.contains(passed)) << passed;
    EXPECT_TRUE(log.contains("menu shown:false"));

    // Two files and a folder dragged in give the page one hint with all three, in order.
    run.run(R"JS(WebInterfaceUI.export({ dragHint: (hint) => console.log('hint|' + JSON.stringify(hint)) });)JS");
    ASSERT_TRUE(
        test::waitFor([&] { return uibrowserOnUI([&] { return run.app->bridgeServer()->clientReady(); }); }, 90s));
    const std::vector<std::string> dragged = {(files / "one.txt").string(), (files / "folder").string(),
                                              (files / "two.zxp").string()};
    uibrowserOnUI([&] {
        client->browsers().at(0)->GetHost()->DragTargetDragEnter(
            cefl::CefDragData::ForFiles(dragged), cefl::CefMouseEvent{200, 200, 0}, cefl::DRAG_OPERATION_EVERY);
    });
    const json expected = {{"filePaths",
                            {{{"path", dragged[0]}, {"type", "file"}},
                             {{"path", dragged[1]}, {"type", "directory"}},
                             {{"path", dragged[2]}, {"type", "file"}}}}};
    ASSERT_TRUE(uibrowserLogged(log, "hint|" + expected.dump()));
    run.run("setTimeout(() => console.log('drag settled'), 500)");
    ASSERT_TRUE(uibrowserLogged(log, "drag settled"));
    EXPECT_EQ(log.count("hint|"), 1u);

    // Popups and file links leave the page where it is; no error page for the cancelled file load.
    // The opener goes on after a blocked popup: its timer keeps calling the bridge.
    run.run(R"JS(
      window.open('https://local/no-connection.html', 'w');
      let ticks = 0;
      const timer = setInterval(() => { WebInterfaceMain.getAppVersionInfo(); if (++ticks === 3) clearInterval(timer); }, 100);
      console.log('step|1');
    )JS");
    ASSERT_TRUE(main.waitForMethod("getAppVersionInfo", 3, 30000)) << "the opener's timer stalled";
    run.run(R"JS(
      const a = document.createElement('a'); a.href = 'https://local/no-connection.html'; a.target = '_blank';
      document.body.appendChild(a); a.click(); console.log('step|3');
    )JS");
    ASSERT_TRUE(uibrowserLogged(log, "step|3"));
    // The page itself may not open a file (Chromium refuses that on its own); the browser's own
    // navigation may, so only the client stops this one.
    run.run("location.href = 'file:///etc/hostname'; console.log('step|4');");
    ASSERT_TRUE(uibrowserLogged(log, "step|4"));
    uibrowserOnUI([&] { client->browsers().at(0)->GetMainFrame()->LoadURL("file:///etc/hostname"); });
    EXPECT_FALSE(test::waitFor([&] { return run.mainUrl() != "https://local/bm-loading.html"; }, 10s));
    run.run("console.log('still|' + document.title + '|' + location.href);");
    ASSERT_TRUE(uibrowserLogged(log, "still|Brindle Manager is loading|https://local/bm-loading.html"));
    EXPECT_EQ(run.mainUrl(), "https://local/bm-loading.html");
    EXPECT_EQ(uibrowserOnUI([&] { return client->browsers().size(); }), 1u);
    EXPECT_FALSE(log.contains("OnLoadError"));

    // A second browser closes without ending the loop; the first still answers.
    uibrowserOnUI([&] {
        cefl::CefWindowInfo info;  // no window: its close sends no WM_CLOSE
        cefl::CefBrowserHost::CreateBrowser(info, client.get(), "https://local/bm-loading.html",
                                            cefl::CefBrowserSettings(), nullptr, nullptr);
    });
    ASSERT_TRUE(run.client(2));
    uibrowserOnUI([&] { client->browsers().at(1)->GetHost()->CloseBrowser(true); });
    ASSERT_TRUE(run.client(1));
    run.run("console.log('first still here')");
    ASSERT_TRUE(uibrowserLogged(log, "first still here"));
    EXPECT_EQ(run.result.wait_for(0s), std::future_status::timeout);

    ASSERT_TRUE(core.send(ui::request_exit{0}));
    EXPECT_EQ(run.end(), 0);
}

// The provider answers on the browser's IO thread, as the client's resource manager asks it.
TEST(UIBrowser, TheLocalPageProviderServesBothPagesAndNothingElse) {
    BW::Winsupport::WinRunLoop loop;
    loop.makeMain();
    ::unsetenv("DISPLAY");
    cefl::CefSettings settings;
    settings.start_timeout_ms = 60000;
    ASSERT_TRUE(cefl::CefInitialize(cefl::CefMainArgs(), settings, nullptr, nullptr));

    struct Answer {
        bool handled = false;
        std::string mime, body;
    };
    auto ask = [](const std::string& url) {
        std::promise<Answer> promise;
        auto future = promise.get_future();
        cefl::CefPostTask(cefl::TID_IO, [&promise, url] {
            cefl::CefRefPtr<cefl::CefResourceManager> manager = new cefl::CefResourceManager();
            cef::BMCefClient::setupResourceManager(manager);
            cefl::CefRefPtr<cefl::CefRequest> request = new cefl::CefRequest(url, "GET", "Document");
            class Done : public cefl::CefCallback {
            public:
                explicit Done(std::function<void()> fn) : fn_(std::move(fn)) {}
                void Continue() override { fn_(); }
                void Cancel() override { fn_(); }

            private:
                std::function<void()> fn_;
                IMPLEMENT_REFCOUNTING(Done);
            };
            manager->OnBeforeResourceLoad(nullptr, nullptr, request, new Done([&promise, manager, request] {
                                              Answer a;
                                              auto handler = manager->GetResourceHandler(nullptr, nullptr, request);
                                              if (handler) {
                                                  a.handled = true;
                                                  auto response = cefl::CefResponse::Create();
                                                  std::int64_t length = 0;
                                                  cefl::CefString redirect;
                                                  handler->GetResponseHeaders(response, length, redirect);
                                                  a.mime = response->GetMimeType().ToString();
                                                  char buf[4096];
                                                  int got = 0;
                                                  while (handler->Read(buf, sizeof buf, got) && got > 0)
                                                      a.body.append(buf, static_cast<std::size_t>(got));
                                              }
                                              promise.set_value(a);
                                          }));
        });
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
        return future.get();
    };

    const fs::path pages = fs::path(BM_UI_PAGES_DIR);
    struct Case {
        const char* url;
        const char* page;  // empty: not served
    };
    const Case cases[] = {{"https://local/bm-loading.html", "bm-loading.html"},
                          {"https://local/no-connection.html", "no-connection.html"},
                          {"https://local/", ""},
                          {"https://local/NO-CONNECTION.HTML", ""},
                          {"https://local/other.html", ""},
                          {"http://local/bm-loading.html", ""},
                          {"https://localhost/bm-loading.html", ""},
                          {"https://local.example/bm-loading.html", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const Answer a = ask(c.url);
        EXPECT_EQ(a.handled, *c.page != 0);
        if (*c.page == 0) continue;
        EXPECT_EQ(a.mime, "text/html");
        EXPECT_EQ(a.body, test::readFile(pages / c.page));
    }
    cefl::CefShutdown();
}

}  // namespace
}  // namespace bw::bm
