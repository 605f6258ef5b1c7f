/*
 * Checks the wrappers for SQLite connections, prepared statements and transactions, mostly against
 * real files in temporary directories. The fixture gives each of its tests a new database with the
 * table t, and its helpers run short statements on the shared connection. A statement is bound,
 * then stepped or executed, and must be reset before it is bound and run again; a transaction
 * undoes its changes unless it is committed. Failed calls throw an error carrying SQLite's text,
 * code and SQL, while failures during clean-up are only logged. The last tests leave the fixture
 * aside to cover opening, reopening and the raw handle functions.
 */
#include "bmcore/sqlite/Database.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/ExceptionText.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace sqlitedb = bw::bm::sqlite;
namespace fs = std::filesystem;

namespace {

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = bw::test::makeTempDir("db") / "zep.sqlite";
        database_.open(path_);
        exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, data BLOB)");
    }

    // The temporary statement is finalised when the line ends, so it holds no lock afterwards.
    // Execute throws if the SQL yields a row, so queries need a Statement of their own.
    void exec(const std::string& sql) { sqlitedb::Statement(database_, sql).execute(); }

    // Reads through the fixture's own connection, so it would also count rows not yet committed
    // there. COUNT yields one row even for an empty table.
    std::int64_t count() {
        sqlitedb::Statement s(database_, "SELECT COUNT(*) FROM t");
        EXPECT_TRUE(s.step());
        return s.columnInt64(0);
    }

    fs::path path_;
    sqlitedb::Database database_;
};

TEST_F(DatabaseTest, InsertBindAndReadBack) {
    // A NULL id lets SQLite assign the next integer key.
    sqlitedb::Statement insert(database_, "INSERT INTO t (id, name, data) VALUES (NULL, ?, ?)");
    {
        std::string name = "caf\xc3\xa9";
        // The explicit length keeps all three bytes; without it the string would end at the
        // leading zero byte.
        const std::string blob("\0\x01\xff", 3);
        insert.bindText(1, name);
        insert.bindBlob(2, blob.data(), blob.size());
        name.assign("overwritten");  // SQLite holds its own copy
        EXPECT_EQ(insert.execute(), 1);
    }
    const auto firstId = database_.lastInsertRowId();
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    insert.reset();
    insert.bindNull(1);
    // SQLite's own blob binding turns a null pointer into NULL, whereas the wrapper must store an
    // empty blob, as the isNull check on this column confirms.
    insert.bindBlob(2, nullptr, 0);
    EXPECT_EQ(insert.execute(), 1);
    EXPECT_EQ(database_.lastInsertRowId(), firstId + 1);

    sqlitedb::Statement select(database_, "SELECT id, name, data FROM t ORDER BY id");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnInt64(0), firstId);
    EXPECT_EQ(select.columnText(1), "caf\xc3\xa9");
    EXPECT_EQ(select.columnBlob(2), (std::vector<std::uint8_t>{0, 1, 0xff}));
    ASSERT_TRUE(select.step());
    EXPECT_TRUE(select.isNull(1));
    // A NULL text column reads as an empty string, so only isNull tells the two apart.
    EXPECT_EQ(select.columnText(1), "");
    EXPECT_FALSE(select.isNull(2));  // an empty blob is not NULL
    EXPECT_TRUE(select.columnBlob(2).empty());
    EXPECT_FALSE(select.step());
    // Stepping past the end is an error here, where plain sqlite3_step may silently start the
    // query over.
    EXPECT_EQ(bw::test::failureOf([&] { select.step(); }), "Statement already done.");
}

TEST_F(DatabaseTest, ResetKeepsBindings) {
    sqlitedb::Statement insert(database_, "INSERT INTO t (name) VALUES (?)");
    insert.bindText(1, "same");
    EXPECT_EQ(insert.execute(), 1);
    // No new bind follows, so the second row gets its name from the value bound before the first
    // run.
    insert.reset();
    EXPECT_EQ(insert.execute(), 1);
    sqlitedb::Statement select(database_, "SELECT COUNT(*) FROM t WHERE name = ?");
    select.bindText(1, "same");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnInt64(0), 2);
    EXPECT_FALSE(select.step());
    select.reset();
    select.bindText(1, "other");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnInt64(0), 0);
}

