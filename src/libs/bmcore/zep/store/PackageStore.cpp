/*
 * Keeps the records of installed plug-ins and the user variables in SQLite, with loaded copies in
 * memory for readers. A row change made inside a journal transaction first saves an undo row;
 * later the change is kept by forgetting that undo, or taken back by replaying it. Intents and
 * damage marks describe changes whose files may be half done, so that recovery can settle the row
 * to one side or tell the person. Many operations exist twice: on the open connection, where
 * memory is refreshed too, and as an InFile form that opens the database by path. Data locks are
 * taken before databaseMutex_.
 */
#include "bmcore/zep/store/PackageStore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <iterator>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "bmcore/config/Configuration.h"
#include "bmcore/logging/Log.h"
#include "bmcore/sqlite/SetAside.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/store/Folders.h"
#include "common/ExceptionText.h"
#include "common/QuotedPath.h"
#include "common/Utf8.h"

namespace fs = std::filesystem;

namespace bw::bm::zep {

namespace {

// The program's connection and those that recovery opens on the same file wait for each other's
// short writes instead of failing.
constexpr int storeBusyTimeoutMs = 10000;

// A connection of its own to the package database at `path`.
void addRecordColumns(sqlite::Database& database);

// Adding the record columns here lets the InFile functions read `prior`, `phase` and `written_by`
// from a file that no current store has opened yet. Tables are not made here, which is why callers
// ask storeHasTable before they query, and those that must bear a missing file test for it before
// they call.
sqlite::Database openStoreFile(const fs::path& path) {
    sqlite::Database database(path);
    database.setBusyTimeout(storeBusyTimeoutMs);
    addRecordColumns(database);
    return database;
}

// `id` is SQLite's own row id, so lastInsertRowId() gives the instance id back after an insert.
// The BLOB columns hold JSON text written by toBlob. `written_by` is the journal transaction that
// last wrote the row; it stays NULL for a row that was only ever written outside one.
constexpr const char* createInstalledPackages =
    "CREATE TABLE IF NOT EXISTS installed_packages (\n    id INTEGER PRIMARY KEY, \n    package_id TEXT NOT NULL, "
    "\n    package_revision_id TEXT NOT NULL, \n    requirements BLOB NOT NULL, \n    environment BLOB NOT NULL, "
    "\n    install_options BLOB NOT NULL, \n    manifest BLOB NOT NULL, \n    remote_meta BLOB,\n    "
    "deployment_options BLOB,\n    written_by INTEGER\n    )";
// There is no key on the name: the same variable may stand in several rows, each with its own
// constraints. setUserVariables therefore rewrites the whole table and does not update single
// rows.
constexpr const char* createUserVariables =
    "CREATE TABLE IF NOT EXISTS user_variables (\n    name TEXT NOT NULL, \n    value TEXT NOT NULL, \n    "
    "constraints BLOB NOT NULL)\n    ";

// Columns added to older tables, by name.
const std::map<std::string, const char*>& requiredColumns() {
    // Keyed by column name so that createTables can strike out the names it finds in the table and
    // run the statements that are left. A column added here must also be in
    // createInstalledPackages, because a new table is made from that text alone.
    static const std::map<std::string, const char*> columns{
        {"deployment_options", "ALTER TABLE installed_packages ADD COLUMN deployment_options BLOB"},
        {"written_by", "ALTER TABLE installed_packages ADD COLUMN written_by INTEGER"}};
    return columns;
}

// ?10: the transaction that writes the row, where one does (NULL unbound).
constexpr const char* insertInstance =
    "INSERT INTO installed_packages (id, package_id, package_revision_id, requirements, environment, "
    "install_options, manifest, remote_meta, deployment_options, written_by) VALUES (?9, ?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?10)";
// REPLACE drops the old row before the new one goes in, so nothing of the old row survives, its
// `written_by` included. With ?10 unbound the writer would become NULL, so writeRow looks up the
// earlier writer before it runs this text.
constexpr const char* insertOrReplaceInstance =
    "INSERT OR REPLACE INTO installed_packages (id, package_id, package_revision_id, requirements, environment, "
    "install_options, manifest, remote_meta, deployment_options, written_by) VALUES (?9, ?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?10)";
// The next id no row, intent or damage mark has used.
constexpr const char* selectNextInstanceId =
    "SELECT MAX(COALESCE((SELECT MAX(id) FROM installed_packages), 0), COALESCE((SELECT MAX(instance_id) FROM "
    "change_intents), 0), COALESCE((SELECT MAX(instance_id) FROM damaged_instances), 0)) + 1";
// An unbound ?10 is NULL, and COALESCE then leaves the writer as it was: an update outside a
// journal transaction does not wipe out which transaction wrote the row before. The parameter
// numbers match the insert texts, so that bindInstance serves them all.
constexpr const char* updateInstance =
    "UPDATE installed_packages SET package_id = ?1, package_revision_id = ?2, requirements = ?3, environment = ?4, "
    "install_options = ?5, manifest = ?6, remote_meta = ?7, deployment_options = ?8, written_by = COALESCE(?10, "
    "written_by) WHERE id = ?9";
constexpr const char* deleteInstance = "DELETE FROM installed_packages WHERE id = ?";
// The column order is a contract: readInstanceRow and readInstanceRowSafely read by position, from
// 0 for the id to 8 for the deployment options. selectInstance and selectUndoRows keep the same
// first nine columns, so a change of order has to be made in all three.
constexpr const char* selectInstances =
    "SELECT id, package_id, package_revision_id, requirements, environment, install_options, manifest, "
    "remote_meta, deployment_options FROM installed_packages";
constexpr const char* selectInstance =
    "SELECT id, package_id, package_revision_id, requirements, environment, install_options, manifest, "
    "remote_meta, deployment_options FROM installed_packages WHERE id = ?";
// The undo of each row change made inside a journal transaction, kept until that transaction ends.
constexpr const char* createPendingRowUndo =
    "CREATE TABLE IF NOT EXISTS pending_row_undo (\n    seq INTEGER PRIMARY KEY, \n    transaction_id INTEGER NOT "
    "NULL, \n    instance_id INTEGER NOT NULL, \n    previous_exists INTEGER NOT NULL, \n    package_id TEXT, \n    "
    "package_revision_id TEXT, \n    requirements BLOB, \n    environment BLOB, \n    install_options BLOB, \n    "
    "manifest BLOB, \n    remote_meta BLOB, \n    deployment_options BLOB, \n    written_by INTEGER)";
// With previous_exists 0 the other columns stay NULL: there is no old row to put back, and undoing
// means deleting the instance's row.
constexpr const char* insertUndoOfNewRow =
    "INSERT INTO pending_row_undo (transaction_id, instance_id, previous_exists) VALUES (?1, ?2, 0)";
// The copy is made inside SQLite from the row as it stands, byte for byte, so even a row whose
// JSON cannot be parsed can be put back. For an id without a row the SELECT yields nothing and no
// undo is written, which keepUndoOfExistingRow notices by the count.
constexpr const char* insertUndoOfOldRow =
    "INSERT INTO pending_row_undo (transaction_id, instance_id, previous_exists, package_id, package_revision_id, "
    "requirements, environment, install_options, manifest, remote_meta, deployment_options, written_by) SELECT ?1, "
    "id, 1, package_id, package_revision_id, requirements, environment, install_options, manifest, remote_meta, "
    "deployment_options, written_by FROM installed_packages WHERE id = ?2";
// Newest first, because one transaction may change a row more than once. If a row goes from A to B
// to C, seq 1 holds A and seq 2 holds B; replaying 2 and then 1 ends at A, while the other order
// would end at B.
constexpr const char* selectPendingUndo =
    "SELECT seq, instance_id, previous_exists FROM pending_row_undo WHERE transaction_id = ? ORDER BY seq DESC";
// Puts back the old writer together with the old contents, so after an undo the row again names
// the transaction that really wrote it and not the one that was rolled back.
constexpr const char* restoreOldRow =
    "INSERT OR REPLACE INTO installed_packages (id, package_id, package_revision_id, requirements, environment, "
    "install_options, manifest, remote_meta, deployment_options, written_by) SELECT instance_id, package_id, "
    "package_revision_id, requirements, environment, install_options, manifest, remote_meta, deployment_options, "
    "written_by FROM pending_row_undo WHERE seq = ?";
constexpr const char* deletePendingUndo = "DELETE FROM pending_row_undo WHERE transaction_id = ?";
// The change of each plug-in instance under way, written before its first file is touched and
// deleted once its files and row are settled. The two sides are whole records (recordToJson).
constexpr const char* createChangeIntents =
    "CREATE TABLE IF NOT EXISTS change_intents (\n    transaction_id INTEGER NOT NULL, \n    instance_id INTEGER "
    "NOT NULL, \n    package_id TEXT NOT NULL, \n    display_name TEXT NOT NULL, \n    folders BLOB NOT NULL, "
    "\n    before BLOB, \n    after BLOB, \n    prior BLOB, \n    phase TEXT, \n    PRIMARY KEY (transaction_id, "
    "instance_id))";
// Recording the same transaction and instance again replaces the earlier intent. The new row also
// gets a new rowid, so in selectChangeIntents, which orders by rowid, it moves behind the intents
// recorded before it.
constexpr const char* insertChangeIntent =
    "INSERT OR REPLACE INTO change_intents (transaction_id, instance_id, package_id, display_name, folders, before, "
    "after, prior, phase) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* selectChangeIntents =
    "SELECT transaction_id, instance_id, package_id, display_name, folders, before, after, prior, phase FROM "
    "change_intents ORDER BY rowid";
// Written with the row change, in its SQLite transaction, before the transaction's commit mark: a
// commit may have begun. An undone row change takes it back.
constexpr const char* setIntentPhaseCommit = "UPDATE change_intents SET phase = 'commit' WHERE transaction_id = ?";
// Used when row changes are undone: the commit that the mark announced did not come about, and an
// intent still saying 'commit' would make markIntentDamagedIn choose the new side for the row.
constexpr const char* setIntentPhaseFiles = "UPDATE change_intents SET phase = 'files' WHERE transaction_id = ?";
constexpr const char* deleteChangeIntents = "DELETE FROM change_intents WHERE transaction_id = ?";
// Takes one instance's intent only. One transaction may hold intents for several instances, and
// each is settled on its own, so the others have to stay until their turn.
constexpr const char* deleteChangeIntent = "DELETE FROM change_intents WHERE transaction_id = ? AND instance_id = ?";
// Plug-in instances that an interrupted change left neither before nor after it, until a change
// that mends them verifies their folder: the person is told of each at every start.
constexpr const char* createDamagedInstances =
    "CREATE TABLE IF NOT EXISTS damaged_instances (\n    instance_id INTEGER PRIMARY KEY, \n    package_id TEXT "
    "NOT NULL, \n    display_name TEXT NOT NULL, \n    folders BLOB NOT NULL, \n    before BLOB, \n    after "
    "BLOB, \n    reason TEXT NOT NULL, \n    prior BLOB)";
// One mark for each instance: writing a second replaces the first along with the revisions it
// recorded. A caller that must not lose those reads the earlier mark first and merges it, as
// markIntentDamagedIn does.
constexpr const char* insertDamagedInstance =
    "INSERT OR REPLACE INTO damaged_instances (instance_id, package_id, display_name, folders, before, after, "
    "reason, prior) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* selectDamagedInstances =
    "SELECT instance_id, package_id, display_name, folders, before, after, reason, prior FROM damaged_instances "
    "ORDER BY instance_id";
constexpr const char* deleteDamagedInstance = "DELETE FROM damaged_instances WHERE instance_id = ?";
// A mark of an older version records neither revision: no removal can show its folder free.
constexpr const char* deleteRecordedDamagedInstance = "DELETE FROM damaged_instances WHERE instance_id = ?";
// Older versions marked plug-in folders, by folder, without the revisions.
constexpr const char* selectFolderMarks = "SELECT folder, package_id, reason FROM damaged_plugins ORDER BY folder";
// A transaction's undo rows laid out as selectInstances, with whether a row was there before.
constexpr const char* selectUndoRows =
    "SELECT instance_id, package_id, package_revision_id, requirements, environment, install_options, manifest, "
    "remote_meta, deployment_options, previous_exists FROM pending_row_undo WHERE transaction_id = ? ORDER BY seq";
// Row changes whose deployment was being finished by a recovery that did not get to keep or undo
// them: once that deployment's journal is gone, nothing tells which way its files went.
constexpr const char* createUndecidedRowChanges =
    "CREATE TABLE IF NOT EXISTS undecided_row_changes (transaction_id INTEGER PRIMARY KEY)";
// The tables the store makes, by name, with the user_version from which a file has them. A file whose
// user_version says a table was made and lacks it has lost what that table held: the name is noted
// until the plug-ins have been checked again.
struct StoreTable {
    const char* name;
    // The first user_version whose files are expected to have the table. A file at version 1
    // without `superseded_changes` (since 2) has lost nothing, while a file at version 2 without
    // it has.
    int since;
};
// createTables compares this list with the file before it makes any table. A new table belongs
// here with a `since` one above the current storeTablesMadeVersion, and that constant has to be
// raised with it; otherwise existing files would be reported as having lost a table they never
// had.
constexpr StoreTable storeTables[] = {{"installed_packages", 1}, {"user_variables", 1},    {"pending_row_undo", 1},
                                      {"change_intents", 1},     {"damaged_instances", 1}, {"superseded_changes", 2}};
constexpr int storeTablesMadeVersion = 2;
// The name is the key, so a table found missing at several starts is still noted once. The table
// is made only when there is something to note, and readers treat its absence as nothing lost.
constexpr const char* createLostStoreTables = "CREATE TABLE IF NOT EXISTS lost_store_tables (name TEXT PRIMARY KEY)";
constexpr const char* selectUserVariables = "SELECT name, value, constraints FROM user_variables";
constexpr const char* deleteUserVariables = "DELETE FROM user_variables";
constexpr const char* insertUserVariable = "INSERT INTO user_variables (name, value, constraints) VALUES (?, ?, ?)";
// Changes settled while their journals were out of sight (PackageStore::recordSupersededChange).
// Made at open; a file of an older version without it has none.
constexpr const char* createSupersededChanges =
    "CREATE TABLE IF NOT EXISTS superseded_changes (\n    transaction_id INTEGER NOT NULL, \n    instance_id INTEGER "
    "NOT NULL, \n    journal TEXT NOT NULL, \n    PRIMARY KEY (transaction_id, instance_id))";
// Keyed by transaction and instance, so recording the same change again only brings its journal
// path up to date and adds no second row.
constexpr const char* insertSupersededChange =
    "INSERT OR REPLACE INTO superseded_changes (transaction_id, instance_id, journal) VALUES (?, ?, ?)";
constexpr const char* selectSupersededChanges =
    "SELECT transaction_id, instance_id, journal FROM superseded_changes ORDER BY rowid";

void execute(sqlite::Database& database, const char* sql) { sqlite::Statement(database, sql).execute(); }

// Compact UTF-8 JSON; invalid UTF-8 throws.
std::string toBlob(const nlohmann::json& value) { return value.dump(); }

// The last two arguments make the parser throw on bad input and refuse comments. Empty input is
// bad input too and throws, so a blob cut to zero bytes is reported as unreadable and not taken
// for an empty value.
nlohmann::json fromBlob(const std::vector<std::uint8_t>& bytes) {
    return nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, true, false);
}

template <class T>
T readBlob(const sqlite::Statement& statement, int column) {
    return fromBlob(statement.columnBlob(column)).get<T>();
}

void bindBlob(sqlite::Statement& statement, int index, const std::string& bytes) {
    statement.bindBlob(index, bytes.data(), bytes.size());
}

// A row of selectInstances.
InstalledPackageInstance readInstanceRow(const sqlite::Statement& select) {
    // The strict reading: requirements, environment, install options and manifest must parse, or
    // the exception leaves the function with no instance returned. Two columns are treated more
    // gently, the remote metadata and a NULL in the deployment options. Callers that must get
    // something for every row use readInstanceRowSafely.
    InstalledPackageInstance instance;
    instance.id = select.columnInt64(0);
    instance.package_id = recordText(select.columnText(1));
    instance.package_revision_id = recordText(select.columnText(2));
    instance.requirements = readBlob<Requirements>(select, 3);
    instance.environment = readBlob<InstallationEnvironment>(select, 4);
    instance.install_options = readBlob<InstallOptions>(select, 5);
    instance.manifest = readBlob<Manifest>(select, 6);
    if (!select.isNull(7)) {
        // The remote metadata can be missing without harm to the record: here it serves for the
        // display name, and the files are told by the manifest and the environment. A broken value
        // is logged and left unset, so it does not make the row count as unreadable.
        try {
            instance.remote_meta = fromBlob(select.columnBlob(7));
        } catch (const std::exception& e) {
            LOG(error) << "[zep] Error loading remote_meta field for " << instance.id << ". " << e.what();
        }
    }
    // Rows that were there before the column was added hold NULL. They get the default mode with
    // both flags off; a value that is present but broken still throws.
    if (select.isNull(8))
        instance.deployment_options = DeploymentModificationOptions{DeploymentMode::default_, false, false};
    else
        instance.deployment_options = readBlob<DeploymentModificationOptions>(select, 8);
    return instance;
}

// A row of selectInstances read as far as it can be: a part that cannot be read is left as a new
// record has it, and why goes to `unreadable` (empty when the whole row was read).
InstalledPackageInstance readInstanceRowSafely(const sqlite::Statement& select, std::string& unreadable) {
    // The strict reading is tried first, so a whole row costs one pass and comes back with
    // `unreadable` empty. Only after it throws are the columns tried again one by one. The text is
    // that of the first failure, which callers show to the person as the reason.
    unreadable.clear();
    try {
        return readInstanceRow(select);
    } catch (const std::exception& e) {
        unreadable = recordText(e.what());
    }
    InstalledPackageInstance instance;
    instance.id = select.columnInt64(0);
    instance.package_id = recordText(select.columnText(1));
    instance.package_revision_id = recordText(select.columnText(2));
    // The value is parsed completely before it is assigned, so a failure leaves the field as a new
    // record has it, never half filled. A NULL counts as read: there was nothing there that could
    // be broken.
    const auto part = [&](auto& field, int column) {
        try {
            if (!select.isNull(column))
                field = fromBlob(select.columnBlob(column)).get<std::decay_t<decltype(field)>>();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    part(instance.requirements, 3);
    // The result is kept because the manifest depends on it: its file patterns become paths only
    // through this environment. A readable manifest beside a lost environment is therefore dropped
    // as well.
    const bool environmentRead = part(instance.environment, 4);
    part(instance.install_options, 5);
    // Files whose paths cannot be resolved would stop every other plug-in's change that looks at them.
    if (!part(instance.manifest, 6) || !environmentRead) instance.manifest = Manifest{};
    part(instance.deployment_options, 8);
    try {
        if (!select.isNull(7)) instance.remote_meta = fromBlob(select.columnBlob(7));
    } catch (const std::exception&) {}
    LOG(error) << "[zep] The record of instance " << instance.id << " cannot be read whole: " << unreadable;
    return instance;
}

// Keeps row `instanceId` as it is now, so that the rollback of `transactionId` can put it back; a row that is
// not there fails the change with `failure`.
void keepUndoOfExistingRow(sqlite::Database& database, std::uint64_t transactionId, std::int64_t instanceId,
                           const char* failure) {
    // The insert copies from installed_packages, so this must run before the row is updated or
    // deleted; afterwards it would save the new state, or nothing. A count other than 1 means that
    // no row with this id exists, and the exception stops the change before anything was altered.
    sqlite::Statement undo(database, insertUndoOfOldRow);
    undo.bindInt64(1, static_cast<std::int64_t>(transactionId));
    undo.bindInt64(2, instanceId);
    if (undo.execute() != 1) throw PackageException(failure, instanceId);
}

bool storeHasTable(sqlite::Database& database, const char* name) {
    sqlite::Statement table(database, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    table.bindText(1, name);
    return table.step();
}

// The table is made only when the first note is written, so a file without it has no undecided
// transaction. Any row with the id is enough for a yes; there is no further state to read.
bool rowChangesUndecidedIn(sqlite::Database& database, std::uint64_t transactionId) {
    if (!storeHasTable(database, "undecided_row_changes")) return false;
    sqlite::Statement select(database, "SELECT 1 FROM undecided_row_changes WHERE transaction_id = ?");
    select.bindInt64(1, static_cast<std::int64_t>(transactionId));
    return select.step();
}

// Setting makes the table when needed, while clearing in a file without it does nothing. Both are
// harmless when repeated: a second insert is ignored and a second delete finds no row.
void setRowChangesUndecidedIn(sqlite::Database& database, std::uint64_t transactionId, bool undecided) {
    if (undecided) execute(database, createUndecidedRowChanges);
    if (!storeHasTable(database, "undecided_row_changes")) return;
    sqlite::Statement change(database, undecided
                                           ? "INSERT OR IGNORE INTO undecided_row_changes (transaction_id) VALUES (?)"
                                           : "DELETE FROM undecided_row_changes WHERE transaction_id = ?");
    change.bindInt64(1, static_cast<std::int64_t>(transactionId));
    change.execute();
}

// Older databases lack the record of what lay at a change's paths before it, and of how far an
// intent's change got (read as "files" where absent): added at open.
void addRecordColumns(sqlite::Database& database) {
    // Each entry is a table and the column definition handed to ALTER TABLE as it stands. A table
    // the file does not have is skipped, since its own CREATE text already names the column. The
    // added columns accept NULL, which readers take as not recorded.
    const std::pair<const char*, const char*> columns[] = {{"change_intents", "prior BLOB"},
                                                           {"damaged_instances", "prior BLOB"},
                                                           {"change_intents", "phase TEXT"},
                                                           {"installed_packages", "written_by INTEGER"},
                                                           {"pending_row_undo", "written_by INTEGER"}};
    for (const auto& [table, column] : columns) {
        if (!storeHasTable(database, table)) continue;
        // The name is what stands before the first space: in "prior BLOB" the space is at index 5,
        // which gives "prior". An entry without a type would break no rule of SQLite, but the
        // lookup relies on the form of name, space, type.
        const std::string name = std::string(column).substr(0, std::string(column).find(' '));
        bool present = false;
        {
            sqlite::Statement info(database, std::string("PRAGMA table_info(") + table + ")");
            while (info.step()) present = present || info.columnText(1) == name;
        }
        if (present) continue;
        sqlite::Statement(database, std::string("ALTER TABLE ") + table + " ADD COLUMN " + column).execute();
        LOG(info) << "[zep] Added '" << table << "." << name << "' column.";
    }
}

// A path's bytes as hexadecimal text: a path need not be valid UTF-8, and JSON text must be.
std::string priorPathText(const fs::path& path) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The unsigned type matters for bytes from 0x80 up: a signed char would be negative and index
    // before the digits. Byte 0xe9 gives 14 and 9, so "e9"; the path "/a" becomes "2f61".
    for (const unsigned char c : path.native()) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

fs::path priorPathFromText(const std::string& text) {
    // Reads only the lower-case digits that priorPathText writes; anything else is taken as damage
    // and throws. "2f" gives 2 * 16 + 15 = 47, the byte of '/'. The odd-length test below keeps
    // text[i + 1] inside the string.
    const auto value = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::runtime_error("A recorded path is not hexadecimal text.");
    };
    if (text.size() % 2 != 0) throw std::runtime_error("A recorded path is cut short.");
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2)
        bytes += static_cast<char>(value(text[i]) * 16 + value(text[i + 1]));
    return fs::path(bytes);
}

// The position of a name is the numeric value of its PriorEntry::Kind, in both directions. Names
// and not numbers are stored, so a new kind needs its name at the matching place, and a name
// already in use must keep its spelling or older records stop being readable.
constexpr const char* kPriorKinds[] = {"none", "file", "link", "folder", "other", "unreachable", "unknown"};

void bindOptionalPrior(sqlite::Statement& statement, int index, const std::optional<PriorRecord>& prior) {
    // Not recorded and recorded as empty are kept apart: no value becomes NULL, while an empty
    // record becomes the JSON text "[]" and is read back as an empty map.
    if (!prior) {
        statement.bindNull(index);
        return;
    }
    auto array = nlohmann::json::array();
    for (const auto& [path, entry] : *prior)
        array.push_back({{"path", priorPathText(path)},
                         {"kind", kPriorKinds[static_cast<int>(entry.kind)]},
                         {"size", entry.size},
                         {"hash", entry.hash},
                         {"mode", entry.mode}});
    bindBlob(statement, index, toBlob(array));
}

std::optional<PriorRecord> readOptionalPrior(const sqlite::Statement& select, int column) {
    if (select.isNull(column)) return std::nullopt;
    // All or nothing: a missing field, a bad path or an unknown kind throws, and the entries read
    // so far are lost with it. The callers then use unknownPriorOf, so a half-read record never
    // passes for a complete one.
    PriorRecord prior;
    for (const auto& item : fromBlob(select.columnBlob(column))) {
        PriorEntry entry;
        const std::string kind = item.at("kind").get<std::string>();
        // The index found is the enum value: "link" stands at index 2 and becomes the kind with
        // value 2. The test against the end must come before the cast, which would otherwise make
        // a value that no kind has.
        const auto* found = std::find(std::begin(kPriorKinds), std::end(kPriorKinds), kind);
        if (found == std::end(kPriorKinds)) throw std::runtime_error("Unknown kind of a recorded path: " + kind);
        entry.kind = static_cast<PriorEntry::Kind>(found - std::begin(kPriorKinds));
        entry.size = item.at("size").get<std::uint64_t>();
        entry.hash = item.at("hash").get<std::string>();
        entry.mode = item.at("mode").get<std::uint32_t>();
        prior[priorPathFromText(item.at("path").get<std::string>())] = std::move(entry);
    }
    return prior;
}

// A record of what lay there before that cannot be read: each path the change's new revision
// names beside the old one's may have held the person's file, so none of them is taken as ours.
std::optional<PriorRecord> unknownPriorOf(const std::optional<InstalledPackageInstance>& before,
                                          const std::optional<InstalledPackageInstance>& after) {
    // Paths of the old revision are left out, since the plug-in's own files lay there. If the old
    // revision has files a and b and the new one b and c, only c is entered as unknown. A removal
    // has no new revision and gives an empty record. When a path cannot be resolved, nothing can
    // be said and the result is no record at all.
    try {
        PriorRecord prior;
        if (!after) return prior;
        std::set<fs::path> own;
        if (before)
            for (const auto& [pattern, entry] : before->manifest.files)
                own.insert(before->environment.resolvePath(pattern));
        for (const auto& [pattern, entry] : after->manifest.files) {
            const fs::path path = after->environment.resolvePath(pattern);
            if (own.count(path) == 0) prior[path].kind = PriorEntry::Kind::unknown;
        }
        return prior;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A whole record as JSON, for the two sides of an intent and a damage mark.
nlohmann::json recordToJson(const InstalledPackageInstance& instance) {
    // The keys are read back by recordFromJson and live on in databases, so renaming one makes
    // stored intents and marks unreadable. Only remote_meta may be absent; a key added here as
    // required would be missing from the records already stored.
    nlohmann::json j{{"id", instance.id},
                     {"package_id", instance.package_id},
                     {"package_revision_id", instance.package_revision_id},
                     {"requirements", instance.requirements},
                     {"environment", instance.environment},
                     {"install_options", instance.install_options},
                     {"manifest", instance.manifest},
                     {"deployment_options", instance.deployment_options}};
    if (instance.remote_meta) j["remote_meta"] = *instance.remote_meta;
    return j;
}

InstalledPackageInstance recordFromJson(const nlohmann::json& j) {
    InstalledPackageInstance instance;
    // at() throws for a missing key, so a record is either read whole or refused; there is no
    // partial reading as there is for rows. readIntents and readDamagedPlugins catch this for each
    // side separately.
    instance.id = j.at("id").get<std::int64_t>();
    instance.package_id = j.at("package_id").get<std::string>();
    instance.package_revision_id = j.at("package_revision_id").get<std::string>();
    instance.requirements = j.at("requirements").get<Requirements>();
    instance.environment = j.at("environment").get<InstallationEnvironment>();
    instance.install_options = j.at("install_options").get<InstallOptions>();
    instance.manifest = j.at("manifest").get<Manifest>();
    instance.deployment_options = j.at("deployment_options").get<DeploymentModificationOptions>();
    if (j.contains("remote_meta")) instance.remote_meta = j["remote_meta"];
    return instance;
}

void bindOptionalRecord(sqlite::Statement& statement, int index,
                        const std::optional<InstalledPackageInstance>& record) {
    // A missing side has a meaning of its own: no `before` is a new installation, no `after` is a
    // removal. It is stored as NULL, and readOptionalRecord returns it as nullopt without treating
    // it as an error.
    if (record)
        bindBlob(statement, index, toBlob(recordToJson(*record)));
    else
        statement.bindNull(index);
}

std::optional<InstalledPackageInstance> readOptionalRecord(const sqlite::Statement& select, int column) {
    if (select.isNull(column)) return std::nullopt;
    return recordFromJson(fromBlob(select.columnBlob(column)));
}

std::string foldersToBlob(const std::vector<fs::path>& folders) {
    auto array = nlohmann::json::array();
    for (const fs::path& folder : folders) array.push_back(folder.string());
    return toBlob(array);
}

std::vector<fs::path> foldersFromBlob(const sqlite::Statement& select, int column) {
    // A blob that is not valid JSON, or an element that is not text, throws. readIntents then
    // works the folders out from the records, and readDamagedPlugins logs it and leaves the
    // folders empty.
    std::vector<fs::path> folders;
    for (const auto& folder : fromBlob(select.columnBlob(column))) folders.emplace_back(folder.get<std::string>());
    return folders;
}

// The instances whose rows a journal transaction changed, each with its row before the
// transaction (none for a new row) and as it stands now (none for an erased row).
std::vector<DamagedPlugin> pluginsChangedBy(sqlite::Database& database, std::uint64_t transactionId) {
    // Tells what a transaction did by comparing its undo rows with the table as it is now. It has
    // to run before those rows are restored or forgotten: after an undo the current row would be
    // the old one again, and after forgetting there is no row left to start from.
    std::vector<DamagedPlugin> plugins;
    sqlite::Statement select(database, selectUndoRows);
    select.bindInt64(1, static_cast<std::int64_t>(transactionId));
    while (select.step()) {
        const std::int64_t instanceId = select.columnInt64(0);
        // The oldest undo row of an instance holds its row before the transaction.
        if (std::any_of(plugins.begin(), plugins.end(),
                        [&](const DamagedPlugin& p) { return p.instance_id == instanceId; }))
            continue;
        DamagedPlugin plugin;
        plugin.instance_id = instanceId;
        try {
            // Column 9 is previous_exists. At 0 the undo row carries no data, and `before` stays
            // empty to show that the instance was new.
            if (select.columnInt64(9) != 0) plugin.before = readInstanceRow(select);
            sqlite::Statement current(database, selectInstance);
            current.bindInt64(1, instanceId);
            if (current.step()) plugin.after = readInstanceRow(current);
        } catch (const std::exception& e) {
            LOG(warning) << "[zep] The records of instance " << instanceId << " cannot be read: " << e.what();
        }
        // The newer side is preferred for the names, and the older one serves for a removal. If
        // neither could be read, the entry is still returned with its id, so that the instance is
        // not passed over.
        const InstalledPackageInstance* any = plugin.after ? &*plugin.after : plugin.before ? &*plugin.before : nullptr;
        if (any != nullptr) {
            plugin.package_id = any->package_id;
            plugin.display_name = displayNameOf(*any);
        }
        plugin.folders =
            instanceFolders({plugin.before ? &*plugin.before : nullptr, plugin.after ? &*plugin.after : nullptr});
        plugins.push_back(std::move(plugin));
    }
    return plugins;
}

// The texts are made valid first, so that what is stored is also what the caller tells.
void writeDamageMark(sqlite::Database& database, DamagedPlugin& plugin) {
    plugin.package_id = recordText(plugin.package_id);
    plugin.display_name = recordText(plugin.display_name);
    plugin.reason = recordText(plugin.reason);
    // This replaces any mark the instance already has. The function opens no SQLite transaction of
    // its own, so that the mark and the row changes belonging to it can go into the caller's.
    sqlite::Statement mark(database, insertDamagedInstance);
    mark.bindInt64(1, plugin.instance_id);
    mark.bindText(2, plugin.package_id);
    mark.bindText(3, plugin.display_name);
    bindBlob(mark, 4, foldersToBlob(plugin.folders));
    bindOptionalRecord(mark, 5, plugin.before);
    bindOptionalRecord(mark, 6, plugin.after);
    mark.bindText(7, plugin.reason);
    bindOptionalPrior(mark, 8, plugin.prior);
    mark.execute();
}

// Undoes (or, with `undo` false, only forgets) the row changes of a journal transaction in one
// SQLite transaction; returns the ids of the rows it put back or erased. A removal kept (`mends`)
// takes its instance's damage mark with it: the removal erases the row of a marked instance only
// once it has verified the folder free of both recorded revisions. An install or update over a
// damaged one leaves the mark to the change that verifies it.
// Inside an SQLite transaction of the caller.
std::set<std::int64_t> finishPendingRowChangesWithin(sqlite::Database& database, std::uint64_t transactionId, bool undo,
                                                     bool mends) {
    // SQLite integers are signed and 64 bits wide, transaction ids here are unsigned. The same
    // cast is used wherever an id is written or looked up, and the reverse cast when one is read,
    // so the ids match.
    const auto key = static_cast<std::int64_t>(transactionId);
    std::set<std::int64_t> changed;
    // This has to come before the undo rows are deleted at the end, because pluginsChangedBy finds
    // the affected instances through them. An entry with an `after` still has its row, so it was
    // not removed and its mark stays.
    if (!undo && mends && storeHasTable(database, "damaged_instances")) {
        sqlite::Statement clear(database, deleteRecordedDamagedInstance);
        for (const DamagedPlugin& plugin : pluginsChangedBy(database, transactionId)) {
            if (plugin.after) continue;
            clear.bindInt64(1, plugin.instance_id);
            if (clear.execute() > 0)
                LOG(info) << "[zep] The damage mark of instance " << plugin.instance_id << " went with its removal.";
            clear.reset();
        }
    }
    if (storeHasTable(database, "undecided_row_changes")) {
        // Kept rows need no decision any more; undone ones only once the caller has decided.
        if (undo && rowChangesUndecidedIn(database, transactionId))
            throw std::runtime_error("The row changes of transaction " + std::to_string(transactionId) +
                                     " follow a deployment whose outcome is not known; they are kept for recovery.");
        setRowChangesUndecidedIn(database, transactionId, false);
    }
    if (undo) {
        // Intents of the transaction outlive the undo and are settled separately. Going back to
        // 'files' happens in the same SQLite transaction as the restored rows, so an intent cannot
        // claim a commit whose row change is gone.
        if (storeHasTable(database, "change_intents")) {
            sqlite::Statement files(database, setIntentPhaseFiles);
            files.bindInt64(1, key);
            files.execute();
        }
        sqlite::Statement select(database, selectPendingUndo);
        select.bindInt64(1, key);
        sqlite::Statement restore(database, restoreOldRow);
        sqlite::Statement remove(database, deleteInstance);
        while (select.step()) {
            const auto instanceId = select.columnInt64(1);
            // An old row is written back whole from the undo row named by its seq; an instance
            // that was new is deleted. Both statements are reset so that they can be bound again
            // for the next undo row.
            if (select.columnInt64(2) != 0) {
                restore.bindInt64(1, select.columnInt64(0));
                restore.execute();
                restore.reset();
            } else {
                remove.bindInt64(1, instanceId);
                remove.execute();
                remove.reset();
            }
            // Ids are gathered only when undoing, and the set drops repeats of a row changed more
            // than once. For kept changes it stays empty: those rows are in memory already, and
            // reloadRows has nothing to do.
            changed.insert(instanceId);
        }
    }
    // Runs whichever way the change ended. Once the undo rows are gone, a second call for the same
    // transaction finds nothing to replay, so recovery can repeat it without touching newer rows.
    sqlite::Statement forget(database, deletePendingUndo);
    forget.bindInt64(1, key);
    forget.execute();
    return changed;
}

std::set<std::int64_t> finishPendingRowChanges(sqlite::Database& database, std::uint64_t transactionId, bool undo,
                                               bool mends = false) {
    sqlite::Transaction transaction(database, true);
    std::set<std::int64_t> changed = finishPendingRowChangesWithin(database, transactionId, undo, mends);
    transaction.commit();
    return changed;
}

// Parameters 1 to 8 of the insert and update texts.
void bindInstance(sqlite::Statement& statement, const InstalledPackageInstance& instance) {
    // Parameter 9, the id, and 10, the writing transaction, are left to the caller because they
    // differ between storing, updating and settling. The JSON texts are made before the first
    // bind, so a value that cannot be written as JSON throws with the statement still untouched.
    const auto requirements = toBlob(instance.requirements);
    const auto environment = toBlob(instance.environment);
    const auto installOptions = toBlob(instance.install_options);
    const auto manifest = toBlob(instance.manifest);
    const auto remoteMeta = instance.remote_meta ? std::optional(toBlob(*instance.remote_meta)) : std::nullopt;
    const auto deploymentOptions = toBlob(instance.deployment_options);
    statement.bindText(1, recordText(instance.package_id));
    statement.bindText(2, recordText(instance.package_revision_id));
    bindBlob(statement, 3, requirements);
    bindBlob(statement, 4, environment);
    bindBlob(statement, 5, installOptions);
    bindBlob(statement, 6, manifest);
    if (remoteMeta)
        bindBlob(statement, 7, *remoteMeta);
    else
        statement.bindNull(7);
    bindBlob(statement, 8, deploymentOptions);
}

// True when `inner` is `outer` or lies below it, links resolved as far as they exist.
bool isWithin(const fs::path& inner, const fs::path& outer) {
    // weakly_canonical needs only the existing part of a path to resolve, so folders that are yet
    // to be made can be compared as well. If it fails, the comparison falls back to the absolute
    // path with "." and ".." worked out from the text alone.
    std::error_code ec;
    auto resolvedInner = fs::weakly_canonical(fs::absolute(inner), ec);
    if (ec) resolvedInner = fs::absolute(inner).lexically_normal();
    auto resolvedOuter = fs::weakly_canonical(fs::absolute(outer), ec);
    if (ec) resolvedOuter = fs::absolute(outer).lexically_normal();
    // The comparison goes part by part and not by characters: /data/tmp2 is not within /data/tmp,
    // though the text begins alike. Equal paths count as within, because the loop ends when
    // `outer` has no parts left.
    auto i = resolvedInner.begin();
    for (auto o = resolvedOuter.begin(); o != resolvedOuter.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == resolvedOuter.end()) break;  // trailing separator
        if (i == resolvedInner.end() || *i != *o) return false;
    }
    return true;
}

// True when the schema step failed because of what the file holds, not because of the disk or
// the folder (full, read-only, locked): only such a file may be set aside.
bool storeFailureIsDamage(const std::exception& e) {
    // An exception of another type gives false and so counts as no damage. The cautious answer
    // matters, since a yes can lead the constructor to move the database away and start with an
    // empty one.
    const auto* error = dynamic_cast<const sqlite::Error*>(&e);
    return error != nullptr && error->damagedFile();
}

std::string storeAsideTimestamp() {
    // UTC and a fixed width make the names sort by time and free of jumps in local time. The
    // resolution is one second, so two calls can give the same text; setAsideDamagedDatabase adds
    // a counter for that.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// Puts the rows back as before the transaction and marks each instance it changed as damaged, in
// one SQLite transaction.
std::pair<std::vector<DamagedPlugin>, std::set<std::int64_t>> markPendingRowChangesDamaged(sqlite::Database& database,
                                                                                           std::uint64_t transactionId,
                                                                                           const std::string& reason) {
    // A file opened by path may not have the table yet, so it is made before the transaction
    // starts writing marks.
    execute(database, createDamagedInstances);
    sqlite::Transaction transaction(database, true);
    // The order of the following steps matters. The changed plug-ins are read while the undo rows
    // still exist. The undecided note is taken away next, because finishPendingRowChangesWithin
    // refuses to undo a transaction that is still noted. Only then are the rows put back, without
    // `mends`, so that the marks just written stay.
    std::vector<DamagedPlugin> plugins = pluginsChangedBy(database, transactionId);
    for (DamagedPlugin& plugin : plugins) {
        plugin.reason = reason;
        writeDamageMark(database, plugin);
    }
    setRowChangesUndecidedIn(database, transactionId, false);
    std::set<std::int64_t> changed = finishPendingRowChangesWithin(database, transactionId, true, false);
    transaction.commit();
    return {std::move(plugins), std::move(changed)};
}

std::vector<DamagedPlugin> readDamagedPlugins(sqlite::Database& database) {
    std::vector<DamagedPlugin> plugins;
    if (!storeHasTable(database, "damaged_instances")) return plugins;
    sqlite::Statement select(database, selectDamagedInstances);
    while (select.step()) {
        DamagedPlugin plugin;
        plugin.instance_id = select.columnInt64(0);
        plugin.package_id = recordText(select.columnText(1));
        plugin.display_name = recordText(select.columnText(2));
        plugin.reason = recordText(select.columnText(6));
        // Still told, by name, even when its records cannot be read; each part that can be is kept.
        try {
            plugin.folders = foldersFromBlob(select, 3);
        } catch (const std::exception& e) {
            LOG(error) << "[zep] The folders of the damage mark of instance " << plugin.instance_id
                       << " cannot be read: " << e.what();
        }
        // Each half is read by itself, so that one broken revision does not cost the other: the
        // readable one still tells which files belong to the plug-in. A failed half is left empty
        // and logged. The folders and the prior record around it are handled the same way.
        for (auto [half, column] : {std::pair{&plugin.before, 4}, std::pair{&plugin.after, 5}}) {
            try {
                *half = readOptionalRecord(select, column);
            } catch (const std::exception& e) {
                half->reset();
                LOG(error) << "[zep] A recorded revision of the damage mark of instance " << plugin.instance_id
                           << " cannot be read: " << e.what();
            }
        }
        try {
            plugin.prior = readOptionalPrior(select, 7);
        } catch (const std::exception& e) {
            LOG(error) << "[zep] What lay at the paths of instance " << plugin.instance_id
                       << " before its change cannot be read; no file there is taken as its own: " << e.what();
            plugin.prior = unknownPriorOf(plugin.before, plugin.after);
        }
        plugins.push_back(std::move(plugin));
    }
    return plugins;
}

std::int64_t nextInstanceId(sqlite::Database& database) {
    // The query has only aggregates and no FROM, so it returns one row even when the tables are
    // empty, and the first id is 1. With rows up to 4, an intent for 6 and a mark for 2 it gives
    // 7. The tables it names must exist, which createTables sees to.
    sqlite::Statement select(database, selectNextInstanceId);
    select.step();
    return select.columnInt64(0);
}

std::vector<ChangeIntent> readIntents(sqlite::Database& database) {
    std::vector<ChangeIntent> intents;
    if (!storeHasTable(database, "change_intents")) return intents;
    // Intents whose instance id is not a number: (transaction, stored text, id of its records).
    std::vector<std::tuple<std::uint64_t, std::string, std::int64_t>> wrongIds;
    sqlite::Statement select(database, selectChangeIntents);
    while (select.step()) {
        ChangeIntent intent;
        intent.transaction_id = static_cast<std::uint64_t>(select.columnInt64(0));
        intent.instance_id = select.columnInt64(1);
        // The stored value is read as text too, because SQLite keeps text in an INTEGER column
        // when it is not a number. Reading it as a number alone would hide that: "12ab" gives 12.
        const std::string storedId = select.columnText(1);
        intent.package_id = recordText(select.columnText(2));
        intent.display_name = recordText(select.columnText(3));
        // One damaged intent must not hide the others: it is returned with what can be read. Each
        // half on its own: a readable one still tells which files are the plug-in's.
        for (auto [half, column] : {std::pair{&intent.before, 5}, std::pair{&intent.after, 6}}) {
            try {
                *half = readOptionalRecord(select, column);
            } catch (const std::exception& e) {
                half->reset();
                // The flag tells markIntentDamagedIn that an empty side here means lost and not
                // absent. Without it a removal whose `before` is broken, or an update missing one
                // side, would be mistaken for another kind of change and its row rewritten.
                intent.half_lost = true;
                if (intent.unreadable.empty()) intent.unreadable = recordText(e.what());
            }
        }
        try {
            intent.prior = readOptionalPrior(select, 7);
        } catch (const std::exception& e) {
            // The change's own records still tell its files; only what lay beside them is unknown.
            LOG(error) << "[zep] What lay at the paths of the change of instance " << intent.instance_id
                       << " before it cannot be read; no file there is taken as its own: " << e.what();
            intent.prior = unknownPriorOf(intent.before, intent.after);
        }
        // Older rows have none: their change was recorded before its files only.
        intent.phase = !select.isNull(8) && select.columnText(8) == "commit" ? ChangeIntent::Phase::commit
                                                                             : ChangeIntent::Phase::files;
        try {
            intent.folders = foldersFromBlob(select, 4);
        } catch (const std::exception& e) {
            intent.folders =
                instanceFolders({intent.before ? &*intent.before : nullptr, intent.after ? &*intent.after : nullptr});
            if (intent.unreadable.empty()) intent.unreadable = recordText(e.what());
        }
        // An id that is not a number reads as 0, whose mark no card shows and whose intent nothing
        // deletes: the id its records carry is taken, and stored, so that it is settled once.
        if (storedId != std::to_string(intent.instance_id)) {
            const std::int64_t recorded = intent.before ? intent.before->id : intent.after ? intent.after->id : 0;
            if (recorded != 0) {
                wrongIds.emplace_back(intent.transaction_id, storedId, recorded);
                intent.instance_id = recorded;
            }
        }
        if (!intent.unreadable.empty())
            LOG(error) << "[zep] The recorded change of instance " << intent.instance_id << " in transaction "
                       << intent.transaction_id << " cannot be read whole: " << intent.unreadable;
        intents.push_back(std::move(intent));
    }
    // The corrections are written after the loop, so that the table is not changed while it is
    // still being read. A correction that fails is only logged: the returned intent carries the
    // right id in any case, and the next reading tries again.
    for (const auto& [transactionId, storedId, recorded] : wrongIds) {
        try {
            sqlite::Statement mend(database,
                                   "UPDATE change_intents SET instance_id = ?1 WHERE transaction_id = ?2 AND "
                                   "instance_id = ?3");
            mend.bindInt64(1, recorded);
            mend.bindInt64(2, static_cast<std::int64_t>(transactionId));
            // The row is looked up by the text it was stored with, since that is the value still
            // in the column. The number it read as would not match it.
            mend.bindText(3, storedId);
            mend.execute();
            LOG(error) << "[zep] The recorded change of instance " << recorded << " in transaction " << transactionId
                       << " named it as '" << recordText(storedId) << "'; its id is mended.";
        } catch (const std::exception& e) {
            LOG(error) << "[zep] The id of instance " << recorded
                       << " in its recorded change cannot be mended: " << recordText(e.what());
        }
    }
    return intents;
}

void deleteIntent(sqlite::Database& database, const ChangeIntent& intent) {
    sqlite::Statement forget(database, deleteChangeIntent);
    forget.bindInt64(1, static_cast<std::int64_t>(intent.transaction_id));
    forget.bindInt64(2, intent.instance_id);
    forget.execute();
}

// Makes the instance's row the record given, or takes it away for none.
// The row is noted as written by `writer`, the transaction whose change it settles, unless a newer
// one wrote it already (an older change checked against it).
void writeRow(sqlite::Database& database, std::int64_t instanceId,
              const std::optional<InstalledPackageInstance>& record, std::uint64_t writer) {
    if (record) {
        {
            // Settling an older change must not make the row look older than it is. If transaction
            // 12 wrote the row and the change of 9 is settled now, max(9, 12) keeps 12. The lookup
            // has to come before the write, because the replacing insert drops the old value.
            sqlite::Statement earlier(database,
                                      "SELECT written_by FROM installed_packages WHERE id = ? AND "
                                      "typeof(written_by) = 'integer' AND written_by > 0");
            earlier.bindInt64(1, instanceId);
            if (earlier.step() && !earlier.isNull(0))
                writer = std::max<std::uint64_t>(writer, static_cast<std::uint64_t>(earlier.columnInt64(0)));
        }
        sqlite::Statement write(database, insertOrReplaceInstance);
        bindInstance(write, *record);
        // The row goes under the id the caller names, whatever id the record itself carries. A
        // writer of 0 is left unbound and stored as NULL.
        write.bindInt64(9, instanceId);
        if (writer != 0) write.bindInt64(10, static_cast<std::int64_t>(writer));
        write.execute();
    } else {
        sqlite::Statement remove(database, deleteInstance);
        remove.bindInt64(1, instanceId);
        remove.execute();
    }
}

// Reads all the marks and picks one, so broken parts are handled just as they are for display. A
// file without the table, or an instance without a mark, gives nullopt.
std::optional<DamagedPlugin> damageMarkIn(sqlite::Database& database, std::int64_t instanceId) {
    for (DamagedPlugin& mark : readDamagedPlugins(database))
        if (mark.instance_id == instanceId) return std::move(mark);
    return std::nullopt;
}

// The same revision placed at the same paths: its files are the same files.
bool sameRecordedFiles(const InstalledPackageInstance& a, const InstalledPackageInstance& b) {
    // Environment and manifest are compared as JSON text. The keys of an object are written in
    // sorted order, so equal contents give equal text. Fields that do not change which files lie
    // where, such as install options or the display name, are left out on purpose.
    return a.package_revision_id == b.package_revision_id && toBlob(a.environment) == toBlob(b.environment) &&
           toBlob(a.manifest) == toBlob(b.manifest);
}

// A change over a plug-in already marked damaged that ends neither way: the files of every revision
// recorded of it so far, and of the change's two sides, stay its own. `row` is what its row becomes;
// the mark holds the others (the row's own too while there is room).
void keepRecordedRevisions(DamagedPlugin& plugin, const DamagedPlugin& earlier,
                           const std::optional<InstalledPackageInstance>& row) {
    // Gathers the distinct revisions in a fixed order, the earlier mark's two first and then the
    // change's two. For a mark with R1 and R2 and a change from R2 to R3 the list is R1, R2, R3;
    // the repeated R2 is dropped.
    std::vector<InstalledPackageInstance> recorded;
    const std::optional<InstalledPackageInstance>* sides[] = {&earlier.before, &earlier.after, &plugin.before,
                                                              &plugin.after};
    for (const auto* record : sides) {
        if (!*record) continue;
        if (std::none_of(recorded.begin(), recorded.end(),
                         [&](const InstalledPackageInstance& r) { return sameRecordedFiles(r, **record); }))
            recorded.push_back(**record);
    }
    // A mark has room for two revisions, and the row can hold one more. In the example above, with
    // R2 as the row, R2 leaves the list and the mark keeps R1 and R3, so the files of all three
    // stay known. With two or fewer the row's own revision stays in the mark as well.
    if (recorded.size() > 2 && row) {
        const auto isRow = [&](const InstalledPackageInstance& r) { return sameRecordedFiles(r, *row); };
        recorded.erase(std::remove_if(recorded.begin(), recorded.end(), isRow), recorded.end());
    }
    if (recorded.size() > 2)
        LOG(warning) << "[zep] Instance " << plugin.instance_id << " has more recorded revisions than its mark holds; "
                     << "the files of revision " << recorded[2].package_revision_id << " are no longer recorded.";
    // After this, `before` and `after` are two revisions whose files are the plug-in's, not
    // necessarily the two sides of one change. Code that reads such a mark must not infer from
    // them which way a change went.
    plugin.before = recorded.size() > 0 ? std::optional(recorded[0]) : std::nullopt;
    plugin.after = recorded.size() > 1 ? std::optional(recorded[1]) : std::nullopt;
    // The row's folders are included, so a revision moved out of the mark above still counts. If
    // no record names any folder, those of the earlier mark are kept instead of an empty list.
    plugin.folders = instanceFolders(
        {row ? &*row : nullptr, plugin.before ? &*plugin.before : nullptr, plugin.after ? &*plugin.after : nullptr});
    if (plugin.folders.empty()) plugin.folders = earlier.folders;
}

// Settles one intent in one SQLite transaction: the row as the side says, the transaction's
// pending row changes forgotten (they are settled now), the intent gone. A plug-in still marked
// damaged keeps its row even when the side has none (a removal that went forward), so that its card
// still offers the mending: only a change that verified its folders takes the mark.
void settleIntentIn(sqlite::Database& database, const ChangeIntent& intent, PackageStore::IntentSide side) {
    sqlite::Transaction transaction(database, true);
    std::optional<InstalledPackageInstance> row =
        side == PackageStore::IntentSide::before ? intent.before : intent.after;
    // Applies to a removal that went forward over a marked plug-in: `after` is empty, `before`
    // exists and the mark is still there, so the old row is written back. Without a mark the row
    // goes, as the side says.
    if (!row && intent.before && damageMarkIn(database, intent.instance_id)) row = intent.before;
    writeRow(database, intent.instance_id, row, intent.transaction_id);
    // The row has been written directly, so the undo rows are only forgotten: `undo` is false
    // because replaying them would overwrite it, and `mends` is false so that a damage mark stays.
    finishPendingRowChangesWithin(database, intent.transaction_id, false, false);
    deleteIntent(database, intent);
    transaction.commit();
}

// Called inside the SQLite transaction that changes the row, so the new row and the phase become
// visible together. A journal transaction without an intent is no error: the UPDATE then changes
// no row.
void markIntentsCommitBegun(sqlite::Database& database, std::uint64_t transactionId) {
    sqlite::Statement phase(database, setIntentPhaseCommit);
    phase.bindInt64(1, static_cast<std::int64_t>(transactionId));
    phase.execute();
}

// Ends the row changes of a transaction whose files went `side` by its journal, and settles its
// intents that way, in one SQLite transaction: no crash leaves rows that followed the files under
// an intent still to be decided by the folders. An intent whose records cannot be read stays for
// settleInterruptedChange to mark. Returns the ids of the rows changed.
std::set<std::int64_t> finishRowChangesSettledIn(sqlite::Database& database, std::uint64_t transactionId,
                                                 PackageStore::IntentSide side) {
    const bool after = side == PackageStore::IntentSide::after;
    std::vector<ChangeIntent> settled;
    // Intents are read before the transaction begins, since readIntents may write corrected ids of
    // its own. What is kept here still has the phase that the log line tells, even after the undo
    // below has set the stored one back.
    for (ChangeIntent& intent : readIntents(database))
        if (intent.transaction_id == transactionId && intent.unreadable.empty()) settled.push_back(std::move(intent));
    sqlite::Transaction transaction(database, true);
    // Files that went forward mean keeping the rows and letting a removal take its damage mark;
    // files that went back mean replaying the undo. The second case throws while the transaction
    // is still noted as undecided, so a caller going back has to clear that note first.
    std::set<std::int64_t> changed = finishPendingRowChangesWithin(database, transactionId, !after, after);
    for (const ChangeIntent& intent : settled) {
        // Kept rows are the change's own "after"; undone ones are already as before it.
        if (!after) {
            // Done even where the undo rows were replayed: a change that stopped before its row
            // was written has an intent but no undo row, and this covers it as well. An empty
            // `before` removes the row.
            writeRow(database, intent.instance_id, intent.before, intent.transaction_id);
            changed.insert(intent.instance_id);
        }
        deleteIntent(database, intent);
        LOG(info) << "[zep] The change of instance " << intent.instance_id << " in transaction " << transactionId
                  << " (phase " << (intent.phase == ChangeIntent::Phase::commit ? "commit" : "files") << ") was "
                  << (after ? "committed" : "undone") << " by its journal; its record says so with its rows.";
    }
    transaction.commit();
    return changed;
}

DamagedPlugin markIntentDamagedIn(sqlite::Database& database, const ChangeIntent& intent, const std::string& reason) {
    // The fields are filled by position, so their order in DamagedPlugin must match this list. The
    // mark starts with the intent's own two sides; an earlier mark is merged into it further down.
    DamagedPlugin plugin{
        intent.instance_id, intent.package_id, intent.display_name, intent.folders, intent.before, intent.after, reason,
        intent.prior};
    sqlite::Transaction transaction(database, true);
    // The card needs a row to offer the mending: the one before, or the new one for an install. A
    // change whose commit had begun goes forward: the new one, but the old one of a removal.
    const bool forward = intent.phase == ChangeIntent::Phase::commit && intent.after;
    const std::optional<InstalledPackageInstance>& row = forward || !intent.before ? intent.after : intent.before;
    if (const auto earlier = damageMarkIn(database, intent.instance_id)) {
        keepRecordedRevisions(plugin, *earlier, row);
        // What lay there before the first of the changes stays what lay there before.
        if (earlier->prior) {
            // The earlier entries go in first, and insert() does not overwrite a key that is there
            // already. For a path in both records the older entry wins: what the second change
            // found there may have been the first one's file.
            PriorRecord prior = *earlier->prior;
            if (plugin.prior) prior.insert(plugin.prior->begin(), plugin.prior->end());
            plugin.prior = std::move(prior);
        }
        // A mending that failed tells its own failure; the mark keeps why the plug-in was damaged.
        if (!earlier->reason.empty()) plugin.reason = earlier->reason;
        LOG(info) << "[zep] Instance " << intent.instance_id << " was marked damaged already; its mark keeps what "
                  << "it recorded.";
    }
    // The mark, the row, the forgotten undo and the deleted intent go into one SQLite transaction.
    // If the intent were deleted apart from the mark, a stop in between could leave a half-changed
    // plug-in that nothing tells of.
    writeDamageMark(database, plugin);
    // Without a readable record either way, the row stays as the journals left it; so too when one
    // half was lost, since the one left need not be the side the row is on.
    if (row && !intent.half_lost) writeRow(database, intent.instance_id, row, intent.transaction_id);
    finishPendingRowChangesWithin(database, intent.transaction_id, false, false);
    deleteIntent(database, intent);
    transaction.commit();
    return plugin;
}

// Marks of older versions name a folder: each becomes the mark of the instance whose files lie
// there (by package where several do), or of an id of its own when none is left, so that it is
// still told. Inside the schema's SQLite transaction.
void migrateFolderMarks(sqlite::Database& database) {
    // Dropping the old table at the end makes this a step that happens once. The caller must have
    // made damaged_instances and change_intents before, because the new marks go into the one and
    // nextInstanceId reads both.
    if (!storeHasTable(database, "damaged_plugins")) return;
    std::vector<DamagedPlugin> marks;
    {
        // The marks are read completely into memory, and the block ends the statement before the
        // loop below writes marks and the table itself is dropped.
        sqlite::Statement select(database, selectFolderMarks);
        while (select.step())
            marks.push_back(DamagedPlugin{
                0, select.columnText(1), {}, {fs::path(select.columnText(0))}, {}, {}, select.columnText(2), {}});
    }
    std::vector<InstalledPackageInstance> rows;
    {
        sqlite::Statement select(database, selectInstances);
        while (select.step()) {
            // A row that cannot be read is left out of the matching: without its manifest and
            // environment there are no paths to compare with the marked folder.
            try {
                rows.push_back(readInstanceRow(select));
            } catch (const std::exception&) {}
        }
    }
    for (DamagedPlugin& mark : marks) {
        const InstalledPackageInstance* found = nullptr;
        for (const InstalledPackageInstance& row : rows) {
            std::vector<fs::path> files;
            try {
                files = resolveAllFilePatterns(row);
            } catch (const std::exception&) {
                continue;
            }
            // A row matches when the deepest folder common to all its files is exactly the marked
            // one. The first match is kept provisionally, and a later one replaces it only if it
            // is of the marked package, which also ends the search. With matches X and then Y,
            // where Y has the package, Y is taken.
            if (transactional::deepestCommonFolder(files) != mark.folders.front()) continue;
            const bool samePackage = row.package_id == mark.package_id || displayNameOf(row) == mark.package_id;
            if (found == nullptr || samePackage) found = &row;
            if (samePackage) break;
        }
        if (found != nullptr) {
            mark.instance_id = found->id;
            mark.display_name = displayNameOf(*found);
            // An old mark may hold the display name where the package id belongs. In that case the
            // id comes from the row found, so that later comparisons by package work.
            if (mark.package_id == mark.display_name) mark.package_id = found->package_id;
        } else {
            // A free id is taken so that the mark does not attach to some installed plug-in.
            // nextInstanceId counts marks too, so writing each one before the next is handled
            // gives two leftover marks different ids.
            mark.instance_id = nextInstanceId(database);
        }
        writeDamageMark(database, mark);
        LOG(info) << "[zep] The damage mark of the folder " << mark.folders.front() << " is kept for instance "
                  << mark.instance_id << ".";
    }
    execute(database, "DROP TABLE damaged_plugins");
}

std::vector<std::string> readLostTables(sqlite::Database& database) {
    std::vector<std::string> names;
    if (!storeHasTable(database, "lost_store_tables")) return names;
    sqlite::Statement select(database, "SELECT name FROM lost_store_tables ORDER BY rowid");
    while (select.step()) names.push_back(recordText(select.columnText(0)));
    return names;
}

// A table of that name without the columns it needs (damaged, or not ours) would refuse every
// record, and with it every settling: it is renamed aside, kept for whoever looks into it, and
// made anew. What it held cannot be read either way.
void mendSupersededChanges(sqlite::Database& database) {
    if (!storeHasTable(database, "superseded_changes")) return;
    // Starts with the columns that are needed and strikes out those the table has; whatever
    // remains is missing. Extra columns do no harm and leave the table as it is.
    std::set<std::string> missing{"transaction_id", "instance_id", "journal"};
    {
        sqlite::Statement info(database, "PRAGMA table_info(superseded_changes)");
        while (info.step()) missing.erase(info.columnText(1));
    }
    if (missing.empty()) return;
    // Looks for a free name: first "superseded_changes_damaged", then the same with "_1", "_2" and
    // so on. A table put aside on an earlier occasion is neither overwritten nor makes the rename
    // fail.
    std::string aside = "superseded_changes_damaged";
    for (int n = 1; storeHasTable(database, aside.c_str()); ++n)
        aside = "superseded_changes_damaged_" + std::to_string(n);
    execute(database, ("ALTER TABLE superseded_changes RENAME TO " + aside).c_str());
    LOG(error) << "[zep] The table 'superseded_changes' lacks its columns; it was renamed '" << aside
               << "' and is made anew.";
}

}  // namespace

std::vector<fs::path> instanceFolders(std::initializer_list<const InstalledPackageInstance*> records) {
    // The ordered set removes repeats and puts a folder before everything below it, which the
    // second loop relies on. Null records are skipped, so callers can pass both sides of a change
    // as they are. A file whose pattern cannot be resolved costs only its own folder.
    std::set<fs::path> parents;
    for (const InstalledPackageInstance* record : records) {
        if (record == nullptr) continue;
        for (const auto& [pattern, entry] : record->manifest.files) {
            try {
                parents.insert(record->environment.resolvePath(pattern).parent_path());
            } catch (const std::exception& e) {
                LOG(warning) << "[zep] A file of instance " << record->id << " has no folder: " << e.what();
            }
        }
    }
    // Sorted, a folder's subfolders follow it.
    std::vector<fs::path> folders;
    for (const fs::path& parent : parents) {
        // Compares whole path parts: `parent` is inside when every part of `folder` was matched.
        // From /p/a, /p/a/x and /p/ab the result is /p/a and /p/ab, since "ab" is not "a". Only
        // the topmost folders remain.
        const bool inside = std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
            const auto [end, rest] = std::mismatch(folder.begin(), folder.end(), parent.begin(), parent.end());
            return end == folder.end();
        });
        if (!inside) folders.push_back(parent);
    }
    return folders;
}

std::string displayNameOf(const InstalledPackageInstance& instance) {
    // The metadata is free JSON from elsewhere, so its shape is tested at each step before it is
    // used. No usable name gives an empty string, which recordIntent takes as a reason to try the
    // other side.
    const auto& meta = instance.remote_meta;
    if (meta && meta->is_object() && meta->contains("name") && (*meta)["name"].is_string())
        return (*meta)["name"].get<std::string>();
    return {};
}

std::string recordText(std::string_view text) {
    // Makes text fit for JSON and for SQLite text alike: invalid UTF-8 is escaped first, and then
    // NUL characters, which are valid UTF-8 but would end a C string early. The three characters
    // a, NUL, b become "a\x00b", six characters long. Text without either comes back unchanged.
    std::string valid = utils::escapedInvalidUtf8(text);
    if (valid.find('\0') == std::string::npos) return valid;
    std::string shown;
    for (const char c : valid) {
        if (c == '\0')
            shown += "\\x00";
        else
            shown.push_back(c);
    }
    return shown;
}

// The message is the same as for other schema failures; the type is what lets the constructor
// choose to set the file aside. The actual cause travels as the nested exception, and
// describeException prints it.
DamagedPackageDatabase::DamagedPackageDatabase(fs::path path)
        : std::runtime_error("Error creating ZEP tables."), path_(std::move(path)) {}

fs::path setAsideDamagedDatabase(const fs::path& database) {
    // The first attempt uses the plain name, file name plus ".damaged-" plus time; later attempts
    // append "-1", "-2" and so on, so an earlier set-aside file of the same second keeps its name.
    // The file stays in its own folder, where moving it is a plain rename.
    const std::string base = database.filename().string() + ".damaged-" + storeAsideTimestamp();
    // The side files move first: a side file left behind would be read with a new database.
    return sqlite::setDatabaseAside(database, [&](int attempt) {
        return database.parent_path() / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
    });
}

PackageStore::PackageStore(const Configuration& configuration, ApplicationHost&& host)
        : host_(std::move(host)), configuration_(configuration) {
    // The order of construction matters: the nesting check comes before the emptying, the emptying
    // before the store's folder is made, and the database is opened last. A failure at any step
    // leaves the constructor by exception, so no store exists without an open database and its
    // tables.
    const fs::path tempDir = configuration_.getPath("zep.temp_dir");
    const fs::path rootDir = configuration_.getPath("zep.root_dir");
    // The wipe would take zep.sqlite with it at the next start.
    if (isWithin(rootDir, tempDir))
        throw std::runtime_error("The temporary folder '" + tempDir.string() + "' holds the store's folder '" +
                                 rootDir.string() + "'; nothing is removed.");
    const auto removed = emptyTempFolder(tempDir);
    LOG(info) << "[zep] Deleted " << removed << " temp zep files during startup.";
    ensureDirectory(tempDir);

    ensureDirectory(rootDir);
    ensurePermissions(rootDir, fs::perms::owner_all);
    const auto databasePath = rootDir / "zep.sqlite";
    try {
        openDatabase(databasePath);
    } catch (const DamagedPackageDatabase& e) {
        // Starting over with an empty database has to be allowed in the settings; the default is
        // to refuse and pass the exception on, with the file left where it is.
        if (!configuration_.getFlag(kSetAsideDamagedDatabaseKey, false)) throw;
        {
            // Replacing the connection with an empty one lets go of the damaged file before it and
            // its side files are moved.
            std::lock_guard lock(databaseMutex_);
            database_ = sqlite::Database();
        }
        const auto aside = setAsideDamagedDatabase(databasePath);
        LOG(warning) << "[zep] The package database " << databasePath.string() << " was damaged ("
                     << utils::describeException(e) << "); it was set aside as " << aside.string()
                     << " and the store starts with an empty package database.";
        // Makes a new file under the old name. A failure here is not caught again, so the setting
        // aside happens at most once for each start.
        openDatabase(databasePath);
    }
}

void PackageStore::openDatabase(const fs::path& databasePath) {
    // The store writes its schema into every file it makes: an empty file was cut to nothing.
    std::error_code ec;
    // A missing file is not a regular file and passes, to be made by the open below. Only a file
    // that exists with a size of exactly 0 is refused, because SQLite would accept it as a new
    // database and the loss of the records would go unnoticed.
    if (fs::is_regular_file(databasePath, ec) && fs::file_size(databasePath, ec) == 0 && !ec) {
        // throw_with_nested attaches the exception being handled at that moment. Throwing the
        // plain reason first gives it one, so this case is reported in the same form as damage
        // that SQLite finds.
        try {
            throw std::runtime_error("The file is empty (0 bytes).");
        } catch (const std::exception&) {
            std::throw_with_nested(DamagedPackageDatabase(databasePath));
        }
    }
    {
        // The folder is private already; the file is narrowed to 0600 right after.
        std::lock_guard lock(databaseMutex_);
        database_.open(databasePath);
        database_.setBusyTimeout(storeBusyTimeoutMs);
    }
    fs::permissions(databasePath, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    std::unique_lock installedLock(installedMutex_);
    try {
        createTables();
    } catch (const std::exception& e) {
        // The same failure text goes out in both cases, but only damage of the file gets the type
        // that may lead to setting it aside. A full disk or a locked file must not have that
        // effect.
        if (storeFailureIsDamage(e)) std::throw_with_nested(DamagedPackageDatabase(databasePath));
        std::throw_with_nested(std::runtime_error("Error creating ZEP tables."));
    }
}

PackageStore::~PackageStore() = default;

void PackageStore::createTables() {
    std::lock_guard lock(databaseMutex_);
    // The stored version is read first; a file that was just made reports 0. It decides both which
    // tables count as lost and whether the version has to be raised at the end.
    int version = 0;
    {
        sqlite::Statement pragma(database_, "PRAGMA user_version");
        if (pragma.step()) version = static_cast<int>(pragma.columnInt64(0));
    }
    // Once made, a table that is gone lost what it held; before (a new file, or one of an older
    // version) the tables are only made.
    std::vector<std::string> lost;
    // This has to run before any CREATE below: those use IF NOT EXISTS and would put an empty
    // table in the place of a lost one, after which the loss could no longer be seen.
    if (version >= 1) {
        for (const auto& [name, since] : storeTables) {
            if (version < since || storeHasTable(database_, name)) continue;
            // Older marks become the new table's rows below.
            if (std::string_view(name) == "damaged_instances" && storeHasTable(database_, "damaged_plugins")) continue;
            lost.emplace_back(name);
        }
    }
    auto missing = requiredColumns();
    bool tableExists = false;
    {
        sqlite::Statement info(database_, "PRAGMA table_info(installed_packages)");
        while (info.step()) {
            tableExists = true;
            missing.erase(info.columnText(1));
        }
    }
    if (!tableExists) {
        execute(database_, createInstalledPackages);
        LOG(info) << "[zep] Created 'installed_packages' table.";
    } else if (!missing.empty()) {
        LOG(info) << "[zep] Additional fields required for 'installed_packages' table.";
        for (const auto& [name, statement] : missing) {
            execute(database_, statement);
            LOG(info) << "[zep] Added 'installed_packages." << name << "' column.";
        }
    }
    execute(database_, createUserVariables);
    execute(database_, createPendingRowUndo);
    execute(database_, createChangeIntents);
    execute(database_, createDamagedInstances);
    // The rename must come before the CREATE that follows it: with the misshapen table still in
    // place, IF NOT EXISTS would do nothing and the records would go on failing.
    mendSupersededChanges(database_);
    execute(database_, createSupersededChanges);
    // Follows the CREATE statements, so that all the tables it looks at exist, and precedes the
    // migration, whose marks need the `prior` column.
    addRecordColumns(database_);
    if (storeHasTable(database_, "damaged_plugins")) {
        sqlite::Transaction transaction(database_, true);
        migrateFolderMarks(database_);
        transaction.commit();
    }
    // The names are noted in the file, not just logged, so that the loss is still known at later
    // starts until forgetLostTablesInFile takes them away.
    if (!lost.empty()) {
        sqlite::Transaction transaction(database_, true);
        execute(database_, createLostStoreTables);
        sqlite::Statement note(database_, "INSERT OR IGNORE INTO lost_store_tables (name) VALUES (?)");
        for (const std::string& name : lost) {
            LOG(error) << "[zep] The package database has lost its table '" << name << "'; it is made anew.";
            note.bindText(1, name);
            note.execute();
            note.reset();
        }
        transaction.commit();
    }
    // Written last: if an earlier step fails, the file still counts as the older version and the
    // next start does the work again. A higher number already in the file is left alone.
    if (version < storeTablesMadeVersion)
        execute(database_, ("PRAGMA user_version = " + std::to_string(storeTablesMadeVersion)).c_str());
}

std::vector<std::string> PackageStore::lostTablesInFile(const fs::path& databasePath) {
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return {};
    sqlite::Database database = openStoreFile(databasePath);
    return readLostTables(database);
}

// Removes only the names passed in, so a loss noted after the caller read the list stays on
// record. The file is opened without asking whether it exists; callers come here with names read
// from it.
void PackageStore::forgetLostTablesInFile(const fs::path& databasePath, const std::vector<std::string>& names) {
    sqlite::Database database = openStoreFile(databasePath);
    if (!storeHasTable(database, "lost_store_tables")) return;
    sqlite::Statement forget(database, "DELETE FROM lost_store_tables WHERE name = ?");
    for (const std::string& name : names) {
        forget.bindText(1, name);
        forget.execute();
        forget.reset();
    }
}

std::map<std::int64_t, InstalledPackageInstance> PackageStore::rowsInFile(const fs::path& databasePath) {
    std::map<std::int64_t, InstalledPackageInstance> rows;
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return rows;
    sqlite::Database database = openStoreFile(databasePath);
    if (!storeHasTable(database, "installed_packages")) return rows;
    sqlite::Statement select(database, selectInstances);
    std::string unreadable;
    while (select.step()) {
        // `unreadable` is cleared at the start of each reading, so the test below concerns this
        // row alone. The result therefore holds complete records only, and an id missing from it
        // may still have a row in the file.
        auto row = readInstanceRowSafely(select, unreadable);
        // A row that cannot be read is told on its own card already.
        if (unreadable.empty()) rows.emplace(row.id, std::move(row));
    }
    return rows;
}

void PackageStore::initialise() {
    LOG(info) << "[zep] Initialising PackageStore...";
    // Both data locks for the whole load (std::scoped_lock avoids deadlock between the two).
    std::scoped_lock dataLocks(installedMutex_, userVariablesMutex_);
    {
        try {
            std::lock_guard lock(databaseMutex_);
            sqlite::Statement select(database_, selectUserVariables);
            while (select.step()) {
                // The variables are appended to what is in memory and nothing is cleared before,
                // so this runs once for each store.
                UserVariable variable;
                variable.name = recordText(select.columnText(0));
                variable.value = recordText(select.columnText(1));
                // Without its constraints a variable would apply to every host: it is left out, and
                // neither the plug-ins nor the other variables are lost with it.
                try {
                    variable.constraints = readBlob<Constraints>(select, 2);
                } catch (const std::exception& e) {
                    LOG(error) << "[zep] The user variable '" << variable.name
                               << "' cannot be read and is left out: " << recordText(e.what());
                    continue;
                }
                userVariables_.push_back(std::move(variable));
            }
        } catch (const std::exception& e) {
            LOG(error) << "[zep] Uncaught error loading user variables. " << e.what();
            // The detail goes to the log and the caller gets a fixed message. Loading does not go
            // on with part of the list after such a failure, because setUserVariables rewrites the
            // table from memory and would delete what had not been read.
            throw std::runtime_error("Unable to initialise PackageStore - failed to load user variables.");
        }
    }
    LOG(info) << "[zep] " << userVariables_.size() << " user variables loaded.";

    try {
        std::lock_guard lock(databaseMutex_);
        sqlite::Statement select(database_, selectInstances);
        std::string unreadable;
        while (select.step()) {
            // A row that cannot be read is kept with what can be: its card offers the mending.
            auto instance = readInstanceRowSafely(select, unreadable);
            // The reason is kept beside the record, since the defaults in installed_ no longer
            // show that parts of it are missing. damagedPlugins turns these entries into cards,
            // and a successful write of the row removes them.
            if (!unreadable.empty()) unreadableRows_[instance.id] = unreadable;
            installed_[instance.id] = std::move(instance);
        }
    } catch (const std::exception& e) {
        LOG(error) << "[zep] Uncaught error loading installed packages. " << e.what();
        throw std::runtime_error("Unable to initialise PackageStore - failed to load installed packages.");
    }
    LOG(info) << "[zep] " << installed_.size() << " package records loaded.";
    LOG(info) << "[zep] Initialised PackageStore.";
}

InstalledPackageInstance PackageStore::store(InstalledPackageInstance instance) {
    // The exclusive lock is held from before the write until memory has been changed, so a reader
    // of list() sees either the state before or the state after. Memory comes last: if the insert
    // throws, it still matches the database.
    std::unique_lock installedLock(installedMutex_);
    {
        std::lock_guard lock(databaseMutex_);
        sqlite::Statement insert(database_, insertInstance);
        bindInstance(insert, instance);
        // An id of 0 asks for a new one, chosen under the same lock as the insert. Any other id
        // was settled beforehand and is used as given; if a row has it already, the insert fails
        // and does not overwrite that row.
        insert.bindInt64(9, instance.id != 0 ? instance.id : nextInstanceId(database_));
        if (insert.execute() != 1) throw PackageException("Unable to save package database instance.");
        instance.id = database_.lastInsertRowId();
    }
    unreadableRows_.erase(instance.id);
    installed_[instance.id] = instance;
    LOG(info) << "[zep] ZEP Store (Store) " << instance.id;
    return instance;
}

InstalledPackageInstance PackageStore::update(InstalledPackageInstance instance) {
    std::unique_lock installedLock(installedMutex_);
    {
        std::lock_guard lock(databaseMutex_);
        sqlite::Statement statement(database_, updateInstance);
        bindInstance(statement, instance);
        statement.bindInt64(9, instance.id);
        // An UPDATE for an id without a row is no SQLite error but changes nothing. The count
        // turns that into an exception, so memory cannot gain a record that the database lacks.
        if (statement.execute() != 1)
            throw PackageException("Unable to update package database instance.", instance.id);
    }
    unreadableRows_.erase(instance.id);
    installed_[instance.id] = instance;
    LOG(info) << "[zep] ZEP Store (Update) " << instance.id;
    return instance;
}

InstalledPackageInstance PackageStore::erase(InstalledPackageInstance instance) {
    std::unique_lock installedLock(installedMutex_);
    {
        std::lock_guard lock(databaseMutex_);
        sqlite::Statement statement(database_, deleteInstance);
        statement.bindInt64(1, instance.id);
        // Deleting an instance that has no row counts as a failure too, so a second erase of the
        // same instance throws.
        if (statement.execute() != 1) throw PackageException("Unable to erase package database instance.", instance.id);
    }
    unreadableRows_.erase(instance.id);
    installed_.erase(instance.id);
    LOG(info) << "[zep] ZEP Store (Erase) " << instance.id;
    return instance;
}

InstalledPackageInstance PackageStore::store(InstalledPackageInstance instance, std::uint64_t transactionId) {
    std::unique_lock installedLock(installedMutex_);
    {
        std::lock_guard lock(databaseMutex_);
        // The row, its undo and the intent's phase are committed together. A row without its undo
        // could not be rolled back, and an undo without its row would delete or restore something
        // that never changed.
        sqlite::Transaction rows(database_, true);
        sqlite::Statement insert(database_, insertInstance);
        bindInstance(insert, instance);
        insert.bindInt64(9, instance.id != 0 ? instance.id : nextInstanceId(database_));
        insert.bindInt64(10, static_cast<std::int64_t>(transactionId));
        if (insert.execute() != 1) throw PackageException("Unable to save package database instance.");
        // The id must be taken right after the insert of the instance: the undo row needs it, and
        // inserting the undo makes its own seq the last inserted row id.
        instance.id = database_.lastInsertRowId();
        sqlite::Statement undo(database_, insertUndoOfNewRow);
        undo.bindInt64(1, static_cast<std::int64_t>(transactionId));
        undo.bindInt64(2, instance.id);
        undo.execute();
        markIntentsCommitBegun(database_, transactionId);
        rows.commit();
    }
    unreadableRows_.erase(instance.id);
    installed_[instance.id] = instance;
    LOG(info) << "[zep] ZEP Store (Store) " << instance.id << " in transaction " << transactionId;
    return instance;
}

InstalledPackageInstance PackageStore::update(InstalledPackageInstance instance, std::uint64_t transactionId) {
    std::unique_lock installedLock(installedMutex_);
    {
        std::lock_guard lock(databaseMutex_);
        sqlite::Transaction rows(database_, true);
        // Saves the old row before the UPDATE, since the undo is copied from the table itself. An
        // instance without a row already fails here.
        keepUndoOfExistingRow(database_, transactionId, instance.id, "Unable to update package database instance.");
        sqlite::Statement statement(database_, updateInstance);
        bindInstance(statement, instance);
        statement.bindInt64(9, instance.id);
        statement.bindInt64(10, static_cast<std::int64_t>(transactionId));
        if (statement.execute() != 1)
            throw PackageException("Unable to update package database instance.", instance.id);
        markIntentsCommitBegun(database_, transactionId);
        rows.commit();
    }
    unreadableRows_.erase(instance.id);
    installed_[instance.id] = instance;
    LOG(info) << "[zep] ZEP Store (Update) " << instance.id << " in transaction " << transactionId;
    return instance;
}

InstalledPackageInstance PackageStore::erase(InstalledPackageInstance instance, std::uint64_t transactionId) {
    std::unique_lock installedLock(installedMutex_);
    {
        std::lock_guard lock(databaseMutex_);
        sqlite::Transaction rows(database_, true);
        // As for an update, the undo is copied while the row still exists; once it is deleted
        // there would be nothing to copy. Undoing the removal writes this copy back under the same
        // id.
        keepUndoOfExistingRow(database_, transactionId, instance.id, "Unable to erase package database instance.");
        sqlite::Statement statement(database_, deleteInstance);
        statement.bindInt64(1, instance.id);
        if (statement.execute() != 1) throw PackageException("Unable to erase package database instance.", instance.id);
        markIntentsCommitBegun(database_, transactionId);
        rows.commit();
    }
    unreadableRows_.erase(instance.id);
    installed_.erase(instance.id);
    LOG(info) << "[zep] ZEP Store (Erase) " << instance.id << " in transaction " << transactionId;
    return instance;
}

InstalledPackageInstance PackageStore::store(InstalledPackageInstance instance,
                                             transactional::Transaction& transaction) {
    // Delegated first: once the row is written, the journal must already name whoever undoes it.
    transaction.delegate(storeRowActorName);
    return store(std::move(instance), transaction.id());
}

InstalledPackageInstance PackageStore::update(InstalledPackageInstance instance,
                                              transactional::Transaction& transaction) {
    transaction.delegate(storeRowActorName);
    return update(std::move(instance), transaction.id());
}

InstalledPackageInstance PackageStore::erase(InstalledPackageInstance instance,
                                             transactional::Transaction& transaction) {
    transaction.delegate(storeRowActorName);
    return erase(std::move(instance), transaction.id());
}

ApplicationHost::StartTransaction PackageStore::rowTransactionStarter(
    std::function<void(std::uint64_t)> started) const {
    // The callable holds its own copies of the host's starter and of `started`, not a pointer to
    // the store. Delegating at once means that the journal names the row actor before any row is
    // written, and `started` learns the id before the caller receives the transaction.
    return [start = host_.startTransaction, started = std::move(started)] {
        auto transaction = start();
        transaction.delegate(storeRowActorName);
        if (started) started(transaction.id());
        return transaction;
    };
}

void PackageStore::finishRowChanges(std::uint64_t transactionId, bool undo, bool forgetOnly) {
    std::unique_lock installedLock(installedMutex_);
    std::lock_guard lock(databaseMutex_);
    // The two flags give three outcomes. With `undo` the old rows come back. With neither flag the
    // rows are kept and a removal takes its damage mark along. With `forgetOnly` the undo rows are
    // dropped and the marks stay as they are. `undo` wins if both are set.
    const auto changed = finishPendingRowChanges(database_, transactionId, undo, !undo && !forgetOnly);
    reloadRows(changed);
    if (!changed.empty()) LOG(info) << "[zep] Put back " << changed.size() << " rows of transaction " << transactionId;
}

// The caller must hold installedMutex_ exclusively and databaseMutex_, as both memory maps are
// written and the connection is used. Memory is filled again from the database instead of being
// computed, so it agrees with whatever the undo or the settling really left there.
void PackageStore::reloadRows(const std::set<std::int64_t>& changed) {
    for (const auto id : changed) {
        sqlite::Statement select(database_, selectInstance);
        select.bindInt64(1, id);
        unreadableRows_.erase(id);
        std::string unreadable;
        // A row that is gone leaves memory as well. One that exists but cannot be read whole is
        // kept with its defaults and its reason noted again, the same treatment that initialise
        // gives it.
        if (select.step()) {
            installed_[id] = readInstanceRowSafely(select, unreadable);
            if (!unreadable.empty()) unreadableRows_[id] = unreadable;
        } else {
            installed_.erase(id);
        }
    }
}

void PackageStore::finishRowChangesInFile(const fs::path& databasePath, std::uint64_t transactionId, bool undo,
                                          bool forgetOnly) {
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return;
    sqlite::Database database = openStoreFile(databasePath);
    // Without the undo table no row change of any transaction is pending in this file. That is a
    // normal end and no error, so that recovery can ask about every transaction it meets.
    if (!storeHasTable(database, "pending_row_undo")) return;
    const auto changed = finishPendingRowChanges(database, transactionId, undo, !undo && !forgetOnly);
    if (!changed.empty()) LOG(info) << "[zep] Put back " << changed.size() << " rows of transaction " << transactionId;
}

std::vector<DamagedPlugin> PackageStore::markRowChangesDamaged(std::uint64_t transactionId, const std::string& reason) {
    std::unique_lock installedLock(installedMutex_);
    std::lock_guard lock(databaseMutex_);
    // The rows that were put back are reloaded before the locks are released. The marks returned
    // carry the texts as they were stored, since writeDamageMark cleans them in place.
    auto [plugins, changed] = markPendingRowChangesDamaged(database_, transactionId, reason);
    reloadRows(changed);
    return std::move(plugins);
}

std::vector<DamagedPlugin> PackageStore::markRowChangesDamagedInFile(const fs::path& databasePath,
                                                                     std::uint64_t transactionId,
                                                                     const std::string& reason) {
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return {};
    sqlite::Database database = openStoreFile(databasePath);
    if (!storeHasTable(database, "pending_row_undo")) return {};
    return markPendingRowChangesDamaged(database, transactionId, reason).first;
}

void PackageStore::setRowChangesUndecided(std::uint64_t transactionId, bool undecided) {
    // databaseMutex_ is enough: the note stands in a table of its own and changes no instance row,
    // so there is nothing to reload.
    std::lock_guard lock(databaseMutex_);
    setRowChangesUndecidedIn(database_, transactionId, undecided);
}

void PackageStore::setRowChangesUndecidedInFile(const fs::path& databasePath, std::uint64_t transactionId,
                                                bool undecided) {
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return;
    sqlite::Database database = openStoreFile(databasePath);
    setRowChangesUndecidedIn(database, transactionId, undecided);
}

bool PackageStore::rowChangesUndecided(std::uint64_t transactionId) {
    std::lock_guard lock(databaseMutex_);
    return rowChangesUndecidedIn(database_, transactionId);
}

bool PackageStore::rowChangesUndecidedInFile(const fs::path& databasePath, std::uint64_t transactionId) {
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return false;
    sqlite::Database database = openStoreFile(databasePath);
    return rowChangesUndecidedIn(database, transactionId);
}

// Looks at the stored bytes and not at installed_, where a part that could not be read has been
// replaced by defaults. A NULL counts as readable, a missing row does not.
bool PackageStore::recordedRequirementsReadable(std::int64_t instanceId) {
    std::lock_guard lock(databaseMutex_);
    sqlite::Statement select(database_, "SELECT requirements FROM installed_packages WHERE id = ?");
    select.bindInt64(1, instanceId);
    if (!select.step()) return false;
    try {
        if (!select.isNull(0)) (void)fromBlob(select.columnBlob(0)).get<Requirements>();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Tests the two parts from which file paths are worked out. Both must parse for a yes, since
// patterns without their environment name no path; other broken parts of the row do not matter
// here.
bool PackageStore::recordedFilesReadable(std::int64_t instanceId) {
    std::lock_guard lock(databaseMutex_);
    sqlite::Statement select(database_, "SELECT environment, manifest FROM installed_packages WHERE id = ?");
    select.bindInt64(1, instanceId);
    if (!select.step()) return false;
    try {
        (void)readBlob<InstallationEnvironment>(select, 0);
        (void)readBlob<Manifest>(select, 1);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The shared lock covers the whole function because unreadableRows_ and installed_ are both read
// after the marks. The result joins two sources: marks stored in the database, and rows that
// failed to load and exist as damage only in memory.
std::vector<DamagedPlugin> PackageStore::damagedPlugins() {
    std::shared_lock installedLock(installedMutex_);
    std::vector<DamagedPlugin> plugins;
    {
        std::lock_guard lock(databaseMutex_);
        plugins = readDamagedPlugins(database_);
    }
    // A row that cannot be read is damage too, told on its own card; a mark it has already says more.
    for (const auto& [id, unreadable] : unreadableRows_) {
        const auto row = installed_.find(id);
        if (row == installed_.end() || std::any_of(plugins.begin(), plugins.end(),
                                                   [id = id](const DamagedPlugin& p) { return p.instance_id == id; }))
            continue;
        DamagedPlugin plugin;
        plugin.instance_id = id;
        plugin.package_id = row->second.package_id;
        plugin.display_name = displayNameOf(row->second);
        plugin.folders = instanceFolders({&row->second});
        // Without its list of files, the folders of its host and of the person's variables in its
        // environment are where they went (the person's standard folders every record has are not).
        if (plugin.folders.empty()) {
            // These names are left out since they stand in every record and would point at the
            // person's own folders. Of the other variables only absolute paths are taken, and the
            // set drops repeats. An environment that was lost too leaves the list empty.
            static const std::set<std::string> everyRecords{"appdata",      "userprefs",      "user_home",
                                                            "user_desktop", "user_documents", "user_downloads",
                                                            "applications"};
            std::set<fs::path> named;
            for (const auto& [name, variable] : row->second.environment.variables)
                if (everyRecords.count(name) == 0 && fs::path(variable.value).is_absolute())
                    named.insert(fs::path(variable.value).lexically_normal());
            plugin.folders.assign(named.begin(), named.end());
        }
        plugin.reason = "Its record in the package database cannot be read: " + unreadable;
        // Set apart from stored marks: here the record is what is damaged, and nothing has been
        // established about the files.
        plugin.record_only = true;
        plugins.push_back(std::move(plugin));
    }
    // The entries for unreadable rows were appended after the stored marks, so the list is brought
    // back into the order of instance ids that the marks had.
    std::sort(plugins.begin(), plugins.end(),
              [](const DamagedPlugin& a, const DamagedPlugin& b) { return a.instance_id < b.instance_id; });
    return plugins;
}

std::vector<DamagedPlugin> PackageStore::damagedPluginsInFile(const fs::path& databasePath) {
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return {};
    sqlite::Database database = openStoreFile(databasePath);
    return readDamagedPlugins(database);
}

void PackageStore::clearDamageMark(std::int64_t instanceId) {
    std::lock_guard lock(databaseMutex_);
    sqlite::Statement clear(database_, deleteDamagedInstance);
    clear.bindInt64(1, instanceId);
    if (clear.execute() > 0) LOG(info) << "[zep] The damage mark of instance " << instanceId << " is cleared.";
}

void PackageStore::clearDamageMarkInFile(const fs::path& databasePath, std::int64_t instanceId) {
    sqlite::Database database = openStoreFile(databasePath);
    if (!storeHasTable(database, "damaged_instances")) return;
    sqlite::Statement clear(database, deleteDamagedInstance);
    clear.bindInt64(1, instanceId);
    if (clear.execute() > 0) LOG(info) << "[zep] The damage mark of instance " << instanceId << " is cleared.";
}

std::int64_t PackageStore::reserveInstanceId() {
    // Nothing is written here. The number becomes taken only when an intent, a row or a mark with
    // it is stored; until then a second call returns the same one, so recordIntent has to follow
    // before another id is asked for.
    std::lock_guard lock(databaseMutex_);
    return nextInstanceId(database_);
}

ChangeIntent PackageStore::recordIntent(ChangeIntent intent) {
    const InstalledPackageInstance* before = intent.before ? &*intent.before : nullptr;
    const InstalledPackageInstance* after = intent.after ? &*intent.after : nullptr;
    // Fills in only what the caller left empty. The new side is preferred for the name and the
    // package id and the old one serves for a removal, so an intent without a package id must have
    // at least one side.
    if (intent.folders.empty()) intent.folders = instanceFolders({before, after});
    if (intent.display_name.empty() && after != nullptr) intent.display_name = displayNameOf(*after);
    if (intent.display_name.empty() && before != nullptr) intent.display_name = displayNameOf(*before);
    if (intent.package_id.empty()) intent.package_id = after != nullptr ? after->package_id : before->package_id;
    std::lock_guard lock(databaseMutex_);
    sqlite::Transaction transaction(database_, true);
    sqlite::Statement insert(database_, insertChangeIntent);
    insert.bindInt64(1, static_cast<std::int64_t>(intent.transaction_id));
    insert.bindInt64(2, intent.instance_id);
    insert.bindText(3, recordText(intent.package_id));
    insert.bindText(4, recordText(intent.display_name));
    bindBlob(insert, 5, foldersToBlob(intent.folders));
    bindOptionalRecord(insert, 6, intent.before);
    bindOptionalRecord(insert, 7, intent.after);
    bindOptionalPrior(insert, 8, intent.prior);
    // The phase is stored as text, and readIntents takes every value other than "commit", NULL
    // included, as files.
    insert.bindText(9, intent.phase == ChangeIntent::Phase::commit ? "commit" : "files");
    insert.execute();
    transaction.commit();
    LOG(info) << "[zep] Recorded the change of instance " << intent.instance_id << " (" << intent.package_id
              << ") in transaction " << intent.transaction_id << ".";
    // The completed intent is returned, with the folders and names filled in, so that the caller
    // can settle or mark it later without reading it back.
    return intent;
}

void PackageStore::forgetIntent(std::uint64_t transactionId) {
    std::lock_guard lock(databaseMutex_);
    // Takes all the intents of the transaction, whichever instances they name, and touches no
    // instance row and no undo row. It fits when the rows are already as they should be.
    sqlite::Statement forget(database_, deleteChangeIntents);
    forget.bindInt64(1, static_cast<std::int64_t>(transactionId));
    forget.execute();
}

void PackageStore::forgetIntentInFile(const fs::path& databasePath, std::uint64_t transactionId) {
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return;
    sqlite::Database database = openStoreFile(databasePath);
    if (!storeHasTable(database, "change_intents")) return;
    sqlite::Statement forget(database, deleteChangeIntents);
    forget.bindInt64(1, static_cast<std::int64_t>(transactionId));
    forget.execute();
}

std::vector<ChangeIntent> PackageStore::intents() {
    std::lock_guard lock(databaseMutex_);
    return readIntents(database_);
}

std::vector<ChangeIntent> PackageStore::intentsInFile(const fs::path& databasePath) {
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return {};
    sqlite::Database database = openStoreFile(databasePath);
    return readIntents(database);
}

void PackageStore::settleIntent(const ChangeIntent& intent, IntentSide side) {
    std::unique_lock installedLock(installedMutex_);
    std::lock_guard lock(databaseMutex_);
    settleIntentIn(database_, intent, side);
    // The settling may keep, replace or remove the row, and the kept row of a marked plug-in
    // differs from what `side` says, so memory is read back and not set from the intent.
    reloadRows({intent.instance_id});
}

void PackageStore::settleIntentInFile(const fs::path& databasePath, const ChangeIntent& intent, IntentSide side) {
    sqlite::Database database = openStoreFile(databasePath);
    settleIntentIn(database, intent, side);
}

void PackageStore::finishRowChangesSettled(std::uint64_t transactionId, IntentSide side) {
    std::unique_lock installedLock(installedMutex_);
    std::lock_guard lock(databaseMutex_);
    // Passes on just the ids whose rows were put back. When the files went forward the set is
    // empty, since memory took the new records when the rows were written.
    reloadRows(finishRowChangesSettledIn(database_, transactionId, side));
}

void PackageStore::finishRowChangesSettledInFile(const fs::path& databasePath, std::uint64_t transactionId,
                                                 IntentSide side) {
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return;
    sqlite::Database database = openStoreFile(databasePath);
    // The table is tested here because the undo rows are deleted without asking for it further
    // down. An intent cannot be waiting in a file that lacks it unless the table was lost.
    if (!storeHasTable(database, "pending_row_undo")) return;
    finishRowChangesSettledIn(database, transactionId, side);
}

DamagedPlugin PackageStore::markDamaged(const ChangeIntent& intent, const std::string& reason) {
    std::unique_lock installedLock(installedMutex_);
    std::lock_guard lock(databaseMutex_);
    DamagedPlugin plugin = markIntentDamagedIn(database_, intent, reason);
    // The row may have been switched to the other side or left alone, depending on the phase and
    // on what could be read; the reload takes over whichever it was.
    reloadRows({intent.instance_id});
    return plugin;
}

DamagedPlugin PackageStore::markDamagedInFile(const fs::path& databasePath, const ChangeIntent& intent,
                                              const std::string& reason) {
    sqlite::Database database = openStoreFile(databasePath);
    return markIntentDamagedIn(database, intent, reason);
}

std::vector<std::uint64_t> PackageStore::transactionsWithPendingRowsInFile(const fs::path& databasePath) {
    std::vector<std::uint64_t> ids;
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return ids;
    sqlite::Database database = openStoreFile(databasePath);
    if (!storeHasTable(database, "pending_row_undo")) return ids;
    // A transaction has one undo row for each row change, so DISTINCT is needed to name it once.
    // The order of the ids is not defined.
    sqlite::Statement select(database, "SELECT DISTINCT transaction_id FROM pending_row_undo");
    while (select.step()) ids.push_back(static_cast<std::uint64_t>(select.columnInt64(0)));
    return ids;
}

std::vector<DamagedPlugin> PackageStore::pluginsChangedByInFile(const fs::path& databasePath,
                                                                std::uint64_t transactionId) {
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return {};
    sqlite::Database database = openStoreFile(databasePath);
    if (!storeHasTable(database, "pending_row_undo")) return {};
    return pluginsChangedBy(database, transactionId);
}

bool PackageStore::setUserVariables(std::vector<UserVariable> variables, const std::optional<Requirements>& scope) {
    std::unique_lock variablesLock(userVariablesMutex_);
    // The new list is built beside the old one and replaces it only after the database has
    // committed. On a failure the function returns false and the variables in memory are the ones
    // from before.
    std::vector<UserVariable> next;
    if (scope) {
        // With a scope, only the variables inside it are replaced. One whose constraints yield no
        // keys against the scope's base counts as inside and is dropped in favour of the new ones;
        // the others are carried over ahead of them. Without a scope the whole list is replaced,
        // and an empty argument clears it.
        const Requirements scopeRequirements({}, scope->base);
        for (const auto& current : userVariables_) {
            const bool inScope =
                collectRequirementKeys(current.constraints, scopeRequirements, RejectUnconstrainedKeys).empty();
            if (!inScope) next.push_back(current);
        }
    }
    for (auto& variable : variables) next.push_back(std::move(variable));

    try {
        std::lock_guard lock(databaseMutex_);
        // Deleting and inserting in one SQLite transaction means that another connection sees
        // either the old list or the new one, not the empty table in between.
        sqlite::Transaction transaction(database_, true);
        execute(database_, deleteUserVariables);
        sqlite::Statement insert(database_, insertUserVariable);
        for (const auto& variable : next) {
            const auto constraints = toBlob(variable.constraints);
            insert.bindText(1, variable.name);
            insert.bindText(2, variable.value);
            bindBlob(insert, 3, constraints);
            if (insert.execute() != 1) throw std::runtime_error("Unable to save 'user_variables' record.");
            insert.reset();
        }
        transaction.commit();
    } catch (const std::exception& e) {
        LOG(error) << "[zep] Uncaught exception thrown when saving user variables. " << e.what();
        return false;
    }
    userVariables_ = std::move(next);
    return true;
}

std::map<std::int64_t, InstalledPackageInstance> PackageStore::list() const {
    std::shared_lock lock(installedMutex_);
    // Returned by value, copied while the shared lock is held: the caller gets a snapshot that
    // later changes do not touch and that it can go through without a lock.
    return installed_;
}

std::vector<UserVariable> PackageStore::getUserVariables() const {
    std::shared_lock lock(userVariablesMutex_);
    return userVariables_;
}

namespace {

void writeSupersededChange(sqlite::Database& database, std::uint64_t transactionId, std::int64_t instanceId,
                           const fs::path& journal) {
    // Called again at each write, because a file reached by path may not have been through
    // createTables. The order is the same as there: a misshapen table is renamed first, then a new
    // one is made.
    mendSupersededChanges(database);
    execute(database, createSupersededChanges);
    sqlite::Statement insert(database, insertSupersededChange);
    insert.bindInt64(1, static_cast<std::int64_t>(transactionId));
    insert.bindInt64(2, instanceId);
    insert.bindText(3, journal.string());
    insert.execute();
    LOG(warning) << "[zep] The change of instance " << instanceId << " in transaction " << transactionId
                 << " is settled while its journal " << utils::quotedPath(journal)
                 << " is out of sight; found later, that journal is set aside, not run.";
}

}  // namespace

void PackageStore::recordSupersededChange(std::uint64_t transactionId, std::int64_t instanceId,
                                          const fs::path& journal) {
    std::lock_guard lock(databaseMutex_);
    writeSupersededChange(database_, transactionId, instanceId, journal);
}

void PackageStore::recordSupersededChangeInFile(const fs::path& databasePath, std::uint64_t transactionId,
                                                std::int64_t instanceId, const fs::path& journal) {
    sqlite::Database database = openStoreFile(databasePath);
    writeSupersededChange(database, transactionId, instanceId, journal);
}

std::vector<PackageStore::SupersededChange> PackageStore::supersededChangesInFile(const fs::path& databasePath) {
    std::vector<SupersededChange> changes;
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return changes;
    sqlite::Database database = openStoreFile(databasePath);
    // A file without the table has no such changes recorded, so the result is empty and not an
    // error. The entries come in the order in which they were written.
    if (!storeHasTable(database, "superseded_changes")) return changes;
    sqlite::Statement select(database, selectSupersededChanges);
    while (select.step())
        changes.push_back(
            {static_cast<std::uint64_t>(select.columnInt64(0)), select.columnInt64(1), fs::path(select.columnText(2))});
    return changes;
}

std::map<std::int64_t, std::uint64_t> PackageStore::rowWritersInFile(const fs::path& databasePath) {
    std::map<std::int64_t, std::uint64_t> writers;
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return writers;
    sqlite::Database database = openStoreFile(databasePath);
    if (!storeHasTable(database, "installed_packages")) return writers;
    // Only a positive integer names a writer: anything else in the file tells nothing.
    sqlite::Statement select(database,
                             "SELECT id, written_by FROM installed_packages WHERE typeof(written_by) = 'integer' AND "
                             "written_by > 0");
    while (select.step()) writers[select.columnInt64(0)] = static_cast<std::uint64_t>(select.columnInt64(1));
    return writers;
}

std::set<std::int64_t> PackageStore::instancesOfTransactionInFile(const fs::path& databasePath,
                                                                  std::uint64_t transactionId) {
    std::set<std::int64_t> instances;
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return instances;
    sqlite::Database database = openStoreFile(databasePath);
    // Both tables are asked because each can know an instance the other does not: an intent exists
    // before the first row is written, and a row change made without an intent leaves only its
    // undo. The set merges the two.
    for (const char* table : {"pending_row_undo", "change_intents"}) {
        if (!storeHasTable(database, table)) continue;
        sqlite::Statement select(database,
                                 std::string("SELECT instance_id FROM ") + table + " WHERE transaction_id = ?");
        select.bindInt64(1, static_cast<std::int64_t>(transactionId));
        while (select.step()) instances.insert(select.columnInt64(0));
    }
    return instances;
}

std::uint64_t PackageStore::highestTransactionIdInFile(const fs::path& databasePath) {
    std::uint64_t highest = 0;
    std::error_code ec;
    if (!fs::exists(databasePath, ec)) return highest;
    sqlite::Database database = openStoreFile(databasePath);
    // Every column in which the store keeps a journal transaction id. A new table that records
    // such ids belongs here too, or an id known only from there would be missed and the result
    // would be too low.
    const std::pair<const char*, const char*> columns[] = {{"installed_packages", "written_by"},
                                                           {"pending_row_undo", "transaction_id"},
                                                           {"change_intents", "transaction_id"},
                                                           {"superseded_changes", "transaction_id"},
                                                           {"undecided_row_changes", "transaction_id"}};
    for (const auto& [table, column] : columns) {
        if (!storeHasTable(database, table)) continue;
        try {
            // Text sorts above every number: a damaged value must not hide the highest id.
            sqlite::Statement select(database, std::string("SELECT MAX(") + column + ") FROM " + table +
                                                   " WHERE typeof(" + column + ") = 'integer'");
            // Only positive values count. MAX is NULL when no row qualifies, and a negative number
            // must not reach the cast: -1 would become the largest unsigned value and hide every
            // real id. If nothing is found in any table the result is 0.
            if (select.step() && !select.isNull(0) && select.columnInt64(0) > 0)
                highest = std::max(highest, static_cast<std::uint64_t>(select.columnInt64(0)));
        } catch (const std::exception& e) {
            // A table of that name but another shape: it tells nothing.
            LOG(warning) << "[zep] The transactions recorded in '" << table << "' cannot be read: " << e.what();
        }
    }
    return highest;
}

}  // namespace bw::bm::zep
