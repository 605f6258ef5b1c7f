// The file-system manager over real files below the sandbox's Program Files: its result codes, its
// no-replace moves and create-new writes, the clean-up of a failed write, the size limit of
// readFile, unique names, and the refusal of anything outside its roots or reached through a link.
#include "install/FSManagerWin.h"
#include "install/FaultInjectingFSManager.h"

#include "ExecTestSupport.h"
#include "bmcore/config/StandardFolders.h"
#include "support/LogCapture.h"
#include "support/TreeSnapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

#include <sys/stat.h>

namespace {

using namespace bw::bm::install;
using bw::test::readFile;
using bw::test::writeFile;
using bw::test::install::TextStream;
namespace fs = std::filesystem;

// lstat looks at the entry itself, so a link is not followed. The mask drops the file type:
// 0100755 becomes 0755. If lstat fails, the zeroed struct gives 0 next to the recorded failure.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class FSManagerWinTest : public testing::Test {
protected:
    // Must stay the first member: members are initialised in order of declaration, and base reads
    // folders.programFiles.
    bw::test::install::ServiceFolders folders;
    fs::path base = folders.programFiles / "Product";
    FSManagerWin manager;

    // The manager does not create missing parent folders but answers NotFound, so the product
    // folder has to exist before a test starts.
    void SetUp() override { fs::create_directories(base); }
};

// A stream that fails after its first chunk.
struct FailingStream : TextStream {
    // 70000 bytes are more than one 65536-byte chunk, so a second read is needed and part of the
    // file is already written when it fails.
    FailingStream() : TextStream(std::string(70000, 'x')) {}
    std::uint64_t read(char* buffer, std::uint64_t n) override {
        // The base class moves position_ forward on each read, so it is 0 for the first call only.
        if (position_ > 0) throw std::runtime_error("source gone");
        return TextStream::read(buffer, n);
    }
};

