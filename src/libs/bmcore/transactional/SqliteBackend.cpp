#include "bmcore/transactional/SqliteBackend.h"

#include "bmcore/logging/Log.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace bw::bm::transactional {

namespace fs = std::filesystem;

disposablePath::disposablePath(disposablePath&& other) noexcept
        : path_(std::move(other.path_)), remove_(other.remove_), owns_(other.owns_) {
    other.owns_ = false;
    other.remove_ = false;
}

disposablePath& disposablePath::operator=(disposablePath&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        remove_ = other.remove_;
        owns_ = other.owns_;
        other.owns_ = false;
        other.remove_ = false;
    }
    return *this;
}

disposablePath::~disposablePath() { release(); }

void disposablePath::release() noexcept {
    if (!owns_) return;
    owns_ = false;
    try {
        if (remove_) {
            // A side file of SQLite left next to a deleted journal would be replayed into a new
            // journal of the same name. They go first: once the journal's name is free, another
            // process may start a journal under it, and its side files are not ours to delete.
            // (The connection is closed by now, so the journal holds all its rows.)
            for (const char* suffix : {"-journal", "-wal", "-shm"}) {
                fs::path side = path_;
                side += suffix;
                std::error_code ignored;
                fs::remove(side, ignored);
            }
            std::error_code ec;
            fs::remove(path_, ec);
            if (ec) {
                LOG(warning) << "[transactional] Failed to remove disposable path " << quotedPath(path_) << ": "
                             << ec.message();
            }
        }
        LOG(trace) << "[transactional] DisposablePath " << (remove_ ? "removed" : "kept") << ": " << quotedPath(path_);
    } catch (...) {
        // Logging may fail on allocation; a destructor must not throw.
    }
}

SqliteBackend::Reader::Reader(sqlite::Statement stmt) : stmt_(std::move(stmt)) { done_ = !stmt_.step(); }

SqliteBackend::Row SqliteBackend::Reader::next() {
    if (done_) throw std::runtime_error("Next element is not available, the statement was done.");
    // The type is written as a 32-bit number; its low 32 bits are the number.
    Row row{static_cast<std::int32_t>(stmt_.columnInt64(0)), stmt_.columnText(1), stmt_.columnText(2)};
    done_ = !stmt_.step();
    return row;
}

namespace {
constexpr std::string_view kCreateJournalTable =
    "CREATE TABLE IF NOT EXISTS journal(type INT, value_a TEXT, value_b TEXT)";
// Its own table, made only by a journal that names its folders: the rows of "journal" stay as older
// versions read them.
// The file's user_version once the table was made; older journals leave it at 0.
constexpr int kRootsTableVersion = 1;
constexpr std::string_view kCreateRootsTable = "CREATE TABLE IF NOT EXISTS journal_roots(kind INT, folder TEXT)";
}  // namespace

// Member order is destruction order in reverse: the cached statement is finalised, then the
// connection closed, then the file deleted when disposed.
struct SqliteBackend::Impl {
    disposablePath file;
    sqlite::Database db;
    sqlite::Statement insert;

    Impl(fs::path p, StoreMode mode, StoreOpening opening)
            : file(std::move(p)), db(file.path()), insert(prepare(db, mode, opening)) {}

