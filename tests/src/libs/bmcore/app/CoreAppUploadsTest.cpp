// Log uploads, the usage upload switch, the open-in-browser setting and opening addresses: the
// application with a loaded account against a loopback stand-in of the web service, log sessions
// made on disk by the test, and the main loop of a test thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/thread/future.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoreAppFixture.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/UsageReporting.h"
#include "bmcore/logging/files/LoggingGroup.h"
#include "bmcore/network/Account.h"
#include "common/UniqueFd.h"
#include "jsonroller/JsonRoller.h"
#include "platform/Shell.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
using bw::test::CapturedRequest;
using bw::test::HttpAnswer;
using nlohmann::json;

// These values are the ends of later comparisons: the token comes back in the Authorization header
// and the email in the form. The password is placed in a configuration value and must not turn up
// in the text of an uploaded form.
constexpr char kUploadToken[] = "tok-upload-5e1d";
constexpr char kUploadEmail[] = "jo@example.com";
constexpr char kProxyPassword[] = "hunter2-upload";

// The tray agent's stand-in with a loaded account.
class AccountCoreApp : public bw::test::RecordingCoreApp {
public:
    using RecordingCoreApp::RecordingCoreApp;
    // Each call builds the same loaded account, so uploads and setting requests need no login step
    // first, and the bearer token in a captured request can be compared with a constant.
    std::optional<Account> account() const override { return Account{kUploadToken, "jo", kUploadEmail}; }
};

// A loopback address that nothing listens on: a port bound, read back and closed again.
std::string refusingLoopbackUrl() {
    // The zeroed address leaves the port at 0, which makes the system pick a free one. Since
    // listen() is never called and the descriptor closes when the function returns, a later
    // connection to the returned address is refused at once instead of waiting for a timeout.
    utils::UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    // Before this call the structure still holds port 0; getsockname overwrites it with the port
    // really assigned. The port is in network byte order, so it passes through ntohs before it
    // becomes text.
    EXPECT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &length), 0);
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Every file below `folder` by its relative path, with its bytes.
std::map<std::string, std::string> uploadTreeOf(const fs::path& folder) {
    // A map sorted by path makes two trees comparable with ==, whatever order the directory
    // iterator returns. Folders themselves are skipped, so an empty folder leaves no entry.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = test::readFile(entry.path());
    return files;
}

// What a session looked like when it was made, kept in memory so that an unpacked archive, or the
// folder after a failed upload, can be compared with it byte for byte.
struct MadeLogSession {
    std::string name;
    fs::path path;
    std::map<std::string, std::string> files;  // "<module>/<file>" -> bytes
};

// A session folder with a log file in two module folders; `bytes` makes the files that large.
MadeLogSession makeLogSession(const fs::path& group, const std::string& name, std::size_t bytes = 0) {
    MadeLogSession session{name, group / name, {}};
    for (const char* module : {"Tray", "UI"}) {
        // The text names both session and module, so files swapped between sessions or folders no
        // longer match. The bytes 01 and ff are not plain text, which shows up any conversion on
        // the way through the archive and the form.
        std::string content = std::string("session ") + name + " module " + module + "\n\x01\xff line two\n";
        // Appends numbers until the file has at least `bytes` bytes; with 0 the loop does not run,
        // because the content is already longer. The numbers go 0, 7919, 15838 and so on, and wrap
        // at 104729 (i = 14 gives 110866 - 104729 = 6137), so the sequence is long before it
        // repeats and does not compress to almost nothing.
        for (std::size_t i = 0; content.size() < bytes; ++i) content += std::to_string(i * 7919 % 104729) + ' ';
        const std::string file = std::string(module) + "/" + module + "-0.bwlog";
        test::writeFile(session.path / file, content);
        // The key, such as "Tray/Tray-0.bwlog", is relative to the session folder, the same form
        // uploadTreeOf produces. An archive matches only if the module folders are at its top
        // level, without the session folder around them.
        session.files[file] = content;
    }
    return session;
}

// Keeps the order and any duplicates, so comparing with kFormParts checks the sequence of the
// parts as well as their presence.
std::vector<std::string> uploadPartNames(const CapturedRequest& request) {
    std::vector<std::string> names;
    for (const auto& part : request.parts) names.push_back(part.name);
    return names;
}

// Returns the first part with that name. A missing part gives a marker text rather than an empty
// string, so a test that expects an empty comment still fails when the comment part is absent.
std::string uploadPart(const CapturedRequest& request, const std::string& name) {
    for (const auto& part : request.parts)
        if (part.name == name) return part.bytes;
    return "<missing part " + name + ">";
}

