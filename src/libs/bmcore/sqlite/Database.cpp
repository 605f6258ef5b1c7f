/*
 * Opens a SQLite file, runs prepared statements on it and turns failing result codes into thrown
 * errors. A Statement borrows the raw connection from its Database, is bound, then stepped or
 * executed, has its columns read, and is reset before it is bound again. The error text lives in
 * the connection, so it is copied before another SQLite call can replace it. Transaction sends
 * BEGIN, COMMIT and ROLLBACK through Database::exec, which builds a temporary Statement for each.
 * Cleanup that runs in destructors logs its failures instead of throwing.
 */
#include "bmcore/sqlite/Database.h"

#include <sqlite3.h>

#include <cctype>
#include <utility>

#include "bmcore/logging/LogNoThrow.h"
#include "common/ExceptionText.h"

namespace bw::bm::sqlite {

namespace {

// The statement on one line: the store's statements are written over several.
std::string foldedStatementText(std::string_view statement) {
    std::string folded;
    folded.reserve(statement.size());
    bool space = false;
    for (const char c : statement) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            // Stays false until something has been written, so leading white space vanishes;
            // trailing white space sets it but no character follows to write the blank. "\n SELECT
            // 1\n   FROM t\n" becomes "SELECT 1 FROM t". Quoted literals are folded too, so the
            // result is for messages, not for running.
            space = !folded.empty();
            continue;
        }
        if (space) folded += ' ';
        space = false;
        folded += c;
    }
    return folded;
}

std::string errorText(const std::string& message, const std::string& statement) {
    if (statement.empty()) return message;
    return message + "; statement: " + foldedStatementText(statement);
}

}  // namespace

// The base is initialised before the members, so the message is built from the statement before it
// is moved away.
Error::Error(const std::string& message, int code, std::string statement)
        : std::runtime_error(errorText(message, statement)), code_(code), statement_(std::move(statement)) {}

bool Error::damagedFile() const noexcept {
    // An extended code keeps its primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267
    // & 0xff gives 11, SQLITE_CORRUPT.
    const int primary = code_ & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void closeHandle(sqlite3* handle) noexcept {
    if (handle == nullptr) return;
    const int result = sqlite3_close_v2(handle);
    if (result != SQLITE_OK)
        LOG_NOTHROW(error, "[sqlite] The database could not be closed (SQLite result " << result << ").");
}

void finalizeStatement(sqlite3_stmt* handle) noexcept {
    if (handle == nullptr) return;
    // Finalising repeats the error of a step that was not reset; ours reset at once and threw.
    const int result = sqlite3_finalize(handle);
    if (result != SQLITE_OK)
        LOG_NOTHROW(error, "[sqlite] A statement could not be finalised (SQLite result " << result << ").");
}

Database::Database(const std::filesystem::path& path) { open(path); }

void Database::open(const std::filesystem::path& path) {
    handle_.reset();
    // Paths are UTF-8 (or raw bytes) already; SQLite takes them unchanged.
    std::string bytes = path.string();
    if (const auto nul = bytes.find('\0'); nul != std::string::npos) bytes.resize(nul);
    sqlite3* raw = nullptr;
    const int result = sqlite3_open_v2(bytes.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // SQLite can hand back a connection even when opening fails, and it must still be closed.
    // Owning it before the check does that on the throw, after the message has been copied out of
    // it. Without a connection, only the general text for the code is available.
    std::unique_ptr<sqlite3, CloseHandle> opened(raw);
    if (result != SQLITE_OK) {
        if (raw == nullptr) throw Error(sqlite3_errstr(result), result, {});
        throw Error(sqlite3_errmsg(raw), sqlite3_extended_errcode(raw), {});
    }
    handle_ = std::move(opened);
}

void Database::setBusyTimeout(int milliseconds) { sqlite3_busy_timeout(connection(), milliseconds); }

// A closed database is a caller's mistake, reported as std::logic_error and not as a
// sqlite::Error.
sqlite3* Database::connection() const {
    if (handle_ == nullptr) throw std::logic_error("The database is not open.");
    return handle_.get();
}

void Database::exec(std::string_view sql) {
    Statement statement(*this, sql);
    while (statement.step()) {}
}

std::int64_t Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(connection()); }

Statement::Statement(Database& database, std::string_view sql) : connection_(database.connection()) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed because a string_view need not end in a NUL. The null tail pointer
    // means that text after the first statement is neither compiled nor reported.
    const int result = sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    statement_.reset(raw);
    if (result != SQLITE_OK)
        throw Error(sqlite3_errmsg(connection_), sqlite3_extended_errcode(connection_), std::string(sql));
}

