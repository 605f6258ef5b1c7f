// The real BrindleManager program in the test's sandbox: the deployment service registered as the
// user's local server, the stand-in web program on loopback, a recording xdg-open first on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BridgeTestClient.h"
#include "BrindleManagerNext/BrindleManager/BmEntryPoint.h"
#include "BrindleManagerNext/BrindleManager/TrayAgentAppWin.h"
#include "CoreAppFixture.h"  // what the host install starts from
#include "RealDeploymentService.h"
#include "StandinUi.h"
#include "TrayAgentHarness.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/MtDispatch.h"
#include "bmcore/sysinfo/VersionBlock.h"
#include "bmcore/update/ClientUpdater.h"
#include "host/HostInstallFixture.h"
#include "platform/Process.h"
#include "platform/TrayShell.h"
#include "support/HttpTestServer.h"
#include "support/SessionBus.h"
#include "support/TestKey.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

extern char** environ;

namespace bw::bm {
namespace {

namespace fs = std::filesystem;

// A started program with its output in files. One that was never waited for is killed when this
// goes, so that a failed assertion leaves no program running.
struct TrayTestProcess {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
    std::optional<int> code;

    TrayTestProcess() = default;
    TrayTestProcess(TrayTestProcess&& other) noexcept
            : pid(std::exchange(other.pid, -1)),
              out(std::move(other.out)),
              err(std::move(other.err)),
              code(other.code) {}
    TrayTestProcess& operator=(TrayTestProcess&& other) noexcept {
        if (this != &other) {
            end();
            pid = std::exchange(other.pid, -1);
            out = std::move(other.out);
            err = std::move(other.err);
            code = other.code;
        }
        return *this;
    }
    ~TrayTestProcess() { end(); }

    void end() noexcept {
        if (pid <= 0 || code) return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        code = -1;
    }
    int wait() {
        if (!code) code = test::waitChild(test::ChildProcess{pid});
        return *code;
    }
    // Whether the program ends within `timeout` (its code is then in `code`).
    bool endsWithin(std::chrono::milliseconds timeout) {
        return code || test::waitFor(
                           [&] {
                               int status = 0;
                               if (::waitpid(pid, &status, WNOHANG) != pid) return false;
                               code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                               return true;
                           },
                           timeout);
    }
    std::string stdoutText() const { return test::readFile(out); }
    std::string stderrText() const { return test::readFile(err); }
};

TrayTestProcess trayTestSpawn(const std::vector<std::string>& args, const fs::path& outputBase,
                              const std::vector<std::string>& extraEnv) {
    TrayTestProcess process;
    process.out = outputBase.string() + ".out";
    process.err = outputBase.string() + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, process.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, process.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& extra : extraEnv)
            replaced = replaced || entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&process.pid, args.at(0).c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args.at(0));
    return process;
}

std::size_t trayTestEntriesOf(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

// The sandbox around the program.
class TrayProgramSandbox {
public:
    // The program runs from a folder of its own, with the stand-in user-interface program beside
    // it unless `withStandinUi` is false.
    // `standInArgs` go to the stand-in web program after its own.
    explicit TrayProgramSandbox(bool withStandinUi = true, const std::vector<std::string>& standInArgs = {})
            : program_(test::placeWithStandinUi(BM_TRAY_AGENT_PROGRAM, dir_ / "programs", withStandinUi)) {
        test::registerRealDeploymentService();
        fs::create_directories(dir_ / "bin");
        test::writeFile(dir_ / "bin" / "xdg-open",
                        "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "xdg-open.log").string() + "'\n");
        fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
        std::vector<std::string> standIn{BM_WEBSTANDIN_PROGRAM,
                                         "--open-in-browser",
                                         "1",
                                         "--port-file",
                                         (dir_ / "port").string(),
                                         "--log",
                                         (dir_ / "requests.jsonl").string()};
        standIn.insert(standIn.end(), standInArgs.begin(), standInArgs.end());
        standIn_ = trayTestSpawn(standIn, dir_ / "standin", {});
        if (!test::waitFor([&] { return fs::exists(dir_ / "port"); }))
            throw std::runtime_error("the stand-in web program did not start");
        origin_ = "http://127.0.0.1:" + std::to_string(std::stoi(test::readFile(dir_ / "port")));
    }
    ~TrayProgramSandbox() {
        ::kill(standIn_.pid, SIGTERM);
        standIn_.wait();
    }

    TrayTestProcess start(const std::vector<std::string>& args, const std::string& name,
                          std::vector<std::string> extraEnv = {}) const {
        std::vector<std::string> argv{program_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const char* path = std::getenv("PATH");
        extraEnv.push_back("PATH=" + (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        extraEnv.push_back("BM_SERVER_ORIGIN=" + origin_);
        return trayTestSpawn(argv, dir_ / name, extraEnv);
    }

    // bmtray's answer as JSON; null when it could not reach the program.
    nlohmann::json bmtray(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{BM_BMTRAY_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        const int code = test::runTool(argv, &out);
        if (code == 2 || out.empty()) return nullptr;
        return nlohmann::json::parse(out, nullptr, false);
    }
    bool waitForIcon(int icon, const std::string& tip) const {
        return test::waitFor([&] {
            const auto state = bmtray({"state"});
            return state.is_object() && state["icon"].is_object() && state["icon"]["icon"] == icon &&
                   state["icon"]["tip"] == tip;
        });
    }
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> all;
        std::ifstream in(dir_ / "requests.jsonl");
        for (std::string line; std::getline(in, line);) all.push_back(nlohmann::json::parse(line));
        return all;
    }
    bool xdgOpenUsed() const { return fs::exists(dir_ / "xdg-open.log"); }
    std::string xdgOpenLog() const { return test::readFile(dir_ / "xdg-open.log"); }
    const fs::path& dir() const { return dir_; }
    const std::string& origin() const { return origin_; }

private:
    fs::path dir_ = test::makeTempDir("tray-program");
    fs::path program_;
    TrayTestProcess standIn_;
    std::string origin_;
};

TEST(TrayProgram, SecondStartActivatesTheFirstAndTheMenuQuits) {
    TrayProgramSandbox sandbox;
    auto first = sandbox.start({"--autostart"}, "first");
    ASSERT_TRUE(sandbox.waitForIcon(112, "Brindle Manager - Logged out")) << first.stderrText();

    auto second = sandbox.start({}, "second");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(test::waitFor([&] {
        return first.stderrText().find(
                   "A second instance of Brindle manager was launched; activating this one instead") !=
               std::string::npos;
    }));

    ASSERT_EQ(sandbox.bmtray({"contextmenu", "10", "20"})["ok"], true);
    nlohmann::json menu;
    ASSERT_TRUE(test::waitFor([&] {
        menu = sandbox.bmtray({"state"})["menu"];
        return menu.is_object();
    }));
    std::vector<std::string> items;
    for (const auto& item : menu["items"])
        items.push_back(item["separator"].get<bool>()
                            ? "-"
                            : item["text"].get<std::string>() + "|" + std::to_string(item["id"].get<int>()) +
                                  (item["default"].get<bool>() ? "|default" : "") +
                                  (item["checked"].get<bool>() ? "|checked" : ""));
    EXPECT_THAT(items, testing::ElementsAre("&Open|1|default", "Open in &Browser|4|checked", "-", "&Quit|2"));

    ASSERT_EQ(sandbox.bmtray({"choose", "2"})["ok"], true);
    EXPECT_EQ(first.wait(), 0) << first.stderrText();
    const auto config = Configuration::createDefault();
    EXPECT_TRUE(fs::exists(config->getPath("application.local-app-folder") / "tray.config"));
    EXPECT_FALSE(sandbox.xdgOpenUsed());
    bool asked = false;
    for (const auto& r : sandbox.requests()) asked = asked || r["path"] == "/api/user/open-in-browser";
    EXPECT_TRUE(asked);
}

TEST(TrayProgram, HelpPrintsTheUsageAndStartsNothing) {
    const auto config = Configuration::createDefault();
    for (const std::string word : {"--help", "-h"}) {
        SCOPED_TRACE(word);
        TrayProgramSandbox sandbox;
        const auto sessions = trayTestEntriesOf(config->getPath("log.group-folder"));
        auto program = sandbox.start({word, "--autostart"}, word);
        EXPECT_EQ(program.wait(), 0) << program.stderrText();
        const std::string out = program.stdoutText();
        EXPECT_EQ(out.rfind("Usage: BrindleManager", 0), 0u) << out;
        for (const char* option : {"Allowed options", "--autostart", "--loglevel", "--page", "--args",
                                   "--set-aside-damaged-database", "Accepted for compatibility; has no effect"})
            EXPECT_THAT(out, testing::HasSubstr(option));
        // Said once, beside the options, and not contradicted.
        EXPECT_THAT(out, testing::Not(testing::HasSubstr("navigat"))) << out;
        EXPECT_EQ(program.stderrText(), "");
        // No log session, no icon, no socket: nothing was started.
        EXPECT_EQ(trayTestEntriesOf(config->getPath("log.group-folder")), sessions);
        EXPECT_TRUE(sandbox.bmtray({"state"}).is_null());
    }
}

TEST(TrayProgram, StartsAndEnds) {
    const auto config = Configuration::createDefault();
    const std::string prefix = "An error occurred in Brindle Manager (tray agent): ";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int signal;  // 0: the start fails
        const char* stdoutHas;
        std::string stderrHas;
    };
    const Row rows[] = {
        {"unknown", {"--no-such-option", "word"}, SIGHUP, "", ""},
        {"plain", {"--autostart"}, SIGINT, "", ""},
        {"loglevel", {"--loglevel"}, 0, "", prefix + "the required argument for option '--loglevel' is missing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TrayProgramSandbox sandbox;
        auto program = sandbox.start(row.args, row.name);
        if (row.signal == 0) {
            const auto sessions = trayTestEntriesOf(config->getPath("log.group-folder"));
            EXPECT_EQ(program.wait(), 1);
            EXPECT_THAT(program.stderrText(), testing::HasSubstr(row.stderrHas));
            // No log session: the failure came before logging.
            EXPECT_EQ(trayTestEntriesOf(config->getPath("log.group-folder")), sessions);
            continue;
        }
        ASSERT_TRUE(sandbox.waitForIcon(112, "Brindle Manager - Logged out")) << program.stderrText();
        ASSERT_EQ(::kill(program.pid, row.signal), 0);
        EXPECT_EQ(program.wait(), 0) << program.stderrText();
        EXPECT_THAT(program.stdoutText(), testing::HasSubstr(row.stdoutHas));
    }
}

// A damaged package database: without a display nobody can agree, so the start names the file and
// ends with it unchanged; with the option the file is set aside and the program runs.
TEST(TrayProgram, ADamagedPackageDatabaseIsNamedAndSetAsideOnlyWhenAsked) {
    const auto config = Configuration::createDefault();
    const fs::path database = config->getPath("zep.root_dir") / "zep.sqlite";
    const std::string damaged = std::string(4096, 'x');
    fs::create_directories(database.parent_path());
    test::writeFile(database, damaged);
    {
        TrayProgramSandbox sandbox;
        auto program = sandbox.start({"--autostart"}, "declined", {"DISPLAY=", "WAYLAND_DISPLAY="});
        EXPECT_EQ(program.wait(), 1);
        const std::string err = program.stderrText();
        EXPECT_THAT(err, testing::HasSubstr("Brindle Manager: Error creating ZEP tables."));
        EXPECT_THAT(err, testing::HasSubstr("The package database " + database.string() + " is damaged"));
        EXPECT_THAT(err, testing::HasSubstr("Set the damaged file aside and start with an empty package database?"));
        EXPECT_THAT(err, testing::HasSubstr("--set-aside-damaged-database"));
        EXPECT_EQ(test::readFile(database), damaged);
        EXPECT_EQ(trayTestEntriesOf(database.parent_path()), 1u);
    }
    {
        TrayProgramSandbox sandbox;
        auto program = sandbox.start({"--autostart", "--set-aside-damaged-database"}, "option");
        ASSERT_TRUE(sandbox.waitForIcon(112, "Brindle Manager - Logged out")) << program.stderrText();
        ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
        EXPECT_EQ(program.wait(), 0) << program.stderrText();
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(database.parent_path()))
            if (entry.path().filename().string().rfind("zep.sqlite.damaged-", 0) == 0) aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test::readFile(aside[0]), damaged);
        EXPECT_NE(test::readFile(database).rfind("SQLite format 3", 0), std::string::npos);
    }
    {
        // On a display the person answers Yes: the start that failed is made again and runs.
        for (const auto& entry : fs::directory_iterator(database.parent_path())) fs::remove(entry.path());
        test::writeFile(database, damaged);
        test::XvfbServer xvfb("1280x800x24");
        TrayProgramSandbox sandbox;
        fs::create_hard_link(BM_MESSAGE_BOX_PROGRAM, sandbox.dir() / "programs" / "bm_message_box");
        auto program = sandbox.start({"--autostart"}, "yes", {"DISPLAY=" + xvfb.display()});
        const auto box = test::waitForViewableXWindow(xvfb.display(), "Brindle Manager", std::chrono::minutes(2));
        ASSERT_TRUE(box) << program.stderrText();
        ASSERT_EQ(test::runTool({"/usr/bin/env", "DISPLAY=" + xvfb.display(), "xdotool", "mousemove", "--sync",
                                 "--window", std::to_string(*box), "10", "10", "key", "alt+y"}),
                  0);
        ASSERT_TRUE(sandbox.waitForIcon(112, "Brindle Manager - Logged out")) << program.stderrText();
        ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
        EXPECT_EQ(program.wait(), 0) << program.stderrText();
        EXPECT_THAT(program.stderrText(),
                    testing::HasSubstr("The person chose to set the damaged package database aside."));
        std::size_t aside = 0;
        for (const auto& entry : fs::directory_iterator(database.parent_path()))
            if (entry.path().filename().string().rfind("zep.sqlite.damaged-", 0) == 0) {
                ++aside;
                EXPECT_EQ(test::readFile(entry.path()), damaged);
            }
        EXPECT_EQ(aside, 1u);
        EXPECT_NE(test::readFile(database).rfind("SQLite format 3", 0), std::string::npos);
    }
}

TEST(TrayProgram, UserInterfaceProgramOpensAtStartAndAgainAfterItEnded) {
    {
        TrayProgramSandbox sandbox(false);
        auto program = sandbox.start({}, "no-ui");
        EXPECT_EQ(program.wait(), 1);
        EXPECT_THAT(program.stderrText(),
                    testing::HasSubstr("An error occurred in Brindle Manager (tray agent): Failed "
                                       "to launch the UI process (Hint: executables missing?); "
                                       "error code 2"));
    }
    TrayProgramSandbox sandbox;
    // Its diagnostics are debug records: the terminal shows them at that level.
    auto program = sandbox.start({"--loglevel", "Debug"}, "with-ui");
    const auto started = test::waitForStandinUiEntry(test::standinUiEvent("started"));
    ASSERT_TRUE(started) << program.stderrText();
    EXPECT_EQ((*started)["argv"][0], (fs::path(program.out).parent_path() / "programs" / "BrindleManagerUI").string());
    // Nothing of the core program's but the standard streams reaches it.
    std::vector<int> given;
    for (const auto& fd : (*started)["fds"]) given.push_back(fd["fd"].get<int>());
    EXPECT_EQ(given, (std::vector<int>{0, 1, 2})) << (*started)["fds"].dump();
    ASSERT_TRUE(test::waitForStandinUiEntry(test::standinUiMessage("activate")));
    EXPECT_TRUE(test::waitFor([&] {
        const auto out = program.stderrText();
        return out.find("[TRAY] Activate UI on launch.") != std::string::npos &&
               out.find("[TRAY] MESSAGE received: ui_started {}  ") != std::string::npos;
    })) << program.stderrText();
    EXPECT_EQ(program.stdoutText(), "");

    // A second start shows the running program.
    auto second = sandbox.start({}, "second");
    EXPECT_EQ(second.wait(), 0);
    const auto again = test::waitForStandinUiEntry(test::standinUiMessage("activate"), 2);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["pid"], (*started)["pid"]);

    // Killed, it is noticed; a click starts another.
    ASSERT_EQ(::kill((*started)["pid"].get<int>(), SIGKILL), 0);
    EXPECT_TRUE(
        test::waitFor([&] { return program.stderrText().find("[TRAY] UI Process finished") != std::string::npos; }));
    ASSERT_EQ(sandbox.bmtray({"select", "15", "25"})["ok"], true);
    const auto restarted = test::waitForStandinUiEntry(test::standinUiEvent("started"), 2);
    ASSERT_TRUE(restarted);
    const auto shown = test::waitForStandinUiEntry(test::standinUiMessage("activate"), 3);
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["pid"], (*restarted)["pid"]);
    EXPECT_EQ((*shown)["x"], 15);

    // An ending signal asks the program to exit and waits for it.
    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    EXPECT_EQ(program.wait(), 0) << program.stderrText();
    const auto exits = test::standinUiEntries(test::standinUiEvent("exit"));
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0]["pid"], (*restarted)["pid"]);
    EXPECT_EQ(exits[0]["code"], 0);
}