// The files of the form's archive, unpacked by the system's tar.
std::map<std::string, std::string> unpackUploadedArchive(const CapturedRequest& request) {
    const fs::path folder = test::makeTempDir("unpacked");
    const fs::path archive = folder / "upload.tar.xz";
    test::writeFile(archive, uploadPart(request, "file"));
    // The archive is written beside this folder, not into it; otherwise the archive itself would
    // be listed among the unpacked files and the comparison with the session would fail.
    const fs::path into = folder / "files";
    fs::create_directories(into);
    EXPECT_EQ(test::runTool({"tar", "-xJf", archive.string(), "-C", into.string()}), 0);
    return uploadTreeOf(into);
}

// Looks at the direct children of the group folder, without descending into the sessions. Tests
// use it after an upload to see that no archive stayed behind, whether the upload succeeded or
// not.
std::vector<fs::path> archivesIn(const fs::path& group) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(group))
        if (entry.path().string().ends_with(".tar.xz")) found.push_back(entry.path());
    return found;
}

// Counts lines that contain the text, not occurrences within a line. Tests that run several cases
// take the count before and after the call and compare the difference, so records of earlier cases
// do not matter.
std::size_t recordsWith(const bw::test::LogCapture& log, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// The order matters twice: the whole list is compared with ==, and the archive's file name is read
// from part 0.
const std::vector<std::string> kFormParts = {"file", "email", "created_at", "comment", "action", "log_type", "log"};

// The three earlier sessions, named in local time (TZ "EST5", five hours behind UTC, no DST),
// and their times in UTC.
const std::vector<std::pair<std::string, std::string>> kEarlierSessions = {
    {"2026_03_05-08_00_00", "2026-03-05 13:00:00"},
    {"2026_03_06-23_30_15", "2026-03-07 04:30:15"},
    {"2026_03_07-09_05_01", "2026-03-07 14:05:01"},
};
// The ticks are steps of 100 ns since 1970: divided by 10,000,000 they give 1772964000 seconds,
// which is the UTC time beside the value.
constexpr std::int64_t kCurrentTicks = 17729640000000000;  // 2026-03-08 10:00:00 UTC
// The folder of the current session is named 2026_03_08-10_00_00. Read as local time under EST5
// that name would mean 15:00:00 UTC, so expecting 10:00:00 here proves that the current session's
// time is taken from its ticks and not from its name.
constexpr char kCurrentCreatedAt[] = "2026-03-08 10:00:00";

// Shared base for the tests: it owns the server, the configuration and the main loop thread, while
// the application is created by start(), which a test may call repeatedly. The server is not
// restarted with it, so captured requests add up over a whole test, and tests with several cases
// count from a `before` value.
class CoreAppUploadTest : public testing::Test {
protected:
    // The time zone has to be fixed before a session name is converted, because the expected UTC
    // times are five hours ahead of the folder names. Proxy variables inherited from the
    // environment are removed so that they cannot redirect requests meant for the loopback server.
    CoreAppUploadTest() {
        ::setenv("TZ", "EST5", 1);
        ::tzset();
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                              "ALL_PROXY", "NO_PROXY"})
            ::unsetenv(v);
        config->putInteger("serverorigin.timeout-seconds", 10);
        // The password sits inside an address under a key that does not mention a secret. The
        // check of the uploaded context therefore covers credentials embedded in a value, besides
        // those under a key of their own.
        config->putString("network.test-proxy", std::string("http://jo:") + kProxyPassword + "@proxy.invalid:8080/");
        // The default answer; a test that needs another one routes the same path again before it
        // uploads.
        server.route("/logs", HttpAnswer{.status = 200});
    }
    // The application goes first, on its own thread, while the server and configuration still
    // exist. The launcher is cleared because a test may have installed one that refers to its
    // local variables, which are gone by now.
    ~CoreAppUploadTest() override {
        stop();
        platform::setShellLauncher({});
    }

    // A fresh log group folder with the current session and `earlier` sessions before it (made
    // newest first: the order on disk must not matter), then the application.
    void start(std::size_t earlier = 0, std::size_t bytes = 0) {
        // The previous application is destroyed before its group folder in the configuration is
        // replaced. Configuration values set by a test before start() are kept, since the
        // configuration object stays the same.
        stop();
        group = test::makeTempDir("log-group");
        config->putPath("log.group-folder", group);
        sessions.clear();
        // Counts down from earlier - 1 to 0 and inserts at the front, so for 3 the sessions are
        // made in the order 2, 1, 0 but stored as 0, 1, 2. sessions[i] thus belongs to
        // kEarlierSessions[i] and back() is the latest earlier one. `earlier` must not exceed 3,
        // the size of that table.
        for (std::size_t i = earlier; i-- > 0;)
            sessions.insert(sessions.begin(), makeLogSession(group, kEarlierSessions[i].first, bytes));
        current = makeLogSession(group, "2026_03_08-10_00_00", bytes);
        const loggingutils::LoggingGroup running{current.path, kCurrentTicks, true};
        // The application is constructed on the main loop's thread, and stop() destroys it there
        // too. Later checks compare the thread of recorded calls with main.id().
        app = main.call([&] { return std::make_unique<FinalCoreApp<AccountCoreApp>>(*config, nullptr, running); });
    }
    void stop() {
        // Does nothing without an application, so start() can call it the first time and the
        // destructor can call it again.
        if (app) main.call([&] { app.reset(); });
    }
    // Returns copies in the order of arrival, which the tests for upload order and for request
    // pairs rely on.
    std::vector<CapturedRequest> requestsTo(const std::string& path) const {
        std::vector<CapturedRequest> found;
        for (auto& r : server.requests())
            if (r.path == path) found.push_back(r);
        return found;
    }
    // The form of one session, whole and in order.
    void expectForm(const CapturedRequest& form, const MadeLogSession& session, const std::string& createdAt,
                    const std::string& comment, const std::string& action, const std::string& extent) {
        SCOPED_TRACE(session.name);
        EXPECT_EQ(form.method, "POST");
        EXPECT_EQ(form.header("Authorization"), std::string("Bearer ") + kUploadToken);
        // This also covers the "log" part, but by name alone; its JSON content is examined in the
        // test of the "allpast" extent.
        EXPECT_EQ(uploadPartNames(form), kFormParts);
        // Guards the access to parts[0] below. A failed ASSERT leaves only this helper, so the
        // calling test carries on with its next form.
        ASSERT_FALSE(form.parts.empty());
        EXPECT_EQ(form.parts[0].fileName, session.name + ".tar.xz");
        // Compared whole, reported briefly: the files run to megabytes.
        const auto unpacked = unpackUploadedArchive(form);
        EXPECT_TRUE(unpacked == session.files) << unpacked.size() << " files unpacked of " << session.files.size();
        EXPECT_EQ(uploadPart(form, "email"), kUploadEmail);
        EXPECT_EQ(uploadPart(form, "created_at"), createdAt);
        EXPECT_EQ(uploadPart(form, "comment"), comment);
        EXPECT_EQ(uploadPart(form, "action"), action);
        EXPECT_EQ(uploadPart(form, "log_type"), extent);
    }

    bw::test::LogCapture log;
    bw::test::HttpTestServer server;
    // The initializer asks the server for its address, so this member has to be declared after
    // `server`.
    std::shared_ptr<Configuration> config = bw::test::coreAppConfiguration(server.url());
    bw::test::MainLoopThread main;
    fs::path group;
    std::vector<MadeLogSession> sessions;
    MadeLogSession current;
    std::unique_ptr<AccountCoreApp> app;
};

