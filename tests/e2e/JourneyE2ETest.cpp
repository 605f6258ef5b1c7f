// The user's journey through the real web application in the real programs, on an X server of the
// test's own: the stand-in web program serves the catalogue (the sample packages and a large one)
// and the page; the sample host application is laid out as scripts/run lays it out; the test's
// hands are DevTools input events on the page (clicks and typing), and its eyes the page's text,
// the files on disk and a screenshot of the window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "DevToolsPage.h"
#include "E2EHarness.h"
#include "RealDeploymentService.h"
#include "bmcore/config/Configuration.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"
#include "support/XvfbServer.h"

namespace bw::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kJourneySamples = BM_E2E_SAMPLES;

// One run of the whole system: the X server, the programs, the stand-in with its catalogue, the
// sample host, the core program started as the user starts it, and the page it shows.
class JourneyRun {
public:
    JourneyRun() {
        catalogue_ = run_.dir() / "catalogue";
        if (runTool({run_.program("bm-webstandin").string(), "seed", "--catalogue", catalogue_.string(), "--samples",
                     kJourneySamples.string()}) != 0)
            throw std::runtime_error("the catalogue could not be seeded");
        std::string layout;
        if (runTool({run_.program("bm-webstandin").string(), "sample-host"}, &layout) != 0)
            throw std::runtime_error("the sample host could not be laid out");
        host_ = json::parse(layout);
        // The browser the user-interface program starts, with a DevTools port of its own choosing
        // for the test's hands.
        // The system's folders come last on its PATH, which a run may have left out.
        writeFile(run_.dir() / "bin" / "browser",
                  "#!/bin/sh\nPATH=\"$PATH:/usr/bin:/bin\"\nexec chromium \"$@\" --remote-debugging-port=0\n");
        fs::permissions(run_.dir() / "bin" / "browser", fs::perms::owner_all);
        // Nothing of the run may reach a real browser.
        writeFile(run_.dir() / "bin" / "xdg-open",
                  "#!/bin/sh\necho \"$@\" >> '" + (run_.dir() / "xdg-open.log").string() + "'\n");
        fs::permissions(run_.dir() / "bin" / "xdg-open", fs::perms::owner_all);
        profile_ = bm::Configuration::createDefault()->getPath("application.cef-cache");
    }

    E2EHarness& harness() { return run_; }
    const fs::path& catalogue() const { return catalogue_; }
    fs::path pluginsFolder() const { return host_.at("plugins_folder").get<std::string>(); }
    const std::string& origin() const { return origin_; }
    fs::path faults() const { return run_.dir() / "faults.json"; }