void Statement::fail() const {
    const char* sql = sqlite3_sql(statement_.get());
    throw Error(sqlite3_errmsg(connection_), sqlite3_extended_errcode(connection_), sql != nullptr ? sql : "");
}

void Statement::failStep() {
    const char* sql = sqlite3_sql(statement_.get());
    // Built before the reset, which is itself a call on the connection and could change the
    // message and code read here.
    Error error(sqlite3_errmsg(connection_), sqlite3_extended_errcode(connection_), sql != nullptr ? sql : "");
    // A failed statement left as it is would keep its read of the file open.
    sqlite3_reset(statement_.get());
    throw error;
}

// As with the other binds, SQLite accepts this only before the first step or after reset(); in
// between it answers SQLITE_MISUSE, which is thrown.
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
    // Without this check, another sqlite3_step after the end would silently run the statement
    // again from the start.
    if (done_) throw std::runtime_error("Statement already done.");
    const int result = sqlite3_step(statement_.get());
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) {
        done_ = true;
        return false;
    }
    failStep();
}

int Statement::execute() {
    const int result = sqlite3_step(statement_.get());
    if (result != SQLITE_DONE) failStep();
    done_ = true;
    // SQLite updates this count only for INSERT, UPDATE and DELETE; after another kind of
    // statement it still holds the earlier one's count.
    return sqlite3_changes(connection_);
}

void Statement::reset() {
    done_ = false;
    if (sqlite3_reset(statement_.get()) != SQLITE_OK) fail();
}

// SQL NULL reads as 0 here and as an empty result from the text and blob readers; isNull() tells
// them apart.
std::int64_t Statement::columnInt64(int column) const { return sqlite3_column_int64(statement_.get(), column); }

std::string Statement::columnText(int column) const {
    const auto* text = sqlite3_column_text(statement_.get(), column);
    // Asked after the text, since fetching it may convert the value and change its length. Using
    // the length keeps NUL bytes inside the text.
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

// Ask before reading the column as another type: after a conversion SQLite leaves the reported
// type undefined.
bool Statement::isNull(int column) const { return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL; }

Transaction::Transaction(Database& database, bool immediate) : database_(database) {
    // If BEGIN throws, the object never exists, so its destructor sends no ROLLBACK.
    database_.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

void Transaction::commit() {
    if (committed_) throw std::logic_error("Transaction already committed.");
    database_.exec("COMMIT TRANSACTION");
    // Set only once COMMIT has succeeded, so a failed one can be repeated or is rolled back by the
    // destructor.
    committed_ = true;
}

// May run while another exception is unwinding, where a second one would end the process. ROLLBACK
// can fail when SQLite has already rolled back by itself after a serious error.
Transaction::~Transaction() {
    if (committed_) return;
    try {
        database_.exec("ROLLBACK TRANSACTION");
    } catch (const std::exception& e) {
        LOG_NOTHROW(error, "[sqlite] The transaction could not be rolled back: " << utils::describeException(e));
    } catch (...) {
        LOG_NOTHROW(error, "[sqlite] The transaction could not be rolled back: unknown error.");
    }
}

}  // namespace bw::bm::sqlite