// The pids that `text` names after each `prefix` in it, in order.
// Places a program of the window beside the core program as an installation has it: linked or
// copied, not by a symbolic link, whose target's folder is where the window program would look for
// the core program that started it.
void trayTestPlaceBeside(const fs::path& program, const fs::path& folder) {
    std::error_code ec;
    fs::create_hard_link(program, folder / program.filename(), ec);
    if (ec) fs::copy_file(program, folder / program.filename());
}

std::vector<int> trayTestPidsAfter(const std::string& text, const std::string& prefix) {
    std::vector<int> pids;
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
        pids.push_back(std::stoi(text.substr(at + prefix.size())));
    return pids;
}

// The child of `parent` that runs `program` (by its executable's name); 0 when there is none.
int trayTestChildRunning(int parent, const std::string& program) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec).filename() != program) continue;
        std::string stat;
        try {
            stat = test::readFile(entry.path() / "stat");
        } catch (const std::exception&) {
            continue;
        }
        // pid (comm) state ppid ...: the command may hold spaces and parentheses.
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string state;
        int ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent) return std::stoi(name);
    }
    return 0;
}

// The real window program with its browser: a browser that ends unasked brings the window back
// once; when the new one's browser ends too, the person is told instead of a third start. The box
// that tells it, still open when the core program quits, goes with it.
TEST(TrayProgram, AWindowWhoseBrowserEndsUnaskedComesBackOnceThenThePersonIsTold) {
    test::XvfbServer xvfb;
    TrayProgramSandbox sandbox(false);
    for (const char* beside : {BM_UI_PROGRAM, BM_CEF_HELPER_PROGRAM})
        trayTestPlaceBeside(beside, sandbox.dir() / "programs");
    const fs::path boxProgram = sandbox.dir() / "programs" / "bm_message_box";
    fs::create_hard_link(BM_MESSAGE_BOX_PROGRAM, boxProgram);
    auto program = sandbox.start({}, "browser-ends", {"DISPLAY=" + xvfb.display()});
    const std::string started = "Started the user-interface program, process ";
    const auto uiStarts = [&] { return trayTestPidsAfter(program.stderrText(), started); };
    // The window programs' logs: each says when its browser has started and the page is made.
    const auto browsersMade = [] {
        std::size_t made = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(fs::path(std::getenv("HOME")) / "Brindle Manager", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().parent_path().filename() != "UI" || it->path().filename() == "browser.bwlog") continue;
            const std::string text = test::readFile(it->path());
            for (auto at = text.find("Creating browser"); at != std::string::npos;
                 at = text.find("Creating browser", at + 1))
                ++made;
        }
        return made;
    };
    // Kills the browser of the n-th window program once it runs, and waits for that program's end.
    const auto killBrowserOf = [&](std::size_t n) {
        int ui = 0, browser = 0;
        ASSERT_TRUE(
            test::waitFor([&] { return uiStarts().size() >= n && browsersMade() >= n; }, std::chrono::seconds(60)))
            << program.stderrText();
        ui = uiStarts()[n - 1];
        ASSERT_TRUE(test::waitFor([&] { return (browser = trayTestChildRunning(ui, "chromium")) > 0; },
                                  std::chrono::seconds(60)))
            << program.stderrText();
        ASSERT_EQ(::kill(browser, SIGKILL), 0);
        EXPECT_TRUE(test::waitFor([&] {
            return program.stderrText().find("The user-interface program (process " + std::to_string(ui) +
                                             ") ended with 3") != std::string::npos;
        })) << program.stderrText();
    };

    killBrowserOf(1);
    // A second window program comes by itself, and is shown.
    ASSERT_TRUE(test::waitFor([&] { return uiStarts().size() == 2; })) << program.stderrText();
    killBrowserOf(2);
    const std::string told = "Brindle Manager: The Brindle Manager window closed unexpectedly again";
    EXPECT_TRUE(test::waitFor([&] { return program.stderrText().find(told) != std::string::npos; }))
        << program.stderrText();
    const auto boxes = [&] {
        std::vector<int> running;
        for (const int pid : test::processesOfProgram(boxProgram))
            if (test::isAlive(pid)) running.push_back(pid);
        return running;
    };
    ASSERT_TRUE(test::waitFor([&] { return boxes().size() == 1; }, std::chrono::seconds(60))) << program.stderrText();
    ASSERT_TRUE(test::waitForViewableXWindow(xvfb.display(), "Brindle Manager", std::chrono::minutes(1)));

    // No third start: the core program ends with the two it made, and its box with it.
    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    EXPECT_EQ(program.wait(), 0) << program.stderrText();
    EXPECT_EQ(uiStarts().size(), 2u) << program.stderrText();
    EXPECT_TRUE(test::waitFor([&] { return boxes().empty(); }, std::chrono::seconds(30)))
        << "the box stayed after the program quit";
    for (const int pid : boxes()) ::kill(pid, SIGKILL);
}

