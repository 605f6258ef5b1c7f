#include "bmcore/sqlite/Database.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace db = bw::bm::sqlite;
namespace fs = std::filesystem;

namespace {

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = bw::test::makeTempDir("db") / "zep.sqlite";
        database_.open(path_);
        exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, data BLOB)");
    }

    void exec(const std::string& sql) { db::Statement(database_, sql).execute(); }

    std::int64_t count() {
        db::Statement s(database_, "SELECT COUNT(*) FROM t");
        EXPECT_TRUE(s.step());
        return s.columnInt64(0);
    }

    template <class Fn>
    static std::string errorOf(Fn&& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }

    fs::path path_;
    db::Database database_;
};

TEST_F(DatabaseTest, InsertBindAndReadBack) {
    db::Statement insert(database_, "INSERT INTO t (id, name, data) VALUES (NULL, ?, ?)");
    {
        std::string name = "caf\xc3\xa9";
        const std::string blob("\0\x01\xff", 3);
        insert.bindText(1, name);
        insert.bindBlob(2, blob.data(), blob.size());
        name.assign("overwritten");  // SQLite holds its own copy
        EXPECT_EQ(insert.execute(), 1);
    }
    const auto firstId = database_.lastInsertRowId();
    insert.reset();
    insert.bindNull(1);
    insert.bindBlob(2, nullptr, 0);
    EXPECT_EQ(insert.execute(), 1);
    EXPECT_EQ(database_.lastInsertRowId(), firstId + 1);

    db::Statement select(database_, "SELECT id, name, data FROM t ORDER BY id");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnInt64(0), firstId);
    EXPECT_EQ(select.columnText(1), "caf\xc3\xa9");
    EXPECT_EQ(select.columnBlob(2), (std::vector<std::uint8_t>{0, 1, 0xff}));
    ASSERT_TRUE(select.step());
    EXPECT_TRUE(select.isNull(1));
    EXPECT_EQ(select.columnText(1), "");
    EXPECT_FALSE(select.isNull(2));  // an empty blob is not NULL
    EXPECT_TRUE(select.columnBlob(2).empty());
    EXPECT_FALSE(select.step());
    EXPECT_EQ(errorOf([&] { select.step(); }), "Statement already done.");
}

TEST_F(DatabaseTest, ResetKeepsBindings) {
    db::Statement insert(database_, "INSERT INTO t (name) VALUES (?)");
    insert.bindText(1, "same");
    EXPECT_EQ(insert.execute(), 1);
    insert.reset();
    EXPECT_EQ(insert.execute(), 1);
    db::Statement select(database_, "SELECT COUNT(*) FROM t WHERE name = ?");
    select.bindText(1, "same");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnInt64(0), 2);
    EXPECT_FALSE(select.step());
    select.reset();
    select.bindText(1, "other");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnInt64(0), 0);
}

TEST_F(DatabaseTest, ErrorsCarrySqliteText) {
    exec("INSERT INTO t (id, name) VALUES (1, 'a')");
    struct Case {
        const char* what;
        std::function<void()> action;
        std::string expected;
    };
    const Case cases[] = {
        {"syntax", [&] { db::Statement(database_, "SELEC nothing"); }, "near \"SELEC\": syntax error"},
        {"missing table", [&] { db::Statement(database_, "SELECT * FROM missing"); }, "no such table: missing"},
        {"execute yields a row", [&] { db::Statement(database_, "SELECT id FROM t").execute(); },
         "another row available"},
        {"bind out of range", [&] { db::Statement(database_, "SELECT ?").bindInt64(2, 1); },
         "column index out of range"},
        {"constraint", [&] { db::Statement(database_, "INSERT INTO t (id) VALUES (1)").execute(); },
         "UNIQUE constraint failed: t.id"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.action), c.expected) << c.what;
    EXPECT_EQ(count(), 1);
}

TEST_F(DatabaseTest, DeleteMatchingNothingReportsZero) {
    db::Statement erase(database_, "DELETE FROM t WHERE id = ?");
    erase.bindInt64(1, 99);
    EXPECT_EQ(erase.execute(), 0);
}

