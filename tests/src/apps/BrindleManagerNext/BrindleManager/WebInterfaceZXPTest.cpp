// The page's extension members over the real bridge server in the running agent, against the
// stand-in install agent: the status each answers, what it logged and which agent runs it made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BridgeTestClient.h"
#include "BrindleManagerNext/BrindleManager/TrayAgentApp.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceMain2.h"
#include "ExtensionAgentSandbox.h"
#include "TrayAgentHarness.h"
#include "bmcore/zep/IllexDeployment.h"
#include "bmcore/zep/ZXPStatus.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::test {
namespace {

namespace zxpfs = std::filesystem;
using nlohmann::json;
using Runs = ExtensionAgentSandbox::Runs;

// Builds the expected answer through the JSON conversion of ZXPStatus itself, so the rows state
// only the three values and not the field names.
json statusJson(bool success, const std::string& message, const std::string& output = "") {
    return bm::illex::ZXPStatus{success, message, output};
}

// Runs a whole agent with its bridge server and talks to it as the page would. The members are
// declared in the order they need each other, and TearDown takes the connection and the bridge
// down while the agent still runs.
class WebInterfaceZXP : public testing::Test {
protected:
    void SetUp() override {
        // The test without a table relies on this path. The table test sets the path again for
        // each row.
        agent.configuration().putPath("zxp.install-agent-path", ExtensionAgentSandbox::program());
        agent.start();
        agent.onMain([] {});  // the run has made its bridge server by now
        // Can connect only once the bridge server exists, which is why the empty call on the main
        // thread comes before it.
        page = std::make_unique<BridgeTestClient>("BrindleManagerBridge.Main");
    }
    // The page's connection is closed first, then the server is dropped on the main thread. Both
    // happen before the fixture's members are destroyed.
    void TearDown() override {
        page.reset();
        agent.onMain([this] { agent.app().setBridgeServer(nullptr); });
    }

    // Sends one method call and takes the next message as its reply, so it fits members that send
    // the page nothing else meanwhile. When nothing comes within 60 seconds the result is a null
    // JSON value.
    json call(const std::string& name, const json& args) {
        const auto id = ++uid;
        EXPECT_TRUE(page->send(json{{"type", "method"}, {"name", name}, {"uid", id}, {"args", args}}.dump()));
        const auto text = page->receive(std::chrono::seconds(60));
        if (!text) return json();
        auto reply = json::parse(*text);
        // Ids start at 1, so the default of 0 for a reply without a uid can never match by chance.
        EXPECT_EQ(reply.value("uid", std::uint64_t{0}), id) << reply.dump();
        return reply;
    }

