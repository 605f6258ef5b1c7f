// The user-interface program seen from the agent in process: the stand-in starts as
// BrindleManagerUI beside this test program, connects to the real pipe and logs what it gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "BrindleManagerNext/BrindleManager/TrayAgentAppWin.h"
#include "StandinUi.h"
#include "TrayAgentHarness.h"
#include "ipc/Connect.h"
#include "ipc/messages/Messages.h"
#include "platform/Process.h"
#include "platform/Shell.h"
#include "platform/TrayShell.h"
#include "platform/UnixSocket.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm::tray_agent {
namespace {

using test::standinUiEntries;
using test::standinUiEvent;
using test::standinUiMessage;
using test::TrayAgentHarness;
using test::waitForStandinUiEntry;

const std::string kTrayUiSettingPath = "/api/user/open-in-browser";

void trayUiRouteSetting(test::HttpTestServer& server, bool value) {
    test::HttpAnswer answer;
    answer.body = nlohmann::json{{"open_in_browser", value}}.dump();
    answer.contentType = "application/json";
    server.route(kTrayUiSettingPath, answer);
}

void trayUiStart(TrayAgentHarness& agent) {
    agent.start();
    ASSERT_TRUE(agent.waitForIcon(112, "Brindle Manager - Logged out"));
}

// Waits for the n-th stand-in to connect; its "started" entry.
nlohmann::json trayUiWaitConnected(std::size_t n) {
    const auto started = waitForStandinUiEntry(standinUiEvent("started"), n);
    const auto connected = waitForStandinUiEntry(standinUiEvent("connected"), n);
    if (!started || !connected) return nullptr;
    return *started;
}

bool trayUiRunning(const TrayAgentHarness& agent) {
    bool running = false;
    agent.onMain([&] { running = agent.app().uiProcessRunning(); });
    return running;
}

TEST(TrayUi, ClickStartsTheProgramOnceAndActivatesIt) {
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    trayUiStart(agent);
    // The second activation comes while the program starts: it is not sent, and the first
    // arrives once, on connection.
    agent.onMain([&] {
        agent.app().activateUI(uidata::UIActivationContext{true, 11, -22, nullptr});
        agent.app().activateUI(uidata::UIActivationContext{true, 99, 99, nullptr});
    });
    const auto started = trayUiWaitConnected(1);
    ASSERT_TRUE(started.is_object());
    const auto expectedPath = (test::selfExe().parent_path() / "BrindleManagerUI").string();
    EXPECT_EQ(started["argv"],
              nlohmann::json::array({expectedPath, "--loggroup=" + agent.app().initContextRef().logGroup.path.string(),
                                     "--config=" + agent.configuration().withoutSecrets()->toBase64IniText()}));
    // All of the configuration but its secrets: a command line is every local user's to read.
    const std::string entropy = agent.configuration().getString("securestore.entropy");
    EXPECT_EQ(started["config"], agent.configuration().withoutSecrets()->toIniText());
    EXPECT_EQ(started["config"].get<std::string>().find(entropy), std::string::npos);
    EXPECT_EQ(started["config"].get<std::string>().find("securestore"), std::string::npos);
    EXPECT_EQ(started["disable_gpu"], false);
    const auto first = waitForStandinUiEntry(standinUiMessage("activate"));
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["hasLocation"], true);
    EXPECT_EQ((*first)["x"], 11);
    EXPECT_EQ((*first)["y"], -22);
    EXPECT_TRUE((*first)["pageRequest"].is_null());
    EXPECT_THAT(agent.shell().foregroundAllowed(), testing::Contains(platform::ASFW_ANY));

    // Connected: a click sends activate at its point.
    ASSERT_TRUE(agent.shell().injectIconEvent(platform::NIN_SELECT, 5, 6));
    const auto second = waitForStandinUiEntry(standinUiMessage("activate"), 2);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["x"], 5);
    EXPECT_EQ((*second)["y"], 6);

    // Quit waits for the program, which ends with request_exit's code.
    agent.onMain([&] { agent.app().requestExit(0); });
    EXPECT_EQ(agent.waitForExit(), 0);
    const auto exitEntry = standinUiEntries(standinUiEvent("exit"));
    ASSERT_EQ(exitEntry.size(), 1u);
    EXPECT_EQ(exitEntry[0]["code"], 0);
    EXPECT_EQ(standinUiEntries(standinUiMessage("request_exit")).at(0)["code"], 0);
    EXPECT_EQ(standinUiEntries(standinUiMessage("activate")).size(), 2u);
    EXPECT_EQ(standinUiEntries(standinUiEvent("started")).size(), 1u);
}