TEST_F(CoreAppUploadTest, AllPastSendsEveryEarlierSessionOldestFirstAndLeavesNoArchive) {
    start(3);
    // The call returns after the last form has been answered, which is why the requests can be
    // counted straight away. With three earlier sessions exactly three forms are expected:
    // "allpast" leaves out the running session.
    EXPECT_TRUE(app->uploadLogs("it froze", "allpast", "page"));

    const auto forms = requestsTo("/logs");
    ASSERT_EQ(forms.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        expectForm(forms[i], sessions[i], kEarlierSessions[i].second, "it froze", "page", "allpast");
    EXPECT_TRUE(archivesIn(group).empty());
    EXPECT_EQ(recordsWith(log, "info [app] Successfully posted logs from session "), 3u);

    // The uploader context, as the log header describes the installation, without credentials.
    const std::string logText = uploadPart(forms[0], "log");
    // The raw text is searched before it is parsed, so the password is found wherever it might
    // appear, in a key, a value or a nested member.
    EXPECT_EQ(logText.find(kProxyPassword), std::string::npos);
    EXPECT_EQ(logText.find(config->getString("securestore.entropy")), std::string::npos);
    const json sent = json::parse(logText);
    ASSERT_TRUE(sent.is_object());
    ASSERT_EQ(sent.size(), 1u);
    const json& context = sent.at("uploader-context");
    const std::string commit = app->getAppVersionInfo().at("commit_hash");
    EXPECT_EQ(context.at("application"), "4.2.6 (" + commit + ")");
    // Dotted configuration keys become nested objects: "serverorigin.default" is found as the
    // member "default" of "serverorigin".
    EXPECT_EQ(context.at("configuration").at("serverorigin").at("default"), server.url());
    EXPECT_EQ(context.at("configuration").at("log").at("group-folder"), group.string());
    // A secret keeps its place in the tree with the value replaced, so a reader can still see that
    // it was set.
    EXPECT_EQ(context.at("configuration").at("securestore").at("entropy"), "<redacted>");
    // A lambda cannot call itself by name, hence the std::function captured by reference. Objects
    // are descended into and every other node must be a string, so a number, a boolean, null or an
    // array fails, including a value that was stored as an integer.
    std::function<void(const json&)> everyLeafIsText = [&](const json& node) {
        for (const auto& [key, value] : node.items()) {
            if (value.is_object())
                everyLeafIsText(value);
            else
                EXPECT_TRUE(value.is_string()) << key;
        }
    };
    everyLeafIsText(context.at("configuration"));
    const json& platform = context.at("platform");
    EXPECT_EQ(platform.at("os-name"), "Linux");
    for (const char* member : {"os-version", "hardware-architecture", "network-settings"})
        EXPECT_TRUE(platform.at(member).is_string()) << member;
    // The same context as the core program's log header writes.
    json expected = BmCoreApp::uploaderContext(*config);
    EXPECT_EQ(expected.at("application"), context.at("application"));
}

TEST_F(CoreAppUploadTest, CurrentAndPreviousSendOneSessionEach) {
    const struct {
        const char* extent;
        std::size_t earlier;
        // An index into `sessions`, which runs from oldest to newest: "previous" with three
        // earlier sessions means index 2, and with one it means index 0.
        int session;  // -1: the current one
        std::string createdAt;
    } cases[] = {
        {"current", 3, -1, kCurrentCreatedAt},
        {"previous", 3, 2, kEarlierSessions[2].second},
        {"previous", 1, 0, kEarlierSessions[0].second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.extent) + " with " + std::to_string(c.earlier) + " earlier");
        start(c.earlier);
        // start() builds a new application and folder for each case, but the server keeps its
        // requests, so this is 0, 1 and 2 in the three cases.
        const std::size_t before = requestsTo("/logs").size();
        EXPECT_TRUE(app->uploadLogs("", c.extent, "page"));
        const auto forms = requestsTo("/logs");
        ASSERT_EQ(forms.size(), before + 1);
        expectForm(forms.back(), c.session < 0 ? current : sessions[c.session], c.createdAt, "", "page", c.extent);
        EXPECT_TRUE(archivesIn(group).empty());
    }
}

