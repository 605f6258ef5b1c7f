// A journal that recorded the deployment service, left by a core program that died with its
// service killed mid-install, is rolled back at the next start through a new service that logs
// into the new run's session folder.
#include <gtest/gtest.h>

#include <boost/thread/future.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "CoreAppFixture.h"
#include "PackageTestSupport.h"
#include "RealDeploymentService.h"
#include "TestSigningKey.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/config/AutoStartWin.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/sqlite/Database.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/Records.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/deploy/FolderCheck.h"
#include "bmcore/zep/deploy/Hash.h"
#include "bmcore/zep/deployment/BundleDeployment.h"
#include "bmcore/zep/operations/ChangeIntentGuard.h"
#include "bmcore/zep/store/ApplicationHost.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/StoreRowActor.h"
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
namespace zep = bw::bm::zep;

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
    EXPECT_EQ(bw::test::readFile(result), std::string("1 ") + d2::serviceCrashedText);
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

namespace {

// A plug-in folder of 40 files at r1, and the plan that updates it to r2: every file modified and
// many added, so that the deployment's journal spans several pages.
void writeR1(const fs::path& folder) {
    fs::create_directories(folder);
    for (int i = 0; i < 40; ++i) bw::test::writeFile(folder / ("part-" + std::to_string(i) + ".js"), "r1");
}

bw::bm::zep::DeploymentPlan planToR2(const fs::path& folder, const bw::bm::zep::FilePermissions& file) {
    const fs::path sources = bw::test::sandbox() / "r2";
    fs::create_directories(sources);
    using Plan = bw::bm::zep::DeploymentPlan;
    Plan plan;
    const auto step = [&](const fs::path& path, Plan::Operation op) {
        Plan::Step s;
        s.path = path;
        s.operation = std::move(op);
        plan.addStep(s);
    };
    for (int i = 0; i < 40; ++i) {
        const std::string name = "part-" + std::to_string(i) + ".js";
        bw::test::writeFile(sources / name, "r2");
        step(folder / name, Plan::ModifyFile{Plan::FilesystemSource{sources / name}, file, file, "", ""});
    }
    for (int i = 0; i < 300; ++i) {
        const std::string name = "added-in-r2-with-a-long-enough-name-" + std::to_string(i) + ".js";
        bw::test::writeFile(sources / name, "r2");
        step(folder / name, Plan::AddFile{Plan::FilesystemSource{sources / name}, file, ""});
    }
    return plan;
}

// The core program's journal of transaction 1 as the transaction wrote it: the deployment and the store.
void writeCoreJournal(const fs::path& coreJournal) {
    fs::create_directories(coreJournal.parent_path());
    fs::permissions(coreJournal.parent_path(), fs::perms::owner_all);
    bw::bm::transactional::Journal journal("1", coreJournal.parent_path());
    journal.recordDelegation(bw::bm::transactional::Delegation{"zep_deployment"});
    journal.recordDelegation(bw::bm::transactional::Delegation{"zep_store"});
}

// The journals an interrupted update leaves, as a scene: a plug-in folder at r1, changed to r2 by
// the service as transaction 1, with the core program's journal of that transaction and the
// service's own one, each of which a test may damage before the program starts again.
struct CoreAppDamagedJournalScene {
    std::shared_ptr<bw::bm::Configuration> config;
    fs::path folder = bw::platform::knownFolderPath(bw::platform::KnownFolder::ProgramFiles) / "Recovered" / "Plug";
    fs::path coreJournal;
    fs::path serviceJournal =
        bw::bm::defaultDeploymentFolder() / "service_transactions" / std::to_string(::geteuid()) / "1";
    fs::path marker;
    bw::test::Tree r1;

    explicit CoreAppDamagedJournalScene(std::shared_ptr<bw::bm::Configuration> configuration)
            : config(std::move(configuration)),
              coreJournal(config->getPath("application.coordinator-journal-folder") / "1"),
              marker(config->getPath("zep.root_dir") / "service_transactions" / "1") {
        writeR1(folder);
        r1 = bw::test::snapshot(folder.parent_path());
        bw::bm::zep::FilePermissions file;
        file.owner = bw::bm::zep::FileOwner::root;
        file.access = 0644;
        bw::bm::zep::DeploymentPlan plan = planToR2(folder, file);
        {
            // As the deployment actor hands it over: with the run's log folder.
            auto run = config->clone();
            run->putPath("log.group-folder", bw::test::makeTempDir("interrupted-run-logs"));
            bw::bm::zep::ServiceBundleDeployment deployment(
                *run, 1, bw::bm::zep::Emitter(std::make_shared<bw::bm::zep::EventSource>(), [](auto) { return true; }),
                d2::makeService);
            deployment.execute(std::move(plan));
        }
        writeCoreJournal(coreJournal);
    }

    // Cut short: a part of its first page only.
    static void cut(const fs::path& journal) {
        {
            // Opened and closed once, so that every row is in the file itself.
            bw::bm::transactional::Journal fold(bw::bm::transactional::PendingFile{}, journal);
        }
        fs::resize_file(journal, 1000);
    }
    // Cut after its third page: its first records can still be read, the rest cannot.
    static void cutAfterThirdPage(const fs::path& journal) {
        { bw::bm::transactional::Journal fold(bw::bm::transactional::PendingFile{}, journal); }
        const std::string header = bw::test::readFile(journal).substr(0, 100);
        const std::uintmax_t page =
            (static_cast<unsigned char>(header[16]) << 8) | static_cast<unsigned char>(header[17]);
        ASSERT_GT(fs::file_size(journal), 4 * page);
        fs::resize_file(journal, 3 * page);
    }

    // Starts the program and waits until it has dealt with what it found.
    void startAgain(bw::test::LogCapture& log) const { startAgain(*config, log); }
    static void startAgain(const bw::bm::Configuration& config, bw::test::LogCapture& log) {
        bw::test::MainLoopThread main;
        auto app = startKept(main, config, log);
        main.call([&] { app.reset(); });
    }
    // The same, the program kept running on `main` for the caller, who resets it there.
    static std::unique_ptr<bw::bm::FinalCoreApp<bw::test::RecordingCoreApp>> startKept(
        bw::test::MainLoopThread& main, const bw::bm::Configuration& config, bw::test::LogCapture& log) {
        auto app = main.call([&] {
            return std::make_unique<bw::bm::FinalCoreApp<bw::test::RecordingCoreApp>>(config, nullptr,
                                                                                      bw::test::coreAppLoggingGroup());
        });
        main.call([&] { app->initialise(); });
        EXPECT_TRUE(bw::test::waitFor([&] {
            return log.contains("[app] Transactions without a journal of their own are finished.");
        })) << log.text();
        return app;
    }
};

// The plug-in's record at r1 (its 40 files) or r2 (those changed and 300 added), hashes included.
zep::InstalledPackageInstance coreAppPluginRecord(const fs::path& folder, const char* revision) {
    zep::InstalledPackageInstance instance;
    instance.package_id = "plug";
    instance.package_revision_id = revision;
    instance.environment.variables["plugins"] = {folder.string(), false};
    zep::Hash hash("sha256");
    hash.update(revision, 2);
    const zep::Manifest::FileEntry entry{{}, hash.finalise(), 2};
    for (int i = 0; i < 40; ++i)
        instance.manifest.files[zep::PatternSingular("${plugins}/part-" + std::to_string(i) + ".js")] = entry;
    if (std::string(revision) == "r2")
        for (int i = 0; i < 300; ++i)
            instance.manifest.files[zep::PatternSingular("${plugins}/added-in-r2-with-a-long-enough-name-" +
                                                         std::to_string(i) + ".js")] = entry;
    return instance;
}

// The store's records of the update as transaction 1 makes them: the row at r1, the intent
// (written before the first file), and, once the files are in place, the row at r2 with its undo
// back to r1 kept under the transaction.
void coreAppWriteUpdateRows(const bw::bm::Configuration& config, const fs::path& folder, bool rowChanged = true) {
    zep::PackageStore store(config, zep::ApplicationHost{});
    store.initialise();
    const zep::InstalledPackageInstance r1 = store.store(coreAppPluginRecord(folder, "r1"));
    zep::InstalledPackageInstance r2 = coreAppPluginRecord(folder, "r2");
    r2.id = r1.id;
    zep::ChangeIntent intent;
    intent.transaction_id = 1;
    intent.instance_id = r1.id;
    intent.before = r1;
    intent.after = r2;
    store.recordIntent(intent);
    if (rowChanged) store.update(r2, 1);
}

// No change is recorded as still open and no plug-in is marked damaged.
bool coreAppSettledAndUnmarked(const bw::bm::Configuration& config) {
    const fs::path database = config.getPath("zep.root_dir") / "zep.sqlite";
    return zep::PackageStore::intentsInFile(database).empty() &&
           zep::PackageStore::damagedPluginsInFile(database).empty();
}

// The three kinds of change the table kills: the update from r1 to r2, the install of r2 into no
// folder, and the removal of r1's folder.
enum CoreAppChangeKind { coreAppUpdate, coreAppInstall, coreAppRemoval };

const char* coreAppKindName(CoreAppChangeKind kind) {
    switch (kind) {
        case coreAppUpdate: return "Update";
        case coreAppInstall: return "Install";
        case coreAppRemoval: return "Removal";
    }
    return "";
}

// The plan of a kind: the update's; the install's folder and every file of r2 added; the removal's
// 40 files and then their folder.
bw::bm::zep::DeploymentPlan coreAppPlanOf(CoreAppChangeKind kind, const fs::path& folder,
                                          const bw::bm::zep::FilePermissions& file) {
    using Plan = bw::bm::zep::DeploymentPlan;
    if (kind == coreAppUpdate) return planToR2(folder, file);
    Plan plan;
    const auto step = [&](const fs::path& path, Plan::Operation op) {
        Plan::Step s;
        s.path = path;
        s.operation = std::move(op);
        plan.addStep(s);
    };
    if (kind == coreAppRemoval) {
        for (int i = 0; i < 40; ++i) step(folder / ("part-" + std::to_string(i) + ".js"), Plan::RemoveFile{file, ""});
        step(folder, Plan::RemoveDirectory{});
        return plan;
    }
    const fs::path sources = bw::test::sandbox() / "r2";
    fs::create_directories(sources);
    bw::bm::zep::FilePermissions directory = file;
    directory.access = 0755;
    step(folder, Plan::AddDirectory{directory});
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("part-" + std::to_string(i) + ".js");
    for (int i = 0; i < 300; ++i) names.push_back("added-in-r2-with-a-long-enough-name-" + std::to_string(i) + ".js");
    for (const std::string& name : names) {
        bw::test::writeFile(sources / name, "r2");
        step(folder / name, Plan::AddFile{Plan::FilesystemSource{sources / name}, file, ""});
    }
    return plan;
}

// The store's records of a change of each kind as transaction 1 makes them: the intent before the
// first file and, once the files are in place (`rowChanged`), the row as the change leaves it.
void coreAppWriteChangeRows(const bw::bm::Configuration& config, const fs::path& folder, CoreAppChangeKind kind,
                            bool rowChanged) {
    if (kind == coreAppUpdate) return coreAppWriteUpdateRows(config, folder, rowChanged);
    zep::PackageStore store(config, zep::ApplicationHost{});
    store.initialise();
    zep::ChangeIntent intent;
    intent.transaction_id = 1;
    if (kind == coreAppInstall) {
        zep::InstalledPackageInstance r2 = coreAppPluginRecord(folder, "r2");
        r2.id = store.reserveInstanceId();
        intent.instance_id = r2.id;
        intent.after = r2;
        store.recordIntent(intent);
        if (rowChanged) store.store(r2, 1);
    } else {
        const zep::InstalledPackageInstance r1 = store.store(coreAppPluginRecord(folder, "r1"));
        intent.instance_id = r1.id;
        intent.before = r1;
        store.recordIntent(intent);
        if (rowChanged) store.erase(r1, 1);
    }
}

std::vector<std::string> coreAppRevisions(const bw::bm::Configuration& config) {
    bw::bm::sqlite::Database database;
    database.open(config.getPath("zep.root_dir") / "zep.sqlite");
    bw::bm::sqlite::Statement select(database, "SELECT package_revision_id FROM installed_packages");
    std::vector<std::string> revisions;
    while (select.step()) revisions.push_back(select.columnText(0));
    return revisions;
}

// The service's commit as a kill leaves it: the commit mark written, half the parked copies of the
// replaced files deleted.
void coreAppBeginCommitAndDie(const fs::path& serviceJournal) {
    bw::bm::transactional::Journal journal(bw::bm::transactional::PendingFile{}, serviceJournal);
    journal.recordCommitMark();
    bool deleteThis = true;
    for (const auto& record : journal.records()) {
        const auto* removal = dynamic_cast<const bw::bm::transactional::FileDelete*>(record.get());
        if (!removal) continue;
        if (deleteThis) fs::remove(removal->tempPath);
        deleteThis = !deleteThis;
    }
}

class CoreAppDamagedJournals : public ::testing::Test {
protected:
    void SetUp() override {
        bw::test::registerRealDeploymentService();
        config_ = bw::test::coreAppConfiguration(server_.url());
        auto setup = config_->clone();
        setup->putPath("log.group-folder", bw::test::makeTempDir("setup-logs"));
        ASSERT_EQ(d2::makeService(*setup)->MandatorySetup(), d2::Status::OK);
    }
    void TearDown() override { coreAppServiceKillLeftovers(); }

