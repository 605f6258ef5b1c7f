// The rotating files run in child processes: the logging core is process-wide, and a restart
// within a session is a real second process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bmcore/logging/GlobalLogger.h"
#include "bmcore/logging/Log.h"
#include "bmcore/logging/files/ProcessLogging.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace bw::bm;
using bw::test::makeTempDir;
using bw::test::readFile;

namespace {

constexpr std::size_t kRotationSize = 0x100000 / 3;

nlohmann::json testContext() {
    return nlohmann::json{
        {"application", "4.2.6 (abc123)"},
        {"configuration",
         {{"serverorigin.default", "https://bob:hunter2@api.example.com"},
          {"application.base-folder",
           "/home/Gr\xC3\xBC\xC3\x9F"
           "e/Brindle"}}},
        {"platform",
         {{"os-name", "Linux"},
          {"network-settings",
           "Current proxy settings:\n    Proxy Server(s) :  http=alice:s3cret@proxy:3128;https=proxy:3129\n"}}}};
}

std::map<int, fs::path> logFiles(const fs::path& folder) {
    std::map<int, fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() == ".bwlog") out[std::stoi(name)] = e.path();
    }
    return out;
}

// Writes `count` records of about 1 KiB; fails when a module folder ever holds more than three
// files.
int writeRecords(const fs::path& moduleFolder, int count, const std::string& marker) {
    const std::string filler(1000, 'x');
    for (int i = 0; i < count; ++i) {
        LOG(info) << "[test] " << marker << " record " << i << " " << filler;
        if (i % 25 == 0 && logFiles(moduleFolder).size() > 3) return 10;
    }
    return 0;
}

fs::path onlySession(const fs::path& group) {
    std::vector<fs::path> sessions;
    for (const auto& e : fs::directory_iterator(group)) sessions.push_back(e.path());
    return sessions.size() == 1 ? sessions.front() : fs::path();
}

unsigned modeOfLogEntry(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

}  // namespace

// args: group folder, records
BM_TEST_CHILD(coreProgram) {
    if (!freopen("/dev/null", "w", stderr)) return 3;  // the console sink would flood the test output
    umask(0);                                          // the files must still not be writable by others
    const auto group = startLogging(args.at(0), testContext());
    // Usage records travel on their own channel and never reach the process's files.
    BmLogger roller(boost::log::keywords::channel = "jsonroller");
    BOOST_LOG_SEV(roller, bw::log::Severity::info) << "usage record that must stay out";
    const int written = writeRecords(group.path / "Tray", std::stoi(args.at(1)), "core");
    if (written != 0) return written;
    // A program started now (by whatever means) must not get the open log file.
    for (const auto& [n, file] : logFiles(group.path / "Tray"))
        if (bw::test::descriptorsInheritedTo(file) != 0) return 11;
    return 0;
}

// args: session folder, module, records, "exit" or "crash"
BM_TEST_CHILD(otherProgram) {
    if (!freopen("/dev/null", "w", stderr)) return 3;
    loggingutils::LoggingGroup session{args.at(0), 0, false};
    initializeProcessLogging(args.at(1), session);
    const int rc = writeRecords(session.path / args.at(1), std::stoi(args.at(2)), "run-" + args.at(3));
    if (args.at(3) == "crash") _exit(rc);  // no final rotation, no clean-up
    return rc;
}

