// Transactions of the core application: the three actors, opening from several threads, and the
// rollback at start-up of what a killed process left open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "CoreAppFixture.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/app/PackageDelivery.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/sqlite/Database.h"
#include "bmcore/transactional/JournaledFS.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/update/TransactionalDownloader.h"
#include "bmcore/zep/deploy/Hash.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/store/ApplicationHost.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/ResultJson.h"
#include "bmcore/zep/store/StoreRowActor.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;

// The recording application with its coordinator in reach.
class CoordinatorCoreApp : public bw::test::RecordingCoreApp {
public:
    using RecordingCoreApp::RecordingCoreApp;
    transactional::Coordinator& coordinator() { return mCoordinator; }
};

// Replaces the file under the journal: the old content is kept aside for a rollback.
void changeInTransaction(transactional::Transaction& transaction, const fs::path& file, const std::string& content) {
    transactional::JournaledFS journaled(transaction.journal());
    journaled.removeFile(file);
    transaction.journal().recordFileNew(transactional::FileNew{file});
    bw::test::writeFile(file, content);
}

}  // namespace

// Opens two transactions that change the file args[0] in turn (v0 to v1, then v1 to v2), says so
// by creating args[1], and waits to be killed.
BM_TEST_CHILD(core_app_two_open_transactions) {
    try {
        auto config = bw::test::coreAppConfiguration();
        FinalCoreApp<bw::test::RecordingCoreApp> app(*config);
        auto first = app.startTransaction();
        changeInTransaction(first, args.at(0), "v1");
        auto second = app.startTransaction();
        changeInTransaction(second, args.at(0), "v2");
        bw::test::writeFile(args.at(1), "");
        bw::test::waitFor([] { return false; }, std::chrono::seconds(120));
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 2;
}

namespace {

class CoreAppTransactionsTest : public testing::Test {
protected:
    ~CoreAppTransactionsTest() override {
        if (app) main.call([&] { app.reset(); });
    }
    void start() {
        app = main.call([&] { return std::make_unique<FinalCoreApp<CoordinatorCoreApp>>(*config); });
    }
    fs::path journalFolder() const { return config->getPath("application.coordinator-journal-folder"); }
    // Runs a child that opens two transactions over one file and kills it; returns the file.
    fs::path leaveTwoOpenTransactions() {
        const fs::path work = bw::test::makeTempDir("killed");
        const fs::path file = work / "file.txt";
        bw::test::writeFile(file, "v0");
        const auto child =
            bw::test::spawnChild("core_app_two_open_transactions", {file.string(), (work / "ready").string()});
        EXPECT_TRUE(bw::test::waitFor([&] { return fs::exists(work / "ready"); }));
        EXPECT_EQ(::kill(child.pid, SIGKILL), 0);
        EXPECT_EQ(bw::test::waitChild(child), 128 + SIGKILL);
        EXPECT_EQ(bw::test::readFile(file), "v2");
        std::vector<std::string> journals;
        for (const auto& entry : fs::directory_iterator(journalFolder()))
            if (entry.path().filename().string().find('-') == std::string::npos)  // not SQLite's side files
                journals.push_back(entry.path().filename());
        std::sort(journals.begin(), journals.end());
        EXPECT_EQ(journals, (std::vector<std::string>{"1", "2"}));
        return file;
    }
    void startAndWaitForHostSettings() {
        start();
        main.call([&] { app->initialise(); });
        ASSERT_TRUE(bw::test::waitFor([&] {
            return log.contains("Successful completion of scheduled action 'BmCoreApp::loadHostAppSettingsAsync'") ||
                   log.contains("Cannot complete scheduled action 'BmCoreApp::loadHostAppSettingsAsync'");
        })) << log.text();
    }
    std::size_t rollbackJobs() const {
        return log.count("Start of scheduled action 'BmCoreApp::rollbackUncommitedTransactions'");
    }

    bw::test::LogCapture log;
    bw::test::HttpTestServer server;
    std::shared_ptr<Configuration> config = bw::test::coreAppConfiguration(server.url());
    bw::test::MainLoopThread main;
    std::unique_ptr<CoordinatorCoreApp> app;
};

// A process killed with two transactions open over one file (v0 to v1, then v1 to v2): the next
// start rolls both back, newest first and before the host settings load, so the file is as it
// was before either.
TEST_F(CoreAppTransactionsTest, AKilledRunsTransactionsAreRolledBackNewestFirstAtStart) {
    const fs::path file = leaveTwoOpenTransactions();
    startAndWaitForHostSettings();
    const std::size_t hostSettings =
        log.firstIndexOf("Start of scheduled action 'BmCoreApp::loadHostAppSettingsAsync'");
    const std::size_t second = log.firstIndexOf("info [app] Rolling back transaction 2 found uncommited on disk.");
    const std::size_t first = log.firstIndexOf("info [app] Rolling back transaction 1 found uncommited on disk.");
    EXPECT_LT(second, first) << log.text();
    EXPECT_LT(first, hostSettings) << log.text();
    EXPECT_EQ(rollbackJobs(), 2u);
    EXPECT_EQ(bw::test::readFile(file), "v0");
    EXPECT_TRUE(fs::is_empty(journalFolder()));
}

// A journal that cannot be opened now (its log's place taken by a folder) is neither undone nor
// set aside: the person is told at every start, the older journal waits for it, and the start
// after the fault is gone undoes both, newest first.
TEST_F(CoreAppTransactionsTest, AJournalThatCannotBeOpenedNowIsToldAtEveryStartAndUndoneOnceItCan) {
    const fs::path file = leaveTwoOpenTransactions();
    const fs::path wal = journalFolder() / "2-wal";
    const fs::path savedWal = journalFolder().parent_path() / "saved-2-wal";
    ASSERT_TRUE(fs::exists(wal));
    fs::rename(wal, savedWal);
    fs::create_directory(wal);
    const std::string told = "A change of plug-ins was interrupted (transaction 2) and its journal \"" +
                             (journalFolder() / "2").string() + "\" cannot be opened now";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        startAndWaitForHostSettings();
        ASSERT_TRUE(bw::test::waitFor([&] { return log.count("BmCoreApp::reportError: " + told) == round + 1u; }))
            << log.text();
        EXPECT_TRUE(fs::exists(journalFolder() / "2"));
        EXPECT_FALSE(fs::exists(journalFolder() / "2.damaged"));
        // The older change waits: undone now, it would be overwritten by the newer one's undo.
        EXPECT_TRUE(fs::exists(journalFolder() / "1"));
        EXPECT_EQ(bw::test::readFile(file), "v2");
        main.call([&] { app.reset(); });
    }
    fs::remove(wal);
    fs::rename(savedWal, wal);
    startAndWaitForHostSettings();
    // Both undone, newest first: the file passes through v1 and is missing for a moment in between.
    ASSERT_TRUE(bw::test::waitFor([&] { return rollbackJobs() == 2u && !fs::exists(journalFolder() / "1"); }))
        << log.text();
    EXPECT_EQ(bw::test::readFile(file), "v0");
    EXPECT_EQ(log.count("BmCoreApp::reportError: " + told), 2u) << log.text();
}

// The rows of the plug-in "plug" (its files in `folder`) updated from r1 to r2 by transaction
// `id`, as the store writes them inside it.
// `spread`: the plug-in's files lie in 130 folders of its own below "Big" (as a plug-in of thousands
// of files does), none in the folder itself.
void coreAppTxWriteUpdateRows(const Configuration& config, const fs::path& folder, std::uint64_t id,
                              bool spread = false) {
    zep::PackageStore store(config, zep::ApplicationHost{});
    store.initialise();
    zep::InstalledPackageInstance row;
    row.package_id = "plug";
    row.package_revision_id = "r1";
    row.environment.variables["plugins"] = {folder.string(), false};
    if (spread) {
        for (int i = 0; i < 130; ++i)
            row.manifest
                .files[zep::PatternSingular("${plugins}/Big/set-" + std::to_string(1000 + i) + "/textures/a.png")] = {};
    } else {
        row.manifest.files[zep::PatternSingular("${plugins}/file.txt")] = {};
        row.manifest.files[zep::PatternSingular("${plugins}/readme.txt")] = {};
    }
    row.id = store.store(row).id;
    row.package_revision_id = "r2";
    store.update(row, id);
}

std::vector<std::string> coreAppTxRevisions(const Configuration& config) {
    sqlite::Database database;
    database.open(config.getPath("zep.root_dir") / "zep.sqlite");
    sqlite::Statement select(database, "SELECT package_revision_id FROM installed_packages");
    std::vector<std::string> revisions;
    while (select.step()) revisions.push_back(select.columnText(0));
    return revisions;
}

// A journal kept at start holds back every change: refused in words that name the plug-in (and how
// to mend what keeps it), the file and the rows untouched. Once it opens, the next change finishes
// it first, the older journal after it, and then goes ahead; exact after each step. What keeps it:
// its log's place taken by a folder (an I/O error), or another user owning it (as after a run of
// the program with sudo).
struct KeptJournalWay {
    const char* name;
    void (*keep)(const fs::path& journal);
    void (*release)(const fs::path& journal);
    const char* told;  // part of the refusal: why
    const char* mend;  // and what to do
};

const KeptJournalWay kKeptJournalWays[] = {
    {"a folder in the place of its log", [](const fs::path& j) { fs::create_directory(j.string() + "-wal"); },
     [](const fs::path& j) { fs::remove(j.string() + "-wal"); }, "cannot be opened now",
     "Free some disk space or close other programs, then try again"},
    {"another owner", [](const fs::path& j) { ASSERT_EQ(::chown(j.c_str(), 4242, 4242), 0); },
     [](const fs::path& j) { ASSERT_EQ(::chown(j.c_str(), ::geteuid(), ::getegid()), 0); },
     "belongs to user 4242, not to this user", "back to this user (as said above), then try again"},
    // Modes hold back only a process that file modes apply to (not root with its usual rights).
    {"no access by its mode", [](const fs::path& j) { fs::permissions(j, fs::perms::none); },
     [](const fs::path& j) { fs::permissions(j, fs::perms::owner_read | fs::perms::owner_write); }, "Permission denied",
     "read and write access to the journal"},
    {"read only by its mode", [](const fs::path& j) { fs::permissions(j, fs::perms::owner_read); },
     [](const fs::path& j) { fs::permissions(j, fs::perms::owner_read | fs::perms::owner_write); }, "Permission denied",
     "read and write access to the journal"},
};

// Whether file modes hold this process back (they do not hold back root with its usual rights).
bool coreAppTxModesApply() {
    const fs::path probe = bw::test::sandbox() / "mode-probe";
    bw::test::writeFile(probe, "x");
    fs::permissions(probe, fs::perms::owner_read);
    const bool apply = ::access(probe.c_str(), W_OK) != 0;
    fs::remove(probe);
    return apply;
}

TEST_F(CoreAppTransactionsTest, AChangeWaitsForAJournalKeptAtStartWhichIsFinishedFirstOnceItOpens) {
    for (const KeptJournalWay& way : kKeptJournalWays) {
        SCOPED_TRACE(way.name);
        if (std::string(way.name) == "another owner" && ::geteuid() != 0) continue;  // needs root to give it away
        if (std::string(way.name).find("by its mode") != std::string::npos && !coreAppTxModesApply()) continue;
        fs::remove_all(journalFolder());
        fs::remove_all(config->getPath("zep.root_dir"));
        const fs::path file = leaveTwoOpenTransactions();
        coreAppTxWriteUpdateRows(*config, file.parent_path(), 2);
        // The rows are transaction 2's, as its journal names their actor.
        transactional::Journal(transactional::PendingFile{}, journalFolder() / "2")
            .recordDelegation(transactional::Delegation{zep::storeRowActorName});
        ASSERT_FALSE(fs::exists(journalFolder() / "2-wal"));
        way.keep(journalFolder() / "2");
        const std::string plugin = "the plug-in \"plug\" in the folder \"" + file.parent_path().string() + "\"";

        startAndWaitForHostSettings();
        // The folder is new for each way: told once at this start.
        ASSERT_TRUE(bw::test::waitFor([&] {
            return log.count("BmCoreApp::reportError: A change of " + plugin + " was interrupted (transaction 2)") ==
                   1u;
        })) << log.text();
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            const std::string refusal = bw::test::failureOf([&] { app->startTransaction(); });
            EXPECT_THAT(refusal, testing::HasSubstr("Plug-ins cannot be changed now: an earlier change of " + plugin +
                                                    " (transaction 2) was interrupted"));
            EXPECT_THAT(refusal, testing::HasSubstr(way.told));
            EXPECT_THAT(refusal, testing::HasSubstr(way.mend));
            EXPECT_EQ(bw::test::readFile(file), "v2");
            EXPECT_TRUE(fs::exists(journalFolder() / "1"));
            EXPECT_TRUE(fs::exists(journalFolder() / "2"));
            EXPECT_EQ(coreAppTxRevisions(*config), std::vector<std::string>{"r2"});
        }

        way.release(journalFolder() / "2");
        {
            auto next = app->startTransaction();
            EXPECT_EQ(bw::test::readFile(file), "v0");
            std::vector<std::string> journals;
            for (const auto& entry : fs::directory_iterator(journalFolder()))
                if (entry.path().filename().string().find('-') == std::string::npos)  // not SQLite's side files
                    journals.push_back(entry.path().filename());
            EXPECT_EQ(journals, std::vector<std::string>{std::to_string(next.id())});
            EXPECT_EQ(coreAppTxRevisions(*config), std::vector<std::string>{"r1"});
            changeInTransaction(next, file, "v3");
            next.commit();
        }
        EXPECT_EQ(bw::test::readFile(file), "v3");
        EXPECT_TRUE(fs::is_empty(journalFolder()));
        main.call([&] { app.reset(); });
    }
}

