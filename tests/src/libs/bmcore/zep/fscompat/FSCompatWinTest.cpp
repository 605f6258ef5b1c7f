/*
 * Tests the creation of files and folders with a chosen owner and mode, on real temporary folders.
 * FSCompatWin either changes owners for real, which needs root for foreign uids, or gets a
 * RecordingChanger that notes the uid and returns a chosen error. Expected errors are provoked
 * inside failure(), which turns the exception into text and path. The disk is then read back, so
 * the tests also see what was left behind or left alone.
 */
#include "bmcore/zep/fscompat/FSCompatWin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <vector>

#include "bmcore/zep/fscompat/SystemQueries.h"
#include "support/TestSupport.h"

namespace fs = boost::filesystem;
using bw::bm::zep::FileOwner;
using bw::bm::zep::FSCompatWin;

namespace {

// Notes the uid even when the call is to fail, and changes nothing on disk. The result is an error
// number: 0 means success, and a test sets EPERM to make the changes fail.
class RecordingChanger : public FSCompatWin::OwnerChanger {
public:
    int changeOwner(int, uid_t uid) override {
        uids.push_back(uid);
        return failWith;
    }
    std::vector<uid_t> uids;
    int failWith = 0;
};

struct FsError {
    std::string what;
    fs::path path;
};

// Other exception types pass through and fail the test. If nothing is thrown, the text "no error"
// matches none of the expected messages, so the next check fails.
FsError failure(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const fs::filesystem_error& e) {
        return {e.what(), e.path1()};
    }
    return {"no error", {}};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

fs::path tempDir(const char* hint) { return fs::path(bw::test::makeTempDir(hint).string()); }

// lstat looks at the name itself, so a link reports its own owner, not its target's.
uid_t ownerUid(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
}

// The mask drops the file type but keeps the set-id and sticky bits, so 0104755 becomes 04755;
// without them the test of their removal could not fail.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// As root (CI): the real owners land on disk and read back as the platform's SID texts.
TEST(FSCompatWinTest, CreatesFilesAndFoldersWithTheOwnerAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting foreign owners needs root";
    const fs::path base = tempDir("owners");
    const fs::path userParent = base / "user-parent";
    fs::create_directory(userParent);
    ASSERT_EQ(::chown(userParent.c_str(), 23456, 23456), 0);

    FSCompatWin compat("S-1-22-1-12345");
    // With inherit the parent folder decides: base belongs to root and gives 0, user-parent gives
    // 23456. That uid is not the target user 12345, yet it reads back as FileOwner::user; only the
    // SID tells the two apart.
    struct Case {
        fs::path folder;
        FileOwner owner;
        uid_t uid;
        FileOwner readBack;
        const char* sid;
    } cases[] = {
        {base, FileOwner::root, 0, FileOwner::root, "S-1-5-32-544"},
        {base, FileOwner::user, 12345, FileOwner::user, "S-1-22-1-12345"},
        {base, FileOwner::inherit, 0, FileOwner::root, "S-1-5-32-544"},
        {userParent, FileOwner::inherit, 23456, FileOwner::user, "S-1-22-1-23456"},
        {userParent, FileOwner::root, 0, FileOwner::root, "S-1-5-32-544"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string() + " owner " + std::to_string(static_cast<int>(c.owner)));
        const fs::path file = c.folder / ("file" + std::to_string(n));
        // n moves on after each pair, as three rows share base and would collide on fixed names.
        const fs::path dir = c.folder / ("dir" + std::to_string(n++));
        {
            auto out = compat.createFile(file, c.owner);
            ASSERT_TRUE(out.is_open());
            out << "content";
        }
        compat.createDirectory(dir, c.owner);
        for (const auto& p : {file, dir}) {
            EXPECT_EQ(ownerUid(p), c.uid) << p;
            EXPECT_EQ(compat.getFileOwner(p), c.readBack) << p;
            EXPECT_EQ(compat.getFileOwnerSid(p), c.sid) << p;
        }
        EXPECT_EQ(bw::test::readFile(file.string()), "content");
    }

    // setFileOwner changes an existing file both ways.
    const fs::path file = base / "file0";
    compat.setFileOwner(file, FileOwner::user);
    EXPECT_EQ(ownerUid(file), 12345u);
    compat.setFileOwner(file, FileOwner::root);
    EXPECT_EQ(compat.getFileOwner(file), FileOwner::root);
}

// With a fake changer the uid asked for is visible without root, and failures can be injected.
TEST(FSCompatWinTest, FakeChangerSeesTheUidForEachKind) {
    const fs::path dir = tempDir("fake");
    auto fake = std::make_shared<RecordingChanger>();
    FSCompatWin compat("S-1-22-1-4242", fake);
    compat.createFile(dir / "u", FileOwner::user);
    compat.createFile(dir / "r", FileOwner::root);
    compat.createDirectory(dir / "i", FileOwner::inherit);
    compat.setFileOwner(dir / "u", FileOwner::inherit);
    // One entry per call, in order: user gives 4242 from the SID, root gives 0, and both inherit
    // calls give the owner of dir, which depends on who runs the test.
    EXPECT_EQ(fake->uids, (std::vector<uid_t>{4242, 0, ownerUid(dir), ownerUid(dir)}));
    // Under root this is S-1-22-1-0, not the S-1-5-32-544 by which a root-owned file reads back.
    EXPECT_EQ(bw::bm::zep::currentFilesystemUser(), "S-1-22-1-" + std::to_string(::geteuid()));
    EXPECT_EQ(bw::bm::zep::isLocalSystem(), ::geteuid() == 0);
}

// A failed owner change must undo the whole creation. For the old content to survive, the new file
// may take over the name only after its owner is set.
TEST(FSCompatWinTest, AFailedOwnerChangeKeepsTheFileThatWasThere) {
    const fs::path dir = tempDir("keep");
    const fs::path file = dir / "existing.txt";
    bw::test::writeFile(file.string(), "old content");
    auto fake = std::make_shared<RecordingChanger>();
    fake->failWith = EPERM;
    FSCompatWin compat("S-1-22-1-4242", fake);

    auto e = failure([&] { compat.createFile(file, FileOwner::user); });
    EXPECT_TRUE(contains(e.what, "Unable to set file owner.")) << e.what;
    EXPECT_EQ(e.path, file);
    EXPECT_EQ(bw::test::readFile(file.string()), "old content");
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"existing.txt"}) << "no temporary file is left";

    // The folder did not exist before, so the half-made one has to be removed again.
    e = failure([&] { compat.createDirectory(dir / "sub", FileOwner::root); });
    EXPECT_TRUE(contains(e.what, "Unable to set file owner.")) << e.what;
    EXPECT_FALSE(fs::exists(dir / "sub"));
}