TEST_F(CoreAppUploadTest, FailuresStopOrSkipAsTheyShouldAndRemoveEveryArchive) {
    // The table separates two kinds of failure. An HTTP error ends the run: after 200 and 500 the
    // third session is not sent, and the call returns false. A network error is recorded for each
    // of the three sessions, and the call then throws. Having no earlier session counts as success
    // with nothing sent, and extents are case-sensitive, so "Previous" is unknown.
    const struct {
        const char* name;
        const char* extent;
        std::size_t earlier;
        std::vector<HttpAnswer> answers;
        bool refused;  // serverorigin.default at a port nothing listens on
        bool result;
        std::vector<int> sent;  // the sessions whose forms arrived, in order
        const char* record;
        std::size_t records;
        const char* error = nullptr;  // a network failure: the start of what the person reads
    } cases[] = {
        {"500 on the second of three",
         "allpast",
         3,
         {{.status = 200}, {.status = 500}, {.status = 200}},
         false,
         false,
         {0, 1},
         "error [app] Cannot post logs, http status: HTTP/1.1 500",
         1},
        {"no network",
         "allpast",
         3,
         {{.status = 200}},
         true,
         false,
         {},
         "error [app] Cannot post logs, network error: ",
         3,
         "The logs could not be sent: "},
        {"unknown extent",
         "Previous",
         3,
         {{.status = 200}},
         false,
         false,
         {},
         "error [app] Unknown log sessions extent 'Previous'",
         1},
        {"no earlier session", "previous", 0, {{.status = 200}}, false, true, {}, nullptr, 0},
        // Last: the held answer keeps the server's connection until the server stops.
        // The service takes the form and then stops answering: the upload stalls, and says so.
        {"stalled",
         "previous",
         1,
         {{.status = 200, .body = std::string(4096, 'x'), .hold = true}},
         false,
         false,
         {0},
         "error [app] Cannot post logs, network error: The transfer stalled",
         1,
         "The upload of the logs stalled (The transfer stalled: no data was received or sent for 1 s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config->putString("serverorigin.default", c.refused ? refusingLoopbackUrl() : server.url());
        // The stall limit is far below the ten seconds of serverorigin.timeout-seconds, so the
        // held answer ends as a stall, and its message names this 1 s.
        config->putString("network.stall-timeout-seconds", "1");
        server.route("/logs", c.answers);
        start(c.earlier);
        const std::size_t before = requestsTo("/logs").size();
        log.take();
        const std::size_t recordsBefore = c.record ? recordsWith(log, c.record) : 0;

        // Where a message is expected the call must throw, so `result` plays no part in those
        // cases. rfind with position 0 can match only at the start, which makes the comparison
        // with 0 a prefix test.
        if (c.error) {
            const std::string failure = bw::test::failureOf([&] { app->uploadLogs("note", c.extent, "page"); });
            EXPECT_EQ(failure.rfind(c.error, 0), 0u) << failure;
        } else
            EXPECT_EQ(app->uploadLogs("note", c.extent, "page"), c.result);

        const auto forms = requestsTo("/logs");
        ASSERT_EQ(forms.size(), before + c.sent.size());
        // The creation time is enough to tell which session a form belongs to, since each earlier
        // session has its own. In the stalled case the form did arrive, although the upload counts
        // as failed.
        for (std::size_t i = 0; i < c.sent.size(); ++i)
            EXPECT_EQ(uploadPart(forms[before + i], "created_at"), kEarlierSessions[c.sent[i]].second);
        if (c.record) EXPECT_EQ(recordsWith(log, c.record) - recordsBefore, c.records) << log.text();
        EXPECT_TRUE(archivesIn(group).empty());
        // The session folders must come through unchanged, so that a failed upload can be
        // repeated.
        for (const auto& session : sessions) EXPECT_TRUE(uploadTreeOf(session.path) == session.files) << session.name;
    }
}

TEST_F(CoreAppUploadTest, APageUploadAndAnAutomatedOneOfTheSameSessionBothArriveWhole) {
    // Large files and a slow answer keep the two uploads of the session in flight together.
    server.route("/logs", HttpAnswer{.status = 200, .delay = std::chrono::milliseconds(300)});
    server.route("/logs/automated",
                 HttpAnswer{.status = 200, .body = R"({"log_types":["current"]})", .contentType = "application/json"});
    // Each of the two files gets at least 1,048,576 bytes. Both uploads pack the same session
    // under the same archive name, so sharing one file on disk could damage or remove the archive
    // the other is still sending.
    start(0, 1 << 20);

    std::optional<bool> pageResult;
    std::thread page([&] { pageResult = app->uploadLogs("from the page", "current", "page"); });
    app->attemptAutomatedLogUpload();
    // The join must come before pageResult is read and before the requests are counted, as the
    // other thread writes the result and may still be uploading.
    page.join();

    ASSERT_TRUE(pageResult.has_value());
    EXPECT_TRUE(*pageResult);
    const auto forms = requestsTo("/logs");
    ASSERT_EQ(forms.size(), 2u);
    for (const auto& form : forms) {
        // Either upload may arrive first, so the expected comment is chosen by the form's own
        // action and not by its position.
        const bool fromPage = uploadPart(form, "action") == "page";
        expectForm(form, current, kCurrentCreatedAt, fromPage ? "from the page" : "", fromPage ? "page" : "automated",
                   "current");
    }
    // Without this check two forms with the same action would both pass the loop above.
    EXPECT_NE(uploadPart(forms[0], "action"), uploadPart(forms[1], "action"));
    for (const auto& line : log.lines()) EXPECT_NE(line.rfind("error ", 0), 0u) << line;
    EXPECT_TRUE(archivesIn(group).empty());
}

TEST_F(CoreAppUploadTest, TheAutomatedUploadFollowsTheServersAnswer) {
    // An object without "log_types" asks for nothing and causes no complaint. A member of the
    // wrong type is treated like a body that is not JSON: nothing is uploaded, and the received
    // body is written to the log.
    const struct {
        const char* name;
        HttpAnswer answer;
        std::vector<std::string> extents;  // of the forms sent, in order
        const char* record;                // null: nothing beyond the request is logged
        bool payloadIsBody;
    } cases[] = {
        {"current then previous",
         {.status = 200, .body = R"({"log_types":["current","previous"]})", .contentType = "application/json"},
         {"current", "previous"},
         nullptr,
         false},
        {"no member", {.status = 200, .body = "{}", .contentType = "application/json"}, {}, nullptr, false},
        {"not JSON",
         {.status = 200, .body = "logs please <b>", .contentType = "text/html"},
         {},
         "error '/logs/automated' endpoint didnt return valid json:",
         true},
        {"not a list of texts",
         {.status = 200, .body = R"({"log_types":"current"})", .contentType = "application/json"},
         {},
         "error '/logs/automated' endpoint didnt return valid json:",
         true},
        {"503",
         {.status = 503},
         {},
         "warning [app] Cannot check automated log upload, http status: HTTP/1.1 503",
         false},
    };
    // One application serves all the cases. With two earlier sessions the previous one is index 1,
    // made at 23:30:15 local time, so its UTC time falls on the next day, 04:30:15.
    start(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/logs/automated", c.answer);
        const std::size_t before = requestsTo("/logs").size();
        const std::size_t checksBefore = requestsTo("/logs/automated").size();
        log.take();
        const std::size_t recordsBefore = log.lines().size();
        const std::size_t namedBefore = c.record ? recordsWith(log, c.record) : 0;

        app->attemptAutomatedLogUpload();

        EXPECT_EQ(requestsTo("/logs/automated").size(), checksBefore + 1);
        const auto forms = requestsTo("/logs");
        ASSERT_EQ(forms.size(), before + c.extents.size());
        for (std::size_t i = 0; i < c.extents.size(); ++i) {
            const auto& form = forms[before + i];
            const bool isCurrent = c.extents[i] == "current";
            expectForm(form, isCurrent ? current : sessions.back(),
                       isCurrent ? std::string(kCurrentCreatedAt) : kEarlierSessions[1].second, "", "automated",
                       c.extents[i]);
        }
        const auto lines = log.lines();
        std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(recordsBefore), lines.end());
        if (c.record) {
            EXPECT_EQ(recordsWith(log, c.record) - namedBefore, 1u) << log.text();
        } else {
            // Lines that start with "error " or "warning " are ruled out here; information
            // records, such as those of successful uploads, are allowed.
            for (const auto& line : added) {
                EXPECT_EQ(line.rfind("error ", 0), std::string::npos) << line;
                EXPECT_EQ(line.rfind("warning ", 0), std::string::npos) << line;
            }
        }
        if (c.payloadIsBody) EXPECT_NE(log.take().find(c.answer.body), std::string::npos);
        EXPECT_TRUE(archivesIn(group).empty());
    }
}

