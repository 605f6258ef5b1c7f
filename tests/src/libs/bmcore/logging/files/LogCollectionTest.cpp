#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <sstream>

#include "bmcore/logging/files/LogCollection.h"
#include "bmcore/logging/files/ProcessLogging.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace bw::bm::loggingutils;
using bw::test::makeTempDir;
using bw::test::readFile;
using bw::test::writeFile;

namespace {

std::vector<std::string> sessionNames(const std::vector<LoggingGroup>& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g.path.filename().string());
    return out;
}

int runTar(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), "tar");
    return bw::test::runTool(args, out);
}

}  // namespace

TEST(LogCollectionTest, SessionsAreListedOldestFirstByNameTimeThenSuffixWithoutTheRunningOne) {
    const fs::path group = makeTempDir("logs");
    for (const char* name : {"2024_03_07-09_05_01-10", "2024_03_07-09_05_01-2", "2024_03_07-09_05_01",
                             "2023_12_31-23_59_59", "2024_03_07-09_05_01-1", "2025_01_01-00_00_00"})
        fs::create_directories(group / name);
    fs::create_directories(group / "notes");
    writeFile(group / "2024_03_07-09_05_01.tar.xz", "archive");
    fs::create_directory_symlink(group / "notes", group / "2022_01_01-00_00_00");

    // The running session is left out by its path even when it is not the newest.
    const auto sessions = listLoggingSessions(group, group / "2024_03_07-09_05_01-1");
    EXPECT_EQ(sessionNames(sessions),
              (std::vector<std::string>{"2023_12_31-23_59_59", "2024_03_07-09_05_01", "2024_03_07-09_05_01-2",
                                        "2024_03_07-09_05_01-10", "2025_01_01-00_00_00"}));
    for (const auto& s : sessions) EXPECT_FALSE(s.current);
    // TZ is UTC in tests.
    EXPECT_EQ(sessions[1].createdAt, 1709802301LL * 10'000'000);

    const fs::path onlyCurrent = makeTempDir("logs");
    const auto current = bw::bm::makeLoggingGroup(onlyCurrent);
    EXPECT_TRUE(listLoggingSessions(onlyCurrent, current.path).empty());
}

TEST(LogCollectionTest, OnlyRegularBwlogFilesAreCollectedAndTheRestIsReported) {
    // The collection's warnings go to this process's own log files.
    const fs::path logs = makeTempDir("ownlogs");
    const auto own = bw::bm::makeLoggingGroup(logs);
    bw::bm::initializeProcessLogging("Tray", own);

    const fs::path session = makeTempDir("session") / "2024_03_07-09_05_01";
    writeFile(session / "UI" / "000.bwlog", "ui");
    writeFile(session / "Tray" / "001.bwlog", "tray 1");
    writeFile(session / "Tray" / "000.bwlog", "tray 0");
    writeFile(session / "Tray" / "notes.txt", "notes");
    writeFile(session / "Tray" / "000.BWLOG", "wrong case");
    fs::create_directories(session / "Tray" / "sub");
    writeFile(makeTempDir("elsewhere") / "secret.bwlog", "secret");
    fs::create_symlink(fs::path(bw::test::sandbox()) / "elsewhere", session / "Tray" / "dir-link");
    fs::create_symlink(session / "Tray" / "000.bwlog", session / "Tray" / "link.bwlog");
    writeFile(session / "Other" / "readme.txt", "no logs here");
    writeFile(session / "stray.bwlog", "not in a module");

    const auto modules = collectLogfiles({session, 0, false});
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].module, "Tray");
    EXPECT_EQ(modules[0].files,
              (std::vector<fs::path>{session / "Tray" / "000.bwlog", session / "Tray" / "001.bwlog"}));
    EXPECT_EQ(modules[1].module, "UI");
    EXPECT_EQ(modules[1].files, (std::vector<fs::path>{session / "UI" / "000.bwlog"}));

    std::string ownLog;
    for (const auto& e : fs::directory_iterator(own.path / "Tray")) ownLog += readFile(e.path());
    for (const char* ignored :
         {"Tray/notes.txt", "Tray/000.BWLOG", "Tray/sub", "Tray/dir-link", "Tray/link.bwlog", "Other/readme.txt"})
        EXPECT_NE(ownLog.find("Log collection ignores entry " + (session / ignored).string() + " for module "),
                  std::string::npos)
            << ignored;
}

TEST(LogCollectionTest, ArchiveBesideTheSessionHoldsExactlyTheLogFiles) {
    // The archive holds the owner-only log files: with a permissive umask it must still be
    // private from the moment it exists, not only after a later chmod.
    ::umask(022);
    const auto ownerOnly = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
    };
    const fs::path group = makeTempDir("logs");
    const fs::path session = group / "2024_03_07-09_05_01";
    writeFile(session / "Tray" / "000.bwlog", "tray zero\n");
    writeFile(session / "Tray" / "001.bwlog", std::string(200000, 'y'));
    writeFile(session / "UI" / "000.bwlog", "ui \xE6\x97\xA5\n");
    writeFile(session / "UI" / "notes.txt", "left out");

    const fs::path archive = createLogArchive({session, 0, false});
    EXPECT_EQ(archive, group / "2024_03_07-09_05_01.tar.xz");
    EXPECT_TRUE(ownerOnly(archive));
    std::string listing;
    ASSERT_EQ(runTar({"-tJf", archive.string()}, &listing), 0);
    EXPECT_EQ(listing, "Tray/000.bwlog\nTray/001.bwlog\nUI/000.bwlog\n");
    const fs::path out = makeTempDir("x");
    ASSERT_EQ(runTar({"-xJf", archive.string(), "-C", out.string()}), 0);
    for (const char* f : {"Tray/000.bwlog", "Tray/001.bwlog", "UI/000.bwlog"})
        EXPECT_EQ(readFile(out / f), readFile(session / f)) << f;

    // Packing again replaces the archive and leaves no backup.
    writeFile(session / "Tray" / "000.bwlog", "tray zero, later\n");
    createLogArchive({session, 0, false});
    EXPECT_FALSE(fs::exists(group / "2024_03_07-09_05_01.tar.xz.bak"));
    EXPECT_TRUE(ownerOnly(archive));
    const fs::path again = makeTempDir("x");
    ASSERT_EQ(runTar({"-xJf", archive.string(), "-C", again.string()}), 0);
    EXPECT_EQ(readFile(again / "Tray/000.bwlog"), "tray zero, later\n");
}
