// The application's package-store hook: packages that ask for it are not installed or removed
// while a host instance they name runs. Through the application's own store, with a real host
// process (a copy of this program) and revisions from a loopback package service.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "HostInstallFixture.h"
#include "TestApplicationHost.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/operations/Operations.h"
#include "bmcore/zep/store/PackageStore.h"
#include "src/libs/bmcore/zep/operations/OperationsHarness.h"
#include "support/TreeSnapshot.h"

namespace hookfs = std::filesystem;

// Runs until the file named by its argument appears: the stand-in for a running host.
BM_TEST_CHILD(host_runs) {
    const hookfs::path release = args.at(0);
    return bw::test::waitFor([&] { return hookfs::exists(release); }, std::chrono::minutes(2)) ? 0 : 1;
}

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
using bw::test::hostapp::HostAppTest;
using Requirements = std::map<std::string, std::string>;

const std::string kFamily = "Adobe.Illustrator";
const std::string kRefused = "Host app must not be running.";

// A host process that runs until `stop`.
class RunningHost {
public:
    explicit RunningHost(const fs::path& executable) : release_(bw::test::makeTempDir("host-run") / "release") {
        bw::platform::SpawnOptions options;
        options.argv = {executable.string(), "--bm-test-child=host_runs", release_.string()};
        process_ = bw::platform::Process::spawn(options);
    }
    ~RunningHost() { stop(); }
    int stop() {
        if (stopped_) return 0;
        stopped_ = true;
        bw::test::writeFile(release_, "");
        return process_.wait();
    }

private:
    fs::path release_;
    bw::platform::Process process_;
    bool stopped_ = false;
};

class HostHooksTest : public HostAppTest {
protected:
    void SetUp() override {
        HostAppTest::SetUp();
        config->putString("serverorigin.zep", publisher.server().url());
        config->putString("zep.use-direct-deployment", "true");
    }

