// scripts/run as a user starts it from a terminal: --help describes it and starts nothing; a run
// brings the web application up (headless here), prints once the window is up a short block with
// the display, the demo account, the log folder and how to quit, and no line of the programs' own
// output (that goes to a file in the log folder); Ctrl-C (or SIGTERM sent to the script alone) ends
// it with exit code 0, no process of the run left and the logs kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "E2EHarness.h"
#include "platform/Process.h"
#include "support/SessionBus.h"
#include "support/TestSupport.h"

namespace bw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The run sandboxes in `folder` (the script makes them in TMPDIR).
std::set<std::string> runScriptSandboxes(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind("bm-run.", 0) == 0) found.insert(entry.path().string());
    return found;
}

// Processes of this machine whose program or command line lies in `folder`.
std::vector<std::string> runScriptProcessesIn(const fs::path& folder) {
    std::vector<std::string> found;
    const std::string prefix = folder.string() + "/";
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string commandLine;
        try {
            commandLine = readFile(entry.path() / "cmdline");
        } catch (const std::exception&) {
            continue;
        }
        std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
        std::error_code ec;
        const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
        if (!isAlive(std::stoi(name))) continue;
        if (exe.rfind(prefix, 0) == 0 || commandLine.find(prefix) != std::string::npos)
            found.push_back(name + " " + commandLine);
    }
    return found;
}

std::string runScriptReadIfThere(const fs::path& file) { return fs::exists(file) ? readFile(file) : std::string(); }

TEST(RunScript, HelpDescribesTheScriptAndStartsNothing) {
    // A temporary folder of its own, so that another run's sandbox is never taken for one of this.
    const fs::path temporary = makeTempDir("run-help");
    std::string out;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runTool({"/usr/bin/env", "TMPDIR=" + temporary.string(), BM_E2E_RUN_SCRIPT, "--help"}, &out), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "it built or started something";
    EXPECT_THAT(out, testing::HasSubstr("Usage: scripts/run"));
    for (const char* variable : {"BM_RUN_CATALOGUE", "BM_RUN_STANDIN_ARGS", "BM_RUN_SKIP_BUILD", "--clean"})
        EXPECT_THAT(out, testing::HasSubstr(variable));
    EXPECT_THAT(runScriptSandboxes(temporary), testing::IsEmpty());
}

// How the run is ended: Ctrl-C reaches the terminal's whole foreground group; a service manager or
// `kill` sends SIGTERM to the script's process only; or Quit in the icon's menu, with the commands
// the ready block printed, pasted into another shell. Whether a session bus (without a panel) runs:
// then the icon waits for a panel, and bmtray cannot reach it. Under xvfb-run the display needs the
// server's auth file, which the block names too.
struct RunScriptEnding {
    const char* name;
    int signal;  // 0: Quit in the icon's menu
    bool wholeGroup;
    bool sessionBus;
    bool underXvfbRun;
};

void PrintTo(const RunScriptEnding& ending, std::ostream* out) { *out << ending.name; }

class RunScriptEnd : public ::testing::TestWithParam<RunScriptEnding> {};