    void startStandIn() {
        fs::remove(run_.dir() / "port");
        standIn_ = &run_.start("webstandin",
                               {run_.program("bm-webstandin").string(), "--catalogue", catalogue_.string(),
                                "--password-file", (run_.dir() / "password").string(), "--port-file",
                                (run_.dir() / "port").string(), "--log", (run_.dir() / "requests.jsonl").string(),
                                "--faults", faults().string(), "--uploads", (run_.dir() / "uploads").string()});
        ASSERT_TRUE(waitFor([&] { return fs::exists(run_.dir() / "port"); }, 30s)) << readFile(standIn_->err);
        origin_ = "http://127.0.0.1:" + std::to_string(std::stoi(readFile(run_.dir() / "port")));
    }
    void stopStandIn() {
        ::kill(standIn_->pid, SIGTERM);
        EXPECT_EQ(run_.waitExit(*standIn_, 60s), 0);  // a stalled answer may still be waiting
    }
    std::string password() const {
        std::string text = readFile(run_.dir() / "password");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // Starts BrindleManager as the user does; its window shows the loading page, then the page.
    // `systemPath` false: its PATH is the run's own folder alone (nothing of the system's).
    // `extra`: more of its environment.
    E2EProcess& startCore(bool systemPath = true, const std::map<std::string, std::optional<std::string>>& extra = {}) {
        fs::remove(profile_ / "DevToolsActivePort");
        const char* path = std::getenv("PATH");
        std::map<std::string, std::optional<std::string>> env{
            {"DISPLAY", xvfb_.display()},
            {"BM_BROWSER_HEADLESS", std::nullopt},
            {"BM_BROWSER_PATH", (run_.dir() / "bin" / "browser").string()},
            {"BM_SERVER_ORIGIN", origin_},
            {"BM_FILE_DIALOG_PATH", run_.program("bm-file-dialog-standin").string()},
            {"PATH",
             (run_.dir() / "bin").string() + (systemPath ? std::string(":") + (path ? path : "/usr/bin:/bin") : "")}};
        for (const auto& [name, value] : extra) env[name] = value;
        core_ = &run_.start("core" + std::to_string(++cores_), {run_.program("BrindleManager").string()}, env);
        return *core_;
    }
    E2EProcess& core() { return *core_; }

    // The page of the window, once its address is one `wanted` accepts.
    DevToolsPage& page(const std::function<bool(const std::string&)>& wanted, std::chrono::milliseconds timeout) {
        page_ = DevToolsPage::open(profile_, wanted, timeout);
        return *page_;
    }
    DevToolsPage& appPage() {
        return page([this](const std::string& url) { return url.rfind(origin_ + "/", 0) == 0; }, 120s);
    }

    // What the page told its service it has shown ("signin-shown", "hosts-shown").
    bool waitPageEvent(const std::string& name, std::chrono::milliseconds timeout) {
        return waitForJsonLine(
                   run_.dir() / "requests.jsonl",
                   [&](const json& line) {
                       if (line.value("path", "") != "/api/page-events") return false;
                       return json::parse(line.value("body", ""), nullptr, false).value("event", "") == name;
                   },
                   timeout)
            .has_value();
    }
    std::vector<json> requests() const { return readJsonLines(run_.dir() / "requests.jsonl"); }

    void signIn(DevToolsPage& page) {
        ASSERT_TRUE(page.waitFor("document.querySelector('#signin-form')", 60s)) << page.text();
        page.type("#email", "demo@brindle.example");
        page.type("#password", password());
        page.click("#signin");
        ASSERT_TRUE(page.waitFor("document.querySelector('#hostbar .hostchip.active')", 90s)) << page.text();
    }

    // The window's pixels, kept as build/test-artifacts/e2e/<name>.png.
    ScreenImage screenshot(const std::string& name) {
        const auto window = findXWindowByName(xvfb_.display(), "Brindle Manager");
        if (!window) throw std::runtime_error("no window named Brindle Manager");
        const auto state = xWindowState(xvfb_.display(), *window);
        auto image = grabXScreenArea(xvfb_.display(), state.x, state.y, state.width, state.height);
        writePng(image, fs::path(BM_TEST_ARTIFACTS_DIR) / "e2e" / (name + ".png"));
        return image;
    }

    // A real click of the left button at a point of the screen, as a person's mouse makes it.
    void clickScreen(int x, int y) {
        ASSERT_EQ(runTool({"timeout", "30", "env", "DISPLAY=" + xvfb_.display(), "xdotool", "mousemove", "--sync",
                           std::to_string(x), std::to_string(y), "click", "1"}),
                  0);
    }
    XWindowState windowState(unsigned long window) { return xWindowState(xvfb_.display(), window); }
    ScreenImage pixels(const XWindowState& at) {
        return grabXScreenArea(xvfb_.display(), at.x, at.y, at.width, at.height);
    }
    std::vector<unsigned long> topLevelWindows() { return viewableTopLevelXWindows(xvfb_.display()); }
    unsigned long window() {
        const auto window = findXWindowByName(xvfb_.display(), "Brindle Manager");
        if (!window) throw std::runtime_error("no window named Brindle Manager");
        return *window;
    }

    // Quits with the notification area's menu, as the user does.
    void quit() {
        const auto tray = [](const std::vector<std::string>& args) {
            std::vector<std::string> argv{BM_E2E_BMTRAY_PROGRAM};
            argv.insert(argv.end(), args.begin(), args.end());
            std::string out;
            runTool(argv, &out);
            return json::parse(out, nullptr, false);
        };
        ASSERT_EQ(tray({"contextmenu", "10", "20"}).value("ok", false), true);
        ASSERT_TRUE(waitFor([&] { return tray({"state"})["menu"].is_object(); }, 30s));
        ASSERT_EQ(tray({"choose", "2"}).value("ok", false), true);
        EXPECT_EQ(run_.waitExit(*core_, 90s), 0) << readFile(core_->err);
        page_.reset();
    }

private:
    XvfbServer xvfb_{"1600x1000x24"};
    E2EHarness run_;
    fs::path catalogue_;
    fs::path profile_;
    json host_;
    std::string origin_;
    E2EProcess* standIn_ = nullptr;
    E2EProcess* core_ = nullptr;
    int cores_ = 0;
    std::unique_ptr<DevToolsPage> page_;
};

std::string journeyCard(const std::string& package, const std::string& inside = "") {
    return "[data-package=\"" + package + "\"]" + (inside.empty() ? "" : " " + inside);
}

// True once the package's card is idle and its badge reads `badge`.
std::string journeyBadgeIs(const std::string& package, const std::string& badge) {
    return "(() => { const c = document.querySelector(" + jsString(journeyCard(package)) +
           "); return c && !c.querySelector('.progress') && c.querySelector('.badge').textContent === " +
           jsString(badge) + "; })()";
}

// The card's failure as shown, then its causes (folded away under "Details").
std::string journeyCardError(DevToolsPage& page, const std::string& package) {
    const json text =
        page.evaluate("(() => { const n = document.querySelector(" + jsString(journeyCard(package, ".notice.error")) +
                      "); if (!n) return ''; const causes = [...n.querySelectorAll('li')]"
                      ".map((li) => 'cause: ' + li.textContent);"
                      " return [n.querySelector('.title').textContent,"
                      " (n.querySelector('.text') || {}).textContent || '', ...causes].join('\\n'); })()");
    return text.is_string() ? text.get<std::string>() : std::string();
}

// True once the page has every answer it waits for and has drawn them.
const std::string journeyPageIdle = "!!document.querySelector('#content[aria-busy=false]')";

// Picks `value` in the drop-down list `selector` with real clicks of the mouse: one on the list
// opens its pop-up window below it, one on the item there picks it and closes the pop-up.
void journeyPickWithTheMouse(JourneyRun& run, DevToolsPage& page, const std::string& selector,
                             const std::string& value) {
    // Every answer the page waits for is in and drawn: a late one would draw the card anew and
    // close the open list under the mouse.
    ASSERT_TRUE(page.waitFor(journeyPageIdle, 120s)) << page.text();
    // Where the list is on the screen: the window's place, the browser's bars above the page, the
    // page's scale.
    const json at = page.evaluate("(() => { const e = document.querySelector(" + jsString(selector) +
                                  "); e.scrollIntoView({block: 'center'});"
                                  " const r = e.getBoundingClientRect(); const s = devicePixelRatio;"
                                  " const top = outerHeight - innerHeight;"
                                  " return {x: (r.x + r.width / 2) * s, y: (top + r.y + r.height / 2) * s,"
                                  " index: [...e.options].findIndex((o) => o.value === " +
                                  jsString(value) + "), count: e.options.length}; })()");
    ASSERT_TRUE(at.is_object()) << at;
    ASSERT_GE(at["index"].get<int>(), 0) << at;
    const auto window = run.windowState(run.window());
    const auto before = run.topLevelWindows();
    ASSERT_NO_FATAL_FAILURE(run.clickScreen(window.x + static_cast<int>(at["x"].get<double>()),
                                            window.y + static_cast<int>(at["y"].get<double>())));
    // The list's own window, on top of the screen.
    unsigned long popup = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto w : run.topLevelWindows())
                if (std::find(before.begin(), before.end(), w) == before.end()) popup = w;
            return popup != 0;
        },
        30s))
        << "no list opened";
    // Its items drawn, where the next click goes.
    XWindowState list;
    ASSERT_TRUE(waitFor(
        [&] {
            list = run.windowState(popup);
            return list.viewable && !run.pixels(list).singleColour();
        },
        30s))
        << "the list was not drawn";
    EXPECT_GE(list.y, window.y + static_cast<int>(at["y"].get<double>())) << "the list opens below";
    run.screenshot("journey-list-open");
    const int count = at["count"].get<int>(), index = at["index"].get<int>();
    ASSERT_NO_FATAL_FAILURE(
        run.clickScreen(list.x + list.width / 2, list.y + (2 * index + 1) * list.height / (2 * count)));
    ASSERT_TRUE(waitFor([&] { return !run.windowState(popup).viewable; }, 30s)) << "the list stays open";
    ASSERT_TRUE(page.waitFor("document.querySelector(" + jsString(selector) + ").value === " + jsString(value), 30s))
        << page.evaluate("document.querySelector(" + jsString(selector) + ").value");
}

// "<n> files" for the files of a sample revision, as a card says it.
std::string journeyFileCount(const fs::path& revision) {
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(revision)) files += entry.is_regular_file() ? 1 : 0;
    return std::to_string(files) + (files == 1 ? " file" : " files");
}