TEST(TrayUi, GpuSwitchRestartsOnlyARunningProgram) {
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    trayUiStart(agent);
    agent.shell().setIconRect(platform::RECT{-40, 30, -8, 62});
    agent.onMain([&] {
        agent.app().toggleGpuDisabled();
        EXPECT_TRUE(agent.app().isGpuDisabled());
        EXPECT_FALSE(agent.app().uiProcessRunning());
        agent.app().toggleGpuDisabled();
    });
    agent.settle();
    EXPECT_TRUE(test::readStandinUiLog().empty());

    agent.onMain([&] { agent.app().activateUI(uidata::UIActivationContext{true, 1, 2, nullptr}); });
    ASSERT_TRUE(trayUiWaitConnected(1).is_object());
    agent.onMain([&] { agent.app().toggleGpuDisabled(); });
    const auto exitRequest = waitForStandinUiEntry(standinUiMessage("request_exit"));
    ASSERT_TRUE(exitRequest);
    EXPECT_EQ((*exitRequest)["code"], 0);
    const auto restarted = trayUiWaitConnected(2);
    ASSERT_TRUE(restarted.is_object());
    const auto& argv = restarted["argv"];
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_THAT(argv[1].get<std::string>(), testing::StartsWith("--loggroup="));
    EXPECT_EQ(argv[2], "--disable-gpu");
    EXPECT_THAT(argv[3].get<std::string>(), testing::StartsWith("--config="));
    // The new program is shown at the icon.
    const auto shown = waitForStandinUiEntry(
        [&](const nlohmann::json& e) { return standinUiMessage("activate")(e) && e["pid"] == restarted["pid"]; });
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["x"], -40);
    EXPECT_EQ((*shown)["y"], 30);
    EXPECT_EQ(standinUiEntries(standinUiEvent("exit")).at(0)["code"], 0);
}

TEST(TrayUi, ConfigurationTooLargeForTheCommandLineFailsTheLaunch) {
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    agent.configuration().putString("test.filler", std::string(TrayAgentAppWin::kUIMaxArgumentSize, 'x'));
    trayUiStart(agent);
    const auto failure =
        test::failureOf([&] { agent.onMain([&] { agent.app().activateUI(uidata::UIActivationContext{}); }); });
    EXPECT_THAT(failure, testing::HasSubstr("Failed to launch the UI process: an argument of "));
    EXPECT_THAT(failure, testing::HasSubstr("(the configuration is too large)"));
    EXPECT_FALSE(trayUiRunning(agent));
    agent.settle();
    EXPECT_TRUE(test::readStandinUiLog().empty());
}

// A program that ignores request_exit (and SIGTERM), or never connects (and ignores the SIGTERM a
// program not connected yet gets at once), is ended after the deadline; the agent still ends with 0.
TEST(TrayUi, QuitEndsAStuckOrSilentProgram) {
    struct Row {
        const char* name;
        test::StandinUiControl control;
        std::chrono::seconds atLeast;
    };
    const std::vector<Row> rows{
        {"never connects", {.ignoreSigterm = true, .neverConnect = true}, TrayAgentAppWin::kUIExitWait},
        {"ignores request_exit and SIGTERM",
         {.ignoreRequestExit = true, .ignoreSigterm = true},
         TrayAgentAppWin::kUIExitWait + TrayAgentAppWin::kUIKillWait},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(test::standinUiLogPath());
        test::writeStandinUiControl(row.control);
        test::HttpTestServer server;
        TrayAgentHarness agent(server.url());
        trayUiStart(agent);
        agent.onMain([&] { agent.app().activateUI(uidata::UIActivationContext{}); });
        const auto ready = waitForStandinUiEntry(
            [](const nlohmann::json& e) { return e["event"] == "connected" || e["event"] == "waiting"; });
        ASSERT_TRUE(ready);
        const int pid = (*ready)["pid"];
        const auto asked = std::chrono::steady_clock::now();
        agent.onMain([&] { agent.app().requestExit(0); });
        EXPECT_EQ(agent.waitForExit(std::chrono::seconds(60)), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - asked, row.atLeast);
        EXPECT_TRUE(test::waitFor([&] { return !test::isAlive(pid); }));
        EXPECT_TRUE(standinUiEntries(standinUiEvent("exit")).empty());
    }
}