// A plug-in spread over many folders is named in a few words, in the box at start and in the refusal
// of a change alike: its folder and its first entries there, then how many more.
TEST_F(CoreAppTransactionsTest, APluginOfManyFoldersIsNamedInAFewWords) {
    const fs::path file = leaveTwoOpenTransactions();
    coreAppTxWriteUpdateRows(*config, file.parent_path(), 2, true);
    transactional::Journal(transactional::PendingFile{}, journalFolder() / "2")
        .recordDelegation(transactional::Delegation{zep::storeRowActorName});
    fs::create_directory(journalFolder() / "2-wal");  // the journal cannot be opened now: it is kept
    const std::string plugin = "the plug-in \"plug\" in the folder \"" + (file.parent_path() / "Big").string() +
                               "\" (there: \"set-1000\", \"set-1001\", \"set-1002\" and 127 more)";

    startAndWaitForHostSettings();
    ASSERT_TRUE(bw::test::waitFor([&] {
        return log.contains("BmCoreApp::reportError: A change of " + plugin + " was interrupted (transaction 2)");
    })) << log.text();
    const std::string refusal = bw::test::failureOf([&] { app->startTransaction(); });
    EXPECT_THAT(refusal, testing::HasSubstr("an earlier change of " + plugin + " (transaction 2) was interrupted"));
    EXPECT_EQ(refusal.find("set-1003"), std::string::npos) << refusal;
    fs::remove(journalFolder() / "2-wal");
}

