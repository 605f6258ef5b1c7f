#include "TestActors.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/transactional/Commit.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/JournaledFS.h"
#include "bmcore/transactional/Rollback.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace bw::bm::transactional;
using bw::test::makeTempDir;
using bw::test::readFile;
using bw::test::snapshot;
using bw::test::writeFile;
using testing::HasSubstr;

namespace {

void rollBackEachRecord(const Journal& j) {
    Rollback v(1, nullptr);
    for (auto it = j.records().rbegin(); it != j.records().rend(); ++it) (*it)->accept(v);
}

void commitEachRecord(const Journal& j) {
    Commit v(1, nullptr);
    for (auto it = j.records().rbegin(); it != j.records().rend(); ++it) (*it)->accept(v);
}

bool looksLikeTempName(const fs::path& p) {
    const std::string name = p.filename().string();
    if (name.size() != 19) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool dash = i % 5 == 4;
        const char c = name[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string mountLine(int id, const fs::path& point) {
    return std::to_string(id) + " 1 8:" + std::to_string(id) + " / " + point.string() +
           " rw,relatime shared:1 - ext4 /dev/sda" + std::to_string(id) + " rw\n";
}

struct JournaledFSTest : testing::Test {
    fs::path dir = makeTempDir("files");
    fs::path journals = makeTempDir("journals");
    Journal journal{"1", journals};
    JournaledFS jfs{journal};
    fs::path otherVolume = makeTempDir("volume");

    // "/" holds the system folder; otherVolume is a second volume.
    void loadMounts() {
        std::istringstream table(mountLine(1, "/") + mountLine(2, otherVolume));
        jfs.load(table, "/");
    }
};

TEST_F(JournaledFSTest, WithoutJournalTempTheCopyLiesNextToTheFile) {
    writeFile(dir / "f.txt", "content");
    jfs.removeFile(dir / "f.txt");
    ASSERT_EQ(journal.records().size(), 1u);
    const auto& rec = dynamic_cast<const FileDelete&>(*journal.records()[0]);
    EXPECT_EQ(rec.path, dir / "f.txt");
    EXPECT_EQ(rec.tempPath.parent_path(), dir);
    EXPECT_TRUE(looksLikeTempName(rec.tempPath)) << rec.tempPath;
    EXPECT_FALSE(fs::exists(dir / "f.txt"));
    EXPECT_EQ(readFile(rec.tempPath), "content");
    rollBackEachRecord(journal);
    EXPECT_EQ(readFile(dir / "f.txt"), "content");
}

TEST_F(JournaledFSTest, WithJournalTempCopiesStayOnTheFilesVolume) {
    loadMounts();
    jfs.setJournalTemp(true);
    writeFile(dir / "sys.txt", "on the system volume");
    writeFile(otherVolume / "sub" / "other.txt", "on another volume");
    const auto before = snapshot(dir);
    const auto beforeOther = snapshot(otherVolume);

    jfs.removeFile(dir / "sys.txt");
    jfs.removeFile(otherVolume / "sub" / "other.txt");
    const fs::path journalTemp = bw::bm::defaultBaseFolder() / "journal_temp";
    EXPECT_EQ(journalTemp.parent_path(), fs::path(std::getenv("XDG_STATE_HOME")) / "Brindle Works/Brindle Manager");
    const auto& sys = dynamic_cast<const FileDelete&>(*journal.records()[0]);
    const auto& other = dynamic_cast<const FileDelete&>(*journal.records()[1]);
    EXPECT_EQ(sys.tempPath.parent_path(), journalTemp);
    EXPECT_EQ(other.tempPath.parent_path(), otherVolume / ".bwtemp");
    for (const fs::path& folder : {journalTemp, otherVolume / ".bwtemp"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    EXPECT_EQ(readFile(sys.tempPath), "on the system volume");

    rollBackEachRecord(journal);
    EXPECT_EQ(snapshot(dir), before);
    fs::remove(otherVolume / ".bwtemp");
    EXPECT_EQ(snapshot(otherVolume), beforeOther);
}

TEST_F(JournaledFSTest, AnUnsafeTemporaryFolderIsRefusedBeforeAnythingIsJournaled) {
    loadMounts();
    jfs.setJournalTemp(true);
    writeFile(otherVolume / "f.txt", "x");
    fs::create_directory(otherVolume / ".bwtemp");
    ::chmod((otherVolume / ".bwtemp").c_str(), 0777);
    EXPECT_THROW(jfs.removeFile(otherVolume / "f.txt"), std::runtime_error);
    fs::remove(otherVolume / ".bwtemp");
    // A link planted at the volume's root would send the copies into a private folder elsewhere
    // (and off the volume), even though the folder it names passes every check.
    const fs::path elsewhere = makeTempDir("elsewhere");
    ::chmod(elsewhere.c_str(), 0700);
    fs::create_directory_symlink(elsewhere, otherVolume / ".bwtemp");
    EXPECT_THROW(jfs.removeFile(otherVolume / "f.txt"), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(otherVolume / ".bwtemp");
    writeFile(otherVolume / ".bwtemp", "a file");
    try {
        jfs.removeFile(otherVolume / "f.txt");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Path '" + (otherVolume / ".bwtemp").string() + "' is not a folder.");
    }
    EXPECT_TRUE(journal.records().empty());
    EXPECT_EQ(readFile(otherVolume / "f.txt"), "x");
}

TEST_F(JournaledFSTest, DirectoryRemovalCases) {
    writeFile(dir / "full" / "inside.txt", "kept");
    writeFile(dir / "plain.txt", "a file, not a directory");
    fs::create_directory(dir / "empty");

    // A non-empty directory and a file both fail and stay as they are; each is journaled.
    for (const char* name : {"full", "plain.txt"}) {
        SCOPED_TRACE(name);
        try {
            jfs.removeDirectory(dir / name);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot remove directory in transaction.");
            try {
                std::rethrow_if_nested(e);
                FAIL() << "no nested cause";
            } catch (const fs::filesystem_error&) {}
        }
    }
    EXPECT_EQ(readFile(dir / "full" / "inside.txt"), "kept");
    EXPECT_EQ(readFile(dir / "plain.txt"), "a file, not a directory");

    jfs.removeDirectory(dir / "empty");
    jfs.removeDirectory(dir / "never-existed");
    EXPECT_FALSE(fs::exists(dir / "empty"));
    EXPECT_EQ(journal.records().size(), 4u);

    rollBackEachRecord(journal);
    EXPECT_TRUE(fs::is_directory(dir / "empty"));
    EXPECT_TRUE(fs::is_directory(dir / "never-existed"));
    EXPECT_TRUE(fs::is_empty(dir / "never-existed"));
    EXPECT_EQ(readFile(dir / "full" / "inside.txt"), "kept");
}

TEST_F(JournaledFSTest, ATreeRemovedBottomUpIsRestoredOrCommittedWhole) {
    loadMounts();
    jfs.setJournalTemp(true);
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        writeFile(dir / "tree" / "a.txt", "a");
        writeFile(dir / "tree" / "sub" / "b.txt", "b");
        writeFile(dir / "tree" / "sub" / "deeper" / "c.txt", "c");
        const auto before = snapshot(dir);
        Journal j(std::to_string(commit ? 3 : 2), journals);
        JournaledFS tree(j);
        tree.mounts = jfs.mounts;
        tree.setJournalTemp(true);
        tree.removeFile(dir / "tree" / "sub" / "deeper" / "c.txt");
        tree.removeDirectory(dir / "tree" / "sub" / "deeper");
        tree.removeFile(dir / "tree" / "sub" / "b.txt");
        tree.removeDirectory(dir / "tree" / "sub");
        tree.removeFile(dir / "tree" / "a.txt");
        tree.removeDirectory(dir / "tree");
        EXPECT_FALSE(fs::exists(dir / "tree"));
        if (commit) {
            commitEachRecord(j);
            EXPECT_TRUE(snapshot(dir).empty());
        } else {
            rollBackEachRecord(j);
            EXPECT_EQ(snapshot(dir), before);
        }
        EXPECT_TRUE(fs::is_empty(bw::bm::defaultBaseFolder() / "journal_temp"));
    }
}

TEST_F(JournaledFSTest, AFileThatCannotBeMovedKeepsItsRecord) {
    jfs.removeDirectory(dir / "unused");  // a first record, so the list is not empty either way
    EXPECT_THROW(jfs.removeFile(dir / "missing.txt"), fs::filesystem_error);
    ASSERT_EQ(journal.records().size(), 2u);
    bw::test::LogCapture log;
    commitEachRecord(journal);
    EXPECT_TRUE(log.contains("A 'FileDelete' record is commited, but its temporary file does not exist."));
}

// A folder given as a file would be moved aside whole, and the commit could then never delete
// the copy: the transaction could be neither committed nor rolled back.
TEST_F(JournaledFSTest, AFolderGivenAsAFileIsRefusedBeforeItIsJournaled) {
    writeFile(dir / "sub" / "inside.txt", "kept");
    EXPECT_THROW(jfs.removeFile(dir / "sub"), fs::filesystem_error);
    EXPECT_TRUE(journal.records().empty());
    EXPECT_EQ(snapshot(dir), (bw::test::Tree{{"sub", "d"}, {"sub/inside.txt", "f:kept"}}));
}

// A removed folder comes back as it was, not with the process's defaults: a private folder must not
// come back readable by others. Also when the rollback runs in a later process, from the file.
TEST(JournaledFolderRemoval, RolledBackFoldersGetTheirModeAndOwnerBack) {
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;  // needs root
    };
    const std::vector<Case> cases = {
        {"private", 0700, false}, {"group", 0750, false},         {"setgid", 02750, false},
        {"sticky", 01777, false}, {"someone else's", 0700, true},
    };
    const bool root = ::geteuid() == 0;
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "recovered from the file" : "rolled back in memory");
        const fs::path dir = makeTempDir("folders");
        const fs::path journals = makeTempDir("journals");
        ::chmod(journals.c_str(), 0700);
        std::vector<Case> used;
        {
            Journal journal(journals / "5");
            JournaledFS jfs(journal);
            for (const auto& c : cases) {
                if (c.otherOwner && !root) continue;
                used.push_back(c);
                fs::create_directory(dir / c.name);
                if (c.otherOwner) ASSERT_EQ(::chown((dir / c.name).c_str(), 4242, 4343), 0);
                ASSERT_EQ(::chmod((dir / c.name).c_str(), c.mode), 0);
                jfs.removeDirectory(dir / c.name);
                ASSERT_FALSE(fs::exists(dir / c.name));
            }
            if (!restarted) rollBackEachRecord(journal);
        }
        if (restarted) {
            auto actor = std::make_shared<bw::test::RecordingActor>();
            Coordinator coordinator(journals, bw::test::loaderFor("recording", actor));
            auto pending = coordinator.rollbackPending();
            ASSERT_EQ(pending.size(), 1u);
            pending.clear();
        }
        for (const auto& c : used) {
            SCOPED_TRACE(c.name);
            struct stat st {};
            ASSERT_EQ(::lstat((dir / c.name).c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(st.st_uid, c.otherOwner ? 4242u : ::geteuid());
            EXPECT_EQ(st.st_gid, c.otherOwner ? 4343u : ::getegid());
        }
    }
}

// Journals written before the attributes were recorded still read, and a folder of unknown mode
// comes back private.
TEST(JournaledFolderRemoval, RecordsWithoutAttributesStillReadAndComeBackPrivate) {
    const fs::path dir = makeTempDir("folders");
    const fs::path file = makeTempDir("journals") / "7";
    SqliteBackend(file).insertRecord(static_cast<int>(RecordType::DirectoryDelete), (dir / "old").native(), "");
    SqliteBackend(file).insertRecord(
        static_cast<int>(RecordType::DirectoryDelete), (dir / "new").native(),
        "mode=2750 uid=" + std::to_string(::geteuid()) + " gid=" + std::to_string(::getegid()));
    for (const char* bad : {"mode=9 uid=0 gid=0", "mode=755", "mode=755 uid=0 gid=0 more", "junk"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(
            Journal::decodeRecord(SqliteBackend::Row{static_cast<int>(RecordType::DirectoryDelete), "/x", bad}),
            std::invalid_argument);
    }
    {
        Journal journal(ExistingFile{}, file);
        ASSERT_EQ(journal.records().size(), 2u);
        rollBackEachRecord(journal);
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02750u);
}

TEST(UniqueTempPath, NamesAreFreshAndCreateNothing) {
    const fs::path dir = makeTempDir();
    std::set<fs::path> seen;
    for (int i = 0; i < 50; ++i) {
        const fs::path p = uniqueTempPath(dir);
        EXPECT_EQ(p.parent_path(), dir);
        EXPECT_TRUE(looksLikeTempName(p)) << p;
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace

// An ordinary user may not make ".bwtemp" at the root of another volume; the copy of a file there
// waits beside the file, in the folder the user may write since it may remove the file.
BM_TEST_CHILD(journaledfs_user_other_volume) {
    const fs::path base = args.at(0);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
    Journal journal{"1", base / "journals"};
    JournaledFS files{journal};
    std::istringstream table(mountLine(1, "/") + mountLine(2, base / "volume"));
    files.load(table, "/");
    files.setJournalTemp(true);
    files.removeFile(base / "volume" / "sub" / "f.txt");
    const auto& moved = dynamic_cast<const FileDelete&>(*journal.records().at(0));
    if (moved.tempPath.parent_path() != base / "volume" / "sub") return 4;
    if (readFile(moved.tempPath) != "user data") return 5;
    rollBackEachRecord(journal);
    if (readFile(base / "volume" / "sub" / "f.txt") != "user data") return 6;
    return fs::exists(base / "volume" / ".bwtemp") ? 7 : 0;
}

TEST(JournaledFSAsUser, CopiesOnAnotherVolumeWaitBesideTheFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const fs::path base = makeTempDir("asuser");
    writeFile(base / "volume" / "sub" / "f.txt", "user data");
    fs::create_directories(base / "journals");
    ASSERT_EQ(bw::test::runTool({"chown", "-R", "65534:65534", base.string()}), 0);
    for (fs::path p = base; p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) ::chmod(p.c_str(), st.st_mode | 0001);
    }
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("journaledfs_user_other_volume", {base.string()})), 0);
}
