// The real BrindleManagerUI program: against a fake core program on the tray pipe, without any
// core program (a copy of the program beside a recording BrindleManager), with the ending signals
// and with bad bytes from the core program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "BridgeTestClient.h"
#include "BrindleManagerNext/BrindleManagerUI/UIApplicationWin.h"
#include "BrindleManagerNext/BrindleManagerUI/UIConfigFile.h"
#include "UIFakeCore.h"
#include "UIProgramSpawn.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/StandardFolders.h"
#include "ipc/messages/Messages.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
namespace ui = ipc::messages_uiapp;
using namespace std::chrono_literals;

// A started program with its standard output and error in files; killed if never waited for.
struct UIProgramProcess {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
    std::optional<int> code;

    UIProgramProcess() = default;
    UIProgramProcess(const UIProgramProcess&) = delete;
    UIProgramProcess& operator=(const UIProgramProcess&) = delete;
    ~UIProgramProcess() {
        if (pid > 0 && !code) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    int wait() {
        if (!code) code = test::waitChild(test::ChildProcess{pid});
        return *code;
    }
    std::string stdoutText() const { return test::readFile(out); }
    std::string stderrText() const { return test::readFile(err); }
};

void uiprogramSpawn(UIProgramProcess& process, const std::vector<std::string>& args, const fs::path& outputBase) {
    process.out = outputBase.string() + ".out";
    process.err = outputBase.string() + ".err";
    // The program draws on the headless screen: the places these tests expect are that screen's.
    process.pid = test::spawnUIProgram(args, process.out, process.err);
}

bool uiprogramLogHas(const fs::path& folder, const std::string& text) {
    return test::waitFor([&] { return test::uiLogText(folder).find(text) != std::string::npos; });
}

std::optional<test::BridgeTestClient> uiprogramBridgeClient() {
    std::optional<test::BridgeTestClient> client;
    test::waitFor([&] {
        try {
            client.emplace("BrindleManagerBridge.UI");
            return true;
        } catch (const std::exception&) {
            return false;
        }
    });
    return client;
}

TEST(UIProgram, RunsWithTheCoreProgramFromStartToRequestedExit) {
    test::UIFakeCore core;
    const fs::path group = test::makeTempDir("group");
#ifdef BM_CONFIG_TOOL
    // The configuration tool's output as it stands, its final line break included.
    std::string base64;
    ASSERT_EQ(test::runTool({BM_CONFIG_TOOL, "--base64"}, &base64), 0);
    ASSERT_EQ(base64.back(), '\n');
#else
    auto config = Configuration::createDefault();
    config->putPath("log.group-folder", test::makeTempDir("unused"));
    const std::string base64 = config->toBase64IniText() + "\n";
#endif
    UIProgramProcess program;
    uiprogramSpawn(program, {BM_UI_PROGRAM, "--loggroup", group.string(), "--config", base64},
                   test::makeTempDir("out") / "ui");

    const auto first = core.message(0);
    ASSERT_TRUE(first.has_value()) << program.stderrText();
    EXPECT_EQ(*first, (std::vector<char>{1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    uidata::UIActivationContext context;
    context.hasLocation = true;
    context.x = 30;
    context.y = 40;
    context.pageRequest = nlohmann::json{{"page", "settings"}};
    ASSERT_TRUE(core.send(ui::activate{context}));
    // The headless screen's monitor: 1920 x 1080, work area 1920 x 1040, a frame of 8, 31, 8, 8.
    ASSERT_TRUE(uiprogramLogHas(group, "Window shown at 312, 116 with a client area of 1280 x 768."));

    auto page = uiprogramBridgeClient();
    ASSERT_TRUE(page.has_value());
    ASSERT_TRUE(page->send(R"({"type":"export","names":["openInBrowserSettingChanged"]})"));
    EXPECT_EQ(page->call(R"({"type":"method","name":"sampleMethod","uid":1,"args":["abc"]})"),
              R"({"result":"cba","type":"success","uid":1})");
    ASSERT_TRUE(core.send(ui::open_in_browser{true}));
    EXPECT_EQ(page->receive().value_or(""),
              R"({"args":[true],"name":"openInBrowserSettingChanged","type":"notification"})");

    ASSERT_TRUE(core.send(ui::request_exit{5}));
    EXPECT_EQ(program.wait(), 0) << program.stderrText();
    EXPECT_TRUE(core.waitPeerClosed());

    // The diagnostics are debug records of the log file, not lines on the terminal.
    const std::string out = program.stdoutText();
    const std::string log = test::uiLogText(group);
    for (const char* line : {
             "[ UI ] MESSAGE received: activate { use loc: 1; loc_x: 30; loc_y: 40; page_request: "
             "{\"page\":\"settings\"} };  ",
             "[ UI ] MESSAGE received: open_in_browser {}  ",
             "[ UI ] MESSAGE received: request_exit { 5 }  ",
             "WEBINTERFACEUI SAMPLEMETHOD arg:abc  ",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
        EXPECT_EQ(out.find(line), std::string::npos) << line << "\nin:\n" << out;
    }
    EXPECT_EQ(log.find("Window shown at"), log.rfind("Window shown at")) << "shown once";
    EXPECT_EQ(log.find("No log group folder supplied"), std::string::npos);
    boost::property_tree::ptree saved;
    boost::property_tree::read_ini(uiConfigPath().string(), saved);
    EXPECT_EQ(saved.get<std::string>("open-in-browser"), "1");
    EXPECT_FALSE(fs::exists(cefCacheFolder() / ".guard"));
    EXPECT_TRUE(fs::exists(cefCacheFolder() / ".bmcache"));
}

TEST(UIProgram, WithoutACoreProgramItStartsOneBesideItOrFails) {
    struct Case {
        const char* name;
        bool standIn;
    };
    for (const Case row : {Case{"stand-in present", true}, Case{"core program missing", false}}) {
        SCOPED_TRACE(row.name);
        const fs::path folder = test::makeTempDir("programs");
        const fs::path copy = folder / "BrindleManagerUI";
        fs::copy_file(BM_UI_PROGRAM, copy);
        fs::permissions(copy, fs::perms::owner_all);
        const fs::path record = folder / "started.txt";
        if (row.standIn) {
            // Records its arguments and whether standard input is /dev/null.
            test::writeFile(folder / "BrindleManager",
                            "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + record.string() +
                                ".fds'\n{ echo \"args=$#:$*\"; [ \"$(readlink /proc/self/fd/0)\" = /dev/null ] "
                                "&& echo stdin=null; } > '" +
                                record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() +
                                "'\n");
            fs::permissions(folder / "BrindleManager", fs::perms::owner_all);
        }
        const fs::path group = test::makeTempDir("group");
        UIProgramProcess program;
        const auto startedAt = std::chrono::steady_clock::now();
        uiprogramSpawn(program, {copy.string(), "--loggroup", group.string()}, folder / "ui");
        const int code = program.wait();
        const auto took = std::chrono::steady_clock::now() - startedAt;
        EXPECT_GE(took, 750ms) << "16 attempts 50 ms apart";
        if (row.standIn) {
            EXPECT_EQ(code, 0) << program.stderrText();
            ASSERT_TRUE(test::waitFor([&] { return fs::exists(record); }));
            EXPECT_EQ(test::readFile(record), "args=0:\nstdin=null\n");
            // None of the program's descriptors, its log file's above all, reaches the core program.
            const std::string fds = test::readFile(record.string() + ".fds");
            EXPECT_EQ(fds.find(group.string()), std::string::npos) << fds;
            EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
            EXPECT_NE(test::uiLogText(group).find(
                          "Could not request open-in-browser setting from tray agent, using local setting"),
                      std::string::npos);
            EXPECT_EQ(test::uiLogText(group).find("Window shown at"), std::string::npos);
        } else {
            EXPECT_EQ(code, 1);
            EXPECT_NE(program.stderrText().find("An error occurred in Brindle Manager UI: Failed to launch the BM "
                                                "process (Hint: executables missing?); error code 2"),
                      std::string::npos)
                << program.stderrText();
        }
    }
}

// Started by its core program before that listens, the program waits for it, but not for ever: a
// core program that hangs in its set-up is given the configured time, then the program ends with 1
// and starts no core program. Its parent is recognised also when an update replaced the parent's
// file while it ran. The core program's stand-in is a copy of timeout(1) named BrindleManager: it
// starts the window's program (once the test opens the gate) and stays its parent. A bound larger
// than the clock can count waits for as long as the core program runs; asked to end, the program
// ends with 0.
TEST(UIProgram, StartedByACoreProgramThatNeverListensItWaitsTheBoundThenEnds) {
    struct Case {
        const char* name;
        bool replaced;
        std::int64_t seconds;
    };
    for (const Case row : {Case{"the core program's file as started", false, 2}, Case{"its file replaced", true, 2},
                           Case{"a bound beyond the clock", false, std::int64_t{1} << 40}}) {
        SCOPED_TRACE(row.name);
        const fs::path folder = test::makeTempDir("programs");
        const fs::path ui = folder / "BrindleManagerUI";
        fs::copy_file(BM_UI_PROGRAM, ui);
        fs::permissions(ui, fs::perms::owner_all);
        const fs::path timeoutProgram = "/usr/bin/timeout";
        fs::copy_file(timeoutProgram, folder / "BrindleManager");
        const fs::path gate = folder / "gate";
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        auto config = Configuration::createDefault();
        config->putInteger(UIApplicationWin::kCoreWaitLimitKey, row.seconds);
        const fs::path group = test::makeTempDir("group");
        UIProgramProcess core;
        uiprogramSpawn(
            core,
            {(folder / "BrindleManager").string(), "300", "/bin/sh", "-c", "read _ < \"$0\"; exec \"$@\"",
             gate.string(), ui.string(), "--loggroup", group.string(), "--config", config->toBase64IniText()},
            folder / "core");
        if (row.replaced) {
            fs::copy_file(timeoutProgram, folder / "BrindleManager.new");
            fs::rename(folder / "BrindleManager.new", folder / "BrindleManager");
        }
        // Read and write: the open does not wait for the reader; kept open until the line is read.
        const int writer = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, "go\n", 3), 3);
        const bool waiting = uiprogramLogHas(
            group, "The core program (process " + std::to_string(core.pid) + ") is still starting; waiting for it.");
        ::close(writer);
        EXPECT_TRUE(waiting) << test::uiLogText(group) << core.stderrText();
        const bool endless = row.seconds > 2;
        // timeout(1) passes the signal on to the program and ends with its code.
        if (endless) ::kill(core.pid, SIGTERM);
        int status = 0;
        const bool ended = test::waitFor([&] { return ::waitpid(core.pid, &status, WNOHANG) == core.pid; }, 120s);
        ASSERT_TRUE(ended) << "the program still waits: " << test::uiLogText(group);
        core.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        EXPECT_EQ(*core.code, endless ? 0 : 1) << core.stderrText();
        const std::string log = test::uiLogText(group);
        EXPECT_EQ(log.find("was not reached within 2 s; this program ends.") != std::string::npos, !endless) << log;
        EXPECT_EQ(log.find("Failed to launch the BM process"), std::string::npos) << log;
        EXPECT_EQ(log.find("Window shown at"), std::string::npos) << log;
    }
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet).
bool uiprogramEnded(int pid) {
    try {
        const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
        return stat.substr(stat.rfind(')') + 2, 1) == "Z";
    } catch (const std::exception&) {
        return true;
    }
}

// An ending signal while the browser starts: the program ends with 0, as asked, not with a failed
// start's code, and its browser goes with it. Sent to the whole session, it reaches the browser
// too, which then fails its start (the browser is signalled first). Sent to the program alone (the
// core program's deadline for a quit), it ends the start at once, not after the start's bound,
// which is made an hour here. The browser's stand-in says its process id and never answers.
TEST(UIProgram, AnEndingSignalWhileTheBrowserStartsEndsItWithZero) {
    for (const bool browserSignalledToo : {true, false}) {
        SCOPED_TRACE(browserSignalledToo ? "the session's end" : "the program alone");
        const fs::path folder = test::makeTempDir("silent-browser");
        const fs::path browser = folder / "browser";
        const fs::path pidFile = folder / "pid";
        test::writeFile(browser, "#!/bin/sh\necho $$ > '" + pidFile.string() + ".new'\nmv '" + pidFile.string() +
                                     ".new' '" + pidFile.string() + "'\nexec sleep 300\n");
        fs::permissions(browser, fs::perms::owner_all);
        test::UIFakeCore core;
        const fs::path group = test::makeTempDir("group");
        ::setenv("BM_BROWSER_PATH", browser.c_str(), 1);
        ::setenv("BM_BROWSER_START_SECONDS", "3600", 1);
        UIProgramProcess program;
        uiprogramSpawn(program, {BM_UI_PROGRAM, "--loggroup", group.string()}, test::makeTempDir("out") / "ui");
        ::unsetenv("BM_BROWSER_PATH");
        ::unsetenv("BM_BROWSER_START_SECONDS");
        ASSERT_TRUE(test::waitFor([&] { return fs::exists(pidFile); })) << program.stderrText();
        const pid_t browserPid = std::stoi(test::readFile(pidFile));
        if (browserSignalledToo) ::kill(browserPid, SIGTERM);
        ::kill(program.pid, SIGTERM);
        ASSERT_TRUE(test::waitFor([&] { return uiprogramEnded(program.pid); }, 120s)) << test::uiLogText(group);
        EXPECT_EQ(program.wait(), 0) << program.stderrText() << test::uiLogText(group);
        EXPECT_TRUE(test::waitFor([&] { return uiprogramEnded(browserPid); })) << test::uiLogText(group);
    }
}

TEST(UIProgram, EndingSignalsEndItWithZeroAndUiConfigSaved) {
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        fs::remove(uiConfigPath());
        test::UIFakeCore core;
        const fs::path group = test::makeTempDir("group");
        UIProgramProcess program;
        uiprogramSpawn(program, {BM_UI_PROGRAM, "--loggroup", group.string()}, test::makeTempDir("out") / "ui");
        ASSERT_TRUE(uiprogramLogHas(group, "Creating browser"));
        ASSERT_TRUE(core.send(ui::activate{uidata::UIActivationContext{}}));
        ASSERT_TRUE(uiprogramLogHas(group, "Window shown at"));
        ::kill(program.pid, signal);
        EXPECT_EQ(program.wait(), 0) << program.stderrText();
        // The end of the session went through the window, which stored its place on hiding.
        boost::property_tree::ptree saved;
        boost::property_tree::read_ini(uiConfigPath().string(), saved);
        EXPECT_EQ(saved.get<int>("window.position-x", -1), 312);
        EXPECT_FALSE(fs::exists(cefCacheFolder() / ".guard"));
    }
}

// Started by a core program whose desktop session has ended: its display is gone. The program
// says why in its log and to the core program, then ends with 1.
TEST(UIProgram, ADisplayThatCannotBeOpenedIsNamedInTheLogAndToTheCoreProgram) {
    // No server ever listens there (its TCP port would be past the last one).
    const std::string display = ":59999";
    const std::string why = "Cannot open the X display \"" + display + "\"; no window can be made.";
    test::UIFakeCore core;
    const fs::path group = test::makeTempDir("group");
    const fs::path output = test::makeTempDir("out") / "ui";
    UIProgramProcess program;
    program.out = output.string() + ".out";
    program.err = output.string() + ".err";
    program.pid =
        test::spawnUIProgram({BM_UI_PROGRAM, "--loggroup", group.string()}, program.out, program.err, display);
    std::optional<ipc::messages_tray_agent::Message> failed;
    for (std::size_t i = 0; !failed && i < 4; ++i) {
        const auto bytes = core.message(i);
        ASSERT_TRUE(bytes.has_value()) << program.stderrText();
        const auto message = ipc::messages_tray_agent::decode(bytes->data(), bytes->size());
        if (boost::get<ipc::messages_tray_agent::ui_failed>(&message)) failed = message;
    }
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, ipc::messages_tray_agent::Message(ipc::messages_tray_agent::ui_failed{why}));
    EXPECT_EQ(program.wait(), 1);
    EXPECT_NE(test::uiLogText(group).find("An error occurred in Brindle Manager UI: " + why), std::string::npos)
        << test::uiLogText(group);
}

// The same, started by its core program before that listens (as at the start of a run): the
// program waits for it to tell it why. The core program's stand-in is a copy of timeout(1) named
// BrindleManager, as above; the test listens in its place once the program waits.
TEST(UIProgram, ADisplayThatCannotBeOpenedIsToldToTheCoreProgramThatListensLate) {
    const std::string display = ":59999";
    const fs::path folder = test::makeTempDir("programs");
    const fs::path ui = folder / "BrindleManagerUI";
    fs::copy_file(BM_UI_PROGRAM, ui);
    fs::permissions(ui, fs::perms::owner_all);
    fs::copy_file("/usr/bin/timeout", folder / "BrindleManager");
    const fs::path group = test::makeTempDir("group");
    UIProgramProcess core;
    uiprogramSpawn(core,
                   {(folder / "BrindleManager").string(), "300", "env", "DISPLAY=" + display, ui.string(), "--loggroup",
                    group.string()},
                   folder / "core");
    ASSERT_TRUE(uiprogramLogHas(
        group, "The core program (process " + std::to_string(core.pid) + ") is still starting; waiting for it."))
        << test::uiLogText(group) << core.stderrText();
    test::UIFakeCore late;
    std::optional<ipc::messages_tray_agent::Message> failed;
    for (std::size_t i = 0; !failed && i < 4; ++i) {
        const auto bytes = late.message(i);
        ASSERT_TRUE(bytes.has_value()) << test::uiLogText(group) << core.stderrText();
        const auto message = ipc::messages_tray_agent::decode(bytes->data(), bytes->size());
        if (boost::get<ipc::messages_tray_agent::ui_failed>(&message)) failed = message;
    }
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, ipc::messages_tray_agent::Message(ipc::messages_tray_agent::ui_failed{
                           "Cannot open the X display \"" + display + "\"; no window can be made."}));
    EXPECT_EQ(core.wait(), 1) << core.stderrText();
}