// A change found at start whose undo fails keeps its journal, and the older one waits for it:
// undone now, it would be overwritten by the newer one's undo later. The program goes on, tells
// the person, and refuses changes until the newer one can be finished.
TEST_F(CoreAppTransactionsTest, AnOlderJournalWaitsAtStartForANewerOneThatCouldNotBeFinished) {
    const fs::path file = leaveTwoOpenTransactions();
    // Transaction 2 names an actor this program does not have: its undo fails every time.
    transactional::Journal(transactional::PendingFile{}, journalFolder() / "2")
        .recordDelegation(transactional::Delegation{"an_actor_no_longer_there"});
    const std::string told = "A change of plug-ins (transaction 2) was interrupted, and it could not be finished yet";
    startAndWaitForHostSettings();
    ASSERT_TRUE(bw::test::waitFor([&] {
        return log.contains("BmCoreApp::reportError: " + told) &&
               log.contains("Transaction 1 waits for a newer one that could not be finished.");
    })) << log.text();
    EXPECT_EQ(bw::test::readFile(file), "v2");
    EXPECT_TRUE(fs::exists(journalFolder() / "1"));
    EXPECT_TRUE(fs::exists(journalFolder() / "2"));
    EXPECT_THAT(bw::test::failureOf([&] { app->startTransaction(); }), testing::HasSubstr(told));
    EXPECT_EQ(bw::test::readFile(file), "v2");
    EXPECT_TRUE(fs::exists(journalFolder() / "1"));
    EXPECT_TRUE(fs::exists(journalFolder() / "2"));
}

