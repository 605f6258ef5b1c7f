#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/transactional/Transaction.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <iostream>

namespace fs = std::filesystem;
using namespace bw::bm::transactional;
using bw::test::makeTempDir;

namespace {

// Records as text, so that lists compare with one EXPECT.
struct Describe : IRecordVisitor {
    std::vector<std::string> out;
    void visitRecord(const DirectoryDelete& r) override { out.push_back("DirectoryDelete " + r.path.native()); }
    void visitRecord(const DirectoryNew& r) override { out.push_back("DirectoryNew " + r.path.native()); }
    void visitRecord(const FileDelete& r) override {
        out.push_back("FileDelete " + r.path.native() + " -> " + r.tempPath.native());
    }
    void visitRecord(const FileTemp& r) override { out.push_back("FileTemp " + r.path.native()); }
    void visitRecord(const FileNew& r) override { out.push_back("FileNew " + r.path.native()); }
    void visitRecord(const Delegation& r) override { out.push_back("Delegation " + r.name); }
};

std::vector<std::string> describe(const Journal& j) {
    Describe d;
    for (const auto& r : j.records()) r->accept(d);
    return d.out;
}

std::vector<SqliteBackend::Row> rowsOf(const fs::path& file) {
    SqliteBackend backend(file);
    std::vector<SqliteBackend::Row> rows;
    for (auto reader = backend.openReader(); reader.hasNext();) rows.push_back(reader.next());
    return rows;
}

void insertRaw(const fs::path& file, int type, const std::string& a, const std::string& b = {}) {
    SqliteBackend(file).insertRecord(type, a, b);
}

TEST(Journal, EveryKindReadsBackExactlyAndInOrder) {
    const std::string odd = "it's \"odd\" & 'quoted' \xff\xfe";
    const Journal::RecordList written = {
        std::make_shared<Delegation>("zep_deployment's"),
        std::make_shared<DirectoryNew>("/opt/app/" + odd),
        std::make_shared<FileNew>("/opt/app/" + odd + "/f.txt"),
        std::make_shared<FileDelete>("/opt/old's.txt", "/var/tmp/0a1b-2c3d-4e5f-6a7b"),
        std::make_shared<DirectoryDelete>("/opt/old"),
        std::make_shared<FileTemp>("/tmp/download.part"),
        std::make_shared<DirectoryDelete>("/opt/kept", FolderAttributes{01750, 12, 34}),
    };
    const std::vector<std::string> expected = {
        "Delegation zep_deployment's",        "DirectoryNew /opt/app/" + odd,
        "FileNew /opt/app/" + odd + "/f.txt", "FileDelete /opt/old's.txt -> /var/tmp/0a1b-2c3d-4e5f-6a7b",
        "DirectoryDelete /opt/old",           "FileTemp /tmp/download.part",
        "DirectoryDelete /opt/kept",
    };
    // One record at a time, and all of them in one batch: the same rows.
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch" : "one at a time");
        const fs::path dir = makeTempDir();
        {
            Journal j("7", dir);
            if (batch) {
                j.recordBatch(written);
            } else {
                j.recordDelegation(Delegation{"zep_deployment's"});
                j.recordDirectoryNew(DirectoryNew{"/opt/app/" + odd});
                j.recordFileNew(FileNew{"/opt/app/" + odd + "/f.txt"});
                j.recordFileDelete(FileDelete{"/opt/old's.txt", "/var/tmp/0a1b-2c3d-4e5f-6a7b"});
                j.recordDirectoryDelete(DirectoryDelete{"/opt/old"});
                j.recordFileTemp(FileTemp{"/tmp/download.part"});
                j.recordDirectoryDelete(DirectoryDelete{"/opt/kept", FolderAttributes{01750, 12, 34}});
            }
            EXPECT_EQ(describe(j), expected);
        }
        Journal read(ExistingFile{}, dir / "7");
        EXPECT_EQ(describe(read), expected);
        EXPECT_FALSE(read.commitMarked());
        const auto* kept = dynamic_cast<const DirectoryDelete*>(read.records().at(6).get());
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->attributes, (FolderAttributes{01750, 12, 34}));