TEST_F(DatabaseTest, TransactionRollsBackUnlessCommitted) {
    exec("INSERT INTO t (name) VALUES ('kept')");
    {
        db::Transaction transaction(database_, true);
        exec("INSERT INTO t (name) VALUES ('dropped')");
        exec("DELETE FROM t WHERE name = 'kept'");
    }
    db::Statement select(database_, "SELECT name FROM t");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnText(0), "kept");
    EXPECT_FALSE(select.step());

    {
        db::Transaction transaction(database_, false);
        exec("INSERT INTO t (name) VALUES ('second')");
        transaction.commit();
        EXPECT_EQ(errorOf([&] { transaction.commit(); }), "Transaction already committed.");
    }
    EXPECT_EQ(count(), 2);

    // Seen from a second connection, the committed rows are on disk.
    db::Database other;
    other.open(path_);
    db::Statement fromOther(other, "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(fromOther.step());
    EXPECT_EQ(fromOther.columnInt64(0), 2);
}

TEST_F(DatabaseTest, NestedBeginFailsWithoutRollingBackTheOuter) {
    db::Transaction outer(database_, true);
    exec("INSERT INTO t (name) VALUES ('inner')");
    EXPECT_EQ(errorOf([&] { db::Transaction inner(database_, true); }),
              "cannot start a transaction within a transaction");
    outer.commit();
    EXPECT_EQ(count(), 1);
}

TEST_F(DatabaseTest, FailedRollbackIsLoggedNotThrown) {
    bw::test::LogCapture log;
    {
        db::Transaction transaction(database_, true);
        exec("COMMIT");  // ends the transaction behind the object's back
    }
    EXPECT_TRUE(
        log.contains("[zep.db] sqlite transaction rollback encountered error, "
                     "cannot rollback - no transaction is active"));
}

TEST_F(DatabaseTest, BusyCommitKeepsTransactionOpen) {
    db::Database reader;
    reader.open(path_);
    exec("INSERT INTO t (name) VALUES ('a')");
    db::Statement reading(reader, "SELECT name FROM t");
    db::Transaction readTransaction(reader, false);
    ASSERT_TRUE(reading.step());  // holds a shared lock on the file

    db::Transaction transaction(database_, true);
    exec("INSERT INTO t (name) VALUES ('b')");
    EXPECT_EQ(errorOf([&] { transaction.commit(); }), "database is locked");
    reading.reset();
    readTransaction.commit();
    transaction.commit();  // still open after the failed commit
    EXPECT_EQ(count(), 2);
}

}  // namespace

TEST(DatabaseOpen, Failures) {
    const auto dir = bw::test::makeTempDir("open");
    const auto target = dir / "real.sqlite";
    db::Database created;
    created.open(target);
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
        db::Database database;
        try {
            database.open(c.path);
            ADD_FAILURE() << c.what << " opened";
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(std::string(e.what()).empty()) << c.what;
        }
        // The failed handle stays held and is closed by the destructor (leak checker would tell).
    }
}

TEST(DatabaseOpen, ReopenReplacesConnection) {
    const auto dir = bw::test::makeTempDir("reopen");
    db::Database database;
    database.open(dir / "a.sqlite");
    db::Statement(database, "CREATE TABLE a (x)").execute();
    database.open(dir / "b.sqlite");
    EXPECT_THROW(db::Statement(database, "SELECT * FROM a"), std::runtime_error);
    db::Statement(database, "CREATE TABLE b (x)").execute();
    EXPECT_TRUE(fs::exists(dir / "b.sqlite"));
}

TEST(DatabaseHandles, FailedCloseAndFinalizeAreLogged) {
    bw::test::LogCapture log;
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (x NOT NULL)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "INSERT INTO t VALUES (NULL)", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_CONSTRAINT);

    db::closeHandle(raw);  // a statement is still open
    EXPECT_TRUE(log.contains("[zep.db] sqlite could not be closed. 5"));
    db::finalizeStatement(statement);  // reports the failed step
    EXPECT_TRUE(log.contains("[zep.db] sqlite statement could not be finalized. 19"));
    db::finalizeStatement(nullptr);
    db::closeHandle(raw);
    db::closeHandle(nullptr);
    EXPECT_EQ(log.lines().size(), 2u) << testing::PrintToString(log.lines());
}