// The real window program with a browser slow to start, a stand-in that waits, then runs Chromium.
// One slower than the browser's old bound but within the new one gives the window; one that stays
// silent through both tries of the start gives a box, the icon runs on, and its Open starts the
// program again, whose window comes once the browser starts. A browser that cannot be run at all
// gives the box at once, whose words then claim no second start. A box or the window, never
// neither. The box names the cause; an Open that fails again while it is up adds no second one,
// and the box goes once the window comes.
TEST(TrayProgram, ABrowserSlowToStartGivesTheWindowOrABoxAndTheIconsOpenStillWorks) {
    struct Case {
        const char* name;
        const char* wait;          // the stand-in's wait before Chromium (shell)
        const char* startSeconds;  // BM_BROWSER_START_SECONDS, or none for the program's own bound
        bool boxFirst;
        bool missingUntilGate = false;  // the stand-in is there only once the gate opens
        const char* cause = nullptr;    // the box's words for it
    };
    const Case cases[] = {
        {"slower than 20 s", "sleep 25", nullptr, false},
        {"silent through both tries", "[ -e '@gate' ] || exec sleep 300", "15", true, false,
         "could not be opened: the browser did not answer within 15 s (also when it was started a second time)."},
        {"cannot be run", ":", nullptr, true, true, "could not be opened: no browser was found at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::XvfbServer xvfb;
        TrayProgramSandbox sandbox(false);
        for (const char* beside : {BM_UI_PROGRAM, BM_CEF_HELPER_PROGRAM})
            trayTestPlaceBeside(beside, sandbox.dir() / "programs");
        const fs::path boxProgram = sandbox.dir() / "programs" / "bm_message_box";
        fs::create_hard_link(BM_MESSAGE_BOX_PROGRAM, boxProgram);
        const auto boxes = [&] {
            std::vector<int> running;
            for (const int pid : test::processesOfProgram(boxProgram))
                if (test::isAlive(pid)) running.push_back(pid);
            return running;
        };
        const fs::path gate = sandbox.dir() / "browser-may-start";
        std::string wait = c.wait;
        if (const auto at = wait.find("@gate"); at != std::string::npos) wait.replace(at, 5, gate.string());
        const fs::path browser = sandbox.dir() / "bin" / "slow-browser";
        const auto writeBrowser = [&] {
            test::writeFile(browser, "#!/bin/sh\n" + wait + "\nexec chromium \"$@\"\n");
            fs::permissions(browser, fs::perms::owner_all);
        };
        if (!c.missingUntilGate) writeBrowser();
        std::vector<std::string> env{"DISPLAY=" + xvfb.display(), "BM_BROWSER_PATH=" + browser.string()};
        if (c.startSeconds) env.push_back(std::string("BM_BROWSER_START_SECONDS=") + c.startSeconds);
        auto program = sandbox.start({}, "slow-browser", env);
        const std::string started = "Started the user-interface program, process ";
        const auto uiStarts = [&] { return trayTestPidsAfter(program.stderrText(), started); };
        const std::string told = "Brindle Manager: The Brindle Manager window could not be opened";
        // The window, shown and drawn by its browser.
        const auto windowDrawn = [&] {
            const auto window = test::findXWindowByName(xvfb.display(), "Brindle Manager");
            if (!window) return false;
            const auto state = test::xWindowState(xvfb.display(), *window);
            return state.viewable && state.width > 0 &&
                   !test::grabXScreenArea(xvfb.display(), state.x, state.y, state.width, state.height).singleColour();
        };
        if (c.boxFirst) {
            ASSERT_TRUE(test::waitFor([&] { return program.stderrText().find(told) != std::string::npos; },
                                      std::chrono::seconds(150)))
                << program.stderrText();
            // One start, or two where the one started before the set-up failed before the icon's
            // program could watch it (a busy machine): the second then ends the same way.
            const auto starts = uiStarts();
            ASSERT_TRUE(starts.size() == 1u ||
                        (starts.size() == 2u &&
                         program.stderrText().find("(process " + std::to_string(starts[0]) +
                                                   ") ended with 4 before it could be shown") != std::string::npos))
                << program.stderrText();
            EXPECT_THAT(program.stderrText(), testing::HasSubstr("The user-interface program (process " +
                                                                 std::to_string(starts.back()) + ") ended with 4"));
            const auto firstBox = program.stderrText().find(told);
            EXPECT_EQ(program.stderrText().find(told, firstBox + 1), std::string::npos) << "a single box";
            EXPECT_FALSE(windowDrawn());
            if (c.missingUntilGate)
                EXPECT_THAT(program.stderrText(), testing::Not(testing::HasSubstr("second time")))
                    << program.stderrText();
            EXPECT_THAT(program.stderrText(),
                        testing::HasSubstr("Brindle Manager: The Brindle Manager window " + std::string(c.cause)))
                << program.stderrText();
            EXPECT_THAT(program.stderrText(), testing::Not(testing::HasSubstr("very busy")));
            ASSERT_TRUE(test::waitFor([&] { return boxes().size() == 1; }, std::chrono::seconds(60)))
                << program.stderrText();
            const auto openFromTheIcon = [&] {
                ASSERT_EQ(sandbox.bmtray({"contextmenu", "10", "20"})["ok"], true);
                ASSERT_TRUE(test::waitFor([&] { return sandbox.bmtray({"state"})["menu"].is_object(); }));
                ASSERT_EQ(sandbox.bmtray({"choose", "1"})["ok"], true);
            };
            auto before = starts.size();
            if (c.missingUntilGate) {
                // Open fails again while the box is up: it is told in the log, with no second box.
                const auto causes = [&] {
                    std::size_t n = 0;
                    const std::string text = program.stderrText();
                    for (auto at = text.find(c.cause); at != std::string::npos; at = text.find(c.cause, at + 1)) ++n;
                    return n;
                };
                const auto told1 = causes();
                openFromTheIcon();
                ASSERT_TRUE(test::waitFor([&] { return uiStarts().size() == before + 1; })) << program.stderrText();
                ASSERT_TRUE(test::waitFor([&] { return causes() > told1; }, std::chrono::seconds(60)))
                    << program.stderrText();
                EXPECT_EQ(program.stderrText().find(told, firstBox + 1), std::string::npos) << "a single box";
                EXPECT_EQ(boxes().size(), 1u);
                ++before;
            }
            // The icon runs on; its Open starts the window program again, and this time the browser starts.
            test::writeFile(gate, "");
            if (c.missingUntilGate) writeBrowser();
            openFromTheIcon();
            ASSERT_TRUE(test::waitFor([&] { return uiStarts().size() == before + 1; })) << program.stderrText();
        }
        EXPECT_TRUE(test::waitFor(windowDrawn, std::chrono::seconds(150))) << program.stderrText();
        EXPECT_TRUE(test::waitFor([&] { return boxes().empty(); }, std::chrono::seconds(30)))
            << "the box stayed after the window came";
        EXPECT_EQ(program.stderrText().find(told) != std::string::npos, c.boxFirst) << program.stderrText();
        // Chromium's own start window (it opened the page's window) is taken off the screen, also
        // after a start that took long.
        EXPECT_TRUE(test::waitFor([&] {
            const auto start = test::findXWindowByName(xvfb.display(), "bm-host");
            return !start || !test::xWindowState(xvfb.display(), *start).viewable;
        })) << program.stderrText();

        ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
        EXPECT_EQ(program.wait(), 0) << program.stderrText();
    }
}

// Quit while the window program still waits for a browser slow to start ends that program within
// 2 s, not at the core program's bound for its exit; the browser goes with it. Opened from the
// icon it has reached the core program; the window at launch was started before the set-up and
// reaches it only once its browser has started. One opened from the icon that has not reached the
// core program at the Quit (it waits on a gate, opened after the Quit) is not left to the bound either.
TEST(TrayProgram, QuitWhileTheBrowserIsSlowToStartEndsTheWindowProgramAtOnce) {
    enum class Start { FromTheIcon, AtLaunch, NotConnectedAtTheQuit };
    for (const Start start : {Start::FromTheIcon, Start::AtLaunch, Start::NotConnectedAtTheQuit}) {
        SCOPED_TRACE(start == Start::FromTheIcon ? "opened from the icon"
                     : start == Start::AtLaunch  ? "the window at launch"
                                                 : "not connected at the Quit");
        const bool fromTheIcon = start != Start::AtLaunch;
        test::XvfbServer xvfb;
        TrayProgramSandbox sandbox(false);
        const fs::path gate = sandbox.dir() / "ui-may-start";
        if (start == Start::NotConnectedAtTheQuit) {
            // The core program starts a stand-in that runs the real program once the gate opens.
            fs::create_directories(sandbox.dir() / "programs" / "real");
            for (const char* beside : {BM_UI_PROGRAM, BM_CEF_HELPER_PROGRAM})
                trayTestPlaceBeside(beside, sandbox.dir() / "programs" / "real");
            const fs::path standIn = sandbox.dir() / "programs" / fs::path(BM_UI_PROGRAM).filename();
            test::writeFile(standIn,
                            "#!/bin/sh\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\nexec '" +
                                (sandbox.dir() / "programs" / "real" / fs::path(BM_UI_PROGRAM).filename()).string() +
                                "' \"$@\"\n");
            fs::permissions(standIn, fs::perms::owner_all);
        } else {
            for (const char* beside : {BM_UI_PROGRAM, BM_CEF_HELPER_PROGRAM})
                trayTestPlaceBeside(beside, sandbox.dir() / "programs");
        }
        const fs::path waiting = sandbox.dir() / "browser-waits";
        const fs::path browserPid = sandbox.dir() / "browser-pid";
        const fs::path browser = sandbox.dir() / "bin" / "slow-browser";
        test::writeFile(browser, "#!/bin/sh\necho $$ > '" + browserPid.string() + "'\ntouch '" + waiting.string() +
                                     "'\nexec sleep 300\n");
        fs::permissions(browser, fs::perms::owner_all);
        std::vector<std::string> args;
        if (fromTheIcon) args.push_back("--autostart");
        auto program = sandbox.start(
            args, "quit-slow-browser",
            {"DISPLAY=" + xvfb.display(), "BM_BROWSER_PATH=" + browser.string(), "BM_BROWSER_START_SECONDS=120"});
        ASSERT_TRUE(
            test::waitFor([&] { return sandbox.bmtray({"state"})["icon"].is_object(); }, std::chrono::seconds(60)))
            << program.stderrText();
        const auto openMenu = [&] {
            ASSERT_EQ(sandbox.bmtray({"contextmenu", "10", "20"})["ok"], true);
            ASSERT_TRUE(test::waitFor([&] { return sandbox.bmtray({"state"})["menu"].is_object(); }));
        };
        if (fromTheIcon) {
            openMenu();
            ASSERT_EQ(sandbox.bmtray({"choose", "1"})["ok"], true);
        }
        const std::string started = "Started the user-interface program, process ";
        if (start == Start::NotConnectedAtTheQuit)
            ASSERT_TRUE(test::waitFor([&] { return !trayTestPidsAfter(program.stderrText(), started).empty(); }))
                << program.stderrText();
        else
            ASSERT_TRUE(test::waitFor([&] { return fs::exists(waiting); }, std::chrono::seconds(120)))
                << program.stderrText();
        const auto uiStarts = trayTestPidsAfter(program.stderrText(), started);
        ASSERT_EQ(uiStarts.size(), 1u) << program.stderrText();
        openMenu();
        const auto quit = std::chrono::steady_clock::now();
        ASSERT_EQ(sandbox.bmtray({"choose", "2"})["ok"], true);
        // A program still there then reaches the core program and starts its slow browser.
        test::writeFile(gate, "");
        ASSERT_TRUE(test::waitFor([&] { return !test::isAlive(uiStarts[0]); }, std::chrono::seconds(60)))
            << program.stderrText();
        EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::seconds(2)) << program.stderrText();
        EXPECT_EQ(program.wait(), 0) << program.stderrText();
        int pid = 0;
        std::ifstream(browserPid) >> pid;
        if (start == Start::NotConnectedAtTheQuit && pid == 0) continue;  // ended before its browser's start
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(test::waitFor([&] { return !test::isAlive(pid); }, std::chrono::seconds(30)))
            << "the slow browser outlived its program";
        if (test::isAlive(pid)) ::kill(pid, SIGKILL);
    }
}

