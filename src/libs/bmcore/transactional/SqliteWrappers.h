#pragma once
// Thin owners of a SQLite connection and of a prepared statement. Every failure is a
// std::runtime_error carrying SQLite's own message; closing and finalising never throw.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace bw::bm::transactional {

class Statement;

class Database {
public:
    // Opens (creating when missing) the database file read-write. A symbolic link at the path is
    // refused: journals are only ever regular files.
    static Database open(const std::filesystem::path& file);

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Compiles the whole text; throws with the connection's message on failure.
    Statement prepare(std::string_view sql);
    // Prepares, runs to completion and finalises a statement without parameters.
    void exec(std::string_view sql);

    sqlite3* handle() const noexcept { return db_; }

private:
    explicit Database(sqlite3* db) noexcept : db_(db) {}
    void close() noexcept;

    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1. Text is bound byte for byte (path bytes stay unchanged).
    void bindInt(int index, std::int64_t value);
    void bindText(int index, std::string_view value);

    // Steps once and expects the end of the statement; anything else throws.
    void execute();
    // Steps once: false when a row is available, true when the statement is done.
    bool step();
    // Makes the statement ready to run again, keeping nothing bound.
    void reset() noexcept;

    std::int32_t columnInt(int column) const;
    std::string columnText(int column) const;

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
    [[noreturn]] void fail() const;
    void finalize() noexcept;

    sqlite3* db_ = nullptr;  // not owned; used for error texts
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace bw::bm::transactional