// The share of pixels in a band of rows that are (nearly) the colour.
double journeyShare(const ScreenImage& image, int top, int bottom, int r, int g, int b) {
    std::size_t hits = 0, all = 0;
    for (int y = std::max(top, 0); y < std::min(bottom, image.height); ++y) {
        for (int x = 0; x < image.width; ++x, ++all) {
            const auto* p = &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
            hits += std::abs(p[0] - r) <= 6 && std::abs(p[1] - g) <= 6 && std::abs(p[2] - b) <= 6 ? 1 : 0;
        }
    }
    return all == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(all);
}

TEST(EndToEndJourney, SignInFindTheHostInstallUpdateRemoveAndSignOut) {
    JourneyRun run;
    run.startStandIn();
    run.startCore();
    ASSERT_TRUE(run.waitPageEvent("signin-shown", 180s)) << readFile(run.core().err);
    auto& page = run.appPage();
    // A wrong password first: the page says so and stays.
    ASSERT_TRUE(page.waitFor("document.querySelector('#signin-form')", 60s)) << page.text();
    page.type("#email", "demo@brindle.example");
    page.type("#password", "not-the-password");
    page.click("#signin");
    ASSERT_TRUE(page.waitFor("document.querySelector('#signin-form .notice.error')", 60s)) << page.text();
    EXPECT_THAT(page.text(), testing::HasSubstr("The e-mail address or the password is not right."));
    run.signIn(page);

    // The sample host, found, with its plug-ins folder.
    const fs::path plugins = run.pluginsFolder();
    EXPECT_EQ(page.evaluate("document.querySelector('#hostbar .hostchip.active').textContent"), "Sample Host 2");
    EXPECT_EQ(page.evaluate("document.querySelector('#plugins-folder').textContent"), plugins.string());
    ASSERT_TRUE(run.waitPageEvent("hosts-shown", 30s));
    const Tree hostsOwn = snapshot(plugins / "Host Tools");

    // Install r1: the older revision, chosen in the card's list with the keyboard.
    const std::string sample = "brindle-sample";
    // The hosts can be shown before the catalogue's answer has drawn the cards.
    ASSERT_TRUE(page.waitFor("document.querySelector(" + jsString(journeyCard(sample, "select.revision")) + ")", 60s))
        << page.text();
    // The card's facts are those of the revision the list shows.
    const std::string facts = "document.querySelector(" + jsString(journeyCard(sample, ".facts")) + ").textContent";
    EXPECT_THAT(page.evaluate(facts).get<std::string>(),
                testing::HasSubstr(journeyFileCount(kJourneySamples / sample / "r2")));
    page.evaluate("document.querySelector(" + jsString(journeyCard(sample, "select.revision")) + ").focus()");
    page.press("ArrowDown");
    ASSERT_EQ(page.evaluate("document.querySelector(" + jsString(journeyCard(sample, "select.revision")) + ").value"),
              "r1");
    // And with the mouse: the list opens in a window of its own and a click picks the item.
    page.press("ArrowUp");
    ASSERT_EQ(page.evaluate("document.querySelector(" + jsString(journeyCard(sample, "select.revision")) + ").value"),
              "r2");
    ASSERT_NO_FATAL_FAILURE(journeyPickWithTheMouse(run, page, journeyCard(sample, "select.revision"), "r1"));
    EXPECT_THAT(page.evaluate(facts).get<std::string>(),
                testing::HasSubstr(journeyFileCount(kJourneySamples / sample / "r1")));
    // A press on the list opens it, and the open list takes the release: the page sees the press
    // alone. The list closed with Escape, the keyboard still leads to another view and back.
    const json listAt =
        page.evaluate("(() => { const r = document.querySelector(" + jsString(journeyCard(sample, "select.revision")) +
                      ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
    ASSERT_TRUE(listAt.is_array() && listAt.size() == 2) << listAt;
    page.mouse("mouseMoved", listAt[0], listAt[1]);
    page.mouse("mousePressed", listAt[0], listAt[1]);
    page.press("Escape");
    page.evaluate("document.querySelector('#nav-hosts').focus()");
    page.press("Enter");
    ASSERT_TRUE(page.waitFor("!!document.querySelector('#host-table')", 30s)) << page.text();
    page.evaluate("document.querySelector('#nav-plugins').focus()");
    page.press("Enter");
    ASSERT_TRUE(page.waitFor("!!document.querySelector(" + jsString(journeyCard(sample, "select.revision")) + ")", 30s))
        << page.text();
    page.mouse("mouseReleased", listAt[0], listAt[1]);
    // The page drawn anew (the host chosen again, as any answer arriving does): the pick stays.
    page.click("#hostbar .hostchip.active");
    ASSERT_EQ(page.evaluate("document.querySelector(" + jsString(journeyCard(sample, "select.revision")) + ").value"),
              "r1");
    // Scrolled down in a short window, the place stays when the page is drawn anew twice in one go,
    // as answers arriving together draw it: the second drawing comes before the browser reports
    // any scroll of the first.
    page.call("Emulation.setDeviceMetricsOverride",
              {{"width", 1000}, {"height", 300}, {"deviceScaleFactor", 0}, {"mobile", false}});
    ASSERT_TRUE(
        page.waitFor("(() => { const c = document.getElementById('content');"
                     " return c.scrollHeight > c.clientHeight + 100; })()",
                     30s));
    page.call("Input.dispatchMouseEvent",
              {{"type", "mouseWheel"}, {"x", 500}, {"y", 200}, {"deltaX", 0}, {"deltaY", 100}});
    // Until the scrolling has come to rest, a frame later.
    ASSERT_TRUE(waitFor(
        [&] {
            return page.evaluate(
                       "(async () => { const c = document.getElementById('content'); const at = c.scrollTop;"
                       " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                       " return at > 0 && c.scrollTop === at; })()") == true;
        },
        30s));
    // The place, then the place after two redraws.
    const json places = page.evaluate(
        "(() => { const known = document.getElementById('content').scrollTop;"
        " document.querySelector('#hostbar .hostchip.active').click();"
        " document.querySelector('#hostbar .hostchip.active').click();"
        " return [known, document.getElementById('content').scrollTop]; })()");
    ASSERT_TRUE(places.is_array() && places.size() == 2) << places;
    EXPECT_GT(places[0].get<double>(), 0) << places;
    EXPECT_NEAR(places[1].get<double>(), places[0].get<double>(), 1) << places;
    page.evaluate("document.getElementById('content').scrollTop = 0");
    page.call("Emulation.clearDeviceMetricsOverride");
    // The page drawn anew while the button is held, as when an answer arrives: the click still counts.
    page.click(journeyCard(sample, "[data-action=install]"),
               [&] { page.evaluate("document.querySelector('#hostbar .hostchip.active').click()"); });
    ASSERT_TRUE(page.waitFor(journeyBadgeIs(sample, "Update available: r2"), 120s))
        << journeyCardError(page, sample) << "\n"
        << page.text();
    EXPECT_EQ(snapshot(plugins / "Brindle Sample"), snapshot(kJourneySamples / sample / "r1"));

    // What the user sees: the page, not the connection-error page.
    const auto image = run.screenshot("journey-installed");
    EXPECT_GT(journeyShare(image, 4, 50, 0x1f, 0x23, 0x29), 0.7) << "the top bar";
    EXPECT_GT(journeyShare(image, 60, image.height, 0xf4, 0xf5, 0xf8), 0.25) << "the light content area";
    EXPECT_GT(journeyShare(image, 60, image.height, 0xff, 0xff, 0xff), 0.05) << "the white cards";

    // Update to r2: changed, added and dropped files exactly as the catalogue has them.
    page.click(journeyCard(sample, "[data-action=update]"));
    ASSERT_TRUE(page.waitFor(journeyBadgeIs(sample, "Installed r2"), 120s)) << journeyCardError(page, sample);
    EXPECT_EQ(snapshot(plugins / "Brindle Sample"), snapshot(kJourneySamples / sample / "r2"));

    // Remove: the package's folder goes, the host's own plug-in stays.
    page.click(journeyCard(sample, "[data-action=remove]"));
    ASSERT_TRUE(page.waitFor(journeyBadgeIs(sample, "Not installed"), 120s)) << journeyCardError(page, sample);
    EXPECT_FALSE(fs::exists(plugins / "Brindle Sample"));
    EXPECT_EQ(snapshot(plugins / "Host Tools"), hostsOwn);
    EXPECT_FALSE(hostsOwn.empty());

    // Sign out: the service forgets the session and the page asks for a sign-in again.
    page.click("#signout");
    ASSERT_TRUE(page.waitFor("document.querySelector('#signin-form')", 60s)) << page.text();
    EXPECT_THAT(page.text(), testing::HasSubstr("You have signed out"));
    bool deleted = false;
    for (const auto& request : run.requests())
        deleted = deleted || (request["method"] == "DELETE" && request["path"] == "/api/session");
    EXPECT_TRUE(deleted);
    // No request log holds the password.
    EXPECT_EQ(readFile(run.harness().dir() / "requests.jsonl").find(run.password()), std::string::npos);

    run.quit();
}

