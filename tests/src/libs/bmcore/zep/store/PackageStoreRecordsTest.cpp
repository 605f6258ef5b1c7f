#include "bmcore/zep/store/PackageStore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <vector>

#include "bmcore/config/Configuration.h"
#include "bmcore/sqlite/Database.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/store/ResultJson.h"
#include "bmcore/zep/store/StoreRowActor.h"
#include "common/Utf8.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace zep = bw::bm::zep;
namespace fs = std::filesystem;

namespace {

class PackageStoreRecords : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = bw::test::makeTempDir("store");
        configuration_.putPath("zep.root_dir", base_ / "root");
        configuration_.putPath("zep.temp_dir", base_ / "temp");
    }

    std::unique_ptr<zep::PackageStore> makeStore() {
        return std::make_unique<zep::PackageStore>(configuration_, zep::ApplicationHost{});
    }

    fs::path databasePath() const { return base_ / "root" / "zep.sqlite"; }

    // The root folder, private as the store makes it, for a file written before the store opens.
    void makeRoot() const {
        fs::create_directories(base_ / "root");
        fs::permissions(base_ / "root", fs::perms::owner_all, fs::perm_options::replace);
    }

    // A record's requirements, environment, install options and manifest as SQL values of a row.
    static std::string recordValues(const zep::InstalledPackageInstance& i) {
        const auto blob = [](const nlohmann::json& j) { return "CAST('" + j.dump() + "' AS BLOB)"; };
        return blob(i.requirements) + ", " + blob(i.environment) + ", " + blob(i.install_options) + ", " +
               blob(i.manifest);
    }

    // Runs SQL on the store's file through a connection of its own.
    void sql(const std::string& text) {
        bw::bm::sqlite::Database database;
        database.open(databasePath());
        bw::bm::sqlite::Statement(database, text).execute();
    }

    static zep::InstalledPackageInstance sample(const std::string& packageId) {
        zep::InstalledPackageInstance instance;
        instance.package_id = packageId;
        instance.package_revision_id = "rev-" + packageId;
        instance.requirements = zep::Requirements({{"host.id", "h1"}}, {{"platform.locale", "fr_FR"}});
        instance.remote_meta = nlohmann::json{{"size", 12}, {"name", "caf\xc3\xa9"}};
        instance.deployment_options.reuse_local_files = true;
        return instance;
    }

    static std::string json(const zep::InstalledPackageInstance& i) {
        return nlohmann::json{{"id", i.id},
                              {"package_id", i.package_id},
                              {"package_revision_id", i.package_revision_id},
                              {"requirements", i.requirements},
                              {"environment", i.environment},
                              {"manifest", i.manifest},
                              {"install_options", i.install_options},
                              {"remote_meta", i.remote_meta ? *i.remote_meta : nlohmann::json()},
                              {"has_remote_meta", i.remote_meta.has_value()},
                              {"deployment_options", i.deployment_options}}
            .dump();
    }

    static std::string json(const std::vector<zep::UserVariable>& variables) {
        auto array = nlohmann::json::array();
        for (const auto& v : variables) array.push_back({v.name, v.value, v.constraints});
        return array.dump();
    }

    static std::string json(const std::map<std::int64_t, zep::InstalledPackageInstance>& instances) {
        std::string text;
        for (const auto& [id, instance] : instances) text += std::to_string(id) + "=" + json(instance) + "\n";
        return text;
    }

    fs::path base_;
    bw::bm::Configuration configuration_;
};

std::string nestedText(const std::exception& e) {
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        return inner.what();
    }
    return "(none)";
}

mode_t recordsModeOf(const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
    return info.st_mode & 07777;
}

TEST_F(PackageStoreRecords, FreshRootCreatesTablesWithExactStatements) {
    bw::test::LogCapture log;
    auto store = makeStore();
    EXPECT_TRUE(log.contains("[zep] Deleted 0 temp zep files during startup."));
    EXPECT_TRUE(log.contains("[zep] Created 'installed_packages' table."));
    EXPECT_EQ(recordsModeOf(base_ / "root"), 0700u);
    EXPECT_EQ(recordsModeOf(base_ / "temp"), 0700u);
    EXPECT_EQ(recordsModeOf(databasePath()), 0600u);

    bw::bm::sqlite::Database database;
    database.open(databasePath());
    bw::bm::sqlite::Statement select(database,
                                     "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
    // The change of each instance under way, and the instances one left neither before nor after.
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnText(0), "change_intents");
    EXPECT_EQ(select.columnText(1),
              "CREATE TABLE change_intents (\n    transaction_id INTEGER NOT NULL, \n    instance_id INTEGER NOT NULL, "
              "\n    package_id TEXT NOT NULL, \n    display_name TEXT NOT NULL, \n    folders BLOB NOT NULL, \n    "
              "before BLOB, \n    after BLOB, \n    prior BLOB, \n    phase TEXT, \n    PRIMARY KEY (transaction_id, "
              "instance_id))");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnText(0), "damaged_instances");
    EXPECT_EQ(select.columnText(1),
              "CREATE TABLE damaged_instances (\n    instance_id INTEGER PRIMARY KEY, \n    package_id TEXT NOT NULL, "
              "\n    display_name TEXT NOT NULL, \n    folders BLOB NOT NULL, \n    before BLOB, \n    after BLOB, "
              "\n    reason TEXT NOT NULL, \n    prior BLOB)");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnText(0), "installed_packages");
    EXPECT_EQ(select.columnText(1),
              "CREATE TABLE installed_packages (\n    id INTEGER PRIMARY KEY, \n    package_id TEXT NOT NULL, \n    "
              "package_revision_id TEXT NOT NULL, \n    requirements BLOB NOT NULL, \n    environment BLOB NOT NULL, "
              "\n    install_options BLOB NOT NULL, \n    manifest BLOB NOT NULL, \n    remote_meta BLOB,\n    "
              "deployment_options BLOB,\n    written_by INTEGER\n    )");
    // The undo of row changes made inside a transaction, kept until it ends.
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnText(0), "pending_row_undo");
    EXPECT_EQ(select.columnText(1),
              "CREATE TABLE pending_row_undo (\n    seq INTEGER PRIMARY KEY, \n    transaction_id INTEGER NOT NULL, "
              "\n    instance_id INTEGER NOT NULL, \n    previous_exists INTEGER NOT NULL, \n    package_id TEXT, "
              "\n    package_revision_id TEXT, \n    requirements BLOB, \n    environment BLOB, \n    "
              "install_options BLOB, \n    manifest BLOB, \n    remote_meta BLOB, \n    deployment_options BLOB, \n    "
              "written_by INTEGER)");
    // Changes settled while their journals were out of sight: made at open, so that its loss is seen.
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnText(0), "superseded_changes");
    EXPECT_EQ(select.columnText(1),
              "CREATE TABLE superseded_changes (\n    transaction_id INTEGER NOT NULL, \n    instance_id INTEGER NOT "
              "NULL, \n    journal TEXT NOT NULL, \n    PRIMARY KEY (transaction_id, instance_id))");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnText(0), "user_variables");
    EXPECT_EQ(select.columnText(1),
              "CREATE TABLE user_variables (\n    name TEXT NOT NULL, \n    value TEXT NOT NULL, \n    constraints "
              "BLOB NOT NULL)");
    EXPECT_FALSE(select.step());

    // A second start changes nothing and logs no table line.
    store.reset();
    bw::test::LogCapture again;
    store = makeStore();
    EXPECT_FALSE(again.contains("table"));

    // A file of the version before that table: it is made, and not taken for a lost one.
    store.reset();
    {
        bw::bm::sqlite::Database older;
        older.open(databasePath());
        bw::bm::sqlite::Statement(older, "DROP TABLE superseded_changes").execute();
        bw::bm::sqlite::Statement(older, "PRAGMA user_version = 1").execute();
    }
    bw::test::LogCapture older;
    store = makeStore();
    EXPECT_FALSE(older.contains("lost")) << older.text();
    EXPECT_TRUE(zep::PackageStore::lostTablesInFile(databasePath()).empty());
    EXPECT_TRUE(zep::PackageStore::supersededChangesInFile(databasePath()).empty());
    store.reset();
    bw::bm::sqlite::Statement made(database, "SELECT 1 FROM sqlite_master WHERE name = 'superseded_changes'");
    EXPECT_TRUE(made.step());
}

