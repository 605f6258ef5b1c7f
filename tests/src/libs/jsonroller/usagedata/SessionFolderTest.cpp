/*
 * Checks the upload pass for usage records: the roller moves to a new session folder, folders with
 * records are packed into one .tar.xz archive, and waiting archives are posted to a loopback
 * server. Bench joins configuration, application, roller and server; a test prepares folders, runs
 * a pass and compares the logged counts, the received requests and what is left on disk. Waiting
 * and folder removal go through shared hooks that Bench clears at its end, so one Bench must be
 * gone before the next is made. Counts hold attempts first, uploads second.
 */
#include "jsonroller/usagedata/SessionFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreAppFixture.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/config/Configuration.h"
#include "common/tarxzer/ArchiveReader.h"
#include "jsonroller/JsonRoller.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
namespace sf = usagedata::sessionfolder;
using std::chrono::milliseconds;
using test::HttpAnswer;
using test::makeTempDir;
using test::readFile;
using test::writeFile;

// Sets the status alone; the outcome rows add a delay or a dropped connection where they need one.
HttpAnswer answer(int status) {
    HttpAnswer a;
    a.status = status;
    return a;
}

// Handed out by TestApp::account and expected back as the Bearer value of an upload.
constexpr const char* kToken = "test-token";
// Where the application posts its archives; the tests must route their answers to this same path.
constexpr const char* kUploadPath = "/usage/upload";

// Supplies an account, so that a pass has a token to send; the rest comes from the recording
// application.
class TestApp : public test::RecordingCoreApp {
public:
    using test::RecordingCoreApp::RecordingCoreApp;
    std::optional<Account> account() const override { return Account{kToken, "tester", "tester@example.test"}; }
};

// Uses local time, as the session names do. The fields run from year to second, so sorting names
// also sorts by time, and now + s gives the name a session would get s seconds later.
std::string sessionNameAt(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y_%m_%d-%H_%M_%S", &local);
    return buf;
}

// A session folder holding one record file.
fs::path makeSession(const fs::path& prefix, const std::string& name, const std::string& records = "[r] {} \r\n") {
    const fs::path folder = prefix / name;
    fs::create_directories(folder / "JsonRoller");
    // Same place and number as the first file the roller writes, so a planted folder looks like
    // one from an earlier run.
    writeFile(folder / "JsonRoller" / "000.bwjson", records);
    return folder;
}

// Lists whatever lies in the folder, session or not, and sorts it because directory_iterator
// promises no order. The folder must exist.
std::vector<std::string> sessionFolders(const fs::path& prefix) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(prefix)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    // The archive folder may not have been created yet, which counts as holding no files.
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Entry names and the data of the files of an archive that arrived at the server.
std::map<std::string, std::string> archiveEntries(const std::string& bytes) {
    // The reader opens a path, so the received bytes go to a file in a fresh folder first.
    const fs::path file = makeTempDir("received") / "archive.tar.xz";
    writeFile(file, bytes);
    std::map<std::string, std::string> entries;
    tarxzer::ArchiveReader reader(file);
    for (auto& entry : reader) {
        std::string name = entry.path();
        if (entry.type() == tarxzer::EntryType::directory) {
            // tar marks a folder's name with a closing "/".
            if (!name.empty() && name.back() == '/') name.pop_back();
            entries[name] = "<dir>";
        } else if (entry.type() == tarxzer::EntryType::regular) {
            entries[name] = entry.readContent();
        } else {
            // Links and other kinds get a mark of their own, so that one inside an archive spoils
            // a comparison of the whole map instead of passing unseen.
            entries[name] = "<other>";
        }
    }
    return entries;
}

// (attempts, uploaded) from the application's report.
std::optional<sf::Counts> reportedCounts(const test::LogCapture& log) {
    // The line names uploads before attempts while Counts holds attempts first, hence group 2
    // before group 1: "1 of 3 uploads successful." gives {3, 1}.
    static const std::regex report(R"(^info \[app\] (\d+) of (\d+) uploads successful\.$)");
    // Stays empty when no report was logged, which equals no expected Counts. With several reports
    // the last one is returned.
    std::optional<sf::Counts> counts;
    for (const auto& line : log.lines()) {
        std::smatch m;
        if (std::regex_match(line, m, report)) counts = sf::Counts{std::stoi(m[2]), std::stoi(m[1])};
    }
    return counts;
}