// A journal of another user in the folder is left where it is, untouched, and kept: the user's own
// newer one is rolled back, and the person is told how to give the other one back.
TEST_F(CoreAppTransactionsTest, AJournalOfAnotherUserStaysAtStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a journal away";
    const fs::path file = leaveTwoOpenTransactions();
    ASSERT_EQ(::chown((journalFolder() / "1").c_str(), 4242, 4242), 0);
    startAndWaitForHostSettings();
    EXPECT_TRUE(log.contains("info [app] Rolling back transaction 2 found uncommited on disk.")) << log.text();
    EXPECT_FALSE(log.contains("Rolling back transaction 1")) << log.text();
    EXPECT_TRUE(log.contains("belongs to user 4242, not to this user")) << log.text();
    EXPECT_TRUE(bw::test::waitFor([&] {
        return log.contains("BmCoreApp::reportError: A change of plug-ins was interrupted (transaction 1)") &&
               log.contains("sudo chown");
    })) << log.text();
    EXPECT_EQ(rollbackJobs(), 1u);
    EXPECT_EQ(bw::test::readFile(file), "v1");
    EXPECT_TRUE(fs::exists(journalFolder() / "1"));
    EXPECT_FALSE(fs::exists(journalFolder() / "2"));
}

namespace {

// A record of `packageId` at `revision` with one file in `folder`, whose content is the revision.
zep::InstalledPackageInstance coreAppOneFileRecord(const std::string& packageId, const fs::path& folder,
                                                   const std::string& revision) {
    zep::InstalledPackageInstance instance;
    instance.package_id = packageId;
    instance.package_revision_id = revision;
    instance.environment.variables["plugins"] = {folder.string(), false};
    zep::Hash hash("sha256");
    hash.update(revision.data(), revision.size());
    instance.manifest.files[zep::PatternSingular("${plugins}/main.js")] = {{}, hash.finalise(), revision.size()};
    return instance;
}

}  // namespace

// A change whose recorded intent cannot be read (its record is garbage) is told by the plug-in's
// name and folder at the next starts, its row left as it was; it hides no other intent, which its
// folder still settles silently.
TEST_F(CoreAppTransactionsTest, AChangeWhoseRecordCannotBeReadIsToldByNameAndHidesNoOther) {
    const fs::path plugins = bw::test::makeTempDir("plugins");
    const fs::path plugFolder = plugins / "Plug";
    const fs::path otherFolder = plugins / "Other";
    bw::test::writeFile(plugFolder / "main.js", "r1");
    bw::test::writeFile(otherFolder / "main.js", "r1");
    const fs::path database = config->getPath("zep.root_dir") / "zep.sqlite";
    std::int64_t otherId = 0;
    {
        zep::PackageStore store(*config, zep::ApplicationHost{});
        store.initialise();
        auto other = coreAppOneFileRecord("other", otherFolder, "r1");
        other.remote_meta = nlohmann::json{{"name", "Other Effects"}};
        for (auto before : {coreAppOneFileRecord("plug", plugFolder, "r1"), other}) {
            before = store.store(before);
            zep::ChangeIntent intent;
            intent.transaction_id = before.package_id == "plug" ? 1 : 2;
            intent.instance_id = before.id;
            intent.before = before;
            intent.after = before;
            intent.after->package_revision_id = "r2";
            intent.after->manifest.files.begin()->second.hash = "not-r1";
            intent.after->id = before.id;
            store.recordIntent(intent);
            otherId = before.id;
        }
    }
    {
        sqlite::Database raw;
        raw.open(database);
        sqlite::Statement(raw, "UPDATE change_intents SET before = CAST('garbage' AS BLOB) WHERE transaction_id = 2")
            .execute();
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        startAndWaitForHostSettings();
        const std::string told = "the plug-in \"Other Effects\" in the folder \"" + otherFolder.string() + "\"";
        ASSERT_TRUE(bw::test::waitFor([&] {
            return log.count("BmCoreApp::reportError: ") == round + 1u && log.contains(told);
        })) << log.text();
        // The readable one was exactly as before: its row says so, and nobody hears of it.
        for (const std::string& line : log.lines())
            if (line.find("BmCoreApp::reportError: ") != std::string::npos)
                EXPECT_EQ(line.find("\"plug\""), std::string::npos) << line;
        EXPECT_TRUE(log.contains("of the plug-in \"plug\" in the folder \"" + plugFolder.string() +
                                 "\" (transaction 1) left its files exactly as before it"))
            << log.text();
        EXPECT_TRUE(zep::PackageStore::intentsInFile(database).empty());
        const auto marks = zep::PackageStore::damagedPluginsInFile(database);
        ASSERT_EQ(marks.size(), 1u);
        EXPECT_EQ(marks[0].instance_id, otherId);
        main.call([&] { app.reset(); });
    }
    zep::PackageStore store(*config, zep::ApplicationHost{});
    store.initialise();
    const auto rows = store.list();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& [id, row] : rows) EXPECT_EQ(row.package_revision_id, "r1") << row.package_id;
    EXPECT_EQ(bw::test::readFile(plugFolder / "main.js"), "r1");
    EXPECT_EQ(bw::test::readFile(otherFolder / "main.js"), "r1");
}

