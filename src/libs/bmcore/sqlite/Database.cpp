#include "bmcore/sqlite/Database.h"

#include <sqlite3.h>

#include <stdexcept>

#include "bmcore/logging/Log.h"
#include "bmcore/logging/LogNoThrow.h"
#include "common/ExceptionText.h"

namespace bw::bm::sqlite {

namespace {

[[noreturn]] void throwFrom(sqlite3* connection) { throw std::runtime_error(sqlite3_errmsg(connection)); }

void run(Database& database, const char* sql) {
    if (sqlite3_exec(database.handle(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) throwFrom(database.handle());
}

}  // namespace

void closeHandle(sqlite3* handle) noexcept {
    if (handle == nullptr) return;
    const int result = sqlite3_close(handle);
    if (result != SQLITE_OK) LOG(error) << "[zep.db] sqlite could not be closed. " << result;
}

void finalizeStatement(sqlite3_stmt* handle) noexcept {
    if (handle == nullptr) return;
    const int result = sqlite3_finalize(handle);
    if (result != SQLITE_OK) LOG(error) << "[zep.db] sqlite statement could not be finalized. " << result;
}

void Database::open(const std::filesystem::path& path) {
    std::string utf8 = path.string();
    if (const auto nul = utf8.find('\0'); nul != std::string::npos) utf8.resize(nul);
    sqlite3* raw = nullptr;
    const int result =
        sqlite3_open_v2(utf8.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    handle_.reset(raw);
    if (result != SQLITE_OK) {
        if (raw == nullptr) throw std::runtime_error(sqlite3_errstr(result));
        throwFrom(raw);
    }
}

std::int64_t Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(handle_.get()); }

Statement::Statement(Database& database, std::string_view sql) : connection_(database.handle()) {
    sqlite3_stmt* raw = nullptr;
    const int result = sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    statement_.reset(raw);
    if (result != SQLITE_OK) fail();
}

void Statement::fail() const { throwFrom(connection_); }

void Statement::bindNull(int index) {
    if (sqlite3_bind_null(statement_.get(), index) != SQLITE_OK) fail();
}

void Statement::bindText(int index, std::string_view text) {
    if (sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK)
        fail();
}

void Statement::bindBlob(int index, const void* data, std::size_t size) {
    // A null pointer would bind SQL NULL; an empty blob stays a blob.
    static const char empty = 0;
    if (sqlite3_bind_blob64(statement_.get(), index, data != nullptr ? data : &empty, size, SQLITE_TRANSIENT) !=
        SQLITE_OK)
        fail();
}

void Statement::bindInt64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_.get(), index, value) != SQLITE_OK) fail();
}

bool Statement::step() {
    if (done_) throw std::runtime_error("Statement already done.");
    const int result = sqlite3_step(statement_.get());
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) {
        done_ = true;
        return false;
    }
    fail();
}

int Statement::execute() {
    const int result = sqlite3_step(statement_.get());
    if (result != SQLITE_DONE) fail();
    done_ = true;
    return sqlite3_changes(connection_);
}

void Statement::reset() {
    done_ = false;
    if (sqlite3_reset(statement_.get()) != SQLITE_OK) fail();
}

std::int64_t Statement::columnInt64(int column) const { return sqlite3_column_int64(statement_.get(), column); }

std::string Statement::columnText(int column) const {
    const auto* text = sqlite3_column_text(statement_.get(), column);
    const int size = sqlite3_column_bytes(statement_.get(), column);
    if (text == nullptr || size <= 0) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Statement::columnBlob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_.get(), column));
    const int size = sqlite3_column_bytes(statement_.get(), column);
    if (data == nullptr || size <= 0) return {};
    return std::vector<std::uint8_t>(data, data + size);
}

bool Statement::isNull(int column) const { return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL; }

Transaction::Transaction(Database& database, bool immediate) : database_(database) {
    run(database_, immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

void Transaction::commit() {
    if (committed_) throw std::logic_error("Transaction already committed.");
    run(database_, "COMMIT TRANSACTION");
    committed_ = true;
}

Transaction::~Transaction() {
    if (committed_) return;
    try {
        run(database_, "ROLLBACK TRANSACTION");
    } catch (const std::runtime_error& e) {
        LOG_NOTHROW(error, "[zep.db] sqlite transaction rollback encountered error, " << utils::describeException(e));
    } catch (...) {
        LOG_NOTHROW(error, "[zep.db] sqlite transaction rollback encountered unknown error");
    }
}

}  // namespace bw::bm::sqlite
