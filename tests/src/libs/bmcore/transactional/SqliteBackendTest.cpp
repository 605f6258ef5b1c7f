/*
 * Exercises a SQLite-backed record store through its public calls and checks the outcome from
 * outside: in the file itself, in the log and in the exception texts. Tests built on the
 * parameterised fixture run once per store mode, while the failure tests use the constructor's
 * default mode. Each backend lives in a scope of its own wherever a check depends on its
 * destruction, because closing the database and deleting a disposed file happen only then. Rows
 * are read back either through the backend's reader or over a separate read-only connection, so
 * that a mistake made alike in writing and reading still shows.
 */
#include "bmcore/transactional/SqliteBackend.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace fs = std::filesystem;
using namespace bw::bm::transactional;
using bw::test::makeTempDir;
using testing::HasSubstr;

namespace {

// Drains a fresh reader. hasNext() has to be asked before each next(), since next() throws once
// the rows run out.
std::vector<SqliteBackend::Row> readAll(SqliteBackend& backend) {
    std::vector<SqliteBackend::Row> rows;
    auto reader = backend.openReader();
    while (reader.hasNext()) rows.push_back(reader.next());
    return rows;
}

// What the file holds, read with SQLite directly rather than through the backend.
std::vector<std::string> rawValueA(const fs::path& file) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT value_a FROM journal ORDER BY rowid", -1, &st, nullptr), SQLITE_OK);
    std::vector<std::string> out;
    // The length is passed explicitly, so a text is not cut at an embedded zero byte.
    while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while one is still open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

class SqliteBackendTest : public testing::TestWithParam<StoreMode> {};

TEST_P(SqliteBackendTest, TextsComeBackByteForByteInWrittenOrder) {
    const fs::path file = makeTempDir() / "1";
    // The accented word is split into pieces because a hex escape takes in every hex digit after
    // it: "\xb6" followed directly by "de" would be read as one oversized escape. The text with
    // \xff\xfe is not valid UTF-8 and must survive too.
    const std::vector<std::string> texts = {
        "C:\\it's.txt",
        "'",
        "''; DROP TABLE journal; --",
        "",
        "a\"b&c",
        "\xc3\xbc"
        "n\xc3\xaf"
        "c\xc3\xb6"
        "de",
        std::string("raw \xff\xfe"
                    " bytes"),
        std::string(10000, 'x'),
        "tab\tnew\nline",
    };
    {
        SqliteBackend backend(file, GetParam());
        // The second column gets the list in reverse, so each text passes through both columns.
        // With nine texts, row 0 pairs texts[0] with texts[8], and row 4 holds texts[4] twice.
        for (std::size_t i = 0; i < texts.size(); ++i)
            backend.insertRecord(static_cast<int>(i), texts[i], texts[texts.size() - 1 - i]);
    }
    // The file keeps the texts themselves; nothing is doubled or escaped in storage.
    EXPECT_EQ(rawValueA(file), texts);

    SqliteBackend reopened(file, GetParam());
    const auto rows = readAll(reopened);
    // Must stop the test on a mismatch, as the loop below indexes rows by the size of texts.
    ASSERT_EQ(rows.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].type, static_cast<int>(i));
        EXPECT_EQ(rows[i].value_a, texts[i]);
        EXPECT_EQ(rows[i].value_b, texts[texts.size() - 1 - i]);
    }
}

TEST_P(SqliteBackendTest, EmptyTableGivesAReaderThatIsDoneAtOnce) {
    SqliteBackend backend(makeTempDir() / "1", GetParam());
    auto reader = backend.openReader();
    EXPECT_FALSE(reader.hasNext());
    try {
        reader.next();
        // Needed because a next() that returned normally would otherwise let the test pass.
        FAIL() << "next() past the end returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Next element is not available, the statement was done.");
    }
}

