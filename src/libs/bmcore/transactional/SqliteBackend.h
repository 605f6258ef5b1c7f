#pragma once
// The SQLite file of one journal: one table of (type, value_a, value_b) rows, appended one by one,
// each committed to disk before the call that wrote it returns, and, in journals that name them, a
// table of the folders their steps may act in ("journal_roots", absent from older journals).
#include "bmcore/sqlite/Database.h"
#include "common/QuotedPath.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bw::bm::transactional {

using utils::quotedPath;

// A path that is deleted when this object goes away, once dispose() switched the flag on.
// Moving it moves the duty; the moved-from object deletes nothing. Never throws on destruction.
class disposablePath {
public:
    explicit disposablePath(std::filesystem::path p) : path_(std::move(p)) {}
    disposablePath(disposablePath&& other) noexcept;
    disposablePath& operator=(disposablePath&& other) noexcept;
    disposablePath(const disposablePath&) = delete;
    disposablePath& operator=(const disposablePath&) = delete;
    ~disposablePath();

    void dispose() noexcept { remove_ = true; }
    bool disposed() const noexcept { return remove_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    void release() noexcept;

    std::filesystem::path path_;
    bool remove_ = false;
    bool owns_ = true;
};

// How the file keeps each row durable. Both make a row survive a crash of the process and a loss
// of power once insertRecord returned.
enum class StoreMode {
    rollbackJournal,  // SQLite's default rollback journal, synchronous=EXTRA
    writeAheadLog,    // write-ahead log, synchronous=FULL
};

// A file opened as an existing journal that SQLite reads but that holds no journal table: another
// database, never a journal, since a journal is named only once its table is in it.
class NotAJournalStore : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether opening may make the journal's table, or the file must already hold it.
enum class StoreOpening { openOrCreate, existingOnly };

class SqliteBackend {
public:
    struct Row {
        std::int32_t type = 0;
        std::string value_a;
        std::string value_b;
    };

    class Reader {
    public:
        bool hasNext() const noexcept { return !done_; }
        // Throws "Next element is not available, the statement was done." past the end.
        Row next();

    private:
        friend class SqliteBackend;
        explicit Reader(sqlite::Statement stmt);
        sqlite::Statement stmt_;
        bool done_ = false;
    };

    // Opens or creates the file and its table (existingOnly: NotAJournalStore, before anything is
    // written, when the file lacks the table). The file is never deleted when this fails.
    explicit SqliteBackend(std::filesystem::path file, StoreMode mode = defaultStoreMode(),
                           StoreOpening opening = StoreOpening::openOrCreate);
    // Writes the store (header, mode and table) into a new, empty file without syncing anything:
    // for a file under a private name, which the caller syncs before giving it its name, so that
    // the name never shows a partial store. Opening it afterwards writes nothing.
    static void prepareNewFile(const std::filesystem::path& file, StoreMode mode = defaultStoreMode());
    SqliteBackend(SqliteBackend&&) noexcept;
    SqliteBackend& operator=(SqliteBackend&&) noexcept;
    ~SqliteBackend();

    // Appends one row with bound parameters; the texts are stored byte for byte.
    void insertRecord(int type, const std::string& value_a, const std::string& value_b);
    // Rows inserted between these land on disk together, with one sync, at commitBatch; a batch
    // that is aborted, or cut short by a crash, leaves none of its rows.
    void beginBatch();
    void commitBatch();
    void abortBatch() noexcept;
    // Moves the rows from the write-ahead log into the file itself now (two syncs); closing then
    // has nothing to move and syncs nothing. Nothing happens in the rollback-journal mode.
    void foldLog();
    Reader openReader();
    // The folders the journal's steps may act in, as (kind, folder) rows in the order written;
    // empty for a journal without the table. Adding writes all the rows (the table made first when
    // missing) at once, on disk on return.
    std::vector<std::pair<int, std::string>> readRoots();
    void insertRoots(const std::vector<std::pair<int, std::string>>& rows);
    // Switches the removal flag on; nothing happens on a moved-from backend.
    void dispose() noexcept;

    bool valid() const noexcept { return impl_ != nullptr; }
    // Empty on a moved-from backend.
    std::filesystem::path path() const;

    // The mode of journals opened without one (the write-ahead log unless changed); process-wide.
    static StoreMode defaultStoreMode() noexcept;
    static void setDefaultStoreMode(StoreMode mode) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bw::bm::transactional