TEST_F(CoreAppUploadTest, WithUsageReportingOffTheUsageUploadLeavesNoTrace) {
    start();
    auto roller = std::make_shared<JsonRoller>();
    app->setJsonRoller(roller);
    roller->setup({config->getPath("usage.prefix")});
    // An entry is logged first, so that the silence checked below cannot come from having no usage
    // data to send.
    JsonRoller::log(json{{"n", 1}});
    fs::create_directories(config->getPath("application.base-folder"));
    ASSERT_FALSE(UsageReporting::enableUsageReporting(*config, false));
    const fs::path cache = config->getPath("usage.cache");
    const bool cacheBefore = fs::exists(cache);

    log.take();
    const std::size_t recordsBefore = log.lines().size();
    main.call([&] { app->triggerUsageDataUpload(); });

    EXPECT_EQ(log.lines().size(), recordsBefore) << log.take();
    // All paths are checked, not just one for usage data: neither starting the application nor the
    // trigger may contact the server.
    EXPECT_TRUE(server.requests().empty());
    // Compared with the earlier state rather than with false, because the cache may already exist
    // for other reasons.
    EXPECT_EQ(fs::exists(cache), cacheBefore);
}

// --- Open in browser ---

constexpr char kOpenInBrowserPath[] = "/api/user/open-in-browser";