    // Declared first and therefore destroyed last: records written while the agent starts or ends
    // are still captured.
    LogCapture log;
    ExtensionAgentSandbox agentState;
    HttpTestServer server;
    // Takes the server's address when it is constructed, so the server has to be declared above
    // it.
    TrayAgentHarness agent{server.url()};
    std::unique_ptr<BridgeTestClient> page;
    std::uint64_t uid = 0;
};

TEST_F(WebInterfaceZXP, StatusesLogsAndAgentRunsByCase) {
    const auto packages = makeTempDir("zxp-page");
    const auto panel = (packages / "panel.zxp").string();
    // Not a real package. The installs of it still succeed, because the contents play no part in
    // these cases.
    writeFile(panel, "zip");
    const auto folder = packages / "folder.zxp";
    // Bears the package ending but is a directory: the install must ask for a file, not just for
    // something that exists.
    zxpfs::create_directories(folder);
    const auto link = packages / "linked.zxp";
    // The link has another name than its target, which shows where a derived id comes from: it is
    // "linked", not "panel", and the agent is given the link's path.
    zxpfs::create_symlink(panel, link);
    const auto missing = (packages / "missing.zxp").string();
    const auto agentText = ExtensionAgentSandbox::program().string();
    // The same text serves as the status message, as its output and as the end of the log line.
    const std::string listWarning =
        "[IllexDeploymentWin] /list command (Agent: " + agentText + ") finished with non-zero exit code: 1";
    // Added to a message of success: a failed removal beforehand does not stop the install.
    const std::string note = " (note: pre-removal of ID 'given' might have failed or it was not present initially).";
    const std::string failedRemoval = ". It may not have been installed or an error occurred.";

    // One call with the state it starts from and all that must follow from it.
    struct Row {
        const char* name;
        const char* member;
        json args;
        std::vector<std::string> installedBefore;
        json control;
        std::optional<std::string> agentPath;  // in place of the stand-in's
        bool deployer;
        json status;                               // the whole answer, unless messagePrefix
        std::optional<std::string> messagePrefix;  // success false and a message beginning so
        // The agent's runs with their arguments, in order and complete. An empty list claims that
        // the agent was not started, or could not be.
        Runs runs;
        // Texts that must occur in the log. The list need not be complete, and an empty one claims
        // nothing.
        std::vector<std::string> logged;
    };
    // An install with an id removes that id at once. Without one, the id is the file's name less
    // its last ending; the agent is asked for its list, and the id is removed only if listed.
    // After a failed removal of a derived id, the list is asked for again behind the install. An
    // id beginning with a dash never reaches the agent as a removal. A removal takes "extensionId"
    // only when it is a usable string, else the name in "zxpFilePath": 5 with "/nowhere/panel.zxp"
    // removes "panel".
    const std::vector<Row> rows = {
        {"install of an empty path",
         "ZXPInstall",
         json::array({"", ""}),
         {},
         nullptr,
         {},
         true,
         statusJson(false, "Illex file path is invalid or file does not exist: "),
         {},
         {},
         {"error [WebUI] ZXPInstall: Illex file path is invalid or file does not exist: "}},
        {"install of a folder",
         "ZXPInstall",
         json::array({folder.string(), "given"}),
         {},
         nullptr,
         {},
         true,
         statusJson(false, "Illex file path is invalid or file does not exist: " + folder.string()),
         {},
         {},
         {}},
        {"install of a missing file",
         "ZXPInstall",
         json::array({missing, ""}),
         {},
         nullptr,
         {},
         true,
         statusJson(false, "Illex file path is invalid or file does not exist: " + missing),
         {},
         {},
         {}},
        {"install through a link",
         "ZXPInstall",
         json::array({link.string(), ""}),
         {},
         nullptr,
         {},
         true,
         statusJson(true, "Illex installation successful for " + link.string() + " (ID: linked)"),
         {},
         {{"/list", "all"}, {"/install", link.string()}},
         {}},
        {"install of a package not listed",
         "ZXPInstall",
         json::array({panel, ""}),
         {"other"},
         nullptr,
         {},
         true,
         statusJson(true, "Illex installation successful for " + panel + " (ID: panel)"),
         {},
         {{"/list", "all"}, {"/install", panel}},
         {"info [WebUI] ZXPInstall: Installing Illex: " + panel + " (ID: panel)",
          "info [WebUI] ZXPInstall: Illex installation successful for " + panel + " (ID: panel)"}},
        {"install of a package listed",
         "ZXPInstall",
         json::array({panel, ""}),
         {"panel"},
         nullptr,
         {},
         true,
         statusJson(true, "Illex installation successful for " + panel + " (ID: panel)"),
         {},
         {{"/list", "all"}, {"/remove", "panel"}, {"/install", panel}},
         {"info [WebUI] ZXPInstall: Pre-removing derived extension ID: panel"}},
        {"install with an id whose removal fails",
         "ZXPInstall",
         json::array({panel, "given"}),
         {},
         json{{"when", {"/remove", "given"}}, {"exit", 1}},
         {},
         true,
         statusJson(true, "Illex installation successful for " + panel + " (ID: given)" + note),
         {},
         {{"/remove", "given"}, {"/install", panel}},
         {"info [WebUI] ZXPInstall: Pre-removing explicit extension ID: given",
          "warning [WebUI] ZXPInstall: Failed to pre-remove extension ID: given. Proceeding with install."}},
        {"install whose derived removal fails",
         "ZXPInstall",
         json::array({panel, ""}),
         {"panel"},
         json{{"when", {"/remove", "panel"}}, {"exit", 1}},
         {},
         true,
         statusJson(true, "Illex installation successful for " + panel +
                              " (ID: panel) (note: pre-removal of ID 'panel' might have failed or it was not present "
                              "initially)."),
         {},
         {{"/list", "all"}, {"/remove", "panel"}, {"/install", panel}, {"/list", "all"}},
         {}},
        {"install with an option-like id",
         "ZXPInstall",
         json::array({panel, "-x"}),
         {},
         nullptr,
         {},
         true,
         statusJson(true, "Illex installation successful for " + panel +
                              " (ID: -x) (note: pre-removal of ID '-x' might have failed or it was not present "
                              "initially)."),
         {},
         {{"/install", panel}},
         {"error [IllexDeploymentWin] Extension ID for remove is invalid: '-x'."}},
        {"install the agent fails",
         "ZXPInstall",
         json::array({panel, ""}),
         {},
         json{{"when", {"/install", panel}}, {"exit", 1}},
         {},
         true,
         statusJson(false, "Illex installation failed for " + panel + " (ID: panel)"),
         {},
         {{"/list", "all"}, {"/install", panel}},
         {"error [WebUI] ZXPInstall: Illex installation failed for " + panel + " (ID: panel)"}},
        {"list",
         "ZXPList",
         json::array(),
         {"a", "b"},
         nullptr,
         {},
         true,
         statusJson(true, "Successfully retrieved Illex list.", "a\nb\n"),
         {},
         {{"/list", "all"}},
         {"info [WebUI] ZXPList: Requesting list of installed extensions.", "info [WebUI] ZXPList: Success."}},
        {"list whose agent exits 1",
         "ZXPList",
         json::array(),
         {"a"},
         json{{"exit", 1}},
         {},
         true,
         statusJson(false, listWarning, listWarning),
         {},
         {{"/list", "all"}},
         {"error [WebUI] ZXPList: Failed - " + listWarning}},
        {"list whose agent cannot start",
         "ZXPList",
         json::array(),
         {},
         nullptr,
         (packages / "no-agent").string(),
         true,
         nullptr,
         "Error: [IllexDeploymentWin] Failed to launch popen for /list with agent '" +
             (packages / "no-agent").string() + "': ",
         {},
         {"error [WebUI] ZXPList: Failed - Error: "}},
        {"remove by id",
         "ZXPRemove",
         json::array({{{"extensionId", "a"}}}),
         {"a"},
         nullptr,
         {},
         true,
         statusJson(true, "Illex removal successful for ID: a"),
         {},
         {{"/remove", "a"}},
         {"info [WebUI] ZXPRemove: Attempting to remove extension ID: a",
          "info [WebUI] ZXPRemove: Illex removal successful for ID: a"}},
        {"remove by a file that need not exist",
         "ZXPRemove",
         json::array({{{"extensionId", 5}, {"zxpFilePath", "/nowhere/panel.zxp"}}}),
         {},
         nullptr,
         {},
         true,
         statusJson(true, "Illex removal successful for ID: panel"),
         {},
         {{"/remove", "panel"}},
         {}},
        {"remove with an empty id and a file",
         "ZXPRemove",
         json::array({{{"extensionId", ""}, {"zxpFilePath", "/nowhere/com.x.tool.zxp"}}}),
         {},
         nullptr,
         {},
         true,
         statusJson(true, "Illex removal successful for ID: com.x.tool"),
         {},
         {{"/remove", "com.x.tool"}},
         {}},
        {"remove of nothing",
         "ZXPRemove",
         json::array({json::object()}),
         {},
         nullptr,
         {},
         true,
         statusJson(false, "No valid extensionId or zxpFilePath provided for removal."),
         {},
         {},
         {"error [WebUI] ZXPRemove: No valid extensionId or zxpFilePath provided. Payload: {}"}},
        {"remove of a payload that is no object",
         "ZXPRemove",
         json::array({json::array({1, "a"})}),
         {},
         nullptr,
         {},
         true,
         statusJson(false, "No valid extensionId or zxpFilePath provided for removal."),
         {},
         {},
         {"error [WebUI] ZXPRemove: No valid extensionId or zxpFilePath provided. Payload: [1,\"a\"]"}},
        {"remove with an empty file",
         "ZXPRemove",
         json::array({{{"zxpFilePath", ""}}}),
         {},
         nullptr,
         {},
         true,
         statusJson(false, "No valid extensionId or zxpFilePath provided for removal."),
         {},
         {},
         {"Payload: {\"zxpFilePath\":\"\"}"}},
        {"remove of an option-like id",
         "ZXPRemove",
         json::array({{{"extensionId", "--all"}}}),
         {"a"},
         nullptr,
         {},
         true,
         statusJson(false, "Illex removal failed for ID: --all" + failedRemoval),
         {},
         {},
         {"info [WebUI] ZXPRemove: Illex removal failed for ID: --all" + failedRemoval}},
        {"remove the agent fails",
         "ZXPRemove",
         json::array({{{"extensionId", "a"}}}),
         {"a"},
         json{{"when", {"/remove", "a"}}, {"exit", 1}},
         {},
         true,
         statusJson(false, "Illex removal failed for ID: a" + failedRemoval),
         {},
         {{"/remove", "a"}},
         {"info [WebUI] ZXPRemove: Illex removal failed for ID: a" + failedRemoval}},
    };
    // A copy that can grow: the loop below adds two rows for each of the three members, six in
    // all.
    std::vector<Row> all = rows;
    // Without a deployer or an agent path each member answers for itself.
    for (const char* member : {"ZXPInstall", "ZXPList", "ZXPRemove"}) {
        // Arguments that would be accepted otherwise, so the missing deployer or path is the only
        // ground for a refusal.
        const json args = std::string(member) == "ZXPInstall" ? json::array({panel, ""})
                          : std::string(member) == "ZXPList"  ? json::array()
                                                              : json::array({{{"extensionId", "a"}}});
        all.push_back({"no deployer",
                       member,
                       args,
                       {},
                       nullptr,
                       {},
                       false,
                       statusJson(false, "Illex Deployer not initialized."),
                       {},
                       {},
                       {std::string("error [WebUI] ") + member + ": Illex Deployer not initialized."}});
        // The reverse case: the deployer is there and the path is not configured.
        all.push_back({"no agent path",
                       member,
                       args,
                       {},
                       nullptr,
                       "",
                       true,
                       statusJson(false, "Illex Install Agent path not configured."),
                       {},
                       {},
                       {std::string("error [WebUI] ") + member + ": Illex Install Agent path not configured."}});
    }

    for (const auto& row : all) {
        // The generated rows share their names among three members, so the member is needed to
        // tell them apart.
        SCOPED_TRACE(std::string(row.name) + " (" + row.member + ")");
        agentState.reset();
        agentState.installed(row.installedBefore);
        if (!row.control.is_null()) agentState.control(row.control.dump());
        // Set before the deployer is made anew, so the row's path applies whether it is read at
        // the creation or at the call.
        agent.configuration().putString("zxp.install-agent-path", row.agentPath ? *row.agentPath : agentText);
        // The swap is done on the main thread and before the page's call goes out, so the call
        // meets the deployer of its own row.
        agent.onMain([&] {
            agent.app().replaceExtensionDeployerForTest(row.deployer ? bm::zep::IllexDeployment::create() : nullptr);
        });
        // The log runs on through all rows, so the jobs are counted before the call and only the
        // difference is judged.
        const auto jobs = log.count(std::string("Start of scheduled function 'WebInterfaceImpl2::") + row.member + "'");

        const auto reply = call(row.member, row.args);
        // This "success" says only that the call went through. A refused install or removal is
        // reported inside the result, by the status's own "success" field.
        ASSERT_EQ(reply.value("type", ""), "success") << reply.dump();
        const auto& status = reply.at("result");
        // Used where the message ends in text this table does not fix. Its beginning is compared,
        // and the output must repeat the message in full.
        if (row.messagePrefix) {
            EXPECT_EQ(status.at("success"), false);
            EXPECT_THAT(status.value("message", ""), testing::StartsWith(*row.messagePrefix));
            EXPECT_EQ(status.value("output", ""), status.value("message", ""));
        } else {
            EXPECT_EQ(status, row.status);
        }
        // Compares order and arguments exactly, so a needless /list or a removal out of turn fails
        // the row.
        EXPECT_EQ(agentState.argLog(), row.runs);
        for (const auto& line : row.logged) EXPECT_TRUE(log.contains(line)) << line;
        // Exactly one more than before: even a call that is refused at once runs as one scheduled
        // job.
        EXPECT_EQ(log.count(std::string("Start of scheduled function 'WebInterfaceImpl2::") + row.member + "'"),
                  jobs + 1);
    }
}

// The counterpart to the table: an error raised below the member does not become a status with
// "success" false but fails the page's call itself.
TEST_F(WebInterfaceZXP, AnErrorOfTheLayersBelowFailsTheCall) {
    // A name longer than the system takes is no absence: the check itself fails.
    const auto reply = call("ZXPInstall", json::array({"/" + std::string(5000, 'x') + ".zxp", ""}));
    EXPECT_EQ(reply.value("type", ""), "failure") << reply.dump();
    // The error ended the scheduled job, and the log names the member it happened in.
    EXPECT_TRUE(log.contains("Cannot complete scheduled function 'WebInterfaceImpl2::ZXPInstall'"));
    // The file is checked before the agent is asked for anything, so not even a /list was run.
    EXPECT_TRUE(agentState.argLog().empty());
}

}  // namespace
}  // namespace bw::test