TEST(FileSinkTest, CoreFilesRotateInThreeArePrivateAndEachBeginsWithTheRedactedHeader) {
    const fs::path group = makeTempDir("logs");
    ASSERT_EQ(bw::test::waitChild(bw::test::spawnChild("coreProgram", {group.string(), "1500"})), 0);
    const fs::path session = onlySession(group);
    ASSERT_FALSE(session.empty());
    const fs::path tray = session / "Tray";
    const auto files = logFiles(tray);
    ASSERT_FALSE(files.empty());
    // 1.5 MB in files of a third of a MiB: the numbering went past 003; the session's first file
    // (its start) stays beside the two newest, and the ones between went.
    ASSERT_EQ(files.size(), 3u);
    const int newest = files.rbegin()->first;
    EXPECT_GE(newest, 4);
    EXPECT_EQ(files.count(0), 1u);
    EXPECT_EQ(files.count(newest - 1), 1u);
    EXPECT_NE(readFile(files.at(0)).find("core record 0 "), std::string::npos);

    const std::string header = loggingutils::logFileHeader(testContext());
    EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 2);
    EXPECT_NE(header.find("\"https://api.example.com\""), std::string::npos) << header;
    EXPECT_NE(header.find("http=proxy:3128"), std::string::npos) << header;
    EXPECT_NE(header.find("Gr\xC3\xBC\xC3\x9F"
                          "e"),
              std::string::npos)
        << header;
    for (const auto& [n, path] : files) {
        SCOPED_TRACE(path.string());
        const std::string text = readFile(path);
        ASSERT_EQ(text.substr(0, header.size()), header);
        EXPECT_EQ(text.find("hunter2"), std::string::npos);
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
        EXPECT_EQ(text.find("usage record that must stay out"), std::string::npos);
        EXPECT_LE(fs::file_size(path), kRotationSize + header.size() + 2048);
        EXPECT_NE(text.find("core record"), std::string::npos);
        EXPECT_EQ(modeOfLogEntry(path), 0600u);
    }
    // Private whatever the umask (the program ran with none): another user may not even list them.
    EXPECT_EQ(modeOfLogEntry(tray), 0700u);
    EXPECT_EQ(modeOfLogEntry(session), 0700u);
}

TEST(FileSinkTest, OtherProgramsWriteTheirModuleFoldersOfTheCoreSession) {
    const fs::path group = makeTempDir("logs");
    ASSERT_EQ(bw::test::waitChild(bw::test::spawnChild("coreProgram", {group.string(), "5"})), 0);
    const fs::path session = onlySession(group);
    // An earlier version left the module's folder open to others to read: it is closed again.
    fs::create_directory(session / "UI");
    fs::permissions(session / "UI", fs::perms(0755), fs::perm_options::replace);
    for (const std::string module : {"UI", "Deployment"}) {
        SCOPED_TRACE(module);
        ASSERT_EQ(bw::test::waitChild(bw::test::spawnChild("otherProgram", {session.string(), module, "5", "exit"})),
                  0);
        const auto files = logFiles(session / module);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(modeOfLogEntry(session / module), 0700u);
        EXPECT_EQ(modeOfLogEntry(files.begin()->second), 0600u);
        const std::string text = readFile(files.begin()->second);
        // Only the core program's files carry the header.
        EXPECT_EQ(text.find("---"), std::string::npos);
        EXPECT_EQ(text.rfind("[", 0), 0u);
        EXPECT_NE(text.find("Initialized logging for module " + module), std::string::npos);
    }
    EXPECT_EQ(onlySession(group), session);  // no session of their own
}

TEST(FileSinkTest, RestartWithinTheSessionContinuesTheNumberingAndOverwritesNothing) {
    for (const std::string ending : {"exit", "crash"}) {
        SCOPED_TRACE(ending);
        const fs::path session = makeTempDir("session");
        const fs::path ui = session / "UI";
        // First run rotates a few times.
        ASSERT_EQ(bw::test::waitChild(bw::test::spawnChild("otherProgram", {session.string(), "UI", "900", ending})),
                  0);
        const auto first = logFiles(ui);
        ASSERT_FALSE(first.empty());
        std::map<int, std::string> before;
        for (const auto& [n, p] : first) before[n] = readFile(p);

        // A short second run adds one file after the highest and leaves the others alone.
        ASSERT_EQ(bw::test::waitChild(bw::test::spawnChild("otherProgram", {session.string(), "UI", "3", ending})), 0);
        const auto second = logFiles(ui);
        const int next = first.rbegin()->first + 1;
        ASSERT_EQ(second.count(next), 1u);
        // The earlier run's last file holds what happened just before the restart (a crash): the
        // oldest file goes first, even when both were last written within the same second.
        EXPECT_EQ(second.count(next - 1), 1u);
        EXPECT_NE(readFile(second.at(next)).find("run-" + ending + " record 2"), std::string::npos);
        for (const auto& [n, p] : second) {
            if (n == next) continue;
            EXPECT_EQ(readFile(p), before.at(n)) << p;
        }
        EXPECT_LE(second.size(), 3u);

        // A long third run rotates on from there and keeps at most three files: the session's
        // first, unchanged, and the newest.
        ASSERT_EQ(bw::test::waitChild(bw::test::spawnChild("otherProgram", {session.string(), "UI", "900", ending})),
                  0);
        const auto third = logFiles(ui);
        EXPECT_LE(third.size(), 3u);
        ASSERT_EQ(third.count(0), 1u);
        EXPECT_EQ(readFile(third.at(0)), before.at(0));
        EXPECT_GT(std::next(third.begin())->first, next);
    }
}