TEST_P(SqliteBackendTest, FileStaysUnlessDisposed) {
    const fs::path dir = makeTempDir();
    // Declared outside the block so that it outlives both backends and still holds what their
    // destructors log.
    bw::test::LogCapture log;
    {
        SqliteBackend kept(dir / "kept", GetParam());
        kept.insertRecord(2, "a", "");
        SqliteBackend disposed(dir / "disposed", GetParam());
        disposed.insertRecord(2, "a", "");
        disposed.dispose();
        EXPECT_TRUE(fs::exists(dir / "disposed"));  // the flag only; deletion waits for destruction
    }
    EXPECT_TRUE(fs::exists(dir / "kept"));
    EXPECT_FALSE(fs::exists(dir / "disposed"));
    EXPECT_TRUE(log.contains("trace [transactional] DisposablePath kept: " + quotedPath(dir / "kept")));
    EXPECT_TRUE(log.contains("trace [transactional] DisposablePath removed: " + quotedPath(dir / "disposed")));
    // SQLite's side files: -journal belongs to rollback mode, -wal and -shm to write-ahead
    // logging. All three are checked in both modes.
    for (const char* side : {"disposed-journal", "disposed-wal", "disposed-shm"})
        EXPECT_FALSE(fs::exists(dir / side)) << side;
}

TEST_P(SqliteBackendTest, MovedFromBackendOwnsNothing) {
    const fs::path file = makeTempDir() / "1";
    {
        SqliteBackend first(file, GetParam());
        SqliteBackend second(std::move(first));
        // Were the file still tied to the moved-from object, this would mark it for deletion and
        // the last check would fail.
        first.dispose();  // no effect
        EXPECT_FALSE(first.valid());
        EXPECT_TRUE(first.path().empty());
        // Misuse of an empty backend is a logic_error, unlike the runtime_error expected when
        // SQLite itself fails.
        EXPECT_THROW(first.insertRecord(2, "a", ""), std::logic_error);
        second.insertRecord(2, "a", "");
    }
    EXPECT_TRUE(fs::exists(file));
}

INSTANTIATE_TEST_SUITE_P(Modes, SqliteBackendTest,
                         testing::Values(StoreMode::rollbackJournal, StoreMode::writeAheadLog), [](const auto& info) {
                             // Any mode other than rollbackJournal is named "Wal", so a third
                             // value needs its own name here: GoogleTest requires them to be
                             // unique.
                             return info.param == StoreMode::rollbackJournal ? "RollbackJournal" : "Wal";
                         });

TEST(SqliteBackendFailures, ATextFileIsRefusedAndKept) {
    const fs::path file = makeTempDir() / "notes";
    const std::string text(4096, 't');
    bw::test::writeFile(file, text);
    try {
        SqliteBackend backend(file);
        FAIL() << "a text file opened as a journal";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("file is not a database"));
    }
    EXPECT_EQ(bw::test::readFile(file), text);
}

TEST(SqliteBackendFailures, ASymbolicLinkIsNeverOpened) {
    const fs::path dir = makeTempDir();
    { SqliteBackend target(dir / "target"); }
    // The target is a store the backend has just created, so the refusal can only come from the
    // link.
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_THROW(SqliteBackend(dir / "link"), std::runtime_error);
    // Opening through a dangling link could create the file it points to, hence the check that
    // "missing" does not appear.
    fs::create_symlink(dir / "missing", dir / "dangling");
    EXPECT_THROW(SqliteBackend(dir / "dangling"), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(SqliteBackendFailures, AnUnopenablePathFailsWithSqlitesMessage) {
    const fs::path file = makeTempDir() / "no-such-folder" / "1";
    try {
        SqliteBackend backend(file);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("unable to open database file"));
    }
}

TEST(SqliteBackendFailures, AWriteThatFailsThrowsWithSqlitesMessage) {
    const fs::path file = makeTempDir() / "1";
    SqliteBackend backend(file);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    // Dropping the table over a second connection makes the next insert fail although the backend
    // opened normally.
    ASSERT_EQ(sqlite3_exec(other, "DROP TABLE journal", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    try {
        backend.insertRecord(2, "a", "");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("no such table: journal"));
    }
}

// The ampersand is doubled as well, so that an escaped quote can be told from a literal ampersand
// before a closing quote. An empty path still yields a pair of quotes.
TEST(QuotedPath, QuotesAndAmpersandsAreEscapedWithAnAmpersand) {
    EXPECT_EQ(quotedPath("/a/b c"), "\"/a/b c\"");
    EXPECT_EQ(quotedPath("/x\"y&z"), "\"/x&\"y&&z\"");
    EXPECT_EQ(quotedPath(""), "\"\"");
}

}  // namespace
