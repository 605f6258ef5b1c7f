// Transactions of product-instance actions in the running tray agent: a fake install of two host
// instances configured through the host settings, a loopback package service that serves signed
// packages, the deployment service program started on demand, the real journal, and a page client
// on the bridge server that hears "actionProgressed".
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/thread/future.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "BridgeTestClient.h"
#include "BrindleManagerNext/BrindleManager/ActionConductor.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceMain2.h"
#include "HostInstallFixture.h"
#include "PackageTestSupport.h"
#include "RealDeploymentService.h"
#include "TestSigningKey.h"
#include "TestZip.h"
#include "TrayAgentHarness.h"
#include "bmcore/app/PackageDelivery.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/transactional/Transaction.h"
#include "common/UiFriendlyException.h"
#include "deployment2/client/Service.h"
#include "deployment2/client/futuristic.h"
#include "deployment2/client/win/deployment.h"
#include "detector/HostAppConfigUpdateResult.h"
#include "jcpp/JCppServer.h"
#include "platform/Process.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

// Runs until the file named by its argument appears: the stand-in for a running host application.
BM_TEST_CHILD(transaction_host_runs) {
    // The file is the only signal the child waits for. Exit code 0 means it appeared; 1 means two
    // minutes passed without it, so a child whose test died still ends by itself.
    const std::filesystem::path release = args.at(0);
    return bw::test::waitFor([&] { return std::filesystem::exists(release); }, std::chrono::minutes(2)) ? 0 : 1;
}

namespace bw::bm::tray_agent {

// The tests' way to the private member that schedules the task.
class WebInterfaceImpl2TestPeer {
public:
    // The object lives only for this call, while the returned future may still be pending. The
    // scheduled task therefore has to own what it uses and must not refer back to the object.
    static boost::future<entities::TransactionCompletion> conduct(std::vector<ActionConductor::Step> steps,
                                                                  const std::string& productId,
                                                                  const nlohmann::json& hostInstances,
                                                                  std::uint32_t phaseCount) {
        // A fresh object for each call, so no state passes from one transaction to the next
        // through it.
        WebInterfaceImpl2 impl;
        return impl.conductTransaction(std::move(steps), productId, hostInstances, phaseCount);
    }
};

}  // namespace bw::bm::tray_agent

namespace bw::test {
namespace {

namespace fs = std::filesystem;
namespace d2 = bm::deployment2;
using bm::ActionConductor;
using bm::entities::ProductInstanceComponents;
using bm::tray_agent::WebInterfaceImpl2TestPeer;
using nlohmann::json;

// Goes into the manifests of makePackage as well as into the steps and the call to
// conductTransaction, so packages and requests name the same product.
constexpr const char* kProduct = "com.example.tool";
// Compared with the whole result of failureText, not searched for in it, so a second text for the
// user that differs from what() would make the comparison fail.
constexpr const char* kRunning = "Application Adobe Illustrator is running, please quit it and try again.";
// A boost duration because the futures waited on are boost futures, whose wait_for does not take
// std::chrono values.
constexpr auto kTransactionWait = boost::chrono::seconds(180);

// A host that runs until `stop`.
class RunningHost {
public:
    // The executable at the host's own path is started, so the process counts as that host
    // application. It must understand the --bm-test-child argument, whose value is the name given
    // to BM_TEST_CHILD above. The release file lies in a new folder and does not exist yet, so the
    // child keeps running.
    explicit RunningHost(const fs::path& executable) : release_(makeTempDir("host-run") / "release") {
        platform::SpawnOptions options;
        options.argv = {executable.string(), "--bm-test-child=transaction_host_runs", release_.string()};
        process_ = platform::Process::spawn(options);
    }
    // Ends the child also when an assertion leaves the test early; after an explicit stop this
    // does nothing.
    ~RunningHost() { stop(); }
    // Returns the child's exit code on the first call and 0 on later ones, so only the first
    // result says whether the child ended because it was released.
    int stop() {
        if (stopped_) return 0;
        stopped_ = true;
        // Has to come before the wait: without the file, wait() would last until the child's own
        // two-minute limit and then return 1.
        writeFile(release_, "");
        return process_.wait();
    }

private:
    fs::path release_;
    platform::Process process_;
    bool stopped_ = false;
};

// The service processes this test started.
std::vector<int> serviceProcesses() { return bw::test::processesOfProgram(BM_DEPLOYMENT_PROGRAM); }

// A signed package of one product instance: one file per host instance, into its plug-ins folder.
struct TestPackage {
    // Names the folder below the plug-ins folder and the entry in the records, so a test finds
    // both again by this id.
    std::string instanceId;
    fs::path path;
    // Signature over the finished zip file, sent as the "Signature" header of the download.
    std::string signature;
    // The uncompressed content, kept so that a test can compare the installed file with it byte by
    // byte.
    std::string data;