    bw::test::HttpTestServer server_;
    std::shared_ptr<bw::bm::Configuration> config_;
};

TEST_F(CoreAppDamagedJournals, ACutCoreJournalIsUndoneThroughTheServicesJournal) {
    const CoreAppDamagedJournalScene scene(config_);
    ASSERT_NE(bw::test::snapshot(scene.folder.parent_path()), scene.r1);
    CoreAppDamagedJournalScene::cut(scene.coreJournal);
    bw::test::LogCapture log;
    scene.startAgain(log);
    EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), scene.r1);
    EXPECT_FALSE(fs::exists(scene.coreJournal));
    // Kept for whoever looks into it, also once the transaction is finished.
    EXPECT_TRUE(fs::exists(scene.coreJournal.string() + ".damaged"));
    EXPECT_FALSE(fs::exists(scene.serviceJournal));
    EXPECT_FALSE(fs::exists(scene.marker));
    EXPECT_FALSE(log.contains("BmCoreApp::reportError")) << log.text();
}

// Both journals cut: the recorded intent decides by what the folder holds. Exactly r2 (every file
// in place), the row says r2 and nobody is told; one file missing, the plug-in is marked and named
// with its folder at every start, its row at r2 (written, so its commit may have begun).
class CoreAppNoJournalLeft : public CoreAppDamagedJournals, public ::testing::WithParamInterface<bool> {};

TEST_P(CoreAppNoJournalLeft, TheFolderDecides) {
    {
        const bool fileMissing = GetParam();
        const CoreAppDamagedJournalScene scene(config_);
        coreAppWriteUpdateRows(*config_, scene.folder);
        CoreAppDamagedJournalScene::cut(scene.coreJournal);
        CoreAppDamagedJournalScene::cutAfterThirdPage(scene.serviceJournal);
        if (fileMissing) fs::remove(scene.folder / "added-in-r2-with-a-long-enough-name-7.js");
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start + 1));
            bw::test::LogCapture log;
            scene.startAgain(log);
            const std::size_t told = log.firstIndexOf("BmCoreApp::reportError: ");
            if (!fileMissing) {
                EXPECT_EQ(told, log.lines().size()) << log.text();
                EXPECT_EQ(coreAppRevisions(*config_), std::vector<std::string>{"r2"});
                continue;
            }
            ASSERT_LT(told, log.lines().size()) << log.text();
            EXPECT_NE(log.lines()[told].find("the plug-in \"plug\" in the folder \"" + scene.folder.string() +
                                             "\" may be incomplete. Install a revision over it"),
                      std::string::npos)
                << log.lines()[told];
            EXPECT_EQ(coreAppRevisions(*config_), std::vector<std::string>{"r2"});
        }
        // Both are kept for whoever looks into them; nothing asks for them again.
        EXPECT_TRUE(fs::exists(scene.coreJournal.string() + ".damaged"));
        EXPECT_TRUE(fs::exists(scene.serviceJournal.string() + ".damaged"));
        EXPECT_FALSE(fs::exists(scene.marker));
    }
}

INSTANTIATE_TEST_SUITE_P(Journals, CoreAppNoJournalLeft, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "AFileMissing" : "ExactlyAfter"); });

TEST_F(CoreAppDamagedJournals, AServiceJournalThatNoCoreJournalKnowsIsRolledBack) {
    const CoreAppDamagedJournalScene scene(config_);
    fs::remove(scene.coreJournal);
    bw::test::LogCapture log;
    scene.startAgain(log);
    EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), scene.r1);
    EXPECT_FALSE(fs::exists(scene.serviceJournal));
    EXPECT_FALSE(fs::exists(scene.marker));
}

// What the person is told and what the package database says after each start, for the journals
// of the update damaged or cut short in several ways.
struct CoreAppUpdateCase {
    const char* name;
    bool cutCoreJournal;
    bool cutServiceJournal;
    bool serviceCommitBegun;  // the service wrote its commit mark and deleted half the parked copies
    bool serviceRolledBack;   // an earlier recovery was killed once the service had rolled back
    const char* folderAfter;  // "r1" or "r2": where a journal or, when none can tell, the folder decides
};
void PrintTo(const CoreAppUpdateCase& c, std::ostream* out) { *out << c.name; }

class CoreAppDamagedUpdates : public CoreAppDamagedJournals, public ::testing::WithParamInterface<CoreAppUpdateCase> {};

TEST_P(CoreAppDamagedUpdates, TheFolderIsBeforeOrAfterWithTheRowAgreeingOrThePersonIsToldAtEveryStart) {
    const CoreAppUpdateCase& c = GetParam();
    const CoreAppDamagedJournalScene scene(config_);
    const bw::test::Tree r2 = bw::test::snapshot(scene.folder.parent_path());
    coreAppWriteUpdateRows(*config_, scene.folder);
    if (c.serviceCommitBegun) coreAppBeginCommitAndDie(scene.serviceJournal);
    if (c.serviceRolledBack) {
        auto run = config_->clone();
        run->putPath("log.group-folder", bw::test::makeTempDir("killed-recovery-logs"));
        zep::ServiceBundleDeployment(
            *run, 1, zep::Emitter(std::make_shared<zep::EventSource>(), [](auto) { return true; }), d2::makeService)
            .rollback();
        ASSERT_EQ(bw::test::snapshot(scene.folder.parent_path()), scene.r1);
    }
    if (c.cutCoreJournal) CoreAppDamagedJournalScene::cut(scene.coreJournal);
    if (c.cutServiceJournal) CoreAppDamagedJournalScene::cutAfterThirdPage(scene.serviceJournal);

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        bw::test::LogCapture log;
        scene.startAgain(log);
        const bw::test::Tree folder = bw::test::snapshot(scene.folder.parent_path());
        const std::size_t told = log.firstIndexOf("BmCoreApp::reportError: ");
        const std::string folderAfter = c.folderAfter;
        EXPECT_EQ(folder, folderAfter == "r1" ? scene.r1 : r2);
        EXPECT_EQ(coreAppRevisions(*config_), std::vector<std::string>{folderAfter});
        EXPECT_EQ(told, log.lines().size()) << log.text();
        EXPECT_TRUE(zep::PackageStore::intentsInFile(config_->getPath("zep.root_dir") / "zep.sqlite").empty());
        EXPECT_FALSE(fs::exists(scene.coreJournal));
        EXPECT_FALSE(fs::exists(scene.serviceJournal));
        EXPECT_FALSE(fs::exists(scene.marker));
    }
}

}  // namespace

namespace {

void coreAppKillOnceTheDeploymentIsFinished(const char* where) noexcept {
    if (std::string(where) == "deployment-finished") ::raise(SIGKILL);
}

}  // namespace

// A start of the program whose recovery is killed once the deployment is finished and before its
// rows follow. Argument: the web service's address. Ends with 0 when no kill came.
BM_TEST_CHILD(core_app_recovery_killed_after_its_deployment) {
    bw::bm::transactional::setStepHook(&coreAppKillOnceTheDeploymentIsFinished);
    d2::Startup();
    bw::test::LogCapture log;
    CoreAppDamagedJournalScene::startAgain(*bw::test::coreAppConfiguration(args.at(0)), log);
    return 0;
}

// One start of the program as its own process, its standard error (where each box is also
// written) into a file. Arguments: the web service's address, that file. Ends with 0 once the
// recovery has run: a transaction it cannot finish is told in a box, and the program goes on.
BM_TEST_CHILD(core_app_starts_once) {
    const int err = ::open(args.at(1).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0 || ::dup2(err, 2) < 0) return 3;
    d2::Startup();
    bw::test::LogCapture log;
    bw::test::MainLoopThread main;
    const auto config = bw::test::coreAppConfiguration(args.at(0));
    auto app = main.call([&] {
        return std::make_unique<bw::bm::FinalCoreApp<bw::test::RecordingCoreApp>>(*config, nullptr,
                                                                                  bw::test::coreAppLoggingGroup());
    });
    main.call([&] { app->initialise(); });
    if (!bw::test::waitFor(
            [&] { return log.contains("[app] Transactions without a journal of their own are finished."); }))
        return 4;
    main.call([&] { app.reset(); });
    return 0;
}

namespace {

// An earlier run's transaction whose recovery is still to come (its program journal set aside, its
// deployment's journal and its rows left): a transaction of this run never takes its id, so that
// its rows are not kept as the new one's.
TEST_F(CoreAppDamagedJournals, ANewTransactionNeverTakesTheIdOfOneAwaitingItsRecovery) {
    const CoreAppDamagedJournalScene scene(config_);
    coreAppWriteUpdateRows(*config_, scene.folder);
    fs::rename(scene.coreJournal, scene.coreJournal.string() + ".damaged");
    const fs::path databasePath = config_->getPath("zep.root_dir") / "zep.sqlite";
    bw::test::MainLoopThread main;
    auto app = main.call([&] {
        return std::make_unique<bw::bm::FinalCoreApp<bw::test::RecordingCoreApp>>(*config_, nullptr,
                                                                                  bw::test::coreAppLoggingGroup());
    });
    {
        bw::bm::transactional::Transaction transaction = app->startTransaction();
        EXPECT_NE(transaction.id(), 1u);
        transaction.delegate(zep::storeRowActorName);
        transaction.commit();
    }
    main.call([&] { app.reset(); });
    EXPECT_EQ(zep::PackageStore::transactionsWithPendingRowsInFile(databasePath), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(fs::exists(scene.serviceJournal));
}

// The service's commit had begun, and the first start cannot reach the service: the transaction
// is kept for the next start, whose service finishes it forward, and the rows go forward with it
// (never undone by the first start's failed rollback).
TEST_F(CoreAppDamagedJournals, ARowOfACommitBegunIsNotUndoneByAStartThatCannotReachTheService) {
    const CoreAppDamagedJournalScene scene(config_);
    const bw::test::Tree r2 = bw::test::snapshot(scene.folder.parent_path());
    coreAppWriteUpdateRows(*config_, scene.folder);
    coreAppBeginCommitAndDie(scene.serviceJournal);
    coreAppServiceKillLeftovers();
    const auto start = [&](const fs::path& errors) {
        return bw::test::waitChild(bw::test::spawnChild("core_app_starts_once", {server_.url(), errors.string()}));
    };
    bw::test::registerDeploymentService("/bin/false");
    const fs::path firstErrors = bw::test::sandbox() / "first.err";
    EXPECT_EQ(start(firstErrors), 0) << bw::test::readFile(firstErrors);
    EXPECT_NE(bw::test::readFile(firstErrors).find("Brindle Manager: "), std::string::npos);
    bw::test::registerRealDeploymentService();
    const fs::path secondErrors = bw::test::sandbox() / "second.err";
    EXPECT_EQ(start(secondErrors), 0) << bw::test::readFile(secondErrors);
    EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), r2);
    EXPECT_EQ(coreAppRevisions(*config_), std::vector<std::string>{"r2"});
    EXPECT_FALSE(fs::exists(scene.coreJournal));
    EXPECT_FALSE(fs::exists(scene.serviceJournal));
}

