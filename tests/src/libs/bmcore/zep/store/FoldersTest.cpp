/*
 * Checks the folder helpers on real directories below a fresh test folder: making private levels,
 * adding missing owner bits and wiping a temp folder. The wipe tests turn on a marker file in the
 * folder: a first call creates or adopts the folder and marks it, the test fills it, and a second
 * call must remove and count the content. Refusals are told apart by message text through errorOf,
 * and modes are read with modeOf. One case gives a folder to another user, so the tests need root.
 */
#include "bmcore/zep/store/Folders.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "support/TestSupport.h"

namespace zep = bw::bm::zep;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a link reports on itself and not on its target. The mask drops the file type but
// keeps the setuid, setgid and sticky bits, so a comparison with 0700 fails on a stray one of
// those too.
mode_t modeOf(const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
    return info.st_mode & 07777;
}

// Gives back a fixed text when nothing was thrown, so a search for an expected fragment then fails
// instead of passing by accident.
std::string errorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(EnsureDirectory, CreatesPrivateLevelsAndRefusesOthers) {
    const auto base = bw::test::makeTempDir("dirs");
    zep::ensureDirectory(base / "a" / "b");
    EXPECT_TRUE(fs::is_directory(base / "a" / "b"));
    EXPECT_EQ(modeOf(base / "a"), 0700u);
    EXPECT_EQ(modeOf(base / "a" / "b"), 0700u);
    zep::ensureDirectory(base / "a" / "b");  // existing: nothing happens

    bw::test::writeFile(base / "file", "x");
    EXPECT_EQ(errorOf([&] { zep::ensureDirectory(base / "file"); }),
              "Path '" + (base / "file").string() + "' is not a folder.");
    // The target is a folder the helper itself made, so only the link can be the cause of the
    // refusal.
    fs::create_directory_symlink(base / "a", base / "link");
    EXPECT_NE(errorOf([&] { zep::ensureDirectory(base / "link"); }).find("symbolic link"), std::string::npos);
}

TEST(EnsurePermissions, AddsOwnerBitsOnly) {
    const auto base = bw::test::makeTempDir("perms");
    const auto file = base / "zep.sqlite";
    bw::test::writeFile(file, "");
    ::chmod(file.c_str(), 0400);
    zep::ensurePermissions(file, fs::perms::all);
    // From 0777 asked and 0400 present, only the owner's part is added: 0400 | 0700 = 0700. Group
    // and others gain nothing.
    EXPECT_EQ(modeOf(file), 0700u);
    ::chmod(file.c_str(), 0640);
    zep::ensurePermissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(modeOf(file), 0640u);  // nothing missing, nothing taken away
}

TEST(EmptyTempFolder, RemovesContentsButNeverFollowsLinks) {
    const auto base = bw::test::makeTempDir("wipe");
    const auto temp = base / "temp";
    const auto outside = base / "outside";
    EXPECT_EQ(zep::emptyTempFolder(temp), 0u);  // created and marked
    EXPECT_EQ(modeOf(temp), 0700u);
    EXPECT_TRUE(fs::is_regular_file(temp / zep::tempFolderMarker));

    fs::create_directories(outside / "keep");
    bw::test::writeFile(outside / "keep" / "precious.txt", "mine");
    bw::test::writeFile(outside / "file.txt", "also mine");
    // Content at several depths, with one link to a folder and one to a file, so that both kinds
    // must be removed as links while their targets stay.
    fs::create_directories(temp / "x" / "y");
    bw::test::writeFile(temp / "x" / "y" / "f1", "1");
    bw::test::writeFile(temp / "x" / "f2", "2");
    bw::test::writeFile(temp / "f3", "3");
    fs::create_directory_symlink(outside, temp / "x" / "dirlink");
    fs::create_symlink(outside / "file.txt", temp / "filelink");

    // x, x/y, x/y/f1, x/f2, x/dirlink, f3, filelink
    EXPECT_EQ(zep::emptyTempFolder(temp), 7u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{zep::tempFolderMarker});
    EXPECT_EQ(bw::test::readFile(outside / "keep" / "precious.txt"), "mine");
    EXPECT_EQ(bw::test::readFile(outside / "file.txt"), "also mine");
    // The marker outlived the wipe and is not counted, so the folder is still accepted and holds
    // nothing to remove.
    EXPECT_EQ(zep::emptyTempFolder(temp), 0u);
}

