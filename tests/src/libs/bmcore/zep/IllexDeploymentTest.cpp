/*
 * Runs the deployer against a helper agent program, whose path comes in as BM_EXTENSION_AGENT, and
 * judges it by return values, log text and the arguments the agent received. The fixture names a
 * state folder in BM_EXTENSION_AGENT_DIR before an agent starts; a test writes control.json there
 * to choose the agent's behaviour and reads args.jsonl or children back afterwards. The tests
 * outside the fixture do without that agent: they check home expansion, ids and the installed
 * check directly, the last through a subclass that supplies the list text itself.
 */
#include "bmcore/zep/IllexDeployment.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bmcore/zep/IllexDeploymentWin.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bw::test::LogCapture;

namespace bw::bm::zep {
namespace {

class IllexDeploymentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The agent finds this folder through the environment it inherits, so the variable must be
        // set before a deployer starts it.
        state = bw::test::makeTempDir("agent");
        ::setenv("BM_EXTENSION_AGENT_DIR", state.c_str(), 1);
        packages = bw::test::makeTempDir("packages");
    }
    // The content is three bytes and no real archive, as the deployer asks for a regular file and
    // the test agent takes what it is given. The temporary stream closes at the end of its
    // statement, so the file is complete when the path is returned.
    fs::path package(const std::string& name) {
        fs::path p = packages / name;
        std::ofstream(p) << "zip";
        return p;
    }
    // Replaces the whole file, so a setting from an earlier call does not carry over to the next
    // run of the agent.
    void control(const nlohmann::json& j) { std::ofstream(state / "control.json") << j.dump(); }
    // Gives one vector for each line of the log, in the order of the agent's runs. A log that was
    // not written reads as empty, which is how a test shows that no agent ran.
    std::vector<std::vector<std::string>> argLog() {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(state / "args.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    fs::path state, packages;
    const fs::path agent = BM_EXTENSION_AGENT;
};

// Tells whether a record stops exactly at `tail`, which a plain search cannot tell. The size check
// comes first because the unsigned subtraction would wrap for a line shorter than the tail.
bool someRecordEndsWith(const LogCapture& log, const std::string& tail) {
    for (const auto& line : log.lines()) {
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) return true;
    }
    return false;
}

TEST_F(IllexDeploymentTest, InstallListRemoveAgainstTheAgent) {
    LogCapture log;
    auto d = IllexDeployment::create();
    const fs::path zxp = package("com.example.panel.zxp");
    std::string id;
    ASSERT_TRUE(d->manageInstallation(zxp, agent, &id));
    EXPECT_EQ(id, "com.example.panel");
    // Nothing was installed in this new state folder, so a removal that finds nothing to remove
    // has to count as success too.
    EXPECT_TRUE(log.contains("[IllexDeploymentWin] Pre-emptive removal of 'com.example.panel' reported success"));
    EXPECT_TRUE(
        log.contains("[IllexDeploymentWin] manageInstallation completed successfully for 'com.example.panel'."));
    EXPECT_TRUE(d->isExtensionInstalled(id, agent));
    EXPECT_TRUE(log.contains("[IllexDeploymentWin] Extension 'com.example.panel' found in list output."));
    EXPECT_EQ(d->listInstalledExtensionsRaw(agent), "com.example.panel\n");
    EXPECT_TRUE(d->removeExtension(id, agent));
    EXPECT_FALSE(d->isExtensionInstalled(id, agent));
    // Six runs in order: manageInstallation makes the first two, the installed check and the raw
    // list one each, then the removal and the last check. Both checks ask the agent again, so the
    // answer after the removal is not a remembered one.
    const std::vector<std::vector<std::string>> expected = {{"/remove", id},  {"/install", zxp.string()},
                                                            {"/list", "all"}, {"/list", "all"},
                                                            {"/remove", id},  {"/list", "all"}};
    EXPECT_EQ(argLog(), expected);
}

// Success takes both an exit code of 0 and output without a failure message. Install and remove
// are judged by the same rule and differ in the subject of the log line.
TEST_F(IllexDeploymentTest, JudgesExitCodeAndOutput) {
    struct Case {
        nlohmann::json control;
        bool ok;
        std::string logged;  // expected in the log after the subject
        // Set when the agent wrote nothing: the record must then stop right after "Output:" and
        // its line break.
        bool endsRecord = false;
    };
    // "Failed to do it" turns exit code 0 into a failure, while "partly failed" does not. Signal
    // 15 is reported as a shell would, 128 + 15 = 143. The 17 MiB of output are 17825792 bytes,
    // above the limit of 16 * 1024 * 1024 = 16777216.
    const std::vector<Case> cases = {
        {nlohmann::json::object(), true, "executed successfully (exit code 0) and no failure messages in output."},
        {{{"output", "Failed to do it\n"}}, false, "reported failure in output despite exit code 0. Output:\n"},
        {{{"output", "partly failed\n"}}, true, "executed successfully"},
        {{{"exit", 1}}, false, "failed. Exit code: 1. Output:\n"},
        {{{"exit", 1}, {"quiet", true}}, false, "failed. Exit code: 1. Output:\n", true},
        {{{"signal", 15}}, false, "failed. Exit code: 143. Output:\n"},
        {{{"outputMiB", 17}}, false, "failed: the agent wrote more than 16777216 bytes of output and was stopped."},
    };
    auto d = IllexDeployment::create(30s);
    const fs::path zxp = package("com.example.judge.zxp");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control.dump());
        for (bool install : {true, false}) {
            LogCapture log;
            control(c.control);
            bool ok = install ? d->installExtension(zxp, agent) : d->removeExtension("com.example.judge", agent);
            EXPECT_EQ(ok, c.ok);
            const std::string subject =
                install ? "Install for '" + zxp.string() + "' " : "Remove for 'com.example.judge' ";
            EXPECT_TRUE(log.contains(subject + c.logged)) << log.text();
            if (c.endsRecord) EXPECT_TRUE(someRecordEndsWith(log, subject + c.logged)) << log.text();
        }
    }
    // Refused before the agent runs.
    {
        LogCapture log;
        EXPECT_FALSE(d->removeExtension("/bad", agent));
        EXPECT_FALSE(d->installExtension(packages / "missing.zxp", agent));
        EXPECT_TRUE(log.contains("Illex path for install is invalid: '" + (packages / "missing.zxp").string() + "'."));
    }
    // With no output to return, the list call hands back the warning itself in place of a list.
    control({{"exit", 3}});
    const std::string warning = d->listInstalledExtensionsRaw(agent);
    EXPECT_EQ(warning,
              "[IllexDeploymentWin] /list command (Agent: " + agent.string() + ") finished with non-zero exit code: 3");
    // The output does name the id, yet the non-zero exit code makes the answer no: a list from a
    // failed run is not trusted.
    control({{"exit", 3}, {"output", "com.example.judge\n"}});
    EXPECT_FALSE(d->isExtensionInstalled("com.example.judge", agent));
}