// One application with a real roller on usage.prefix, uploading to a loopback server.
struct Bench {
    // The configuration is filled before the application and the roller are made. The server is a
    // member and thus already built here, so its url can be stored.
    explicit Bench(int maxAttempts = 3, int timeoutSeconds = 5) {
        config = Configuration::createDefault();
        const fs::path dir = makeTempDir("usage");
        config->putPath("usage.prefix", dir / "jsonroller");
        config->putPath("usage.cache", dir / "usageuploader");
        config->putString("serverorigin.usage", server.url());
        config->putInteger("serverorigin.timeout-seconds", timeoutSeconds);
        config->putInteger("usage.usage-upload-max-attempts", maxAttempts);
        prefix = config->getPath("usage.prefix");
        cache = config->getPath("usage.cache");
        // The hook captures this, so it has to be taken out before the Bench goes.
        sf::setSleeper([this](milliseconds wait) {
            waits.push_back(wait);
            // The short waits, for the clock's next second while the roller avoids a name
            // collision, are the pass's own; the retry waits (whole seconds) are only counted.
            if (wait < std::chrono::seconds(1)) std::this_thread::sleep_for(wait);
        });
        app = std::make_unique<FinalCoreApp<TestApp>>(*config);
        roller = std::make_shared<JsonRoller>();
        app->setJsonRoller(roller);
        // Opens the session that current names. A pass that moves the roller on does not update
        // this member, so tests can look for the old folder afterwards.
        current = roller->setup({prefix});
    }
    ~Bench() {
        // The application goes first, while the hooks are still in place. Then both hooks are
        // emptied, the remover too because a test may have set one, so that neither reaches into a
        // finished test.
        app.reset();
        sf::setSleeper({});
        sf::setFolderRemover({});
    }

    // An archive an earlier pass could not deliver.
    void plantWaitingArchive() const {
        fs::create_directories(cache);
        ::chmod(cache.c_str(), 0700);
        // The 2001 name sorts before the sessions of this run. The content is no real archive: the
        // tests that plant it look at its name or at the counts, not inside.
        writeFile(cache / "2001_01_01-00_00_00.tar.xz", "waiting");
    }

    // Runs one upload pass with the log captured just for its length. lastLog is replaced, so
    // logged() speaks of the latest pass, while uploads() and waits go on collecting over the
    // passes.
    std::optional<sf::Counts> pass() {
        test::LogCapture log;
        app->triggerUsageDataUpload();
        lastLog = log.lines();
        return reportedCounts(log);
    }
    bool logged(const std::string& text) const {
        return std::any_of(lastLog.begin(), lastLog.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    std::vector<test::CapturedRequest> uploads() const { return server.requests(); }

    // Declared first, so it is built before the constructor body needs its url and destroyed after
    // the other members.
    test::HttpTestServer server;
    std::shared_ptr<Configuration> config;
    fs::path prefix, cache, current;
    std::vector<milliseconds> waits;
    std::unique_ptr<TestApp> app;
    std::shared_ptr<JsonRoller> roller;
    std::vector<std::string> lastLog;
};

TEST(UsageUpload, APassPacksTheCurrentSessionAndSendsItEndToEnd) {
    Bench bench;
    bench.server.route(kUploadPath, answer(200));
    JsonRoller::log(nlohmann::json{{"header", {{"to", "tray"}}}, {"body", {{"n", 1}}}});
    JsonRoller::log(nlohmann::json{{"body", {{"text", "caf\xC3\xA9"}}}});
    // The name and the content are taken now, because the pass deletes the folder.
    const std::string session = bench.current.filename().string();
    const std::string records = readFile(bench.current / "JsonRoller" / "000.bwjson");
    ASSERT_FALSE(records.empty());

    EXPECT_EQ(bench.pass(), (sf::Counts{1, 1}));
    EXPECT_TRUE(bench.logged("info [app] 1 of 1 uploads successful."));

    const auto requests = bench.uploads();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kUploadPath);
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);
    ASSERT_EQ(requests[0].parts.size(), 1u);
    EXPECT_EQ(requests[0].parts[0].name, "file");
    EXPECT_EQ(requests[0].parts[0].fileName, session + ".tar.xz");
    // The whole map is compared: the session folder, its records folder and the one file with its
    // bytes unchanged, and nothing else.
    const std::map<std::string, std::string> expected{
        {session, "<dir>"},
        {session + "/JsonRoller", "<dir>"},
        {session + "/JsonRoller/000.bwjson", records},
    };
    EXPECT_EQ(archiveEntries(requests[0].parts[0].bytes), expected);