// Both journals cut over a folder that is neither side, and the first start cannot write the damage
// record (its disk full): it names the plug-in and says so, and every later start still names the
// plug-in and its folder, with the row at r2 (written, so its commit may have begun).
TEST_F(CoreAppDamagedJournals, ADamageRecordThatCouldNotBeWrittenIsStillToldAtTheNextStarts) {
    const CoreAppDamagedJournalScene scene(config_);
    coreAppWriteUpdateRows(*config_, scene.folder);
    CoreAppDamagedJournalScene::cut(scene.coreJournal);
    CoreAppDamagedJournalScene::cutAfterThirdPage(scene.serviceJournal);
    fs::remove(scene.folder / "part-3.js");
    const fs::path databasePath = config_->getPath("zep.root_dir") / "zep.sqlite";
    const auto sql = [&](const char* text) {
        bw::bm::sqlite::Database database;
        database.open(databasePath);
        bw::bm::sqlite::Statement(database, text).execute();
    };
    sql("CREATE TRIGGER full_disk BEFORE INSERT ON damaged_instances BEGIN SELECT RAISE(FAIL, 'database or disk is "
        "full'); END");
    {
        bw::test::LogCapture log;
        scene.startAgain(log);
        EXPECT_TRUE(log.contains("BmCoreApp::reportError: A change of the plug-in \"plug\" in the folder \"" +
                                 scene.folder.string() +
                                 "\" was interrupted and what its folder holds could not be recorded; it is tried "
                                 "again at the next start. database or disk is full"))
            << log.text();
    }
    sql("DROP TRIGGER full_disk");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 2));
        bw::test::LogCapture log;
        scene.startAgain(log);
        EXPECT_TRUE(
            log.contains("the plug-in \"plug\" in the folder \"" + scene.folder.string() + "\" may be incomplete"))
            << log.text();
        // Its row was written, so its commit may have begun: the mark keeps the new row.
        EXPECT_EQ(coreAppRevisions(*config_), std::vector<std::string>{"r2"});
        EXPECT_EQ(zep::PackageStore::damagedPluginsInFile(databasePath).size(), 1u);
    }
}

// Writes the failures of a child's checks to standard error; its exit code is their number.
struct CoreAppChildChecks {
    int failures = 0;
    void check(bool ok, const std::string& what) {
        if (ok) return;
        ++failures;
        std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
    }
};

}  // namespace

// An update through the service killed before its commit, and the disk under the service's
// journals full at the next starts, in a mount namespace of its own. Exit code: the number of
// failed checks, 77 when no file system can be mounted here.
BM_TEST_CHILD(core_app_full_service_disk_at_start) {
    const std::optional<fs::path> journals = bw::test::smallServiceJournalDisk();
    if (!journals) return 77;
    CoreAppChildChecks checks;
    bw::test::registerRealDeploymentService();
    d2::Startup();
    bw::test::HttpTestServer server;
    const auto config = bw::test::coreAppConfiguration(server.url());
    {
        auto setup = config->clone();
        setup->putPath("log.group-folder", bw::test::makeTempDir("setup-logs"));
        if (d2::makeService(*setup)->MandatorySetup() != d2::Status::OK) return 100;
    }
    const CoreAppDamagedJournalScene scene(config);
    const bw::test::Tree r2 = bw::test::snapshot(scene.folder.parent_path());
    coreAppWriteUpdateRows(*config, scene.folder);
    coreAppServiceKillLeftovers();
    bw::test::fillDisk(*journals);

    const std::string plugin = "the plug-in \"plug\" in the folder \"" + scene.folder.string() + "\"";
    const std::string volume = "free some space on the volume mounted at \"" + journals->string() + "\"";
    for (int start = 1; start <= 2; ++start) {
        const std::string at = "start " + std::to_string(start) + ": ";
        bw::test::LogCapture log;
        bw::test::MainLoopThread main;
        auto app = main.call([&] {
            return std::make_unique<bw::bm::FinalCoreApp<bw::test::RecordingCoreApp>>(*config, nullptr,
                                                                                      bw::test::coreAppLoggingGroup());
        });
        main.call([&] { app->initialise(); });
        checks.check(bw::test::waitFor([&] {
                         return log.contains("BmCoreApp::reportError: A change of " + plugin +
                                             " was interrupted, and it could not be finished yet");
                     }),
                     at + "no box names the plug-in and its folder:\n" + log.text());
        const std::size_t told = log.firstIndexOf("BmCoreApp::reportError: A change of " + plugin);
        const std::string box = told < log.lines().size() ? log.lines()[told] : "";
        checks.check(box.find("disk is full") != std::string::npos && box.find(volume) != std::string::npos,
                     at + "the box does not say which volume to free space on: " + box);
        // The program goes on; a change waits, refused in words, and nothing moved.
        const std::string refusal = bw::test::failureOf([&] { app->startTransaction(); });
        checks.check(refusal.find(plugin) != std::string::npos && refusal.find(volume) != std::string::npos,
                     at + "the change is not refused in words that say what to do: " + refusal);
        checks.check(bw::test::snapshot(scene.folder.parent_path()) == r2, at + "the folder is no longer r2");
        checks.check(coreAppRevisions(*config) == std::vector<std::string>{"r2"}, at + "the row is not r2");
        if (start == 2) {
            // Space freed: the next change finishes the interrupted one first, then goes ahead.
            bw::test::freeDisk(*journals);
            try {
                app->startTransaction().commit();
            } catch (const std::exception& e) {
                checks.check(false, at + "the change after space was freed failed: " + e.what());
            }
            checks.check(bw::test::snapshot(scene.folder.parent_path()) == scene.r1, at + "the folder is not r1");
            checks.check(coreAppRevisions(*config) == std::vector<std::string>{"r1"}, at + "the row is not r1");
            checks.check(!fs::exists(scene.coreJournal) && !fs::exists(scene.serviceJournal),
                         at + "a journal was left");
            checks.check(coreAppSettledAndUnmarked(*config), at + "the change's record is still open");
        }
        main.call([&] { app.reset(); });
    }
    coreAppServiceKillLeftovers();
    return checks.failures;
}

namespace {

// The disk under the service's journals full at start: the program goes on, with a box that names
// the plug-in, its folder and the volume to free, and refuses changes in words at every start until
// space is freed; the next change then finishes the interrupted one first, exactly.
TEST(CoreAppFullDisk, AFullDiskUnderTheServicesJournalsAtStartIsToldAndTheChangeFinishedOnceSpaceIsFreed) {
    const int code = bw::test::waitChild(bw::test::spawnChild("core_app_full_service_disk_at_start"));
    if (code == 77) GTEST_SKIP() << "no file system can be mounted here";
    EXPECT_EQ(code, 0) << "see the child's CHECK FAILED lines";
}

}  // namespace

// The core's own journals on a small file system, full at start, in a mount namespace of its own:
// the journal of an update that a killed run left there cannot be opened. args[0]: "row" when the
// update had written its row too, "intent" when only its intent was recorded. Exit code: the number
// of failed checks, 77 when no file system can be mounted here.
BM_TEST_CHILD(core_app_full_core_journal_disk_at_start) {
    bw::test::HttpTestServer server;
    const auto config = bw::test::coreAppConfiguration(server.url());
    const fs::path journals = config->getPath("application.coordinator-journal-folder");
    if (!bw::test::smallDiskOver(journals, "0700")) return 77;
    CoreAppChildChecks checks;
    // Transaction 1 was updating the plug-in from r1 to r2: its first file, and its row or only its intent.
    const bool rowChanged = args.at(0) == "row";
    config->putPath("zep.root_dir", bw::test::makeTempDir(args.at(0)));  // a database of this case's own
    const std::vector<std::string> during{rowChanged ? "r2" : "r1"};
    const fs::path folder = bw::test::makeTempDir("plugins") / "Plug";
    fs::create_directories(folder);
    for (int i = 1; i < 40; ++i) bw::test::writeFile(folder / ("part-" + std::to_string(i) + ".js"), "r1");
    const fs::path file = folder / "part-0.js";
    const fs::path parked = folder.parent_path() / "parked-part-0.js";
    bw::test::writeFile(parked, "r1");
    bw::test::writeFile(file, "r2");
    coreAppWriteUpdateRows(*config, folder, rowChanged);
    {
        bw::bm::transactional::Journal journal(journals / "1");
        journal.recordFileDelete(bw::bm::transactional::FileDelete{file, parked});
        journal.recordFileNew(bw::bm::transactional::FileNew{file});
        journal.recordDelegation(bw::bm::transactional::Delegation{zep::storeRowActorName});
    }
    bw::test::fillDisk(journals);

    const std::string plugin = "the plug-in \"plug\" in the folder \"" + folder.string() + "\"";
    const std::string volume = "free some space on the volume mounted at \"" + journals.string() + "\"";
    {
        bw::test::LogCapture log;
        bw::test::MainLoopThread main;
        auto app = main.call([&] {
            return std::make_unique<bw::bm::FinalCoreApp<bw::test::RecordingCoreApp>>(*config, nullptr,
                                                                                      bw::test::coreAppLoggingGroup());
        });
        main.call([&] { app->initialise(); });
        checks.check(bw::test::waitFor([&] {
                         return log.contains("BmCoreApp::reportError: A change of " + plugin + " was interrupted");
                     }),
                     "no box names the plug-in and its folder:\n" + log.text());
        const std::size_t told = log.firstIndexOf("BmCoreApp::reportError: A change of " + plugin);
        const std::string box = told < log.lines().size() ? log.lines()[told] : "";
        checks.check(box.find(volume) != std::string::npos,
                     "the box does not say which volume to free space on: " + box);
        const std::string refusal = bw::test::failureOf([&] { app->startTransaction(); });
        checks.check(refusal.find(plugin) != std::string::npos && refusal.find(volume) != std::string::npos,
                     "the change is not refused in words that say which volume to free space on: " + refusal);
        checks.check(bw::test::readFile(file) == "r2", "the file is no longer r2");
        checks.check(coreAppRevisions(*config) == during, "the row is not " + during[0]);

        // Space freed: the next change finishes the interrupted one first, then goes ahead.
        bw::test::freeDisk(journals);
        try {
            app->startTransaction().commit();
        } catch (const std::exception& e) {
            checks.check(false, std::string("the change after space was freed failed: ") + e.what());
        }
        checks.check(bw::test::readFile(file) == "r1", "the file is not r1");
        checks.check(coreAppRevisions(*config) == std::vector<std::string>{"r1"}, "the row is not r1");
        checks.check(!fs::exists(journals / "1"), "the journal was left");
        checks.check(coreAppSettledAndUnmarked(*config), "the change's record is still open");
        main.call([&] { app.reset(); });
    }
    return checks.failures;
}