// A quit asked while the program is still starting reaches it when it connects, in place of the
// window it was started to show; it is not sent into an unconnected pipe and forgotten. (The
// SIGTERM it gets at once, which ends the real program, is ignored here.)
TEST(TrayUi, AQuitBeforeTheProgramConnectedEndsItWithoutShowingIt) {
    const std::filesystem::path gate = test::makeTempDir("tray-ui-gate") / "connect";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    test::writeStandinUiControl({.ignoreSigterm = true, .connectGate = gate.string()});
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    trayUiStart(agent);
    agent.onMain([&] { agent.app().activateUI(uidata::UIActivationContext{}); });
    ASSERT_TRUE(waitForStandinUiEntry(standinUiEvent("waiting")));
    agent.onMain([&] { agent.app().requestExit(0); });
    // Read and write: the open does not wait for the stand-in, and lets its own open return.
    const int writer = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const auto exitRequest = waitForStandinUiEntry(standinUiMessage("request_exit"));
    ::close(writer);
    ASSERT_TRUE(exitRequest);
    EXPECT_EQ((*exitRequest)["code"], 0);
    EXPECT_EQ(agent.waitForExit(), 0);
    EXPECT_TRUE(standinUiEntries(standinUiMessage("activate")).empty());
    const auto exitEntry = standinUiEntries(standinUiEvent("exit"));
    ASSERT_EQ(exitEntry.size(), 1u);
    EXPECT_EQ(exitEntry[0]["code"], 0);
    test::writeStandinUiControl({});
}

// The run fails after it took over the program started before it (a live server holds the pipe's
// name, so no listener can be made): that program, which never connected, is ended with the run
// instead of waiting for a core program that is going.
TEST(TrayUi, ARunThatFailsBeforeAskingForTheWindowEndsTheProgramItTookOver) {
    std::filesystem::remove(test::standinUiLogPath());
    test::writeStandinUiControl({.neverConnect = true});
    test::HttpTestServer server;
    const auto inTheWay = platform::listenUnixSocket(platform::socketPathForName(kTrayAgentEndpoint));
    int pid = -1;
    {
        TrayAgentHarness agent(server.url());
        agent.start([&](TrayAgentAppWin& app) {
            platform::SpawnOptions options;
            options.argv = {test::standinUiProgram().string()};
            platform::Process child = platform::Process::spawn(options);
            pid = child.pid();
            app.adoptUIProgram(std::move(child));
        });
        const std::string failure = test::failureOf([&] { agent.waitForExit(std::chrono::seconds(60)); });
        EXPECT_THAT(failure, testing::HasSubstr("Unable to create a named pipe"));
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::waitFor([&] { return !test::isAlive(pid); })) << "the program was left running";
    platform::removeSocketIfSame(inTheWay.path, inTheWay.id);
    test::writeStandinUiControl({});
}

// A program started before the set-up that gave up waiting for it has ended when the run takes it
// over: the window asked for at launch comes from a new program instead of going with the old one.
TEST(TrayUi, AProgramThatEndedBeforeTheRunTookItOverIsReplacedAtLaunch) {
    std::filesystem::remove(test::standinUiLogPath());
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    agent.activateUIOnLaunch = true;
    int early = -1;
    agent.start([&](TrayAgentAppWin& app) {
        platform::SpawnOptions options;
        options.argv = {"/bin/sh", "-c", "exit 1"};
        platform::Process child = platform::Process::spawn(options);
        early = child.pid();
        // Ended, not yet reaped: as the program that gave up is found.
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(early), &info, WEXITED | WNOWAIT), 0);
        app.adoptUIProgram(std::move(child));
    });
    const auto started = trayUiWaitConnected(1);
    ASSERT_TRUE(started.is_object()) << "no new program was started for the window";
    EXPECT_NE(started["pid"], early);
    const auto shown = waitForStandinUiEntry(standinUiMessage("activate"));
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["pid"], started["pid"]);
    agent.onMain([&] { agent.app().requestExit(0); });
    EXPECT_EQ(agent.waitForExit(), 0);
}

