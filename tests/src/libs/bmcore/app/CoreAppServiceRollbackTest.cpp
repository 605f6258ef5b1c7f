// A journal that recorded the deployment service, left by a core program that died with its
// service killed mid-install, is rolled back at the next start through a new service that logs
// into the new run's session folder.
#include <gtest/gtest.h>

#include <boost/thread/future.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "CoreAppFixture.h"
#include "PackageTestSupport.h"
#include "RealDeploymentService.h"
#include "TestSigningKey.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/config/Configuration.h"
#include "deployment2/Interfaces.h"
#include "deployment2/client/Service.h"
#include "deployment2/client/futuristic.h"
#include "deployment2/client/win/WinService.h"
#include "deployment2/client/win/deployment.h"
#include "platform/KnownFolders.h"
#include "platform/Registry.h"
#include "platform/com/Guid.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

namespace fs = std::filesystem;
namespace d2 = bw::bm::deployment2;

// Service processes started for this test, killed at its end so that none outlives it.
void coreAppServiceKillLeftovers() {
    for (const int pid : bw::test::processesOfProgram(BM_DEPLOYMENT_PROGRAM)) ::kill(pid, SIGKILL);
}

struct CoreAppServicePackage {
    bw::test::install::TestSigningKey key;
    fs::path programFiles = bw::platform::knownFolderPath(bw::platform::KnownFolder::ProgramFiles);
    fs::path path = bw::test::sandbox() / "tool.zip";
    fs::path signatureFile = bw::test::sandbox() / "tool.sig";

    CoreAppServicePackage() {
        const fs::path pem = bw::test::sandbox() / "engine-key.pem";
        bw::test::writeFile(pem, key.publicPem());
        ::setenv("BM_TEST_ENGINE_KEY", pem.c_str(), 1);
        fs::create_directories(programFiles / "Vendor");
        bw::test::install::writeManifestPackage(path, bw::test::install::twoInstanceManifest());
        bw::test::writeFile(signatureFile, key.signatureOfFile(path));
    }
};

}  // namespace

// A core program whose service is killed once the package's files are in place; it then ends
// without finishing its transaction. Arguments: package, signature file, Program Files, result.
BM_TEST_CHILD(core_app_dies_during_service_install) {
    auto config = bw::test::coreAppConfiguration();
    d2::Startup();
    auto* app = new bw::bm::FinalCoreApp<bw::test::RecordingCoreApp>(*config);
    auto* transaction = new bw::bm::transactional::Transaction(app->startTransaction());
    auto service = transaction->delegateAs<d2::WinService>(d2::serviceActorName);
    if (!service || !service->servicePid()) return 3;
    const pid_t pid = *service->servicePid();
    std::atomic<bool> killed{false};
    auto progress = [&](d2::ReportKind, const d2::DeployProgress& p) {
        if (p.text.find("Registering installation") != std::string::npos && !killed.exchange(true))
            ::kill(pid, SIGKILL);
    };
    d2::CompletionFuture future = d2::callAsync(
        *service, &d2::IService::InstallPackage, args.at(0), bw::test::readFile(args.at(1)), d2::StringList{"h1", "h2"},
        d2::StringMap{{"ProgramFiles", args.at(2)}}, d2::StringMap{}, d2::ProgressFunction(progress));
    const d2::DeploymentCompletion done = future.get();
    bw::test::writeFile(args.at(3), std::to_string(static_cast<unsigned>(done.status)) + " " + done.text);
    ::_exit(0);
}

namespace {

TEST(CoreAppServiceRollback, AJournalOfTheServiceIsRolledBackThroughANewOne) {
    bw::test::registerRealDeploymentService();
    const CoreAppServicePackage package;
    // The start-up jobs ask the web service (host definitions): only ever a loopback one.
    bw::test::HttpTestServer server;
    auto config = bw::test::coreAppConfiguration(server.url());
    {
        auto setup = config->clone();
        setup->putPath("log.group-folder", bw::test::makeTempDir("setup-logs"));
        ASSERT_EQ(d2::makeService(*setup)->MandatorySetup(), d2::Status::OK);
    }
    const bw::test::Tree before = bw::test::snapshot(package.programFiles);
    const fs::path result = bw::test::sandbox() / "child-result.txt";
    const auto child = bw::test::spawnChild(
        "core_app_dies_during_service_install",
        {package.path.string(), package.signatureFile.string(), package.programFiles.string(), result.string()});
    ASSERT_EQ(bw::test::waitChild(child), 0);
    EXPECT_EQ(bw::test::readFile(result), "1 The service process has crashed");
    const fs::path journals = config->getPath("application.coordinator-journal-folder");
    ASSERT_TRUE(fs::exists(journals / "1"));
    EXPECT_NE(bw::test::snapshot(package.programFiles), before) << "the dead run left its files";

    bw::test::LogCapture log;
    const auto group = bw::test::coreAppLoggingGroup();
    ASSERT_TRUE(fs::is_empty(group.path));
    {
        bw::test::MainLoopThread main;
        auto app = main.call([&] {
            return std::make_unique<bw::bm::FinalCoreApp<bw::test::RecordingCoreApp>>(*config, nullptr, group);
        });
        main.call([&] { app->initialise(); });
        EXPECT_TRUE(bw::test::waitFor([&] {
            return log.contains(
                "Successful completion of scheduled action 'BmCoreApp::rollbackUncommitedTransactions'");
        })) << log.text();
        main.call([&] { app.reset(); });
    }
    EXPECT_TRUE(log.contains("info [app] Rolling back transaction 1 found uncommited on disk.")) << log.text();
    EXPECT_EQ(bw::test::snapshot(package.programFiles), before);
    EXPECT_FALSE(fs::exists(journals / "1"));
    // The new service wrote its records into this run's session folder.
    bool serviceLogged = false;
    if (fs::exists(group.path / "Deployment"))
        for (const auto& entry : fs::directory_iterator(group.path / "Deployment"))
            serviceLogged = serviceLogged || (entry.is_regular_file() && entry.file_size() > 0);
    EXPECT_TRUE(serviceLogged) << "nothing in " << group.path;
    coreAppServiceKillLeftovers();
}

}  // namespace