TEST_F(PackageStoreRecords, RestartRoundTrip) {
    auto store = makeStore();
    store->initialise();
    auto a = store->store(sample("a"));
    auto b = store->store(sample("b"));
    auto c = sample("c");
    c.remote_meta.reset();
    c = store->store(c);
    EXPECT_NE(a.id, 0);
    EXPECT_NE(a.id, b.id);
    b.package_revision_id = "rev-b2";
    b.install_options.allow_duplicate_install = true;
    store->update(b);
    store->erase(a);
    EXPECT_EQ(store->list().count(a.id), 0u);

    zep::Constraints constraints{{"host.id", "h1"}};
    ASSERT_TRUE(store->setUserVariables({{"v1", "one", constraints}, {"v2", "two", {}}}, std::nullopt));
    // Scoped: v1 belongs to host.id=h1 and is replaced; v2 (unconstrained there) stays.
    ASSERT_TRUE(store->setUserVariables({{"v3", "three", constraints}}, zep::Requirements({}, {{"host.id", "h1"}})));
    const auto variables = store->getUserVariables();
    ASSERT_EQ(variables.size(), 2u);
    EXPECT_EQ(variables[0].name, "v2");
    EXPECT_EQ(variables[1].name, "v3");

    const auto instancesBefore = json(store->list());
    const auto variablesBefore = json(variables);
    store.reset();

    auto reopened = makeStore();
    bw::test::LogCapture log;
    reopened->initialise();
    EXPECT_TRUE(log.contains("[zep] Initialising PackageStore..."));
    EXPECT_TRUE(log.contains("[zep] 2 user variables loaded."));
    EXPECT_TRUE(log.contains("[zep] 2 package records loaded."));
    EXPECT_EQ(json(reopened->list()), instancesBefore);
    EXPECT_EQ(json(reopened->getUserVariables()), variablesBefore);
    EXPECT_FALSE(reopened->list().at(c.id).remote_meta.has_value());
    EXPECT_EQ(reopened->list().at(b.id).package_revision_id, "rev-b2");
}

TEST_F(PackageStoreRecords, WritesOfMissingRowsFailAndKeepTheMap) {
    auto store = makeStore();
    store->initialise();
    auto a = store->store(sample("a"));
    sql("DELETE FROM installed_packages");
    struct Case {
        const char* what;
        std::function<void()> action;
        const char* expected;
    };
    const Case cases[] = {
        {"update", [&] { store->update(a); }, "Unable to update package database instance."},
        {"erase", [&] { store->erase(a); }, "Unable to erase package database instance."},
    };
    for (const auto& c : cases) {
        try {
            c.action();
            ADD_FAILURE() << c.what << " succeeded";
        } catch (const zep::PackageException& e) {
            EXPECT_STREQ(e.what(), c.expected) << c.what;
            EXPECT_EQ(e.additionalJSON().value("id", std::int64_t{0}), a.id) << c.what;
        }
        EXPECT_EQ(store->list().count(a.id), 1u) << c.what;
    }
}

TEST_F(PackageStoreRecords, FailedVariableSaveKeepsOldSet) {
    auto store = makeStore();
    store->initialise();
    ASSERT_TRUE(store->setUserVariables({{"keep", "1", {}}}, std::nullopt));
    bw::test::LogCapture log;
    // Text that is not UTF-8 cannot be written as JSON.
    EXPECT_FALSE(store->setUserVariables({{"new", "2", {}}, {"bad", "3", {{"k", "\xff"}}}}, std::nullopt));
    EXPECT_TRUE(log.contains("[zep] Uncaught exception thrown when saving user variables. "));
    ASSERT_EQ(store->getUserVariables().size(), 1u);
    store.reset();
    auto reopened = makeStore();
    reopened->initialise();
    ASSERT_EQ(reopened->getUserVariables().size(), 1u);
    EXPECT_EQ(reopened->getUserVariables()[0].name, "keep");
    EXPECT_TRUE(reopened->setUserVariables({}, std::nullopt));
    EXPECT_TRUE(reopened->getUserVariables().empty());
}

TEST_F(PackageStoreRecords, OldTableIsUpgradedAndLoads) {
    const auto defaults = sample("x");
    makeRoot();
    sql("CREATE TABLE installed_packages (id INTEGER PRIMARY KEY, package_id TEXT NOT NULL, "
        "package_revision_id TEXT NOT NULL, requirements BLOB NOT NULL, environment BLOB NOT NULL, "
        "install_options BLOB NOT NULL, manifest BLOB NOT NULL, remote_meta BLOB)");
    const std::string values = recordValues(defaults);
    sql("INSERT INTO installed_packages VALUES (5, 'p5', 'r5', " + values + ", NULL)");
    sql("INSERT INTO installed_packages VALUES (9, 'p9', 'r9', " + values + ", CAST('not json' AS BLOB))");

    bw::test::LogCapture log;
    auto store = makeStore();
    EXPECT_TRUE(log.contains("[zep] Additional fields required for 'installed_packages' table."));
    EXPECT_TRUE(log.contains("[zep] Added 'installed_packages.deployment_options' column."));
    EXPECT_TRUE(log.contains("[zep] Added 'installed_packages.written_by' column."));
    store->initialise();
    EXPECT_TRUE(log.contains("Error loading remote_meta field for 9"));
    EXPECT_TRUE(log.contains("[zep] 2 package records loaded."));
    const auto list = store->list();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& [id, instance] : list) {
        EXPECT_FALSE(instance.remote_meta.has_value()) << id;
        EXPECT_EQ(instance.deployment_options, zep::DeploymentModificationOptions{}) << id;
        EXPECT_EQ(instance.requirements.user, defaults.requirements.user) << id;
    }
}