// The process that a log line names after `prefix` "... (process N", 0 before the line is there.
int uiprogramPidAfter(const std::string& log, const std::string& prefix) {
    const auto at = log.find(prefix);
    const auto process = at == std::string::npos ? std::string::npos : log.find("(process ", at);
    return process == std::string::npos ? 0 : std::stoi(log.substr(process + std::strlen("(process ")));
}

// Started by its core program before that listens, the program makes its browser's page while it
// waits and loads it once the core program is reached; the window then shows it. A core program
// that ends before it listens ends the program and its browser, the page never loaded. The core
// program's stand-in is a copy of timeout(1) named BrindleManager, as above; the test listens in
// its place once the page is made.
TEST(UIProgram, StartedBeforeItsCoreProgramListensItsPageLoadsOnceTheCoreProgramIsReached) {
    struct Case {
        const char* name;
        bool listens;
    };
    for (const Case row : {Case{"the core program listens late", true}, Case{"the core program ends first", false}}) {
        SCOPED_TRACE(row.name);
        const fs::path folder = test::makeTempDir("programs");
        const fs::path ui = folder / "BrindleManagerUI";
        fs::copy_file(BM_UI_PROGRAM, ui);
        fs::permissions(ui, fs::perms::owner_all);
        fs::create_symlink(BM_CEF_HELPER_PROGRAM, folder / "bm_cef_helper");
        fs::copy_file("/usr/bin/timeout", folder / "BrindleManager");
        const fs::path group = test::makeTempDir("group");
        UIProgramProcess core;
        uiprogramSpawn(core,
                       {(folder / "BrindleManager").string(), "300", ui.string(), "--loggroup", group.string(),
                        "--loglevel", "Debug"},
                       folder / "core");
        ASSERT_TRUE(uiprogramLogHas(group, "Creating browser; its page loads once the core program is reached"))
            << test::uiLogText(group) << core.stderrText();
        // Its page is made and ready for its first load.
        ASSERT_TRUE(uiprogramLogHas(group, " is set up.")) << test::uiLogText(group);
        const int browser = uiprogramPidAfter(test::uiLogText(group), "[bmcef] Started the browser ");
        ASSERT_GT(browser, 0) << test::uiLogText(group);
        const std::string loaded = "created V8 context for URL https://local/bm-loading.html";
        if (row.listens) {
            test::UIFakeCore late;
            ASSERT_TRUE(uiprogramLogHas(group, loaded)) << test::uiLogText(group);
            ASSERT_TRUE(late.send(ui::activate{uidata::UIActivationContext{}}));
            ASSERT_TRUE(uiprogramLogHas(group, "Window shown at")) << test::uiLogText(group);
            ASSERT_TRUE(late.send(ui::request_exit{0}));
            EXPECT_EQ(core.wait(), 0) << core.stderrText();
        } else {
            // Killed, the stand-in passes nothing on: the program sees its parent gone.
            int program = 0;
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                try {
                    const std::string stat = test::readFile(entry.path() / "stat");
                    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
                    std::string state;
                    int ppid = 0;
                    fields >> state >> ppid;
                    if (ppid == core.pid) program = std::stoi(name);
                } catch (const std::exception&) {}
            }
            ASSERT_GT(program, 0);
            ::kill(core.pid, SIGKILL);
            EXPECT_EQ(core.wait(), 128 + SIGKILL);
            EXPECT_TRUE(
                uiprogramLogHas(group, "The core program ended before it could be reached; this program ends too."))
                << test::uiLogText(group);
            EXPECT_TRUE(test::waitFor([&] { return uiprogramEnded(program) && uiprogramEnded(browser); }))
                << test::uiLogText(group);
            EXPECT_EQ(test::uiLogText(group).find(loaded), std::string::npos);
        }
    }
}

TEST(UIProgram, BadBytesFromTheCoreProgramGiveTheBoxAndOne) {
    for (const auto& row : test::badCoreMessages()) {
        SCOPED_TRACE(row.name);
        test::UIFakeCore core;
        const fs::path group = test::makeTempDir("group");
        UIProgramProcess program;
        uiprogramSpawn(program, {BM_UI_PROGRAM, "--loggroup", group.string()}, test::makeTempDir("out") / "ui");
        ASSERT_TRUE(core.message(0).has_value());
        ASSERT_TRUE(core.send(row.bytes));
        EXPECT_EQ(program.wait(), 1);
        EXPECT_NE(program.stderrText().find("An error occurred in Brindle Manager UI: " + row.error), std::string::npos)
            << program.stderrText();
    }
}

}  // namespace
}  // namespace bw::bm
