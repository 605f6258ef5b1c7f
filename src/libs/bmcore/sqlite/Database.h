#pragma once
// The one thin layer over SQLite, under the journal and the package store: a connection, prepared
// statements and explicit transactions. Every SQLite failure is a sqlite::Error carrying SQLite's
// own text, its result code and the statement that failed; handles are released by deleters that
// never throw. A connection is used by one thread at a time: its owner holds the lock.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/ExceptionText.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bw::bm::sqlite {

// SQLite's wording, so it goes to the details of a failure's text. what() is SQLite's message,
// followed by "; statement: " and the statement (white space folded) when one ran.
class Error : public std::runtime_error, public utils::TechnicalDetail {
public:
    Error(const std::string& message, int code, std::string statement);

    // SQLite's extended result code (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE, ...).
    int code() const noexcept { return code_; }
    // The statement's text as prepared; empty where none ran (opening a file).
    const std::string& statement() const noexcept { return statement_; }
    // SQLITE_CORRUPT or SQLITE_NOTADB: the file is not a database SQLite can read.
    bool damagedFile() const noexcept;

private:
    int code_;
    std::string statement_;
};

// close_v2: a connection closed while a statement of it is alive goes when that statement does.
void closeHandle(sqlite3* handle) noexcept;
void finalizeStatement(sqlite3_stmt* handle) noexcept;

struct CloseHandle {
    void operator()(sqlite3* handle) const noexcept { closeHandle(handle); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* handle) const noexcept { finalizeStatement(handle); }
};

class Database {
public:
    Database() = default;
    // Opens as open() does.
    explicit Database(const std::filesystem::path& path);
    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens read-write, creating the file when missing; a connection held before is closed first.
    // A symbolic link at the path is refused: the files are only ever regular files. On failure
    // the database stays closed and SQLite's message is thrown.
    void open(const std::filesystem::path& path);
    bool isOpen() const noexcept { return handle_ != nullptr; }

    // Waits up to `milliseconds` for a lock another connection to the file holds, instead of
    // failing at once with "database is locked".
    void setBusyTimeout(int milliseconds);

    // Prepares, runs to completion and finalises one statement without parameters; rows it
    // yields (a PRAGMA's answer) are passed over.
    void exec(std::string_view sql);

    std::int64_t lastInsertRowId() const;

private:
    friend class Statement;
    sqlite3* connection() const;

    std::unique_ptr<sqlite3, CloseHandle> handle_;
};

class Statement {
public:
    // Compiles `sql` on the database, which must outlive the statement.
    Statement(Database& database, std::string_view sql);
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1; text and blobs are copied by SQLite at once, byte for byte (path
    // bytes stay unchanged).
    void bindNull(int index);
    void bindText(int index, std::string_view text);
    void bindBlob(int index, const void* data, std::size_t size);
    void bindInt64(int index, std::int64_t value);

    // For statements that yield rows: true with a row, false at the end (after which it throws).
    bool step();
    // For statements that yield no rows: the number of rows changed.
    int execute();
    // Makes the statement ready to run again; bound parameters stay bound. A step that failed has
    // already reset it (releasing what it held of the file), so the next run starts afresh.
    void reset();

    // Columns count from 0; valid after step() returned true.
    std::int64_t columnInt64(int column) const;
    std::string columnText(int column) const;
    std::vector<std::uint8_t> columnBlob(int column) const;
    bool isNull(int column) const;

private:
    [[noreturn]] void fail() const;
    [[noreturn]] void failStep();

    sqlite3* connection_;  // borrowed
    std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement_;
    bool done_ = false;
};

class Transaction {
public:
    // Begins at once ("BEGIN IMMEDIATE" or "BEGIN DEFERRED"); rolls back in the destructor unless
    // committed, so an exception leaving the scope undoes every change made in it.
    Transaction(Database& database, bool immediate);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // A commit that fails (the file busy) leaves the transaction open: commit again or let it roll back.
    void commit();

private:
    bool committed_ = false;
    Database& database_;
};

}  // namespace bw::bm::sqlite