// A change an older version left open (its row undo without writers) is undone by the new code:
// the row it replaced comes back, and the row it wrote then names no writer, nor tells any journal
// older.
TEST_F(PackageStoreRecords, AnOldVersionsOpenRowChangeIsUndoneAfterTheUpgrade) {
    const auto defaults = sample("x");
    makeRoot();
    sql("CREATE TABLE installed_packages (id INTEGER PRIMARY KEY, package_id TEXT NOT NULL, "
        "package_revision_id TEXT NOT NULL, requirements BLOB NOT NULL, environment BLOB NOT NULL, "
        "install_options BLOB NOT NULL, manifest BLOB NOT NULL, remote_meta BLOB, deployment_options BLOB)");
    sql("CREATE TABLE pending_row_undo (seq INTEGER PRIMARY KEY, transaction_id INTEGER NOT NULL, instance_id "
        "INTEGER NOT NULL, previous_exists INTEGER NOT NULL, package_id TEXT, package_revision_id TEXT, "
        "requirements BLOB, environment BLOB, install_options BLOB, manifest BLOB, remote_meta BLOB, "
        "deployment_options BLOB)");
    const std::string values = recordValues(defaults);
    sql("INSERT INTO installed_packages VALUES (5, 'p5', 'r2', " + values + ", NULL, NULL)");
    sql("INSERT INTO pending_row_undo VALUES (1, 7, 5, 1, 'p5', 'r1', " + values + ", NULL, NULL)");
    EXPECT_EQ(zep::PackageStore::highestTransactionIdInFile(databasePath()), 7u);
    EXPECT_EQ(zep::PackageStore::rowWritersInFile(databasePath()), (std::map<std::int64_t, std::uint64_t>{}));
    zep::PackageStore::finishRowChangesInFile(databasePath(), 7, true);
    const auto rows = zep::PackageStore::rowsInFile(databasePath());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.at(5).package_revision_id, "r1");
    EXPECT_EQ(zep::PackageStore::rowWritersInFile(databasePath()), (std::map<std::int64_t, std::uint64_t>{}));
    auto store = makeStore();
    store->initialise();
    EXPECT_EQ(store->list().at(5).package_revision_id, "r1");
}

// Each row notes the transaction that wrote it, so that a journal of an older one found later is
// told older; an undone change puts back the writer before it, and a row written outside a
// transaction (or by an older version) names none.
TEST_F(PackageStoreRecords, ARowNotesTheTransactionThatWroteIt) {
    auto store = makeStore();
    store->initialise();
    const auto a = store->store(sample("a"), 4);
    store->finishRowChanges(4, false);
    using Writers = std::map<std::int64_t, std::uint64_t>;
    EXPECT_EQ(zep::PackageStore::rowWritersInFile(databasePath()), (Writers{{a.id, 4}}));
    store->update(a, 9);
    EXPECT_EQ(zep::PackageStore::rowWritersInFile(databasePath()), (Writers{{a.id, 9}}));
    EXPECT_EQ(zep::PackageStore::highestTransactionIdInFile(databasePath()), 9u);
    store->finishRowChanges(9, true);
    EXPECT_EQ(zep::PackageStore::rowWritersInFile(databasePath()), (Writers{{a.id, 4}}));
    store->store(sample("b"));
    EXPECT_EQ(zep::PackageStore::rowWritersInFile(databasePath()), (Writers{{a.id, 4}}));
    EXPECT_EQ(zep::PackageStore::highestTransactionIdInFile(databasePath()), 4u);
}

// A writer damaged in the file (text, negative, real, NULL) says nothing: no journal is told older
// than its row by it, and the highest id known still comes from the other rows, whatever the
// damaged one sorts as.
TEST_F(PackageStoreRecords, ADamagedRowWriterTellsNothing) {
    for (const char* damaged : {"'abc'", "-3", "7.5", "NULL", "x'0102'"}) {
        SCOPED_TRACE(damaged);
        fs::remove_all(base_ / "root");
        auto store = makeStore();
        store->initialise();
        const auto a = store->store(sample("a"), 4);
        const auto b = store->store(sample("b"), 9);
        store->finishRowChanges(4, false);
        store->finishRowChanges(9, false);
        sql("UPDATE installed_packages SET written_by = " + std::string(damaged) +
            " WHERE id = " + std::to_string(a.id));
        using Writers = std::map<std::int64_t, std::uint64_t>;
        EXPECT_EQ(zep::PackageStore::rowWritersInFile(databasePath()), (Writers{{b.id, 9}}));
        EXPECT_EQ(zep::PackageStore::highestTransactionIdInFile(databasePath()), 9u);
        // Written again, the row names its writer anew.
        store.reset();
        store = makeStore();
        store->initialise();
        store->update(a, 12);
        store->finishRowChanges(12, false);
        EXPECT_EQ(zep::PackageStore::rowWritersInFile(databasePath()), (Writers{{a.id, 12}, {b.id, 9}}));
    }
}

// Intents and marks of a version that did not record what lay at a change's paths still load, and
// what is recorded now comes back whole, a path that is not UTF-8 included.
TEST_F(PackageStoreRecords, WhatLayThereBeforeIsAddedToOldTablesAndKeptWhole) {
    makeRoot();
    sql("CREATE TABLE change_intents (transaction_id INTEGER NOT NULL, instance_id INTEGER NOT NULL, package_id TEXT "
        "NOT NULL, display_name TEXT NOT NULL, folders BLOB NOT NULL, before BLOB, after BLOB, PRIMARY KEY "
        "(transaction_id, instance_id))");
    sql("CREATE TABLE damaged_instances (instance_id INTEGER PRIMARY KEY, package_id TEXT NOT NULL, display_name "
        "TEXT NOT NULL, folders BLOB NOT NULL, before BLOB, after BLOB, reason TEXT NOT NULL)");
    sql("INSERT INTO change_intents VALUES (3, 4, 'old', '', CAST('[]' AS BLOB), NULL, NULL)");
    sql("INSERT INTO damaged_instances VALUES (6, 'older', '', CAST('[]' AS BLOB), NULL, NULL, 'cut')");

    bw::test::LogCapture log;
    auto store = makeStore();
    EXPECT_TRUE(log.contains("[zep] Added 'change_intents.phase' column.")) << log.text();
    ASSERT_EQ(store->intents().size(), 1u);
    EXPECT_EQ(store->intents()[0].unreadable, "");
    EXPECT_FALSE(store->intents()[0].prior.has_value());
    // Recorded before its files only, as every change of those versions was.
    EXPECT_EQ(store->intents()[0].phase, zep::ChangeIntent::Phase::files);
    ASSERT_EQ(store->damagedPlugins().size(), 1u);
    EXPECT_FALSE(store->damagedPlugins()[0].prior.has_value());

    using Kind = zep::PriorEntry::Kind;
    const zep::PriorRecord prior{{"/host/Plug/a.js", {Kind::file, 4, "abcd", 0640}},
                                 {"/host/Plug/\xff\xfe.js", {Kind::link, 7, "ef01", 0777}},
                                 {"/host/Presets/none", {Kind::none, 0, "", 0}},
                                 {"/host/Sub/behind", {Kind::unreachable, 0, "", 0}}};
    zep::ChangeIntent intent;
    intent.transaction_id = 8;
    intent.instance_id = 9;
    intent.after = sample("new");
    intent.prior = prior;
    store->markDamaged(store->recordIntent(intent), "cut");
    store = makeStore();
    for (const auto& mark : store->damagedPlugins()) {
        if (mark.instance_id != 9) continue;
        ASSERT_TRUE(mark.prior.has_value());
        EXPECT_EQ(*mark.prior, prior);
    }
    intent.transaction_id = 10;
    intent.phase = zep::ChangeIntent::Phase::commit;
    store->recordIntent(intent);
    const auto intents = makeStore()->intents();
    ASSERT_EQ(intents.size(), 2u);
    ASSERT_TRUE(intents[1].prior.has_value());
    EXPECT_EQ(*intents[1].prior, prior);
    EXPECT_EQ(intents[0].phase, zep::ChangeIntent::Phase::files);
    EXPECT_EQ(intents[1].phase, zep::ChangeIntent::Phase::commit);
}