class OpenInBrowserTest : public CoreAppUploadTest {
protected:
    bool remoteValue() {
        // The future is given 30 seconds, so a getter that hangs is reported as a failed
        // expectation. If the task failed with an exception, get() throws it here.
        auto future = app->getOpenInBrowserSetting();
        EXPECT_EQ(future.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
        return future.get();
    }
    // Writes the stored text directly instead of using the setter, so it neither contacts the
    // server nor counts as an applied setting.
    void setLocal(bool value) { app->traySettings().putString("open-in-browser", value ? "1" : "0"); }
    // What the application remembers: the getter's answer while closing and the server fails.
    bool remembered() {
        // This route stays at 500 afterwards, so a caller has to set its own answer again before
        // the next request that should succeed. The closing flag, in contrast, is put back.
        server.route(kOpenInBrowserPath, HttpAnswer{.status = 500});
        app->setClosingForTest(true);
        const bool value = app->getOpenInBrowserSettingImpl();
        app->setClosingForTest(false);
        return value;
    }
};

TEST_F(OpenInBrowserTest, TheGetterAnswersTheServersValueOrTheFallback) {
    // The local value is chosen to show where the answer came from. The first two cases expect the
    // opposite of it, so the server must have decided, and a missing member reads as false. In the
    // failing cases it is true while the last value read was false, so a true answer comes from
    // the local setting.
    const struct {
        const char* name;
        HttpAnswer answer;
        bool refused;
        bool local;
        bool result;
        const char* warning;  // null: none
    } cases[] = {
        {"true",
         {.status = 200, .body = R"({"open_in_browser":true})", .contentType = "application/json"},
         false,
         false,
         true,
         nullptr},
        {"empty object", {.status = 200, .body = "{}", .contentType = "application/json"}, false, true, false, nullptr},
        {"401",
         {.status = 401},
         false,
         true,
         true,
         "warning [app] Cannot get open-in-browser setting, http status: HTTP/1.1 401"},
        {"500",
         {.status = 500},
         false,
         true,
         true,
         "warning [app] Cannot get open-in-browser setting, http status: HTTP/1.1 500"},
        {"no network",
         {.status = 200},
         true,
         true,
         true,
         "warning [app] Cannot get open-in-browser setting, network error: "},
        {"not JSON",
         {.status = 200, .body = "<html>", .contentType = "text/html"},
         false,
         true,
         true,
         "warning [app] Error parsing open-in-browser response: "},
        {"not a bool",
         {.status = 200, .body = R"({"open_in_browser":"yes"})", .contentType = "application/json"},
         false,
         true,
         true,
         "warning [app] Error parsing open-in-browser response: "},
        {"not an object",
         {.status = 200, .body = "[true]", .contentType = "application/json"},
         false,
         true,
         true,
         "warning [app] Error parsing open-in-browser response: "},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The address changes while the application is running, so these cases need it to be read
        // anew for each request.
        config->putString("serverorigin.default", c.refused ? refusingLoopbackUrl() : server.url());
        server.route(kOpenInBrowserPath, c.answer);
        setLocal(c.local);
        const std::size_t before = requestsTo(kOpenInBrowserPath).size();
        log.take();
        const std::size_t warningsBefore = c.warning ? recordsWith(log, c.warning) : 0;

        EXPECT_EQ(remoteValue(), c.result);

        const auto requests = requestsTo(kOpenInBrowserPath);
        ASSERT_EQ(requests.size(), before + (c.refused ? 0 : 1));
        if (!c.refused) {
            EXPECT_EQ(requests.back().method, "GET");
            EXPECT_EQ(requests.back().header("Authorization"), std::string("Bearer ") + kUploadToken);
        }
        if (c.warning) EXPECT_EQ(recordsWith(log, c.warning) - warningsBefore, 1u) << log.text();
        // Reading must not apply anything. The count covers the application's whole life, so 0
        // holds for all the cases so far.
        EXPECT_EQ(app->count("applyOpenInBrowserSetting:1") + app->count("applyOpenInBrowserSetting:0"), 0u);
    }

    // Read values are remembered; failures leave the remembered value alone.
    config->putString("serverorigin.default", server.url());
    server.route(kOpenInBrowserPath,
                 HttpAnswer{.status = 200, .body = R"({"open_in_browser":true})", .contentType = "application/json"});
    ASSERT_TRUE(remoteValue());
    // The local value is set against the one just read. True from remembered() can then come only
    // from the earlier answer; the second half does the same with false.
    setLocal(false);
    EXPECT_TRUE(remembered());
    server.route(kOpenInBrowserPath, HttpAnswer{.status = 200, .body = "{}", .contentType = "application/json"});
    ASSERT_FALSE(remoteValue());
    setLocal(true);
    EXPECT_FALSE(remembered());
}

TEST_F(OpenInBrowserTest, TheSetterSendsTheValueAndAppliesItOnTheMainThreadWhateverTheAnswer) {
    const struct {
        const char* name;
        bool value;
        HttpAnswer answer;
        bool refused;
        const char* record;
    } cases[] = {
        {"200", true, {.status = 200}, false, "info [app] Successfully set open-in-browser setting on server to true"},
        {"500",
         true,
         {.status = 500},
         false,
         "warning [app] Cannot set open-in-browser setting on server, http status: HTTP/1.1 500"},
        {"no network",
         true,
         {.status = 200},
         true,
         "warning [app] Cannot set open-in-browser setting on server, network error: "},
        {"200 false",
         false,
         {.status = 204},
         false,
         "info [app] Successfully set open-in-browser setting on server to false"},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config->putString("serverorigin.default", c.refused ? refusingLoopbackUrl() : server.url());
        server.route(kOpenInBrowserPath, c.answer);
        // Starting from the opposite value makes the later check of the local setting meaningful:
        // if nothing were applied, it would still be wrong.
        setLocal(!c.value);
        const std::string applied = std::string("applyOpenInBrowserSetting:") + (c.value ? "1" : "0");
        // Three cases in a row apply "1", so the wait below has to look for one call more than
        // before and not merely for a first one.
        const std::size_t appliedBefore = app->count(applied);
        const std::size_t before = requestsTo(kOpenInBrowserPath).size();
        log.take();
        const std::size_t recordsBefore = recordsWith(log, c.record);

        auto done = app->setOpenInBrowserSetting(c.value);
        ASSERT_EQ(done.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
        // A refused connection or a 500 is reported in the log; the returned future still
        // completes normally.
        EXPECT_FALSE(done.has_exception());

        const auto requests = requestsTo(kOpenInBrowserPath);
        ASSERT_EQ(requests.size(), before + (c.refused ? 0 : 1));
        if (!c.refused) {
            EXPECT_EQ(requests.back().method, "POST");
            EXPECT_EQ(requests.back().body, c.value ? R"({"open_in_browser":true})" : R"({"open_in_browser":false})");
            EXPECT_EQ(requests.back().header("Content-Type"), "application/json");
            EXPECT_EQ(requests.back().header("Authorization"), std::string("Bearer ") + kUploadToken);
        }
        EXPECT_EQ(recordsWith(log, c.record) - recordsBefore, 1u) << log.text();
        // The setting is applied on the main thread and may not be done when the future becomes
        // ready. The thread and the local value are therefore examined after this wait.
        ASSERT_TRUE(app->waitForCall(applied, appliedBefore + 1));
        EXPECT_EQ(app->calls().back().thread, main.id());
        EXPECT_EQ(app->getLocalOpenInBrowserSetting(), c.value);
        // The value is remembered even when the server never received it. This comes last because
        // remembered() changes the route and may send a request of its own.
        EXPECT_EQ(remembered(), c.value);
        config->putString("serverorigin.default", server.url());
    }
}

TEST_F(OpenInBrowserTest, SyncingAfterLoginLetsTheServerWinWhenItAnswers) {
    const struct {
        const char* name;
        HttpAnswer get;
        bool refused;
        bool local;
        bool synced;
    } cases[] = {
        {"server unreachable: the local value stays", {.status = 200}, true, true, true},
        {"server says {}: false goes back",
         {.status = 200, .body = "{}", .contentType = "application/json"},
         false,
         true,
         false},
        {"server says true",
         {.status = 200, .body = R"({"open_in_browser":true})", .contentType = "application/json"},
         false,
         false,
         true},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config->putString("serverorigin.default", c.refused ? refusingLoopbackUrl() : server.url());
        // The answers are used in order: the first for reading the setting, the second for the
        // write that follows.
        server.route(kOpenInBrowserPath, std::vector<HttpAnswer>{c.get, {.status = 200}});
        setLocal(c.local);
        const std::string applied = std::string("applyOpenInBrowserSetting:") + (c.synced ? "1" : "0");
        const std::size_t appliedBefore = app->count(applied);
        const std::size_t before = requestsTo(kOpenInBrowserPath).size();
        const std::string record = std::string("info [app] Open in browser setting set to ") + (c.synced ? "1" : "0");
        const std::size_t recordsBefore = recordsWith(log, record);

        auto done = app->postFunction("sync", [&] {
            app->syncOpenInBrowserSetting();
            return true;
        });
        ASSERT_EQ(done.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);

        ASSERT_TRUE(app->waitForCall(applied, appliedBefore + 1));
        EXPECT_EQ(recordsWith(log, record) - recordsBefore, 1u);
        const auto requests = requestsTo(kOpenInBrowserPath);
        if (c.refused) {
            EXPECT_EQ(requests.size(), before);
        } else {
            // One read and one write are expected: the value obtained from the server is also sent
            // back to it. In the "{}" case the local true loses and false is written.
            ASSERT_EQ(requests.size(), before + 2);
            EXPECT_EQ(requests[before].method, "GET");
            EXPECT_EQ(requests[before + 1].body,
                      c.synced ? R"({"open_in_browser":true})" : R"({"open_in_browser":false})");
        }
        EXPECT_EQ(app->getLocalOpenInBrowserSetting(), c.synced);
    }
}

TEST_F(OpenInBrowserTest, OnlyWebAddressesReachTheLauncher) {
    std::vector<std::pair<std::string, std::string>> launched;
    platform::DWORD launcherCode = 0;
    // Both variables are captured by reference, so each case can clear the list and change the
    // return code without installing the launcher again.
    platform::setShellLauncher([&](const std::string& verb, const std::string& target) -> platform::DWORD {
        launched.emplace_back(verb, target);
        return launcherCode;
    });
    // The scheme is compared exactly, so upper-case letters or a leading space are enough for a
    // refusal even though the rest is a web address. A code other than 0 from the launcher turns
    // an accepted address into a failure.
    const struct {
        std::string url;
        platform::DWORD code;
        bool result;
    } cases[] = {
        {"https://app.example.com/login?next=%2Fhome", 0, true},
        {"http://127.0.0.1:8080/page", 0, true},
        {"HTTPS://app.example.com/", 0, false},
        {"Http://app.example.com/", 0, false},
        {" https://app.example.com/", 0, false},
        {"file:///etc/passwd", 0, false},
        {"mailto:jo@example.com", 0, false},
        {"", 0, false},
        {"https://app.example.com/", 2, false},  // the launcher fails (no handler)
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        launched.clear();
        launcherCode = c.code;
        log.take();
        const std::size_t warningsBefore = recordsWith(log, "warning [app] Cannot open the address in the browser");

        EXPECT_EQ(app->openInBrowser(c.url), c.result);

        const bool prefixOk = c.url.starts_with("http://") || c.url.starts_with("https://");
        if (prefixOk) {
            ASSERT_EQ(launched.size(), 1u);
            // The address must arrive unchanged, including its "%2F", and with the verb "open".
            EXPECT_EQ(launched[0], std::make_pair(std::string("open"), c.url));
        } else {
            EXPECT_TRUE(launched.empty());
        }
        // The warning belongs to a launcher failure. A refused address such as "" returns false
        // without it.
        EXPECT_EQ(recordsWith(log, "warning [app] Cannot open the address in the browser") - warningsBefore,
                  c.code != 0 ? 1u : 0u);
    }
}

}  // namespace
}  // namespace bw::bm