    // Delivered and packed: both gone; the roller writes into its new folder.
    EXPECT_EQ(filesIn(bench.cache), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(bench.current));
    const auto left = sessionFolders(bench.prefix);
    // This is the folder the roller moved to during the pass; the record logged next must land
    // there.
    ASSERT_EQ(left.size(), 1u);
    JsonRoller::log(nlohmann::json{{"n", 2}});
    EXPECT_THAT(readFile(bench.prefix / left[0] / "JsonRoller" / "000.bwjson"), testing::HasSubstr(R"({"n":2})"));
}

// Runs a first pass against prepared answers and checks counts, waits, requests and leftovers,
// then a second pass to see what is tried again.
TEST(UsageUpload, UploadOutcomes) {
    struct Row {
        const char* name;
        std::vector<HttpAnswer> answers;
        int maxAttempts = 3;
        int timeoutSeconds = 5;
        bool records = true;                  // the current session holds records
        std::vector<std::uintmax_t> waiting;  // sizes of archives left by earlier passes
        sf::Counts counts;
        std::vector<int> waitSeconds;
        int requests = -1;  // -1: not counted (a timed-out request may or may not arrive)
        int archivesLeft = 0;
        // No record is logged between the passes, so this shows the leftovers: a refused archive
        // gives {1, 0} once more, while one over the size limit is kept without an attempt and
        // gives {0, 0}.
        sf::Counts nextPass;
    };
    // The answer comes after 10 seconds, beyond the 3 seconds that its row allows.
    const auto timedOut = [] {
        HttpAnswer a = answer(200);
        a.delay = std::chrono::seconds(10);
        return a;
    }();
    // A status of 200 with 1 MiB (1 << 20 bytes) of body on a connection that is dropped. Its row
    // expects a further attempt, so the status alone does not count as delivery.
    const auto dropped = [] {
        HttpAnswer a = answer(200);
        a.generatedBytes = 1 << 20;
        a.drop = true;
        return a;
    }();
    // A 404 ends an archive's tries after one attempt; a 503, a time-out and a dropped connection
    // are retried. Three attempts at 503 bring waits of 1, 2 and 3 seconds, so one follows the
    // last attempt too. In the time-out row the waiting archive takes two attempts and the
    // session's archive one, which makes {3, 2}. With no attempts allowed the session is still
    // packed, so two archives stay. Of the two large files the one with 10,485,759 bytes goes and
    // the one a byte longer stays.
    const Row rows[] = {
        {"refused with 404", {answer(404)}, 3, 5, true, {}, {1, 0}, {}, 1, 1, {1, 0}},
        {"503 three times", {answer(503)}, 3, 5, true, {}, {3, 0}, {1, 2, 3}, 3, 1, {3, 0}},
        {"a time-out, then two archives accepted",
         {timedOut, answer(200), answer(200)},
         3,
         3,
         true,
         {1000},
         {3, 2},
         {1},
         -1,
         0,
         {0, 0}},
        {"a dropped connection retried", {dropped, answer(200)}, 3, 5, true, {}, {2, 1}, {1}, 2, 0, {0, 0}},
        {"no attempts allowed", {answer(200)}, 0, 5, true, {1000}, {0, 0}, {}, 0, 2, {0, 0}},
        // Ten MiB sent to the loopback server can take seconds on a busy machine; the time-out is
        // not what this row is about.
        {"archives at and over the size limit",
         {answer(200)},
         3,
         60,
         false,
         {10485759, 10485760},
         {1, 1},
         {},
         1,
         1,
         {0, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh Bench for each row keeps requests, waits and folders apart.
        Bench bench(row.maxAttempts, row.timeoutSeconds);
        bench.server.route(kUploadPath, row.answers);
        if (row.records) JsonRoller::log(nlohmann::json{{"row", row.name}});
        fs::create_directories(bench.cache);
        ::chmod(bench.cache.c_str(), 0700);
        // Becomes the last digit of the archive's name, which keeps the names apart and in the
        // order of the row; one digit is enough for ten archives.
        int n = 0;
        for (const auto size : row.waiting) {
            // Older than any session of this run, so they are sent first; sparse.
            const fs::path archive = bench.cache / ("2001_01_01-00_00_0" + std::to_string(n++) + ".tar.xz");
            writeFile(archive, "w");
            // Growing the one-byte file sets the exact size without writing that much data.
            fs::resize_file(archive, size);
        }

        EXPECT_EQ(bench.pass(), row.counts);
        EXPECT_TRUE(bench.logged(std::to_string(row.counts.second) + " of " + std::to_string(row.counts.first) +
                                 " uploads successful."));
        // bench.waits holds the first pass alone at this point, since the second one runs at the
        // end of the row.
        std::vector<milliseconds> waits;
        for (const int s : row.waitSeconds) waits.push_back(std::chrono::seconds(s));
        // The retry waits; a short wait while the roller steers off a collision name may come
        // before them.
        std::vector<milliseconds> retryWaits;
        for (const auto w : bench.waits)
            if (w >= std::chrono::seconds(1)) retryWaits.push_back(w);
        EXPECT_EQ(retryWaits, waits);
        const auto requests = bench.uploads();
        if (row.requests >= 0) EXPECT_EQ(static_cast<int>(requests.size()), row.requests);
        for (const auto& r : requests) {
            ASSERT_EQ(r.parts.size(), 1u);
            EXPECT_LE(r.parts[0].bytes.size(), sf::kMaxArchiveSize);
        }
        EXPECT_EQ(filesIn(bench.cache).size(), static_cast<std::size_t>(row.archivesLeft))
            << testing::PrintToString(filesIn(bench.cache));
        // Packing does not depend on the attempts allowed: the archive must wait under the name of
        // the session it was made from.
        if (row.records && row.maxAttempts == 0)
            EXPECT_TRUE(fs::exists(bench.cache / (bench.current.filename().string() + ".tar.xz")));

        // What was not delivered is tried again at the next pass.
        EXPECT_EQ(bench.pass(), row.nextPass);
    }
}

// Varies which folders hold records. In every row exactly one archive is sent, either the waiting
// one or a newly packed one, so both branches below expect a single request.
TEST(UsageUpload, WhichFoldersArePackedAndWhatTheArchiveIsNamed) {
    struct Row {
        const char* name;
        bool currentRecords;
        std::vector<std::string> others;  // suffixes of older session names that hold records
        bool waitingArchive;
        int archiveFolders;  // session folders in the sent archive of this pass; -1: none sent
    };
    const Row rows[] = {
        {"only an empty current folder", false, {}, true, -1},
        {"an earlier run's folder with the current one", true, {""}, false, 2},
        {"the latest empty while an older one holds records", false, {""}, false, 1},
        {"a collision-named folder with records", true, {"-1"}, false, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        bench.server.route(kUploadPath, answer(200));
        const std::string current = bench.current.filename().string();
        if (row.currentRecords) JsonRoller::log(nlohmann::json{{"now", true}});
        std::vector<std::string> packedNames;
        if (row.currentRecords) packedNames.push_back(current);
        for (const auto& suffix : row.others) {
            // Two hours back, so the name cannot meet the session that the Bench has just opened.
            const std::string name = sessionNameAt(std::time(nullptr) - 7200) + suffix;
            makeSession(bench.prefix, name, "[t]  {\"old\":\"" + suffix + "\"} \r\n");
            packedNames.push_back(name);
        }
        if (row.waitingArchive) {
            bench.plantWaitingArchive();
        }

        const int sent = row.archiveFolders < 0 ? 0 : 1;
        // Attempts and uploads are the same number, as the server accepts what it gets at the
        // first try.
        EXPECT_EQ(bench.pass(), (sf::Counts{sent + (row.waitingArchive ? 1 : 0), sent + (row.waitingArchive ? 1 : 0)}));
        const auto requests = bench.uploads();
        if (row.archiveFolders < 0) {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].parts.at(0).fileName, "2001_01_01-00_00_00.tar.xz");
        } else {
            ASSERT_EQ(requests.size(), 1u);
            // The archive is named after the current session even when that one is empty and not
            // packed, as in the third row.
            EXPECT_EQ(requests[0].parts.at(0).fileName, current + ".tar.xz");
            std::vector<std::string> top;
            for (const auto& [name, data] : archiveEntries(requests[0].parts.at(0).bytes)) {
                // An entry without a slash is a session folder itself. The map yields them sorted,
                // so the expected names are sorted before the comparison.
                if (name.find('/') == std::string::npos) top.push_back(name);
                if (name.find(".bwjson") != std::string::npos) EXPECT_NE(data, "");
            }
            std::sort(packedNames.begin(), packedNames.end());
            EXPECT_EQ(top, packedNames);
            EXPECT_EQ(static_cast<int>(top.size()), row.archiveFolders);
        }
        // Only the roller's folder is left: the same one while nothing was packed, else a new one.
        const auto left = sessionFolders(bench.prefix);
        ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
        EXPECT_EQ(left[0] == current, row.archiveFolders < 0);
        EXPECT_EQ(filesIn(bench.cache), std::vector<std::string>{});
    }
}

TEST(UsageUpload, WithoutASessionFolderThePassFailsAndTheRollerMovesOn) {
    Bench bench;
    bench.server.route(kUploadPath, answer(200));
    bench.plantWaitingArchive();
    // Takes the roller's own session away too, so the pass finds no folder to start from.
    fs::remove_all(bench.prefix);

    const auto counts = bench.pass();
    // The failure ends the pass before the upload, so even the waiting archive is not sent, yet a
    // report with zero counts is still logged.
    EXPECT_EQ(counts, (sf::Counts{0, 0}));
    EXPECT_TRUE(bench.logged("error Error: No session folder found"));
    EXPECT_EQ(bench.uploads().size(), 0u);
    const auto left = sessionFolders(bench.prefix);
    ASSERT_EQ(left.size(), 1u);
    // In spite of the error the roller has opened a new session under a plain name, so the next
    // record finds its place.
    EXPECT_TRUE(sf::isSessionFolderName(left[0]));
    JsonRoller::log(nlohmann::json{{"after", 1}});
    EXPECT_TRUE(fs::exists(bench.prefix / left[0] / "JsonRoller" / "000.bwjson"));
}

TEST(UsageUpload, CollisionsInARowEndTheRollOverAfterThreeWaits) {
    Bench bench;
    JsonRoller::log(nlohmann::json{{"current", 1}});
    // Session folders with records for the coming seconds: every new folder collides, however
    // the seconds turn meanwhile.
    const std::time_t now = std::time(nullptr);
    // Covers 31 seconds, from one before now to 29 after it. The roller's own folder is left alone
    // if it falls into the range.
    for (int s = -1; s < 30; ++s) {
        const std::string name = sessionNameAt(now + s);
        if (!fs::exists(bench.prefix / name)) makeSession(bench.prefix, name);
    }
    // Calls the roll-over directly, to see its error before the application turns it into a log
    // line.
    sf::UploadSettings settings;
    settings.sessionsFolder = bench.prefix;
    settings.archiveFolder = bench.cache;
    settings.roller = bench.roller;
    EXPECT_EQ(test::failureOf([&] { sf::rollOver(settings, bench.prefix); }),
              "Could not avoid naming after collisions");
    // The roll-over waits three times for another second, less than a second each time, and then
    // gives up.
    ASSERT_EQ(bench.waits.size(), 3u);
    for (const auto wait : bench.waits) EXPECT_TRUE(wait > milliseconds(0) && wait < std::chrono::seconds(1));
    // The roller stays on the last folder it made; the ones it left were removed.
    int collisionFolders = 0;
    for (const auto& name : sessionFolders(bench.prefix)) collisionFolders += sf::isCollisionFolderName(name) ? 1 : 0;
    EXPECT_EQ(collisionFolders, 1);

    // The same failure met through the application: the pass ends without an upload, although
    // there are records to pack.
    EXPECT_EQ(bench.pass(), (sf::Counts{0, 0}));
    EXPECT_TRUE(bench.logged("error Error: Could not avoid naming after collisions"));
    EXPECT_EQ(bench.uploads().size(), 0u);

    // A roller that is gone cannot be moved.
    settings.roller.reset();
    EXPECT_EQ(test::failureOf([&] { sf::rollOver(settings, bench.prefix); }), "JsonRoller is not initialized");
}

TEST(UsageUpload, APassKeepsAnEmptyCurrentSessionAndWaitsForNoFreeName) {
    Bench bench;
    bench.server.route(kUploadPath, answer(200));
    bench.plantWaitingArchive();
    // Every second from the start's on holds a session folder (without records, so nothing is
    // packed): a new folder would collide whenever it was made, however the clock turns meanwhile.
    const std::time_t now = std::time(nullptr);
    for (int s = 0; s < 30; ++s) {
        const std::string name = sessionNameAt(now + s);
        if (!fs::exists(bench.prefix / name)) fs::create_directories(bench.prefix / name / "JsonRoller");
    }

    // The one upload is the waiting archive; it is sent although no session was packed.
    EXPECT_EQ(bench.pass(), (sf::Counts{1, 1}));
    EXPECT_FALSE(bench.logged("Could not avoid naming after collisions"));
    // No roll-over was tried, so the sleeper was not called even once.
    EXPECT_EQ(bench.waits, std::vector<milliseconds>{});
    // The roller still writes into the session it started with.
    EXPECT_EQ(bench.roller->folder(), bench.current);
    // The pass has cleared the planted empty folders, but not the roller's own, which is just as
    // empty.
    EXPECT_EQ(sessionFolders(bench.prefix), std::vector<std::string>{bench.current.filename().string()});
    JsonRoller::log(nlohmann::json{{"after", 1}});
    EXPECT_TRUE(fs::exists(bench.current / "JsonRoller" / "000.bwjson"));
}

// The records of the .bwjson files of an archive that arrived at the server, one per line.
std::vector<std::string> archiveRecords(const std::string& bytes) {
    std::vector<std::string> records;
    for (const auto& [name, data] : archiveEntries(bytes)) {
        if (name.find(".bwjson") == std::string::npos) continue;
        std::istringstream lines(data);
        for (std::string line; std::getline(lines, line);) {
            // Takes the text from the first to the last brace and so drops the time in front and
            // the space and CR behind, which getline leaves: "[t]  {"earlier":1} \r" gives
            // {"earlier":1}.
            const auto open = line.find('{');
            if (open != std::string::npos) records.push_back(line.substr(open, line.rfind('}') - open + 1));
        }
    }
    return records;
}

TEST(UsageUpload, AnUndeliveredArchiveIsNotReplacedByTheNextPassesArchive) {
    Bench bench;
    // The first archive is refused and waits; the next pass sends it along with its own.
    bench.server.route(kUploadPath, std::vector<HttpAnswer>{answer(404), answer(200)});
    // The current session stays empty, so this folder is what the first pass packs.
    makeSession(bench.prefix, sessionNameAt(std::time(nullptr) - 7200), "[t]  {\"earlier\":1} \r\n");

    EXPECT_EQ(bench.pass(), (sf::Counts{1, 0}));
    JsonRoller::log(nlohmann::json{{"later", 2}});
    EXPECT_EQ(bench.pass(), (sf::Counts{2, 2}));

    const auto requests = bench.uploads();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::string> delivered;
    // Request 0 is the refused one; its archive comes again later, and counting both would list
    // its record twice.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const auto records = archiveRecords(requests[i].parts.at(0).bytes);
        delivered.insert(delivered.end(), records.begin(), records.end());
    }
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, (std::vector<std::string>{R"({"earlier":1})", R"({"later":2})"}));
    // The second archive needs a name of its own: with the same one it would have replaced the
    // waiting archive and lost its record.
    EXPECT_NE(requests[1].parts.at(0).fileName, requests[2].parts.at(0).fileName);
    EXPECT_EQ(filesIn(bench.cache), std::vector<std::string>{});
}