TEST_F(DatabaseTest, ErrorsCarrySqliteTextCodeAndStatement) {
    exec("INSERT INTO t (id, name) VALUES (1, 'a')");
    // The text and the statement are kept apart because the message folds whitespace and the
    // stored SQL does not: the line break, spaces and tab in the missing-table case become single
    // spaces in the text, and the trailing break goes.
    struct Case {
        const char* what;
        std::function<void()> action;
        std::string text;
        int code;
        std::string statement;
    };
    // The cases fail at different stages: syntax errors and missing tables while preparing, the
    // others while binding or running. The constraint case expects the extended code, which tells
    // a primary key clash from other constraint failures.
    const Case cases[] = {
        {"syntax", [&] { sqlitedb::Statement(database_, "SELEC nothing"); },
         "near \"SELEC\": syntax error; statement: SELEC nothing", SQLITE_ERROR, "SELEC nothing"},
        {"missing table, folded onto one line",
         [&] { sqlitedb::Statement(database_, "SELECT *\n    FROM\tmissing\n"); },
         "no such table: missing; statement: SELECT * FROM missing", SQLITE_ERROR, "SELECT *\n    FROM\tmissing\n"},
        {"execute yields a row", [&] { sqlitedb::Statement(database_, "SELECT id FROM t").execute(); },
         "another row available; statement: SELECT id FROM t", SQLITE_ROW, "SELECT id FROM t"},
        {"bind out of range", [&] { sqlitedb::Statement(database_, "SELECT ?").bindInt64(2, 1); },
         "column index out of range; statement: SELECT ?", SQLITE_RANGE, "SELECT ?"},
        {"constraint", [&] { sqlitedb::Statement(database_, "INSERT INTO t (id) VALUES (1)").execute(); },
         "UNIQUE constraint failed: t.id; statement: INSERT INTO t (id) VALUES (1)", SQLITE_CONSTRAINT_PRIMARYKEY,
         "INSERT INTO t (id) VALUES (1)"},
        {"exec", [&] { database_.exec("DROP TABLE missing"); }, "no such table: missing; statement: DROP TABLE missing",
         SQLITE_ERROR, "DROP TABLE missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.action();
            ADD_FAILURE() << "no error";
        } catch (const sqlitedb::Error& e) {
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.statement(), c.statement);
        }
    }
    // Only the row inserted at the start is there; the rejected insert left nothing behind.
    EXPECT_EQ(count(), 1);

    // SQLite's wording is a detail beneath the system's own sentence.
    try {
        try {
            exec("INSERT INTO t (id) VALUES (1)");
        } catch (const sqlitedb::Error&) {
            // This has to be thrown inside the handler, since the exception being handled is what
            // gets nested and later printed as the details.
            std::throw_with_nested(std::runtime_error("The record could not be saved."));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(bw::bm::utils::describeException(e),
                  "The record could not be saved.\nDetails: UNIQUE constraint failed: t.id; statement: INSERT INTO t "
                  "(id) VALUES (1)");
    }
}

TEST_F(DatabaseTest, AStatementThatFailedRunsAgain) {
    exec("INSERT INTO t (id, name) VALUES (1, 'a')");
    sqlitedb::Statement insert(database_, "INSERT INTO t (id, name) VALUES (?, 'b')");
    // Id 1 is already taken, so the first run fails on the primary key; binding 2 later makes the
    // same statement succeed.
    insert.bindInt64(1, 1);
    EXPECT_THROW(insert.execute(), sqlitedb::Error);
    // The failed run was reset at once: a reset does not throw its error again.
    insert.reset();
    insert.bindInt64(1, 2);
    EXPECT_EQ(insert.execute(), 1);
    EXPECT_EQ(count(), 2);
}

TEST_F(DatabaseTest, DeleteMatchingNothingReportsZero) {
    sqlitedb::Statement erase(database_, "DELETE FROM t WHERE id = ?");
    erase.bindInt64(1, 99);
    // Matching no row is a normal result, not an error.
    EXPECT_EQ(erase.execute(), 0);
}

