#include "TestActors.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/transactional/Commit.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/JournaledFS.h"
#include "bmcore/transactional/Rollback.h"
#include "bmcore/transactional/Transaction.h"
#include "common/UniqueFd.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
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

namespace {

// Root's parking folder at the root of a volume every user may write, as another user (a child of
// this test with a uid of its own) would attack it.
constexpr uid_t kOtherUid = 54321;

// The exit code of `act`, run in a child that has become the other user; 100 when it could not.
int asOtherUser(const std::function<int()>& act) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
            ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
            ::_exit(100);
        ::_exit(act());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 101;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

struct ParkingAttack : JournaledFSTest {
    fs::path theirs = makeTempDir("theirs");
    bw::bm::utils::UniqueFd volumeFd;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second uid";
        ASSERT_EQ(::chown(theirs.c_str(), kOtherUid, kOtherUid), 0);
        ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
        volumeFd.reset(::open(otherVolume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(volumeFd);
    }
    void TearDown() override { setParkingCheckedHookForTests({}); }

    // What the service gives its journal for a volume of allowed folders.
    std::shared_ptr<const FileRoots> serviceRoots() const {
        return FileRoots::beneath({dir, otherVolume, otherVolume / ".bwtemp"});
    }

    void rollBackWith(std::shared_ptr<const FileRoots> roots) const {
        Rollback undo(1, nullptr, std::move(roots));
        for (auto it = journal.records().rbegin(); it != journal.records().rend(); ++it) (*it)->accept(undo);
    }

    // As the other user: the folder at `name` (on the volume) renamed to `moved`, and in its place
    // a link to their folder or a folder of theirs. 0 when it all worked.
    int swap(const std::string& name, const std::string& moved, bool link) {
        return asOtherUser([&] {
            if (::renameat(volumeFd.get(), name.c_str(), volumeFd.get(), moved.c_str()) != 0) return 1;
            if (link) return ::symlinkat(theirs.c_str(), volumeFd.get(), name.c_str()) == 0 ? 0 : 2;
            if (::mkdirat(volumeFd.get(), name.c_str(), 0700) != 0) return 3;
            return ::fchmodat(volumeFd.get(), name.c_str(), 0777, 0) == 0 ? 0 : 4;
        });
    }

    // As the other user: the parked file (by every name they can reach it under) is neither read
    // nor replaced; their own bytes at its name in their folder are all they write. 0 when every
    // attempt was refused.
    int tryToTake(const std::string& planted, const std::string& moved, const std::string& parked) {
        return asOtherUser([&] {
            for (const std::string& name : {planted + "/" + parked, moved + "/" + parked}) {
                const int fd = ::openat(volumeFd.get(), name.c_str(), O_RDONLY);
                if (fd >= 0) return 10;
            }
            const std::string mine = planted + "/" + parked;
            const int fd = ::openat(volumeFd.get(), mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0) return 0;  // their folder is gone from the name: nothing to write
            const bool wrote = ::write(fd, "their bytes", 11) == 11;
            ::close(fd);
            if (!wrote) return 11;
            const std::string over = moved + "/" + parked;
            if (::renameat(volumeFd.get(), mine.c_str(), volumeFd.get(), over.c_str()) == 0) return 12;
            return 0;
        });
    }
};

TEST_F(ParkingAttack, AFolderSwappedRightAfterItsCheckNeverReceivesRootsFile) {
    loadMounts();
    ASSERT_EQ(::chmod(otherVolume.c_str(), 0777), 0);
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link to their folder" : "a folder of theirs");
        Journal swapped{link ? "2" : "3", journals};
        JournaledFS files{swapped};
        std::istringstream table(mountLine(1, "/") + mountLine(2, otherVolume));
        files.load(table, "/");
        files.setJournalTemp(true);
        const auto roots = serviceRoots();
        files.setRoots(roots);
        writeFile(otherVolume / "plugin.so", "root's bytes");
        std::string name;
        setParkingCheckedHookForTests([&](const fs::path& folder) {
            name = folder.filename().string();
            EXPECT_EQ(swap(name, name + ".moved", link), 0);
        });
        files.removeFile(otherVolume / "plugin.so");
        setParkingCheckedHookForTests({});
        ASSERT_FALSE(name.empty());
        ASSERT_EQ(swapped.records().size(), 1u);
        const auto& record = dynamic_cast<const FileDelete&>(*swapped.records()[0]);
        const std::string parked = record.tempPath.filename().string();

        // Root's file waits in root's own folder, wherever the other user moved it.
        EXPECT_TRUE(fs::is_empty(link ? theirs : otherVolume / name));
        EXPECT_TRUE(fs::exists(otherVolume / (name + ".moved") / parked));
        if (fs::exists(otherVolume / (name + ".moved") / parked))
            EXPECT_EQ(readFile(otherVolume / (name + ".moved") / parked), "root's bytes");
        EXPECT_EQ(tryToTake(name, name + ".moved", parked), 0);

        Rollback undo(1, nullptr, roots);
        for (auto it = swapped.records().rbegin(); it != swapped.records().rend(); ++it) (*it)->accept(undo);
        EXPECT_EQ(readFile(otherVolume / "plugin.so"), "root's bytes");

        fs::remove_all(otherVolume / name);
        fs::remove_all(otherVolume / (name + ".moved"));
        fs::remove_all(theirs / parked);
    }
}

// Whoever besides root may write the volume's root (everyone, its group, or the user who owns it)
// could plant the known name first: root's copy goes to a folder of a name nobody can guess.
TEST_F(ParkingAttack, AVolumeRootAnotherUserMayWriteGetsAFolderNobodyCanGuess) {
    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
    };
    const Case cases[] = {
        {"open to everyone", 0, 0, 0777},
        {"open to its group", 0, kOtherUid, 0775},
        {"owned by the other user", kOtherUid, kOtherUid, 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chown(otherVolume.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(otherVolume.c_str(), c.mode), 0);
        ASSERT_EQ(asOtherUser([&] { return ::symlinkat(theirs.c_str(), volumeFd.get(), ".bwtemp") == 0 ? 0 : 1; }), 0);
        // A transaction of its own: the volume's root is looked at afresh.
        Journal parkedJournal{std::to_string(c.mode), journals};
        JournaledFS files{parkedJournal};
        std::istringstream table(mountLine(1, "/") + mountLine(2, otherVolume));
        files.load(table, "/");
        files.setJournalTemp(true);
        files.setRoots(serviceRoots());
        writeFile(otherVolume / "plugin.so", "root's bytes");
        ASSERT_NO_THROW(files.removeFile(otherVolume / "plugin.so"));
        ASSERT_EQ(parkedJournal.records().size(), 1u);
        const fs::path folder = dynamic_cast<const FileDelete&>(*parkedJournal.records()[0]).tempPath.parent_path();
        EXPECT_EQ(folder.parent_path(), otherVolume);
        EXPECT_NE(folder.filename(), ".bwtemp");
        EXPECT_TRUE(FileRoots::isParkingName(folder.filename().string())) << folder;
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(fs::is_empty(theirs));

        Rollback undo(1, nullptr, serviceRoots());
        parkedJournal.records()[0]->accept(undo);
        EXPECT_EQ(readFile(otherVolume / "plugin.so"), "root's bytes");
        fs::remove(otherVolume / ".bwtemp");
    }
    ASSERT_EQ(::chown(otherVolume.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(otherVolume.c_str(), 0755), 0);
}

// A later start (a new set of roots, nothing held) finds the parking folder by the journal's
// record; a link or another user's folder at its name is refused, never put back from.
TEST_F(ParkingAttack, RecoveryRefusesAParkingFolderThatIsNoLongerRoots) {
    loadMounts();
    jfs.setJournalTemp(true);
    jfs.setRoots(serviceRoots());
    writeFile(otherVolume / "plugin.so", "root's bytes");
    jfs.removeFile(otherVolume / "plugin.so");
    const auto& record = dynamic_cast<const FileDelete&>(*journal.records().at(0));
    const std::string name = record.tempPath.parent_path().filename().string();
    const std::string parked = record.tempPath.filename().string();

    // The volume's root is opened to every user only now: the folder was made while it was not.
    ASSERT_EQ(::chmod(otherVolume.c_str(), 0777), 0);
    ASSERT_EQ(swap(name, name + ".moved", true), 0);
    writeFile(theirs / parked, "their bytes");
    EXPECT_THROW(rollBackWith(serviceRoots()), std::exception);
    EXPECT_FALSE(fs::exists(otherVolume / "plugin.so"));
    EXPECT_EQ(readFile(otherVolume / (name + ".moved") / parked), "root's bytes");
}

// Root makes a folder of a random name only to park in it and never removes it: when a later start
// finds it gone from its name (renamed away by another user, a file of theirs in its place), the
// undo is refused and the journal kept, never taken as done with root's bytes left elsewhere.
TEST_F(ParkingAttack, ALaterStartRefusesWhenTheFolderTheJournalNamesIsGone) {
    ASSERT_EQ(::chmod(otherVolume.c_str(), 0777), 0);
    for (const bool plantFile : {false, true}) {
        SCOPED_TRACE(plantFile ? "a file of theirs at its name" : "renamed away");
        Journal parkedJournal{plantFile ? "file" : "gone", journals};
        JournaledFS files{parkedJournal};
        std::istringstream table(mountLine(1, "/") + mountLine(2, otherVolume));
        files.load(table, "/");
        files.setJournalTemp(true);
        files.setRoots(serviceRoots());
        writeFile(otherVolume / "plugin.so", "root's bytes");
        files.removeFile(otherVolume / "plugin.so");
        const auto& record = dynamic_cast<const FileDelete&>(*parkedJournal.records().at(0));
        const std::string name = record.tempPath.parent_path().filename().string();
        ASSERT_NE(name, ".bwtemp");
        ASSERT_EQ(asOtherUser([&] {
                      if (::renameat(volumeFd.get(), name.c_str(), volumeFd.get(), "moved") != 0) return 1;
                      if (!plantFile) return 0;
                      const int fd = ::openat(volumeFd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                      if (fd < 0) return 2;
                      ::close(fd);
                      return 0;
                  }),
                  0);

        Rollback undo(1, nullptr, serviceRoots());
        EXPECT_THROW(record.accept(undo), std::exception);
        Commit commit(1, nullptr, serviceRoots());
        EXPECT_THROW(record.accept(commit), std::exception);
        EXPECT_EQ(readFile(otherVolume / "moved" / record.tempPath.filename()), "root's bytes");

        // Put back under its name, the folder serves the undo as before.
        fs::remove(otherVolume / name);
        fs::rename(otherVolume / "moved", otherVolume / name);
        Rollback again(1, nullptr, serviceRoots());
        record.accept(again);
        EXPECT_EQ(readFile(otherVolume / "plugin.so"), "root's bytes");
    }
}

// A direct deployment of an earlier version named among its roots the fixed parking folder of the
// volume and not the volume, while it parked in a folder of a random name there: a later start
// still finishes its journal, reaching that volume's parking folders only, each checked as root's.
TEST_F(ParkingAttack, AnEarlierJournalThatNamedOnlyTheFixedParkingFolderIsFinished) {
    ASSERT_EQ(::chmod(otherVolume.c_str(), 0777), 0);
    const fs::path plugin = otherVolume / "plugin";
    // The plug-in's file parked under a journal such as an earlier version wrote: its file and
    // where the copy waits.
    const auto parkAsEarlier = [&](const std::string& journalName) {
        writeFile(plugin / "a.so", "root's bytes");
        Journal earlier{journalName, journals};
        const auto roots = FileRoots::beneath({plugin, otherVolume / ".bwtemp"});
        earlier.recordRoots(*roots);
        JournaledFS files{earlier};
        std::istringstream table(mountLine(1, "/") + mountLine(2, otherVolume));
        files.load(table, "/");
        files.setJournalTemp(true);
        files.setRoots(roots);
        files.removeFile(plugin / "a.so");
        return std::make_pair(earlier.path(), dynamic_cast<const FileDelete&>(*earlier.records().at(0)).tempPath);
    };
    for (const bool undo : {true, false}) {
        SCOPED_TRACE(undo ? "undone" : "committed");
        const auto [file, parked] = parkAsEarlier(undo ? "undo" : "commit");
        ASSERT_EQ(parked.parent_path().parent_path(), otherVolume);
        ASSERT_NE(parked.parent_path().filename(), ".bwtemp");

        Journal later(PendingFile{}, file);
        const auto roots = later.recordedRoots();
        ASSERT_TRUE(roots);
        // The rest of the volume stays outside.
        EXPECT_FALSE(roots->covers(otherVolume / "elsewhere" / "a.so"));
        EXPECT_FALSE(roots->covers(otherVolume / "a.so"));
        if (undo) {
            Rollback visitor(1, nullptr, roots);
            EXPECT_NO_THROW(undoPendingRecords(later, visitor, *roots));
            EXPECT_EQ(readFile(plugin / "a.so"), "root's bytes");
        } else {
            Commit visitor(1, nullptr, roots);
            EXPECT_NO_THROW(walkRecordsNewestFirst(later, visitor));
            EXPECT_FALSE(fs::exists(plugin / "a.so"));
        }
        EXPECT_FALSE(fs::exists(parked));
        fs::remove_all(plugin);
    }
    // A link of another user's, or a folder of theirs, at the name of such a folder is still refused.
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link to their folder" : "a folder of theirs");
        const auto [file, parked] = parkAsEarlier(link ? "linked" : "theirs");
        const std::string name = parked.parent_path().filename().string();
        ASSERT_EQ(swap(name, name + ".moved", link), 0);
        const fs::path planted = (link ? theirs : otherVolume / name) / parked.filename();
        writeFile(planted, "their bytes");
        Journal later(PendingFile{}, file);
        const auto roots = later.recordedRoots();
        ASSERT_TRUE(roots);
        Rollback visitor(1, nullptr, roots);
        EXPECT_THROW(undoPendingRecords(later, visitor, *roots), std::exception);
        EXPECT_FALSE(fs::exists(plugin / "a.so"));
        EXPECT_EQ(readFile(planted), "their bytes");
        EXPECT_EQ(readFile(otherVolume / (name + ".moved") / parked.filename()), "root's bytes");
        fs::remove_all(plugin);
        fs::remove(planted);
    }
}

}  // namespace

namespace {

// A later start knows a parking folder only from the journal's records: the name root chose on a
// volume others may write, and ".bwtemp" of a journal an earlier version left, are both reached
// from fresh roots, whose undo puts the file back and whose commit drops the copy.
TEST_F(JournaledFSTest, ALaterStartFindsTheParkingFolderTheJournalNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "root parks at a volume's root";
    loadMounts();
    jfs.setJournalTemp(true);
    const auto later = [&] { return FileRoots::beneath({dir, otherVolume}, {otherVolume}); };
    jfs.setRoots(later());
    for (const mode_t volumeMode : {0755, 0777}) {
        SCOPED_TRACE(volumeMode);
        ASSERT_EQ(::chmod(otherVolume.c_str(), volumeMode), 0);
        Journal undone{std::to_string(volumeMode) + "u", journals}, kept{std::to_string(volumeMode) + "k", journals};
        for (Journal* j : {&undone, &kept}) {
            JournaledFS files{*j};
            std::istringstream table(mountLine(1, "/") + mountLine(2, otherVolume));
            files.load(table, "/");
            files.setJournalTemp(true);
            files.setRoots(later());
            writeFile(otherVolume / (j == &undone ? "undone.so" : "kept.so"), "root's bytes");
            files.removeFile(otherVolume / (j == &undone ? "undone.so" : "kept.so"));
        }
        const auto& parked = dynamic_cast<const FileDelete&>(*undone.records().at(0)).tempPath;
        const std::string folder = parked.parent_path().filename().string();
        EXPECT_EQ(parked.parent_path().parent_path(), otherVolume);
        if (volumeMode == 0755) {
            EXPECT_EQ(folder, ".bwtemp");
        } else {
            EXPECT_EQ(folder.rfind(".bwtemp-", 0), 0u) << folder;
            EXPECT_TRUE(FileRoots::isParkingName(folder)) << folder;
        }
        struct stat st {};
        ASSERT_EQ(::lstat(parked.parent_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, 0u);

        Rollback undo(1, nullptr, later());
        for (auto it = undone.records().rbegin(); it != undone.records().rend(); ++it) (*it)->accept(undo);
        EXPECT_EQ(readFile(otherVolume / "undone.so"), "root's bytes");
        const auto& keptCopy = dynamic_cast<const FileDelete&>(*kept.records().at(0)).tempPath;
        EXPECT_EQ(keptCopy.parent_path(), parked.parent_path());
        Commit commit(1, nullptr, later());
        for (auto it = kept.records().rbegin(); it != kept.records().rend(); ++it) (*it)->accept(commit);
        EXPECT_FALSE(fs::exists(otherVolume / "kept.so"));
        EXPECT_TRUE(fs::is_empty(parked.parent_path()));
    }
}

void plantFolder(const fs::path& p, mode_t mode) {
    ASSERT_TRUE(fs::create_directory(p));
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

TEST(ParkingFolders, OnlyAFolderOfRootsOwnThatNobodyElseMayWriteIsUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a folder of another uid";
    for (const char* name : {".bwtemp", ".bwtemp-0123456789abcdef"}) EXPECT_TRUE(FileRoots::isParkingName(name));
    for (const char* name : {"bwtemp", ".bwtemp-", ".bwtemp-0123456789abcde", ".bwtemp-0123456789ABCDEF",
                             ".bwtemp-0123456789abcdef0", ".bwtemp.moved", ".bwtemp-0123456789abcdeg"})
        EXPECT_FALSE(FileRoots::isParkingName(name)) << name;

    const fs::path volume = makeTempDir("volume");
    const bw::bm::utils::UniqueFd volumeFd(::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(volumeFd);
    fs::create_directory(volume / "elsewhere");
    ::chmod((volume / "elsewhere").c_str(), 0700);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        bool make;
        int expected;
    };
    const std::vector<Case> cases{
        {"missing, made", [](const fs::path&) {}, true, 0},
        {"missing, not made", [](const fs::path&) {}, false, ENOENT},
        {"root's 0700", [](const fs::path& p) { plantFolder(p, 0700); }, false, 0},
        {"a link to root's folder", [&](const fs::path& p) { fs::create_directory_symlink(volume / "elsewhere", p); },
         true, ELOOP},
        {"a file", [](const fs::path& p) { writeFile(p, "x"); }, true, ENOTDIR},
        {"open to all", [](const fs::path& p) { plantFolder(p, 0777); }, true, EACCES},
        {"open to its group", [](const fs::path& p) { plantFolder(p, 0770); }, true, EACCES},
        {"another user's",
         [](const fs::path& p) {
             plantFolder(p, 0700);
             ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
         },
         true, EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(volume / ".bwtemp");
        c.plant(volume / ".bwtemp");
        bw::bm::utils::UniqueFd folder;
        EXPECT_EQ(FileRoots::openParkingFolder(volumeFd.get(), ".bwtemp", c.make, folder), c.expected);
        EXPECT_EQ(static_cast<bool>(folder), c.expected == 0);
        if (c.expected != 0) continue;
        struct stat st {};
        ASSERT_EQ(::fstat(folder.get(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    EXPECT_TRUE(fs::is_empty(volume / "elsewhere"));
}

}  // namespace