        // The row form: type numbers of the table, value_b empty for the one-field kinds.
        const auto rows = rowsOf(dir / "7");
        std::vector<int> types;
        for (const auto& r : rows) types.push_back(r.type);
        EXPECT_EQ(types, (std::vector<int>{1, 4, 2, 3, 5, 7, 5}));
        for (std::size_t i = 0; i < 6; ++i) {
            if (rows[i].type != 3) {
                EXPECT_EQ(rows[i].value_b, "") << rows[i].type;
            }
        }
        EXPECT_EQ(rows[3].value_b, "/var/tmp/0a1b-2c3d-4e5f-6a7b");
        EXPECT_EQ(rows[6].value_b, "mode=1750 uid=12 gid=34");
    }
}

TEST(Journal, LoadingSkipsType6RefusesUnknownTypesAndSeesTheCommitMark) {
    const fs::path dir = makeTempDir();
    insertRaw(dir / "1", 2, "/a");
    insertRaw(dir / "1", 6, "/ignored");
    insertRaw(dir / "1", 4, "/b");
    {
        Journal j(ExistingFile{}, dir / "1");
        EXPECT_EQ(describe(j), (std::vector<std::string>{"FileNew /a", "DirectoryNew /b"}));
        EXPECT_FALSE(j.commitMarked());
    }
    insertRaw(dir / "1", static_cast<int>(RecordType::CommitMark), "");
    {
        Journal j(ExistingFile{}, dir / "1");
        EXPECT_TRUE(j.commitMarked());
        EXPECT_EQ(j.records().size(), 2u);
    }

    for (int bad : {0, 8, 9, 99, -1, 102}) {
        SCOPED_TRACE(bad);
        const fs::path file = dir / ("bad" + std::to_string(bad));
        insertRaw(file, 2, "/a");
        insertRaw(file, bad, "/x");
        try {
            Journal j(ExistingFile{}, file);
            FAIL() << "loaded";
        } catch (const JournalDamaged& e) {
            EXPECT_STREQ(e.what(), "Received an invalid RecordType.");
        }
        EXPECT_TRUE(fs::exists(file));  // never disposed, so kept
    }
}

// The folders a journal's steps may act in are kept beside its records: each once, read back after a
// reopen; a journal of an older version has none and is read as before; a folder that is not
// absolute makes the journal unreadable rather than confining nothing.
TEST(Journal, RecordedRootsAreReadBackOnceAndAnOlderJournalHasNone) {
    const fs::path dir = makeTempDir();
    insertRaw(dir / "older", 2, "/a");
    {
        const Journal older(ExistingFile{}, dir / "older");
        EXPECT_EQ(older.recordedRoots(), nullptr);
        EXPECT_EQ(describe(older), (std::vector<std::string>{"FileNew /a"}));
    }
    {
        Journal j("1", dir);
        j.recordRoots(*FileRoots::anywhere());
        EXPECT_EQ(j.recordedRoots(), nullptr);
        j.recordRoots(*FileRoots::beneath({"/p/X", "/tmp/.bwtemp"}, {"/mnt/v"}));
        j.recordRoots(*FileRoots::beneath({"/p/X/", "/p/Y"}, {"/mnt/v"}));
        j.recordFileNew(FileNew{"/p/X/a"});
    }
    const Journal reopened(ExistingFile{}, dir / "1");
    const auto roots = reopened.recordedRoots();
    ASSERT_NE(roots, nullptr);
    EXPECT_EQ(roots->folders(), (std::vector<fs::path>{"/p/X", "/tmp/.bwtemp", "/p/Y"}));
    EXPECT_EQ(roots->parkingVolumes(), (std::vector<fs::path>{"/mnt/v"}));
    EXPECT_TRUE(roots->covers("/p/Y/b"));
    EXPECT_FALSE(roots->covers("/p/Z/b"));
    EXPECT_EQ(describe(reopened), (std::vector<std::string>{"FileNew /p/X/a"}));

    // A table of folders the journal did not write: the journal is damaged (set aside and told),
    // never "not readable now" (kept, holding back every change) nor confined to garbage.
    const char* damages[] = {
        "INSERT INTO journal_roots VALUES (0, 'relative/folder')",
        "INSERT INTO journal_roots VALUES (7, '/p/Z')",
        "INSERT INTO journal_roots VALUES (4294967296, '/p/Z')",
        "INSERT INTO journal_roots VALUES ('garbage', '/p/Z')",
        "INSERT INTO journal_roots VALUES (0, NULL)",
        "INSERT INTO journal_roots VALUES (0, x'2f70')",
        "DROP TABLE journal_roots; CREATE TABLE journal_roots(kind INT)",
        "DROP TABLE journal_roots",
    };
    for (const char* damage : damages) {
        SCOPED_TRACE(damage);
        const fs::path file = dir / "damaged";
        fs::copy_file(dir / "1", file, fs::copy_options::overwrite_existing);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, damage, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        EXPECT_THROW(Journal(ExistingFile{}, file), JournalDamaged);
    }
}