TEST(TrayUi, EndedProgramIsNoticedAndTheNextClickStartsAnother) {
    struct Row {
        const char* name;
        bool crash;
        std::string failWith;  // what the program says before it ends
    };
    const Row rows[] = {{"killed", false, ""},
                        {"crashes after connecting", true, ""},
                        {"says why it cannot go on", false, "Cannot open the X display \":59123\"."}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(test::standinUiLogPath());
        test::writeStandinUiControl({.crashAfterConnect = row.crash, .failWith = row.failWith});
        test::HttpTestServer server;
        TrayAgentHarness agent(server.url());
        trayUiStart(agent);
        test::LogCapture log;
        agent.onMain([&] { agent.app().activateUI(uidata::UIActivationContext{}); });
        const auto first = trayUiWaitConnected(1);
        ASSERT_TRUE(first.is_object());
        if (!row.crash && row.failWith.empty()) ::kill(first["pid"].get<int>(), SIGKILL);
        EXPECT_TRUE(test::waitFor([&] { return !trayUiRunning(agent); }));
        // The reason is in the core program's log, beside the program's end.
        if (!row.failWith.empty())
            EXPECT_TRUE(test::waitFor(
                [&] { return log.contains("The user-interface program cannot go on: " + row.failWith); }));
        bool sent = true;
        EXPECT_TRUE(test::waitFor([&] {
            agent.onMain([&] { sent = agent.app().sendMessageToUI(ipc::messages_uiapp::idle{}); });
            return !sent;
        }));
        EXPECT_TRUE(log.contains("debug [TRAY] UI Process finished"));

        test::writeStandinUiControl({});
        ASSERT_TRUE(agent.shell().injectIconEvent(platform::NIN_SELECT, 3, 4));
        const auto second = trayUiWaitConnected(2);
        ASSERT_TRUE(second.is_object());
        EXPECT_NE(second["pid"], first["pid"]);
        // The first program may have been killed before it logged the activation sent on its
        // connection: only the second one's entries count.
        const auto shown = waitForStandinUiEntry(
            [&](const nlohmann::json& e) { return standinUiMessage("activate")(e) && e["pid"] == second["pid"]; });
        ASSERT_TRUE(shown);
        EXPECT_EQ((*shown)["x"], 3);
    }
}

// The cause a window program gives for its browser's failed start goes into a box: a huge one
// or one with control characters is cut and cleaned (a box program's argument holds at most
// 128 KiB, and the box shows one cause, not a page of it or a forged second line).
TEST(TrayUi, TheCauseOfAFailedBrowserStartIsBoundedAndCleanInTheBox) {
    std::mutex lock;
    std::vector<std::string> boxes;  // guarded by lock
    platform::setMessageBoxHook([&](const platform::MessageBoxRecord& box) {
        std::lock_guard g(lock);
        boxes.push_back(box.text);
    });
    const std::string cause = "no browser\r\nforged\x1b[31m " + std::string(300 * 1024, 'x');
    std::filesystem::remove(test::standinUiLogPath());
    test::writeStandinUiControl({.failWith = cause, .failExitCode = ipc::messages_uiapp::kUIExitBrowserNotStarted});
    {
        test::HttpTestServer server;
        TrayAgentHarness agent(server.url());
        trayUiStart(agent);
        agent.onMain([&] { agent.app().activateUI(uidata::UIActivationContext{}); });
        EXPECT_TRUE(test::waitFor([&] {
            std::lock_guard g(lock);
            return !boxes.empty();
        }));
        agent.onMain([&] { agent.app().requestExit(0); });
        EXPECT_EQ(agent.waitForExit(), 0);
    }
    platform::setMessageBoxHook({});
    test::writeStandinUiControl({});
    std::lock_guard g(lock);
    ASSERT_EQ(boxes.size(), 1u);
    const std::string& text = boxes[0];
    EXPECT_THAT(text, testing::HasSubstr("could not be opened: no browser  forged [31m xxx"));
    EXPECT_LT(text.size(), 2000u);
    const auto firstParagraph = text.substr(0, text.find("\n\n"));
    for (const char c : firstParagraph) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << int(c);
}