// The phase follows the row: its write inside the transaction says the commit may have begun, its
// undo takes that back, and the rows' end by the journal's verdict takes the intent with them. A
// new actor (a recovery's) keeps the intent for the folders; one that joined the transaction does not.
TEST_F(PackageStoreRecords, TheIntentsPhaseAndEndFollowItsRows) {
    using Phase = zep::ChangeIntent::Phase;
    using Side = zep::PackageStore::IntentSide;
    auto store = makeStore();
    store->initialise();
    const auto phases = [&] {
        std::vector<Phase> found;
        for (const auto& intent : zep::PackageStore::intentsInFile(databasePath())) found.push_back(intent.phase);
        return found;
    };
    const auto pending = [&] {
        bw::bm::sqlite::Database database;
        database.open(databasePath());
        bw::bm::sqlite::Statement count(database, "SELECT COUNT(*) FROM pending_row_undo");
        count.step();
        return count.columnInt64(0);
    };
    zep::ChangeIntent intent;
    intent.transaction_id = 5;
    intent.instance_id = store->reserveInstanceId();
    intent.after = sample("a");
    intent.after->id = intent.instance_id;
    store->recordIntent(intent);
    EXPECT_EQ(phases(), std::vector<Phase>{Phase::files});
    store->store(*intent.after, 5);
    EXPECT_EQ(phases(), std::vector<Phase>{Phase::commit});
    store->finishRowChanges(5, true);
    EXPECT_EQ(phases(), std::vector<Phase>{Phase::files});
    EXPECT_TRUE(store->list().empty());

    // Kept by the journal's verdict: rows and intent end together.
    store->store(*intent.after, 5);
    store->finishRowChangesSettled(5, Side::after);
    EXPECT_TRUE(phases().empty());
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(zep::PackageStore::rowsInFile(databasePath()).count(intent.instance_id), 1u);

    // Undone by it: the row is the one before, the intent gone; one that cannot be read stays.
    zep::ChangeIntent update = intent;
    update.transaction_id = 6;
    update.before = intent.after;
    update.after->package_revision_id = "rev-a2";
    store->recordIntent(update);
    zep::ChangeIntent other = intent;
    other.transaction_id = 6;
    other.instance_id = intent.instance_id + 1;
    other.after->id = other.instance_id;
    store->recordIntent(other);
    sql("UPDATE change_intents SET after = X'A300' WHERE instance_id = " + std::to_string(other.instance_id));
    store->update(*update.after, 6);
    EXPECT_EQ(phases(), (std::vector<Phase>{Phase::commit, Phase::commit}));
    zep::StoreRowActor(databasePath()).finishSettled(6, Side::before);
    EXPECT_EQ(phases(), std::vector<Phase>{Phase::files});
    store = makeStore();
    store->initialise();
    EXPECT_EQ(store->list().at(intent.instance_id).package_revision_id, "rev-a");
    EXPECT_EQ(pending(), 0);
    sql("DELETE FROM change_intents");

    // The commit walk of a transaction the actor joined takes the intent with the rows; a new
    // actor's keeps it, so that the folders decide when no journal finished the files.
    for (const bool joined : {true, false}) {
        SCOPED_TRACE(joined ? "joined" : "new actor");
        update.transaction_id = joined ? 7 : 8;
        store->recordIntent(update);
        zep::StoreRowActor rows(databasePath(), store.get());
        if (joined) rows.start(update.transaction_id);
        store->update(*update.after, update.transaction_id);
        rows.commit(update.transaction_id);
        EXPECT_EQ(pending(), 0);
        EXPECT_EQ(phases(), joined ? std::vector<Phase>{} : std::vector<Phase>{Phase::commit});
    }
}

// A phase written by no version of ours (damage, another type) reads as "files": the intent stays,
// whole, and can still be settled.
TEST_F(PackageStoreRecords, ADamagedPhaseReadsAsFilesAndKeepsItsIntent) {
    auto store = makeStore();
    zep::ChangeIntent intent;
    intent.instance_id = 4;
    intent.after = sample("a");
    intent.after->id = 4;
    const std::pair<const char*, zep::ChangeIntent::Phase> stored[] = {
        {"NULL", zep::ChangeIntent::Phase::files},      {"7", zep::ChangeIntent::Phase::files},
        {"'garbage'", zep::ChangeIntent::Phase::files}, {"X'00FF636F6D6D6974'", zep::ChangeIntent::Phase::files},
        {"'commit '", zep::ChangeIntent::Phase::files}, {"'commit'", zep::ChangeIntent::Phase::commit}};
    for (std::size_t i = 0; i < std::size(stored); ++i) {
        intent.transaction_id = i + 1;
        store->recordIntent(intent);
        sql(std::string("UPDATE change_intents SET phase = ") + stored[i].first +
            " WHERE transaction_id = " + std::to_string(i + 1));
    }
    const auto intents = zep::PackageStore::intentsInFile(databasePath());
    ASSERT_EQ(intents.size(), std::size(stored));
    for (std::size_t i = 0; i < std::size(stored); ++i) {
        SCOPED_TRACE(stored[i].first);
        EXPECT_EQ(intents[i].phase, stored[i].second);
        EXPECT_EQ(intents[i].unreadable, "");
        ASSERT_TRUE(intents[i].after.has_value());
    }
    store->settleIntent(intents[2], zep::PackageStore::IntentSide::after);
    EXPECT_EQ(zep::PackageStore::intentsInFile(databasePath()).size(), std::size(stored) - 1);
}

TEST_F(PackageStoreRecords, DamagedFilesFailWithClearErrors) {
    makeRoot();
    bw::test::writeFile(databasePath(), std::string(200, 'x') + " this is a text file\n");
    try {
        makeStore();
        ADD_FAILURE() << "a text file was taken for a database";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error creating ZEP tables.");
        EXPECT_EQ(nestedText(e), "file is not a database; statement: PRAGMA user_version");
    }

    fs::remove(databasePath());
    makeStore().reset();
    sql("INSERT INTO installed_packages (package_id, package_revision_id, requirements, environment, "
        "install_options, manifest) VALUES ('p', 'r', CAST('{}' AS BLOB), CAST('{}' AS BLOB), "
        "CAST('{}' AS BLOB), CAST('{not json' AS BLOB))");
    // A damaged row loads as far as it can and is told as damage on its own card, by why.
    auto store = makeStore();
    bw::test::LogCapture log;
    store->initialise();
    ASSERT_EQ(store->list().size(), 1u);
    EXPECT_EQ(store->list().begin()->second.package_id, "p");
    const auto marks = store->damagedPlugins();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].instance_id, store->list().begin()->first);
    EXPECT_EQ(marks[0].reason.rfind("Its record in the package database cannot be read: ", 0), 0u) << marks[0].reason;
    EXPECT_TRUE(log.contains("[zep] The record of instance 1 cannot be read whole: "));
}