// A row whose record cannot be read (its environment is not UTF-8), with no change under way, is told
// at every start as a damaged record of that plug-in, never as a change that was interrupted.
TEST_F(CoreAppTransactionsTest, ADamagedRecordWithNoChangeIsToldAsADamagedRecord) {
    const fs::path plugFolder = bw::test::makeTempDir("plugins") / "Plug";
    bw::test::writeFile(plugFolder / "main.js", "r1");
    const fs::path database = config->getPath("zep.root_dir") / "zep.sqlite";
    {
        zep::PackageStore store(*config, zep::ApplicationHost{});
        store.initialise();
        auto plug = coreAppOneFileRecord("plug", plugFolder, "r1");
        plug.remote_meta = nlohmann::json{{"name", "Plug Effects"}};
        store.store(plug);
    }
    {
        sqlite::Database raw;
        raw.open(database);
        sqlite::Statement(raw,
                          "UPDATE installed_packages SET environment = CAST(REPLACE(CAST(environment AS TEXT), "
                          "'plugins', 'plugins' || CAST(X'A3' AS TEXT)) AS BLOB)")
            .execute();
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        startAndWaitForHostSettings();
        ASSERT_TRUE(bw::test::waitFor([&] { return log.count("BmCoreApp::reportError: ") == round + 1u; }))
            << log.text();
        for (const std::string& line : log.lines()) {
            if (line.find("BmCoreApp::reportError: ") == std::string::npos) continue;
            EXPECT_NE(line.find("The record of the plug-in \"Plug Effects\" in the package database is damaged; "
                                "no change of it was interrupted."),
                      std::string::npos)
                << line;
            EXPECT_EQ(line.find("was interrupted and"), std::string::npos) << line;
        }
        main.call([&] { app.reset(); });
    }
    EXPECT_EQ(bw::test::readFile(plugFolder / "main.js"), "r1");
}

// A start may come upon one damage by two paths (the change it settles marks the plug-in, and every
// mark is told): the person gets one box a text, not two alike.
TEST_F(CoreAppTransactionsTest, OneStartTellsEachTextOnce) {
    startAndWaitForHostSettings();
    const std::size_t before = log.count("BmCoreApp::reportError: ");
    app->reportRecoveryProblem("The plug-in \"Plug\" may be incomplete.");
    app->reportRecoveryProblem("The plug-in \"Plug\" may be incomplete.");
    app->reportRecoveryProblem("The plug-in \"Other\" may be incomplete.");
    ASSERT_TRUE(bw::test::waitFor([&] { return log.count("BmCoreApp::reportError: ") >= before + 2; })) << log.text();
    // Whatever was posted is shown by now.
    main.call([] {});
    EXPECT_EQ(log.count("BmCoreApp::reportError: "), before + 2) << log.text();
    EXPECT_EQ(log.count("BmCoreApp::reportError: The plug-in \"Plug\" may be incomplete."), 1u) << log.text();
}

// A table the package database made and lost (dropped, say) is damage: the next start names it, makes
// it anew and checks every plug-in still recorded by hash; one whose folder is not as its record
// says is marked damaged, by a reason naming the table, and so told at every later start until mended.
TEST_F(CoreAppTransactionsTest, ALostTableOfThePackageDatabaseIsToldByNameAndThePluginsChecked) {
    const fs::path database = config->getPath("zep.root_dir") / "zep.sqlite";
    for (const std::string table : {"change_intents", "damaged_instances", "pending_row_undo", "installed_packages",
                                    "user_variables", "superseded_changes"}) {
        SCOPED_TRACE(table);
        fs::remove_all(database.parent_path());
        const fs::path plugins = bw::test::makeTempDir("lost-" + table);
        // An interrupted update whose record went with the table: its folder holds neither revision.
        bw::test::writeFile(plugins / "Plug" / "main.js", "half");
        bw::test::writeFile(plugins / "Other" / "main.js", "r1");
        std::int64_t plugId = 0;
        {
            zep::PackageStore store(*config, zep::ApplicationHost{});
            store.initialise();
            plugId = store.store(coreAppOneFileRecord("plug", plugins / "Plug", "r1")).id;
            store.store(coreAppOneFileRecord("other", plugins / "Other", "r1"));
        }
        {
            sqlite::Database raw;
            raw.open(database);
            sqlite::Statement(raw, "DROP TABLE " + table).execute();
        }
        const bool rowsLost = table == "installed_packages";
        // The lines told to the person that name the table.
        const auto toldOfTable = [&] {
            std::size_t n = 0;
            for (const std::string& line : log.lines())
                if (line.find("BmCoreApp::reportError: ") != std::string::npos &&
                    line.find("'" + table + "'") != std::string::npos)
                    ++n;
            return n;
        };
        const char* const finished = "[app] Transactions without a journal of their own are finished.";
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const std::size_t toldBefore = toldOfTable();
            const std::size_t finishedBefore = log.count(finished);
            startAndWaitForHostSettings();
            // The first start names the table; every later one tells the plug-in it left damaged,
            // by a reason that names it.
            const bool toldAgain = !(rowsLost && round == 1);
            ASSERT_TRUE(bw::test::waitFor([&] {
                return log.count(finished) > finishedBefore && (!toldAgain || toldOfTable() > toldBefore);
            })) << log.text();
            if (round == 0) {
                std::string told;
                for (const std::string& line : log.lines())
                    if (line.find("reportError: The package database had lost its table '" + table + "'") !=
                        std::string::npos)
                        told = line;
                ASSERT_FALSE(told.empty()) << log.text();
                // Only plug-ins with a row were checked; an install cut short before its row is known by
                // the lost intents or marks alone, so the words say so and what to look at.
                EXPECT_EQ(told.find("every plug-in"), std::string::npos) << told;
                EXPECT_EQ(told.find("all 0"), std::string::npos) << told;
                const bool underWayLost = table == "change_intents" || table == "damaged_instances";
                EXPECT_EQ(
                    told.find("under way or left damaged when it was lost cannot be checked") != std::string::npos,
                    underWayLost)
                    << told;
                EXPECT_EQ(told.find("plug-ins folder of each host") != std::string::npos, underWayLost) << told;
            }
            main.call([&] { app.reset(); });
            const auto marks = zep::PackageStore::damagedPluginsInFile(database);
            if (rowsLost) {
                EXPECT_TRUE(marks.empty());
                EXPECT_TRUE(zep::PackageStore::rowsInFile(database).empty());
                if (round == 0) EXPECT_TRUE(log.contains("no longer recorded")) << log.text();
                continue;
            }
            ASSERT_EQ(marks.size(), 1u);
            EXPECT_EQ(marks[0].instance_id, plugId);
            EXPECT_EQ(marks[0].folders, std::vector<fs::path>{plugins / "Plug"});
            EXPECT_NE(marks[0].reason.find("'" + table + "'"), std::string::npos) << marks[0].reason;
            EXPECT_EQ(zep::PackageStore::rowsInFile(database).size(), 2u);
        }
        // Told once made anew and checked: the note is gone, the table is there.
        EXPECT_TRUE(zep::PackageStore::lostTablesInFile(database).empty());
        sqlite::Database raw;
        raw.open(database);
        sqlite::Statement has(raw, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        has.bindText(1, table);
        EXPECT_TRUE(has.step());
        EXPECT_EQ(bw::test::readFile(plugins / "Plug" / "main.js"), "half");
    }
}

