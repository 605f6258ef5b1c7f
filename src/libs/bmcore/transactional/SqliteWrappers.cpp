#include "bmcore/transactional/SqliteWrappers.h"

#include "bmcore/logging/Log.h"

#include <sqlite3.h>

#include <stdexcept>
#include <utility>

namespace bw::bm::transactional {

Database Database::open(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    // Paths are UTF-8 (or raw bytes) already; SQLite takes them unchanged.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW;
    const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        if (db == nullptr) throw std::runtime_error("SQLite could not allocate a database handle.");
        std::string message = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        throw std::runtime_error(message);
    }
    sqlite3_extended_result_codes(db, 1);
    return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Database::~Database() { close(); }

void Database::close() noexcept {
    if (db_ == nullptr) return;
    // close_v2 defers the release until a reader that outlived us is finalised.
    if (sqlite3_close_v2(db_) != SQLITE_OK) LOG(error) << "[transactional] sqlite handle could not be closed.";
    db_ = nullptr;
}

Statement Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throw std::runtime_error(sqlite3_errmsg(db_));
    }
    return Statement(db_, stmt);
}

void Database::exec(std::string_view sql) {
    Statement s = prepare(sql);
    // PRAGMAs may answer with a row; step until done.
    while (!s.step()) {}
}

Statement::Statement(Statement&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        finalize();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { finalize(); }

void Statement::finalize() noexcept {
    if (stmt_ == nullptr) return;
    // finalize repeats the error of the last step; only a step error we did not see matters, and
    // those were already thrown, so a failure here is only logged.
    if (sqlite3_finalize(stmt_) != SQLITE_OK)
        LOG(error) << "[transactional] sqlite statement raised an error when finalized.";
    stmt_ = nullptr;
}

void Statement::fail() const { throw std::runtime_error(sqlite3_errmsg(db_)); }

void Statement::bindInt(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail();
}

void Statement::bindText(int index, std::string_view value) {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        fail();
}

void Statement::execute() {
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_DONE) {
        std::string message = sqlite3_errmsg(db_);
        sqlite3_reset(stmt_);
        throw std::runtime_error(message);
    }
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return false;
    if (rc == SQLITE_DONE) return true;
    std::string message = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    throw std::runtime_error(message);
}

void Statement::reset() noexcept {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::int32_t Statement::columnInt(int column) const { return sqlite3_column_int(stmt_, column); }

std::string Statement::columnText(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return {};
    const int bytes = sqlite3_column_bytes(stmt_, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

}  // namespace bw::bm::transactional