TEST(EmptyTempFolder, AdoptsAnEmptyFolder) {
    const auto temp = bw::test::makeTempDir("adopt") / "temp";
    fs::create_directory(temp);
    ::chmod(temp.c_str(), 0700);
    // An unmarked folder is taken over only because it is empty; the marker it gets here is what
    // lets the later call delete "later".
    EXPECT_EQ(zep::emptyTempFolder(temp), 0u);
    EXPECT_TRUE(fs::is_regular_file(temp / zep::tempFolderMarker));
    bw::test::writeFile(temp / "later", "x");
    EXPECT_EQ(zep::emptyTempFolder(temp), 1u);
}

TEST(EmptyTempFolder, RefusedFoldersKeepEverything) {
    const auto base = bw::test::makeTempDir("refuse");
    struct Case {
        const char* what;
        std::function<fs::path()> make;
        const char* expected;
    };
    // The marker is present, so only the trait under test can cause the refusal. The mode is set
    // last with chmod because the umask would cut 0777 down at creation.
    const auto marked = [&](const std::string& name, mode_t mode) {
        const auto dir = base / name;
        fs::create_directory(dir);
        bw::test::writeFile(dir / zep::tempFolderMarker, "");
        bw::test::writeFile(dir / "content", "keep");
        ::chmod(dir.c_str(), mode);
        return dir;
    };
    const Case cases[] = {
        {"unmarked, not empty",
         [&] {
             const auto dir = base / "home-like";
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0700);
             bw::test::writeFile(dir / "content", "keep");
             return dir;
         },
         "not empty and was not made by the package store"},
        {"writable by others", [&] { return marked("shared", 0777); }, "can be written by other users"},
        {"a link to a marked folder",
         [&] {
             const auto target = marked("target", 0700);
             fs::create_directory_symlink(target, base / "link");
             return base / "link";
         },
         "symbolic link"},
        {"another user's",
         [&] {
             // Only root may give a folder away, and only root can still read its content
             // afterwards under mode 0700.
             const auto dir = marked("foreign", 0700);
             EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0) << "tests run as root";
             return dir;
         },
         "belongs to another user"},
    };
    for (const auto& c : cases) {
        const auto dir = c.make();
        const auto error = errorOf([&] { zep::emptyTempFolder(dir); });
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.what << ": " << error;
        // The message must name the path as it was passed: for the link case that is the link, not
        // its target.
        EXPECT_NE(error.find(dir.string()), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(bw::test::readFile(dir / "content"), "keep") << c.what;
    }
}

// Leaves the process one free descriptor: opening the folder works, listing it does not.
// Exit code 10: the wipe failed, 11: it reported success.
BM_TEST_CHILD(wipe_without_descriptors) {
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    std::vector<int> filler;
    // Copies stderr until the limit of 64 is reached, so that closing one copy leaves exactly one
    // free descriptor.
    for (int fd; (fd = ::dup(2)) >= 0;) filler.push_back(fd);
    if (filler.empty()) return 2;
    ::close(filler.back());
    // The closed number leaves the list, or the loop at the end would close it a second time.
    filler.pop_back();
    int result = 11;
    try {
        zep::emptyTempFolder(args.at(0));
    } catch (const std::exception&) {
        result = 10;
    }
    for (const int fd : filler) ::close(fd);
    return result;
}

TEST(EmptyTempFolder, AFolderThatCannotBeListedFails) {
    // The descriptor limit holds for a whole process, so the wipe runs in a child and this process
    // keeps its own descriptors for the checks.
    const auto temp = bw::test::makeTempDir("unlisted") / "temp";
    EXPECT_EQ(zep::emptyTempFolder(temp), 0u);  // created and marked
    bw::test::writeFile(temp / "left", "x");
    // Not "0 removed": the walk never saw the folder's entries.
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("wipe_without_descriptors", {temp.string()})), 10);
    EXPECT_EQ(bw::test::readFile(temp / "left"), "x");
}