TEST(TrayUi, AnActivationKeptForAProgramThatEndedUnconnectedGoesWithIt) {
    std::filesystem::remove(test::standinUiLogPath());
    test::writeStandinUiControl({.neverConnect = true});
    test::HttpTestServer server;
    TrayAgentHarness agent(server.url());
    trayUiStart(agent);
    agent.onMain([&] { agent.app().activateUI(uidata::UIActivationContext{true, 5, 6, nullptr}); });
    const auto waiting = waitForStandinUiEntry(standinUiEvent("waiting"));
    ASSERT_TRUE(waiting);
    ASSERT_EQ(::kill((*waiting)["pid"].get<int>(), SIGKILL), 0);
    EXPECT_TRUE(test::waitFor([&] { return !trayUiRunning(agent); }));

    // A user-interface program the agent did not start connects next: nothing waits for it.
    test::writeStandinUiControl({});
    platform::SpawnOptions options;
    options.argv = {test::standinUiProgram().string()};
    platform::Process own = platform::Process::spawn(options);
    ASSERT_TRUE(waitForStandinUiEntry(standinUiEvent("connected")));
    // What the agent sends after the connection was taken comes after anything sent on taking it.
    bool sent = false;
    EXPECT_TRUE(test::waitFor([&] {
        agent.onMain([&] { sent = agent.app().sendMessageToUI(ipc::messages_uiapp::resize_window{1, 2, 3}); });
        return sent;
    }));
    const auto fence = waitForStandinUiEntry(standinUiMessage("resize_window"));
    ASSERT_TRUE(fence);
    EXPECT_EQ((*fence)["pid"], own.pid());
    EXPECT_TRUE(standinUiEntries(standinUiMessage("activate")).empty());
    own.terminate(SIGKILL);
    own.wait();
}

TEST(TrayUi, OpenInBrowserRequestAndSettingMessages) {
    struct Row {
        const char* name;
        bool serverAnswers;  // else the query fails
        bool expectedAnswer;
    };
    for (const Row& row : {Row{"server says false", true, false}, Row{"query fails", false, true}}) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(test::standinUiLogPath());
        test::LogCapture log;
        test::HttpTestServer server;
        if (row.serverAnswers) {
            trayUiRouteSetting(server, false);
        } else {
            test::HttpAnswer broken;
            broken.status = 500;
            broken.body = "{";
            server.route(kTrayUiSettingPath, broken);
        }
        test::writeStandinUiControl({.requestOpenInBrowser = true});
        TrayAgentHarness agent(server.url());
        trayUiStart(agent);
        agent.onMain([&] { agent.app().activateUI(uidata::UIActivationContext{}); });
        const auto answer = waitForStandinUiEntry(standinUiMessage("open_in_browser"));
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["flag"], row.expectedAnswer);
        agent.onMain([&] { EXPECT_EQ(agent.app().traySettings().getString("open-in-browser"), "1"); });
        std::size_t gets = 0;
        for (const auto& r : server.requests()) gets += r.method == "GET" && r.path == kTrayUiSettingPath ? 1 : 0;
        EXPECT_EQ(gets, 1u);
        // A failing query answers with the flag just stored, and says why.
        EXPECT_EQ(log.contains("Cannot get open-in-browser setting, http status"), !row.serverAnswers);

        // The settings the pages change reach the connected program as their messages.
        agent.onMain([&] {
            agent.app().resizeWindow(800, 600, 7);
            agent.app().setWindowSizeLimit(320, 240, 0);
            agent.app().setWindowSizeLimit(1920, 1080, 1);
            agent.app().applyOpenInBrowserSetting(false);
        });
        ASSERT_TRUE(waitForStandinUiEntry(standinUiMessage("open_in_browser"), 2));
        const auto resized = standinUiEntries(standinUiMessage("resize_window"));
        ASSERT_EQ(resized.size(), 1u);
        EXPECT_EQ(resized[0]["width"], 800);
        EXPECT_EQ(resized[0]["height"], 600);
        EXPECT_EQ(resized[0]["value"], 7);
        const auto limits = standinUiEntries(standinUiMessage("window_size_limit"));
        ASSERT_EQ(limits.size(), 2u);
        EXPECT_EQ(limits[0]["kind"], 0);
        EXPECT_EQ(limits[0]["width"], 320);
        EXPECT_EQ(limits[1]["kind"], 1);
        EXPECT_EQ(limits[1]["height"], 1080);
        EXPECT_EQ(standinUiEntries(standinUiMessage("open_in_browser")).at(1)["flag"], false);
        test::writeStandinUiControl({});
    }
}

struct TrayUiSilentClient : ipc::Connection::Delegate {
    void ConnectionMessageArrived(ipc::Connection*, const char*, unsigned) override {}
    void ConnectionClosed(ipc::Connection*) override {}
};