TEST(UsageUpload, RecordsAfterAPassFindTheirFolderWhenTheRecordsFolderWasRemoved) {
    Bench bench;
    bench.server.route(kUploadPath, answer(200));
    // Takes the records folder from under the roller while its session folder stays.
    fs::remove_all(bench.current / "JsonRoller");

    EXPECT_EQ(bench.pass(), (sf::Counts{0, 0}));
    JsonRoller::log(nlohmann::json{{"after", 1}});
    // Which session folder gets the record is left open; what counts is that exactly one file is
    // there and holds it.
    std::vector<std::string> written;
    for (const auto& name : sessionFolders(bench.prefix)) {
        const fs::path file = bench.prefix / name / "JsonRoller" / "000.bwjson";
        if (fs::exists(file)) written.push_back(readFile(file));
    }
    ASSERT_EQ(written.size(), 1u);
    EXPECT_THAT(written[0], testing::HasSubstr(R"({"after":1})"));
}

TEST(UsageUpload, PassesBackToBackWithinASecondBothSucceed) {
    Bench bench;
    bench.server.route(kUploadPath, answer(200));
    JsonRoller::log(nlohmann::json{{"pass", 0}});
    // The folders of this second and the next hold records, as passes just before this one would
    // have left them: the first pass meets a taken name however the clock turns meanwhile, and
    // the second starts at once in the second its folder was made in.
    std::vector<std::string> firstRecords{R"({"pass":0})"};
    const std::time_t now = std::time(nullptr);
    for (int s = 0; s < 2; ++s) {
        const std::string name = sessionNameAt(now + s);
        if (fs::exists(bench.prefix / name)) continue;  // the roller's own
        const std::string record = "{\"planted\":" + std::to_string(s) + "}";
        makeSession(bench.prefix, name, "[t]  " + record + " \r\n");
        firstRecords.push_back(record);
    }
    // The record logged after pass 1 is the whole content of the second archive; the one logged
    // after pass 2 stays on disk, as checked at the end.
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        EXPECT_EQ(bench.pass(), (sf::Counts{1, 1}));
        EXPECT_FALSE(bench.logged("Could not avoid naming after collisions"));
        JsonRoller::log(nlohmann::json{{"pass", pass}});
    }

    // Two archives of their own names; every record packed once, in the pass after it was written.
    const auto requests = bench.uploads();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].parts.at(0).fileName, requests[1].parts.at(0).fileName);
    std::vector<std::string> records[2];
    for (int i = 0; i < 2; ++i) {
        records[i] = archiveRecords(requests[i].parts.at(0).bytes);
        // The archive's records come out by folder name, so both sides are sorted by their text
        // before they are compared.
        std::sort(records[i].begin(), records[i].end());
    }
    std::sort(firstRecords.begin(), firstRecords.end());
    EXPECT_EQ(records[0], firstRecords);
    EXPECT_EQ(records[1], (std::vector<std::string>{R"({"pass":1})"}));
    // Only the roller's folder is left, under a plain name, with the record written after.
    const auto left = sessionFolders(bench.prefix);
    ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
    // A name ending in "-1" would fail here, so the roller must have ended on a second that was
    // free.
    EXPECT_TRUE(sf::isSessionFolderName(left[0]));
    EXPECT_THAT(readFile(bench.prefix / left[0] / "JsonRoller" / "000.bwjson"), testing::HasSubstr(R"({"pass":2})"));
}