// A removal keeps a file the person has changed and names it on the card as the notice's text: a
// name that reads like markup is shown as it is, never made into an element.
TEST(EndToEndJourney, ARemovalNamesTheFilesItKeptOnTheCard) {
    JourneyRun run;
    const std::string package = "brindle-notes", odd = "Notes <img src=x>.txt";
    const fs::path from = run.harness().dir() / "notes-r1";
    writeFile(from / "readme.txt", "read me");
    writeFile(from / odd, "notes of the plug-in");
    // More files than the result names one by one, for the count below.
    const auto more = [](int i) { return fs::path("more") / ("n" + std::to_string(100 + i) + ".txt"); };
    for (int i = 0; i < 120; ++i) writeFile(from / more(i), "a note");
    ASSERT_EQ(runTool({run.harness().program("bm-webstandin").string(), "add-revision", "--catalogue",
                       run.catalogue().string(), "--package", package, "--from", from.string(), "--install-folder",
                       "Brindle Notes", "--name", "Brindle Notes"}),
              0);
    run.startStandIn();
    run.startCore();
    ASSERT_TRUE(run.waitPageEvent("signin-shown", 180s)) << readFile(run.core().err);
    auto& page = run.appPage();
    run.signIn(page);
    ASSERT_TRUE(
        page.waitFor("!!document.querySelector(" + jsString(journeyCard(package, "[data-action=install]")) + ")", 60s))
        << page.text();
    page.click(journeyCard(package, "[data-action=install]"));
    ASSERT_TRUE(page.waitFor(journeyBadgeIs(package, "Installed r1"), 120s)) << journeyCardError(page, package);
    const fs::path folder = run.pluginsFolder() / "Brindle Notes";
    writeFile(folder / odd, "my own notes");

    page.click(journeyCard(package, "[data-action=remove]"));
    ASSERT_TRUE(page.waitFor(journeyBadgeIs(package, "Not installed"), 120s)) << journeyCardError(page, package);
    EXPECT_FALSE(fs::exists(folder / "readme.txt"));
    EXPECT_EQ(readFile(folder / odd), "my own notes");
    const json notice = page.evaluate(
        "(() => { const n = document.querySelector(" + jsString(journeyCard(package, ".notice.info")) +
        "); return n && {title: n.querySelector('.title').textContent, text: n.querySelector('.text').textContent,"
        " details: [...n.querySelectorAll('li')].map((li) => li.textContent),"
        " elements: document.querySelectorAll('#content img').length}; })()");
    ASSERT_TRUE(notice.is_object()) << page.text();
    EXPECT_EQ(notice["title"], "Brindle Notes was removed; one file was kept");
    EXPECT_EQ(notice["text"], "A file in the folder \"" + folder.string() + "\" (there: \"" + odd +
                                  "\") was kept because it is not the plug-in's: yours, or changed since the plug-in "
                                  "put it there. Delete it yourself if you do not need it.");
    EXPECT_EQ(notice["details"], json::array({(folder / odd).string()}));
    EXPECT_EQ(notice["elements"], 0);
    EXPECT_EQ(journeyCardError(page, package), "");
    run.screenshot("journey-kept-files");

    // Once the catalogue cannot show it, its card goes with the removal: a "Removed" card holds the
    // notice in its place until it is dismissed. The next operation on the card clears the old notice.
    page.click(journeyCard(package, "[data-action=install]"));
    ASSERT_TRUE(page.waitFor(journeyBadgeIs(package, "Installed r1"), 120s)) << journeyCardError(page, package);
    EXPECT_FALSE(page.evaluate("!!document.querySelector(" + jsString(journeyCard(package, ".notice")) + ")"));
    writeFile(folder / odd, "my own notes, again");
    for (int i = 0; i < 120; ++i) writeFile(folder / more(i), "changed by the person");
    run.stopStandIn();
    page.click("#refresh");
    const std::string installedOnly = journeyCard(package) + "[data-installed-only]";
    ASSERT_TRUE(page.waitFor("document.querySelector(" + jsString(installedOnly + " [data-action=remove]") + ")", 30s))
        << page.text();
    page.click(installedOnly + " [data-action=remove]");
    const std::string removedCard = journeyCard(package) + "[data-removed]";
    ASSERT_TRUE(page.waitFor(journeyBadgeIs(package, "Removed"), 120s)) << journeyCardError(page, package) << "\n"
                                                                        << page.text();
    EXPECT_EQ(page.evaluate("document.querySelectorAll(" + jsString(journeyCard(package)) + ").length"), 1);
    EXPECT_EQ(
        page.evaluate("document.querySelector(" + jsString(removedCard + " .notice.info .title") + ").textContent"),
        "Brindle Notes was removed; 121 files were kept");
    EXPECT_EQ(page.evaluate("[...document.querySelectorAll(" + jsString(removedCard + " li") +
                            ")].map((li) => li.textContent).slice(-2)"),
              json::array({(folder / more(18)).string(), "and 101 more"}));
    EXPECT_EQ(readFile(folder / odd), "my own notes, again");
    run.screenshot("journey-kept-files-removed-card");
    page.click(removedCard + " .dismiss");
    ASSERT_TRUE(page.waitFor("!document.querySelector(" + jsString(journeyCard(package)) + ")", 30s)) << page.text();
    run.quit();
}

