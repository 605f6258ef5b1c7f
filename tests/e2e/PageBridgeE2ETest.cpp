// The whole system in the test's sandbox, as a user would run it, on an X server of the test's
// own: the stand-in web program serves the bridge test page as the web application; the real
// BrindleManager opens the real BrindleManagerUI, whose headless Chromium runs bm_cef_helper; the
// page runs its scenarios on WebInterfaceMain and WebInterfaceUI against the real programs, a
// plug-in in a child process and the scripted file dialog, and posts its results. Then Quit from
// the tray menu ends everything with 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "E2EHarness.h"
#include "bmcore/config/Configuration.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"
#include "uvcomms/PipeNames.h"
#include "uvcomms/Piper.h"
#include "uvcomms/frames/FrameReader.h"
#include "uvcomms/frames/Requests.h"

namespace bw::test {
namespace {

namespace fs = std::filesystem;
namespace uc = bm::uvcomms;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The user-interface program's plug-in pipe.
const char* const kE2EPluginPrefix = "com.bw.core";
const char* const kE2EPluginSocket = "ui.socket";

// A plug-in of a host application, in a child process: connects to the user-interface program's
// plug-in pipe as soon as it listens (it listens only once the page is up), sends its one
// message, and writes the first frame it gets to <folder>/received. Exit codes: 0 done, 4 never
// connected, 5 the send failed, 6 nothing came.
struct E2EPlugin final : uc::PiperDelegate {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> frames;