namespace {

// The disk under the core's own journals full at start: the box and the refusal of each change
// name the plug-in (by its row or by its intent alone) and the volume to free space on; once it is
// freed, the next change finishes the interrupted one.
TEST(CoreAppFullDisk, AFullDiskUnderTheCoresJournalsAtStartNamesTheVolumeAndTheChangeIsFinishedOnceSpaceIsFreed) {
    for (const char* recorded : {"row", "intent"}) {
        SCOPED_TRACE(recorded);
        const int code =
            bw::test::waitChild(bw::test::spawnChild("core_app_full_core_journal_disk_at_start", {recorded}));
        if (code == 77) GTEST_SKIP() << "no file system can be mounted here";
        EXPECT_EQ(code, 0) << "see the child's CHECK FAILED lines";
    }
}

// The recovery itself killed between finishing the deployment (forward when the service's commit
// had begun, else back) and making the rows follow: at every later start the folder stays as the
// deployment left it, the row agrees, and nobody is told.
class CoreAppKilledRecoveries : public CoreAppDamagedJournals, public ::testing::WithParamInterface<bool> {};

TEST_P(CoreAppKilledRecoveries, ARecoveryKilledBeforeTheRowsFollowedTellsThePersonAtEveryStart) {
    const bool commitBegun = GetParam();
    const CoreAppDamagedJournalScene scene(config_);
    const bw::test::Tree r2 = bw::test::snapshot(scene.folder.parent_path());
    coreAppWriteUpdateRows(*config_, scene.folder);
    if (commitBegun) coreAppBeginCommitAndDie(scene.serviceJournal);
    const auto child = bw::test::spawnChild("core_app_recovery_killed_after_its_deployment", {server_.url()});
    ASSERT_EQ(bw::test::waitChild(child), 128 + SIGKILL);
    const bw::test::Tree left = bw::test::snapshot(scene.folder.parent_path());
    EXPECT_EQ(left, commitBegun ? r2 : scene.r1);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        bw::test::LogCapture log;
        scene.startAgain(log);
        EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), left);
        // The folder is exactly one side: the row follows it, and nobody is told.
        EXPECT_EQ(log.firstIndexOf("BmCoreApp::reportError: "), log.lines().size()) << log.text();
        EXPECT_EQ(coreAppRevisions(*config_), std::vector<std::string>{commitBegun ? "r2" : "r1"});
        EXPECT_TRUE(zep::PackageStore::damagedPluginsInFile(config_->getPath("zep.root_dir") / "zep.sqlite").empty());
        EXPECT_FALSE(fs::exists(scene.coreJournal));
        EXPECT_FALSE(fs::exists(scene.serviceJournal));
    }
}

INSTANTIATE_TEST_SUITE_P(Journals, CoreAppKilledRecoveries, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "CommitBegunInTheService" : "CommitNotBegun");
});