// A real database with a record, damaged three ways: the store names the file and changes nothing;
// allowed to, it sets the file aside unchanged and starts with an empty database.
TEST_F(PackageStoreRecords, DamagedDatabaseIsNamedAndSetAsideOnlyWhenAllowed) {
    {
        auto store = makeStore();
        auto instance = sample("p1");
        for (int i = 0; i < 300; ++i)
            instance.manifest.files[zep::PatternSingular("${place}/file-" + std::to_string(i))] = {};
        store->store(instance);
    }
    const std::string good = bw::test::readFile(databasePath());
    ASSERT_GT(good.size(), 8192u);
    std::string garbage(good.size(), '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919u + 13u) % 251u);
    const struct {
        const char* name;
        std::string bytes;
    } damages[] = {{"empty", ""}, {"cut in half", good.substr(0, good.size() / 2)}, {"garbage", garbage}};
    const auto rootEntries = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(base_ / "root")) names.insert(entry.path().filename());
        return names;
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        fs::remove_all(base_ / "root");
        fs::create_directories(base_ / "root");
        bw::test::writeFile(databasePath(), damage.bytes);
        configuration_.putInteger(zep::kSetAsideDamagedDatabaseKey, 0);
        try {
            makeStore();
            ADD_FAILURE() << "a damaged database was opened";
        } catch (const zep::DamagedPackageDatabase& e) {
            EXPECT_STREQ(e.what(), "Error creating ZEP tables.");
            EXPECT_EQ(e.path(), databasePath());
            EXPECT_NE(nestedText(e), "(none)");
        }
        EXPECT_EQ(rootEntries(), std::set<std::string>{"zep.sqlite"});
        EXPECT_EQ(bw::test::readFile(databasePath()), damage.bytes);

        configuration_.putInteger(zep::kSetAsideDamagedDatabaseKey, 1);
        // Damaged twice within a second: the second copy gets a name of its own.
        for (int start = 1; start <= 2; ++start) {
            bw::test::writeFile(databasePath(), damage.bytes);
            bw::test::LogCapture log;
            auto store = makeStore();
            store->initialise();
            EXPECT_TRUE(store->list().empty());
            EXPECT_EQ(store->store(sample("fresh")).id, 1);
            EXPECT_TRUE(log.contains("was set aside as")) << log.text();
        }
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(base_ / "root"))
            if (entry.path().filename().string().rfind("zep.sqlite.damaged-", 0) == 0) aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 2u);
        for (const auto& file : aside) EXPECT_EQ(bw::test::readFile(file), damage.bytes) << file;
    }
}

TEST_F(PackageStoreRecords, TempFolderIsEmptiedAndCounted) {
    makeStore().reset();
    fs::create_directories(base_ / "temp" / "job" / "sub");
    bw::test::writeFile(base_ / "temp" / "job" / "sub" / "f", "x");
    bw::test::LogCapture log;
    makeStore();
    EXPECT_TRUE(log.contains("[zep] Deleted 3 temp zep files during startup."));
    EXPECT_FALSE(fs::exists(base_ / "temp" / "job"));
}

TEST_F(PackageStoreRecords, TempFolderHoldingTheRootIsRefused) {
    struct Layout {
        const char* temp;
        const char* root;
        bool refused;
    };
    const Layout layouts[] = {
        {"same", "same", true},       {"t", "t/root", true},      {"t/", "t/./root", true},
        {"root/temp", "root", false}, {"tmp", "tmp-root", false},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(std::string(layout.temp) + " / " + layout.root);
        const auto dir = base_ / std::to_string(&layout - layouts);
        configuration_.putPath("zep.temp_dir", dir / layout.temp);
        configuration_.putPath("zep.root_dir", dir / layout.root);
        const auto database = dir / layout.root / "zep.sqlite";
        if (layout.refused) {
            EXPECT_THROW(makeStore(), std::runtime_error);
            EXPECT_FALSE(fs::exists(database));
            // A database already there survives a second try.
            fs::create_directories(dir / layout.root);
            fs::permissions(dir / layout.root, fs::perms::owner_all, fs::perm_options::replace);
            bw::test::writeFile(database, "records");
            EXPECT_THROW(makeStore(), std::runtime_error);
            EXPECT_EQ(bw::test::readFile(database), "records");
            continue;
        }
        {
            auto store = makeStore();
            store->initialise();
            store->store(sample("kept"));
        }
        auto reopened = makeStore();
        reopened->initialise();
        EXPECT_EQ(reopened->list().size(), 1u);
    }
}

}  // namespace

namespace {

// An instance whose files lie in `folder`, one of them a level deeper.
zep::InstalledPackageInstance recordsPluginIn(const std::string& packageId, const std::string& revision,
                                              const fs::path& folder) {
    zep::InstalledPackageInstance instance;
    instance.package_id = packageId;
    instance.package_revision_id = revision;
    instance.environment.variables["plugins"] = {folder.string(), false};
    instance.manifest.files[zep::PatternSingular("${plugins}/a.js")] = {};
    instance.manifest.files[zep::PatternSingular("${plugins}/sub/b.js")] = {};
    return instance;
}

}  // namespace

