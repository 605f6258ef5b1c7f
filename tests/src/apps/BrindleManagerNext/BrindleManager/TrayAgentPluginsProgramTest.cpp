// The real BrindleManager with plug-ins in child processes: the stand-in web program on loopback,
// the stand-in user-interface program beside the program, the deployment service registered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "PluginServerTestClient.h"
#include "RealDeploymentService.h"
#include "StandinUi.h"
#include "support/TestSupport.h"

namespace bw::bm::tray_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs args[2...] (after "--" the program's arguments; before it "NAME=value" settings) with its
// standard output in args[0] and its standard error in args[1].
BM_TEST_CHILD(tray_plugins_exec) {
    // execv at the end replaces this child in place, so the pid the test holds becomes the
    // program's own: signals reach it directly and its exit status is what waitChild sees.
    const int out = ::open(args.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(args.at(1).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 120 stands for a failed redirection and 121 below for a failed execv, which returns only on
    // failure.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) return 120;
    std::size_t i = 2;
    // Split at the first "=", so a value may hold more of them: "A=b=c" sets A to "b=c".
    for (; i < args.size() && args[i] != "--"; ++i) {
        const auto eq = args[i].find('=');
        ::setenv(args[i].substr(0, eq).c_str(), args[i].substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv;
    // The increment steps over "--". The first argument after it is both the path to run and the
    // program's argv[0]; the pointers borrow the strings in `args`, which last until execv.
    for (++i; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return 121;
}

std::size_t trayPluginsOccurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Occurrences do not overlap, as the search goes on behind each match. `what` must not be
    // empty, or the search would stay in one place.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(TrayAgentPluginsProgram, PluginsStartAndEndTheCheckerAndDriveTheUserInterface) {
    test::registerRealDeploymentService();
    const fs::path dir = test::makeTempDir("plugins-program");
    auto web = test::spawnChild("tray_plugins_exec", {(dir / "web.out").string(), (dir / "web.err").string(), "--",
                                                      BM_WEBSTANDIN_PROGRAM, "--port-file", (dir / "port").string()});
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(dir / "port"); }));
    // Passing the number through stoi drops whatever follows the digits, such as a line end, which
    // would spoil the origin.
    const std::string origin = "http://127.0.0.1:" + std::to_string(std::stoi(test::readFile(dir / "port")));

    // A plug-in already waiting for the core program.
    const fs::path a = test::makeTempDir("plugin-a");
    auto pluginA = test::spawnPluginChild(a, {"--wait-event"});
    // The tray starts only after this file is there, so plug-in A is waiting before there is a
    // server to connect to.
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(a / "waiting"); }));

    const fs::path program = test::placeWithStandinUi(BM_TRAY_AGENT_PROGRAM, dir / "programs");
    const fs::path out = dir / "tray.out";
    const fs::path err = dir / "tray.err";
    // The checker's debug lines are read from the terminal, which shows them only at Verbose.
    auto tray = test::spawnChild("tray_plugins_exec", {out.string(), err.string(), "BM_SERVER_ORIGIN=" + origin, "--",
                                                       program.string(), "--autostart", "--loglevel", "Verbose"});
    // Reads the whole file anew each time. The counts below are therefore totals since the tray's
    // start: 1, 2 and 3 connections, not one for each step.
    const auto log = [&] { return test::readFile(err); };
    const std::string connected =
        "[TRAY] BWCore connected - resetting and setting up package update availability checker";
    const std::string cancelled = "[TRAY] Cancelling package update availability checker";

    ASSERT_TRUE(test::waitFor([&] { return fs::exists(a / "connected"); })) << log();
    ASSERT_TRUE(test::waitFor([&] { return trayPluginsOccurrences(log(), connected) == 1; })) << log();
    const fs::path b = test::makeTempDir("plugin-b");
    auto pluginB = test::spawnPluginChild(b, {});
    ASSERT_TRUE(test::waitFor([&] { return trayPluginsOccurrences(log(), connected) == 2; })) << log();
    EXPECT_EQ(trayPluginsOccurrences(log(), "Creating new PackageUpdateManager"), 1u);
    // Waited for, since this record can come after the one about the connection.
    EXPECT_TRUE(test::waitFor([&] { return trayPluginsOccurrences(log(), "Reconfiguring existing") == 1; }));

    ::kill(pluginA.pid, SIGKILL);
    // A child ended by a signal reports 128 plus its number, so 137 for SIGKILL. The plug-in
    // cannot say goodbye; the tray has to notice the broken connection itself.
    EXPECT_EQ(test::waitChild(pluginA), 128 + SIGKILL);
    ::kill(pluginB.pid, SIGKILL);
    EXPECT_EQ(test::waitChild(pluginB), 128 + SIGKILL);
    // One cancellation for two lost plug-ins: only the last disconnection ends the checker.
    ASSERT_TRUE(test::waitFor([&] { return trayPluginsOccurrences(log(), cancelled) == 1; })) << log();

    // The next plug-in makes a new checker and asks for the user interface.
    const json launch = {{"header", {{"recipient", "tray"}}}, {"body", {{"command", "uilaunch"}}}};
    const fs::path c = test::makeTempDir("plugin-c");
    auto pluginC = test::spawnPluginChild(c, {launch.dump()});
    ASSERT_TRUE(test::waitFor([&] { return trayPluginsOccurrences(log(), connected) == 3; })) << log();
    ASSERT_TRUE(test::waitForStandinUiEntry(test::standinUiEvent("connected"))) << log();
    // A diagnostic record of the logger, not a raw line on standard output.
    EXPECT_NE(log().find("[TRAY] onUiLaunch received: " + launch.dump(4)), std::string::npos) << log();
    EXPECT_EQ(test::readFile(out).find("onUiLaunch received"), std::string::npos) << test::readFile(out);
    // One made for plug-in A and one for plug-in C; B found A's still there.
    EXPECT_EQ(trayPluginsOccurrences(log(), "Creating new PackageUpdateManager"), 2u);

    const json shutdown = {{"header", {{"recipient", "tray"}}}, {"body", {{"command", "uishutdown"}}}};
    const json check = {{"header", {{"recipient", "tray"}}}, {"body", {{"command", "asset_update_check"}}}};
    const json navigation = {{"header", {{"recipient", "tray"}}},
                             {"body", {{"type", "navigation_request"}, {"targetPage", "assets_manager"}}}};
    const fs::path d = test::makeTempDir("plugin-d");
    // The order matters: the navigation request needs the user interface that the shutdown then
    // ends. The check comes last and shows that the tray still handles messages afterwards.
    auto pluginD = test::spawnPluginChild(d, {navigation.dump(), shutdown.dump(), check.dump()});
    // Only the body reaches the running user interface.
    const auto page = test::waitForStandinUiEntry(test::standinUiMessage("navigate_to_page"));
    ASSERT_TRUE(page) << log();
    // The body travels as JSON text inside a string, hence the comparison with its dump.
    EXPECT_EQ((*page)["pageRequest"], navigation["body"].dump());
    const auto exitMessage = test::waitForStandinUiEntry(test::standinUiMessage("request_exit"));
    ASSERT_TRUE(exitMessage) << log();
    EXPECT_EQ((*exitMessage)["code"], 0);
    EXPECT_TRUE(test::waitFor([&] {
        return trayPluginsOccurrences(log(),
                                      "[TRAY] Asset Check received - resetting and setting up package update "
                                      "availability checker") == 1;
    })) << log();

    for (auto* plugin : {&pluginC, &pluginD}) {
        ::kill(plugin->pid, SIGKILL);
        test::waitChild(*plugin);
    }
    ::kill(tray.pid, SIGTERM);
    // Zero means that the tray handled SIGTERM and left in order; death by the signal would give
    // 128 + 15 = 143.
    EXPECT_EQ(test::waitChild(tray), 0) << log();
    ::kill(web.pid, SIGTERM);
    EXPECT_EQ(test::waitChild(web), 0);
}

}  // namespace
}  // namespace bw::bm::tray_agent