INSTANTIATE_TEST_SUITE_P(
    Journals, CoreAppDamagedUpdates,
    ::testing::Values(CoreAppUpdateCase{"NothingDamaged", false, false, false, false, "r1"},
                      CoreAppUpdateCase{"CoreJournalCut", true, false, false, false, "r1"},
                      CoreAppUpdateCase{"CommitBegunInTheService", false, false, true, false, "r2"},
                      CoreAppUpdateCase{"CommitBegunAndCoreJournalCut", true, false, true, false, "r2"},
                      // No journal can undo the files, which are all r2: the folder decides.
                      CoreAppUpdateCase{"ServiceJournalCut", false, true, false, false, "r2"},
                      CoreAppUpdateCase{"BothJournalsCut", true, true, false, false, "r2"},
                      CoreAppUpdateCase{"RecoveryKilledAfterTheService", false, false, false, true, "r1"},
                      // Rows left with neither journal: the folder, back at r1, decides.
                      CoreAppUpdateCase{"RecoveryKilledAfterTheServiceAndCoreJournalCut", true, false, false, true,
                                        "r1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A core program that asks the service for one phase of a change of transaction 1 and is killed
// meanwhile. Arguments: web service, kind, phase (0 execute, 1 commit, 2 rollback), log folder.
BM_TEST_CHILD(core_app_changes_through_the_service) {
    d2::Startup();
    const auto config = bw::test::coreAppConfiguration(args.at(0));
    config->putPath("log.group-folder", args.at(3));
    zep::FilePermissions file;
    file.owner = zep::FileOwner::root;
    file.access = 0644;
    const fs::path folder =
        bw::platform::knownFolderPath(bw::platform::KnownFolder::ProgramFiles) / "Recovered" / "Plug";
    zep::ServiceBundleDeployment deployment(
        *config, 1, zep::Emitter(std::make_shared<zep::EventSource>(), [](auto) { return true; }), d2::makeService);
    const int phase = std::stoi(args.at(2));
    if (phase == 0)
        deployment.execute(coreAppPlanOf(static_cast<CoreAppChangeKind>(std::stoi(args.at(1))), folder, file));
    else if (phase == 1)
        deployment.commit();
    else
        deployment.rollback();
    return 7;
}

namespace {

// The service killed at one of its own steps in each phase of an update, an install or a removal
// (the testing service's step gate), its journal and the core program's then damaged or not, and
// the program started twice: the folder is byte for byte before or after with the row agreeing, or
// the person is told at both starts which plug-in and folder.
struct CoreAppServiceKill {
    const char* name;
    // BM_TEST_STEP_GATE: the service's step, its count, "kill". A commit or rollback whose service
    // dies is asked of a new one at once, which meets the same gate: so the kill stands.
    const char* gate;
    enum Phase { execute, commit, rollback } phase;
    const char* intact;  // the outcome when no journal is damaged: "r1" before, "r2" after
    // Who dies at the gate: the service; the core program (the service, held at the gate, then goes
    // on alone); or both at once.
    enum Killed { service, core, both } killed = service;
};
void PrintTo(const CoreAppServiceKill& kill, std::ostream* out) { *out << kill.name; }
enum CoreAppJournalDamage {
    coreAppNoDamage,
    coreAppCoreDamaged,
    coreAppServiceDamaged,
    coreAppBothDamaged,
    coreAppServiceEmptied,
    coreAppBothEmptied
};

const char* coreAppDamageName(CoreAppJournalDamage damage) {
    switch (damage) {
        case coreAppNoDamage: return "NothingDamaged";
        case coreAppCoreDamaged: return "CoreJournalDamaged";
        case coreAppServiceDamaged: return "ServiceJournalDamaged";
        case coreAppBothDamaged: return "BothDamaged";
        case coreAppServiceEmptied: return "ServiceJournalEmptied";
        case coreAppBothEmptied: return "BothEmptied";
    }
    return "";
}

// 8 KB of random bytes over the journal's main file, its side files left as the kill left them.
void coreAppOverwriteWithRandomBytes(const fs::path& journal) {
    std::mt19937 random(7);
    std::string bytes(8192, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    bw::test::writeFile(journal, bytes);
}

class CoreAppKilledServices : public CoreAppDamagedJournals,
                              public ::testing::WithParamInterface<
                                  std::tuple<CoreAppChangeKind, CoreAppServiceKill, CoreAppJournalDamage>> {
protected:
    void TearDown() override {
        ::unsetenv("BM_TEST_STEP_GATE");
        CoreAppDamagedJournals::TearDown();
    }
};

TEST_P(CoreAppKilledServices, TheFolderIsBeforeOrAfterWithTheRowAgreeingOrThePersonIsToldAtEveryStart) {
    const auto& [kind, kill, damage] = GetParam();
    const fs::path folder =
        bw::platform::knownFolderPath(bw::platform::KnownFolder::ProgramFiles) / "Recovered" / "Plug";
    const fs::path coreJournal = config_->getPath("application.coordinator-journal-folder") / "1";
    const fs::path serviceJournal =
        bw::bm::defaultDeploymentFolder() / "service_transactions" / std::to_string(::geteuid()) / "1";
    if (kind == coreAppInstall)
        fs::create_directories(folder.parent_path());
    else
        writeR1(folder);
    const bw::test::Tree r1 = bw::test::snapshot(folder.parent_path());
    writeCoreJournal(coreJournal);
    // The row changes once the files are in place; the intent is there before the first file.
    coreAppWriteChangeRows(*config_, folder, kind, kill.phase != CoreAppServiceKill::execute);
    bw::bm::zep::FilePermissions file;
    file.owner = bw::bm::zep::FileOwner::root;
    file.access = 0644;
    bw::bm::zep::DeploymentPlan plan = coreAppPlanOf(kind, folder, file);
    auto run = config_->clone();
    run->putPath("log.group-folder", bw::test::makeTempDir("killed-service-logs"));
    const auto deployment = [&] {
        return zep::ServiceBundleDeployment(
            *run, 1, zep::Emitter(std::make_shared<zep::EventSource>(), [](auto) { return true; }), d2::makeService);
    };
    if (kill.phase != CoreAppServiceKill::execute) deployment().execute(std::move(plan));
    // The byte-for-byte after, as this test knows it: r2's files (r1's replaced and the added
    // ones), or no folder for a removal. The rows before and after follow the kind.
    bw::test::Tree r2;
    if (kind != coreAppRemoval) {
        r2["Plug"] = "d";
        for (int i = 0; i < 40; ++i) r2["Plug/part-" + std::to_string(i) + ".js"] = "f:r2";
        for (int i = 0; i < 300; ++i)
            r2["Plug/added-in-r2-with-a-long-enough-name-" + std::to_string(i) + ".js"] = "f:r2";
    }
    using Rows = std::vector<std::string>;
    const Rows rowsBefore = kind == coreAppInstall ? Rows{} : Rows{"r1"};
    const Rows rowsAfter = kind == coreAppRemoval ? Rows{} : Rows{"r2"};
    if (kill.phase != CoreAppServiceKill::execute) ASSERT_EQ(bw::test::snapshot(folder.parent_path()), r2);

    coreAppServiceKillLeftovers();
    if (kill.phase == CoreAppServiceKill::commit) {
        // The program marks its own journal before it asks the service to commit.
        bw::bm::transactional::Journal(bw::bm::transactional::PendingFile{}, coreJournal).recordCommitMark();
    }
    if (kill.killed != CoreAppServiceKill::service) {
        // The service waits at the gate's step; the core program is killed there, and the service too
        // or, released, it goes on alone.
        const fs::path fifo = bw::test::sandbox() / "step-gate";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::string gate = kill.gate;
        gate.replace(gate.find("kill:-"), 6, "pause:" + fifo.string());
        ::setenv("BM_TEST_STEP_GATE", gate.c_str(), 1);
        const auto core = bw::test::spawnChild(
            "core_app_changes_through_the_service",
            {server_.url(), std::to_string(static_cast<int>(kind)), std::to_string(static_cast<int>(kill.phase)),
             bw::test::makeTempDir("killed-core-logs").string()});
        int held = -1;
        ASSERT_TRUE(
            bw::test::waitFor([&] { return (held = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                              std::chrono::seconds(120)));
        ::unsetenv("BM_TEST_STEP_GATE");
        ::kill(core.pid, SIGKILL);
        EXPECT_EQ(bw::test::waitChild(core), 128 + SIGKILL);
        if (kill.killed == CoreAppServiceKill::both) coreAppServiceKillLeftovers();
        EXPECT_TRUE(kill.killed == CoreAppServiceKill::both || ::write(held, "x", 1) == 1);
        ::close(held);
        if (kill.killed == CoreAppServiceKill::core)
            // Alone, the service finishes what it was asked or undoes it, and forgets its journal.
            EXPECT_TRUE(bw::test::waitFor([&] { return !fs::exists(serviceJournal); }, std::chrono::seconds(120)));
        coreAppServiceKillLeftovers();
    } else {
        ::setenv("BM_TEST_STEP_GATE", kill.gate, 1);
        try {
            auto killed = deployment();
            if (kill.phase == CoreAppServiceKill::execute)
                killed.execute(std::move(plan));
            else if (kill.phase == CoreAppServiceKill::commit)
                killed.commit();
            else
                killed.rollback();
            ADD_FAILURE() << "the service was not killed at " << kill.gate;
        } catch (const std::exception&) {
            // The service's crash, as the program sees it.
        }
        ::unsetenv("BM_TEST_STEP_GATE");
    }
    const bw::test::Tree left = bw::test::snapshot(folder.parent_path());
    if (kill.killed == CoreAppServiceKill::core) {
        // The service alone has gone forward or back as far as the phase it was in says.
        ASSERT_EQ(left, std::string(kill.intact) == "r1" ? r1 : r2);
    } else if (kill.phase == CoreAppServiceKill::commit) {
        // Its files are all in place; what the kill cut short is the deletion of the parked copies.
        ASSERT_EQ(left, r2);
    } else if (std::string_view(kill.gate).starts_with("disposed")) {
        // The undo is whole; only the user's marker of it is left.
        ASSERT_EQ(left, r1);
    } else {
        ASSERT_NE(left, r1);
        ASSERT_NE(left, r2);
    }
    if (damage == coreAppCoreDamaged || damage == coreAppBothDamaged) coreAppOverwriteWithRandomBytes(coreJournal);
    if (damage == coreAppServiceDamaged || damage == coreAppBothDamaged)
        coreAppOverwriteWithRandomBytes(serviceJournal);
    if (damage == coreAppBothEmptied) fs::resize_file(coreJournal, 0);
    if ((damage == coreAppServiceEmptied || damage == coreAppBothEmptied) && fs::exists(serviceJournal))
        fs::resize_file(serviceJournal, 0);
    const bool serviceJournalLost =
        kill.killed != CoreAppServiceKill::core && damage != coreAppNoDamage && damage != coreAppCoreDamaged;

    // A change whose row was written may have begun its commit: marked, it keeps its new row. A core
    // journal still readable says which way it went, and rows it takes back take that word back.
    const bool coreJournalLost =
        damage == coreAppCoreDamaged || damage == coreAppBothDamaged || damage == coreAppBothEmptied;
    bool commitBegun = false;
    for (const zep::ChangeIntent& intent :
         zep::PackageStore::intentsInFile(config_->getPath("zep.root_dir") / "zep.sqlite"))
        commitBegun = commitBegun || (coreJournalLost && intent.phase == zep::ChangeIntent::Phase::commit);
    bool toldBefore = false;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        const fs::path errors = bw::test::sandbox() / ("start-" + std::to_string(start + 1) + ".err");
        const int status =
            bw::test::waitChild(bw::test::spawnChild("core_app_starts_once", {server_.url(), errors.string()}));
        const std::string said = bw::test::readFile(errors);
        // A transaction it could not finish is told, and tried again at the next start; the program goes on.
        EXPECT_EQ(status, 0) << said;
        const bw::test::Tree now = bw::test::snapshot(folder.parent_path());
        const std::vector<std::string> rows = coreAppRevisions(*config_);
        const bool told = said.find("the plug-in \"plug\" in the folder \"" + folder.string() +
                                    "\" may be incomplete. Install a revision over it") != std::string::npos;
        // Every box names the plug-in and its folder.
        for (std::size_t at = said.find("Brindle Manager: "); at != std::string::npos;
             at = said.find("Brindle Manager: ", at + 1))
            EXPECT_NE(said.substr(at, said.find('\n', at) - at).find("\"plug\" in the folder"), std::string::npos)
                << said.substr(at);
        if (told) {
            // The marked row is the before side, or the after side for an install that has none and
            // for a change whose commit had begun that has one.
            EXPECT_EQ(rows, kind == coreAppInstall || (commitBegun && kind != coreAppRemoval) ? rowsAfter : rowsBefore);
            EXPECT_EQ(zep::PackageStore::damagedPluginsInFile(config_->getPath("zep.root_dir") / "zep.sqlite").size(),
                      1u);
        } else {
            EXPECT_TRUE((now == r1 && rows == rowsBefore) || (now == r2 && rows == rowsAfter))
                << "folder "
                << (now == r1   ? "r1"
                    : now == r2 ? "r2"
                                : "neither")
                << ", rows " << (rows.empty() ? "none" : rows[0]) << ", " << now.size() << " entries\n"
                << said;
        }
        if (start == 1) EXPECT_EQ(told, toldBefore) << said;
        toldBefore = told;
        if (!serviceJournalLost) {
            // The service's journal decides: exact, and nothing to tell.
            EXPECT_EQ(status, 0) << said;
            EXPECT_FALSE(told) << said;
            EXPECT_EQ(said.find("Brindle Manager: "), std::string::npos) << said;
            EXPECT_EQ(now, std::string(kill.intact) == "r1" ? r1 : r2);
        } else if (kill.phase == CoreAppServiceKill::commit) {
            // A begun commit left every file of r2 in place: it goes forward, and nobody is told.
            EXPECT_FALSE(told) << said;
            EXPECT_EQ(now, r2);
            EXPECT_EQ(rows, rowsAfter);
        } else if (left != r1 && now == left) {
            // Neither side, and no journal to finish it: named with its folder at every start.
            EXPECT_TRUE(told) << said;
        }
        if (start == 1) {
            EXPECT_FALSE(fs::exists(coreJournal)) << said;
            EXPECT_FALSE(fs::exists(serviceJournal)) << said;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kills, CoreAppKilledServices,
    ::testing::Combine(
        ::testing::Values(coreAppUpdate, coreAppInstall),
        ::testing::Values(CoreAppServiceKill{"Execute", "create:150:kill:-", CoreAppServiceKill::execute, "r1"},
                          CoreAppServiceKill{"CommitBegun", "walk:1:kill:-", CoreAppServiceKill::commit, "r2"},
                          CoreAppServiceKill{"CommitMiddle", "walk:150:kill:-", CoreAppServiceKill::commit, "r2"},
                          CoreAppServiceKill{"Rollback", "undo:100:kill:-", CoreAppServiceKill::rollback, "r1"}),
        ::testing::Values(coreAppNoDamage, coreAppCoreDamaged, coreAppServiceDamaged, coreAppBothDamaged,
                          coreAppServiceEmptied, coreAppBothEmptied)),
    [](const auto& info) {
        return std::string(coreAppKindName(std::get<0>(info.param))) + std::get<1>(info.param).name +
               coreAppDamageName(std::get<2>(info.param));
    });

// The core program killed with its service held at the same steps of an update: alone, or with the
// service. Alone, the service leaves no journal to damage.
INSTANTIATE_TEST_SUITE_P(
    CoreKills, CoreAppKilledServices,
    ::testing::Combine(
        ::testing::Values(coreAppUpdate),
        ::testing::Values(CoreAppServiceKill{"CoreKilledExecute", "create:150:kill:-", CoreAppServiceKill::execute,
                                             "r1", CoreAppServiceKill::core},
                          CoreAppServiceKill{"CoreKilledCommitBegun", "walk:1:kill:-", CoreAppServiceKill::commit, "r2",
                                             CoreAppServiceKill::core},
                          CoreAppServiceKill{"CoreKilledCommitMiddle", "walk:150:kill:-", CoreAppServiceKill::commit,
                                             "r2", CoreAppServiceKill::core},
                          CoreAppServiceKill{"CoreKilledRollback", "undo:100:kill:-", CoreAppServiceKill::rollback,
                                             "r1", CoreAppServiceKill::core}),
        ::testing::Values(coreAppNoDamage, coreAppCoreDamaged, coreAppBothEmptied)),
    [](const auto& info) {
        return std::string(coreAppKindName(std::get<0>(info.param))) + std::get<1>(info.param).name +
               coreAppDamageName(std::get<2>(info.param));
    });
INSTANTIATE_TEST_SUITE_P(
    BothKills, CoreAppKilledServices,
    ::testing::Combine(
        ::testing::Values(coreAppUpdate),
        ::testing::Values(CoreAppServiceKill{"BothKilledExecute", "create:150:kill:-", CoreAppServiceKill::execute,
                                             "r1", CoreAppServiceKill::both},
                          CoreAppServiceKill{"BothKilledCommitBegun", "walk:1:kill:-", CoreAppServiceKill::commit, "r2",
                                             CoreAppServiceKill::both},
                          CoreAppServiceKill{"BothKilledCommitMiddle", "walk:150:kill:-", CoreAppServiceKill::commit,
                                             "r2", CoreAppServiceKill::both},
                          CoreAppServiceKill{"BothKilledRollback", "undo:100:kill:-", CoreAppServiceKill::rollback,
                                             "r1", CoreAppServiceKill::both}),
        ::testing::Values(coreAppNoDamage, coreAppCoreDamaged, coreAppServiceDamaged, coreAppBothDamaged,
                          coreAppServiceEmptied, coreAppBothEmptied)),
    [](const auto& info) {
        return std::string(coreAppKindName(std::get<0>(info.param))) + std::get<1>(info.param).name +
               coreAppDamageName(std::get<2>(info.param));
    });

// The service and the core program ended together once the service's commit has disposed of its
// journal and before it removed the user's marker of it: the next start still finishes the change.
INSTANTIATE_TEST_SUITE_P(CommitDoneKills, CoreAppKilledServices,
                         ::testing::Combine(::testing::Values(coreAppUpdate),
                                            ::testing::Values(CoreAppServiceKill{
                                                "BothKilledCommitDone", "disposed:1:kill:-", CoreAppServiceKill::commit,
                                                "r2", CoreAppServiceKill::both}),
                                            ::testing::Values(coreAppNoDamage, coreAppCoreDamaged)),
                         [](const auto& info) {
                             return std::string(coreAppKindName(std::get<0>(info.param))) +
                                    std::get<1>(info.param).name + coreAppDamageName(std::get<2>(info.param));
                         });

// The same once the service's rollback has disposed of its journal: the marker it left says
// nothing of how that ended, so the folders decide, and they are before.
INSTANTIATE_TEST_SUITE_P(RollbackDoneKills, CoreAppKilledServices,
                         ::testing::Combine(::testing::Values(coreAppUpdate, coreAppInstall),
                                            ::testing::Values(CoreAppServiceKill{
                                                "BothKilledRollbackDone", "disposed:1:kill:-",
                                                CoreAppServiceKill::rollback, "r1", CoreAppServiceKill::both}),
                                            ::testing::Values(coreAppNoDamage, coreAppCoreDamaged)),
                         [](const auto& info) {
                             return std::string(coreAppKindName(std::get<0>(info.param))) +
                                    std::get<1>(info.param).name + coreAppDamageName(std::get<2>(info.param));
                         });

// A removal has 41 steps and makes no file: its kills count the service's journal records and undos.
INSTANTIATE_TEST_SUITE_P(
    RemovalKills, CoreAppKilledServices,
    ::testing::Combine(
        ::testing::Values(coreAppRemoval),
        ::testing::Values(CoreAppServiceKill{"Execute", "record:20:kill:-", CoreAppServiceKill::execute, "r1"},
                          CoreAppServiceKill{"CommitBegun", "walk:1:kill:-", CoreAppServiceKill::commit, "r2"},
                          CoreAppServiceKill{"CommitMiddle", "walk:20:kill:-", CoreAppServiceKill::commit, "r2"},
                          CoreAppServiceKill{"Rollback", "undo:20:kill:-", CoreAppServiceKill::rollback, "r1"}),
        ::testing::Values(coreAppNoDamage, coreAppCoreDamaged, coreAppServiceDamaged, coreAppBothDamaged,
                          coreAppServiceEmptied, coreAppBothEmptied)),
    [](const auto& info) {
        return std::string(coreAppKindName(std::get<0>(info.param))) + std::get<1>(info.param).name +
               coreAppDamageName(std::get<2>(info.param));
    });

// True while `pid` is stopped by a signal.
bool coreAppProcessStopped(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'T';
}

// Where a stopped service stops: in the middle of the update's files, or in its commit once its
// commit mark is written (the program has marked its own journal before it asks for the commit).
struct CoreAppServiceStop {
    const char* name;
    const char* gate;
    bool commit;
};

// The service stopped (SIGSTOP) in the middle of an update, the bound on its silence lowered: the
// call ends within the bound, in words that say what to do, and a second try (the undo, or the
// commit again) does not wait on the stopped service (which still holds its socket) but is left to
// the next start. Once the service is continued (it finds its client gone, and what it goes on with
// is its own undo, an uncommitted change or a commit it had begun) or killed, the next starts leave
// the folder exactly as before, or after for a commit that had begun, the row agreeing.
class CoreAppStoppedServices : public CoreAppDamagedJournals,
                               public ::testing::WithParamInterface<std::tuple<CoreAppServiceStop, bool>> {
protected:
    void TearDown() override {
        ::unsetenv("BM_TEST_STEP_GATE");
        CoreAppDamagedJournals::TearDown();
    }
};

TEST_P(CoreAppStoppedServices, TheCallEndsWithinTheBoundAndTheFolderEndsExactlyBeforeOrAfter) {
    const CoreAppServiceStop stop = std::get<0>(GetParam());
    const bool continued = std::get<1>(GetParam());
    constexpr auto bound = std::chrono::seconds(6);
    const fs::path folder = bw::platform::knownFolderPath(bw::platform::KnownFolder::ProgramFiles) / "Stopped" / "Plug";
    const fs::path coreJournal = config_->getPath("application.coordinator-journal-folder") / "1";
    const fs::path serviceJournal =
        bw::bm::defaultDeploymentFolder() / "service_transactions" / std::to_string(::geteuid()) / "1";
    writeR1(folder);
    const bw::test::Tree r1 = bw::test::snapshot(folder.parent_path());
    writeCoreJournal(coreJournal);
    coreAppWriteUpdateRows(*config_, folder);
    bw::bm::zep::FilePermissions file;
    file.owner = bw::bm::zep::FileOwner::root;
    file.access = 0644;
    bw::bm::zep::DeploymentPlan plan = planToR2(folder, file);
    auto run = config_->clone();
    run->putPath("log.group-folder", bw::test::makeTempDir("stopped-service-logs"));
    run->putInteger("deployment.service-silence-seconds", bound.count());
    const auto emitter = [] { return zep::Emitter(std::make_shared<zep::EventSource>(), [](auto) { return true; }); };
    if (stop.commit) {
        zep::ServiceBundleDeployment(*run, 1, emitter(), d2::makeService).execute(std::move(plan));
        bw::bm::transactional::Journal(bw::bm::transactional::PendingFile{}, coreJournal).recordCommitMark();
    }
    // The byte-for-byte r2, as this test knows it: r1's files replaced and the added ones.
    bw::test::Tree r2 = r1;
    for (int i = 0; i < 40; ++i) r2["Plug/part-" + std::to_string(i) + ".js"] = "f:r2";
    for (int i = 0; i < 300; ++i) r2["Plug/added-in-r2-with-a-long-enough-name-" + std::to_string(i) + ".js"] = "f:r2";

    coreAppServiceKillLeftovers();
    ::setenv("BM_TEST_STEP_GATE", stop.gate, 1);
    zep::ServiceBundleDeployment deployment(*run, 1, emitter(), d2::makeService);
    auto ended = std::async(std::launch::async, [&] {
        try {
            if (stop.commit)
                deployment.commit();
            else
                deployment.execute(std::move(plan));
            return std::string("no failure");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    int service = 0;
    ASSERT_TRUE(bw::test::waitFor(
        [&] {
            for (const int pid : bw::test::processesOfProgram(BM_DEPLOYMENT_PROGRAM))
                if (coreAppProcessStopped(pid)) service = pid;
            return service != 0;
        },
        std::chrono::seconds(120)));
    const auto stoppedAt = std::chrono::steady_clock::now();
    ::unsetenv("BM_TEST_STEP_GATE");
    const bool endedInTime = ended.wait_for(bound + std::chrono::seconds(60)) == std::future_status::ready;
    if (!endedInTime) ::kill(service, SIGKILL);  // so that the call, and the test with it, ends
    ASSERT_TRUE(endedInTime) << "the call waited on the stopped service";
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, bound + std::chrono::seconds(10));
    const std::string said = ended.get();
    EXPECT_NE(said.find("stopped answering: it sent nothing for 6 s"), std::string::npos) << said;
    EXPECT_NE(said.find("Try again"), std::string::npos) << said;
    const auto againAt = std::chrono::steady_clock::now();
    if (stop.commit)
        EXPECT_ANY_THROW(deployment.commit());
    else
        EXPECT_ANY_THROW(deployment.rollback());
    EXPECT_LT(std::chrono::steady_clock::now() - againAt, std::chrono::seconds(10));
    EXPECT_TRUE(coreAppProcessStopped(service)) << "the service was not left alone";

    ASSERT_EQ(::kill(service, continued ? SIGCONT : SIGKILL), 0);
    // Killed, or ended by itself once idle after it went on.
    EXPECT_TRUE(bw::test::waitFor([&] { return !bw::test::isAlive(service); }, std::chrono::seconds(120)));
    const bw::test::Tree expected = stop.commit ? r2 : r1;
    const std::vector<std::string> rows{stop.commit ? "r2" : "r1"};
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        const fs::path errors = bw::test::sandbox() / ("stopped-start-" + std::to_string(start + 1) + ".err");
        EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("core_app_starts_once", {server_.url(), errors.string()})),
                  0)
            << bw::test::readFile(errors);
        EXPECT_EQ(bw::test::snapshot(folder.parent_path()), expected);
        EXPECT_EQ(coreAppRevisions(*config_), rows);
    }
    EXPECT_FALSE(fs::exists(coreJournal));
    EXPECT_FALSE(fs::exists(serviceJournal));
}

INSTANTIATE_TEST_SUITE_P(
    Stops, CoreAppStoppedServices,
    ::testing::Combine(::testing::Values(CoreAppServiceStop{"Execute", "create:150:stop:-", false},
                                         CoreAppServiceStop{"CommitMiddle", "walk:150:stop:-", true}),
                       ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "ThenContinued" : "ThenKilled");
    });

// The same update done by the core program itself (a direct deployment), in the person's own
// folders: its journal is in "direct_transactions", beside nothing the service keeps.
struct CoreAppDirectJournalScene {
    std::shared_ptr<bw::bm::Configuration> config;
    fs::path folder = bw::test::sandbox() / "home" / "Plug-ins" / "Plug";
    fs::path coreJournal;
    fs::path directJournal;
    bw::test::Tree r1;

    explicit CoreAppDirectJournalScene(std::shared_ptr<bw::bm::Configuration> configuration)
            : config(std::move(configuration)),
              coreJournal(config->getPath("application.coordinator-journal-folder") / "1"),
              directJournal(config->getPath("zep.root_dir") / "direct_transactions" / "1") {
        writeR1(folder);
        r1 = bw::test::snapshot(folder.parent_path());
        {
            bw::bm::zep::DirectBundleDeployment deployment(
                *config, 1,
                bw::bm::zep::Emitter(std::make_shared<bw::bm::zep::EventSource>(), [](auto) { return true; }));
            deployment.execute(planToR2(folder, {}));
        }
        writeCoreJournal(coreJournal);
    }
};

struct CoreAppDirectDamage {
    const char* name;
    void (*damage)(const fs::path& journal);
};
void PrintTo(const CoreAppDirectDamage& damage, std::ostream* out) { *out << damage.name; }

class CoreAppDamagedDirectJournals : public ::testing::TestWithParam<CoreAppDirectDamage> {
protected:
    bw::test::HttpTestServer server_;
    std::shared_ptr<bw::bm::Configuration> config_ = bw::test::coreAppConfiguration(server_.url());
};

// The direct deployment's journal damaged, with the program's own journal fine or cut too: the
// damaged journal is set aside unchanged and never taken for one again, and the folder, which holds
// every file of r2, decides: the row says r2 and nobody is told, at either start.
TEST_P(CoreAppDamagedDirectJournals, ADamagedDirectJournalIsSetAsideAndTheFolderDecides) {
    for (const bool coreCut : {false, true}) {
        SCOPED_TRACE(coreCut ? "core journal cut" : "core journal fine");
        fs::remove_all(bw::test::sandbox() / "home" / "Plug-ins");
        fs::remove_all(config_->getPath("zep.root_dir"));
        fs::remove_all(config_->getPath("application.coordinator-journal-folder"));
        const CoreAppDirectJournalScene scene(config_);
        coreAppWriteUpdateRows(*config_, scene.folder);
        if (coreCut) CoreAppDamagedJournalScene::cut(scene.coreJournal);
        GetParam().damage(scene.directJournal);
        const std::string damaged = bw::test::readFile(scene.directJournal);
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start + 1));
            bw::test::LogCapture log;
            CoreAppDamagedJournalScene::startAgain(*config_, log);
            if (start == 0)
                EXPECT_TRUE(log.contains("The deployment journal of transaction 1 cannot be read")) << log.text();
            EXPECT_EQ(log.firstIndexOf("BmCoreApp::reportError: "), log.lines().size()) << log.text();
            EXPECT_EQ(coreAppRevisions(*config_), std::vector<std::string>{"r2"});
            EXPECT_FALSE(fs::exists(scene.directJournal));
            ASSERT_TRUE(fs::exists(scene.directJournal.string() + ".damaged"));
            EXPECT_EQ(bw::test::readFile(scene.directJournal.string() + ".damaged"), damaged);
            EXPECT_FALSE(fs::exists(scene.coreJournal));
        }
    }
}

void coreAppGarble(const fs::path& journal) {
    bw::test::writeFile(journal, std::string(5000, '\x5a') + "not a journal");
}
void coreAppEmpty(const fs::path& journal) { fs::resize_file(journal, 0); }

INSTANTIATE_TEST_SUITE_P(
    Damage, CoreAppDamagedDirectJournals,
    ::testing::Values(CoreAppDirectDamage{"CutAfterItsThirdPage", &CoreAppDamagedJournalScene::cutAfterThirdPage},
                      CoreAppDirectDamage{"Garbage", &coreAppGarble}, CoreAppDirectDamage{"Empty", &coreAppEmpty}),
    [](const auto& info) { return std::string(info.param.name); });

// The program's journal damaged, and the direct deployment's journal, which alone can finish the
// update, cannot be opened now (a folder in the place of its log): the start tells, and each change
// waits for it in words naming the plug-in, the folder untouched, so that its undo never runs over a
// newer change. Once it opens, the next change finishes it first: undone exactly, the row back at
// r1, no mark, nothing more said.
TEST(CoreAppWaitingDirectJournal, EachChangeWaitsForItAndFinishesItFirstOnceItOpens) {
    bw::test::HttpTestServer server;
    const std::shared_ptr<bw::bm::Configuration> config = bw::test::coreAppConfiguration(server.url());
    const CoreAppDirectJournalScene scene(config);
    coreAppWriteUpdateRows(*config, scene.folder);
    coreAppGarble(scene.coreJournal);
    const fs::path wal = scene.directJournal.string() + "-wal";
    ASSERT_FALSE(fs::exists(wal));
    fs::create_directory(wal);
    const bw::test::Tree r2 = bw::test::snapshot(scene.folder.parent_path());

    bw::test::LogCapture log;
    bw::test::MainLoopThread main;
    auto app = main.call([&] {
        return std::make_unique<bw::bm::FinalCoreApp<bw::test::RecordingCoreApp>>(*config, nullptr,
                                                                                  bw::test::coreAppLoggingGroup());
    });
    main.call([&] { app->initialise(); });
    ASSERT_TRUE(bw::test::waitFor([&] {
        return log.contains("[app] Transactions without a journal of their own are finished.");
    })) << log.text();
    EXPECT_TRUE(bw::test::waitFor([&] {
        return log.contains("BmCoreApp::reportError: A change of the plug-in \"plug\"");
    })) << log.text();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string refusal = bw::test::failureOf([&] { app->startTransaction(); });
        EXPECT_NE(
            refusal.find("A change of the plug-in \"plug\" in the folder \"" + scene.folder.parent_path().string() +
                         "\" (there: \"" + scene.folder.filename().string() + "\")"),
            std::string::npos)
            << refusal;
        EXPECT_NE(refusal.find("could not be finished yet"), std::string::npos) << refusal;
        EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), r2);
        EXPECT_TRUE(fs::exists(scene.directJournal));
        EXPECT_EQ(coreAppRevisions(*config), std::vector<std::string>{"r2"});
    }

    fs::remove(wal);
    const std::size_t told = log.count("BmCoreApp::reportError: ");
    app->startTransaction().commit();
    EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), scene.r1);
    EXPECT_FALSE(fs::exists(scene.directJournal));
    EXPECT_EQ(coreAppRevisions(*config), std::vector<std::string>{"r1"});
    EXPECT_TRUE(coreAppSettledAndUnmarked(*config));
    main.call([] {});  // what was posted to be shown has been shown
    EXPECT_EQ(log.count("BmCoreApp::reportError: "), told) << log.text();
    main.call([&] { app.reset(); });
}