// The rows lost with their table while a plug-in is marked damaged: its mark keeps its record, and
// the card that offers the mending needs a row, so the row comes back from the mark; told at every
// start until mended, never a mark without a card.
TEST_F(CoreAppTransactionsTest, AMarkedPluginWhoseRowWasLostGetsItsRowBackFromItsMark) {
    const fs::path database = config->getPath("zep.root_dir") / "zep.sqlite";
    const fs::path plugins = bw::test::makeTempDir("lost-rows");
    bw::test::writeFile(plugins / "Plug" / "main.js", "half");
    bw::test::writeFile(plugins / "Other" / "main.js", "r1");
    std::int64_t plugId = 0;
    {
        zep::PackageStore store(*config, zep::ApplicationHost{});
        store.initialise();
        zep::ChangeIntent update;
        update.transaction_id = 3;
        update.before = store.store(coreAppOneFileRecord("plug", plugins / "Plug", "r1"));
        update.instance_id = plugId = update.before->id;
        update.after = coreAppOneFileRecord("plug", plugins / "Plug", "r2");
        update.after->id = plugId;
        store.store(coreAppOneFileRecord("other", plugins / "Other", "r1"));
        store.markDamaged(store.recordIntent(update), "both journals are damaged");
    }
    {
        sqlite::Database raw;
        raw.open(database);
        sqlite::Statement(raw, "DROP TABLE installed_packages").execute();
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::size_t toldBefore = log.count("nor undone: the plug-in \"plug\"");
        const char* const finished = "[app] Transactions without a journal of their own are finished.";
        const std::size_t finishedBefore = log.count(finished);
        startAndWaitForHostSettings();
        ASSERT_TRUE(bw::test::waitFor([&] { return log.count(finished) > finishedBefore; })) << log.text();
        main.call([&] { app.reset(); });
        const auto rows = zep::PackageStore::rowsInFile(database);
        ASSERT_EQ(rows.count(plugId), 1u) << "a mark without a row has no card to mend it from";
        EXPECT_EQ(rows.at(plugId).package_revision_id, "r1");
        const auto marks = zep::PackageStore::damagedPluginsInFile(database);
        ASSERT_EQ(marks.size(), 1u);
        EXPECT_EQ(marks[0].reason, "both journals are damaged");
        const auto list = zep::installedListJson(rows, marks);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_TRUE(list[0].at(1).contains("damaged")) << list.dump();
        EXPECT_GT(log.count("nor undone: the plug-in \"plug\""), toldBefore) << log.text();
    }
    EXPECT_EQ(bw::test::readFile(plugins / "Plug" / "main.js"), "half");
}

// A package database brought from another machine (or back from a backup) names writers that no
// journal or identifier kept here knows, one of them damaged: a new transaction's id is above
// every writer still, so that its own journal, interrupted, is never told older than the row.
TEST_F(CoreAppTransactionsTest, ANewTransactionIsAboveEveryRowsWriterOfADatabaseFromElsewhere) {
    const fs::path database = config->getPath("zep.root_dir") / "zep.sqlite";
    const fs::path plugins = bw::test::makeTempDir("from-elsewhere");
    {
        zep::PackageStore store(*config, zep::ApplicationHost{});
        store.initialise();
        store.store(coreAppOneFileRecord("plug", plugins / "Plug", "r1"));
        store.store(coreAppOneFileRecord("other", plugins / "Other", "r1"));
    }
    {
        sqlite::Database raw;
        raw.open(database);
        sqlite::Statement(raw,
                          "UPDATE installed_packages SET written_by = CASE WHEN package_id = 'plug' THEN 50 "
                          "ELSE 'damaged' END")
            .execute();
    }
    start();
    transactional::Transaction next = main.call([&] { return app->startTransaction(); });
    EXPECT_GT(next.id(), 50u);
    next.commit();
}