// A change that no journal can finish: its rows go back as before it, and its instance stays
// marked, in the file, with both revisions, until its removal is kept; rows an earlier run left
// under a reused id, an undone change and an update kept over it mend nothing.
TEST_F(PackageStoreRecords, AnInstanceMarkedDamagedStaysSoUntilItsRemovalIsKept) {
    const fs::path folder = "/opt/host/Plug-ins/Plug";
    auto store = makeStore();
    store->initialise();
    const auto r1 = store->store(recordsPluginIn("plug", "r1", folder));
    auto r2 = recordsPluginIn("plug", "r2", folder);
    r2.id = r1.id;
    store->update(r2, 7);
    const auto marked = store->markRowChangesDamaged(7, "the service's journal cannot be read");
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].instance_id, r1.id);
    EXPECT_EQ(marked[0].package_id, "plug");
    EXPECT_EQ(marked[0].folders, std::vector<fs::path>{folder});
    // The row says what was there before, and the mark says it is not whole.
    ASSERT_EQ(store->list().size(), 1u);
    EXPECT_EQ(store->list().at(r1.id).package_revision_id, "r1");
    store.reset();

    const auto kept = zep::PackageStore::damagedPluginsInFile(databasePath());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].instance_id, r1.id);
    EXPECT_EQ(kept[0].folders, std::vector<fs::path>{folder});
    ASSERT_TRUE(kept[0].before && kept[0].after);
    EXPECT_EQ(kept[0].before->package_revision_id, "r1");
    EXPECT_EQ(kept[0].after->package_revision_id, "r2");
    EXPECT_EQ(kept[0].reason, "the service's journal cannot be read");

    store = makeStore();
    store->initialise();
    store->update(r2, 8);
    store->finishRowChanges(8, false, true);
    EXPECT_EQ(store->damagedPlugins().size(), 1u) << "rows forgotten under a reused id mended it";
    store->update(r1, 9);
    store->finishRowChanges(9, true);
    EXPECT_EQ(store->damagedPlugins().size(), 1u) << "an undone change mended it";
    store->update(r1, 10);
    store->finishRowChanges(10, false);
    EXPECT_EQ(store->damagedPlugins().size(), 1u) << "an update kept over it mended it";
    store->erase(store->list().at(r1.id), 12);
    store->finishRowChanges(12, false);
    EXPECT_TRUE(store->damagedPlugins().empty());

    // A new install that cannot be finished leaves no row, and still it is named, by the name the
    // catalogue gave the package.
    auto named = recordsPluginIn("other", "r1", "/opt/host/Plug-ins/Other");
    named.remote_meta = nlohmann::json{{"name", "Other Effects"}};
    const auto other = store->store(named, 11);
    const auto fresh = store->markRowChangesDamaged(11, "cut");
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].folders, std::vector<fs::path>{"/opt/host/Plug-ins/Other"});
    EXPECT_EQ(fresh[0].name(), "Other Effects");
    EXPECT_EQ(store->list().count(other.id), 0u);
    EXPECT_EQ(zep::PackageStore::transactionsWithPendingRowsInFile(databasePath()), std::vector<std::uint64_t>{});
}

// The intent of each kind of change is in the file before any file is touched, whole (both records,
// hashes included) after a crash, and settling it either way leaves the row as that side says, with
// nothing of the transaction pending and the intent gone.
TEST_F(PackageStoreRecords, AnIntentOutlivesACrashAndSettlesTheRowEitherWay) {
    const fs::path folder = "/opt/host/Plug-ins/Plug";
    auto withHash = [&](const std::string& revision) {
        auto record = recordsPluginIn("plug", revision, folder);
        record.manifest.files[zep::PatternSingular("${plugins}/a.js")] = {{}, "hash-of-" + revision, 7};
        record.remote_meta = nlohmann::json{{"name", "Plug Effects"}};
        return record;
    };
    enum class Kind { install, update, removal };
    for (const Kind kind : {Kind::install, Kind::update, Kind::removal}) {
        for (const auto side : {zep::PackageStore::IntentSide::before, zep::PackageStore::IntentSide::after}) {
            SCOPED_TRACE(static_cast<int>(kind) * 2 + static_cast<int>(side));
            fs::remove_all(base_ / "root");
            auto store = makeStore();
            store->initialise();
            zep::ChangeIntent intent;
            intent.transaction_id = 4;
            if (kind != Kind::install) {
                intent.before = store->store(withHash("r1"));
                intent.instance_id = intent.before->id;
            } else {
                intent.instance_id = store->reserveInstanceId();
            }
            if (kind != Kind::removal) {
                intent.after = withHash("r2");
                intent.after->id = intent.instance_id;
            }
            const auto recorded = store->recordIntent(intent);
            EXPECT_EQ(recorded.folders, std::vector<fs::path>{folder});
            EXPECT_EQ(recorded.display_name, "Plug Effects");
            EXPECT_EQ(recorded.package_id, "plug");
            // The row change that follows the files, as the operations make it.
            if (kind == Kind::install) EXPECT_EQ(store->store(*intent.after, 4).id, intent.instance_id);
            if (kind == Kind::update) store->update(*intent.after, 4);
            if (kind == Kind::removal) store->erase(*intent.before, 4);
            store.reset();

            const auto found = zep::PackageStore::intentsInFile(databasePath());
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].transaction_id, 4u);
            EXPECT_EQ(found[0].instance_id, intent.instance_id);
            EXPECT_EQ(found[0].display_name, "Plug Effects");
            EXPECT_EQ(found[0].before.has_value(), kind != Kind::install);
            EXPECT_EQ(found[0].after.has_value(), kind != Kind::removal);
            if (found[0].before) EXPECT_EQ(json(*found[0].before), json(*intent.before));
            if (found[0].after) EXPECT_EQ(json(*found[0].after), json(*intent.after));

            zep::PackageStore::settleIntentInFile(databasePath(), found[0], side);
            EXPECT_TRUE(zep::PackageStore::intentsInFile(databasePath()).empty());
            EXPECT_TRUE(zep::PackageStore::transactionsWithPendingRowsInFile(databasePath()).empty());
            store = makeStore();
            store->initialise();
            const auto& expected = side == zep::PackageStore::IntentSide::before ? intent.before : intent.after;
            const auto rows = store->list();
            ASSERT_EQ(rows.size(), expected ? 1u : 0u);
            if (expected) EXPECT_EQ(json(rows.at(intent.instance_id)), json(*expected));
            EXPECT_TRUE(store->damagedPlugins().empty());
        }
    }
}

// An intent that its folder settles neither way becomes the instance's mark, with both revisions,
// told from the file; the row is the one before (for an install, the new one, so that the person
// can mend it from its card). Only clearing the mark takes it away.
TEST_F(PackageStoreRecords, AnIntentMarkedDamagedKeepsBothRevisionsUntilCleared) {
    const fs::path folder = "/opt/host/Plug-ins/Plug";
    for (const bool install : {false, true}) {
        SCOPED_TRACE(install ? "install" : "update");
        fs::remove_all(base_ / "root");
        auto store = makeStore();
        store->initialise();
        zep::ChangeIntent intent;
        intent.transaction_id = 3;
        intent.instance_id = store->reserveInstanceId();
        if (!install) intent.before = store->store(recordsPluginIn("plug", "r1", folder));
        intent.instance_id = install ? intent.instance_id : intent.before->id;
        intent.after = recordsPluginIn("plug", "r2", folder);
        intent.after->id = intent.instance_id;
        intent = store->recordIntent(intent);
        if (install)
            store->store(*intent.after, 3);
        else
            store->update(*intent.after, 3);

        const auto mark = store->markDamaged(intent, "both journals are damaged");
        EXPECT_EQ(mark.instance_id, intent.instance_id);
        EXPECT_EQ(store->list().at(intent.instance_id).package_revision_id, install ? "r2" : "r1");
        store.reset();

        EXPECT_TRUE(zep::PackageStore::intentsInFile(databasePath()).empty());
        EXPECT_TRUE(zep::PackageStore::transactionsWithPendingRowsInFile(databasePath()).empty());
        const auto marks = zep::PackageStore::damagedPluginsInFile(databasePath());
        ASSERT_EQ(marks.size(), 1u);
        EXPECT_EQ(marks[0].instance_id, intent.instance_id);
        EXPECT_EQ(marks[0].package_id, "plug");
        EXPECT_EQ(marks[0].folders, std::vector<fs::path>{folder});
        EXPECT_EQ(marks[0].before.has_value(), !install);
        ASSERT_TRUE(marks[0].after);
        EXPECT_EQ(json(*marks[0].after), json(*intent.after));
        EXPECT_EQ(marks[0].reason, "both journals are damaged");

        store = makeStore();
        store->initialise();
        store->clearDamageMark(intent.instance_id + 1);
        EXPECT_EQ(store->damagedPlugins().size(), 1u);
        store->clearDamageMark(intent.instance_id);
        EXPECT_TRUE(store->damagedPlugins().empty());
    }
}

