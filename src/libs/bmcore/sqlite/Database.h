#pragma once
// The store's thin layer over its SQLite file: a connection, prepared statements and explicit
// transactions. Every SQLite failure becomes a std::runtime_error carrying SQLite's own text;
// handles are released by deleters that never throw.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bw::bm::sqlite {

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
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens read-write, creating the file when missing. A symbolic link at the path is refused.
    // On failure the new handle stays held (closed later) and SQLite's message is thrown.
    void open(const std::filesystem::path& path);

    std::int64_t lastInsertRowId() const;

    sqlite3* handle() const noexcept { return handle_.get(); }

private:
    std::unique_ptr<sqlite3, CloseHandle> handle_;
};

class Statement {
public:
    Statement(Database& database, std::string_view sql);
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1; text and blobs are copied by SQLite at once.
    void bindNull(int index);
    void bindText(int index, std::string_view text);
    void bindBlob(int index, const void* data, std::size_t size);
    void bindInt64(int index, std::int64_t value);

    // For statements that yield rows: true with a row, false at the end (after which it throws).
    bool step();
    // For statements that yield no rows: the number of rows changed.
    int execute();
    // Makes the statement ready to run again; bound parameters stay bound.
    void reset();

    // Columns count from 0; valid after step() returned true.
    std::int64_t columnInt64(int column) const;
    std::string columnText(int column) const;
    std::vector<std::uint8_t> columnBlob(int column) const;
    bool isNull(int column) const;

private:
    [[noreturn]] void fail() const;

    sqlite3* connection_;  // borrowed
    std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement_;
    bool done_ = false;
};

class Transaction {
public:
    // Begins at once ("BEGIN IMMEDIATE" or "BEGIN DEFERRED"); rolls back in the destructor unless
    // committed.
    Transaction(Database& database, bool immediate);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    void commit();

private:
    bool committed_ = false;
    Database& database_;
};

}  // namespace bw::bm::sqlite