// The core program asks the log service with a GET whether an automated log upload is wanted; the
// stand-in answers it like the upload itself, with the list of log kinds it wants (none).
TEST(EndToEndJourney, TheStandInAnswersTheAutomatedLogUploadQuestion) {
    JourneyRun run;
    run.startStandIn();
    httplib::Client http(run.origin());
    const auto answer = http.Get("/logs/automated");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    const json body = json::parse(answer->body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("log_types")) << answer->body;
    EXPECT_EQ(body["log_types"], json::array());
    run.stopStandIn();
}

// Browsers accept brotli, which the HTTP library would use at its slowest setting (about 90 ms for
// the page, on every load): the stand-in sends its page and its answers as they are.
TEST(EndToEndJourney, TheStandInAnswersABrowserUncompressed) {
    JourneyRun run;
    run.startStandIn();
    httplib::Client http(run.origin());
    http.set_decompress(false);
    const httplib::Headers browser = {{"Accept-Encoding", "gzip, deflate, br, zstd"}};
    const auto page = http.Get("/", browser);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_FALSE(page->has_header("Content-Encoding")) << page->get_header_value("Content-Encoding");
    EXPECT_NE(page->body.find("<script>"), std::string::npos);
    EXPECT_NE(page->body.find("</html>"), std::string::npos);
    const auto refused = http.Get("/api/session", browser);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_FALSE(refused->has_header("Content-Encoding")) << refused->get_header_value("Content-Encoding");
    EXPECT_TRUE(json::parse(refused->body, nullptr, false).contains("message")) << refused->body;
    run.stopStandIn();
}

// A file of a site folder may be empty (a style sheet not written yet): its answer is whole at
// once, and no server thread keeps asking for more of it.
TEST(EndToEndJourney, TheStandInAnswersAnEmptySiteFileAtOnce) {
    E2EHarness run;
    const fs::path site = run.dir() / "site";
    writeFile(site / "index.html", "<!doctype html><title>t</title><link rel=\"stylesheet\" href=\"/app.css\">");
    writeFile(site / "empty.css", "");
    writeFile(site / "app.css", "");
    auto& standIn = run.start("webstandin",
                              {run.program("bm-webstandin").string(), "--catalogue", (run.dir() / "catalogue").string(),
                               "--site", site.string(), "--port-file", (run.dir() / "port").string()});
    ASSERT_TRUE(waitFor([&] { return fs::exists(run.dir() / "port"); }, 30s)) << readFile(standIn.err);
    httplib::Client http("http://127.0.0.1:" + std::to_string(std::stoi(readFile(run.dir() / "port"))));
    // Only a fault reaches this: the answer takes milliseconds.
    http.set_read_timeout(30, 0);
    const httplib::Headers browser = {{"Accept-Encoding", "gzip, deflate, br, zstd"}};
    for (const std::string path : {"/empty.css", "/"}) {
        SCOPED_TRACE(path);
        const auto answer = http.Get(path, browser);
        ASSERT_TRUE(answer) << httplib::to_string(answer.error());
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->get_header_value("Content-Length"), std::to_string(answer->body.size()));
        EXPECT_EQ(answer->body.empty(), path != "/") << answer->body;
    }
    ::kill(standIn.pid, SIGTERM);
    EXPECT_EQ(run.waitExit(standIn, 60s), 0) << readFile(standIn.err);
}

// How many times the run's log files hold `text`.
std::size_t journeyLogCount(E2EHarness& run, const std::string& text) {
    std::size_t count = 0;
    for (const auto& file : run.logFiles()) {
        if (file.extension() != ".bwlog") continue;
        const std::string log = readFile(file);
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    }
    return count;
}

// The core program is held in its set-up by a deployment service that starts only when the test
// lets it: the window's program, started before the set-up, starts its browser meanwhile and
// waits. A core program that dies there takes the waiting program with it and nothing starts
// another; one that goes on is reached and its page shows.
TEST(EndToEndJourney, TheWindowStartsBeforeTheCoreProgramListensAndWaitsForIt) {
    JourneyRun run;
    run.startStandIn();
    E2EHarness& harness = run.harness();
    const fs::path gate = harness.dir() / "gate";
    const fs::path held = harness.dir() / "bin" / "held-deployment-service";
    // It goes with a core program that died first.
    writeFile(held, "#!/bin/sh\nwhile [ ! -e '" + gate.string() +
                        "' ]; do kill -0 $PPID 2>/dev/null || exit 1; sleep 0.02; done\nexec '" +
                        harness.program("BWDeployment2").string() + "' \"$@\"\n");
    fs::permissions(held, fs::perms::owner_all);
    registerDeploymentService(held);
    const std::string waiting = "is still starting; waiting for it.";
    const std::string browser = "[bmcef] Started the browser";
    const fs::path ui = harness.program("BrindleManagerUI");

    for (const bool dies : {true, false}) {
        SCOPED_TRACE(dies ? "the core program dies in its set-up" : "the set-up ends");
        const std::size_t round = dies ? 1 : 2;
        auto& core = run.startCore();
        ASSERT_TRUE(waitFor(
            [&] { return journeyLogCount(harness, waiting) >= round && journeyLogCount(harness, browser) >= round; },
            120s))
            << readFile(core.err);
        // Still held: the core program has not asked for its window yet.
        EXPECT_EQ(journeyLogCount(harness, "[TRAY] Activate UI on launch."), 0u);
        if (dies) {
            ASSERT_EQ(::kill(core.pid, SIGKILL), 0);
            EXPECT_TRUE(harness.waitExit(core, 30s).has_value());
            EXPECT_TRUE(waitFor([&] { return processesOfProgram(ui).empty(); }, 60s));
            EXPECT_EQ(
                journeyLogCount(harness, "The core program ended before it could be reached; this program ends too."),
                1u);
            EXPECT_THAT(processesOfProgram(harness.program("BrindleManager")), testing::IsEmpty());
            continue;
        }
        writeFile(gate, "");
        EXPECT_TRUE(run.waitPageEvent("signin-shown", 120s)) << readFile(core.err);
        EXPECT_EQ(journeyLogCount(harness, "Connected to the core program."), 1u);
        run.quit();
        EXPECT_TRUE(waitFor([&] { return processesOfProgram(ui).empty(); }, 60s));
    }
    run.stopStandIn();
}