TEST_F(IllexDeploymentTest, HungAgentIsStoppedWithItsChildren) {
    // The expected log text below repeats this value as "1 s", so the two must change together.
    auto d = IllexDeployment::create(1s);
    const fs::path zxp = package("com.example.hang.zxp");
    struct Op {
        const char* name;
        std::function<bool()> run;
    };
    // Filled by the list operation inside the loop and examined after it.
    std::string listText;
    const std::vector<Op> ops = {
        {"install", [&] { return d->installExtension(zxp, agent); }},
        {"remove", [&] { return d->removeExtension("com.example.hang", agent); }},
        {"list",
         [&] {
             listText = d->listInstalledExtensionsRaw(agent);
             // The list call returns text and no bool, so a text that begins with "Error:" is
             // mapped to false. The loop can then expect false from all three operations.
             return listText.rfind("Error:", 0) != 0;
         }},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        LogCapture log;
        control({{"hang", true}, {"child", true}});
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(op.run());
        // Twenty times the time-out leaves a slow machine time to stop the agent and its child.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_TRUE(log.contains("did not finish within the time-out of 1 s")) << log.text();
    }
    EXPECT_NE(listText.find("time-out"), std::string::npos);
    // The children that held the output went with their agents. A slow machine may stop an agent
    // before it has started its child, so a few more runs make sure that some child was started.
    for (int i = 0; i < 10 && !fs::exists(state / "children"); ++i) {
        control({{"hang", true}, {"child", true}});
        EXPECT_FALSE(d->installExtension(zxp, agent));
    }
    // The file holds process ids parted by white space. Extraction fails at its end, which ends
    // the loop below with the number of ids read.
    std::istringstream children(bw::test::readFile(state / "children"));
    int count = 0;
    for (int pid; children >> pid; ++count) {
        // The children belong to the agent and not to this process, so waitpid cannot wait for
        // them and the test polls until the id is gone.
        EXPECT_TRUE(bw::test::waitFor([&] { return !bw::test::isAlive(pid); })) << "child " << pid << " still runs";
        if (bw::test::isAlive(pid)) ::kill(pid, SIGKILL);  // else it would hold the test's output open
    }
    // Without a single id the loop above would have passed without checking anything.
    EXPECT_GT(count, 0);
    // An agent that reads its input sees its end at once (a time-out that a slow start cannot reach).
    control({{"readStdin", true}});
    EXPECT_EQ(IllexDeployment::create(60s)->listInstalledExtensionsRaw(agent), "Read 0 bytes of input\n");
}