TEST(Journal, AnExistingFileWithoutRowsLoadsEmpty) {
    const fs::path dir = makeTempDir();
    { Journal j(dir / "3"); }
    Journal j(ExistingFile{}, dir / "3");
    EXPECT_TRUE(j.records().empty());
}

TEST(Journal, ExistingFileMustBeARegularFile) {
    const fs::path dir = makeTempDir();
    { Journal real(dir / "real"); }
    fs::create_symlink(dir / "real", dir / "4");
    fs::create_directory(dir / "5");
    EXPECT_THROW(Journal(ExistingFile{}, dir / "4"), std::runtime_error);
    EXPECT_THROW(Journal(ExistingFile{}, dir / "5"), std::runtime_error);
    EXPECT_THROW(Journal(ExistingFile{}, dir / "6"), std::exception);
    EXPECT_FALSE(fs::exists(dir / "6"));
}

TEST(Journal, ANewJournalRefusesATakenNameAndCreatesNothing) {
    const fs::path dir = makeTempDir();
    bw::test::writeFile(dir / "1", "a file");
    fs::create_directory(dir / "2");
    fs::create_symlink(dir / "nowhere", dir / "3");
    for (const char* name : {"1", "2", "3"}) {
        SCOPED_TRACE(name);
        try {
            Journal j(name, dir);
            FAIL() << "created";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "The proposed file already exists.");
        }
    }
    EXPECT_EQ(bw::test::readFile(dir / "1"), "a file");
    EXPECT_TRUE(fs::is_empty(dir / "2"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// Writes 20 records into a new journal "7" in the folder args[0] and is killed before the journal
// is closed: the records are in SQLite's log beside the file.
BM_TEST_CHILD(journal_killed_with_twenty_records) {
    Journal j("7", args.at(0));
    for (int i = 0; i < 20; ++i) j.recordFileNew(FileNew{"/opt/old/" + std::to_string(i)});
    ::kill(::getpid(), SIGKILL);
    return 1;
}

// A journal set aside without its log (by a move that failed half-way) leaves the log behind; a
// new journal of the name would read the old records back and its rollback would undo them. Any
// side file of SQLite keeps the name taken.
TEST(Journal, ANewJournalIsNotMadeOverSideFilesOfAnEarlierOne) {
    const fs::path dir = makeTempDir();
    ASSERT_EQ(bw::test::waitChild(bw::test::spawnChild("journal_killed_with_twenty_records", {dir.string()})),
              128 + SIGKILL);
    ASSERT_TRUE(fs::exists(dir / "7-wal"));
    fs::rename(dir / "7", dir / "7.damaged");
    const std::string log = bw::test::readFile(dir / "7-wal");
    bw::test::writeFile(dir / "8-shm", "");
    bw::test::writeFile(dir / "9-journal", "");
    for (const char* name : {"7", "8", "9"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(Journal(name, dir), JournalNameTaken);
        EXPECT_FALSE(fs::exists(dir / name));
    }
    EXPECT_EQ(bw::test::readFile(dir / "7-wal"), log);
}

// Opens the pending journal args[0] with no descriptor left to open, then with one, two, ... more. Each attempt opens
// it or fails as anything but damage; exits 0 when at least one failed that way and none was taken for damage.
BM_TEST_CHILD(open_journal_short_of_descriptors) {
    // Both ways through the opening are taken once with descriptors to spare, as in a running program: the logger
    // is made then, and the sanitizers' type checks, which need descriptors of their own, know the types. args[1]
    // cannot be opened (a folder is where its "-wal" must go).
    { Journal warm(PendingFile{}, args.at(0)); }
    try {
        Journal blocked(PendingFile{}, args.at(1));
        return 4;
    } catch (const JournalDamaged&) {
        return 5;
    } catch (const std::exception&) {}
    int failures = 0;
    rlimit original{};
    if (::getrlimit(RLIMIT_NOFILE, &original) != 0) return 3;
    for (int extra = 0; extra < 6; ++extra) {
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        const rlimit limit{static_cast<rlim_t>(lowest + extra), original.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
        try {
            Journal j(PendingFile{}, args.at(0));
        } catch (const JournalDamaged& e) {
            std::cerr << "taken for damage with " << extra << " descriptors: " << e.what() << "\n";
            return 1;
        } catch (const std::exception&) {
            ++failures;
        }
        ::setrlimit(RLIMIT_NOFILE, &original);
    }
    return failures > 0 ? 0 : 2;
}

// Only a file that can never be read as a journal is damage. A sound journal that cannot be opened now (no
// descriptor left, a folder where its "-wal" must go) fails otherwise, is left as it was, and opens once the fault
// is gone.
TEST(Journal, OnlyWhatCanNeverBeReadIsDamage) {
    const fs::path dir = makeTempDir();
    const auto sound = [&](const std::string& name) {
        Journal j(name, dir);
        j.recordFileNew(FileNew{"/opt/a"});
        return dir / name;
    };
    bw::test::writeFile(dir / "1", std::string(4096, '\x5a'));
    bw::test::writeFile(dir / "2", "");
    insertRaw(dir / "3", 2, "/a");
    insertRaw(dir / "3", 8, "/x");
    fs::create_directory(dir / "4");
    {
        // A sound SQLite file, but not a journal: its table is missing.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "8").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES ('mine')", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const std::string foreign = bw::test::readFile(dir / "8");
    // Cut short: SQLite's short read is reported as a damaged file, not as an error of the moment.
    const fs::path cut = sound("7");
    ASSERT_GT(fs::file_size(cut), 6000u);
    fs::resize_file(cut, 6000);
    for (const char* name : {"1", "2", "3", "4", "7", "8"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(Journal(PendingFile{}, dir / name), JournalDamaged);
    }
    EXPECT_TRUE(bw::test::readFile(dir / "8") == foreign) << "taken for a journal and written to";

    const fs::path blocked = sound("5");
    fs::create_directory(blocked.string() + "-wal");
    const fs::path starved = sound("6");
    const std::string blockedBefore = bw::test::readFile(blocked), starvedBefore = bw::test::readFile(starved);
    try {
        Journal j(PendingFile{}, blocked);
        ADD_FAILURE() << "opened";
    } catch (const JournalDamaged& e) {
        ADD_FAILURE() << "taken for damage: " << e.what();
    } catch (const std::exception&) {}
    EXPECT_EQ(bw::test::waitChild(
                  bw::test::spawnChild("open_journal_short_of_descriptors", {starved.string(), blocked.string()})),
              0);
    fs::remove(blocked.string() + "-wal");
    EXPECT_EQ(bw::test::readFile(blocked), blockedBefore);
    EXPECT_EQ(bw::test::readFile(starved), starvedBefore);
    for (const fs::path& file : {blocked, starved}) {
        SCOPED_TRACE(file.filename());
        EXPECT_EQ(describe(Journal(PendingFile{}, file)), (std::vector<std::string>{"FileNew /opt/a"}));
    }
}

// Until its draft is locked, another process's recovery may take the draft for abandoned and
// remove it: the journal is then not made, rather than named over a file that nobody locks.
TEST(Journal, ANewJournalWhoseDraftWasRemovedBeforeItsLockIsNotMade) {
    const fs::path dir = makeTempDir();
    setDraftHook([](const char* draft) { ::unlink(draft); });
    EXPECT_THROW(Journal("1", dir), fs::filesystem_error);
    setDraftHook(nullptr);
    EXPECT_TRUE(fs::is_empty(dir));
    // Made without the removal, the journal is locked under its name.
    Journal j("1", dir);
    EXPECT_THROW(lockPendingJournal(dir / "1"), JournalInUse);
}

// Another's clean-up of abandoned drafts that meets a fresh draft for a moment (it holds its lock
// while it looks, or removes it) costs only that draft: the journal is made with a new one.
int gJournalTestDraftsMet = 0;
int gJournalTestHeldDraft = -1;
TEST(Journal, ANewJournalIsMadeWithANewDraftWhenACleanUpMetTheFirst) {
    struct Case {
        const char* name;
        void (*hook)(const char*);
    };
    const Case cases[] = {
        {"held by the clean-up",
         [](const char* draft) {
             if (gJournalTestDraftsMet++ != 0) return;
             gJournalTestHeldDraft = ::open(draft, O_RDONLY | O_CLOEXEC);
             ::flock(gJournalTestHeldDraft, LOCK_EX | LOCK_NB);
         }},
        {"removed by the clean-up",
         [](const char* draft) {
             if (gJournalTestDraftsMet++ == 0) ::unlink(draft);
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path dir = makeTempDir();
        gJournalTestDraftsMet = 0;
        setDraftHook(row.hook);
        {
            Journal j("1", dir);
            setDraftHook(nullptr);
            EXPECT_EQ(gJournalTestDraftsMet, 2);
            EXPECT_THROW(lockPendingJournal(dir / "1"), JournalInUse);
        }
        if (gJournalTestHeldDraft >= 0) ::close(gJournalTestHeldDraft);
        gJournalTestHeldDraft = -1;
        setDraftHook(nullptr);
    }
}

// The name shows a whole store from its first moment: a reader that opens it without the journal
// finds the table and the mode, and no draft is left beside it.
TEST(Journal, ANewJournalIsAWholeStoreUnderItsName) {
    for (const StoreMode mode : {StoreMode::writeAheadLog, StoreMode::rollbackJournal}) {
        SqliteBackend::setDefaultStoreMode(mode);
        const fs::path dir = makeTempDir();
        Journal j("1", dir);
        sqlite3* reader = nullptr;
        ASSERT_EQ(sqlite3_open_v2((dir / "1").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        std::vector<std::string> answers;
        for (const char* sql : {"PRAGMA journal_mode", "SELECT count(*) FROM journal"}) {
            sqlite3_stmt* stmt = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(reader, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW) << sql;
            answers.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            sqlite3_finalize(stmt);
        }
        sqlite3_close(reader);
        EXPECT_EQ(answers, (std::vector<std::string>{mode == StoreMode::writeAheadLog ? "wal" : "delete", "0"}));
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_NE(entry.path().filename().string().rfind(".new-journal-", 0), 0u) << entry.path();
    }
    SqliteBackend::setDefaultStoreMode(StoreMode::writeAheadLog);
}

// Folding moves the rows into the journal file itself: the log is empty after it, and the rows
// before and after it read back in order.
TEST(Journal, FoldedRowsStayInOrderWithLaterOnes) {
    const fs::path dir = makeTempDir();
    {
        Journal j("1", dir);
        j.recordFileNew(FileNew{"/a"});
        j.recordFileDelete(FileDelete{"/b", "/t"});
        j.foldLog();
        EXPECT_EQ(fs::file_size(dir / "1-wal"), 0u);
        j.recordFileNew(FileNew{"/c"});
        EXPECT_EQ(describe(Journal(ExistingFile{}, dir / "1")),
                  (std::vector<std::string>{"FileNew /a", "FileDelete /b -> /t", "FileNew /c"}));
    }
    EXPECT_EQ(describe(Journal(ExistingFile{}, dir / "1")),
              (std::vector<std::string>{"FileNew /a", "FileDelete /b -> /t", "FileNew /c"}));
}

TEST(Journal, FileIsDeletedOnlyAfterDisposeAndDestruction) {
    const fs::path dir = makeTempDir();
    {
        Journal kept("1", dir);
        kept.recordFileNew(FileNew{"/a"});
    }
    EXPECT_TRUE(fs::exists(dir / "1"));
    {
        Journal gone("2", dir);
        gone.recordFileNew(FileNew{"/a"});
        gone.dispose();
        gone.recordFileNew(FileNew{"/b"});  // still writable after dispose
        EXPECT_TRUE(fs::exists(dir / "2"));
    }
    EXPECT_FALSE(fs::exists(dir / "2"));
}

TEST(Journal, AMovedFromJournalTouchesNoFile) {
    const fs::path dir = makeTempDir();
    {
        Journal a("1", dir);
        a.recordFileNew(FileNew{"/x"});
        Journal b(std::move(a));
        a.dispose();
        EXPECT_TRUE(a.path().empty());
        EXPECT_TRUE(a.records().empty());
        EXPECT_EQ(b.records().size(), 1u);
    }
    EXPECT_TRUE(fs::exists(dir / "1"));
    {
        Journal a(ExistingFile{}, dir / "1");
        a.dispose();
        Journal b(std::move(a));
    }
    EXPECT_FALSE(fs::exists(dir / "1"));
}

TEST(Journal, AFailedWriteLeavesTheListWithoutTheRecord) {
    const fs::path dir = makeTempDir();
    Journal j("1", dir);
    j.recordFileNew(FileNew{"/a"});
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "1").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "DROP TABLE journal", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_THROW(j.recordFileNew(FileNew{"/b"}), std::runtime_error);
    EXPECT_EQ(describe(j), (std::vector<std::string>{"FileNew /a"}));
}

long journalTestHookCalls = 0;
void countJournalTestHook(const char*) { ++journalTestHookCalls; }

TEST(Journal, BatchesReadBackInOrderBetweenSingleRecordsAndAFailedOneKeepsNothing) {
    const fs::path dir = makeTempDir();
    {
        Journal j("1", dir);
        j.recordFileDelete(FileDelete{"/app/old", "/app/tmp"});
        j.recordBatch({std::make_shared<DirectoryNew>("/app/d"), std::make_shared<DirectoryNew>("/app/d/e")});
        j.recordBatch({});
        // Each row of a batch passes the step hooks as a single record does.
        journalTestHookCalls = 0;
        setStepHook(&countJournalTestHook);
        j.recordBatch({std::make_shared<FileNew>("/app/d/1"), std::make_shared<FileNew>("/app/d/e/2"),
                       std::make_shared<FileNew>("/app/3")});
        setStepHook(nullptr);
        EXPECT_EQ(journalTestHookCalls, 6);
        j.recordFileNew(FileNew{"/app/4"});
        const std::vector<std::string> expected{"FileDelete /app/old -> /app/tmp",
                                                "DirectoryNew /app/d",
                                                "DirectoryNew /app/d/e",
                                                "FileNew /app/d/1",
                                                "FileNew /app/d/e/2",
                                                "FileNew /app/3",
                                                "FileNew /app/4"};
        EXPECT_EQ(describe(j), expected);
        EXPECT_EQ(describe(Journal(ExistingFile{}, dir / "1")), expected);

        // A batch refused at a later row (a trigger), after rows before it went in, and one refused
        // at its first row (no table; the rows before it go with the table): neither leaves a row
        // or a list entry.
        const struct {
            const char* name;
            const char* breakSql;
            const char* mendSql;
            bool rowsStay;
        } failures[] = {
            {"later row",
             "CREATE TRIGGER refuse BEFORE INSERT ON journal WHEN NEW.value_a = '/app/7' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END",
             "DROP TRIGGER refuse", true},
            {"first row", "DROP TABLE journal", "CREATE TABLE journal(type INT, value_a TEXT, value_b TEXT)", false},
        };
        for (const auto& failure : failures) {
            SCOPED_TRACE(failure.name);
            const auto rowsBefore = rowsOf(dir / "1").size();
            sqlite3* other = nullptr;
            ASSERT_EQ(sqlite3_open((dir / "1").c_str(), &other), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other, failure.breakSql, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(other);
            EXPECT_THROW(j.recordBatch({std::make_shared<FileNew>("/app/5"), std::make_shared<FileNew>("/app/6"),
                                        std::make_shared<FileNew>("/app/7"), std::make_shared<FileNew>("/app/8")}),
                         std::runtime_error);
            EXPECT_EQ(describe(j), expected);
            if (failure.rowsStay) {
                EXPECT_EQ(rowsOf(dir / "1").size(), rowsBefore);
                EXPECT_EQ(describe(Journal(ExistingFile{}, dir / "1")), expected);
            }
            // The store is usable again once the failed batch is gone.
            ASSERT_EQ(sqlite3_open((dir / "1").c_str(), &other), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other, failure.mendSql, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(other);
        }
        j.recordBatch({std::make_shared<DirectoryNew>("/app/9")});
        EXPECT_EQ(describe(j).back(), "DirectoryNew /app/9");
    }
    EXPECT_EQ(describe(Journal(ExistingFile{}, dir / "1")), (std::vector<std::string>{"DirectoryNew /app/9"}));
}

TEST(Journal, NoRecordIsTakenAfterTheCommitMark) {
    const fs::path dir = makeTempDir();
    Journal j("1", dir);
    j.recordFileNew(FileNew{"/a"});
    j.recordCommitMark();
    j.recordCommitMark();  // once is enough; a second call writes nothing
    EXPECT_THROW(j.recordFileNew(FileNew{"/b"}), std::logic_error);
    EXPECT_THROW(j.recordBatch({std::make_shared<FileNew>("/c")}), std::logic_error);
    EXPECT_EQ(rowsOf(dir / "1").size(), 2u);
    EXPECT_EQ(j.records().size(), 1u);
}

// The one commit step of transactions and the install engine: the mark reaches the file once, and a
// journal opened after it (as at the next start) rolls forward.
TEST(Journal, MarkCommittedWritesTheMarkOnceAndItSurvivesAReopen) {
    const fs::path dir = makeTempDir();
    fs::create_directory(dir / "app");
    Journal j("1", dir);
    j.recordFileNew(FileNew{dir / "app" / "a"});
    j.recordFileTemp(FileTemp{dir / "app" / "scratch"});
    markCommitted(j);
    EXPECT_TRUE(j.commitMarked());
    markCommitted(j);
    EXPECT_EQ(rowsOf(dir / "1").size(), 3u);
    const Journal reopened(ExistingFile{}, dir / "1");
    EXPECT_TRUE(reopened.commitMarked());
    EXPECT_EQ(reopened.records().size(), 2u);
}

}  // namespace