// args: session folder, level name, file for standard error
BM_TEST_CHILD(leveledProgram) {
    if (!freopen(args.at(2).c_str(), "w", stderr)) return 3;
    loggingutils::LoggingGroup session{args.at(0), 0, false};
    std::string warning;
    initializeProcessLogging("UI", session, {}, loggingutils::logLevelsOrDefault(args.at(1), &warning));
    if (!warning.empty()) LOG(warning) << warning;
    LOG(trace) << "[test] record at trace";
    LOG(debug) << "[test] record at debug";
    LOG(info) << "[test] record at info";
    LOG(warning) << "[test] record at warning";
    LOG(error) << "[test] record at error";
    LOG(critical) << "[test] record at critical";
    return 0;
}

TEST(FileSinkTest, TheLogLevelChoosesWhatTheTerminalAndTheFilesTake) {
    const std::vector<std::string> severities = {"trace", "debug", "info", "warning", "error", "critical"};
    struct Case {
        const char* name;
        std::size_t terminalFrom;  // index into severities; 6: nothing
        std::size_t filesFrom;
    };
    const Case cases[] = {
        {"default", 2, 0}, {"Verbose", 0, 0}, {"DEBUG", 1, 1},   {"info", 2, 2}, {"Warning", 3, 3},
        {"error", 4, 4},   {"Fatal", 5, 5},   {"disable", 6, 6}, {"loud", 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path session = makeTempDir("levels");
        const fs::path terminal = session / "terminal.txt";
        ASSERT_EQ(
            bw::test::waitChild(bw::test::spawnChild("leveledProgram", {session.string(), c.name, terminal.string()})),
            0);
        const std::string shown = readFile(terminal);
        const auto files = fs::exists(session / "UI") ? logFiles(session / "UI") : std::map<int, fs::path>{};
        const std::string written = files.empty() ? std::string() : readFile(files.begin()->second);
        for (std::size_t i = 0; i < severities.size(); ++i) {
            SCOPED_TRACE(severities[i]);
            const std::string record = "[test] record at " + severities[i];
            EXPECT_EQ(shown.find(record) != std::string::npos, i >= c.terminalFrom) << shown;
            EXPECT_EQ(written.find(record) != std::string::npos, i >= c.filesFrom) << written;
        }
        // An unknown name falls back to the default and says so.
        const bool unknown = std::string(c.name) == "loud";
        EXPECT_EQ(shown.find("Unknown log level 'loud'") != std::string::npos, unknown) << shown;
        if (c.filesFrom == 6) EXPECT_TRUE(files.empty());
    }
}

TEST(LogFileHeaderTest, CredentialsInUrlsAndProxySettingsAreRedacted) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"https://bob:hunter2@api.example.com/x", "https://api.example.com/x"},
        {"http://token@host:8080", "http://host:8080"},
        {"ftp://u:p@ss@host", "ftp://host"},
        // User information may hold '=', ',', ';', '(' and the other sub-delimiters unencoded.
        {"http://bob:s3cr=t@proxy:8080", "http://proxy:8080"},
        {"https://u:p(a)ss,w;rd!$&*+'@h/x?q=1", "https://h/x?q=1"},
        {"see http://host/a and bob:pw@proxy", "see http://host/a and proxy"},
        {"http=alice:s3cret@proxy:3128;https=proxy:3129", "http=proxy:3128;https=proxy:3129"},
        {"Proxy Server(s) :  user:pw@proxy:8080", "Proxy Server(s) :  proxy:8080"},
        {"support@brindle.example", "support@brindle.example"},
        {"mailto:support@brindle.example", "mailto:support@brindle.example"},
        {"https://host/path?mail=a@b.com", "https://host/path?mail=a@b.com"},
        {"no credentials here", "no credentials here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(loggingutils::redactCredentials(std::string(c.in)), c.out);
    }
    // Nested values and arrays are redacted too; keys stay.
    nlohmann::json value = {{"a", {{"b", {"x", "https://u:p@h"}}}}};
    loggingutils::redactCredentials(value);
    EXPECT_EQ(value.dump(), R"({"a":{"b":["x","https://h"]}})");
    // Invalid UTF-8 never stops the header.
    EXPECT_NO_THROW(loggingutils::logFileHeader(nlohmann::json{{"bad", std::string("\xFF\xFE")}}));
}