TEST(UsageUpload, AnArchiveFolderThatIsAFileFailsThePassAndLosesNoRecord) {
    Bench bench;
    bench.server.route(kUploadPath, answer(200));
    JsonRoller::log(nlohmann::json{{"keep", "me"}});
    const fs::path first = bench.current;
    const std::string records = readFile(first / "JsonRoller" / "000.bwjson");
    // The file below takes the place where the pass wants its archive folder; the parent may not
    // exist yet.
    fs::create_directories(bench.cache.parent_path());
    writeFile(bench.cache, "not a folder");

    EXPECT_EQ(bench.pass(), (sf::Counts{0, 0}));
    EXPECT_TRUE(bench.logged("error Error: Path already exists as a file! " + bench.cache.string()));
    // The session's records are still there unchanged: a folder is not removed when packing it has
    // failed.
    EXPECT_EQ(readFile(first / "JsonRoller" / "000.bwjson"), records);
    EXPECT_EQ(bench.uploads().size(), 0u);

    // Once the way is clear the records go out with the next pass.
    fs::remove(bench.cache);
    // Goes to another folder, as the roller had moved on before the pass failed. That is why the
    // first folder is expected in the archive below with its old content.
    JsonRoller::log(nlohmann::json{{"second", 2}});
    EXPECT_EQ(bench.pass(), (sf::Counts{1, 1}));
    const auto requests = bench.uploads();
    ASSERT_EQ(requests.size(), 1u);
    const auto entries = archiveEntries(requests[0].parts.at(0).bytes);
    EXPECT_EQ(entries.at(first.filename().string() + "/JsonRoller/000.bwjson"), records);
    EXPECT_FALSE(fs::exists(first));
}