// An install of r2 over files of the person's at some of its paths (as the page installs: over
// untracked files), interrupted after its intent with every file in place, and undone at the next
// start by its direct deployment's journal: the person's files are back byte for byte, which the
// folder check alone would take for "neither side". The journal knew: no row, no mark, and nothing
// said, at either start.
struct CoreAppPersonsFiles {
    const char* name;
    int count;  // of r2's 340 paths
};
void PrintTo(const CoreAppPersonsFiles& files, std::ostream* out) { *out << files.name; }

class CoreAppInstallOverPersonsFiles : public ::testing::TestWithParam<CoreAppPersonsFiles> {
protected:
    bw::test::HttpTestServer server_;
    std::shared_ptr<bw::bm::Configuration> config_ = bw::test::coreAppConfiguration(server_.url());
};

TEST_P(CoreAppInstallOverPersonsFiles, UndoneByItsJournalItLeavesNoRowNoMarkAndNothingSaid) {
    const fs::path folder = bw::test::sandbox() / "home" / "Plug-ins" / "Plug";
    fs::create_directories(folder);
    for (int i = 0; i < GetParam().count; ++i) {
        const std::string name = i < 40 ? "part-" + std::to_string(i) + ".js"
                                        : "added-in-r2-with-a-long-enough-name-" + std::to_string(i - 40) + ".js";
        bw::test::writeFile(folder / name, "the person's own " + name);
    }
    const bw::test::Tree before = bw::test::snapshot(folder.parent_path());
    using Plan = bw::bm::zep::DeploymentPlan;
    Plan plan = coreAppPlanOf(coreAppInstall, folder, {});
    // Over the person's files the install modifies them (their folder is there already).
    Plan overPersons;
    for (const auto& [path, queue] : plan.steps)
        for (Plan::Step step : queue) {
            if (std::holds_alternative<Plan::AddDirectory>(step.operation)) continue;
            if (fs::exists(step.path))
                step.operation = Plan::ModifyFile{std::get<Plan::AddFile>(step.operation).source, {}, {}, "", ""};
            overPersons.addStep(step);
        }
    {
        bw::bm::zep::DirectBundleDeployment deployment(
            *config_, 1, bw::bm::zep::Emitter(std::make_shared<bw::bm::zep::EventSource>(), [](auto) { return true; }));
        deployment.execute(std::move(overPersons));
    }
    writeCoreJournal(config_->getPath("application.coordinator-journal-folder") / "1");
    coreAppWriteChangeRows(*config_, folder, coreAppInstall, true);
    ASSERT_NE(bw::test::snapshot(folder.parent_path()), before);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        bw::test::LogCapture log;
        CoreAppDamagedJournalScene::startAgain(*config_, log);
        EXPECT_EQ(log.firstIndexOf("BmCoreApp::reportError: "), log.lines().size()) << log.text();
        EXPECT_EQ(bw::test::snapshot(folder.parent_path()), before);
        EXPECT_EQ(coreAppRevisions(*config_), std::vector<std::string>{});
        EXPECT_TRUE(coreAppSettledAndUnmarked(*config_));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, CoreAppInstallOverPersonsFiles,
                         ::testing::Values(CoreAppPersonsFiles{"One", 1}, CoreAppPersonsFiles{"Several", 7},
                                           CoreAppPersonsFiles{"All", 340}),
                         [](const auto& info) { return std::string(info.param.name); });