TEST_F(FSManagerWinTest, OperationsGiveTheirResultCodesAndChangeOnlyWhatTheyMay) {
    writeFile(base / "a.txt", "a");
    writeFile(base / "b.txt", "b");
    writeFile(base / "full" / "inside.txt", "inside");
    fs::create_directories(base / "empty");
    TextStream text("new content");
    const FSPermissions plain{Owner::Root, 0644};
    fs::path unique;

    // The cases share one folder and run in this order, and later ones build on earlier ones:
    // a.txt is moved to c.txt only after the refused move has shown both files untouched, and
    // b.txt is deleted last because earlier cases still read it. A new case must not disturb what
    // the following ones expect.
    const struct {
        const char* name;
        std::function<FSResult()> call;
        FSResult expected;
        std::function<void()> check;
    } cases[] = {
        {"move onto an existing file", [&] { return manager.moveFile(base / "a.txt", base / "b.txt"); },
         FSResult::AlreadyExists,
         [&] {
             EXPECT_EQ(readFile(base / "a.txt"), "a");
             EXPECT_EQ(readFile(base / "b.txt"), "b");
         }},
        {"move to a free name", [&] { return manager.moveFile(base / "a.txt", base / "c.txt"); }, FSResult::Ok,
         [&] {
             EXPECT_FALSE(fs::exists(base / "a.txt"));
             EXPECT_EQ(readFile(base / "c.txt"), "a");
         }},
        {"write onto an existing file", [&] { return manager.writeFile(base / "b.txt", text, plain, {}); },
         FSResult::AlreadyExists, [&] { EXPECT_EQ(readFile(base / "b.txt"), "b"); }},
        {"write a new file",
         [&] {
             return manager.writeFile(base / "n.txt", text, {Owner::User, 0777}, {});
         },
         FSResult::Ok,
         [&] {
             EXPECT_EQ(readFile(base / "n.txt"), "new content");
             // The write bits of group and others are dropped: 0777 without 022 is 0755. This
             // holds for a user's file here and for root's folder further down.
             EXPECT_EQ(modeOf(base / "n.txt"), 0755u);
         }},
        {"write into a missing folder", [&] { return manager.writeFile(base / "no" / "n.txt", text, plain, {}); },
         FSResult::NotFound, [&] { EXPECT_FALSE(fs::exists(base / "no")); }},
        {"delete a missing file", [&] { return manager.deleteFile(base / "missing"); }, FSResult::NotFound, [] {}},
        {"read a missing file",
         [&] {
             // Starts with old text to show that a failed read clears the caller's string, so
             // stale content cannot be taken for the file's.
             std::string content = "stale";
             const FSResult r = manager.readFile(base / "missing", content);
             EXPECT_EQ(content, "");
             return r;
         },
         FSResult::NotFound, [] {}},
        {"remove a missing folder", [&] { return manager.removeDirectory(base / "missing"); }, FSResult::NotFound,
         [] {}},
        {"remove a folder with contents", [&] { return manager.removeDirectory(base / "full"); }, FSResult::NotEmpty,
         [&] { EXPECT_EQ(readFile(base / "full" / "inside.txt"), "inside"); }},
        {"remove an empty folder", [&] { return manager.removeDirectory(base / "empty"); }, FSResult::Ok,
         [&] { EXPECT_FALSE(fs::exists(base / "empty")); }},
        {"create an existing folder",
         [&] {
             // Asks for 0700 on a folder that has 0755. AlreadyExists must mean that its rights
             // were not changed either.
             return manager.createDirectory(base / "full", {Owner::Root, 0700});
         },
         FSResult::AlreadyExists, [&] { EXPECT_EQ(modeOf(base / "full"), 0755u); }},
        {"create a folder with open rights",
         [&] {
             return manager.createDirectory(base / "d1", {Owner::Root, 0777});
         },
         FSResult::Ok, [&] { EXPECT_EQ(modeOf(base / "d1"), 0755u); }},
        {"create a private folder",
         [&] {
             // Rights narrower than the 0755 limit are kept as asked, not widened to it.
             return manager.createDirectory(base / "d2", {Owner::User, 0700});
         },
         FSResult::Ok, [&] { EXPECT_EQ(modeOf(base / "d2"), 0700u); }},
        {"create a folder in a missing one",
         [&] {
             return manager.createDirectory(base / "no" / "d", {Owner::Root, 0755});
         },
         FSResult::NotFound, [] {}},
        {"unique name in a missing folder", [&] { return manager.moveToUniqueName(base / "no" / "x", unique); },
         FSResult::NotFound, [&] { EXPECT_TRUE(unique.empty()); }},
        {"unique name of a missing file", [&] { return manager.moveToUniqueName(base / "missing", unique); },
         FSResult::NotFound, [&] { EXPECT_TRUE(unique.empty()); }},
        {"delete a file", [&] { return manager.deleteFile(base / "b.txt"); }, FSResult::Ok,
         [&] { EXPECT_FALSE(fs::exists(base / "b.txt")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call has to come before its check, which looks at what the call left on disk.
        EXPECT_EQ(c.call(), c.expected) << fsResultName(c.expected);
        c.check();
    }
}

TEST_F(FSManagerWinTest, AWriteReportsEachChunkAndAFailedOneLeavesNoFile) {
    // 150000 bytes split into two full chunks of 65536 and a rest of 18928. The callback gets the
    // size of each chunk, not a running total.
    const std::string data = bw::test::install::patternBytes(150000, 'a');
    TextStream stream(data);
    std::vector<std::uint64_t> chunks;
    ASSERT_EQ(
        manager.writeFile(base / "big.bin", stream, {Owner::Root, 0640}, [&](std::uint64_t n) { chunks.push_back(n); }),
        FSResult::Ok);
    EXPECT_EQ(readFile(base / "big.bin"), data);
    // 0640 has no write bit for group or others, so it arrives unchanged.
    EXPECT_EQ(modeOf(base / "big.bin"), 0640u);
    EXPECT_EQ(chunks, (std::vector<std::uint64_t>{65536, 65536, 150000 - 2 * 65536}));

    // The stream's own exception passes through to the caller instead of becoming a result code,
    // but the partly written file is removed first.
    FailingStream failing;
    EXPECT_THROW(manager.writeFile(base / "torn.bin", failing, {Owner::Root, 0644}, {}), std::runtime_error);
    // symlink_status does not follow links, so this also rules out a dangling link left at that
    // name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "torn.bin")));
}

TEST_F(FSManagerWinTest, ReadsAFileOfSixteenMebibytesAndRefusesOneByteMore) {
    const std::string limit(static_cast<std::size_t>(kMaxReadFileSize), 'r');
    writeFile(base / "limit.xml", limit);
    writeFile(base / "over.xml", limit + "!");
    std::string content;
    ASSERT_EQ(manager.readFile(base / "limit.xml", content), FSResult::Ok);
    // Spells out 16 * 1024 * 1024 as a number, so a changed kMaxReadFileSize is noticed here
    // although the test data follows the constant.
    EXPECT_EQ(content.size(), 16777216u);
    EXPECT_EQ(content, limit);
    // content still holds the 16 MiB of the read before. A refused file must empty it, not leave
    // the other file's text.
    EXPECT_EQ(manager.readFile(base / "over.xml", content), FSResult::TooLarge);
    EXPECT_TRUE(content.empty());
}

TEST_F(FSManagerWinTest, UniqueNamesStayInTheFilesOwnFolderAndDiffer) {
    // Four groups of four lower-case hex digits. regex_match needs the whole name to fit, so
    // nothing of x.dll, not even its extension, may remain.
    const std::regex model("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}");
    std::set<fs::path> names;
    for (int i = 0; i < 20; ++i) {
        // The previous round moved x.dll away, so it is made anew, with the round's number as
        // content to tell the copies apart.
        writeFile(base / "sub" / "x.dll", "copy " + std::to_string(i));
        fs::path moved;
        std::vector<fs::path> announced;
        // The callback hears the new path before the file moves, which lets a caller note down the
        // destination first.
        ASSERT_EQ(manager.moveToUniqueName(base / "sub" / "x.dll", moved,
                                           [&](const fs::path& p) {
                                               // Announced before the move: the file is still in place.
                                               EXPECT_TRUE(fs::exists(base / "sub" / "x.dll"));
                                               announced.push_back(p);
                                           }),
                  FSResult::Ok);
        // Exactly one announcement, and it matches the name that was used in the end. A caller
        // that stored the announced path can find the file there.
        EXPECT_EQ(announced, std::vector<fs::path>{moved});
        EXPECT_EQ(moved.parent_path(), base / "sub");
        EXPECT_TRUE(std::regex_match(moved.filename().string(), model)) << moved;
        EXPECT_EQ(readFile(moved), "copy " + std::to_string(i));
        EXPECT_FALSE(fs::exists(base / "sub" / "x.dll"));
        names.insert(moved);
    }
    // A set drops duplicates, so 20 entries after 20 rounds mean that no name came twice.
    EXPECT_EQ(names.size(), 20u);
}

TEST_F(FSManagerWinTest, ResultCodesFollowTheErrorsOfTheSystem) {
    // Several system errors share one code. ENOTDIR counts as NotFound because a path that runs
    // through a file names nothing, a read-only file system counts as AccessDenied, and a used-up
    // quota counts as a full disk. EIO and EISDIR have no code of their own and give Failed.
    const struct {
        int error;
        FSResult result;
    } cases[] = {
        {0, FSResult::Ok},
        {ENOENT, FSResult::NotFound},
        {ENOTDIR, FSResult::NotFound},
        {EACCES, FSResult::AccessDenied},
        {EPERM, FSResult::AccessDenied},
        {EROFS, FSResult::AccessDenied},
        {EEXIST, FSResult::AlreadyExists},
        {ENOTEMPTY, FSResult::NotEmpty},
        {ENOSPC, FSResult::DiskFull},
        {EDQUOT, FSResult::DiskFull},
        {EBUSY, FSResult::Locked},
        {ETXTBSY, FSResult::Locked},
        {EIO, FSResult::Failed},
        {EISDIR, FSResult::Failed},
    };
    for (const auto& c : cases) EXPECT_EQ(FSManagerWin::fromErrno(c.error), c.result) << c.error;
}

// Root must never be led outside its folders: not by a path outside them, not by "..", not by a
// link planted inside them.
TEST_F(FSManagerWinTest, PathsOutsideTheRootsOrThroughLinksAreRefusedAndNothingOutsideChanges) {
    const fs::path outside = bw::test::makeTempDir("outside");
    writeFile(outside / "victim.txt", "precious");
    // One link to a folder and one to a file: the first tests links in the middle of a path, the
    // second a link as its last element.
    fs::create_symlink(outside, base / "escape");
    fs::create_symlink(outside / "victim.txt", base / "victim-link");
    // The system's own program, which root runs.
    const fs::path program = folders.programFiles / "Brindle Works" / "Brindle Manager" / "BWDeployment2";
    writeFile(program, "the service");
    // Taken after the set-up and before the first case, so any difference at the end comes from a
    // call that should have been refused.
    const bw::test::Tree before = bw::test::snapshot(outside);
    bw::test::LogCapture log;
    TextStream text("evil");
    std::string content;
    fs::path moved;
    fs::file_type type{};
    FSManager::FolderEntries entries;

    // Some targets do not exist, such as escape/d, yet the answer is AccessDenied and not
    // NotFound: a forbidden path outranks a missing entry. The "dot-dot" path starts inside base,
    // so comparing only its beginning would let it through. The "NUL" case builds its byte with
    // std::string(1, '\0'), since a plain "\0" literal would add nothing; system calls would stop
    // reading the path at that byte.
    const struct {
        const char* name;
        std::function<FSResult()> call;
    } cases[] = {
        {"write through a link", [&] { return manager.writeFile(base / "escape" / "new.txt", text, {}, {}); }},
        {"delete through a link", [&] { return manager.deleteFile(base / "escape" / "victim.txt"); }},
        {"read through a link", [&] { return manager.readFile(base / "escape" / "victim.txt", content); }},
        {"read a link", [&] { return manager.readFile(base / "victim-link", content); }},
        {"set aside through a link", [&] { return manager.moveToUniqueName(base / "escape" / "victim.txt", moved); }},
        {"move out through a link", [&] { return manager.moveFile(base / "escape" / "victim.txt", base / "got"); }},
        {"folder through a link", [&] { return manager.createDirectory(base / "escape" / "d", {}); }},
        {"remove through a link", [&] { return manager.removeDirectory(base / "escape" / "d"); }},
        {"write outside", [&] { return manager.writeFile(outside / "new.txt", text, {}, {}); }},
        {"delete outside", [&] { return manager.deleteFile(outside / "victim.txt"); }},
        {"move in from outside", [&] { return manager.moveFile(outside / "victim.txt", base / "got"); }},
        {"dot-dot", [&] { return manager.deleteFile(base / ".." / ".." / outside.relative_path() / "victim.txt"); }},
        {"relative path", [&] { return manager.deleteFile("victim.txt"); }},
        {"the root itself", [&] { return manager.removeDirectory(folders.programFiles); }},
        {"list through a link", [&] { return manager.listDirectory(base / "escape", entries); }},
        {"kind through a link", [&] { return manager.entryType(base / "escape" / "victim.txt", type); }},
        {"an empty element", [&] { return manager.deleteFile(base.string() + "//victim.txt"); }},
        {"a NUL", [&] { return manager.deleteFile(base.string() + std::string(1, '\0') + "/x"); }},
        {"the system's own program", [&] { return manager.writeFile(program, text, {}, {}); }},
        {"replacing it", [&] { return manager.deleteFile(program); }},
        {"its folder", [&] { return manager.createDirectory(program.parent_path().parent_path() / "Plugins", {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the log, so the "refused" found below was written by this case and not by an
        // earlier one.
        log.take();
        EXPECT_EQ(c.call(), FSResult::AccessDenied);
        EXPECT_THAT(log.take(), testing::HasSubstr("refused"));
    }
    EXPECT_EQ(bw::test::snapshot(outside), before);
    // Both move cases aim at this name. Looking without following links also finds a moved link
    // whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "got")));
    EXPECT_EQ(readFile(program), "the service");
    EXPECT_FALSE(fs::exists(program.parent_path().parent_path() / "Plugins"));
}

TEST_F(FSManagerWinTest, KindsAndListingsAreOfTheEntriesThemselves) {
    writeFile(base / "dir" / "file.txt", "x");
    fs::create_directories(base / "dir" / "sub");
    // The target is relative to the link's own folder, so the link does lead to file.txt. Its kind
    // must still be given as symlink, both alone and in the listing.
    fs::create_symlink("file.txt", base / "dir" / "link");
    fs::file_type type{};
    EXPECT_EQ(manager.entryType(base / "dir" / "link", type), FSResult::Ok);
    EXPECT_EQ(type, fs::file_type::symlink);
    EXPECT_EQ(manager.entryType(base / "dir" / "missing", type), FSResult::NotFound);
    FSManager::FolderEntries entries;
    ASSERT_EQ(manager.listDirectory(base / "dir", entries), FSResult::Ok);
    // A folder is listed in no fixed order, so the entries are sorted before they are compared.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (FSManager::FolderEntries{{"file.txt", fs::file_type::regular},
                                                 {"link", fs::file_type::symlink},
                                                 {"sub", fs::file_type::directory}}));
    // A regular file cannot be listed and gives NotFound, in line with the mapping of ENOTDIR. The
    // three entries of the listing before must be gone.
    EXPECT_EQ(manager.listDirectory(base / "dir" / "file.txt", entries), FSResult::NotFound);
    EXPECT_TRUE(entries.empty());
}

TEST_F(FSManagerWinTest, TheDeploymentFolderIsARootToo) {
    const fs::path deployment = bw::bm::defaultDeploymentFolder();
    // Created by the test because writeFile does not make missing folders.
    fs::create_directories(deployment);
    TextStream text("record");
    ASSERT_EQ(manager.writeFile(deployment / "record.xml", text, {Owner::Root, 0644}, {}), FSResult::Ok);
    EXPECT_EQ(readFile(deployment / "record.xml"), "record");
}

TEST_F(FSManagerWinTest, InjectedFaultsStrikeTheChosenCallAndChangeNothing) {
    auto faulty = std::make_shared<FaultInjectingFSManager>(std::make_shared<FSManagerWin>());
    writeFile(base / "a.txt", "a");
    writeFile(base / "b.txt", "b");
    // The path limits this fault to b.txt, so deleting a.txt passes. With a count of 0 and the
    // last field true it strikes from the first matching call on and keeps striking.
    faulty->addFault({FaultInjectingFSManager::Operation::DeleteFile, FSResult::Locked, base / "b.txt", 0, true});
    // The empty path matches any file. The count of 1 lets one write pass and false makes the
    // fault strike once: w1 succeeds, w2 fails, w3 succeeds.
    faulty->addFault({FaultInjectingFSManager::Operation::WriteFile, FSResult::DiskFull, {}, 1, false});
    TextStream text("t");
    EXPECT_EQ(faulty->deleteFile(base / "a.txt"), FSResult::Ok);
    EXPECT_EQ(faulty->deleteFile(base / "b.txt"), FSResult::Locked);
    EXPECT_EQ(faulty->deleteFile(base / "b.txt"), FSResult::Locked);
    EXPECT_EQ(faulty->writeFile(base / "w1", text, {}, {}), FSResult::Ok);
    EXPECT_EQ(faulty->writeFile(base / "w2", text, {}, {}), FSResult::DiskFull);
    EXPECT_EQ(faulty->writeFile(base / "w3", text, {}, {}), FSResult::Ok);
    // Two refused deletes and one refused write.
    EXPECT_EQ(faulty->faultsStruck(), 3u);
    // A struck call does not reach the wrapped manager, so b.txt keeps its content and w2 is not
    // created.
    EXPECT_EQ(readFile(base / "b.txt"), "b");
    EXPECT_FALSE(fs::exists(base / "w2"));
    faulty->clearFaults();
    // With the faults cleared, the same call that was refused twice goes through to the real
    // manager.
    EXPECT_EQ(faulty->deleteFile(base / "b.txt"), FSResult::Ok);
}

}  // namespace