TEST(EndToEndJourney, AKilledServiceRollsBackThenAPublishedFolderInstallsByteForByte) {
    JourneyRun run;
    // A large package: many files in nested folders.
    const fs::path large = makeTempDir("large");
    for (int i = 0; i < 900; ++i)
        writeFile(large / ("set" + std::to_string(i % 15)) / ("part" + std::to_string(i) + ".dat"),
                  std::string(512 + i % 97, static_cast<char>('a' + i % 26)));
    ASSERT_EQ(runTool({run.harness().program("bm-webstandin").string(), "add-revision", "--catalogue",
                       run.catalogue().string(), "--package", "brindle-large", "--from", large.string(),
                       "--install-folder", "Brindle Large", "--name", "Brindle Large"}),
              0);
    run.startStandIn();
    run.startCore();
    ASSERT_TRUE(run.waitPageEvent("signin-shown", 180s)) << readFile(run.core().err);
    auto& page = run.appPage();
    run.signIn(page);
    const fs::path target = run.pluginsFolder() / "Brindle Large";
    const Tree before = snapshot(run.pluginsFolder());

    // The deployment service dies while it writes the files: stopped at its first file, then killed.
    // It is found while it starts, so that nothing but a look at the folder lies between its first
    // file and its stop, however slow a search of the processes is under load.
    page.click(journeyCard("brindle-large", "[data-action=install]"));
    std::optional<int> service;
    ASSERT_TRUE(waitFor(
        [&] {
            if (service && ::kill(*service, 0) != 0) service.reset();
            if (!service) {
                for (const auto& entry : processesOfProgram(run.harness().program("BWDeployment2"))) service = entry;
                for (const auto& left : service ? std::vector<std::string>() : run.harness().leftovers())
                    if (left.find("/programs/BWDeployment2") != std::string::npos) service = std::stoi(left);
                if (!service) return false;
            }
            std::error_code ec;
            return fs::exists(target, ec) && ::kill(*service, SIGSTOP) == 0;
        },
        120s));
    std::size_t written = 0;
    for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it)
        written += it->is_regular_file() ? 1 : 0;
    EXPECT_LT(written, 900u) << "the service was stopped half-way";
    ASSERT_EQ(::kill(*service, SIGKILL), 0);

    // The page says what happened; the destination is as it was; the next install works.
    ASSERT_TRUE(
        page.waitFor("document.querySelector(" + jsString(journeyCard("brindle-large", ".notice.error")) + ")", 120s))
        << page.text();
    run.screenshot("journey-service-killed");
    const std::string failure = journeyCardError(page, "brindle-large");
    EXPECT_THAT(failure, testing::HasSubstr("Could not install Brindle Large"));
    EXPECT_THAT(failure, testing::Not(testing::HasSubstr("json.exception")));
    EXPECT_TRUE(waitFor([&] { return snapshot(run.pluginsFolder()) == before; }, 60s))
        << "left behind: " << (fs::exists(target) ? target.string() : "");
    page.click(journeyCard("brindle-large", "[data-action=install]"));
    ASSERT_TRUE(page.waitFor(journeyBadgeIs("brindle-large", "Installed r1"), 180s))
        << journeyCardError(page, "brindle-large");
    EXPECT_EQ(snapshot(target), snapshot(large));

    // A folder of the user's own, published from the page, then installed from the catalogue.
    const fs::path mine = makeTempDir("my tool");
    writeFile(mine / "My Tool.aip", std::string("\x7f"
                                                "BIN\0\x01\x02 tool",
                                                13));
    writeFile(mine / "Presets" / "Fine.json", "{\"stroke\": 0.25}\n");
    writeFile(mine / "Docs" / "read me.txt", "Made by hand.\n");
    page.click("#nav-publish");
    page.type("#publish-folder", mine.string());
    page.type("#publish-name", "My Tool");
    page.click("#publish");
    ASSERT_TRUE(page.waitFor("document.querySelector('.notice.ok')", 120s)) << page.text();
    EXPECT_THAT(page.text(), testing::HasSubstr("Published My Tool"));
    page.click("#nav-plugins");
    ASSERT_TRUE(page.waitFor("document.querySelector(" + jsString(journeyCard("user-my-tool")) + ")", 60s))
        << page.text();
    page.click(journeyCard("user-my-tool", "[data-action=install]"));
    ASSERT_TRUE(page.waitFor(journeyBadgeIs("user-my-tool", "Installed r1"), 120s))
        << journeyCardError(page, "user-my-tool");
    EXPECT_EQ(snapshot(run.pluginsFolder() / "My Tool"), snapshot(mine));

    run.quit();
}