TEST(TrayProgram, RefusedSetUpAndUnusableRuntimeFolderEndWithTheBox) {
    const auto config = Configuration::createDefault();
    const std::string prefix = "Brindle Manager: An error occurred in Brindle Manager (tray agent): ";
    {
        TrayProgramSandbox sandbox;
        // A file where the service must make a folder of the user.
        const fs::path blocked = config->getPath("application.settings-folder");
        fs::create_directories(blocked.parent_path());
        test::writeFile(blocked, "in the way");
        fs::remove(test::standinUiLogPath());
        auto program = sandbox.start({}, "setup");
        EXPECT_EQ(program.wait(), 1);
        EXPECT_THAT(program.stderrText(),
                    testing::HasSubstr(prefix + "The deployment service was unable to perform the mandatory setup"));
        EXPECT_TRUE(sandbox.bmtray({"state"}).is_null());
        // The user interface, started before the set-up, was ended while it waited for the
        // program (maybe before it could say so): it neither connected nor went on waiting.
        const std::string text = program.stderrText();
        const std::string startedLine = "Started the user-interface program, process ";
        const auto at = text.find(startedLine);
        ASSERT_NE(at, std::string::npos) << text;
        const int ui = std::stoi(text.substr(at + startedLine.size()));
        EXPECT_TRUE(test::waitFor([&] { return !test::isAlive(ui); }));
        std::vector<std::string> after;
        for (const auto& entry : test::readStandinUiLog())
            if (entry["event"] != "started") after.push_back(entry.dump());
        EXPECT_THAT(after, testing::IsEmpty());
        fs::remove(blocked);
    }
    {
        TrayProgramSandbox sandbox;
        const fs::path deep = test::makeTempDir("runtime") / std::string(120, 'r');
        auto program = sandbox.start({}, "runtime", {"BM_RUNTIME_DIR=" + deep.string()});
        EXPECT_EQ(program.wait(), 1);
        EXPECT_THAT(program.stderrText(), testing::HasSubstr(prefix + "The runtime folder " + deep.string() +
                                                             " is too long for the program's sockets"));
        EXPECT_EQ(trayTestEntriesOf(deep), 0u);
    }
}

// A planted, correctly signed newer installer is handed over instead of starting.
BM_TEST_CHILD(trayPlantedUpdate) {
    test::registerRealDeploymentService();
    const auto config = Configuration::createDefault();
    const fs::path folder = ClientUpdater::updateFolder(*config);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    sysinfo::VersionBlock block;
    block.set("ProductName", "Brindle Manager");
    block.set("ProductVersion", "999.0.0");
    const std::string bytes = "#!/bin/sh\nexit 0\n" + block.encode();
    test::writeFile(folder / ClientUpdater::installerFileName, bytes);
    test::writeFile(folder / ClientUpdater::signatureFileName, test::testKey().signatureText(bytes));

    auto shell = std::make_shared<platform::HeadlessTrayShell>();
    platform::setTrayShell(shell);
    int handed = 0;
    TrayAgentMainHooks hooks;
    hooks.keys = test::testKey().keyProvider();
    hooks.launcher = [&](int, const fs::path& path) {
        handed += path.filename() == ClientUpdater::installerFileName ? 1 : 0;
        return 42;
    };
    const int code = trayAgentMain({"BrindleManager"}, hooks);
    const bool noIcon = shell->calls().empty();
    platform::setTrayShell(nullptr);
    return code == 0 && handed == 1 && noIcon ? 0 : 10 + code;
}

TEST(TrayProgram, PlantedUpdateIsHandedToTheLauncher) {
    EXPECT_EQ(test::waitChild(test::spawnChild("trayPlantedUpdate")), 0);
}