// A mending (an install over it, or its removal) that fails over a plug-in already marked keeps
// the mark's revisions and its reason: the person still learns why it was damaged, not only that
// the mending failed.
TEST_F(PackageStoreRecords, AFailedMendingKeepsTheMarksReason) {
    const fs::path folder = "/opt/host/Plug-ins/Plug";
    for (const bool removal : {false, true}) {
        SCOPED_TRACE(removal ? "removal" : "install over it");
        fs::remove_all(base_ / "root");
        auto store = makeStore();
        store->initialise();
        zep::ChangeIntent update;
        update.transaction_id = 3;
        update.before = store->store(recordsPluginIn("plug", "r1", folder));
        update.instance_id = update.before->id;
        update.after = recordsPluginIn("plug", "r2", folder);
        update.after->id = update.instance_id;
        store->markDamaged(store->recordIntent(update), "both journals are damaged");

        zep::ChangeIntent mending;
        mending.transaction_id = 4;
        mending.instance_id = update.instance_id;
        mending.before = store->list().at(update.instance_id);
        if (!removal) {
            mending.after = recordsPluginIn("plug", "r2", folder);
            mending.after->id = update.instance_id;
        }
        const auto mark = store->markDamaged(store->recordIntent(mending),
                                             "A change of it failed and could not be undone completely.");
        EXPECT_EQ(mark.reason, "both journals are damaged");
        store.reset();
        const auto marks = zep::PackageStore::damagedPluginsInFile(databasePath());
        ASSERT_EQ(marks.size(), 1u);
        EXPECT_EQ(marks[0].reason, "both journals are damaged");
        ASSERT_TRUE(marks[0].before && marks[0].after);
        EXPECT_EQ(marks[0].before->package_revision_id, "r1");
        EXPECT_EQ(marks[0].after->package_revision_id, "r2");
    }
}

// An id an intent or a mark names is never given to a new row: a later install would otherwise
// inherit a mark, or be settled by an older intent.
TEST_F(PackageStoreRecords, IdsOfIntentsAndMarksAreNotGivenToNewRows) {
    auto store = makeStore();
    store->initialise();
    const auto first = store->store(sample("a"));
    zep::ChangeIntent intent;
    intent.transaction_id = 2;
    intent.instance_id = store->reserveInstanceId();
    intent.after = sample("b");
    intent.after->id = intent.instance_id;
    EXPECT_EQ(intent.instance_id, first.id + 1);
    store->recordIntent(intent);
    const auto second = store->store(sample("c"));
    EXPECT_EQ(second.id, intent.instance_id + 1);

    // The newest row is removed and its instance marked: its id stays taken.
    zep::ChangeIntent removal;
    removal.transaction_id = 5;
    removal.instance_id = second.id;
    removal.before = second;
    store->markDamaged(store->recordIntent(removal), "cut");
    store->erase(store->list().at(second.id));
    store->forgetIntent(2);
    const auto third = store->store(sample("d"), 6);
    EXPECT_EQ(third.id, second.id + 1);
}

// Marks of older versions, kept by folder, are still told after the upgrade: by the instance whose
// files lie in that folder, or under an id of their own when none does.
TEST_F(PackageStoreRecords, OldFolderMarksAreKeptByInstance) {
    {
        auto store = makeStore();
        store->initialise();
        auto plug = recordsPluginIn("plug", "r1", "/opt/host/Plug-ins/Plug");
        plug.remote_meta = nlohmann::json{{"name", "Plug Effects"}};
        store->store(plug);
    }
    sql("DROP TABLE damaged_instances");
    sql("CREATE TABLE damaged_plugins (\n    folder TEXT PRIMARY KEY, \n    package_id TEXT NOT NULL, \n    reason "
        "TEXT "
        "NOT NULL)");
    sql("INSERT INTO damaged_plugins VALUES ('/opt/host/Plug-ins/Plug', 'Plug Effects', 'cut in its update')");
    sql("INSERT INTO damaged_plugins VALUES ('/opt/host/Plug-ins/Gone', 'gone', 'cut in its install')");

    auto store = makeStore();
    store->initialise();
    const auto marks = store->damagedPlugins();
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].instance_id, 1);
    EXPECT_EQ(marks[0].package_id, "plug");
    EXPECT_EQ(marks[0].name(), "Plug Effects");
    EXPECT_EQ(marks[0].folders, std::vector<fs::path>{"/opt/host/Plug-ins/Plug"});
    EXPECT_EQ(marks[0].reason, "cut in its update");
    EXPECT_EQ(marks[1].instance_id, 2);
    EXPECT_EQ(marks[1].name(), "gone");
    EXPECT_EQ(marks[1].folders, std::vector<fs::path>{"/opt/host/Plug-ins/Gone"});
    EXPECT_FALSE(marks[1].before || marks[1].after);
    EXPECT_NE(store->store(sample("new")).id, 2);
    store.reset();
    bw::bm::sqlite::Database database;
    database.open(databasePath());
    bw::bm::sqlite::Statement old(database, "SELECT 1 FROM sqlite_master WHERE name = 'damaged_plugins'");
    EXPECT_FALSE(old.step());
}