// The loaders exist only while a transaction opens: the coordinator alone refuses afterwards, and
// each transaction keeps the three actors of its own.
TEST_F(CoreAppTransactionsTest, TransactionsCarryTheirOwnLoaders) {
    start();
    {
        auto first = app->startTransaction();
        auto second = app->startTransaction();
        EXPECT_NE(first.id(), second.id());
        EXPECT_NE(first.journal().path(), second.journal().path());
        EXPECT_EQ(bw::test::failureOf([&] { app->coordinator().startTransaction(); }),
                  "Not actors available for transaction");
        EXPECT_EQ(bw::test::failureOf([&] { app->coordinator().rollbackPending(); }),
                  "Not actors available for transaction");

        auto downloader = first.delegateAs<TransactionalDownloader>("package_downloader");
        EXPECT_NE(downloader, nullptr);
        EXPECT_NE(second.delegateAs<TransactionalDownloader>("package_downloader"), downloader)
            << "a new actor per load";
        EXPECT_NE(first.getDeploymentActor(), nullptr);
        first.commit();
        second.commit();
    }
    EXPECT_TRUE(fs::is_empty(journalFolder()));
}

// Openings from several threads at once never meet another opening's table, or none.
TEST_F(CoreAppTransactionsTest, OpeningsFromSeveralThreadsEachGetTheLoaders) {
    start();
    std::vector<std::thread> threads;
    std::vector<std::string> failures[4];
    std::set<std::uint64_t> ids[4];
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 15; ++n) {
                try {
                    auto t = app->startTransaction();
                    ids[i].insert(t.id());
                    t.delegate("package_downloader");
                    t.commit();
                } catch (const std::exception& e) {
                    failures[i].push_back(e.what());
                }
            }
        });
    for (auto& t : threads) t.join();
    std::set<std::uint64_t> all;
    for (int i = 0; i < 4; ++i) {
        EXPECT_THAT(failures[i], testing::IsEmpty());
        all.insert(ids[i].begin(), ids[i].end());
    }
    EXPECT_EQ(all.size(), 60u);
}

// The start-up recovery below holds the loaders while it looks at a journal; a start on another
// thread meanwhile must wait for it rather than clear the loaders under it.
std::atomic<BmCoreApp*> coreAppTxRecoveringApp{nullptr};
std::atomic<bool> coreAppTxHookRan{false};
std::atomic<bool> coreAppTxStartedDuringRecovery{false};
std::atomic<pid_t> coreAppTxStarterTid{0};
std::atomic<bool> coreAppTxStarterDone{false};
std::thread coreAppTxStarter;

bool coreAppTxBlockedInFutex(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return in >> number && number == SYS_futex;
}

void coreAppTxOnRecover(const char* where) {
    if (std::string_view(where) != "recover" || coreAppTxHookRan.exchange(true)) return;
    BmCoreApp* const app = coreAppTxRecoveringApp.load();
    coreAppTxStarter = std::thread([app] {
        coreAppTxStarterTid = static_cast<pid_t>(::syscall(SYS_gettid));
        try {
            app->startTransaction().commit();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        coreAppTxStarterDone = true;
    });
    // Until the start either got through or waits on a lock.
    while (!coreAppTxStarterDone.load()) {
        const pid_t tid = coreAppTxStarterTid.load();
        if (tid != 0 && coreAppTxBlockedInFutex(tid)) break;
        std::this_thread::yield();
    }
    coreAppTxStartedDuringRecovery = coreAppTxStarterDone.load();
}

TEST_F(CoreAppTransactionsTest, AStartWaitsWhileTheRecoveryHoldsTheLoaders) {
    start();
    {
        transactional::Journal leftover(journalFolder() / "7");
        leftover.recordFileNew(transactional::FileNew{bw::test::makeTempDir("never") / "made.txt"});
    }
    coreAppTxRecoveringApp = app.get();
    transactional::setStepHook(coreAppTxOnRecover);
    main.call([&] { app->rollbackUncommitedTransactions(); });
    transactional::setStepHook(nullptr);
    ASSERT_TRUE(coreAppTxHookRan.load());
    coreAppTxStarter.join();
    EXPECT_TRUE(coreAppTxStarterDone.load());
    EXPECT_FALSE(coreAppTxStartedDuringRecovery.load()) << "a transaction started while the recovery held the loaders";
    EXPECT_TRUE(
        bw::test::waitFor([&] { return log.contains("Rolling back transaction 7 found uncommited on disk."); }));
}

// The undo of a change an earlier run left is held at its first step, so that what the page can
// ask meanwhile is seen.
std::atomic<bool> coreAppTxUndoHeld{false};
std::atomic<bool> coreAppTxUndoReleased{false};

void coreAppTxHoldUndo(const char* where) {
    if (std::string_view(where) != "walk" || coreAppTxUndoHeld.exchange(true)) return;
    bw::test::waitFor([] { return coreAppTxUndoReleased.load(); }, std::chrono::seconds(60));
}

TEST_F(CoreAppTransactionsTest, WhileAnInterruptedChangeIsFinishedThePageCanAskWhyItWaits) {
    start();
    {
        transactional::Journal leftover(journalFolder() / "8");
        leftover.recordFileNew(transactional::FileNew{bw::test::makeTempDir("never") / "made.txt"});
    }
    const auto finishing = [&] { return app->getAppVersionInfo().at("finishing_interrupted_change").get<bool>(); };
    EXPECT_FALSE(finishing());
    transactional::setStepHook(coreAppTxHoldUndo);
    main.call([&] { app->rollbackUncommitedTransactions(); });
    ASSERT_TRUE(bw::test::waitFor([] { return coreAppTxUndoHeld.load(); }));
    EXPECT_TRUE(finishing());
    coreAppTxUndoReleased = true;
    EXPECT_TRUE(bw::test::waitFor([&] { return !finishing(); }));
    transactional::setStepHook(nullptr);
    EXPECT_FALSE(fs::exists(journalFolder() / "8"));
}

// A logout while a download runs on the worker: the download ends through the delivery it began
// with; the next one is refused.
TEST_F(CoreAppTransactionsTest, ALogoutLetsARunningDownloadFinish) {
    server.route("/user", bw::test::HttpAnswer{.status = 200,
                                               .body = R"({"login":"jo","email":"jo@example.com"})",
                                               .contentType = "application/json"});
    server.route("/package/download", bw::test::HttpAnswer{.status = 200,
                                                           .headers = {{"signature", "c2lnbmF0dXJl"}},
                                                           .body = "PK-archive-bytes",
                                                           .contentType = "application/zip",
                                                           .delay = std::chrono::seconds(2)});
    start();
    app->successfulLogin("tok-download-5d1e");
    ASSERT_TRUE(bw::test::waitFor(
        [&] { return std::dynamic_pointer_cast<PackageDeliveryOnline>(app->packageDelivery()) != nullptr; }));
    CoordinatorCoreApp* const a = app.get();
    auto download = a->postFunction("test download", [a] {
        auto delivery = a->packageDelivery();
        auto transaction = a->startTransaction();
        const Package package = delivery->getPackage(
            "inst-1", "host-1", [](const PackageTransferProgress&) {}, transaction);
        std::string bytes = bw::test::readFile(package.path);
        transaction.commit();
        return bytes;
    });
    ASSERT_TRUE(bw::test::waitFor([&] {
        for (const auto& r : server.requests())
            if (r.path == "/package/download") return true;
        return false;
    }));
    main.call([&] { app->logout(); });
    EXPECT_EQ(download.get(), "PK-archive-bytes");
    auto refused = a->postFunction("test download again", [a] {
        auto transaction = a->startTransaction();
        return bw::test::failureOf([&] {
            a->packageDelivery()->getPackage(
                "inst-1", "host-1", [](const PackageTransferProgress&) {}, transaction);
        });
    });
    EXPECT_EQ(refused.get(), "Cannot get package because user is not logged in.");
}

}  // namespace
}  // namespace bw::bm