TEST(UsageUpload, APackedFolderThatCannotBeRemovedIsLeftAndTheOthersGo) {
    Bench bench;
    bench.server.route(kUploadPath, answer(200));
    JsonRoller::log(nlohmann::json{{"now", 1}});
    const fs::path earlier = makeSession(bench.prefix, sessionNameAt(std::time(nullptr) - 7200));
    // Reports one folder as busy through the error code without touching it, and removes the
    // others for real. ~Bench takes the hook out again.
    sf::setFolderRemover([&](const fs::path& folder, std::error_code& ec) {
        if (folder == earlier)
            ec = std::make_error_code(std::errc::device_or_resource_busy);
        else
            fs::remove_all(folder, ec);
    });

    // The failed removal does not change the counts, since the archive was still delivered; it is
    // reported as a warning.
    EXPECT_EQ(bench.pass(), (sf::Counts{1, 1}));
    EXPECT_TRUE(bench.logged("warning [usage] Unable to remove packed session folder " + earlier.string()));
    EXPECT_TRUE(fs::exists(earlier));
    EXPECT_FALSE(fs::exists(bench.current));
}

TEST(UsageUpload, LinksInTheUsageFoldersAreNeitherListedNorSent) {
    Bench bench;
    bench.server.route(kUploadPath, answer(200));
    const fs::path outside = makeTempDir("outside");
    writeFile(outside / "secret.xz", "secret");
    const fs::path outsideSession = makeSession(outside, "2001_01_01-00_00_00");
    fs::create_directories(bench.cache);
    ::chmod(bench.cache.c_str(), 0700);
    // Both links carry well-formed names, so being links is what has to keep them out.
    fs::create_symlink(outside / "secret.xz", bench.cache / "2001_01_01-00_00_00.tar.xz");
    fs::create_directory_symlink(outsideSession, bench.prefix / "2001_01_01-00_00_01");

    // The current session is listed, which shows that the link below is left out by itself and not
    // because the list is empty.
    EXPECT_TRUE(sf::listSessionFolders(bench.prefix).count(bench.current));
    EXPECT_FALSE(sf::listSessionFolders(bench.prefix).count(bench.prefix / "2001_01_01-00_00_01"));
    EXPECT_TRUE(sf::listArchives(bench.cache).empty());
    EXPECT_EQ(bench.pass(), (sf::Counts{0, 0}));
    EXPECT_EQ(bench.uploads().size(), 0u);
    // The targets must survive as well: clearing a usage folder must not reach through a link.
    EXPECT_EQ(readFile(outside / "secret.xz"), "secret");
    EXPECT_TRUE(fs::exists(outsideSession / "JsonRoller" / "000.bwjson"));
}