TEST_F(DatabaseTest, ExecPassesOverRowsAndMovesKeepStatementsWorking) {
    // Unlike Statement::execute, which throws when a row comes back, the connection's exec skips
    // rows. The mode is stored in the file, so the query below can read it back.
    database_.exec("PRAGMA journal_mode=WAL");  // answers with a row
    exec("INSERT INTO t (name) VALUES ('a')");
    sqlitedb::Database moved(std::move(database_));
    EXPECT_FALSE(database_.isOpen());
    sqlitedb::Statement first(moved, "PRAGMA journal_mode");
    sqlitedb::Statement select(std::move(first));
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnText(0), "wal");
    EXPECT_FALSE(select.step());
    // The connection is handed back while a statement prepared on it still exists, and count then
    // works through the original object again.
    database_ = std::move(moved);
    EXPECT_EQ(count(), 1);
}

TEST_F(DatabaseTest, TransactionRollsBackUnlessCommitted) {
    exec("INSERT INTO t (name) VALUES ('kept')");
    {
        sqlitedb::Transaction transaction(database_, true);
        exec("INSERT INTO t (name) VALUES ('dropped')");
        exec("DELETE FROM t WHERE name = 'kept'");
    }
    // Both changes must be undone: the inserted row is gone and the deleted one is back, so
    // exactly one row remains.
    sqlitedb::Statement select(database_, "SELECT name FROM t");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnText(0), "kept");
    EXPECT_FALSE(select.step());

    // An exception leaving the scope undoes the changes made in it.
    EXPECT_THROW(
        {
            sqlitedb::Transaction transaction(database_, true);
            exec("INSERT INTO t (name) VALUES ('dropped')");
            exec("INSERT INTO missing VALUES (1)");
            transaction.commit();
        },
        sqlitedb::Error);
    // The first insert in the block succeeded, yet the failure of the second took it along.
    EXPECT_EQ(count(), 1);

    {
        sqlitedb::Transaction transaction(database_, false);
        exec("INSERT INTO t (name) VALUES ('second')");
        transaction.commit();
        // The second commit is refused with the wrapper's own message. Leaving the scope
        // afterwards must not undo the row, which the next count checks.
        EXPECT_EQ(bw::test::failureOf([&] { transaction.commit(); }), "Transaction already committed.");
    }
    EXPECT_EQ(count(), 2);

    // Seen from a second connection, the committed rows are on disk.
    sqlitedb::Database other(path_);
    sqlitedb::Statement fromOther(other, "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(fromOther.step());
    EXPECT_EQ(fromOther.columnInt64(0), 2);
}

TEST_F(DatabaseTest, NestedBeginFailsWithoutRollingBackTheOuter) {
    sqlitedb::Transaction outer(database_, true);
    exec("INSERT INTO t (name) VALUES ('inner')");
    // The inner constructor throws, so its destructor never runs and no rollback reaches the outer
    // transaction, which can still commit its row.
    EXPECT_EQ(bw::test::failureOf([&] { sqlitedb::Transaction inner(database_, true); }),
              "cannot start a transaction within a transaction; statement: BEGIN IMMEDIATE");
    outer.commit();
    EXPECT_EQ(count(), 1);
}

TEST_F(DatabaseTest, FailedRollbackIsLoggedNotThrown) {
    // Capturing starts before the transaction's scope because the message comes from its
    // destructor, which must not throw.
    bw::test::LogCapture log;
    {
        sqlitedb::Transaction transaction(database_, true);
        exec("COMMIT");  // ends the transaction behind the object's back
    }
    EXPECT_TRUE(
        log.contains("[sqlite] The transaction could not be rolled back: "
                     "cannot rollback - no transaction is active; statement: ROLLBACK TRANSACTION"));
}

TEST_F(DatabaseTest, BusyFailsAtOnceAndKeepsTransactionOpen) {
    sqlitedb::Database reader(path_);
    // This insert commits by itself, before the reader takes its lock, so it is not blocked and
    // gives the reader a row to stop on.
    exec("INSERT INTO t (name) VALUES ('a')");
    sqlitedb::Statement reading(reader, "SELECT name FROM t");
    sqlitedb::Transaction readTransaction(reader, false);
    ASSERT_TRUE(reading.step());  // holds a shared lock on the file

    // Beginning to write gets along with a reader's shared lock; only the commit needs the file to
    // itself, so that is where the failure shows.
    sqlitedb::Transaction transaction(database_, true);
    exec("INSERT INTO t (name) VALUES ('b')");
    try {
        transaction.commit();
        ADD_FAILURE() << "committed while a reader holds the file";
    } catch (const sqlitedb::Error& e) {
        EXPECT_STREQ(e.what(), "database is locked; statement: COMMIT TRANSACTION");
        // The low byte of an extended code is the primary code, so the check holds for each
        // variant of busy.
        EXPECT_EQ(e.code() & 0xff, SQLITE_BUSY);
    }
    // A second writer is told at once too, not after a wait.
    sqlitedb::Database writer(path_);
    EXPECT_EQ(bw::test::failureOf([&] { sqlitedb::Transaction second(writer, true); }),
              "database is locked; statement: BEGIN IMMEDIATE");

    // The reader has to let go of its shared lock first: the query is reset, then its transaction
    // ended. Only then can the retried commit go through, leaving 'a' and 'b'.
    reading.reset();
    readTransaction.commit();
    transaction.commit();  // still open after the failed commit
    EXPECT_EQ(count(), 2);
}

}  // namespace