    void onConnected(std::uint64_t, std::uint64_t) override {}
    void onMessage(std::uint64_t, uc::FrameReader& reader) override {
        auto [payload, state] = reader.takeMessage();
        if (state != uc::FrameReader::kWhole) return;
        std::lock_guard lock(mutex);
        frames.push_back(std::move(payload));
        changed.notify_all();
    }
    void onDisconnected(std::uint64_t, std::error_code) override {}
};

BM_TEST_CHILD(e2e_plugin) {
    const fs::path folder = args.at(0);
    const std::string payload = args.at(1);
    E2EPlugin plugin;
    uc::Piper piper(&plugin);
    const std::string pipe = uc::makePipeName(kE2EPluginPrefix, kE2EPluginSocket);
    std::uint64_t id = 0;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (id == 0) {
        std::promise<std::pair<std::uint64_t, std::error_code>> promise;
        auto result = promise.get_future();
        piper.post(std::make_unique<uc::dt::ConnectRequestImpl>(pipe, uc::dt::promisingCallback(std::move(promise))));
        if (result.wait_for(30s) == std::future_status::ready) {
            const auto [connection, error] = result.get();
            if (!error) {
                id = connection;
                break;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) return 4;
        std::this_thread::sleep_for(100ms);
    }
    writeFile(folder / "connected", "");
    std::promise<std::error_code> sent;
    auto written = sent.get_future();
    piper.post(
        std::make_unique<uc::dt::WriteRequestImpl>(id, payload, [&sent](std::error_code e) { sent.set_value(e); }));
    if (written.wait_for(30s) != std::future_status::ready || written.get()) return 5;
    std::unique_lock lock(plugin.mutex);
    if (!plugin.changed.wait_for(lock, 240s, [&] { return !plugin.frames.empty(); })) return 6;
    writeFile(folder / "received", plugin.frames.front());
    return 0;
}

// bmtray's answer, null when it could not reach the program.
json e2eBmtray(const std::vector<std::string>& args) {
    std::vector<std::string> argv{BM_E2E_BMTRAY_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int code = runTool(argv, &out);
    if (code == 2 || out.empty()) return nullptr;
    return json::parse(out, nullptr, false);
}

// A line of the core program's log files that holds `text`.
bool e2eCoreLogHas(const std::vector<fs::path>& files, const std::string& text) {
    for (const auto& file : files) {
        if (file.extension() != ".bwlog") continue;
        if (readFile(file).find(text) != std::string::npos) return true;
    }
    return false;
}

// The end of a file, for a failure message.
std::string e2eTail(const fs::path& file, std::size_t bytes = 6000) {
    const std::string text = readFile(file);
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

// How far a run came that posted no summary: which road of the page's start was taken.
std::string e2eHowFar(const fs::path& dir) {
    bool pageAsked = false;
    for (const auto& request : readJsonLines(dir / "requests.jsonl"))
        pageAsked = pageAsked || (request["method"] == "GET" && request["path"] == "/");
    if (!pageAsked)
        return "The test page was never asked for: the loading page did not hand over to the web application "
               "(cppAuthenticated and getAppURL on the core program's bridge).";
    std::string text = "The test page was loaded but posted no summary. Its posts:";
    for (const auto& line : readJsonLines(dir / "results.jsonl")) text += "\n  " + line.dump();
    return text;
}

// Standard Base64 read up to its first byte outside the alphabet, as a program would take a
// configuration given on its command line.
std::string e2eFromBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const auto value = alphabet.find(c);
        if (value == std::string::npos) break;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// Where a secret shows in what every local user can read of the running processes of the run:
// their command lines (also an argument's value read as Base64) and their environments.
std::vector<std::string> e2eSecretsInProcesses(const std::vector<std::string>& processes,
                                               const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    for (const auto& process : processes) {
        const std::string pid = process.substr(0, process.find(' '));
        for (const char* file : {"cmdline", "environ"}) {
            std::ifstream in("/proc/" + pid + "/" + file, std::ios::binary);
            for (std::string item; std::getline(in, item, '\0');) {
                const std::string decoded = e2eFromBase64(item.substr(item.find('=') + 1));
                for (const auto& secret : secrets)
                    if (item.find(secret) != std::string::npos || decoded.find(secret) != std::string::npos)
                        found.push_back(process + " " + file + ": " + item.substr(0, 60));
            }
        }
    }
    return found;
}

TEST(EndToEnd, ThePageReachesBothProgramsAndQuitEndsEverything) {
    XvfbServer xvfb;
    E2EHarness run;
    const auto config = bm::Configuration::createDefault();

    // What the page is to find, and the scripted dialog's one answer.
    const fs::path picked = makeTempDir("picked folder");
    const fs::path start = makeTempDir("start");
    const json pluginMessage = {{"header", {{"recipient", "ui"}}},
                                {"body",
                                 {{"source", "e2e-plugin"},
                                  {"target", "page"},
                                  {"command", json::array({{{"name", "hello"}, {"text", "grüße"}}})}}}};
    const json pageMessage = {{"header", {{"recipient", "e2e-plugin"}}},
                              {"body", {{"command", json::array({{{"name", "pong"}, {"text", "ünïcode"}}})}}}};
    const std::string cookieName = "remember_web_e2e";
    const std::string cookieValue = "c00kie-s3cret-e2e-7f41a9";
    const fs::path app = run.dir() / "app";
    fs::create_directories(app);
    fs::copy_file(BM_E2E_PAGE, app / "index.html");
    writeFile(app / "expected.json", json{{"version", config->getString("application.version")},
                                          {"platformName", "Linux"},
                                          {"pollingInterval", 100000},
                                          {"dialogStart", start.string()},
                                          {"dialogPath", picked.string()},
                                          {"pluginMessage", pluginMessage},
                                          {"pageMessage", pageMessage},
                                          {"cookieName", cookieName}}
                                         .dump());
    writeFile(fs::path(std::getenv("HOME")) / "file-dialog-standin.json",
              json{{"answers", json::array({{{"paths", json::array({picked.string()})}}})}}.dump());
    // Nothing of the run may reach a real browser.
    fs::create_directories(run.dir() / "bin");
    writeFile(run.dir() / "bin" / "xdg-open",
              "#!/bin/sh\necho \"$@\" >> '" + (run.dir() / "xdg-open.log").string() + "'\n");
    fs::permissions(run.dir() / "bin" / "xdg-open", fs::perms::owner_all);

    const fs::path results = run.dir() / "results.jsonl";
    auto& web =
        run.start("webstandin", {run.program("bm-webstandin").string(), "--port-file", (run.dir() / "port").string(),
                                 "--log", (run.dir() / "requests.jsonl").string(), "--app-folder", app.string(),
                                 "--results", results.string(), "--cookie", cookieName + "=" + cookieValue});
    ASSERT_TRUE(waitFor([&] { return fs::exists(run.dir() / "port"); }, 30s)) << readFile(web.err);
    const std::string origin = "http://127.0.0.1:" + std::to_string(std::stoi(readFile(run.dir() / "port")));

    const fs::path pluginDir = makeTempDir("plugin");
    auto& plugin = run.start(
        "plugin", {selfExe().string(), "--bm-test-child=e2e_plugin", pluginDir.string(), pluginMessage.dump()});
    const char* path = std::getenv("PATH");
    auto& core = run.start("core", {run.program("BrindleManager").string()},
                           {{"DISPLAY", xvfb.display()},
                            {"BM_BROWSER_HEADLESS", "1"},
                            {"BM_SERVER_ORIGIN", origin},
                            {"BM_FILE_DIALOG_PATH", run.program("bm-file-dialog-standin").string()},
                            {"PATH", (run.dir() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});

    // The page's own verdict, then each scenario.
    const auto summary = waitForJsonLine(
        results, [](const json& line) { return line.value("event", "") == "summary"; }, 200s);
    ASSERT_TRUE(summary) << e2eHowFar(run.dir()) << "\nthe core program's last output:\n" << e2eTail(core.err);
    std::vector<std::string> scenarios;
    for (const auto& line : readJsonLines(results))
        if (line.value("event", "") == "scenario")
            scenarios.push_back(line["name"].get<std::string>() + ": " +
                                (line["ok"].get<bool>() ? "ok" : line.value("error", "?")));
    EXPECT_THAT(scenarios, testing::ElementsAre("cookie arrived: ok", "main: getAppVersionInfo: ok",
                                                "main: getPlatform: ok", "main: getServerPollingInterval: ok",
                                                "ui: sampleMethod: ok", "ui: showDirectoryPicker: ok",
                                                "ui: uiMessageReceived: ok", "ui: sendMessage: ok"));
    EXPECT_EQ((*summary)["text"], "8 passed, 0 failed") << summary->dump();

    // No process of the system shows another local user the secure store's entropy or the cookie
    // (the stand-in web program, the test's own, is given the cookie to set).
    auto running = run.leftovers();
    std::erase_if(running, [](const std::string& p) { return p.find("/programs/bm-webstandin") != p.npos; });
    const auto ui = std::find_if(running.begin(), running.end(),
                                 [](const std::string& p) { return p.find("/programs/BrindleManagerUI") != p.npos; });
    ASSERT_NE(ui, running.end()) << testing::PrintToString(running);
    EXPECT_THAT(e2eSecretsInProcesses(running, {config->getString("securestore.entropy"), cookieValue}),
                testing::IsEmpty());

    // The dialog ran once, as a folder picker over the window, starting in the page's folder.
    const auto dialogRuns = readJsonLines(fs::path(std::getenv("HOME")) / "file-dialog-standin.log");
    ASSERT_EQ(dialogRuns.size(), 1u);
    EXPECT_EQ(dialogRuns[0]["options"]["mode"], "directory");
    EXPECT_EQ(dialogRuns[0]["options"]["start"], start.string());
    EXPECT_NE(dialogRuns[0]["options"].value("parent", "0"), "0") << dialogRuns[0].dump();

    // The plug-in got the page's message, framed, as compact JSON.
    EXPECT_EQ(run.waitExit(plugin, 30s), 0) << readFile(plugin.err);
    EXPECT_EQ(json::parse(readFile(pluginDir / "received"), nullptr, false), pageMessage);

    // Quit from the tray menu: the core program asks the UI to exit and waits for it.
    ASSERT_EQ(e2eBmtray({"contextmenu", "10", "20"})["ok"], true);
    ASSERT_TRUE(waitFor([&] { return e2eBmtray({"state"})["menu"].is_object(); }, 30s));
    ASSERT_EQ(e2eBmtray({"choose", "2"})["ok"], true);
    EXPECT_EQ(run.waitExit(core, 90s), 0) << readFile(core.err);
    ::kill(web.pid, SIGTERM);
    EXPECT_EQ(run.waitExit(web, 30s), 0) << readFile(web.err);

    const auto logs = run.logFiles();
    EXPECT_TRUE(e2eCoreLogHas(logs, ") ended with 0"));
    // Nothing of the run is left but the deployment service, which ends after its own cool-down.
    std::vector<std::string> left;
    for (const auto& entry : run.leftovers())
        if (entry.find("/programs/BWDeployment2") == std::string::npos) left.push_back(entry);
    EXPECT_THAT(left, testing::IsEmpty());
    // No log holds the cookie's value.
    for (const auto& file : logs) EXPECT_EQ(readFile(file).find(cookieValue), std::string::npos) << file;
    EXPECT_FALSE(fs::exists(run.dir() / "xdg-open.log"));
}

TEST(EndToEnd, TheScriptedDialogAnswersInTurnAndLogsItsCommandLine) {
    const fs::path dir = makeTempDir("dialog");
    const fs::path script = dir / "script.json";
    const fs::path log = dir / "log.jsonl";
    writeFile(script, json{{"answers", json::array({{{"paths", json::array({"/a/one", "/b/twö"})}},
                                                    {{"output", "not json"}, {"exit", 3}, {"stderr", "broken"}}})}}
                          .dump());
    const std::map<std::string, std::optional<std::string>> env = {{"BM_FILE_DIALOG_SCRIPT", script.string()},
                                                                   {"BM_FILE_DIALOG_LOG", log.string()}};
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const Row rows[] = {
        {{"--mode=open", "--multiple", "--mixed", "--title=Pick", "--start=/s", "--parent=77",
          "--filter=Text|*.txt;*.md", "--filter=All|*", "--bogus"},
         0,
         "[\"/a/one\",\"/b/twö\"]\n",
         ""},
        {{"--mode=save", "--name=x.txt"}, 3, "not json", "broken\n"},
        {{"--mode=directory"}, 0, "[]\n", ""},  // the script is used up: a cancel
    };
    E2EHarness run;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(n);
        std::vector<std::string> argv{run.program("bm-file-dialog-standin").string()};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        auto& dialog = run.start("dialog" + std::to_string(n++), argv, env);
        EXPECT_EQ(run.waitExit(dialog, 30s), row.code);
        EXPECT_EQ(readFile(dialog.out), row.out);
        EXPECT_EQ(readFile(dialog.err), row.err);
    }
    const auto runs = readJsonLines(log);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0]["options"], (json{{"mode", "open"},
                                        {"multiple", true},
                                        {"mixed", true},
                                        {"title", "Pick"},
                                        {"start", "/s"},
                                        {"parent", "77"},
                                        {"filters", {"Text|*.txt;*.md", "All|*"}},
                                        {"unknown", {"--bogus"}}}));
    EXPECT_EQ(runs[1]["options"]["name"], "x.txt");
    EXPECT_EQ(runs[2]["options"]["mode"], "directory");
}

}  // namespace
}  // namespace bw::test