    // What the install gives: "" or the failure's text.
    std::string installPackage(const Requirements& requirements, const std::string& revision = "r1") {
        zep::Install request;
        request.package_id = "pkg";
        request.package_revision_id = revision;
        request.requirements = requirements;
        request.deployment_options.mode = zep::DeploymentMode::direct;
        try {
            lastInstalled = (*app->packageStore())(std::move(request), quiet()).future.get().id;
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    std::string remove(std::int64_t id, bool keepFiles) {
        zep::Remove request;
        request.instance_id = id;
        request.keep_files = keepFiles;
        request.deployment_options = zep::DeploymentModificationOptions{zep::DeploymentMode::direct, false, false};
        try {
            (*app->packageStore())(std::move(request), quiet()).future.get();
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    static zep::Listener quiet() { return bw::test::OperationsHarness::quietListener(); }

    bool hostRuns(const std::string& id) {
        const auto detected = app->detectHostAppInstances();
        const auto instance = detected->find(id);
        return instance && instance->isRunning();
    }

    // The publisher's own store is only used to describe the revisions.
    bw::test::OperationsHarness publisher;
    std::int64_t lastInstalled = 0;
};

TEST_F(HostHooksTest, ARunningHostBlocksThePackagesThatAskForTheHook) {
    auto hooked = publisher.publish("r1", {{"plugin/tool.bin", "tool bytes"}, {"plugin/readme.txt", "read me"}});
    hooked.manifest.hooks[std::string(zep::installBeforeHookPoint)] = {{"disallow-running-host-app", {}}};
    hooked.manifest.hooks[std::string(zep::removeBeforeHookPoint)] = {{"disallow-running-host-app", {}}};
    publisher.serve(hooked);
    const auto plain = publisher.publish("r2", {{"other/free.txt", "no hook"}});

    start();
    ASSERT_TRUE(initialiseAndWaitForSettings()) << log.text();
    auto running = std::make_unique<RunningHost>(install.h26.executable);
    ASSERT_TRUE(bw::test::waitFor([&] { return hostRuns("host.26"); }));
    EXPECT_FALSE(hostRuns("host.27"));

    struct Row {
        const char* name;
        Requirements requirements;
        bool refused;
        fs::path installedUnder;
    };
    const Row rows[] = {
        {"the family, any instance", {{"host.id", kFamily}}, true, {}},
        {"the running instance", {{"host.id", kFamily}, {"host.instance_id", "host.26"}}, true, {}},
        {"another instance that does not run",
         {{"host.id", kFamily}, {"host.instance_id", "host.27"}},
         false,
         install.h27.packageRoot},
        {"a locale of the running instance", {{"host.id", kFamily}, {"host.locale", "de_DE"}}, true, {}},
        {"a locale only the other instance has",
         {{"host.id", kFamily}, {"host.locale", "en_US"}},
         false,
         install.h27.packageRoot},
        {"instance and locale of the running one",
         {{"host.id", kFamily}, {"host.instance_id", "host.26"}, {"host.locale", "de_DE"}},
         true,
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto before26 = bw::test::snapshot(install.h26.packageRoot);
        const auto before27 = bw::test::snapshot(install.h27.packageRoot);
        const auto failure = installPackage(row.requirements);
        if (row.refused) {
            EXPECT_EQ(failure, kRefused);
            EXPECT_EQ(bw::test::snapshot(install.h26.packageRoot), before26) << "no file was written";
            EXPECT_EQ(bw::test::snapshot(install.h27.packageRoot), before27);
            EXPECT_TRUE(app->packageStore()->list().empty());
            continue;
        }
        ASSERT_EQ(failure, "");
        EXPECT_EQ(bw::test::snapshot(row.installedUnder), bw::test::OperationsHarness::treeOf(hooked.files));
        // Its host does not run, so it may go again.
        EXPECT_EQ(remove(lastInstalled, false), "");
        EXPECT_FALSE(fs::exists(row.installedUnder / "plugin" / "tool.bin"));
        EXPECT_TRUE(app->packageStore()->list().empty());
    }

    // Once the host has ended the same package installs.
    EXPECT_EQ(running->stop(), 0);
    ASSERT_TRUE(bw::test::waitFor([&] { return !hostRuns("host.26"); }));
    ASSERT_EQ(installPackage({{"host.id", kFamily}, {"host.instance_id", "host.26"}}), "");
    const auto tree = bw::test::OperationsHarness::treeOf(hooked.files);
    EXPECT_EQ(bw::test::snapshot(install.h26.packageRoot), tree);
    const std::int64_t installed = lastInstalled;

    // With the host running again: removing its files is refused; forgetting the instance while
    // leaving its files is not.
    running = std::make_unique<RunningHost>(install.h26.executable);
    ASSERT_TRUE(bw::test::waitFor([&] { return hostRuns("host.26"); }));
    EXPECT_EQ(remove(installed, false), kRefused);
    EXPECT_EQ(bw::test::snapshot(install.h26.packageRoot), tree);
    EXPECT_EQ(app->packageStore()->list().size(), 1u);
    EXPECT_EQ(remove(installed, true), "");
    EXPECT_TRUE(app->packageStore()->list().empty());
    EXPECT_EQ(bw::test::snapshot(install.h26.packageRoot), tree);

    // A package that does not ask for the hook installs while the host runs.
    ASSERT_EQ(installPackage({{"host.id", kFamily}, {"host.instance_id", "host.26"}}, "r2"), "");
    EXPECT_EQ(bw::test::readFile(install.h26.packageRoot / "other" / "free.txt"), "no hook");
    EXPECT_EQ(plain.manifest.hooks.size(), 0u);
    EXPECT_EQ(running->stop(), 0);
}

// A package that names no host is never checked, so no detection (and no download) happens.
TEST_F(HostHooksTest, RequirementsWithoutAHostNeverDetect) {
    start();
    for (const auto& requirements : {Requirements{}, Requirements{{"host.instance_id", "host.26"}}}) {
        zep::Requirements given(requirements, {});
        EXPECT_NO_THROW(app->disallowRunningHostApp(given));
    }
    EXPECT_EQ(definitionRequests(), 0u);
    // Without any definitions the check that needs them fails the operation.
    server.route("/hosts/download", bw::test::hostapp::definitionsAnswer(503, "later"));
    const std::string failure = bw::test::failureOf([&] {
        app->disallowRunningHostApp(zep::Requirements({{"host.id", kFamily}}, {}));
    });
    EXPECT_EQ(failure.rfind("Error requesting app definition file: ", 0), 0u) << failure;
}

}  // namespace
}  // namespace bw::bm