// Three agents that cannot be started: one that is missing, one without execute permission, one
// with a relative path. Install, remove and list must each report the launch failure.
TEST_F(IllexDeploymentTest, StartFailures) {
    auto d = IllexDeployment::create(10s);
    const fs::path zxp = package("com.example.start.zxp");
    const fs::path plain = packages / "not-executable";
    // Were this script run, its output would name the extension and look like a list. Mode 0644
    // has no execute bit, so the kernel refuses it even to root.
    std::ofstream(plain) << "#!/bin/sh\necho com.example.start\n";
    ::chmod(plain.c_str(), 0644);
    struct Case {
        fs::path agent;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {packages / "missing-agent", "missing-agent"},
        {plain, "not-executable"},
        {"relative/agent", "not absolute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent.string());
        LogCapture log;
        EXPECT_FALSE(d->installExtension(zxp, c.agent));
        EXPECT_TRUE(log.contains("[IllexDeploymentWin] Failed to launch install for '" + zxp.string() + "': "));
        EXPECT_FALSE(d->removeExtension("com.example.start", c.agent));
        EXPECT_TRUE(log.contains("[IllexDeploymentWin] Failed to launch popen for remove 'com.example.start': "));
        const std::string list = d->listInstalledExtensionsRaw(c.agent);
        // rfind with position 0 compares at the start of the text alone, so 0 means "begins with".
        EXPECT_EQ(list.rfind("Error: [IllexDeploymentWin] Failed to launch popen for /list with agent '" +
                                 c.agent.string() + "': ",
                             0),
                  0u)
            << list;
        EXPECT_NE(list.find(c.reason), std::string::npos) << list;
        EXPECT_FALSE(d->isExtensionInstalled("com.example.start", c.agent));
        // No verdict about the list may be logged when no list was obtained; a failed start is not
        // the same as "not installed".
        EXPECT_FALSE(log.contains("in list output"));
    }
    // An empty agent path is caught before any launch, and each of the five calls has a message of
    // its own.
    LogCapture log;
    EXPECT_FALSE(d->installExtension(zxp, ""));
    EXPECT_FALSE(d->removeExtension("x", ""));
    EXPECT_FALSE(d->isExtensionInstalled("x", ""));
    EXPECT_FALSE(d->manageInstallation(zxp, ""));
    EXPECT_EQ(d->listInstalledExtensionsRaw(""), "Error: Agent path is empty.");
    for (const char* text : {"Agent path for install is empty.", "Agent path for remove is empty.",
                             "Agent path is empty, cannot check status.", "Agent path empty in manageInstallation.",
                             "Agent path is empty for list command."})
        EXPECT_TRUE(log.contains(std::string("[IllexDeploymentWin] ") + text)) << text;
    // The agent's log was not written, so none of the calls in this test reached it.
    EXPECT_TRUE(argLog().empty());
}

TEST_F(IllexDeploymentTest, ArgumentsReachTheAgentUnchanged) {
    auto d = IllexDeployment::create(30s);
    const fs::path dir = bw::test::makeTempDir("odd dir");
    // The name holds spaces, double quotes, a semicolon and a command substitution, and ends in a
    // single backslash. It must arrive as one argument, byte for byte; a shell in between would
    // split it or run the touch.
    const fs::path zxp = dir / "a b \"q\" ;$(touch marker) x.zxp\\";
    std::ofstream(zxp) << "zip";
    EXPECT_TRUE(d->installExtension(zxp, agent));
    const std::string id = "id with \"quotes\" and 'single' \\";
    EXPECT_TRUE(d->removeExtension(id, agent));
    const std::vector<std::vector<std::string>> expected = {{"/install", zxp.string()}, {"/remove", id}};
    EXPECT_EQ(argLog(), expected);
    // A shell would have made the file in its working folder, so both the package's folder and the
    // test's own are looked at.
    EXPECT_FALSE(fs::exists(dir / "marker"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "marker"));
}

TEST(IllexDeployment, HomeExpansion) {
    struct Case {
        std::string in, out;
    };
    ::setenv("HOME", "/home/u", 1);
    // "$HOME" is replaced as a plain prefix, so "$HOMEDIR" becomes "/home/uDIR", and not further
    // inside, as in "a/$HOME". A tilde counts when it stands alone or before a slash or backslash;
    // "~x" stays as it is.
    const std::vector<Case> cases = {
        {"", ""},
        {"$HOME/a", "/home/u/a"},
        {"$HOMEDIR", "/home/uDIR"},
        {"a/$HOME", "a/$HOME"},
        {"~", "/home/u"},
        {"~/x", "/home/u/x"},
        {"~\\x", "/home/u\\x"},
        {"~x", "~x"},
        {"$home/a", "$home/a"},
        {"$HOM", "$HOM"},
        {"/abs", "/abs"},
    };
    for (const auto& c : cases) EXPECT_EQ(expandHomePath(c.in), c.out) << c.in;
    ::unsetenv("HOME");
    // Without HOME the text comes back unchanged instead of losing its prefix.
    for (const char* t : {"$HOME/a", "~", "~/x"}) EXPECT_EQ(expandHomePath(t), t);
}

TEST(IllexDeployment, IdFromPath) {
    LogCapture log;
    IllexDeploymentWin d;
    struct Case {
        fs::path in;
        std::string id;
    };
    // Only the last extension is dropped, so "a.b.c" gives "a.b". For "/p/.zxp" std::filesystem
    // takes the whole name as the stem, ".zxp", yet the id must be empty, so this case needs its
    // own handling.
    const std::vector<Case> cases = {{"/p/com.example.panel.zxp", "com.example.panel"},
                                     {"noext", "noext"},
                                     {"/p/.zxp", ""},
                                     {"/p/a.b.c", "a.b"},
                                     {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(d.getExtensionIdFromZxpPath(c.in), c.id) << c.in;
    EXPECT_TRUE(log.contains("[IllexDeploymentWin] Could not determine stem from Illex path: /p/.zxp"));
}

// A deployer whose list is given, to judge the installed check alone.
class FixedList : public IllexDeploymentWin {
public:
    std::string text;
    // The installed check obtains its list through this virtual call, so `text` takes the place of
    // an agent's output and the agent path plays no part.
    std::string listInstalledExtensionsRaw(const fs::path&) override { return text; }
};

TEST(IllexDeployment, InstalledCheckAndRefusedIds) {
    struct Case {
        std::string list, id;
        bool installed;
    };
    // An id must match a whole word between white space: "com.example" is not found in
    // "com.example.panel", but is found before a tab. An error message in the text makes the
    // answer no even if the id stands beside it. An id that is empty, holds a line break or begins
    // with "-" or "/" is refused even when listed.
    const std::vector<Case> cases = {
        {"com.example.panel\n", "com.example.panel", true},
        {"com.example.panel\n", "com.example", false},
        {"x com.example\tother\n", "com.example", true},
        {"Error: com.example", "com.example", false},
        {"[IllexDeploymentWin] /list command (Agent: /a) finished with non-zero exit code: 1 com.example",
         "com.example", false},
        {"com.example Failed to launch", "com.example", false},
        {"com.example Error reading stdout", "com.example", false},
        {"com.example\n", "", false},
        {"-x\n", "-x", false},
        {"/x\n", "/x", false},
        {"a\nb\n", "a\nb", false},
    };
    FixedList d;
    for (const auto& c : cases) {
        d.text = c.list;
        EXPECT_EQ(d.isExtensionInstalled(c.id, "/agent"), c.installed) << c.list << " / " << c.id;
    }
    LogCapture log;
    for (const char* id : {"-x", "/x", "a\x01"}) EXPECT_FALSE(d.removeExtension(id, "/agent"));
    // The control character is logged as a question mark, so an id cannot put raw control bytes
    // into the log.
    EXPECT_TRUE(log.contains("[IllexDeploymentWin] Extension ID for remove is invalid: 'a?'."));
    EXPECT_FALSE(d.removeExtension("", "/agent"));
    EXPECT_TRUE(log.contains("[IllexDeploymentWin] Extension ID for remove is empty."));
    // Install takes regular files only, links followed; the agent here cannot start.
    const fs::path dir = bw::test::makeTempDir("pkgdir.zxp");
    std::ofstream(dir / "real.zxp") << "zip";
    fs::create_symlink(dir / "real.zxp", dir / "link.zxp");
    fs::create_directory_symlink(dir, dir / "dirlink.zxp");
    fs::create_symlink(dir / "gone.zxp", dir / "dangling.zxp");
    struct PathCase {
        fs::path zxp;
        bool accepted;
    };
    const std::vector<PathCase> paths = {{dir, false},
                                         {dir / "dirlink.zxp", false},
                                         {dir / "dangling.zxp", false},
                                         {"/dev/null", false},
                                         {dir / "link.zxp", true}};
    // Every call here returns false, so the log has to tell the two outcomes apart: a refused path
    // is called invalid, while an accepted one gets as far as the launch, which fails.
    for (const auto& c : paths) {
        LogCapture pathLog;
        EXPECT_FALSE(d.installExtension(c.zxp, "/agent"));
        EXPECT_EQ(pathLog.contains("[IllexDeploymentWin] Illex path for install is invalid: '" + c.zxp.string() + "'."),
                  !c.accepted)
            << c.zxp;
        EXPECT_EQ(pathLog.contains("[IllexDeploymentWin] Failed to launch install for '" + c.zxp.string() + "'"),
                  c.accepted)
            << c.zxp;
    }
}

TEST_F(IllexDeploymentTest, TimeOutsBeyondTheClockMeanNoTimeOut) {
    const fs::path zxp = package("com.example.long.zxp");
    // A thousand years are about 3.2e19 nanoseconds, more than the 9.2e18 that a signed 64-bit
    // count holds. A deadline computed by plain addition could wrap into the past and stop the
    // agent at once.
    for (std::chrono::milliseconds timeout :
         {std::chrono::milliseconds::max(), std::chrono::milliseconds(std::chrono::hours(24 * 365 * 1000))}) {
        SCOPED_TRACE(timeout.count());
        LogCapture log;
        EXPECT_TRUE(IllexDeployment::create(timeout)->installExtension(zxp, agent)) << log.text();
    }
}

}  // namespace
}  // namespace bw::bm::zep