TEST(TrayUi, OtherClientsAreIgnoredAndUndecodableBytesCloseTheConnection) {
    test::LogCapture log;
    test::HttpTestServer server;
    trayUiRouteSetting(server, true);
    test::writeStandinUiControl({.sendUndecodable = true});
    TrayAgentHarness agent(server.url());
    trayUiStart(agent);
    agent.onMain([&] { agent.app().activateUI(uidata::UIActivationContext{}); });
    // The agent closes the connection; the stand-in then ends by itself.
    ASSERT_TRUE(waitForStandinUiEntry(standinUiEvent("disconnected")));
    EXPECT_TRUE(log.contains("from the user interface does not decode"));
    EXPECT_TRUE(test::waitFor([&] { return !trayUiRunning(agent); }));

    // The next program to connect is the user interface.
    test::writeStandinUiControl({});
    agent.onMain([&] { agent.app().activateUI(uidata::UIActivationContext{true, 8, 9, nullptr}); });
    ASSERT_TRUE(trayUiWaitConnected(2).is_object());
    ASSERT_TRUE(waitForStandinUiEntry(standinUiMessage("activate")));

    // A second client is kept, but what it says is not read.
    {
        BW::Winsupport::WinRunLoop clientLoop;
        TrayUiSilentClient delegate;
        auto client = ipc::connect(kTrayAgentEndpoint, &delegate);
        ASSERT_TRUE(client.connection);
        const auto bytes = ipc::messages_tray_agent::encode(ipc::messages_tray_agent::request_open_in_browser{true});
        ASSERT_TRUE(client.connection->send(bytes.data(), static_cast<unsigned>(bytes.size())));
        ASSERT_TRUE(test::waitFor([&] { return log.contains("from a client that is not the user interface"); }));
        client.connection.reset();
    }
    agent.settle();
    for (const auto& request : server.requests()) EXPECT_NE(request.path, kTrayUiSettingPath);
    agent.onMain([&] { EXPECT_FALSE(agent.app().getLocalOpenInBrowserSetting()); });
    bool sent = false;
    agent.onMain([&] { sent = agent.app().sendMessageToUI(ipc::messages_uiapp::resize_window{1, 2, 3}); });
    EXPECT_TRUE(sent);
    EXPECT_TRUE(waitForStandinUiEntry(standinUiMessage("resize_window")));
}

TEST(TrayUi, NavigationRequestsRecordTheirHostAndShowTheBody) {
    struct Row {
        const char* name;
        nlohmann::json body;
        const char* file;  // the timestamp file written, none when null
    };
    const std::vector<Row> rows{
        {"plain id", {{"hostInstanceId", "host-1"}, {"page", "updates"}}, ".bwcore_nav_host-1"},
        {"numeric id", {{"hostInstanceId", 7}, {"page", "a"}}, ".bwcore_nav"},
        {"no id", {{"page", "b"}}, ".bwcore_nav"},
        {"id with a path", {{"hostInstanceId", "../x"}}, nullptr},
    };
    const bool connectedFirst[] = {false, true};
    for (const bool connected : connectedFirst) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (connected ? ", connected" : ", no program"));
            std::filesystem::remove(test::standinUiLogPath());
            test::HttpTestServer server;
            TrayAgentHarness agent(server.url());
            const auto root = test::makeTempDir("nav");
            const auto folder = root / "stamps";
            std::filesystem::create_directories(folder);
            agent.configuration().putString("navigation.timestamp-directory", folder.string());
            trayUiStart(agent);
            if (connected) {
                agent.onMain([&] { agent.app().activateUI(uidata::UIActivationContext{}); });
                ASSERT_TRUE(waitForStandinUiEntry(standinUiMessage("activate")));
            }
            agent.app().productUpdateAvailable(true);
            agent.settle();
            ASSERT_TRUE(agent.app().iconStateSnapshot().flags & TrayIconState::UpdatesAvailable);

            const nlohmann::json message{{"type", "navigation_request"}, {"body", row.body}};
            agent.onMain([&] { agent.app().onNavigationRequest(message); });
            agent.settle();
            EXPECT_FALSE(agent.app().iconStateSnapshot().flags & TrayIconState::UpdatesAvailable);
            std::vector<std::string> written;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
                written.push_back(std::filesystem::relative(entry.path(), folder).string());
            if (row.file)
                EXPECT_THAT(written, testing::UnorderedElementsAre(".", row.file));
            else
                EXPECT_THAT(written, testing::UnorderedElementsAre("."));

            if (connected) {
                const auto page = waitForStandinUiEntry(standinUiMessage("navigate_to_page"));
                ASSERT_TRUE(page);
                EXPECT_EQ((*page)["pageRequest"], row.body.dump());
            } else {
                const auto shown = waitForStandinUiEntry(standinUiMessage("activate"));
                ASSERT_TRUE(shown);
                EXPECT_EQ((*shown)["pageRequest"], row.body);
                EXPECT_EQ((*shown)["x"], 0);
            }
        }
    }
}

}  // namespace
}  // namespace bw::bm::tray_agent