// A recovery at start that outlasts the bounds of the page's first calls (a test hook holds it, as a
// large plug-in on a slow disk would): the page says that a recovery is under way, keeps its stored
// sign-in, and lists the plug-ins once the recovery ends, with no reload by hand.
TEST(EndToEndJourney, APageStartedDuringALongRecoveryListsThePluginsOnceItEnds) {
    JourneyRun run;
    run.startStandIn();
    run.startCore();
    ASSERT_TRUE(run.waitPageEvent("signin-shown", 180s)) << readFile(run.core().err);
    run.signIn(run.appPage());
    run.quit();

    // Past the longest bound of the calls made before the list (30 s), counted from the core's start.
    run.startCore(true, {{"BM_TEST_RECOVERY_SECONDS", "60"}});
    auto& page = run.appPage();
    const std::string status = "((document.getElementById('recovery-status') || {}).textContent || '')";
    ASSERT_TRUE(page.waitFor(status + ".includes('recovery under way')", 120s)) << page.text();
    std::this_thread::sleep_for(2s);  // for the picture only: the window shows what the page drew
    run.screenshot("journey-recovery-under-way");
    // Said for as long as the recovery lasts.
    const auto recoveryEnded = [&] {
        for (const fs::path& file : run.harness().logFiles())
            if (readFile(file).find("The held recovery ends.") != std::string::npos) return true;
        return false;
    };
    while (!recoveryEnded()) {
        ASSERT_TRUE(page.evaluate(status + ".includes('recovery under way')") == true || recoveryEnded())
            << page.text();
        std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE(
        page.waitFor("!!document.querySelector('#hostbar .hostchip.active') && !!document.querySelector("
                     "'#cards') && " +
                         status + " === ''",
                     240s))
        << page.text();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(page.evaluate("document.querySelectorAll('.notice.error').length"), 0) << page.text();
    EXPECT_THAT(page.text(), testing::Not(testing::HasSubstr("Try again in a moment")));
    EXPECT_EQ(page.evaluate("!!document.querySelector('#signin-form')"), false);
    run.screenshot("journey-recovery-done");
    run.quit();
}

// A program that stops answering while the page waits for its recovery (it hangs, or is stopped):
// the page stops saying that a recovery is under way and goes on, rather than say it for ever.
TEST(EndToEndJourney, APageWaitingForARecoveryGivesUpOnAProgramThatNoLongerAnswers) {
    JourneyRun run;
    run.startStandIn();
    run.startCore();
    ASSERT_TRUE(run.waitPageEvent("signin-shown", 180s)) << readFile(run.core().err);
    run.signIn(run.appPage());
    run.quit();

    auto& core = run.startCore(true, {{"BM_TEST_RECOVERY_SECONDS", "600"}});
    auto& page = run.appPage();
    const std::string status = "((document.getElementById('recovery-status') || {}).textContent || '')";
    ASSERT_TRUE(page.waitFor(status + ".includes('recovery under way')", 120s)) << page.text();
    ASSERT_EQ(::kill(core.pid, SIGSTOP), 0);
    // Given up: an error on the page in place of the recovery's words.
    const bool wentOn = page.waitFor(
        status +
            " === '' && !!document.querySelector('.notice.error') && document.body.innerText.includes('No answer')",
        150s);
    ::kill(core.pid, SIGCONT);
    EXPECT_TRUE(wentOn) << page.text();
}

// "Open folder" of a host: a file manager that fails or is missing is told on the page, in view;
// one that opens the folder takes the notice away. The core program runs with no system folder on
// its PATH, so that the run's stand-in is the only file manager there is (or none).
TEST(EndToEndJourney, OpenFolderTellsThePageWhenNoFileManagerOpensIt) {
    JourneyRun run;
    run.startStandIn();
    run.startCore(false);
    ASSERT_TRUE(run.waitPageEvent("signin-shown", 180s)) << readFile(run.core().err);
    auto& page = run.appPage();
    run.signIn(page);
    page.click("#nav-hosts");
    const std::string open = "#host-table tbody tr button";
    ASSERT_TRUE(page.waitFor("!!document.querySelector(" + jsString(open) + ")", 60s)) << page.text();

    const fs::path opener = run.harness().dir() / "bin" / "xdg-open";
    const fs::path asked = run.harness().dir() / "xdg-open.log";
    const std::string notice =
        "[...document.querySelectorAll('#content .notice.error')]"
        ".find((n) => n.querySelector('.title').textContent === 'Could not open the plug-ins folder')";
    // In the window's view: inside the page's visible area, not scrolled away.
    const std::string noticeInView = "(() => { const n = " + notice +
                                     "; if (!n) return false; const r = n.getBoundingClientRect();"
                                     " return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight; })()";
    // An opener still running after a few seconds is said to be opening the folder.
    const std::string opening =
        "[...document.querySelectorAll('#content .notice.info')]"
        ".find((n) => n.querySelector('.title').textContent === 'Opening the plug-ins folder')";
    struct Case {
        const char* name;
        std::optional<std::string> script;  // none: no file manager at all
        bool told;
        bool slow = false;  // the page says the folder is being opened first
    };
    const std::string records = "echo \"$@\" >> '" + asked.string() + "'\n";
    const fs::path hung = run.harness().dir() / "xdg-open.pid";
    const fs::path gate = run.harness().dir() / "xdg-open.gate";
    const Case cases[] = {
        {"a file manager that fails", "#!/bin/sh\n" + records + "exit 4\n", true},
        {"no file manager", std::nullopt, true},
        // It fails once the page said it is opening the folder (the gate), seconds later.
        {"a file manager that fails late",
         "#!/bin/sh\n" + records + "while [ ! -e '" + gate.string() + "' ]; do /bin/sleep 0.2; done\nexit 4\n", true,
         true},
        {"a file manager that opens it", "#!/bin/sh\n" + records, false},
        {"a file manager that hangs",
         "#!/bin/sh\n" + records + "echo $$ > '" + hung.string() + "'\nexec /bin/sleep 600\n", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(opener);
        if (c.script) {
            writeFile(opener, *c.script);
            fs::permissions(opener, fs::perms::owner_all);
        }
        // A notice still shown would pass for a new one: it is dismissed as a person would.
        if (c.told && page.evaluate("!!(" + notice + ")") == true) {
            page.click("#content .notice.error .dismiss");
            ASSERT_TRUE(page.waitFor("!(" + notice + ")", 30s)) << page.text();
        }
        const std::string before = fs::exists(asked) ? readFile(asked) : "";
        page.click(open);
        if (c.script) {
            // The folder was handed to the file manager, as its address.
            ASSERT_TRUE(waitFor([&] { return fs::exists(asked) && readFile(asked).size() > before.size(); }, 60s));
            EXPECT_THAT(readFile(asked).substr(before.size()), testing::StartsWith("file:///"));
        }
        if (c.slow) {
            ASSERT_TRUE(page.waitFor("!!(" + opening + ")", 60s)) << page.text();
            EXPECT_THAT(page.evaluate(opening + ".textContent").get<std::string>(),
                        testing::HasSubstr(run.pluginsFolder().string()));
            if (c.told) run.screenshot("journey-open-folder-opening");
            writeFile(gate, "");
        }
        if (c.told) {
            ASSERT_TRUE(page.waitFor(noticeInView, 60s)) << page.text();
            const std::string text = page.evaluate(notice + ".textContent").get<std::string>();
            EXPECT_THAT(text, testing::HasSubstr(run.pluginsFolder().string())) << text;
            if (c.script) EXPECT_THAT(text, testing::HasSubstr("xdg-open ended with code 4")) << text;
            EXPECT_FALSE(page.evaluate("!!(" + opening + ")") == true) << page.text();
            run.screenshot(std::string("journey-open-folder-") + (c.script ? "fails" : "missing"));
        } else {
            // The one the case before left goes.
            EXPECT_TRUE(page.waitFor("!(" + notice + ")", 60s)) << page.text();
        }
        if (c.slow) run.screenshot(std::string("journey-open-folder-") + (c.told ? "fails-late" : "hangs"));
        fs::remove(gate);
    }
    // The hanging opener is not left behind.
    std::ifstream hungPid(hung);
    if (int pid = 0; hungPid >> pid && pid > 0) ::kill(pid, SIGKILL);
    run.quit();
}

TEST(EndToEndJourney, ABrokenServiceGivesReadableErrorsInBoundedTime) {
    JourneyRun run;
    run.startStandIn();
    run.startCore();
    ASSERT_TRUE(run.waitPageEvent("signin-shown", 180s)) << readFile(run.core().err);
    auto& page = run.appPage();
    run.signIn(page);
    ASSERT_TRUE(page.waitFor("document.querySelector('#cards')", 60s)) << page.text();

    struct Row {
        std::string mode;
        std::string expected;
        std::chrono::seconds within;
    };
    const Row rows[] = {
        {"500", "The Brindle service answered with an error (500", 20s},
        {"garbage", "The Brindle service sent an answer that cannot be read.", 20s},
        {"stall", "No answer within 15 seconds from the Brindle service.", 25s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        writeFile(run.faults(), json{{"mode", row.mode}, {"seconds", 30}}.dump());
        const auto started = Clock::now();
        page.click("#refresh");
        // The view says it is waiting for an answer while the answer is stalled, and no longer once
        // every answer is in.
        if (row.mode == "stall")
            EXPECT_EQ(page.evaluate("document.getElementById('content').getAttribute('aria-busy')"), "true");
        ASSERT_TRUE(page.waitFor("document.querySelector('#catalogue-error')", row.within + 5s)) << page.text();
        EXPECT_TRUE(page.waitFor(journeyPageIdle, 30s));
        EXPECT_LT(Clock::now() - started, row.within);
        const std::string text = page.text();
        EXPECT_THAT(text, testing::HasSubstr("Could not load the catalogue"));
        EXPECT_THAT(text, testing::HasSubstr(row.expected));
        EXPECT_THAT(text, testing::Not(testing::HasSubstr("json.exception")));
        fs::remove(run.faults());
        page.click("#refresh");
        ASSERT_TRUE(
            page.waitFor("document.querySelector('#cards') && !document.querySelector('#catalogue-error')", 60s))
            << page.text();
    }

    // The program's own requests fail too: an install while the package service answers 500.
    writeFile(run.faults(), json{{"mode", "500"}}.dump());
    page.click(journeyCard("brindle-swatches", "[data-action=install]"));
    ASSERT_TRUE(
        page.waitFor("document.querySelector(" + jsString(journeyCard("brindle-swatches", ".notice.error")) + ")", 60s))
        << page.text();
    const std::string failure = journeyCardError(page, "brindle-swatches");
    EXPECT_THAT(failure, testing::HasSubstr("Could not install Brindle Swatches"));
    EXPECT_THAT(failure, testing::HasSubstr("cause: The Brindle service answered with an error (500"));
    // A failed install keeps the revision picked in the card's list, and the card's facts are that
    // revision's.
    const std::string sampleList = journeyCard("brindle-sample", "select.revision");
    ASSERT_TRUE(page.waitFor(journeyPageIdle, 60s)) << page.text();
    page.evaluate("document.querySelector(" + jsString(sampleList) + ").focus()");
    page.press("ArrowDown");
    ASSERT_EQ(page.evaluate("document.querySelector(" + jsString(sampleList) + ").value"), "r1");
    page.click(journeyCard("brindle-sample", "[data-action=install]"));
    ASSERT_TRUE(
        page.waitFor("document.querySelector(" + jsString(journeyCard("brindle-sample", ".notice.error")) + ")", 60s))
        << page.text();
    EXPECT_EQ(page.evaluate("document.querySelector(" + jsString(sampleList) + ").value"), "r1");
    EXPECT_THAT(
        page.evaluate("document.querySelector(" + jsString(journeyCard("brindle-sample", ".facts")) + ").textContent")
            .get<std::string>(),
        testing::HasSubstr(journeyFileCount(kJourneySamples / "brindle-sample" / "r1")));
    fs::remove(run.faults());
    // Installed while the service works, for the step below.
    page.click(journeyCard("brindle-swatches", "[data-action=install]"));
    ASSERT_TRUE(page.waitFor(journeyBadgeIs("brindle-swatches", "Installed r1"), 120s))
        << journeyCardError(page, "brindle-swatches") << "\n"
        << page.text();

    // The port closed: the page says the service cannot be reached, and what is installed stays
    // in view and can still be removed.
    run.stopStandIn();
    page.click("#refresh");
    ASSERT_TRUE(page.waitFor("document.querySelector('#catalogue-error')", 30s)) << page.text();
    EXPECT_THAT(page.text(), testing::HasSubstr("The Brindle service cannot be reached."));
    const std::string installedOnly = journeyCard("brindle-swatches") + "[data-installed-only]";
    ASSERT_TRUE(page.waitFor("document.querySelector(" + jsString(installedOnly + " [data-action=remove]") + ")", 30s))
        << page.text();
    EXPECT_THAT(page.text(), testing::HasSubstr("Installed r1"));
    page.click(installedOnly + " [data-action=remove]");
    ASSERT_TRUE(page.waitFor("!document.querySelector(" + jsString(journeyCard("brindle-swatches")) + ")", 120s))
        << journeyCardError(page, "brindle-swatches") << "\n"
        << page.text();

    // Started again while the service is gone, with the sign-in it stored: the loading page does
    // not wait for ever; the connection-error page comes, with the failure's text.
    run.quit();
    const auto started = Clock::now();
    run.startCore();
    auto& offline = run.page([](const std::string& url) { return url == "https://local/no-connection.html"; }, 90s);
    ASSERT_TRUE(offline.waitFor("document.body && document.body.innerText.includes('Connection error')", 30s))
        << offline.text();
    EXPECT_LT(Clock::now() - started, 60s);
    run.quit();
}

}  // namespace
}  // namespace bw::test