namespace bw::bm {
namespace {

// Mounts an 8 MB file system over `folder` in a mount namespace of this process's own; false when
// none can be mounted here.
bool coreAppSmallDiskOver(const fs::path& folder) {
    fs::create_directories(folder);
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("bmtest", folder.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0;
}

}  // namespace

// An update's intent left with no journal over a folder that holds neither side, and the disk of
// the package database full at the start that must mark it: what the person reads names the
// plug-in, the volume, and says to free space there. Exit code: 0 when it does, 1 when not, 77 when
// no file system can be mounted here.
BM_TEST_CHILD(core_app_full_store_disk_at_start) {
    auto config = bw::test::coreAppConfiguration();
    const fs::path root = config->getPath("zep.root_dir");
    if (!coreAppSmallDiskOver(root)) return 77;
    const fs::path plugins = bw::test::makeTempDir("full-plugins");
    bw::test::writeFile(plugins / "Plug" / "main.js", "half");
    {
        zep::PackageStore store(*config, zep::ApplicationHost{});
        store.initialise();
        zep::ChangeIntent intent;
        intent.transaction_id = 1;
        intent.before = store.store(coreAppOneFileRecord("plug", plugins / "Plug", "r1"));
        intent.instance_id = intent.before->id;
        intent.after = coreAppOneFileRecord("plug", plugins / "Plug", "r2");
        intent.after->id = intent.instance_id;
        store.recordIntent(intent);
    }
    std::FILE* out = std::fopen((root / "filler").c_str(), "ab");
    if (!out) return 100;
    std::setvbuf(out, nullptr, _IONBF, 0);
    const std::vector<char> block(64 * 1024, 'x');
    for (const std::size_t size : {block.size(), std::size_t{4096}, std::size_t{1}})
        while (std::fwrite(block.data(), 1, size, out) == size) {}
    std::fclose(out);

    bw::test::LogCapture log;
    bw::test::MainLoopThread main;
    auto app = main.call([&] { return std::make_unique<FinalCoreApp<bw::test::RecordingCoreApp>>(*config); });
    main.call([&] { app->initialise(); });
    const std::string told = "free some space on the volume mounted at \"" + root.string() + "\"";
    const bool ok = bw::test::waitFor([&] {
        for (const std::string& line : log.lines())
            if (line.find("BmCoreApp::reportError: A change of the plug-in \"plug\"") != std::string::npos &&
                line.find(told) != std::string::npos)
                return true;
        return false;
    });
    if (!ok) std::cerr << log.text() << "\n";
    main.call([&] { app.reset(); });
    return ok ? 0 : 1;
}

namespace {

TEST(CoreAppFullDisk, AFullDiskAtStartNamesThePluginAndTheVolumeToFreeSpaceOn) {
    const auto child = bw::test::spawnChild("core_app_full_store_disk_at_start", {});
    const int code = bw::test::waitChild(child);
    if (code == 77) GTEST_SKIP() << "no file system can be mounted here";
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace bw::bm