    static sqlite::Statement prepare(sqlite::Database& db, StoreMode mode, StoreOpening opening) {
        if (opening == StoreOpening::existingOnly) {
            // Checked before the mode is set: that alone would write into another program's file.
            sqlite::Statement table(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'journal'");
            if (!table.step()) throw NotAJournalStore("the file is an SQLite database without a journal table");
        }
        if (mode == StoreMode::writeAheadLog) {
            db.exec("PRAGMA journal_mode=WAL");
            db.exec("PRAGMA synchronous=FULL");
        } else {
            // EXTRA also syncs the folder when the rollback journal is deleted, so that a row,
            // once written, stays written after a loss of power.
            db.exec("PRAGMA synchronous=EXTRA");
        }
        db.exec(kCreateJournalTable);
        return sqlite::Statement(db, "INSERT INTO journal VALUES (?1, ?2, ?3)");
    }
};

SqliteBackend::SqliteBackend(fs::path file, StoreMode mode, StoreOpening opening)
        : impl_(std::make_unique<Impl>(std::move(file), mode, opening)) {}

void SqliteBackend::prepareNewFile(const fs::path& file, StoreMode mode) {
    sqlite::Database db(file);
    db.exec("PRAGMA synchronous=OFF");
    if (mode == StoreMode::writeAheadLog) db.exec("PRAGMA journal_mode=WAL");
    db.exec(kCreateJournalTable);
    // Closing folds the write-ahead log into the file and removes it.
}

SqliteBackend::SqliteBackend(SqliteBackend&&) noexcept = default;
SqliteBackend& SqliteBackend::operator=(SqliteBackend&&) noexcept = default;
SqliteBackend::~SqliteBackend() = default;

namespace {
// The write-ahead log syncs one file per row where the rollback journal syncs three; appends are
// several times faster, and recovery after a kill is just as exact.
std::atomic<StoreMode> defaultMode{StoreMode::writeAheadLog};
}  // namespace

StoreMode SqliteBackend::defaultStoreMode() noexcept { return defaultMode.load(); }

void SqliteBackend::setDefaultStoreMode(StoreMode mode) noexcept { defaultMode.store(mode); }

void SqliteBackend::insertRecord(int type, const std::string& value_a, const std::string& value_b) {
    if (!impl_) throw std::logic_error("The journal store was moved away.");
    sqlite::Statement& s = impl_->insert;
    s.reset();
    s.bindInt64(1, type);
    s.bindText(2, value_a);
    s.bindText(3, value_b);
    s.execute();
    s.reset();
}

void SqliteBackend::beginBatch() {
    if (!impl_) throw std::logic_error("The journal store was moved away.");
    impl_->db.exec("BEGIN IMMEDIATE");
}

void SqliteBackend::commitBatch() {
    if (!impl_) throw std::logic_error("The journal store was moved away.");
    impl_->db.exec("COMMIT");
}

void SqliteBackend::abortBatch() noexcept {
    if (!impl_) return;
    try {
        impl_->db.exec("ROLLBACK");
    } catch (...) {
        // No batch open any more: nothing of it is on disk.
    }
}

void SqliteBackend::foldLog() {
    if (!impl_) throw std::logic_error("The journal store was moved away.");
    impl_->db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

SqliteBackend::Reader SqliteBackend::openReader() {
    if (!impl_) throw std::logic_error("The journal store was moved away.");
    return Reader(sqlite::Statement(impl_->db, "SELECT type, value_a, value_b FROM journal"));
}

std::vector<std::pair<int, std::string>> SqliteBackend::readRoots() {
    if (!impl_) throw std::logic_error("The journal store was moved away.");
    std::vector<std::pair<int, std::string>> rows;
    sqlite::Statement table(impl_->db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'journal_roots'");
    if (!table.step()) {
        // Gone from a journal that named its folders: finished anywhere, as an older journal is, its
        // steps could pass a link put in since.
        sqlite::Statement version(impl_->db, "PRAGMA user_version");
        if (version.step() && version.columnInt64(0) >= kRootsTableVersion)
            throw NotAJournalStore("the journal's table of folders is missing");
        return rows;
    }
    std::optional<sqlite::Statement> select;
    try {
        select.emplace(impl_->db,
                       "SELECT kind, folder, typeof(kind) = 'integer' AND typeof(folder) = 'text' FROM journal_roots "
                       "ORDER BY rowid");
    } catch (const sqlite::Error& e) {
        // The table is there but not as a journal writes it (a column missing).
        if ((e.code() & 0xff) != SQLITE_ERROR) throw;
        throw NotAJournalStore(std::string("the journal's table of folders is not one a journal writes: ") + e.what());
    }
    while (select->step()) {
        // Anything else than a number and a text would be read as a folder of the wrong kind or text.
        const std::int64_t kind = select->columnInt64(0);
        if (select->columnInt64(2) != 1 || kind < 0 || kind > 255)
            throw NotAJournalStore("the journal's table of folders holds a row of garbage");
        rows.emplace_back(static_cast<int>(kind), select->columnText(1));
    }
    return rows;
}

void SqliteBackend::insertRoots(const std::vector<std::pair<int, std::string>>& rows) {
    if (!impl_) throw std::logic_error("The journal store was moved away.");
    if (rows.empty()) return;
    impl_->db.exec("BEGIN IMMEDIATE");
    try {
        impl_->db.exec(kCreateRootsTable);
        // In the same transaction: the table is never missing from a file that says it was made.
        impl_->db.exec("PRAGMA user_version = " + std::to_string(kRootsTableVersion));
        sqlite::Statement insert(impl_->db, "INSERT INTO journal_roots VALUES (?1, ?2)");
        for (const auto& [kind, folder] : rows) {
            insert.reset();
            insert.bindInt64(1, kind);
            insert.bindText(2, folder);
            insert.execute();
        }
        insert.reset();
        impl_->db.exec("COMMIT");
    } catch (...) {
        try {
            impl_->db.exec("ROLLBACK");
        } catch (...) {}
        throw;
    }
}

void SqliteBackend::dispose() noexcept {
    if (impl_) impl_->file.dispose();
}

fs::path SqliteBackend::path() const { return impl_ ? impl_->file.path() : fs::path{}; }

}  // namespace bw::bm::transactional