// An install whose commit had begun (the core journal's commit mark, its row written) and whose
// deployment committed (its journal gone), over files that lay at its paths and were the
// revision's byte for byte: "before" and "after" hold alike, and a begun commit never ends as
// "before". The row stays r2, with nothing said, at each start.
class CoreAppCommitBegunInstall : public ::testing::Test {
protected:
    bw::test::HttpTestServer server_;
    std::shared_ptr<bw::bm::Configuration> config_ = bw::test::coreAppConfiguration(server_.url());
};

TEST_F(CoreAppCommitBegunInstall, OverIdenticalCopiesItKeepsItsRow) {
    const fs::path folder = bw::test::sandbox() / "home" / "Plug-ins" / "Plug";
    fs::create_directories(folder);
    for (int i = 0; i < 40; ++i) bw::test::writeFile(folder / ("part-" + std::to_string(i) + ".js"), "r2");
    for (int i = 0; i < 300; ++i)
        bw::test::writeFile(folder / ("added-in-r2-with-a-long-enough-name-" + std::to_string(i) + ".js"), "r2");
    const bw::test::Tree files = bw::test::snapshot(folder.parent_path());
    {
        zep::PackageStore store(*config_, zep::ApplicationHost{});
        store.initialise();
        zep::InstalledPackageInstance r2 = coreAppPluginRecord(folder, "r2");
        r2.id = store.reserveInstanceId();
        zep::ChangeIntent intent;
        intent.transaction_id = 1;
        intent.instance_id = r2.id;
        intent.after = r2;
        intent.prior = zep::priorOf(r2);
        store.recordIntent(intent);
        store.store(r2, 1);
    }
    const fs::path coreJournal = config_->getPath("application.coordinator-journal-folder") / "1";
    writeCoreJournal(coreJournal);
    { bw::bm::transactional::Journal(bw::bm::transactional::PendingFile{}, coreJournal).recordCommitMark(); }
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        bw::test::LogCapture log;
        CoreAppDamagedJournalScene::startAgain(*config_, log);
        EXPECT_EQ(log.firstIndexOf("BmCoreApp::reportError: "), log.lines().size()) << log.text();
        EXPECT_EQ(bw::test::snapshot(folder.parent_path()), files);
        EXPECT_EQ(coreAppRevisions(*config_), std::vector<std::string>{"r2"});
        EXPECT_TRUE(coreAppSettledAndUnmarked(*config_));
        EXPECT_FALSE(fs::exists(coreJournal));
    }
}

// The update's journals out of sight (moved away and later put back) while its change is settled by
// the folder, which holds r2: at a start that finds no journal, or as a newer change of the plug-in
// begins. Meanwhile no new transaction takes its id; once they are back (together, or the core
// program's first and the deployment's at a later start), they are set aside unrun: the folder
// stays r2 byte for byte, the row r2, and nobody is told.
struct CoreAppSupersededCase {
    const char* name;
    bool byNewerChange;
    bool oneByOne;
    bool garbledTable = false;  // a table of that name but another shape lies in the database
};

void PrintTo(const CoreAppSupersededCase& c, std::ostream* os) { *os << c.name; }

class CoreAppSupersededJournals : public ::testing::TestWithParam<CoreAppSupersededCase> {
protected:
    bw::test::HttpTestServer server_;
    std::shared_ptr<bw::bm::Configuration> config_ = bw::test::coreAppConfiguration(server_.url());
};

namespace {

// Moves a journal out of sight, or back, with whatever side files SQLite left beside it.
void coreAppMoveJournal(const fs::path& journal, const fs::path& to) {
    for (const auto& entry : fs::directory_iterator(journal.parent_path()))
        if (entry.path().filename().string().rfind(journal.filename().string(), 0) == 0)
            fs::rename(entry.path(), to / entry.path().filename());
}

}  // namespace

TEST_P(CoreAppSupersededJournals, AJournalBackAfterANewerChangeIsSetAsideUnrun) {
    const bool byNewerChange = GetParam().byNewerChange;
    const CoreAppDirectJournalScene scene(config_);
    coreAppWriteUpdateRows(*config_, scene.folder);
    const bw::test::Tree r2 = bw::test::snapshot(scene.folder.parent_path());
    ASSERT_NE(r2, scene.r1);
    const fs::path database = config_->getPath("zep.root_dir") / "zep.sqlite";
    // Each journal with whatever side files SQLite left beside it.
    const fs::path away = bw::test::makeTempDir("out-of-sight");
    fs::create_directories(away / "core");
    fs::create_directories(away / "direct");
    coreAppMoveJournal(scene.coreJournal, away / "core");
    coreAppMoveJournal(scene.directJournal, away / "direct");
    if (GetParam().garbledTable) {
        bw::bm::sqlite::Database db(database);
        bw::bm::sqlite::Statement(db, "DROP TABLE IF EXISTS superseded_changes").execute();
        bw::bm::sqlite::Statement(db, "CREATE TABLE superseded_changes (x TEXT)").execute();
        bw::bm::sqlite::Statement(db, "INSERT INTO superseded_changes VALUES ('garbage')").execute();
    }

    if (byNewerChange) {
        // A change of the same plug-in begins as transaction 2 and is kept (r2 over r2).
        zep::PackageStore store(*config_, zep::ApplicationHost{});
        store.initialise();
        zep::ChangeIntent newer;
        newer.instance_id = zep::PackageStore::intentsInFile(database).at(0).instance_id;
        newer.before = store.list().at(newer.instance_id);
        newer.after = newer.before;
        zep::ChangeIntentGuard guard(store, newer);
        guard.record(2, scene.coreJournal.parent_path() / "2");
        guard.committed();
        EXPECT_EQ(coreAppRevisions(*config_), std::vector<std::string>{"r2"});
    }
    {
        bw::test::LogCapture log;
        bw::test::MainLoopThread main;
        auto app = CoreAppDamagedJournalScene::startKept(main, *config_, log);
        ASSERT_TRUE(log.contains("[app] Transactions without a journal of their own are finished."));
        EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), r2);
        EXPECT_EQ(coreAppRevisions(*config_), std::vector<std::string>{"r2"});
        {
            auto next = app->startTransaction();
            EXPECT_NE(next.id(), 1u) << "the id of the journal out of sight was taken";
            next.commit();
        }
        main.call([&] { app.reset(); });
    }

    const std::string direct = bw::test::readFile(away / "direct" / scene.directJournal.filename());
    coreAppMoveJournal(away / "core" / scene.coreJournal.filename(), scene.coreJournal.parent_path());
    if (GetParam().oneByOne) {
        bw::test::LogCapture log;
        CoreAppDamagedJournalScene::startAgain(*config_, log);
        EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), r2);
        EXPECT_TRUE(fs::exists(scene.coreJournal.string() + ".superseded"));
    }
    coreAppMoveJournal(away / "direct" / scene.directJournal.filename(), scene.directJournal.parent_path());
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        bw::test::LogCapture log;
        CoreAppDamagedJournalScene::startAgain(*config_, log);
        EXPECT_EQ(log.firstIndexOf("BmCoreApp::reportError: "), log.lines().size()) << log.text();
        EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), r2);
        EXPECT_EQ(coreAppRevisions(*config_), std::vector<std::string>{"r2"});
        EXPECT_TRUE(coreAppSettledAndUnmarked(*config_));
        EXPECT_FALSE(fs::exists(scene.coreJournal));
        EXPECT_FALSE(fs::exists(scene.directJournal));
        EXPECT_TRUE(fs::exists(scene.coreJournal.string() + ".superseded"));
        ASSERT_TRUE(fs::exists(scene.directJournal.string() + ".superseded"));
        EXPECT_EQ(bw::test::readFile(scene.directJournal.string() + ".superseded"), direct);
    }
}