// A step posted to the main thread that throws ends the process through the fatal report.
BM_TEST_CHILD(trayThrowingStep) {
    const int err = ::open(args.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    test::HttpTestServer server;
    test::TrayAgentHarness agent(server.url());
    agent.start();
    if (!agent.waitForIcon(112, "Brindle Manager - Logged out")) return 20;
    dispatchToUIThread([] { throw std::runtime_error("the posted step broke"); });
    agent.waitForExit(std::chrono::seconds(60));
    return 21;  // the process should have ended already
}

TEST(TrayProgram, ThrowingPostedStepEndsTheProcess) {
    const fs::path err = test::makeTempDir("throwing") / "stderr";
    EXPECT_EQ(test::waitChild(test::spawnChild("trayThrowingStep", {err.string()})), 1);
    EXPECT_THAT(test::readFile(err), testing::HasSubstr("the posted step broke"));
}

// --- The page's main bridge in the real program ---------------------------------------------

// Runs until the file named by its argument appears: a running host application.
BM_TEST_CHILD(trayPageHostRuns) {
    const fs::path release = args.at(0);
    return test::waitFor([&] { return fs::exists(release); }, std::chrono::minutes(2)) ? 0 : 1;
}

// A raw page on the program's "BrindleManagerBridge.Main": calls, notifications and what it was sent.
class TrayProgramPage {
public:
    using json = nlohmann::json;

    // Waits for the program's bridge to listen.
    TrayProgramPage() {
        if (!test::waitFor([&] {
                try {
                    client_ = std::make_unique<test::BridgeTestClient>("BrindleManagerBridge.Main");
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            }))
            throw std::runtime_error("the program's bridge did not listen");
    }

    void exportNames(const std::vector<std::string>& names) {
        EXPECT_TRUE(client_->send(json{{"type", "export"}, {"names", names}}.dump()));
    }
    void notify(const std::string& name, const json& args) {
        EXPECT_TRUE(client_->send(json{{"type", "notification"}, {"name", name}, {"args", args}}.dump()));
    }
    // The reply; notifications that come before it are kept.
    json call(const std::string& name, const json& args) {
        const std::uint64_t id = ++uid_;
        EXPECT_TRUE(client_->send(json{{"type", "method"}, {"name", name}, {"uid", id}, {"args", args}}.dump()));
        for (;;) {
            const auto text = client_->receive(std::chrono::seconds(60));
            if (!text) return json();
            auto message = json::parse(*text);
            if (message.value("type", "") == "notification") {
                notifications.push_back(std::move(message));
                continue;
            }
            EXPECT_EQ(message.value("uid", std::uint64_t{0}), id) << *text;
            return message;
        }
    }
    json result(const std::string& name, const json& args) {
        const auto reply = call(name, args);
        EXPECT_EQ(reply.value("type", ""), "success") << name << ": " << reply.dump();
        return reply.value("result", json());
    }
    std::string failure(const std::string& name, const json& args) {
        const auto reply = call(name, args);
        EXPECT_EQ(reply.value("type", ""), "failure") << name << ": " << reply.dump();
        return reply.contains("result") ? reply["result"].value("message", "") : "";
    }

    std::vector<json> notifications;

private:
    std::unique_ptr<test::BridgeTestClient> client_;
    std::uint64_t uid_ = 0;
};

TEST(TrayProgram, ThePageDrivesTheProgramOverItsMainBridge) {
    using json = nlohmann::json;
    const auto install = test::hostapp::makeHostInstall();
    const fs::path answers = test::makeTempDir("page-answers");
    test::writeFile(answers / "user.json", R"({"login":"jo","email":"jo@example.com"})");
    test::writeFile(answers / "hosts.xml", install.definitions);
    TrayProgramSandbox sandbox(true, {"--serve", "/user", (answers / "user.json").string(), "--serve",
                                      "/hosts/download", (answers / "hosts.xml").string()});
    auto program = sandbox.start({}, "page");
    ASSERT_TRUE(test::waitForStandinUiEntry(test::standinUiMessage("activate"))) << program.stderrText();
    TrayProgramPage page;
    page.exportNames({"notification1", "cppAuthenticatedAccessDenied"});

    // Known once the start's check found no stored sign-in. That check tells a page that exported
    // its name in time of the denied access; the reply of a call served on the main thread comes
    // after that check's notification, so nothing of the start arrives later.
    EXPECT_EQ(page.result("cppAuthenticated", json::array()), false);
    EXPECT_EQ(page.result("getAppURL", json::array()), sandbox.origin());
    for (const auto& early : page.notifications) EXPECT_EQ(early["name"], "cppAuthenticatedAccessDenied") << early;
    page.notifications.clear();
    EXPECT_EQ(page.result("emitSuccessfulLogin", json::array({"tok-page-program-c"})), "Ok");
    EXPECT_EQ(page.result("cppAuthenticated", json::array()), true);

    // The user turns one detected instance off; the program keeps exactly what the page saved.
    auto settings = page.result("detectHostApplications", json::array());
    ASSERT_TRUE(settings.contains("host.26") && settings.contains("host.27")) << settings.dump();
    settings["host.27"]["enabled"] = false;
    EXPECT_EQ(page.result("saveHostApplicationSettings", json::array({settings}))["success"], true);
    // A turned-off instance keeps no plug-ins folder.
    settings["host.27"]["plugin-path"] = "";
    EXPECT_EQ(page.result("getConfiguredHostApplications", json::array()), settings);

    // A running host stops the transaction, even the instance the user turned off; nothing stays
    // in the journal.
    {
        const fs::path release = test::makeTempDir("page-host") / "release";
        platform::SpawnOptions options;
        options.argv = {install.h27.executable.string(), "--bm-test-child=trayPageHostRuns", release.string()};
        auto host = platform::Process::spawn(options);
        EXPECT_TRUE(
            test::waitFor([&] { return page.result("activeHostAppInstances", json::array()).contains("host.27"); }));
        const json steps = json::array({{{"action", "Install"}, {"productInstanceId", "tool.one"}}});
        EXPECT_EQ(page.failure("runTransaction", json::array({"com.example.tool", json::array({"host.26"}), steps})),
                  "Application Adobe Illustrator is running, please quit it and try again.");
        test::writeFile(release, "");
        host.wait();
    }
    const auto config = Configuration::createDefault();
    EXPECT_EQ(trayTestEntriesOf(config->getPath("application.coordinator-journal-folder")), 0u);

    // The window's requests reach the user-interface program; a minimum stays a minimum.
    page.notify("resizeWindow", json::array({1300, 800, 2}));
    page.notify("setWindowSizeMin", json::array({800, 600, 1}));
    const auto resize = test::waitForStandinUiEntry(test::standinUiMessage("resize_window"));
    ASSERT_TRUE(resize);
    EXPECT_EQ(json::array({(*resize)["width"], (*resize)["height"], (*resize)["value"]}), json::array({1300, 800, 2}));
    const auto limit = test::waitForStandinUiEntry(test::standinUiMessage("window_size_limit"));
    ASSERT_TRUE(limit);
    EXPECT_EQ(json::array({(*limit)["width"], (*limit)["height"], (*limit)["kind"]}), json::array({800, 600, 0}));

    // The logout has run on the main thread before the reply is written.
    EXPECT_EQ(page.result("logoutRequest", json::array()), 0);
    EXPECT_EQ(page.result("cppAuthenticated", json::array()), false);
    EXPECT_TRUE(page.notifications.empty()) << page.notifications.front().dump();

    page.notify("emitCloseApplicationRequest", json::array());
    const auto exitRequest = test::waitForStandinUiEntry(test::standinUiMessage("request_exit"));
    ASSERT_TRUE(exitRequest);
    EXPECT_EQ((*exitRequest)["code"], 0);
    EXPECT_EQ(program.wait(), 0) << program.stderrText();
    // The token travels only in the login request's header: no log file or output of the program holds it.
    std::string written = program.stdoutText() + program.stderrText();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(config->getPath("log.group-folder"), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) written += test::readFile(it->path());
    EXPECT_THAT(written, testing::HasSubstr("Emit successful login."));
    // Diagnostics are debug records of the log files, not raw lines on the terminal.
    EXPECT_THAT(written,
                testing::ContainsRegex("<debug   >[^\n]*bw::bm::tray_agent::WebInterfaceImpl2::logoutRequest"));
    EXPECT_EQ(program.stdoutText(), "");
    EXPECT_EQ(written.find("tok-page"), std::string::npos) << "the token is written out";
}

TEST(TrayProgram, ThePageChangesTheSettingsOpensAddressesAndUploadsTheLog) {
    using json = nlohmann::json;
    const fs::path answers = test::makeTempDir("page-answers");
    test::writeFile(answers / "logs.json", "{}");
    TrayProgramSandbox sandbox(true, {"--serve", "/logs", (answers / "logs.json").string()});
    auto program = sandbox.start({"--autostart"}, "settings");
    ASSERT_TRUE(sandbox.waitForIcon(112, "Brindle Manager - Logged out")) << program.stderrText();
    TrayProgramPage page;
    const auto config = Configuration::createDefault();

    // Already on: the same answer, and the program says so.
    EXPECT_EQ(page.result("setAppAutoUpdate", json::array({true})), true);
    EXPECT_EQ(page.result("setAppAutoUpdate", json::array({true})), true);
    EXPECT_EQ(page.result("isAppAutoUpdating", json::array()), true);

    const fs::path marker = config->getPath("application.base-folder") / "marked_for_deletion";
    EXPECT_EQ(page.result("setMarkedForReset", json::array({true})), true);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(page.result("isMarkedForReset", json::array()), true);
    EXPECT_EQ(page.result("setMarkedForReset", json::array({false})), false);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(page.result("isMarkedForReset", json::array()), false);

    EXPECT_EQ(page.result("isAppAutoStarting", json::array()), false);
    EXPECT_EQ(page.result("setAppAutoStart", json::array({true})), true);
    EXPECT_EQ(page.result("isAppAutoStarting", json::array()), true);

    EXPECT_EQ(page.result("getServerPollingInterval", json::array()), 100000);
    EXPECT_EQ(page.result("setUsageReporting", json::array({true})), true);
    EXPECT_EQ(page.result("isClientUpdateReady", json::array()), false);
    const auto version = page.result("getAppVersionInfo", json::array());
    EXPECT_EQ(version.value("version", ""), config->getString("application.version")) << version.dump();

    // Only an exact "http://" or "https://" start reaches the desktop's opener.
    for (const char* refused : {"ftp://x", "HTTPS://x", "http:/"})
        EXPECT_EQ(page.result("openInBrowser", json::array({refused})), false) << refused;
    EXPECT_FALSE(sandbox.xdgOpenUsed());
    EXPECT_EQ(page.result("openInBrowser", json::array({"https://example.com/a?b=c"})), true);
    EXPECT_TRUE(test::waitFor([&] { return sandbox.xdgOpenUsed(); }));
    EXPECT_TRUE(test::waitFor([&] { return sandbox.xdgOpenLog() == "https://example.com/a?b=c\n"; }))
        << sandbox.xdgOpenLog();

    const auto uploads = [&] {
        std::size_t n = 0;
        for (const auto& request : sandbox.requests()) n += request["path"] == "/logs" ? 1 : 0;
        return n;
    };
    EXPECT_EQ(page.result("uploadLogs", json::array({"it froze", "bogus", "page"})), false);
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(page.result("uploadLogs", json::array({"it froze", "current", "page"})), true);
    EXPECT_EQ(uploads(), 1u);

    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    EXPECT_EQ(program.wait(), 0) << program.stderrText();
}

// --- The notification area of a desktop --------------------------------------------------

// What the program's log files say, all sessions together.
std::string trayTestLogText() {
    const auto config = Configuration::createDefault();
    std::string text;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(config->getPath("log.group-folder"), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) text += test::readFile(it->path());
    return text;
}

std::size_t trayTestCount(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Width and height from a PNG's header; 0, 0 when it is not one.
std::pair<int, int> trayTestPngSize(const fs::path& path) {
    const std::string bytes = test::readFile(path);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    const auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
               (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    };
    return {be32(16), be32(20)};
}

TEST(TrayProgram, OnADesktopTheIconAndItsMenuAreOnTheSessionBus) {
    using json = nlohmann::json;
    test::PrivateSessionBus bus;
    test::SniTestHost host(bus.address());
    test::XvfbServer xvfb;
    const fs::path answers = test::makeTempDir("sni-answers");
    test::writeFile(answers / "user.json", R"({"login":"jo","email":"jo@example.com"})");
    TrayProgramSandbox sandbox(true, {"--serve", "/user", (answers / "user.json").string()});
    // The icons of the build, beside the program as an install has them in the theme.
    fs::create_directory_symlink(fs::path(BM_TRAY_AGENT_PROGRAM).parent_path() / "icons",
                                 sandbox.dir() / "programs" / "icons");
    auto program = sandbox.start({"--autostart"}, "sni",
                                 {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "DISPLAY=" + xvfb.display()});
    ASSERT_TRUE(host.waitForItem()) << program.stderrText();
    EXPECT_EQ(host.itemText("Id"), "brindle-manager");
    EXPECT_EQ(host.itemText("Title"), "Brindle Manager");
    ASSERT_TRUE(host.waitForItemText("IconName", "brindle-manager-tray-light-loggedout")) << program.stderrText();
    EXPECT_EQ(host.toolTipTitle(), "Brindle Manager - Logged out");
    EXPECT_EQ(host.itemText("Status"), "Active");
    // The named icon is a real image in the theme folder the item names.
    const fs::path themed = host.itemText("IconThemePath");
    EXPECT_EQ(themed, sandbox.dir() / "programs" / "icons");
    for (int size : {16, 22, 24, 32, 48}) {
        const auto file = themed / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
                          "brindle-manager-tray-light-loggedout.png";
        EXPECT_EQ(trayTestPngSize(file), std::make_pair(size, size)) << file;
    }
    // The desktop shows the icon: the headless shell is not there.
    EXPECT_TRUE(sandbox.bmtray({"state"}).is_null());

    // Logging in and out changes the icon and its tip.
    TrayProgramPage page;
    EXPECT_EQ(page.result("emitSuccessfulLogin", json::array({"tok-sni-4a1"})), "Ok");
    EXPECT_TRUE(host.waitForItemText("IconName", "brindle-manager-tray-light"));
    EXPECT_EQ(host.toolTipTitle(), "Brindle Manager");
    EXPECT_GE(host.signalCount("NewIcon"), 1);
    EXPECT_GE(host.signalCount("NewToolTip"), 1);
    EXPECT_EQ(page.result("logoutRequest", json::array()), 0);
    EXPECT_TRUE(host.waitForItemText("IconName", "brindle-manager-tray-light-loggedout"));
    EXPECT_EQ(host.toolTipTitle(), "Brindle Manager - Logged out");

    // The desktop's colour scheme, from the settings portal as it changes.
    host.setColourScheme(1);
    EXPECT_TRUE(host.waitForItemText("IconName", "brindle-manager-tray-dark-loggedout"));
    host.setColourScheme(2);
    EXPECT_TRUE(host.waitForItemText("IconName", "brindle-manager-tray-light-loggedout"));

    // The menu as the panel reads it; with Shift held, the extended one.
    EXPECT_THAT(host.openMenu(), testing::ElementsAre("_Open|1", "Open in _Browser|4|checked", "-", "_Quit|2"));
    host.closeMenu();
    ASSERT_EQ(test::runTool({"/usr/bin/env", "DISPLAY=" + xvfb.display(), "xdotool", "keydown", "shift"}), 0);
    const auto extended = host.openMenu();
    ASSERT_EQ(test::runTool({"/usr/bin/env", "DISPLAY=" + xvfb.display(), "xdotool", "keyup", "shift"}), 0);
    EXPECT_THAT(extended, testing::ElementsAre("_Open|1", "Open in _Browser|4|checked", "Disable _GPU|3|unchecked", "-",
                                               "_Quit|2"));
    host.closeMenu();

    // "Open" starts the user-interface program; a click on the icon shows it at the click.
    host.openMenu();
    host.clickMenuItem(1);
    ASSERT_TRUE(test::waitForStandinUiEntry(test::standinUiEvent("started"))) << program.stderrText();
    ASSERT_TRUE(test::waitForStandinUiEntry(test::standinUiMessage("activate")));
    host.activate(30, 40);
    const auto shown = test::waitForStandinUiEntry(test::standinUiMessage("activate"), 2);
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["x"], 30);
    EXPECT_EQ((*shown)["y"], 40);

    // A click that the panel reports after closing its menu still counts: "Quit" ends everything.
    host.openMenu();
    host.closeMenu();
    host.clickMenuItem(2);
    EXPECT_EQ(program.wait(), 0) << program.stderrText();
    EXPECT_TRUE(test::waitForStandinUiEntry(test::standinUiEvent("exit")));
    EXPECT_EQ(trayTestCount(trayTestLogText(),
                            "[TRAY] The notification-area icon is shown through the desktop's StatusNotifierWatcher."),
              1u);
}

// For a program whose end is timed: LeakSanitizer's scan at exit is no work of the program and
// grows with the machine's load, so it is left out there; the untimed runs of the same paths
// still look for leaks.
std::string trayTestUntimedLeakScan() {
    const char* options = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (options ? options : "") + ":detect_leaks=0";
}

// SIGTERM while the panel shows the icon's menu and nobody answers it: the program ends within 2 s.
TEST(TrayProgram, OnADesktopSigtermWithTheMenuOpenEndsWithinTwoSeconds) {
    test::PrivateSessionBus bus;
    test::SniTestHost host(bus.address());
    test::XvfbServer xvfb;
    TrayProgramSandbox sandbox;
    auto program = sandbox.start(
        {"--autostart"}, "sni-menu",
        {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "DISPLAY=" + xvfb.display(), trayTestUntimedLeakScan()});
    ASSERT_TRUE(host.waitForItem()) << program.stderrText();
    ASSERT_THAT(host.openMenu(), testing::Contains("_Quit|2")) << program.stderrText();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    const bool ended = program.endsWithin(std::chrono::seconds(2));
    program.wait();
    EXPECT_TRUE(ended)
        << "the program ended only after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
        << " ms";
    EXPECT_EQ(program.wait(), 0) << program.stderrText();
}

// A panel that reads the item as it registers sees its icon (by name and as pixels) and its menu;
// "Open in Browser" is a check-mark item in both states and a click on it flips the setting; a
// panel that restarts gets the item again; the end of the session bus ends the program as "Quit".
TEST(TrayProgram, OnADesktopTheItemIsCompleteComesBackToANewPanelAndEndsWithTheBus) {
    std::optional<test::PrivateSessionBus> bus(std::in_place);
    std::optional<test::SniTestHost> host(std::in_place, bus->address());
    test::XvfbServer xvfb;
    TrayProgramSandbox sandbox;
    // The built icons, the smallest ones of the states at start a colour that the test knows.
    const fs::path icons = sandbox.dir() / "programs" / "icons";
    fs::copy(fs::path(BM_TRAY_AGENT_PROGRAM).parent_path() / "icons", icons, fs::copy_options::recursive);
    std::vector<std::uint8_t> known;
    for (int i = 0; i < 16 * 16; ++i) known.insert(known.end(), {0x11, 0x22, 0x33, 0x80});
    for (const char* name : {"brindle-manager-tray-light", "brindle-manager-tray-light-loggedout"})
        test::writeRgbaPng(icons / "hicolor/16x16/apps" / (std::string(name) + ".png"), 16, 16, known);
    const std::string before = trayTestLogText();
    auto program = sandbox.start({"--autostart"}, "sni-complete",
                                 {"DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "DISPLAY=" + xvfb.display()});
    ASSERT_TRUE(host->waitForItem()) << program.stderrText();
    const std::vector<std::pair<int, int>> traySizes{{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}};
    const auto expectComplete = [&](const test::SniRegistration& seen) {
        EXPECT_EQ(seen.error, "");
        // The server's answer that nobody is logged in may come after the first menu.
        EXPECT_THAT(seen.iconName,
                    testing::AnyOf("brindle-manager-tray-light", "brindle-manager-tray-light-loggedout"));
        EXPECT_EQ(seen.pixmapSizes, traySizes);
        EXPECT_TRUE(seen.pixmapsComplete);
        // ARGB32 in network byte order: alpha, red, green, blue.
        ASSERT_FALSE(seen.firstPixels.empty());
        EXPECT_EQ(seen.firstPixels.front(), (std::vector<std::uint8_t>{0x80, 0x11, 0x22, 0x33}));
        EXPECT_THAT(seen.menu, testing::ElementsAre("_Open|1", "Open in _Browser|4|checked", "-", "_Quit|2"));
    };
    ASSERT_EQ(host->registrations().size(), 1u);
    expectComplete(host->registrations().front());

    // The setting as a check mark in both states; each click flips it on the server.
    const auto posted = [&] {
        std::vector<bool> values;
        for (const auto& request : sandbox.requests())
            if (request["method"] == "POST" && request["path"] == "/api/user/open-in-browser")
                values.push_back(nlohmann::json::parse(request["body"].get<std::string>(), nullptr, false)
                                     .value("open_in_browser", false));
        return values;
    };
    const std::pair<const char*, std::vector<bool>> clicks[] = {{"Open in _Browser|4|unchecked", {false}},
                                                                {"Open in _Browser|4|checked", {false, true}}};
    for (const auto& click : clicks) {
        host->openMenu();
        host->clickMenuItem(4);
        ASSERT_TRUE(test::waitFor([&] { return posted() == click.second; })) << program.stderrText();
        EXPECT_THAT(host->openMenu(), testing::Contains(click.first));
        host->closeMenu();
    }

    // The panel restarts: its new watcher gets the item, complete.
    host.reset();
    host.emplace(bus->address());
    ASSERT_TRUE(host->waitForItem()) << program.stderrText();
    ASSERT_EQ(host->registrations().size(), 1u);
    expectComplete(host->registrations().front());

    // The session ends: the program ends as at "Quit", with 0.
    host.reset();
    bus.reset();
    ASSERT_TRUE(program.endsWithin(std::chrono::minutes(1))) << "the program outlived its session bus";
    EXPECT_EQ(program.code, 0) << program.stderrText();
    const std::string line = "[TRAY] The session bus has closed; the program ends with the desktop session.";
    EXPECT_EQ(trayTestCount(trayTestLogText(), line), trayTestCount(before, line) + 1);
}

// The panel, or the whole session bus, goes while the panel shows the item's menu: nothing will
// close that menu any more. After a panel that went, the next one's menu works ("Quit" ends the
// program); after a bus that went, the program ends as at "Quit".
TEST(TrayProgram, AMenuOpenWhenItsPanelOrBusGoesDoesNotHoldTheProgram) {
    struct Row {
        const char* name;
        bool busGoes;
    };
    const Row rows[] = {{"the panel goes and another comes", false}, {"the session bus goes", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<test::PrivateSessionBus> bus(std::in_place);
        std::optional<test::SniTestHost> host(std::in_place, bus->address());
        test::XvfbServer xvfb;
        TrayProgramSandbox sandbox;
        auto program = sandbox.start({"--autostart"}, "menu-open-at-the-end",
                                     {"DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "DISPLAY=" + xvfb.display()});
        ASSERT_TRUE(host->waitForItem()) << program.stderrText();
        ASSERT_THAT(host->openMenu(), testing::Contains("_Quit|2")) << program.stderrText();
        host.reset();
        if (row.busGoes) {
            bus.reset();
        } else {
            host.emplace(bus->address());
            ASSERT_TRUE(host->waitForItem()) << program.stderrText();
            ASSERT_THAT(host->openMenu(), testing::Contains("_Quit|2")) << program.stderrText();
            host->clickMenuItem(2);
        }
        ASSERT_TRUE(program.endsWithin(std::chrono::minutes(1))) << "the open menu held the program";
        EXPECT_EQ(program.code, 0) << program.stderrText();
    }
}

// Without a session bus no panel can come: the icon is the headless shell's, which bmtray clicks.
TEST(TrayProgram, WithoutASessionBusTheIconIsHeadless) {
    const std::string before = trayTestLogText();
    TrayProgramSandbox sandbox;
    auto program = sandbox.start({"--autostart"}, "headless");
    ASSERT_TRUE(sandbox.waitForIcon(112, "Brindle Manager - Logged out")) << program.stderrText();
    ASSERT_EQ(sandbox.bmtray({"contextmenu", "1", "2"})["ok"], true);
    ASSERT_TRUE(test::waitFor([&] { return sandbox.bmtray({"state"})["menu"].is_object(); }));
    ASSERT_EQ(sandbox.bmtray({"choose", "2"})["ok"], true);
    EXPECT_EQ(program.wait(), 0) << program.stderrText();
    // One line says why, and no other about the icon.
    const std::string log = trayTestLogText();
    const std::string line =
        "[TRAY] The notification-area icon is headless: there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set).";
    EXPECT_EQ(trayTestCount(log, line), trayTestCount(before, line) + 1) << log;
    EXPECT_EQ(trayTestCount(log, "[TRAY] The notification-area icon is"),
              trayTestCount(before, "[TRAY] The notification-area icon is") + 1);
}

// Started at log-in before the desktop's panel: the item is shown once the panel's watcher comes.
// When the session ends (its X server or its bus goes, whichever first), the program ends as at
// "Quit", and its window program with it.
TEST(TrayProgram, StartedBeforeThePanelItIsShownWhenItComesAndEndsWithTheSession) {
    struct Row {
        const char* name;
        bool xServerFirst;
    };
    const Row rows[] = {{"the X server goes first", true}, {"the session bus goes first", false}};
    const std::string waiting =
        "[TRAY] The notification-area icon waits for the desktop's panel: there is no StatusNotifierWatcher on the "
        "session bus; it is shown when one comes.";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<test::PrivateSessionBus> bus(std::in_place);
        std::optional<test::XvfbServer> xvfb(std::in_place);
        const std::string display = xvfb->display();
        TrayProgramSandbox sandbox;
        const std::string before = trayTestLogText();
        const std::size_t uisBefore = test::standinUiEntries(test::standinUiEvent("started")).size();
        // An X session: its X server is the session's own.
        auto program =
            sandbox.start({"--autostart"}, "late-panel",
                          {"DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "DISPLAY=" + display, "WAYLAND_DISPLAY="});
        // The program has chosen its icon before the panel comes, and says that it waits.
        const std::string aboutTheIcon = "[TRAY] The notification-area icon";
        ASSERT_TRUE(test::waitFor([&] {
            return trayTestCount(trayTestLogText(), aboutTheIcon) > trayTestCount(before, aboutTheIcon);
        })) << program.stderrText();
        EXPECT_EQ(trayTestCount(trayTestLogText(), waiting), trayTestCount(before, waiting) + 1);

        // The panel comes.
        std::optional<test::SniTestHost> host(std::in_place, bus->address());
        ASSERT_TRUE(host->waitForItem(std::chrono::seconds(30))) << program.stderrText();
        // The menu the item read for the panel is not held open: no host opened it, none would
        // close it, and the program's end would wait for it.
        const std::string noCommand = "Tray menu command 0";
        EXPECT_TRUE(test::waitFor(
            [&] { return trayTestCount(trayTestLogText(), noCommand) > trayTestCount(before, noCommand); }));
        EXPECT_EQ(host->itemText("Id"), "brindle-manager");
        EXPECT_TRUE(host->waitForItemText("Status", "Active"));
        EXPECT_THAT(host->openMenu(), testing::Contains("_Quit|2"));
        host->closeMenu();
        // A click opens the window program.
        host->activate(10, 20);
        const auto ui = test::waitForStandinUiEntry(test::standinUiEvent("started"), uisBefore + 1);
        ASSERT_TRUE(ui) << program.stderrText();

        // The session ends.
        host.reset();
        if (row.xServerFirst)
            xvfb.reset();
        else
            bus.reset();
        ASSERT_TRUE(program.endsWithin(std::chrono::seconds(30))) << "the program outlived its session";
        EXPECT_EQ(program.code, 0) << program.stderrText();
        // The window program goes with it: on its own, or ended by the program where the session
        // ended before it said its browser had started.
        const int uiPid = (*ui)["pid"].get<int>();
        EXPECT_TRUE(test::waitFor([&] { return !test::isAlive(uiPid); }, std::chrono::seconds(30)));
        const std::string gone = row.xServerFirst ? "[TRAY] The X display " + display +
                                                        " has gone; the program ends with the desktop session."
                                                  : "[TRAY] The session bus has closed; the program ends with the "
                                                    "desktop session.";
        EXPECT_EQ(trayTestCount(trayTestLogText(), gone), trayTestCount(before, gone) + 1);
    }
}

// The words tesseract reads in a picture, each with the centre of its box.
struct TrayTestWord {
    std::string text;
    int x = 0;
    int y = 0;
};

std::vector<TrayTestWord> trayTestReadWords(const fs::path& png) {
    std::string out;
    // One thread: OpenMP's threads on a loaded machine make it crawl.
    if (test::runTool({"/usr/bin/env", "OMP_THREAD_LIMIT=1", "tesseract", png.string(), "-", "--dpi", "96", "tsv"},
                      &out) != 0)
        return {};
    std::vector<TrayTestWord> words;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
        if (cells.size() < 12 || cells[11].empty()) continue;
        words.push_back(
            {cells[11], std::stoi(cells[6]) + std::stoi(cells[8]) / 2, std::stoi(cells[7]) + std::stoi(cells[9]) / 2});
    }
    return words;
}

TEST(TrayProgram, AFatalStartOnADisplayShowsTheBoxUntilItsButtonIsPressed) {
    test::XvfbServer xvfb("1280x800x24");
    TrayProgramSandbox sandbox;
    fs::create_hard_link(BM_MESSAGE_BOX_PROGRAM, sandbox.dir() / "programs" / "bm_message_box");
    // A file where the service must make a folder of the user: the mandatory set-up fails.
    const auto config = Configuration::createDefault();
    const fs::path blocked = config->getPath("application.settings-folder");
    fs::remove_all(blocked);  // made by a program of an earlier test of this process
    fs::create_directories(blocked.parent_path());
    test::writeFile(blocked, "in the way");
    auto program = sandbox.start({"--autostart"}, "fatal", {"DISPLAY=" + xvfb.display()});

    // The waits below share the test's time limit (300 s), each generous on a loaded machine: the
    // start (the deployment service asked for the set-up, its refusal), reading the box, the end.
    const auto box = test::waitForViewableXWindow(xvfb.display(), "Brindle Manager", std::chrono::minutes(2));
    ASSERT_TRUE(box) << program.stderrText();
    // GTK draws the box after mapping it: the text is there once the picture stops being blank.
    // Each new picture is read once (the reading is what costs), the same picture never again; the
    // box's place is read with each picture, as GTK may still move or size it.
    const fs::path shot = fs::path(BM_TEST_ARTIFACTS_DIR) / "fatal-start-box.png";
    std::string seen;
    std::vector<TrayTestWord> words;
    std::vector<std::uint8_t> lastRead;
    test::XWindowState where;
    EXPECT_TRUE(test::waitFor(
        [&] {
            where = test::xWindowState(xvfb.display(), *box);
            const auto image = test::grabXScreenArea(xvfb.display(), where.x, where.y, where.width, where.height);
            if (image.singleColour() || image.rgb == lastRead) return false;
            lastRead = image.rgb;
            test::writePng(image, shot);
            words = trayTestReadWords(shot);
            seen.clear();
            for (const auto& w : words) seen += w.text + " ";
            return seen.find("mandatory setup") != std::string::npos;
        },
        std::chrono::seconds(90)))
        << seen;
    EXPECT_THAT(seen, testing::HasSubstr("An error occurred in Brindle Manager (tray agent): The deployment service "
                                         "was unable to perform the mandatory setup"));
    // The program waits for the user.
    EXPECT_FALSE(program.code);
    EXPECT_EQ(::waitpid(program.pid, nullptr, WNOHANG), 0);

    // The user presses OK.
    const auto ok = std::find_if(words.begin(), words.end(), [](const auto& w) {
        return w.text.size() == 2 && std::tolower(static_cast<unsigned char>(w.text[0])) == 'o' &&
               std::tolower(static_cast<unsigned char>(w.text[1])) == 'k';
    });
    ASSERT_NE(ok, words.end()) << seen;
    ASSERT_EQ(test::runTool({"/usr/bin/env", "DISPLAY=" + xvfb.display(), "xdotool", "mousemove", "--sync",
                             std::to_string(where.x + ok->x), std::to_string(where.y + ok->y), "click", "1"}),
              0);
    // The box's end ends the program, with the exit code of a failed start.
    ASSERT_TRUE(program.endsWithin(std::chrono::minutes(1))) << "the program did not end after OK";
    EXPECT_EQ(program.code, 1);
    EXPECT_THAT(program.stderrText(),
                testing::HasSubstr("Brindle Manager: An error occurred in Brindle Manager (tray agent): The "
                                   "deployment service was unable to perform the mandatory setup"));
    fs::remove(blocked);
}

// The program's children still alive (ended ones left for their reaper do not count), by name or
// all of them but the deployment service: a service started on demand, which ends on its own terms.
std::vector<int> trayTestLiveChildrenOf(int pid, const std::string& name = {}) {
    std::vector<int> children;
    for (const auto& p : platform::enumerateProcesses())
        if (p.parentPid == pid && (name.empty() ? p.name.rfind("BWDeployment", 0) != 0 : p.name == name) &&
            test::isAlive(p.pid))
            children.push_back(p.pid);
    return children;
}

// Which of `pids` are still alive `bound` after `from` (each waited for until then): "name (pid)".
std::vector<std::string> trayTestStillAlive(const std::vector<int>& pids, std::chrono::steady_clock::time_point from,
                                            std::chrono::milliseconds bound) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(from + bound - std::chrono::steady_clock::now());
    test::waitFor([&] { return std::none_of(pids.begin(), pids.end(), [](int pid) { return test::isAlive(pid); }); },
                  std::max(left, std::chrono::milliseconds(0)));
    std::vector<std::string> alive;
    for (int pid : pids)
        if (test::isAlive(pid))
            alive.push_back(platform::processImagePath(pid).value_or("?").filename().string() + " (" +
                            std::to_string(pid) + ")");
    return alive;
}

// A start box of the program on the display of the test, and the box program's process.
std::optional<int> trayTestStartBox(const test::XvfbServer& xvfb, const TrayTestProcess& program) {
    if (!test::waitForViewableXWindow(xvfb.display(), "Brindle Manager", std::chrono::minutes(2))) return std::nullopt;
    std::vector<int> boxes;
    test::waitFor([&] { return !(boxes = trayTestLiveChildrenOf(program.pid, "bm_message_box")).empty(); });
    if (boxes.size() != 1) return std::nullopt;
    return boxes.front();
}

// The program, asked to end at `asked`, and `children` end within 2 s of it; the program is reaped
// either way.
void trayTestExpectEndsWithinTwoSeconds(TrayTestProcess& program, const std::vector<int>& children,
                                        std::chrono::steady_clock::time_point asked) {
    const bool ended = program.endsWithin(std::chrono::seconds(2));
    EXPECT_THAT(trayTestStillAlive(children, asked, std::chrono::seconds(2)), testing::IsEmpty());
    program.wait();
    EXPECT_TRUE(ended)
        << "the program ended only after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
        << " ms";
}

struct TrayBoxEnd {
    const char* name;
    bool quit;  // Quit from the icon's menu, else SIGTERM
};

void PrintTo(const TrayBoxEnd& end, std::ostream* os) { *os << end.name; }

class TrayProgramDamagedPluginBox : public ::testing::TestWithParam<TrayBoxEnd> {};

// The box naming a damaged plug-in at the start holds nothing: while it is up the page's calls are
// answered and the icon's menu opens; Quit or SIGTERM then end the program and every process of it
// within 2 s, and the package database is as it was.
TEST_P(TrayProgramDamagedPluginBox, HoldsNothingAndGoesWithTheProgram) {
    const auto config = Configuration::createDefault();
    const fs::path database = config->getPath("zep.root_dir") / "zep.sqlite";
    std::error_code ec;
    fs::remove_all(database.parent_path(), ec);
    test::XvfbServer xvfb("1280x800x24");
    TrayProgramSandbox sandbox;
    {
        // A first start makes the database; then a change leaves a plug-in damaged.
        auto first = sandbox.start({"--autostart"}, "first", {"DISPLAY=", "WAYLAND_DISPLAY="});
        ASSERT_TRUE(sandbox.waitForIcon(112, "Brindle Manager - Logged out")) << first.stderrText();
        ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
        ASSERT_EQ(first.wait(), 0) << first.stderrText();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
        const std::string insert =
            "INSERT INTO damaged_instances (instance_id, package_id, display_name, folders, before, after, reason) "
            "VALUES (7, 'com.example.brushes', 'Big Brushes', CAST('[\"" +
            (sandbox.dir() / "host" / "Big Brushes").string() + "\"]' AS BLOB), NULL, NULL, 'cut in its update')";
        EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    fs::create_hard_link(BM_MESSAGE_BOX_PROGRAM, sandbox.dir() / "programs" / "bm_message_box");
    auto program = sandbox.start({"--autostart"}, "box", {"DISPLAY=" + xvfb.display(), trayTestUntimedLeakScan()});
    const auto box = trayTestStartBox(xvfb, program);
    ASSERT_TRUE(box) << program.stderrText();
    EXPECT_THAT(program.stderrText(), testing::HasSubstr("Big Brushes"));

    // The page is answered and the menu opens while the box is up.
    TrayProgramPage page;
    EXPECT_EQ(page.result("getAppURL", nlohmann::json::array()), sandbox.origin());
    ASSERT_EQ(sandbox.bmtray({"contextmenu", "10", "20"})["ok"], true);
    ASSERT_TRUE(test::waitFor([&] { return sandbox.bmtray({"state"})["menu"].is_object(); }))
        << "the menu did not open";
    ASSERT_TRUE(test::isAlive(*box));

    // SIGTERM comes with the menu still open: nobody answers it.
    const std::string before = test::readFile(database);
    const auto children = trayTestLiveChildrenOf(program.pid);
    const auto asked = std::chrono::steady_clock::now();
    if (GetParam().quit)
        ASSERT_EQ(sandbox.bmtray({"choose", "2"})["ok"], true);
    else
        ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    trayTestExpectEndsWithinTwoSeconds(program, children, asked);
    EXPECT_FALSE(test::isAlive(*box));
    EXPECT_EQ(program.wait(), 0) << program.stderrText();
    EXPECT_EQ(test::readFile(database), before);
    fs::remove_all(database.parent_path(), ec);
}

INSTANTIATE_TEST_SUITE_P(Ends, TrayProgramDamagedPluginBox,
                         ::testing::Values(TrayBoxEnd{"Sigterm", false}, TrayBoxEnd{"Quit", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGTERM while the fatal start box waits for the user: the box and the program end within 2 s, with
// the exit code of a failed start.
TEST(TrayProgram, SigtermDuringAFatalStartBoxEndsWithinTwoSeconds) {
    test::XvfbServer xvfb("1280x800x24");
    TrayProgramSandbox sandbox;
    fs::create_hard_link(BM_MESSAGE_BOX_PROGRAM, sandbox.dir() / "programs" / "bm_message_box");
    const auto config = Configuration::createDefault();
    const fs::path blocked = config->getPath("application.settings-folder");
    fs::remove_all(blocked);
    fs::create_directories(blocked.parent_path());
    test::writeFile(blocked, "in the way");
    auto program =
        sandbox.start({"--autostart"}, "fatal-term", {"DISPLAY=" + xvfb.display(), trayTestUntimedLeakScan()});
    const auto box = trayTestStartBox(xvfb, program);
    ASSERT_TRUE(box) << program.stderrText();

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    trayTestExpectEndsWithinTwoSeconds(program, {*box}, asked);
    EXPECT_EQ(program.wait(), 1) << program.stderrText();
    fs::remove(blocked);
}

// SIGTERM while the damaged-database question holds the start (no run loop, no icon yet): the
// question ends as No, and the program and its box end within 2 s with the file as it was.
TEST(TrayProgram, SigtermDuringTheDamagedDatabaseQuestionAnswersNoAndEndsWithinTwoSeconds) {
    const auto config = Configuration::createDefault();
    const fs::path database = config->getPath("zep.root_dir") / "zep.sqlite";
    std::error_code ec;
    fs::remove_all(database.parent_path(), ec);
    fs::create_directories(database.parent_path());
    const std::string damaged = std::string(4096, 'x');
    test::writeFile(database, damaged);
    test::XvfbServer xvfb("1280x800x24");
    TrayProgramSandbox sandbox;
    fs::create_hard_link(BM_MESSAGE_BOX_PROGRAM, sandbox.dir() / "programs" / "bm_message_box");
    auto program = sandbox.start({"--autostart"}, "question", {"DISPLAY=" + xvfb.display(), trayTestUntimedLeakScan()});
    const auto box = trayTestStartBox(xvfb, program);
    ASSERT_TRUE(box) << program.stderrText();
    EXPECT_THAT(program.stderrText(), testing::HasSubstr("Set the damaged file aside"));

    const auto children = trayTestLiveChildrenOf(program.pid);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    trayTestExpectEndsWithinTwoSeconds(program, children, asked);
    EXPECT_FALSE(test::isAlive(*box));
    EXPECT_EQ(program.wait(), 1);
    EXPECT_THAT(program.stderrText(),
                testing::HasSubstr("The damaged package database was left as it is; Brindle Manager ends."));
    EXPECT_EQ(test::readFile(database), damaged);
    EXPECT_EQ(trayTestEntriesOf(database.parent_path()), 1u);
    fs::remove_all(database.parent_path(), ec);
}

// The box program alone: any text is shown; a box with OK answers OK however it is closed, a box
// with Yes and No answers Yes only when Yes is chosen.
TEST(MessageBoxProgram, ShowsAnyTextUntilTheUserAnswers) {
    test::XvfbServer xvfb;
    struct Row {
        const char* name;
        std::string text;
        const char* key;  // pressed on the box; none: the title bar's close button
        const char* buttons;
        const char* answer;
    };
    const Row rows[] = {
        {"UTF-8, closed", "Die Einstellungen für „Grüße“ fehlen", nullptr, "ok", "1\n"},
        {"a file name that is not UTF-8, Return", "cannot write /home/j\xF6rg/settings", "Return", "ok", "1\n"},
        {"Yes/No, Return takes the safe No", "Set it aside?", "Return", "yesno", "7\n"},
        {"Yes/No, closed", "Set it aside?", nullptr, "yesno", "7\n"},
        {"Yes/No, Yes chosen", "Set it aside?", "alt+y", "yesno", "6\n"},
    };
    const fs::path dir = test::makeTempDir("message-box");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto box = trayTestSpawn({BM_MESSAGE_BOX_PROGRAM, "--caption=Brindle Manager", "--icon=error",
                                  "--text=" + row.text, std::string("--buttons=") + row.buttons},
                                 dir / "box", {"DISPLAY=" + xvfb.display()});
        std::optional<unsigned long> window;
        ASSERT_TRUE(test::waitFor(
            [&] {
                window = test::findXWindowByName(xvfb.display(), "Brindle Manager");
                return window && test::xWindowState(xvfb.display(), *window).viewable;
            },
            std::chrono::minutes(2)))
            << box.stderrText();
        EXPECT_FALSE(box.code);
        // The application's icon, from the icons beside the program, for the title bar and task bar.
        const auto identity = test::xWindowIdentity(xvfb.display(), *window);
        EXPECT_FALSE(identity.iconSizes.empty());
        EXPECT_TRUE(identity.iconComplete);
        if (row.key) {
            ASSERT_EQ(test::runTool({"/usr/bin/env", "DISPLAY=" + xvfb.display(), "xdotool", "mousemove", "--sync",
                                     "--window", std::to_string(*window), "10", "10", "key", row.key}),
                      0);
        } else {
            test::sendXDeleteWindow(xvfb.display(), *window);
        }
        ASSERT_TRUE(box.endsWithin(std::chrono::minutes(1))) << "the box did not end when answered";
        EXPECT_EQ(box.code, 0) << box.stderrText();
        EXPECT_EQ(box.stdoutText(), row.answer);
    }
}

}  // namespace
}  // namespace bw::bm
