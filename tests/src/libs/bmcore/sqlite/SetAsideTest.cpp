#include "bmcore/sqlite/SetAside.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bw::test::makeTempDir;
using bw::test::readFile;
using bw::test::writeFile;

// Every name in `folder` with its content, sorted.
std::vector<std::string> setAsideListing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string() + "=" + readFile(e.path()));
    std::sort(names.begin(), names.end());
    return names;
}

fs::path dottedCandidate(const fs::path& file, int n) {
    fs::path name = file;
    name += ".aside." + std::to_string(n);
    return name;
}

TEST(SetAside, EachSideFileAloneTakesTheName) {
    const fs::path dir = makeTempDir();
    EXPECT_FALSE(bw::bm::sqlite::databaseNameTaken(dir / "7"));
    for (const char* name : {"7", "7-wal", "7-journal", "7-shm"}) {
        SCOPED_TRACE(name);
        writeFile(dir / name, "x");
        EXPECT_TRUE(bw::bm::sqlite::databaseNameTaken(dir / "7"));
        fs::remove(dir / name);
    }
    fs::create_symlink(dir / "nowhere", dir / "7-wal");
    EXPECT_TRUE(bw::bm::sqlite::databaseNameTaken(dir / "7"));
}

// The file goes with every side file it has, to the first name that neither the file nor any side
// file of it takes; nothing there is overwritten.
TEST(SetAside, TheFileAndItsSideFilesMoveTogetherToAFreeName) {
    const fs::path dir = makeTempDir();
    writeFile(dir / "db", "main");
    writeFile(dir / "db-wal", "log");
    writeFile(dir / "db-shm", "index");
    writeFile(dir / "db.aside.0", "older");
    writeFile(dir / "db.aside.1-wal", "older log");
    const fs::path aside =
        bw::bm::sqlite::setDatabaseAside(dir / "db", [&](int n) { return dottedCandidate(dir / "db", n); });
    EXPECT_EQ(aside, dir / "db.aside.2");
    EXPECT_EQ(setAsideListing(dir),
              (std::vector<std::string>{"db.aside.0=older", "db.aside.1-wal=older log", "db.aside.2-shm=index",
                                        "db.aside.2-wal=log", "db.aside.2=main"}));
}

// A side file that cannot be moved (its new name is longer than the file system allows, while the
// others' are not) fails the whole set-aside: the side file moved before it comes back, and the
// file is never moved away from what it needs.
TEST(SetAside, AMoveThatFailsLeavesEverythingInPlace) {
    const fs::path dir = makeTempDir();
    // 242 characters: "-wal" and "-shm" fit after ".aside.0" in a name of at most 255, "-journal" does not.
    const fs::path file = dir / std::string(242, 'j');
    for (const char* suffix : {"", "-wal", "-journal", "-shm"})
        writeFile(file.string() + suffix, std::string("content") + suffix);
    const std::vector<std::string> before = setAsideListing(dir);
    try {
        bw::bm::sqlite::setDatabaseAside(file, [&](int n) { return dottedCandidate(file, n); });
        FAIL() << "set aside";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::filename_too_long));
        EXPECT_EQ(e.path1(), file.string() + "-journal");
    }
    EXPECT_EQ(setAsideListing(dir), before);
}

}  // namespace

// Side files whose file is gone (moved away without them, or removed half-way) still take the name;
// they move alone, so that a new file of the name starts clean. Nothing at all is an error.
TEST(SetAside, SideFilesWithoutTheirFileMoveAlone) {
    const fs::path dir = makeTempDir();
    writeFile(dir / "db-wal", "log");
    writeFile(dir / "db-shm", "index");
    const fs::path aside =
        bw::bm::sqlite::setDatabaseAside(dir / "db", [&](int n) { return dottedCandidate(dir / "db", n); });
    EXPECT_EQ(aside, dir / "db.aside.0");
    EXPECT_EQ(setAsideListing(dir), (std::vector<std::string>{"db.aside.0-shm=index", "db.aside.0-wal=log"}));
    EXPECT_FALSE(bw::bm::sqlite::databaseNameTaken(dir / "db"));
    EXPECT_THROW(bw::bm::sqlite::setDatabaseAside(dir / "db", [&](int n) { return dottedCandidate(dir / "db", n); }),
                 fs::filesystem_error);
}