namespace {

// A record whose text or parts cannot be read harms only its own card: every other row loads as it
// was, the damaged one is told on its own card with valid text (a byte that is not UTF-8 shown as
// \xHH, a NUL as \x00), the page's list of them can be sent, and writing the row anew mends it.
TEST_F(PackageStoreRecords, ARecordThatCannotBeReadHarmsOnlyItsOwnCard) {
    const fs::path folder = "/opt/host/Plug-ins/Plug";
    struct Case {
        const char* name;
        bool intent;         // the plug-in's change is under way and its intent is marked damaged first
        const char* damage;  // SQL run on the file afterwards; ?1 is the damaged plug-in's id
        bool marked;         // its card tells it damaged
        const char* shown;   // what its card or list entry shows of the bad text
    };
    const Case cases[] = {
        {"row text A3 00", false, "UPDATE installed_packages SET package_id = X'41A30042' WHERE id = ?1", false,
         "A\\xA3\\x00B"},
        {"row manifest A3 00", false, "UPDATE installed_packages SET manifest = X'A300' WHERE id = ?1", true,
         "cannot be read"},
        {"row of wrong types", false,
         "UPDATE installed_packages SET requirements = 42, environment = 1.5 WHERE id = ?1", true, "cannot be read"},
        {"row garbage", false, "UPDATE installed_packages SET deployment_options = 'garbage{' WHERE id = ?1", true,
         "cannot be read"},
        {"intent record A3 00", true, "UPDATE change_intents SET after = X'A300', before = X'A300'", true, "\\xA3"},
        {"intent text A3 00", true, "UPDATE change_intents SET display_name = X'A300'", true, "\\xA3\\x00"},
        {"intent id of a wrong type", true, "UPDATE change_intents SET instance_id = 'x' || instance_id", true, "plug"},
        {"row text with a backslash-x of its own", false,
         "UPDATE installed_packages SET package_revision_id = 'r\\x41' || X'A3' WHERE id = ?1", false, "r\\x41\\xA3"},
        {"mark text A3 00", false, "UPDATE damaged_instances SET reason = X'A300', display_name = X'41A300'", true,
         "\\xA3\\x00"},
        {"mark garbage", false, "UPDATE damaged_instances SET folders = X'A300', after = 7, reason = 3", true, "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base_ / "root");
        std::string untouched;
        std::int64_t id = 0;
        {
            auto store = makeStore();
            store->initialise();
            const auto other = store->store(sample("other"));
            untouched = json(other);
            const auto plug = store->store(recordsPluginIn("plug", "r1", folder));
            id = plug.id;
            const std::string text = c.damage;
            if (text.find("damaged_instances") != std::string::npos) {
                zep::ChangeIntent removal;
                removal.transaction_id = 3;
                removal.instance_id = id;
                removal.before = plug;
                store->markDamaged(store->recordIntent(removal), "cut");
            }
            if (c.intent) {
                zep::ChangeIntent update;
                update.transaction_id = 4;
                update.instance_id = id;
                update.before = plug;
                update.after = recordsPluginIn("plug", "r2", folder);
                update.after->id = id;
                store->recordIntent(update);
            }
        }
        {
            bw::bm::sqlite::Database database;
            database.open(databasePath());
            bw::bm::sqlite::Statement damage(database, c.damage);
            if (std::string(c.damage).find("?1") != std::string::npos) damage.bindInt64(1, id);
            damage.execute();
        }
        // A start: an intent no journal finishes is marked with why its record cannot be read.
        auto store = makeStore();
        ASSERT_NO_THROW(store->initialise());
        for (const auto& intent : store->intents())
            store->markDamaged(intent, intent.unreadable.empty() ? "cut" : "unreadable: " + intent.unreadable);
        const auto rows = store->list();
        ASSERT_EQ(rows.size(), 2u);
        std::int64_t otherId = 0;
        for (const auto& [rowId, row] : rows)
            if (rowId != id) otherId = rowId;
        EXPECT_EQ(json(rows.at(otherId)), untouched);

        nlohmann::json list;
        ASSERT_NO_THROW(list = zep::installedListJson(rows, store->damagedPlugins()));
        std::string sent;
        ASSERT_NO_THROW(sent = list.dump()) << "the page's list cannot be sent";
        // What the page shows, and what the box at start tells of each mark.
        std::string told;
        for (const auto& mark : store->damagedPlugins()) {
            EXPECT_TRUE(bw::bm::utils::isValidUtf8(mark.name() + mark.reason)) << mark.reason;
            told += mark.name() + ": " + mark.reason + "\n";
        }
        const std::string shown = nlohmann::json(c.shown).dump();
        EXPECT_TRUE(sent.find(shown.substr(1, shown.size() - 2)) != std::string::npos ||
                    told.find(c.shown) != std::string::npos)
            << sent << "\n"
            << told;
        for (const auto& entry : list) {
            const bool isPlug = entry.at(0).get<std::int64_t>() == id;
            EXPECT_EQ(entry.at(1).contains("damaged"), isPlug && c.marked) << entry.dump();
            if (isPlug && c.marked) {
                const auto& damaged = entry.at(1).at("damaged");
                EXPECT_TRUE(damaged.at("reason").is_string());
                EXPECT_TRUE(damaged.at("folders").is_array());
            }
        }
        // Written anew (an install over it or its removal, as the operations write it), it loads whole.
        auto mended = recordsPluginIn("plug", "r2", folder);
        mended.id = id;
        store->update(mended, 9);
        store->finishRowChanges(9, false);
        store->clearDamageMark(id);
        EXPECT_TRUE(store->damagedPlugins().empty());
        store.reset();
        store = makeStore();
        store->initialise();
        EXPECT_TRUE(store->damagedPlugins().empty());
        EXPECT_TRUE(store->intents().empty()) << "an intent is settled at every start again";
        EXPECT_EQ(store->list().at(id).package_revision_id, "r2");
        store->erase(store->list().at(id), 10);
        store->finishRowChanges(10, false);
        EXPECT_EQ(store->list().size(), 1u);
    }
}

}  // namespace

namespace {

// A variable of the person's that cannot be read (garbage, bytes that are not UTF-8, wrong types)
// harms neither the plug-ins nor the other variables: the store still opens, what can be read is
// valid text, and the next save writes a whole table again.
TEST_F(PackageStoreRecords, AVariableThatCannotBeReadHarmsNothingElse) {
    struct Case {
        const char* name;
        const char* damage;  // SQL run on the file; the variable "bad" is there before
        bool kept;           // "bad" is still listed (its texts made valid)
    };
    const Case cases[] = {
        {"constraints garbage", "UPDATE user_variables SET constraints = CAST('{not json' AS BLOB) WHERE name = 'bad'",
         false},
        {"constraints A3 00", "UPDATE user_variables SET constraints = X'A300' WHERE name = 'bad'", false},
        {"constraints of a wrong type", "UPDATE user_variables SET constraints = 42 WHERE name = 'bad'", false},
        {"value A3 00", "UPDATE user_variables SET value = X'41A30042' WHERE name = 'bad'", true},
        {"name A3 00", "UPDATE user_variables SET name = X'62A300' WHERE name = 'bad'", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base_ / "root");
        std::string plugins;
        {
            auto store = makeStore();
            store->initialise();
            store->store(sample("other"));
            plugins = json(store->list());
            ASSERT_TRUE(store->setUserVariables({{"keep", "1", {{"host.id", "h1"}}}, {"bad", "2", {}}}, std::nullopt));
        }
        sql(c.damage);
        auto store = makeStore();
        ASSERT_NO_THROW(store->initialise());
        EXPECT_EQ(json(store->list()), plugins);
        const auto variables = store->getUserVariables();
        ASSERT_EQ(variables.size(), c.kept ? 2u : 1u);
        EXPECT_EQ(variables[0].name, "keep");
        EXPECT_EQ(variables[0].value, "1");
        std::string sent;
        ASSERT_NO_THROW(sent = json(variables)) << "the page's variables cannot be sent";
        EXPECT_TRUE(bw::bm::utils::isValidUtf8(sent)) << sent;
        if (c.kept) EXPECT_NE(sent.find("\\\\xA3"), std::string::npos) << sent;
        EXPECT_TRUE(store->setUserVariables({{"new", "3", {}}}, zep::Requirements({}, {{"host.id", "h9"}})));
        store.reset();
        store = makeStore();
        ASSERT_NO_THROW(store->initialise());
        EXPECT_EQ(store->getUserVariables().size(), c.kept ? 3u : 2u);
    }
}

}  // namespace