TEST_P(RunScriptEnd, ARunShowsTheSignInPageAndItsEndLeavesOnlyTheLogs) {
    const fs::path output = makeTempDir("run") / "terminal.txt";
    bw::platform::SpawnOptions opt;
    // A terminal's foreground group: the script and what it starts in the foreground.
    opt.argv = {"/bin/bash", "-c", "exec \"$0\" > \"$1\" 2>&1", BM_E2E_RUN_SCRIPT, output.string()};
    if (GetParam().underXvfbRun)
        opt.argv.insert(opt.argv.begin(), {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1600x1000x24"});
    std::optional<PrivateSessionBus> bus;
    if (GetParam().sessionBus) bus.emplace();
    opt.environment = {{"BM_RUN_SKIP_BUILD", "1"},
                       {"BM_RUN_BUILD", BM_E2E_BUILD_DIR},
                       {"DISPLAY", std::nullopt},
                       {"XAUTHORITY", std::nullopt},
                       {"XDG_RUNTIME_DIR", std::nullopt},
                       {"DBUS_SESSION_BUS_ADDRESS", bus ? std::optional(bus->address()) : std::nullopt}};
    opt.stdinMode = bw::platform::StdioMode::Null;
    opt.newProcessGroup = true;
    auto script = bw::platform::Process::spawn(opt);
    // A line as a person pastes it into another shell: none of this run's or this test's variables.
    const auto pasted = [](const std::string& line, std::string* out) {
        return runTool(
            {"/usr/bin/env", "-u", "BM_RUNTIME_DIR", "-u", "DISPLAY", "-u", "XAUTHORITY", "/bin/sh", "-c", line}, out);
    };

    std::smatch match;
    std::string text;
    std::string programOutputThen;
    const std::regex first("Brindle Manager starts in (/\\S*/bm-run\\.[A-Za-z0-9]+) ");
    ASSERT_TRUE(waitFor(
        [&] {
            text = fs::exists(output) ? readFile(output) : std::string();
            if (text.find("Brindle Manager is ready.") == std::string::npos) return false;
            if (std::regex_search(text, match, first))
                programOutputThen =
                    runScriptReadIfThere(fs::path(match[1].str()) / "home/Brindle Manager/terminal.log");
            return true;
        },
        240s))
        << text;
    ASSERT_TRUE(std::regex_search(text, match, first)) << text;
    const fs::path sandbox = match[1].str();
    const fs::path logs = sandbox / "home" / "Brindle Manager";
    // The block came once the window was up.
    EXPECT_THAT(programOutputThen, testing::HasSubstr("Window shown at"));
    EXPECT_THAT(text, testing::HasSubstr("Its programs' output goes to " + (logs / "terminal.log").string()));
    std::smatch display;
    if (!GetParam().underXvfbRun) {
        EXPECT_THAT(text, testing::HasSubstr("  Display:  none: the browser runs headless."));
    } else if (!std::regex_search(text, display,
                                  std::regex("  Display:  X display (:\\d+); from another shell: (DISPLAY=\\S+ "
                                             "XAUTHORITY=\\S+)\n"))) {
        ADD_FAILURE() << "no way to the display in the ready block: " << text;
    } else {
        // The server takes only clients with its cookie.
        std::string out;
        EXPECT_NE(pasted("DISPLAY=" + display[1].str() + " xdotool getdisplaygeometry", &out), 0) << out;
        EXPECT_EQ(pasted(display[2].str() + " xdotool getdisplaygeometry", &out), 0) << out;
        EXPECT_THAT(out, testing::HasSubstr("1600 1000"));
    }
    EXPECT_THAT(text, testing::HasSubstr("  Account:  demo@brindle.example\n"));
    EXPECT_THAT(text, testing::ContainsRegex("  Password: [A-Za-z0-9]{10,}\n"));
    EXPECT_THAT(text, testing::HasSubstr("  Logs:     " + logs.string()));
    EXPECT_THAT(text, testing::HasSubstr("  Quit:     Ctrl-C here"));
    // The way to the icon's menu that the block gives works as pasted: opening the menu, and the
    // choice of Quit where that is how the run ends.
    std::smatch menu;
    if (GetParam().sessionBus) {
        EXPECT_THAT(text, testing::Not(testing::HasSubstr("bmtray"))) << text;
        EXPECT_THAT(text, testing::HasSubstr("Quit in the icon's menu in the desktop's panel"));
    } else if (!std::regex_search(text, menu,
                                  std::regex("\n {14}(BM_RUNTIME_DIR=\\S+ /\\S+/bmtray contextmenu 10 20)\n {14}"
                                             "(BM_RUNTIME_DIR=\\S+ /\\S+/bmtray choose 2)\n"))) {
        ADD_FAILURE() << "no bmtray commands in the ready block: " << text;
    } else {
        std::string out;
        EXPECT_EQ(pasted(menu[1].str(), &out), 0) << out;
        // The same command asks for the state: the menu is open, Quit in it.
        const std::string command = menu[1].str();
        const std::string state = command.substr(0, command.size() - std::string("contextmenu 10 20").size()) + "state";
        EXPECT_TRUE(waitFor([&] { return pasted(state, &out) == 0 && out.find("Quit") != std::string::npos; }, 60s))
            << out;
    }

    // The web application is up: the page told its service it shows the sign-in.
    const auto shown = waitForJsonLine(
        sandbox / "requests.jsonl",
        [](const nlohmann::json& line) {
            return line.value("path", "") == "/api/page-events" &&
                   line.value("body", "").find("signin-shown") != std::string::npos;
        },
        240s);
    EXPECT_TRUE(shown.has_value()) << readFile(output);

    if (GetParam().signal != 0) {
        ::kill(GetParam().wholeGroup ? -script.pid() : script.pid(), GetParam().signal);
    } else if (!menu.empty()) {
        std::string out;
        EXPECT_EQ(pasted(menu[2].str(), &out), 0) << out;
    }
    const auto code = script.waitFor(120s);
    ASSERT_TRUE(code.has_value()) << readFile(output);
    EXPECT_EQ(*code, 0) << readFile(output);
    EXPECT_THAT(runScriptProcessesIn(sandbox), testing::IsEmpty());
    text = readFile(output);
    EXPECT_THAT(text, testing::HasSubstr("The sandbox is kept: " + sandbox.string()));
    // The programs' lines went to the file only.
    EXPECT_THAT(text, testing::Not(testing::ContainsRegex("<(trace|debug|info|warning|error|fatal) *>")));
    EXPECT_THAT(runScriptReadIfThere(logs / "terminal.log"), testing::ContainsRegex("<info *>"));
    std::size_t logFiles = 0;
    for (auto it = fs::recursive_directory_iterator(logs); it != fs::recursive_directory_iterator(); ++it)
        logFiles += it->path().extension() == ".bwlog" ? 1 : 0;
    EXPECT_GT(logFiles, 0u);
    script.killGroup(SIGKILL);
    fs::remove_all(sandbox);
}

INSTANTIATE_TEST_SUITE_P(RunScript, RunScriptEnd,
                         ::testing::Values(RunScriptEnding{"CtrlC", SIGINT, true, false, false},
                                           RunScriptEnding{"SigtermToTheScript", SIGTERM, false, true, false},
                                           RunScriptEnding{"QuitFromTheIconsMenuUnderXvfbRun", 0, false, false, true}),
                         [](const ::testing::TestParamInfo<RunScriptEnding>& info) { return info.param.name; });

// A window that cannot come: the script says why at once, rather than waiting out its time for
// it. A display that cannot be opened, which the window program names; a browser that cannot be
// run (headless, with no display), of which the core program's box tells.
TEST(RunScript, AWindowThatCannotComeIsToldAtOnceWithItsReason) {
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> environment;  // on top of the run's own
        std::string told;
    };
    const Case cases[] = {
        // No server listens there (its TCP port would be past the last one).
        {"no display",
         {{"DISPLAY", ":59999"}},
         "The window cannot come up: Cannot open the X display \":59999\"; no window can be made."},
        {"no browser",
         {{"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"BM_BROWSER_PATH", (makeTempDir("run-no-browser") / "no-such-browser").string()}},
         "The window cannot come up: no browser was found at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path output = makeTempDir("run-no-window") / "terminal.txt";
        bw::platform::SpawnOptions opt;
        opt.argv = {"/bin/bash", "-c", "exec \"$0\" > \"$1\" 2>&1", BM_E2E_RUN_SCRIPT, output.string()};
        opt.environment = {{"BM_RUN_SKIP_BUILD", "1"},
                           {"BM_RUN_BUILD", BM_E2E_BUILD_DIR},
                           {"BM_RUN_WINDOW_WAIT", "3600"},
                           {"XDG_RUNTIME_DIR", std::nullopt},
                           {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
        opt.environment.insert(c.environment.begin(), c.environment.end());
        opt.stdinMode = bw::platform::StdioMode::Null;
        opt.newProcessGroup = true;
        auto script = bw::platform::Process::spawn(opt);
        std::string text;
        EXPECT_TRUE(waitFor(
            [&] {
                text = runScriptReadIfThere(output);
                // The whole message: its lines are written one after another.
                return (text.find(c.told) != std::string::npos &&
                        text.find("Ctrl-C here ends it all.") != std::string::npos) ||
                       !isAlive(script.pid());
            },
            120s));
        EXPECT_THAT(text, testing::HasSubstr(c.told));
        EXPECT_THAT(text, testing::HasSubstr("Ctrl-C here ends it all."));
        EXPECT_THAT(text, testing::Not(testing::HasSubstr("Brindle Manager is ready.")));

        ::kill(script.pid(), SIGTERM);
        const auto code = script.waitFor(120s);
        ASSERT_TRUE(code.has_value()) << readFile(output);
        EXPECT_EQ(*code, 0) << readFile(output);
        std::smatch match;
        text = readFile(output);
        if (std::regex_search(text, match, std::regex("Brindle Manager starts in (/\\S*/bm-run\\.[A-Za-z0-9]+) "))) {
            EXPECT_THAT(runScriptProcessesIn(match[1].str()), testing::IsEmpty());
            fs::remove_all(match[1].str());
        }
        script.killGroup(SIGKILL);
    }
}

}  // namespace
}  // namespace bw::test