    // Used for the zip entry, the manifest's source path and the installed file, which have to
    // agree: "tool-1" gives "tool-1.bin".
    std::string fileName() const { return instanceId + ".bin"; }
};

// Builds content, manifest and zip in that order and signs the result. With no hosts the manifest
// would have an empty Contents element. The zip gets a temporary folder of its own, so packages
// made in one test do not overwrite each other.
TestPackage makePackage(const install::TestSigningKey& key, const std::string& instanceId,
                        const std::vector<std::string>& hosts) {
    TestPackage package{instanceId, makeTempDir("package") / (instanceId + ".zip"), {}, {}};
    // Stored, not deflated, and large enough for several progress reports in kilobytes.
    std::mt19937 random(static_cast<unsigned>(instanceId.size()));
    package.data.resize(300 * 1024 + 123);
    // The generator is seeded with the length of the id, which makes the bytes the same on each
    // run. Ids of equal length, such as "tool-0" and "tool-1", also get equal bytes; their files
    // differ by folder and name, not by content.
    for (auto& c : package.data) c = static_cast<char>(random());
    // One component for each host. For host H and instance "tool-1" it has the id "tool-1.H" and
    // places data/tool-1.bin at ${H_PluginPath}/tool-1/tool-1.bin, so the host id also forms the
    // name of the path variable.
    std::string components;
    for (const auto& host : hosts)
        components += "<Component Id=\"" + instanceId + "." + host +
                      "\" HostId=\"Adobe.Illustrator\" HostAppInstance=\"" + host + "\"><Directory Name=\"${" + host +
                      "_PluginPath}\"><Directory Name=\"" + instanceId + "\"><File Source=\"data/" +
                      package.fileName() + "\"/></Directory></Directory></Component>";
    const std::string manifest = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Package ProductId=\"" +
                                 std::string(kProduct) + "\" InstanceId=\"" + instanceId +
                                 "\" Version=\"1.0\"><Contents>" + components + "</Contents></Package>";
    // 0100644 is a regular file with mode 0644: the type bits are part of the value.
    ZipEntry file = ZipEntry::unixFile("data/" + package.fileName(), package.data, 0100644);
    file.deflate = false;
    // The zip must be complete before it is signed on the next line, since the signature covers
    // the file's bytes.
    writeZip(package.path, {ZipEntry::unixFile("manifest", manifest), install::unixFolder("data", 0755), file});
    package.signature = key.signatureOfFile(package.path);
    return package;
}

// Reads the zip into the answer at once. With `signed_` false only the header is left out and the
// body stays the same, which isolates the missing-signature failure from other download errors.
HttpAnswer packageAnswer(const TestPackage& package, bool signed_ = true) {
    HttpAnswer answer;
    answer.body = readFile(package.path);
    answer.contentType = "application/zip";
    if (signed_) answer.headers.push_back({"Signature", package.signature});
    return answer;
}

// The thread id of a formatted line: "[<time>] [<process>: <tid>] <...".
std::string threadOf(const std::string& line) {
    // Each search starts where the one before ended, and a search from npos finds nothing, so one
    // check after all three is enough. For "[t] [app: 42] <" the positions are 2, 8 and 12, and
    // two characters from position 10 give "42".
    const auto open = line.find("] [");
    const auto colon = line.find(": ", open);
    const auto close = line.find("] <", colon);
    if (open == std::string::npos || colon == std::string::npos || close == std::string::npos) return {};
    return line.substr(colon + 2, close - colon - 2);
}

// Turns the outcome of a transaction into one comparable text. It consumes the future through
// get(), so it can be called once for each transaction; after a time-out the future is left as it
// was.
std::string failureText(boost::future<bm::entities::TransactionCompletion>& future) {
    // A hanging transaction becomes a text that matches no expected failure, instead of blocking
    // the test run.
    if (future.wait_for(kTransactionWait) != boost::future_status::ready) return "(no completion)";
    try {
        future.get();
    } catch (const bm::utils::UiFriendlyException& e) {
        // When the text for the user differs from what(), both are returned as "what | user text",
        // so an exact comparison notices the difference. This handler stands first because the
        // general one would lose the user's text.
        if (std::string(e.userMessage()) != e.what()) return std::string(e.what()) + " | " + e.userMessage();
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

// Holds a whole environment for each test: signing key, HTTP server, host install and agent. SetUp
// builds the agent without running it, so a test can still change routes or the environment before
// start(). Tests then call conduct() from their own thread and compare state() before and after.
class TransactionTask : public ::testing::Test {
protected:
    // The order matters: the public key and its environment variable must exist before the service
    // program is started, because a child process takes its environment at start, and the
    // definitions must be routed before the agent can ask for them.
    void SetUp() override {
        registerRealDeploymentService();
        const fs::path pem = sandbox() / "engine-key.pem";
        writeFile(pem, key.publicPem());
        ::setenv("BM_TEST_ENGINE_KEY", pem.c_str(), 1);
        install = hostapp::makeHostInstall();
        server.route("/hosts/download", hostapp::definitionsAnswer(200, install.definitions));
        agent = std::make_unique<TrayAgentHarness>(server.url());
        // A clone, so that the separate log folder for this setup call does not change the
        // configuration the agent runs with.
        auto setup = agent->configuration().clone();
        setup->putPath("log.group-folder", makeTempDir("setup-logs"));
        // The service's one-time setup has to succeed here, before the agent runs; otherwise later
        // failures would look like faults of the transactions.
        ASSERT_EQ(d2::makeService(*setup)->MandatorySetup(), d2::Status::OK);
    }

    // Takes things down from the outside in: first the page's connection, then the bridge server
    // and the agent, last the service processes.
    void TearDown() override {
        page.reset();
        if (agent) {
            // A zero wait only asks whether the agent has already ended. The bridge server is
            // detached on the main thread, and that needs a main loop that still runs.
            if (agent->waitForExit(std::chrono::milliseconds(0)) == std::nullopt)
                agent->onMain([this] { agent->app().setBridgeServer(nullptr); });
            agent.reset();
        }
        // The service is a process of its own and can outlive the agent object. Left running, it
        // would show up in serviceProcesses() of a later test.
        for (const int pid : serviceProcesses()) ::kill(pid, SIGKILL);
    }

    // Starts the agent with both hosts enabled (or only Host 26), the online delivery, and a page
    // that exported "actionProgressed" when `withPage`.
    void start(bool bothHosts = true, bool withPage = true) {
        // The agent must run before hosts can be detected, and the hosts must be configured before
        // a step can find their plug-ins folders, so the parts of this method cannot change
        // places.
        agent->start();
        ASSERT_TRUE(agent->waitForIcon(112, "Brindle Manager - Logged out"));
        auto& app = agent->app();
        // The detected list is changed in a copy and handed back through the update call below,
        // which is the way the settings reach the agent.
        auto incoming = app.detectHostAppInstances()->clone();
        for (const auto& instance : incoming->instances()) {
            const bool enable = bothHosts || instance->instanceId() == install.h26.id;
            instance->setEnabled(enable);
            // A host that is not enabled gets no path at all, not an empty one. The case "a host
            // without plug-ins folder" relies on this for Host 27.
            instance->setPluginPath(
                enable ? std::optional<std::string>(
                             (instance->instanceId() == install.h26.id ? install.h26 : install.h27).plugins.string())
                       : std::nullopt);
        }
        const auto configured = app.updateConfiguredHostAppInstancesAsync(incoming).get();
        ASSERT_TRUE(configured.success);
        app.setPackageDelivery(std::make_shared<bm::PackageDeliveryOnline>(&app));
        // Leaves before any page connects, for the test in which nobody hears the progress.
        if (!withPage) return;
        agent->onMain([] {});  // the run has made its bridge server by now
        page = std::make_unique<BridgeTestClient>("BrindleManagerBridge.Main");
        ASSERT_TRUE(page->send(R"({"type":"export","names":["actionProgressed"]})"));
        // Messages of a connection are handled in order: once this is answered the export holds.
        collectUntilReply();
    }

    // The page's "actionProgressed" notifications up to the reply of a call sent now: every
    // notification queued before the call is written before its reply.
    std::vector<json> collectUntilReply() {
        // A new id for each call, starting at 1, so a reply can be matched to exactly this call.
        const std::uint64_t id = ++uid;
        EXPECT_TRUE(
            page->send(json{{"type", "method"}, {"name", "getPlatform"}, {"uid", id}, {"args", json::array()}}.dump()));
        std::vector<json> progress;
        for (;;) {
            // The 60 seconds apply to each message, not to the whole loop, so a long row of
            // notifications does not run into the limit.
            const auto text = page->receive(std::chrono::seconds(60));
            // Without a reply the test is marked as failed, but the notifications collected so far
            // are still returned, so the caller's checks can show how far the transaction came.
            if (!text) {
                ADD_FAILURE() << "no reply from the page's bridge";
                return progress;
            }
            auto message = json::parse(*text);
            // A notification of another name fails the test and is still collected. Only the first
            // argument, the report itself, is kept.
            if (message.value("type", "") == "notification") {
                EXPECT_EQ(message.value("name", ""), "actionProgressed");
                progress.push_back(message.at("args").at(0));
                continue;
            }
            // Replies to other calls are skipped. A message without "uid" counts as 0, which no
            // call uses.
            if (message.value("uid", std::uint64_t{0}) == id) return progress;
        }
    }

    fs::path plugins(const hostapp::InstalledHost& host) const { return host.plugins; }
    // The deployment records. Tests look for an entry named after the product instance, such as
    // "tool-1", to see whether it counts as installed.
    fs::path records() const { return agent->configuration().getPath("deployment.database-path"); }
    fs::path journals() const { return agent->configuration().getPath("application.coordinator-journal-folder"); }
    // The service keeps its journals apart for each user: for effective user id 1000 the folder is
    // "transactions/1000".
    fs::path serviceJournals() const {
        return bm::defaultDeploymentFolder() / "transactions" / std::to_string(::geteuid());
    }

    // Plug-ins folders, records, download cache and journals.
    std::vector<Tree> state() const {
        // The folders keep a fixed order, so two results compare folder by folder. A folder that
        // does not exist gives an empty Tree. The download cache is included, so a failed
        // transaction must also leave no new package there.
        std::vector<Tree> trees;
        for (const fs::path& folder : {plugins(install.h26), plugins(install.h27), records(),
                                       agent->configuration().getPath("downloader.cache"), journals()})
            trees.push_back(fs::exists(folder) ? snapshot(folder) : Tree{});
        return trees;
    }

    // True when neither the agent nor the service has a journal left. The agent's folder must
    // exist, as fs::is_empty throws for a missing one; the service's folder may be absent, which
    // counts as empty.
    bool noJournals() const {
        std::error_code ec;
        return fs::is_empty(journals()) && (!fs::exists(serviceJournals(), ec) || fs::is_empty(serviceJournals()));
    }

    // Counts requests, not successes: a download answered with 404 or without a signature is
    // included. Comparing it before and after a transaction shows whether the failure came before
    // or after the download.
    std::size_t downloads() const {
        std::size_t n = 0;
        for (const auto& request : server.requests()) n += request.path == "/package/download" ? 1 : 0;
        return n;
    }

    // `phases` is the number the page is told as the total. An install takes two, download and
    // install, and a removal one, so an install with a removal passes 3.
    boost::future<bm::entities::TransactionCompletion> conduct(std::vector<ActionConductor::Step> steps,
                                                               const json& hostInstances, std::uint32_t phases) {
        return WebInterfaceImpl2TestPeer::conduct(std::move(steps), kProduct, hostInstances, phases);
    }

    // Installs `package` into both hosts in a transaction of its own.
    void installBefore(const TestPackage& package) {
        // Replaces the route for good: a test that needs another package afterwards has to set the
        // route again.
        server.route("/package/download", packageAnswer(package));
        auto done = conduct({bm::tray_agent::makeInstallStep({kProduct, package.instanceId, bothIds()})}, bothIds(), 2);
        ASSERT_EQ(failureText(done), "no failure") << log.text();
        ASSERT_TRUE(fs::exists(plugins(install.h26) / package.instanceId / package.fileName()));
        // Takes the notifications of this transaction off the connection, so that the test's next
        // collectUntilReply returns only those of its own transaction.
        if (page) collectUntilReply();
    }

    // The same two ids as bothIdList(), in the same order, but as the JSON array that
    // conductTransaction takes.
    json bothIds() const { return json::array({install.h26.id, install.h27.id}); }
    std::vector<std::string> bothIdList() const { return {install.h26.id, install.h27.id}; }

    // Declared first, so it is there before the other members and destroyed after them.
    LogCapture log;
    install::TestSigningKey key;
    HttpTestServer server;
    hostapp::HostInstall install;
    std::unique_ptr<TrayAgentHarness> agent;
    std::unique_ptr<BridgeTestClient> page;
    // Last id used by collectUntilReply.
    std::uint64_t uid = 0;
};

// Covers the successful path from end to end: the completion, the reports the page hears, files
// and records, and the context in the log.
TEST_F(TransactionTask, InstallsOneInstanceAndRemovesAnotherInOneTransactionReportingEveryPhase) {
    start();
    const auto p0 = makePackage(key, "tool-0", bothIdList());
    const auto p1 = makePackage(key, "tool-1", bothIdList());
    // The removal below needs an instance that is really installed, so tool-0 goes in through a
    // transaction of its own.
    installBefore(p0);
    ASSERT_TRUE(fs::exists(records() / "tool-0"));

    server.route("/package/download", packageAnswer(p1));
    std::vector<ActionConductor::Step> steps;
    steps.push_back(bm::tray_agent::makeInstallStep({kProduct, "tool-1", bothIdList()}));
    steps.push_back(bm::tray_agent::makeRemoveStep({kProduct, "tool-0", bothIdList()}, {}));
    // One id is given twice and the order is turned round on purpose: the completion holds a set,
    // so both ids are expected once.
    auto done = conduct(std::move(steps), json::array({install.h27.id, install.h26.id, install.h27.id}), 3);
    ASSERT_EQ(done.wait_for(kTransactionWait), boost::future_status::ready);
    const auto completion = done.get();
    EXPECT_EQ(completion.mProductId, kProduct);
    EXPECT_EQ(completion.mHostInstanceIds, (std::set<std::string>{install.h26.id, install.h27.id}));
    EXPECT_EQ(completion.mUiCustomMessage, "");
    EXPECT_TRUE(completion.mSuccess);

    // The page heard every phase, in order, numbered across the transaction.
    const auto progress = collectUntilReply();
    // Whole kilobytes with the rest dropped: 307323 bytes would read "300kB".
    const std::string totalKb = std::to_string(fs::file_size(p1.path) / 1024) + "kB";
    std::map<std::uint32_t, std::vector<json>> byPhase;
    std::uint32_t lastIndex = 0;
    for (const auto& report : progress) {
        const auto index = report.at("mPhaseIndex").get<std::uint32_t>();
        // Several reports of one phase share an index, so it may stay equal but must not fall
        // back.
        EXPECT_GE(index, lastIndex) << report.dump();
        lastIndex = index;
        EXPECT_EQ(report.at("mPhaseCount"), 3) << report.dump();
        EXPECT_LE(report.at("mProgressPercentage").get<std::uint32_t>(), 100u) << report.dump();
        byPhase[index].push_back(report);
    }
    // Exactly the indexes 0, 1 and 2 must have occurred. The lookup in `phases` below throws for
    // any other index.
    ASSERT_EQ(byPhase.size(), 3u) << json(progress).dump();
    const std::map<std::uint32_t, std::pair<std::string, std::string>> phases = {
        {0, {"Download", "tool-1"}}, {1, {"Install", "tool-1"}}, {2, {"Remove", "tool-0"}}};
    for (const auto& [index, reports] : byPhase) {
        for (const auto& report : reports) {
            EXPECT_EQ(report.at("mPhaseName"), phases.at(index).first) << report.dump();
            EXPECT_EQ(report.at("mComponents").at("mProductInstanceId"), phases.at(index).second);
            EXPECT_EQ(report.at("mComponents").at("mProductId"), kProduct);
            EXPECT_EQ(report.at("mComponents").at("mHostInstanceIds"), bothIds());
            const auto text = report.at("mProgressString").get<std::string>();
            const auto percentage = report.at("mProgressPercentage").get<std::uint32_t>();
            if (index == 0) {
                // "- / -" stands for sizes not known yet and must come with 0 percent. Otherwise
                // the text has the form "120kB / 300kB", and the part from " / " on must show the
                // package's size in each report.
                if (text == "- / -")
                    EXPECT_EQ(percentage, 0u);
                else
                    EXPECT_EQ(text.substr(text.find(" / ")), " / " + totalKb) << text;
            } else if (index == 1) {
                EXPECT_TRUE(text.rfind("Installing ", 0) == 0 || text == "Registering installation") << text;
            } else {
                EXPECT_TRUE(text.rfind("Uninstalling ", 0) == 0 || text == "Unregistering installation") << text;
            }
        }
    }
    // The last download report has to show the full size on both sides, so the page does not stop
    // short of 100 percent before the install begins.
    EXPECT_EQ(byPhase[0].back().at("mProgressString"), totalKb + " / " + totalKb);
    EXPECT_EQ(byPhase[0].back().at("mProgressPercentage"), 100);

    for (const auto& host : {install.h26, install.h27}) {
        SCOPED_TRACE(host.id);
        EXPECT_EQ(readFile(plugins(host) / "tool-1" / p1.fileName()), p1.data);
        EXPECT_FALSE(fs::exists(plugins(host) / "tool-0" / p0.fileName()));
    }
    EXPECT_TRUE(fs::exists(records() / "tool-1"));
    EXPECT_FALSE(fs::exists(records() / "tool-0"));
    EXPECT_TRUE(noJournals());

    // Every record the worker wrote during the task carries the context; the next job's do not.
    const auto lines = log.textLines();
    // The end position stands for "not found", which the assertion after the loop catches. The
    // loop runs on past a match because installBefore logged a transaction of its own earlier.
    std::size_t first = lines.size();
    for (std::size_t n = 0; n < lines.size(); ++n)
        if (lines[n].find("Start of scheduled function 'WebInterfaceImpl2::conductTransaction'") != std::string::npos)
            first = n;  // the last transaction's
    ASSERT_LT(first, lines.size());
    // The task's records are picked out by thread, since other threads write into the same log at
    // the same time.
    const std::string worker = threadOf(lines[first]);
    ASSERT_FALSE(worker.empty()) << lines[first];
    const std::string context = "||Transaction for " + std::string(kProduct) + "|| ";
    bool conductorLogged = false, journalLogged = false, ended = false;
    // Starts behind the start record and stops at the completion record. Both are written by the
    // scheduler outside the task, so neither is expected to carry the context.
    for (std::size_t n = first + 1; n < lines.size() && !ended; ++n) {
        if (threadOf(lines[n]) != worker) continue;
        if (lines[n].find("Successful completion of scheduled function 'WebInterfaceImpl2::conductTransaction'") !=
            std::string::npos) {
            EXPECT_EQ(lines[n].find(context), std::string::npos) << lines[n];
            ended = true;
            continue;
        }
        EXPECT_NE(lines[n].find(context), std::string::npos) << lines[n];
        // Shows that records from inside a step carry the context too, with the host ids joined by
        // ", ".
        conductorLogged = conductorLogged || lines[n].find("Installing product instance tool-1 for host instances: " +
                                                           install.h26.id + ", " + install.h27.id) != std::string::npos;
        // The misspelled word is the text as it is logged; the search depends on it.
        journalLogged = journalLogged || lines[n].find("[transactional] Commited transaction") != std::string::npos;
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(conductorLogged);
    EXPECT_TRUE(journalLogged);
    // Waiting for the job guarantees that its start record is in the log before the lines are read
    // again.
    agent->app().detectHostAppInstancesAsync().get();
    const auto after = log.textLines();
    bool nextJobSeen = false;
    // Only lines added since the first reading are looked at, so an earlier detection, such as the
    // one in start(), cannot satisfy the check.
    for (std::size_t n = lines.size(); n < after.size(); ++n)
        if (after[n].find("Start of scheduled function 'BmCoreApp::detectHostAppInstancesAsync'") !=
            std::string::npos) {
            nextJobSeen = true;
            EXPECT_EQ(after[n].find("||Transaction for"), std::string::npos) << after[n];
        }
    EXPECT_TRUE(nextJobSeen);
}

TEST_F(TransactionTask, AHostApplicationThatRunsStopsTheTransactionAndUndoesItsSteps) {
    start();
    const auto p1 = makePackage(key, "tool-1", bothIdList());
    server.route("/package/download", packageAnswer(p1));
    // Taken after start() has configured the hosts, so only the transaction's own changes can make
    // a difference.
    const auto before = state();

    // The first step installs, then starts Host 27: the second never runs.
    std::unique_ptr<RunningHost> host;
    // The steps refer to locals of the test, which is sound only because failureText waits for the
    // transaction before the test goes on.
    bool secondRan = false;
    std::vector<ActionConductor::Step> steps;
    steps.push_back([&](ActionConductor& conductor, const bm::ActionProgressCallback& progress,
                        bm::transactional::Transaction& transaction) {
        conductor.installProductInstance({kProduct, "tool-1", bothIdList()}, progress, transaction);
        // Proves that there was something to undo; without it the comparison of states below could
        // pass with nothing installed.
        EXPECT_TRUE(fs::exists(plugins(install.h26) / "tool-1" / p1.fileName()));
        // The host starts after the first step has done its work, so it is the check before the
        // second step that finds it.
        host = std::make_unique<RunningHost>(install.h27.executable);
    });
    steps.push_back([&](ActionConductor&, const bm::ActionProgressCallback&, bm::transactional::Transaction&) {
        secondRan = true;
    });
    auto done = conduct(std::move(steps), bothIds(), 4);
    EXPECT_EQ(failureText(done), kRunning);
    EXPECT_FALSE(secondRan);
    EXPECT_TRUE(log.contains("warning [WebUI] Running host application instance '" + install.h27.id +
                             "', interrupting transaction."))
        << log.text();
    // Rolled back through the service, under the transaction's context.
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(fs::exists(records() / "tool-1"));
    EXPECT_TRUE(noJournals());
    // One record must hold both texts. Finding them in separate lines would not show that the
    // rollback ran under the context.
    bool rollbackInContext = false;
    for (const auto& line : log.textLines())
        rollbackInContext =
            rollbackInContext || (line.find("Rolling back transaction") != std::string::npos &&
                                  line.find("||Transaction for com.example.tool|| ") != std::string::npos);
    EXPECT_TRUE(rollbackInContext) << log.text();

    // A host that runs before the first step: nothing is downloaded.
    const std::size_t downloadsBefore = downloads();
    // The host from the first part is still running here, so the transaction is refused before its
    // only step.
    auto refused = conduct({bm::tray_agent::makeInstallStep({kProduct, "tool-1", bothIdList()})}, bothIds(), 2);
    EXPECT_EQ(failureText(refused), kRunning);
    EXPECT_EQ(downloads(), downloadsBefore);
    ASSERT_NE(host, nullptr);
    // Exit code 0 shows that the host ran until it was released; had it ended through its own time
    // limit, the code would be 1.
    EXPECT_EQ(host->stop(), 0);
    EXPECT_EQ(state(), before);
}

// Runs a table of failures, each in a transaction of its own against the same agent, and checks
// after each that nothing has changed. An empty transaction that succeeds closes the test.
TEST_F(TransactionTask, AFailedTransactionLeavesFoldersRecordsCacheAndJournalsAsTheyWere) {
    start(false);  // Host 27 is not enabled: no plug-ins folder
    const auto p1 = makePackage(key, "tool-1", bothIdList());
    server.route("/package/download", packageAnswer(p1));
    // The same zip as the good answer, only without its signature.
    auto unsignedAnswer = packageAnswer(p1, false);
    HttpAnswer missing;
    missing.status = 404;
    missing.body = "no such package";

    // Another proxy's task holds the service until the case is over, however slow the machine:
    // its first report waits for `release`, and the service waits for the report's answer.
    std::shared_ptr<d2::IService> other;
    std::optional<d2::CompletionFuture> otherTask;
    std::atomic<bool> otherRunning{false};
    std::optional<std::promise<void>> release;  // last: gone first, it frees a waiting report
    // Makes the service busy in a controlled way. A second proxy starts a task, and its first
    // report blocks until the promise is fulfilled or destroyed.
    const auto holdService = [&] {
        release.emplace();
        // A shared future, so the callback can keep a copy of its own and wait on each report it
        // gets.
        const std::shared_future<void> released = release->get_future().share();
        auto configuration = agent->configuration().clone();
        configuration->putPath("log.group-folder", makeTempDir("other-logs"));
        other = d2::makeService(*configuration);
        otherTask =
            d2::callAsync(*other, &d2::IService::AsyncCall, 0,
                          d2::ProgressFunction([&otherRunning, released](d2::ReportKind, const d2::DeployProgress&) {
                              otherRunning = true;
                              released.wait();
                          }));
        // The case must not start before the first report has come in: until then it is not
        // certain that the other task holds the service.
        ASSERT_TRUE(waitFor([&] { return otherRunning.load(); }));
    };

    // `prepare` runs before the state is recorded, so what it changes does not count as a change
    // by the transaction.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<ActionConductor::Step> steps;
        json hostInstances;
        std::string failure;  // a part of the text
        // Whether the failure comes after the package was requested. An unknown host, for example,
        // is only noticed once the download is done, while an empty host list is refused before
        // it.
        bool downloads;
    };
    const auto installInto = [&](std::vector<std::string> hosts) {
        return std::vector<ActionConductor::Step>{bm::tray_agent::makeInstallStep({kProduct, "tool-1", hosts})};
    };
    // The order of the cases matters, because a route set by one stays for the next: the 404
    // answer holds until the unsigned one replaces it, and the busy case has to put the good
    // package back.
    Case cases[] = {
        {"an install with no host", [] {}, installInto({}), json::array(),
         "Host instances cannot be empty when installing a product instance.", false},
        {"an unconfigured host", [] {}, installInto({"host.99"}), json::array({"host.99"}),
         "Host application with identifier host.99 is not configured", true},
        {"a host without plug-ins folder", [] {}, installInto({install.h27.id}), json::array({install.h27.id}),
         "Host application Host 27 is not configured (no Plugins path)", true},
        {"the package is not found", [&] { server.route("/package/download", missing); }, installInto({install.h26.id}),
         json::array({install.h26.id}), "Unable to download file.", true},
        {"no signature", [&] { server.route("/package/download", unsignedAnswer); }, installInto({install.h26.id}),
         json::array({install.h26.id}), "Downloaded file missing signature.", true},
        {"the service is busy",
         [&] {
             // Without this the unsigned answer of the case before would still be served, and the
             // transaction would fail before reaching the service.
             server.route("/package/download", packageAnswer(p1));
             holdService();
         },
         installInto({install.h26.id}), json::array({install.h26.id}),
         "Deployment error<ServiceBusy> Error immediately returned by asynchronous call", true},
        {"a step holding no callable", [] {}, {ActionConductor::Step{}}, json::array(), "bad_function_call", false},
        {"host instances not an array", [] {}, installInto({install.h26.id}), json(install.h26.id),
         "type must be array, but is string", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Taken anew for each case, so that a difference is charged to the case that caused it.
        const auto before = state();
        const std::size_t downloadsBefore = downloads();
        const std::size_t rollbacksBefore = log.count("Rolling back transaction");
        // The steps are moved out of the table, so each case can be conducted only once.
        auto done = conduct(std::move(c.steps), c.hostInstances, 2);
        const auto text = failureText(done);
        EXPECT_NE(text.find(c.failure), std::string::npos) << text;
        EXPECT_EQ(downloads(), downloadsBefore + (c.downloads ? 1 : 0));
        EXPECT_EQ(state(), before);
        EXPECT_TRUE(noJournals());
        // The host ids are converted before the journal is opened, so a value of the wrong type
        // must cause no rollback record.
        if (c.hostInstances.is_string())
            EXPECT_EQ(log.count("Rolling back transaction"), rollbacksBefore) << "no journal was opened";
        // Set only by the busy case. The promise has to be fulfilled before get(), which would
        // otherwise wait for a task that is itself waiting. The proxy goes last, after its task
        // has ended.
        if (otherTask) {
            release->set_value();
            EXPECT_EQ(otherTask->get().status, d2::Status::OK);
            otherTask.reset();
            other.reset();
        }
    }

    // An empty step list commits; the completion holds each host id once, sorted.
    auto empty = conduct({}, json::array({"b", "a", "b"}), 0);
    // The ids "a" and "b" belong to no configured host, and yet the transaction succeeds: with no
    // step to run, nothing looks them up.
    ASSERT_EQ(empty.wait_for(kTransactionWait), boost::future_status::ready);
    const auto completion = empty.get();
    EXPECT_TRUE(completion.mSuccess);
    EXPECT_EQ(completion.mHostInstanceIds, (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(noJournals());
}

TEST_F(TransactionTask, AServiceKilledMidInstallFailsTheCallAndTheInstallIsUndone) {
    // The service holds its install after the first progress report until this file exists: the
    // kill below comes before the install can end, however slow the machine.
    const fs::path release = sandbox() / "engine-release";
    ::setenv("BM_TEST_ENGINE_HOLD", release.c_str(), 1);
    // Comes after the hold variable is set, so that the service process inherits it.
    start();
    const auto p1 = makePackage(key, "tool-1", bothIdList());
    server.route("/package/download", packageAnswer(p1));
    const auto before = state();
    // The service's client may report after the step returned: the reporter owns what it uses.
    const auto killed = std::make_shared<std::atomic<bool>>(false);
    std::vector<ActionConductor::Step> steps;
    steps.push_back([&](ActionConductor& conductor, const bm::ActionProgressCallback& progress,
                        bm::transactional::Transaction& transaction) {
        // Wraps the real reporter. `killed` is shared and `progress` copied, so a late report
        // touches no local of a step that has ended.
        const bm::ActionProgressCallback killing = [killed, progress](const bm::entities::ActionProgress& report) {
            // Download reports pass through untouched, as the phase is tested first. The exchange
            // lets only the first "Install" report kill the service, even if reports arrive on
            // several threads.
            if (report.mPhaseName == "Install" && !killed->exchange(true))
                for (const int pid : serviceProcesses()) ::kill(pid, SIGKILL);
            progress(report);
        };
        conductor.installProductInstance({kProduct, "tool-1", bothIdList()}, killing, transaction);
    });
    auto done = conduct(std::move(steps), bothIds(), 2);
    // Undone before the page hears of it, and so said.
    EXPECT_EQ(
        failureText(done),
        "Deployment error<ServiceUnavailable> The service process has crashed. The change was undone; try again.");
    // Without this the test could pass for a failure that has nothing to do with the kill.
    EXPECT_TRUE(*killed);
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(fs::exists(records() / "tool-1"));
    EXPECT_TRUE(noJournals());
}

// The progress callback handed to a step must work with no bridge server behind it, neither
// failing the transaction nor logging a failed send.
TEST_F(TransactionTask, WithoutBridgeServerTheStepsRunAndReportToNoOne) {
    start(true, false);
    const auto p1 = makePackage(key, "tool-1", bothIdList());
    server.route("/package/download", packageAnswer(p1));
    // Shared ownership, because a report may still arrive after the step has returned.
    const auto reports = std::make_shared<std::atomic<int>>(0);
    std::vector<ActionConductor::Step> steps;
    steps.push_back([&](ActionConductor& conductor, const bm::ActionProgressCallback& progress,
                        bm::transactional::Transaction& transaction) {
        // Counts first and then forwards, so the reporter that has no listener is really called.
        const bm::ActionProgressCallback counting = [reports, progress](const bm::entities::ActionProgress& report) {
            ++*reports;
            progress(report);
        };
        conductor.installProductInstance({kProduct, "tool-1", {install.h26.id}}, counting, transaction);
    });
    auto done = conduct(std::move(steps), json::array({install.h26.id}), 2);
    EXPECT_EQ(failureText(done), "no failure");
    // Shows that reports were made at all; otherwise the missing log text below would prove
    // nothing.
    EXPECT_GT(reports->load(), 0);
    EXPECT_EQ(readFile(plugins(install.h26) / "tool-1" / p1.fileName()), p1.data);
    EXPECT_FALSE(log.contains("A transaction's progress was not sent"));
}

// Definitions answering 500 with no detector cached: even an empty transaction fails, and no
// journal is left.
TEST_F(TransactionTask, WithoutHostDefinitionsEvenAnEmptyTransactionFails) {
    // Replaces the good answer from SetUp before the agent starts, so the agent has never had
    // valid definitions to fall back on.
    server.route("/hosts/download", hostapp::definitionsAnswer(500, "down"));
    agent->start();
    ASSERT_TRUE(agent->waitForIcon(112, "Brindle Manager - Logged out"));
    // No steps, hosts or phases: the failure can only come from what the transaction does around
    // its steps.
    auto done = conduct({}, json::array(), 0);
    EXPECT_NE(failureText(done).find("Error requesting app definition file: "), std::string::npos);
    EXPECT_TRUE(noJournals());
}

// Every entry below `folder` that is not private to this user: a folder not 0700, a file not
// 0600, a link, or an entry of someone else.
std::vector<std::string> notPrivateIn(const fs::path& folder) {
    std::vector<std::string> found;
    // The iterator does not descend into linked folders and does not return `folder` itself, so a
    // caller that cares about the top folder has to check it separately.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone meanwhile
        // Keeps the set-id and sticky bits as well, so a folder with mode 02700 is reported
        // although others cannot read it.
        const unsigned mode = st.st_mode & 07777;
        // A link is neither a folder nor a regular file to lstat and is therefore reported
        // whatever its mode.
        const bool privateEntry = st.st_uid == ::geteuid() &&
                                  ((S_ISDIR(st.st_mode) && mode == 0700) || (S_ISREG(st.st_mode) && mode == 0600));
        if (!privateEntry) {
            std::ostringstream line;
            // The mode is printed in octal with its type bits, so a regular file with mode 0644
            // shows as 100644.
            line << it->path().string() << " " << std::oct << st.st_mode << " uid " << std::dec << st.st_uid;
            found.push_back(line.str());
        }
    }
    return found;
}

// After installs, an update, a removal and the uploads, everything the program keeps in the user's
// company folder and in its log sessions is the user's alone: folders 0700, files 0600.
TEST_F(TransactionTask, AFullRunLeavesNothingOfTheUserReadableToOthers) {
    // Both upload addresses must answer before the agent uses them, so that the uploads take their
    // normal course and leave behind whatever they keep on disk.
    server.route("/logs", HttpAnswer{.status = 200});
    server.route("/usage/upload", HttpAnswer{.status = 200});
    start();
    const auto first = makePackage(key, "tool-1", bothIdList());
    const auto second = makePackage(key, "tool-2", bothIdList());
    installBefore(first);
    // The update: the new instance in, the old one out, in one transaction.
    server.route("/package/download", packageAnswer(second));
    auto update = conduct({bm::tray_agent::makeInstallStep({kProduct, "tool-2", bothIdList()}),
                           bm::tray_agent::makeRemoveStep({kProduct, "tool-1", bothIdList()}, {})},
                          bothIds(), 3);
    ASSERT_EQ(failureText(update), "no failure") << log.text();
    // A removal on its own is one phase and requests no package.
    auto removal = conduct({bm::tray_agent::makeRemoveStep({kProduct, "tool-2", bothIdList()}, {})}, bothIds(), 1);
    ASSERT_EQ(failureText(removal), "no failure") << log.text();
    bool logsSent = false;
    // The app is used on its main thread. `logsSent` is captured by reference and read right
    // after, so this relies on onMain returning only when the function has run.
    agent->onMain([&] {
        agent->app().setUsageReporting(true);
        agent->app().triggerUsageDataUpload();
        logsSent = agent->app().uploadLogs("a full run", "current", "page");
    });
    EXPECT_TRUE(logsSent);
    EXPECT_FALSE(fs::exists(plugins(install.h26) / "tool-2"));

    // The company folder, and the run's log session (which the test made), with the service's
    // records of the user in it.
    const fs::path company = agent->configuration().getPath("application.company-folder");
    struct stat st {};
    ASSERT_EQ(::lstat(company.c_str(), &st), 0);
    // The company folder itself is checked here because notPrivateIn lists only what is below it.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const fs::path session = agent->app().loggingGroup().path;
    // Makes sure the service's records are in the session folder, so that the walk below covers
    // them too.
    EXPECT_TRUE(fs::exists(session / "Deployment"));
    for (const fs::path& folder : {company, session}) {
        SCOPED_TRACE(folder);
        std::string list;
        // Collected into one text so that a failure names all the entries at once, not just the
        // first.
        for (const auto& entry : notPrivateIn(folder)) list += entry + "\n";
        EXPECT_EQ(list, "");
    }
}

}  // namespace
}  // namespace bw::test