TEST(DatabaseOpen, Failures) {
    const auto dir = bw::test::makeTempDir("open");
    const auto target = dir / "real.sqlite";
    sqlitedb::Database created(target);
    sqlitedb::Statement(created, "CREATE TABLE kept (x)").execute();
    // The link points to a valid database, so opening it can fail only because it is a link.
    fs::create_symlink(target, dir / "link.sqlite");
    fs::create_directory(dir / "folder");

    struct Case {
        const char* what;
        fs::path path;
    };
    const Case cases[] = {
        {"missing parent", dir / "missing" / "zep.sqlite"},
        {"a folder", dir / "folder"},
        {"a symbolic link", dir / "link.sqlite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The connection held before goes, and the failed one is released at once.
        sqlitedb::Database database(target);
        try {
            database.open(c.path);
            ADD_FAILURE() << "opened";
        } catch (const sqlitedb::Error& e) {
            EXPECT_STREQ(e.what(), "unable to open database file");
            // The extended code may differ between the cases, so only the primary code in the low
            // byte is compared.
            EXPECT_EQ(e.code() & 0xff, SQLITE_CANTOPEN);
            // No SQL was involved, so the statement is empty and the message has no statement
            // part.
            EXPECT_EQ(e.statement(), "");
        }
        // A failed open does not fall back to the earlier connection; the object stays closed and
        // refuses new statements.
        EXPECT_FALSE(database.isOpen());
        EXPECT_EQ(bw::test::failureOf([&] { sqlitedb::Statement(database, "SELECT 1"); }), "The database is not open.");
    }
    // Opening creates a missing database file, as the fixture relies on, but not a missing folder.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(DatabaseOpen, ReopenReplacesConnection) {
    const auto dir = bw::test::makeTempDir("reopen");
    sqlitedb::Database database;
    EXPECT_FALSE(database.isOpen());
    database.open(dir / "a.sqlite");
    sqlitedb::Statement(database, "CREATE TABLE a (x)").execute();
    database.open(dir / "b.sqlite");
    // Table a exists only in the first file, so the failing query proves that the second one is in
    // use.
    EXPECT_THROW(sqlitedb::Statement(database, "SELECT * FROM a"), std::runtime_error);
    sqlitedb::Statement(database, "CREATE TABLE b (x)").execute();
    EXPECT_TRUE(fs::exists(dir / "b.sqlite"));
}

TEST(DatabaseHandles, ClosingWaitsForTheLastStatementAndFailedFinalizeIsLogged) {
    bw::test::LogCapture log;
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (x NOT NULL)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "INSERT INTO t VALUES (NULL)", -1, &statement, nullptr), SQLITE_OK);
    // The failed step matters later: sqlite3_finalize returns the error of the last run again,
    // which gives the 19 (SQLITE_CONSTRAINT) in the log.
    ASSERT_EQ(sqlite3_step(statement), SQLITE_CONSTRAINT);

    // A statement is still open: the connection goes with it, not before (nor never, which the
    // leak checker would tell).
    sqlitedb::closeHandle(raw);
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
    sqlitedb::finalizeStatement(statement);  // reports the failed step
    EXPECT_TRUE(log.contains("[sqlite] A statement could not be finalised (SQLite result 19)."));
    // Null handles are accepted and log nothing, so the count stays at the one line from the
    // failed finalize.
    sqlitedb::finalizeStatement(nullptr);
    sqlitedb::closeHandle(nullptr);
    EXPECT_EQ(log.lines().size(), 1u) << testing::PrintToString(log.lines());
}