TEST(UsageUpload, NamesAndEmptySessions) {
    struct NameCase {
        const char* name;
        bool plain;
        bool collision;
    };
    // A plain name is the time alone, and a collision name adds "-1". Two digits after the dash, a
    // missing digit, text in front or an extension give neither, so the whole name has to match.
    for (const auto& c :
         {NameCase{"2024_05_01-10_20_30", true, false}, NameCase{"2024_05_01-10_20_30-1", false, true},
          NameCase{"2024_05_01-10_20_30-12", false, false}, NameCase{"2024_05_01-10_20_3", false, false},
          NameCase{"x2024_05_01-10_20_30", false, false}, NameCase{"2024_05_01-10_20_30.tar.xz", false, false}}) {
        EXPECT_EQ(sf::isSessionFolderName(c.name), c.plain) << c.name;
        EXPECT_EQ(sf::isCollisionFolderName(c.name), c.collision) << c.name;
    }
    const fs::path dir = makeTempDir("names");
    fs::create_directories(dir / "2024_05_01-10_20_30");                 // empty itself
    fs::create_directories(dir / "2024_05_01-10_20_31" / "JsonRoller");  // empty records folder
    makeSession(dir, "2024_05_01-10_20_32");
    makeSession(dir, "2024_05_01-10_20_32-1");
    makeSession(dir, "not-a-session");
    // A session counts as empty both without a records folder and with one that has no file in it.
    EXPECT_TRUE(sf::isEmptySession(dir / "2024_05_01-10_20_30"));
    EXPECT_TRUE(sf::isEmptySession(dir / "2024_05_01-10_20_31"));
    EXPECT_FALSE(sf::isEmptySession(dir / "2024_05_01-10_20_32"));
    // Three plain names and the collision one; not-a-session is passed over.
    EXPECT_EQ(sf::listSessionFolders(dir).size(), 4u);
    EXPECT_EQ(sf::listNonEmptySessionFolders(dir),
              (sf::Paths{dir / "2024_05_01-10_20_32", dir / "2024_05_01-10_20_32-1"}));
    // The filter decides what is considered: the name with "-1" sorts later but is not plain, so
    // the one before it is found.
    EXPECT_EQ(sf::findLatestSessionFolder(dir, &sf::isSessionFolderName), dir / "2024_05_01-10_20_32");
    EXPECT_EQ(test::failureOf([&] { sf::findLatestSessionFolder(dir / "missing", &sf::isSessionFolderName); }),
              "No session folder found");
    // Of the two empty sessions the first goes and the second is spared as the exception; folders
    // with records and the foreign name stay.
    EXPECT_TRUE(sf::removeEmptySessionsExcept(dir, dir / "2024_05_01-10_20_31"));
    EXPECT_EQ(sessionFolders(dir), (std::vector<std::string>{"2024_05_01-10_20_31", "2024_05_01-10_20_32",
                                                             "2024_05_01-10_20_32-1", "not-a-session"}));
    // A missing folder is met in two ways: this call returns false, while listing archives and
    // searching for the latest session throw.
    EXPECT_FALSE(sf::removeEmptySessionsExcept(dir / "missing", {}));
    EXPECT_EQ(test::failureOf([&] { sf::listArchives(dir / "missing"); }),
              "Path " + (dir / "missing").string() + " is not a directory");
}

}  // namespace
}  // namespace bw::bm