INSTANTIATE_TEST_SUITE_P(Settled, CoreAppSupersededJournals,
                         ::testing::Values(CoreAppSupersededCase{"AtAStart", false, false},
                                           CoreAppSupersededCase{"AsANewerChangeBegins", true, false},
                                           CoreAppSupersededCase{"AtAStartBackOneByOne", false, true},
                                           CoreAppSupersededCase{"AsANewerChangeBeginsBackOneByOne", true, true},
                                           CoreAppSupersededCase{"AtAStartGarbledTable", false, false, true},
                                           CoreAppSupersededCase{"AsANewerChangeBeginsGarbledTable", true, false,
                                                                 true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The update's journals out of sight at a start, which settles it by the folder (r2); a newer change
// of the plug-in (r2 over r2) then writes its row as a later transaction, and the record that the
// update was overtaken is lost with its table. Back, the journals are older than that row by their
// id alone: never run, the folder r2 byte for byte and the row r2, at each start.
TEST(CoreAppSupersededRecordLost, AJournalOlderThanItsPluginsRowIsSetAsideUnrun) {
    bw::test::HttpTestServer server;
    const std::shared_ptr<bw::bm::Configuration> config = bw::test::coreAppConfiguration(server.url());
    const CoreAppDirectJournalScene scene(config);
    coreAppWriteUpdateRows(*config, scene.folder);
    const bw::test::Tree r2 = bw::test::snapshot(scene.folder.parent_path());
    ASSERT_NE(r2, scene.r1);
    const fs::path away = bw::test::makeTempDir("out-of-sight");
    fs::create_directories(away / "core");
    fs::create_directories(away / "direct");
    coreAppMoveJournal(scene.coreJournal, away / "core");
    coreAppMoveJournal(scene.directJournal, away / "direct");
    std::uint64_t newer = 0;
    {
        bw::test::LogCapture log;
        bw::test::MainLoopThread main;
        auto app = CoreAppDamagedJournalScene::startKept(main, *config, log);
        EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), r2);
        {
            auto next = app->startTransaction();
            newer = next.id();
            next.commit();
        }
        main.call([&] { app.reset(); });
    }
    ASSERT_GT(newer, 1u);
    {
        zep::PackageStore store(*config, zep::ApplicationHost{});
        store.initialise();
        zep::ChangeIntent change;
        change.instance_id = store.list().begin()->first;
        change.before = store.list().at(change.instance_id);
        change.after = change.before;
        zep::ChangeIntentGuard guard(store, change);
        guard.record(newer, scene.coreJournal.parent_path() / std::to_string(newer));
        store.update(*change.after, newer);
        store.finishRowChanges(newer, false);
        guard.committed();
    }
    {
        bw::bm::sqlite::Database db(config->getPath("zep.root_dir") / "zep.sqlite");
        bw::bm::sqlite::Statement(db, "DROP TABLE superseded_changes").execute();
    }
    coreAppMoveJournal(away / "core" / scene.coreJournal.filename(), scene.coreJournal.parent_path());
    coreAppMoveJournal(away / "direct" / scene.directJournal.filename(), scene.directJournal.parent_path());
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        bw::test::LogCapture log;
        CoreAppDamagedJournalScene::startAgain(*config, log);
        // Only the lost table is told, once.
        for (const std::string& line : log.lines())
            if (line.find("BmCoreApp::reportError: ") != std::string::npos)
                EXPECT_TRUE(start == 0 && line.find("'superseded_changes'") != std::string::npos) << line;
        EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), r2);
        EXPECT_EQ(coreAppRevisions(*config), std::vector<std::string>{"r2"});
        EXPECT_TRUE(coreAppSettledAndUnmarked(*config));
        EXPECT_FALSE(fs::exists(scene.coreJournal));
        EXPECT_FALSE(fs::exists(scene.directJournal));
        EXPECT_TRUE(fs::exists(scene.coreJournal.string() + ".superseded"));
        EXPECT_TRUE(fs::exists(scene.directJournal.string() + ".superseded"));
    }
}

// One start with the core program's journal and the service's marker out of sight, which settles
// the update by the folder; `atStart` checks what it left, then both are put back.
template <class AtStart>
void startWithCoreJournalAndMarkerAway(const CoreAppDamagedJournalScene& scene, AtStart atStart) {
    const fs::path away = bw::test::makeTempDir("out-of-sight");
    fs::create_directories(away / "core");
    fs::create_directories(away / "marker");
    coreAppMoveJournal(scene.coreJournal, away / "core");
    coreAppMoveJournal(scene.marker, away / "marker");
    {
        bw::test::LogCapture log;
        scene.startAgain(log);
        atStart();
    }
    coreAppMoveJournal(away / "core" / scene.coreJournal.filename(), scene.coreJournal.parent_path());
    coreAppMoveJournal(away / "marker" / scene.marker.filename(), scene.marker.parent_path());
}

// Through the service: the core program's journal and the service's marker out of sight at a start,
// which settles the update by the folder (r2). Back, the service's journal is never run: the folder
// stays r2, the row r2, nobody is told, and the service sets its journal aside unrun at the first
// start (its marker goes), so that the next start finds nothing of it and logs no error.
TEST_F(CoreAppDamagedJournals, ASupersededServiceJournalIsNeverRun) {
    const CoreAppDamagedJournalScene scene(config_);
    const bw::test::Tree r2 = bw::test::snapshot(scene.folder.parent_path());
    coreAppWriteUpdateRows(*config_, scene.folder);
    startWithCoreJournalAndMarkerAway(scene, [&] {
        EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), r2);
        EXPECT_EQ(coreAppRevisions(*config_), std::vector<std::string>{"r2"});
    });
    const std::string serviceJournal = bw::test::readFile(scene.serviceJournal);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        bw::test::LogCapture log;
        scene.startAgain(log);
        EXPECT_EQ(log.firstIndexOf("BmCoreApp::reportError: "), log.lines().size()) << log.text();
        EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), r2);
        EXPECT_EQ(coreAppRevisions(*config_), std::vector<std::string>{"r2"});
        EXPECT_TRUE(coreAppSettledAndUnmarked(*config_));
        EXPECT_TRUE(fs::exists(scene.coreJournal.string() + ".superseded"));
        EXPECT_FALSE(fs::exists(scene.serviceJournal));
        EXPECT_FALSE(fs::exists(scene.marker));
        ASSERT_TRUE(fs::exists(scene.serviceJournal.string() + ".superseded"));
        EXPECT_EQ(bw::test::readFile(scene.serviceJournal.string() + ".superseded"), serviceJournal);
        if (start == 1)
            for (const std::string& line : log.lines())
                if (line.rfind("error ", 0) == 0)
                    EXPECT_TRUE(line.find("ransaction 1") == std::string::npos &&
                                line.find("journal") == std::string::npos)
                        << "logged at a start after the journal went: " << line;
    }
}

// The same superseded journal back while the service cannot be reached: each start asks again and
// leaves journal and marker as they are, the folder r2, nobody told and no error logged; the first
// start that reaches the service has it set aside.
TEST_F(CoreAppDamagedJournals, ASupersededServiceJournalIsSetAsideOnceTheServiceAnswers) {
    const CoreAppDamagedJournalScene scene(config_);
    const bw::test::Tree r2 = bw::test::snapshot(scene.folder.parent_path());
    coreAppWriteUpdateRows(*config_, scene.folder);
    startWithCoreJournalAndMarkerAway(scene, [] {});
    const std::string serviceJournal = bw::test::readFile(scene.serviceJournal);
    coreAppServiceKillLeftovers();
    bw::test::registerDeploymentService("/bin/false");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start without the service " + std::to_string(start + 1));
        bw::test::LogCapture log;
        scene.startAgain(log);
        EXPECT_EQ(log.firstIndexOf("BmCoreApp::reportError: "), log.lines().size()) << log.text();
        EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), r2);
        EXPECT_EQ(coreAppRevisions(*config_), std::vector<std::string>{"r2"});
        EXPECT_TRUE(fs::exists(scene.marker));
        EXPECT_EQ(bw::test::readFile(scene.serviceJournal), serviceJournal);
        EXPECT_TRUE(log.contains("transaction 1")) << "not asked again: " << log.text();
        for (const std::string& line : log.lines())
            if (line.rfind("error ", 0) == 0)
                EXPECT_TRUE(line.find("ransaction 1") == std::string::npos && line.find("journal") == std::string::npos)
                    << "logged at a start without the service: " << line;
    }
    bw::test::registerRealDeploymentService();
    bw::test::LogCapture log;
    scene.startAgain(log);
    EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), r2);
    EXPECT_FALSE(fs::exists(scene.marker));
    EXPECT_FALSE(fs::exists(scene.serviceJournal));
    ASSERT_TRUE(fs::exists(scene.serviceJournal.string() + ".superseded"));
    EXPECT_EQ(bw::test::readFile(scene.serviceJournal.string() + ".superseded"), serviceJournal);
}

// The direct deployment's journal could not be opened at start, and was out of sight when the next
// change finished what waited for it: the folder, at r2, decided. Back at the next start, it is set
// aside unrun: the folder stays r2, the row r2.
TEST(CoreAppSupersededDirectJournal, AWaitingJournalBackAfterItsChangeWasSettledIsSetAsideUnrun) {
    bw::test::HttpTestServer server;
    const std::shared_ptr<bw::bm::Configuration> config = bw::test::coreAppConfiguration(server.url());
    const CoreAppDirectJournalScene scene(config);
    coreAppWriteUpdateRows(*config, scene.folder);
    coreAppGarble(scene.coreJournal);
    const fs::path wal = scene.directJournal.string() + "-wal";
    fs::create_directory(wal);
    const bw::test::Tree r2 = bw::test::snapshot(scene.folder.parent_path());
    const fs::path away = bw::test::makeTempDir("out-of-sight") / "1";
    {
        bw::test::LogCapture log;
        bw::test::MainLoopThread main;
        auto app = CoreAppDamagedJournalScene::startKept(main, *config, log);
        ASSERT_TRUE(log.contains("[app] Transactions without a journal of their own are finished."));
        fs::remove(wal);
        fs::rename(scene.directJournal, away);
        app->startTransaction().commit();
        EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), r2);
        EXPECT_EQ(coreAppRevisions(*config), std::vector<std::string>{"r2"});
        main.call([&] { app.reset(); });
    }
    fs::rename(away, scene.directJournal);
    bw::test::LogCapture log;
    CoreAppDamagedJournalScene::startAgain(*config, log);
    EXPECT_EQ(log.firstIndexOf("BmCoreApp::reportError: "), log.lines().size()) << log.text();
    EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), r2);
    EXPECT_EQ(coreAppRevisions(*config), std::vector<std::string>{"r2"});
    EXPECT_TRUE(coreAppSettledAndUnmarked(*config));
    EXPECT_FALSE(fs::exists(scene.directJournal));
    EXPECT_TRUE(fs::exists(scene.directJournal.string() + ".superseded"));
}

// Stopped after the change was recorded as settled without its journals and before it was settled:
// its intent still says r1 -> r2 and the row r1. The journals, back at the next start, are set aside
// unrun, and the intent decides by the folder (r2): the row follows silently.
TEST(CoreAppSupersededDirectJournal, StoppedBeforeItsChangeWasSettledTheIntentStillDecides) {
    bw::test::HttpTestServer server;
    const std::shared_ptr<bw::bm::Configuration> config = bw::test::coreAppConfiguration(server.url());
    const CoreAppDirectJournalScene scene(config);
    coreAppWriteUpdateRows(*config, scene.folder, false);
    const bw::test::Tree r2 = bw::test::snapshot(scene.folder.parent_path());
    const fs::path database = config->getPath("zep.root_dir") / "zep.sqlite";
    zep::PackageStore::recordSupersededChangeInFile(
        database, 1, zep::PackageStore::intentsInFile(database).at(0).instance_id, scene.coreJournal);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        bw::test::LogCapture log;
        CoreAppDamagedJournalScene::startAgain(*config, log);
        EXPECT_EQ(log.firstIndexOf("BmCoreApp::reportError: "), log.lines().size()) << log.text();
        EXPECT_EQ(bw::test::snapshot(scene.folder.parent_path()), r2);
        EXPECT_EQ(coreAppRevisions(*config), std::vector<std::string>{"r2"});
        EXPECT_TRUE(coreAppSettledAndUnmarked(*config));
    }
}

}  // namespace