// The constructor takes all three texts without complaint; they fail once FileOwner::user needs a
// uid. The last one is a well-formed SID, but not of the S-1-22-1 form that carries a uid.
TEST(FSCompatWinTest, BadTargetUsersFailBeforeAnythingIsMade) {
    const fs::path dir = tempDir("sids");
    struct Case {
        const char* sid;
        const char* text;
    } cases[] = {
        {"", "Target user SID is empty."},
        {"not-a-sid", "Failed to convert string SID to SID for User."},
        {"S-1-5-11", "Unable to set file owner, target owner SID is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        FSCompatWin compat(c.sid);
        auto e = failure([&] { compat.createFile(dir / "f", FileOwner::user); });
        EXPECT_TRUE(contains(e.what, c.text)) << e.what;
        EXPECT_EQ(e.path, dir / "f");
        e = failure([&] { compat.createDirectory(dir / "d", FileOwner::user); });
        EXPECT_TRUE(contains(e.what, c.text)) << e.what;
        EXPECT_TRUE(namesIn(dir).empty());
    }
}

// An existing folder is not adopted, and missing parents are not made. A file asked for at a
// folder's name must fail too and leave the folder in place.
TEST(FSCompatWinTest, ExistingFolderAndMissingParentAreRefused) {
    const fs::path dir = tempDir("exists");
    fs::create_directory(dir / "d");
    bw::test::writeFile((dir / "d" / "inside").string(), "x");
    FSCompatWin compat("S-1-22-1-4242");
    auto e = failure([&] { compat.createDirectory(dir / "d", FileOwner::root); });
    EXPECT_TRUE(contains(e.what, "Unable to create directory.")) << e.what;
    EXPECT_EQ(bw::test::readFile((dir / "d" / "inside").string()), "x");
    e = failure([&] { compat.createDirectory(dir / "missing" / "d", FileOwner::root); });
    EXPECT_TRUE(contains(e.what, "Unable to create directory.")) << e.what;
    e = failure([&] { compat.createFile(dir / "missing" / "f", FileOwner::root); });
    EXPECT_TRUE(contains(e.what, "Unable to create file.")) << e.what;
    e = failure([&] { compat.createFile(dir / "d", FileOwner::root); });
    EXPECT_TRUE(contains(e.what, "Unable to create file.")) << e.what;
    EXPECT_TRUE(fs::is_directory(dir / "d"));
}

TEST(FSCompatWinTest, PlantedLinksNeverRedirectAChange) {
    const fs::path dir = tempDir("links");
    const fs::path victim = dir / "victim";
    bw::test::writeFile(victim.string(), "secret");
    ::chmod(victim.c_str(), 0600);
    const fs::path link = dir / "planted";
    fs::create_symlink(victim, link);
    auto fake = std::make_shared<RecordingChanger>();
    FSCompatWin compat("S-1-22-1-4242", fake);

    auto e = failure([&] { compat.setFileOwner(link, FileOwner::user); });
    EXPECT_TRUE(contains(e.what, "Unable to set file owner.")) << e.what;
    // The empty list shows that the link is refused before the changer is asked.
    EXPECT_TRUE(fake->uids.empty());
    e = failure([&] { bw::bm::zep::setFileMode(link, 0777); });
    EXPECT_TRUE(contains(e.what, "Unable to set file permissions.")) << e.what;
    EXPECT_EQ(modeOf(victim), 0600u);

    // Creating a file at the link's name replaces the link, not the file it pointed to.
    { compat.createFile(link, FileOwner::user) << "new"; }
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(bw::test::readFile(link.string()), "new");
    EXPECT_EQ(bw::test::readFile(victim.string()), "secret");
}

// The stream must stay with the file it was opened on, not with the name: after the swap,
// "payload" has to arrive in moved while a keeps "intruder".
TEST(FSCompatWinTest, StreamWritesTheFileThatWasMade) {
    const fs::path dir = tempDir("stream");
    FSCompatWin compat("S-1-22-1-4242", std::make_shared<RecordingChanger>());
    auto out = compat.createFile(dir / "a", FileOwner::root);
    // Swapping the name after creation does not move the writes elsewhere.
    fs::rename(dir / "a", dir / "moved");
    bw::test::writeFile((dir / "a").string(), "intruder");
    out << "payload";
    out.close();
    EXPECT_EQ(bw::test::readFile((dir / "moved").string()), "payload");
    EXPECT_EQ(bw::test::readFile((dir / "a").string()), "intruder");
    EXPECT_TRUE(out.exceptions() & std::ios::badbit);
}

// Creation and setFileMode both keep just the nine permission bits: 04755 gives 0755 and 03775
// gives 0775. The match is exact, so the umask must not trim them either; 022 would turn 0775 into
// 0755.
TEST(FSCompatWinTest, ModesLoseSetIdAndStickyBits) {
    const fs::path dir = tempDir("modes");
    FSCompatWin compat("S-1-22-1-4242", std::make_shared<RecordingChanger>());
    compat.createFile(dir / "f", FileOwner::root, 04755);
    compat.createDirectory(dir / "d", FileOwner::root, 03775);
    EXPECT_EQ(modeOf(dir / "f"), 0755u);
    EXPECT_EQ(modeOf(dir / "d"), 0775u);
    bw::bm::zep::setFileMode(dir / "f", 06777);
    EXPECT_EQ(modeOf(dir / "f"), 0777u);
    bw::bm::zep::setFileMode(dir / "d", 01700);
    EXPECT_EQ(modeOf(dir / "d"), 0700u);
}

// Run as uid/gid 23456 in the folder named by the argument: a read-only file made there still
// comes with a stream that writes it.
BM_TEST_CHILD(readOnlyFileAsUser) {
    // The folder is entered while still root, so the user needs no access to the path above it.
    // Results 10 to 14 tell which step failed; the parent accepts only 0.
    const int dir = ::open(args.at(0).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0 || ::fchdir(dir) != 0) return 10;
    // The group goes first: once the uid is given up, the process may no longer change its gid.
    if (::setgid(23456) != 0 || ::setuid(23456) != 0) return 11;
    // As an ordinary program started by this user would be; a change of uid turns this off.
    ::prctl(PR_SET_DUMPABLE, 1);
    FSCompatWin compat("S-1-22-1-23456");
    try {
        // Mode 0444 stops even the owner from opening the finished file for writing. Root is not
        // bound by it, so only an ordinary user can show that the stream works regardless.
        auto out = compat.createFile("read-only", FileOwner::user, 0444);
        if (!out.is_open()) return 12;
        out << "written";
        out.close();
        return out.fail() ? 13 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 14;
    }
}

TEST(FSCompatWinTest, ReadOnlyModeStillGivesAWritableStream) {
    if (::geteuid() != 0) GTEST_SKIP() << "the child needs root to become another user";
    const fs::path dir = tempDir("readonly");
    ASSERT_EQ(::chown(dir.c_str(), 23456, 23456), 0);
    ASSERT_EQ(bw::test::waitChild(bw::test::spawnChild("readOnlyFileAsUser", {dir.string()})), 0);
    EXPECT_EQ(bw::test::readFile((dir / "read-only").string()), "written");
    EXPECT_EQ(modeOf(dir / "read-only"), 0444u);
    EXPECT_EQ(ownerUid(dir / "read-only"), 23456u);
}

// The temporary name must fit wherever the name itself fits.
TEST(FSCompatWinTest, TheLongestNamesCanBeCreated) {
    const fs::path dir = tempDir("long");
    FSCompatWin compat("S-1-22-1-4242", std::make_shared<RecordingChanger>());
    // 255 bytes is the usual Linux limit for one name, so a temporary name made by lengthening
    // this one would be refused. The old file also covers replacement, after which one entry must
    // remain.
    const std::string name(255, 'n');
    bw::test::writeFile((dir / name).string(), "old");
    { compat.createFile(dir / name, FileOwner::root) << "new"; }
    EXPECT_EQ(bw::test::readFile((dir / name).string()), "new");
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{name});
}
