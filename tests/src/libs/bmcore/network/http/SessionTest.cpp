/*
 * Drives Session over real sockets and compares its Response with the request that arrived at the
 * other end. Most tests use the fixture's local server; raw loopback sockets stand in where a peer
 * has to misbehave, and a TLS server presents a self-signed certificate. A transfer that fails
 * does not throw: the Response carries a libcurl error code and a message. Tests about refused
 * input also look at the server's list of requests, because an error alone does not prove that
 * nothing was sent. Time checks use wide margins so that a loaded machine does not fail them.
 */
#include "bmcore/network/http/Session.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "support/HttpTestServer.h"
#include "support/TestSupport.h"

namespace bw::bm::http {
namespace {

using bw::test::CapturedRequest;
using bw::test::HttpAnswer;
using bw::test::HttpTestServer;
using namespace std::chrono_literals;

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // libcurl takes proxies from these variables. They are cleared so that requests go
        // straight to the test server, and the one proxy test sets its own.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                              "ALL_PROXY", "NO_PROXY"})
            ::unsetenv(v);
    }
    // The 60 s keep a hanging transfer from blocking the test run; tests about time-outs replace
    // the value.
    Session session(const std::string& path) {
        Session s;
        s.setUrl(server.url(path));
        s.setTimeout(60s);
        return s;
    }
    // Returns an empty request when nothing arrived, so the test fails at its checks and does not
    // crash by reading the front of an empty list.
    CapturedRequest only() {
        auto all = server.requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? CapturedRequest{} : all.front();
    }
    // HOME must be set, since a path cannot be built from the null pointer that getenv returns
    // otherwise.
    std::filesystem::path tempDir() { return std::filesystem::path(std::getenv("HOME")); }

    HttpTestServer server;
};

TEST_F(SessionTest, QueryHeadersUserAgentAndBearerReachTheServer) {
    server.route(
        "/q",
        HttpAnswer{
            .status = 201, .headers = {{"X-Reply", "one"}}, .body = "created", .contentType = "application/json"});
    Session s = session("/q");
    // The name "b" comes twice, and reserved, non-ASCII and empty values are mixed in. The decoded
    // query must match this list in order, so the session may neither merge duplicates nor sort,
    // and has to escape the values.
    s.setParameters({{"b", "2 3"}, {"a", "x&y=z"}, {"b", "ü/?"}, {"empty", ""}});
    s.setHeader({{"Accept", "text/plain"}, {"X-Custom", "first"}});
    // Header names are compared without regard to case: this replaces the value of X-Custom and
    // leaves Accept alone. Two separate headers would be counted as 2 below.
    s.updateHeader({{"x-custom", "second"}});
    s.setUserAgent("Agent/1.0 (test)");
    s.setBearer("tok.en");
    const Response r = s.Get();

    ASSERT_FALSE(r.error) << r.error.message;
    EXPECT_EQ(r.status_code, 201);
    EXPECT_EQ(r.status_line, "HTTP/1.1 201 Created");
    EXPECT_EQ(r.text, "created");
    // The response's headers can be looked up in any letter case too.
    EXPECT_EQ(r.header.at("x-reply"), "one");
    EXPECT_EQ(r.header.at("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(r.url, s.fullUrl());

    const CapturedRequest c = only();
    EXPECT_EQ(c.method, "GET");
    EXPECT_EQ(c.path, "/q");
    const std::vector<std::pair<std::string, std::string>> query{
        {"b", "2 3"}, {"a", "x&y=z"}, {"b", "ü/?"}, {"empty", ""}};
    EXPECT_EQ(c.query, query);
    EXPECT_EQ(c.header("Accept"), "text/plain");
    EXPECT_EQ(c.headerCount("X-Custom"), 1u);
    EXPECT_EQ(c.header("X-Custom"), "second");
    EXPECT_EQ(c.header("User-Agent"), "Agent/1.0 (test)");
    EXPECT_EQ(c.header("Authorization"), "Bearer tok.en");
}

TEST_F(SessionTest, EachMethodSendsItsVerbAndBody) {
    struct Case {
        const char* verb;
        // A pointer to the member function, so that one loop can run each verb.
        Response (Session::*call)();
        std::string body;
    };
    // POST appears twice. The second time no body is set at all, and the request must still go out
    // as a POST with an empty body.
    const Case cases[] = {{"GET", &Session::Get, ""},       {"HEAD", &Session::Head, ""},
                          {"POST", &Session::Post, "p=1"},  {"PUT", &Session::Put, "{\"x\":1}"},
                          {"DELETE", &Session::Delete, ""}, {"POST", &Session::Post, ""}};
    server.route("/m", HttpAnswer{.body = "answer"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        Session s = session("/m");
        if (!c.body.empty()) s.setBody(c.body);
        const Response r = (s.*c.call)();
        ASSERT_FALSE(r.error) << r.error.message;
        EXPECT_EQ(r.status_code, 200);
        // An answer to HEAD has no body, although the route defines one.
        EXPECT_EQ(r.text, std::string(c.verb) == "HEAD" ? "" : "answer");
        const CapturedRequest got = server.requests().back();
        EXPECT_EQ(got.method, c.verb);
        EXPECT_EQ(got.body, c.body);
    }
    EXPECT_EQ(server.requests().size(), std::size(cases));
}

// Writes one entry before and one after proceed, which makes the nesting of interceptors visible.
// The log is held by reference and must outlive the session.
class Recorder : public Interceptor {
public:
    Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
    Response intercept(Session& s) override {
        log_.push_back(name_ + " in");
        // Changes the session before the request is made, so the header must still reach the
        // server.
        s.updateHeader({{"X-" + name_, "1"}});
        Response r = proceed(s);
        log_.push_back(name_ + " out " + std::to_string(r.status_code));
        return r;
    }

private:
    std::string name_;
    std::vector<std::string>& log_;
};

TEST_F(SessionTest, InterceptorsWrapTheFirstRequestOnlyFirstAddedOutermost) {
    server.route("/i", HttpAnswer{.status = 204});
    std::vector<std::string> log;
    Session s = session("/i");
    s.addInterceptor(std::make_shared<Recorder>("Outer", log));
    s.addInterceptor(std::make_shared<Recorder>("Inner", log));
    EXPECT_EQ(s.Get().status_code, 204);
    EXPECT_EQ(s.Get().status_code, 204);
    // The calls nest like brackets: the one added first enters first and leaves last. There are
    // four entries, not eight, because the second Get runs without interceptors.
    EXPECT_EQ(log, (std::vector<std::string>{"Outer in", "Inner in", "Inner out 204", "Outer out 204"}));
    const auto all = server.requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].header("X-Outer"), "1");
    EXPECT_EQ(all[0].header("X-Inner"), "1");
}

TEST_F(SessionTest, MultipartKeepsPartsInOrderWithFileNames) {
    server.route("/form", HttpAnswer{});
    const std::filesystem::path onDisk = tempDir() / "usage.bin";
    std::string diskBytes;
    // Since 31 and 256 share no factor, any 256 bytes in a row take each value once, zero and line
    // breaks included. Treating the file as text would damage it.
    for (int i = 0; i < 70000; ++i) diskBytes += static_cast<char>(i * 31 % 256);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // upload reads it.
    std::ofstream(onDisk, std::ios::binary) << diskBytes;
    const std::string manifest = "{\"name\":\"pkg\",\"bytes\":\"\\u0000\"}";

    Multipart parts{Part::buffer("manifest", manifest, "manifest.json", "application/json")};
    // The name "tag" is used three times and not in a row. Each part must stay separate and in its
    // place.
    const std::vector<std::pair<std::string, std::string>> texts{
        {"name", "pkg"}, {"version", "1.2.3"}, {"tag", "a"},   {"tag", "b"},
        {"empty", ""},   {"utf", "Grüße"},     {"tag", "c d"}, {"last", "line1\r\nline2"}};
    for (const auto& [n, v] : texts) parts.push_back(Part::text(n, v));
    parts.push_back(Part::file("usage", onDisk, "usage.bin", "application/octet-stream"));
    Session s = session("/form");
    s.setMultipart(parts);
    const Response r = s.Post();
    ASSERT_FALSE(r.error) << r.error.message;

    const CapturedRequest c = only();
    // One buffer, eight texts and one file.
    ASSERT_EQ(c.parts.size(), 10u);
    EXPECT_EQ(c.parts[0].name, "manifest");
    EXPECT_EQ(c.parts[0].fileName, "manifest.json");
    EXPECT_EQ(c.parts[0].contentType, "application/json");
    EXPECT_EQ(c.parts[0].bytes, manifest);
    // The manifest takes index 0, so text i is found at part i + 1.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(c.parts[i + 1].name, texts[i].first);
        EXPECT_EQ(c.parts[i + 1].bytes, texts[i].second);
        EXPECT_EQ(c.parts[i + 1].fileName, "");
    }
    EXPECT_EQ(c.parts[9].name, "usage");
    EXPECT_EQ(c.parts[9].fileName, "usage.bin");
    EXPECT_EQ(c.parts[9].bytes, diskBytes);
}

TEST_F(SessionTest, MultipartFromAMissingFileFailsWithoutSuccess) {
    server.route("/form", HttpAnswer{});
    Session s = session("/form");
    // Naming a missing file is not an error yet; the failure shows in the response to Post.
    s.setMultipart({Part::file("f", tempDir() / "absent.bin")});
    const Response r = s.Post();
    EXPECT_TRUE(r.error);
    EXPECT_FALSE(r.error.message.empty());
}

TEST_F(SessionTest, MultipartFromAFolderOrPipeIsRefusedWithoutWaiting) {
    server.route("/form", HttpAnswer{});
    const auto pipe = tempDir() / "pipe";
    // Opening a pipe for reading normally waits until someone opens it for writing, and nobody
    // does here.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const auto& path : {tempDir(), pipe}) {
        SCOPED_TRACE(path.string());
        Session s = session("/form");
        s.setMultipart({Part::file("f", path)});
        // A pipe with no writer must not hold the request open.
        const Response r = s.Post();
        EXPECT_EQ(r.error.code, CURLE_READ_ERROR) << r.error.message;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionTest, StreamedUploadsSendTheDeclaredBytesWithOneContentType) {
    server.route("/up", HttpAnswer{});
    // An odd length of 3145745 bytes, so that the last piece does not fill a whole buffer.
    const std::int64_t length = 3 * 1024 * 1024 + 17;
    for (const auto& [verb, call] : {std::pair{"PUT", &Session::Put}, std::pair{"POST", &Session::Post}}) {
        SCOPED_TRACE(verb);
        Session s = session("/up");
        s.setHeader({{"Content-Type", "text/plain"}});
        // Spelled differently from the line above, and still the same header: the server must see
        // exactly one, with this value.
        s.updateHeader({{"content-type", "application/octet-stream"}});
        std::int64_t offset = 0;
        s.setReadCallback(
            [&](char* buffer, std::size_t& n) {
                // On entry n is the room in the buffer, on return the number of bytes given. The
                // callback fills all it is offered and never looks at the length, so stopping at
                // exactly the declared length is up to the session.
                for (std::size_t i = 0; i < n; ++i) buffer[i] = bw::test::generatedByte(offset + i);
                offset += static_cast<std::int64_t>(n);
                return true;
            },
            length);
        std::int64_t lastUpNow = 0, lastUpTotal = 0;
        // The arguments are the download's total and current count, followed by the upload's. The
        // count must never go backwards, even from one call to the next.
        s.setProgressCallback([&](std::int64_t, std::int64_t, std::int64_t upTotal, std::int64_t upNow) {
            EXPECT_GE(upNow, lastUpNow);
            lastUpNow = upNow;
            lastUpTotal = upTotal;
            return true;
        });
        const Response r = (s.*call)();
        ASSERT_FALSE(r.error) << r.error.message;
        EXPECT_EQ(lastUpNow, length);
        EXPECT_EQ(lastUpTotal, length);
        const CapturedRequest c = server.requests().back();
        EXPECT_EQ(c.method, verb);
        EXPECT_EQ(c.headerCount("Content-Type"), 1u);
        EXPECT_EQ(c.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(c.header("Content-Length"), std::to_string(length));
        ASSERT_EQ(c.body.size(), static_cast<std::size_t>(length));
        for (std::size_t i = 0; i < c.body.size(); ++i)
            if (c.body[i] != bw::test::generatedByte(i)) FAIL() << "byte " << i << " differs";
    }
}

TEST_F(SessionTest, AStreamedUploadThatEndsEarlyOrFailsIsAnError) {
    server.route("/up", HttpAnswer{});
    struct Case {
        const char* what;
        std::size_t giveUpAfter;
        bool fail;
    };
    // The declared length is 5000 in each case. The source ends after 1000 bytes, gives none at
    // all, or refuses to go on after 500.
    for (const Case& c : {Case{"short", 1000, false}, Case{"none", 0, false}, Case{"refused", 500, true}}) {
        SCOPED_TRACE(c.what);
        Session s = session("/up");
        std::size_t given = 0;
        s.setReadCallback(
            [&](char* buffer, std::size_t& n) {
                if (given >= c.giveUpAfter) {
                    // Zero bytes together with true mean that the source has ended; false stops
                    // the transfer. The two give different error codes below.
                    n = 0;
                    return !c.fail;
                }
                // Trims the last piece so that the total lands on giveUpAfter exactly.
                n = std::min(n, c.giveUpAfter - given);
                std::fill_n(buffer, n, 'u');
                given += n;
                return true;
            },
            5000);
        const Response r = s.Put();
        EXPECT_TRUE(r.error) << r.status_code;
        EXPECT_EQ(r.error.code, c.fail ? CURLE_ABORTED_BY_CALLBACK : CURLE_READ_ERROR) << r.error.message;
    }
}

TEST_F(SessionTest, DownloadToAFileReportsProgressToTheTotal) {
    const std::uint64_t size = 5 * 1024 * 1024 + 3;
    server.route("/file", HttpAnswer{.contentType = "application/octet-stream", .generatedBytes = size});
    Session s = session("/file");
    std::int64_t lastNow = 0, lastTotal = 0;
    s.setProgressCallback([&](std::int64_t total, std::int64_t now, std::int64_t, std::int64_t) {
        EXPECT_GE(now, lastNow);
        lastNow = now;
        lastTotal = total;
        return true;
    });
    const auto file = tempDir() / "out.bin";
    // The file exists beforehand. Had the download been appended, the size check below would fail
    // by the length of this text.
    std::ofstream(file) << "old content that must go";
    const Response r = s.Download(file);
    ASSERT_FALSE(r.error) << r.error.message;
    EXPECT_EQ(r.status_code, 200);
    // The body went to the file and is not kept in memory as well.
    EXPECT_TRUE(r.text.empty());
    EXPECT_EQ(lastNow, static_cast<std::int64_t>(size));
    EXPECT_EQ(lastTotal, static_cast<std::int64_t>(size));
    const std::string got = bw::test::readFile(file);
    ASSERT_EQ(got.size(), size);
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != bw::test::generatedByte(i)) FAIL() << "byte " << i << " differs";
}

TEST_F(SessionTest, DownloadFailuresAreTransportErrors) {
    server.route("/file", HttpAnswer{.generatedBytes = 4 * 1024 * 1024});
    {
        SCOPED_TRACE("full disk");
        Session s = session("/file");
        // Linux accepts opening this device for writing but fails each write as if the disk were
        // full.
        const Response r = s.Download(std::filesystem::path("/dev/full"));
        EXPECT_EQ(r.error.code, CURLE_WRITE_ERROR) << r.error.message;
    }
    {
        SCOPED_TRACE("callback refuses");
        Session s = session("/file");
        std::size_t seen = 0;
        const Response r = s.Download([&](std::string_view data) {
            seen += data.size();
            // Refuses once 100000 of the 4 MiB have come in. A callback that returns false is
            // reported as a write error, like the full disk.
            return seen < 100000;
        });
        EXPECT_EQ(r.error.code, CURLE_WRITE_ERROR) << r.error.message;
    }
    {
        SCOPED_TRACE("folder that does not exist");
        Session s = session("/file");
        const Response r = s.Download(tempDir() / "no" / "such" / "file");
        EXPECT_TRUE(r.error);
        // The two requests are those of the blocks above. A target that cannot be opened ends the
        // download before the server is asked.
        EXPECT_TRUE(server.requests().size() == 2u);
    }
}

TEST_F(SessionTest, ALargeBodyArrivesInSmallPiecesNotWhole) {
    const std::uint64_t size = 64ull * 1024 * 1024;
    server.route("/big", HttpAnswer{.generatedBytes = size});
    Session s = session("/big");
    std::uint64_t total = 0;
    std::size_t largest = 0;
    bool same = true;
    const Response r = s.Download([&](std::string_view data) {
        // Looks at each 4093rd byte of a piece only, which keeps 64 MiB quick to check. The count
        // received so far is the piece's offset in the whole body, so lost or reordered data would
        // show.
        for (std::size_t i = 0; i < data.size() && same; i += 4093)
            same = data[i] == bw::test::generatedByte(total + i);
        total += data.size();
        largest = std::max(largest, data.size());
        return true;
    });
    ASSERT_FALSE(r.error) << r.error.message;
    EXPECT_TRUE(r.text.empty());
    EXPECT_EQ(total, size);
    EXPECT_TRUE(same);
    // The bound is what proves streaming: a session that first collected the body would hand over
    // 64 MiB at once.
    EXPECT_LE(largest, 1024u * 1024u);
}

TEST_F(SessionTest, SpeedLimitsSlowBothDirections) {
    const std::int64_t rate = 64 * 1024;
    const std::size_t bytes = 160 * 1024;  // 2.5 s at the limit; assert at least 1.5 s
    server.route("/down", HttpAnswer{.generatedBytes = bytes});
    server.route("/up", HttpAnswer{});
    {
        Session s = session("/down");
        s.setLimitRate(0, rate);
        const auto start = std::chrono::steady_clock::now();
        const Response r = s.Get();
        ASSERT_FALSE(r.error) << r.error.message;
        EXPECT_EQ(r.text.size(), bytes);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    }
    // Every kind of body is held to the limit on the wire, not only in the client's own count:
    // the server sees the bytes spread over the time.
    const auto onDisk = tempDir() / "upload.bin";
    // Half of the bytes go to the file and a quarter each to the text and the buffer part of the
    // form: 80 + 40 + 40 KiB make the same 160 KiB as in the other cases.
    std::ofstream(onDisk, std::ios::binary) << std::string(bytes / 2, 'f');
    struct Case {
        const char* what;
        std::function<void(Session&)> prepare;
        std::size_t expected;
    };
    const Case cases[] = {
        {"memory", [&](Session& s) { s.setBody(std::string(bytes, 'u')); }, bytes},
        {"form",
         [&](Session& s) {
             s.setMultipart({Part::text("t", std::string(bytes / 4, 't')),
                             Part::buffer("b", std::string(bytes / 4, 'b'), "b.bin"), Part::file("f", onDisk)});
         },
         bytes},
        {"streamed",
         [&](Session& s) {
             s.setReadCallback(
                 [](char* buffer, std::size_t& n) {
                     std::fill_n(buffer, n, 's');
                     return true;
                 },
                 static_cast<std::int64_t>(bytes));
         },
         bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s = session("/up");
        s.setLimitRate(rate, 0);
        c.prepare(s);
        const auto start = std::chrono::steady_clock::now();
        const Response r = s.Post();
        ASSERT_FALSE(r.error) << r.error.message;
        const CapturedRequest got = server.requests().back();
        // A form is counted by the contents of its parts and the other bodies by their length, so
        // one sum serves all three cases and leaves out the form's own boundaries.
        std::size_t received = got.body.size();
        for (const auto& part : got.parts) received += part.bytes.size();
        EXPECT_EQ(received, c.expected);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
        // Measured by the server. Handing the whole body to the socket at once and then merely
        // waiting would pass the check above but not this one.
        EXPECT_GE(got.bodyTime, 1500ms);
    }
    for (const bool up : {true, false}) {
        SCOPED_TRACE(up ? "time-out while sending is held back" : "time-out while receiving is held back");
        Session s = session(up ? "/up" : "/down");
        s.setTimeout(300ms);
        if (up) {
            // At 1024 bytes per second the body would need 160 s. The time-out of 300 ms has to
            // fire while the session is holding data back.
            s.setLimitRate(1024, 0);
            s.setBody(std::string(bytes, 'u'));
        } else {
            s.setLimitRate(0, 1024);
        }
        const Response r = up ? s.Post() : s.Get();
        EXPECT_EQ(r.error.code, CURLE_OPERATION_TIMEDOUT) << r.error.message;
    }
    Session none;
    // Zero and negative values all mean no limit and are stored as 0.
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        none.setLimitRate(v, v);
        EXPECT_EQ(none.uploadLimit(), 0);
        EXPECT_EQ(none.downloadLimit(), 0);
    }
}

TEST_F(SessionTest, AVeryLongTimeOutWithASpeedLimitIsNoDeadline) {
    // A time-out of centuries (a configured "never") cannot be added to the clock's reading.
    server.route("/down", HttpAnswer{.generatedBytes = 4096});
    server.route("/up", HttpAnswer{});
    // The first value is about 317 years, while a signed 64-bit count of nanoseconds ends at about
    // 292. Adding either value to the clock would overflow, and a deadline in the past would end
    // the transfer at once.
    for (const std::chrono::milliseconds timeout :
         {std::chrono::milliseconds(10'000'000'000'000), std::chrono::milliseconds::max()}) {
        SCOPED_TRACE(timeout.count());
        Session down = session("/down");
        down.setTimeout(timeout);
        // The limit makes the session do its own timing; at 1 MiB per second the 4096 bytes are
        // through almost immediately.
        down.setLimitRate(1 << 20, 1 << 20);
        const Response r1 = down.Get();
        EXPECT_FALSE(r1.error) << r1.error.message;
        EXPECT_EQ(r1.text.size(), 4096u);

        Session up = session("/up");
        up.setTimeout(timeout);
        up.setLimitRate(1 << 20, 1 << 20);
        up.setBody(std::string(4096, 'u'));
        const Response r2 = up.Post();
        EXPECT_FALSE(r2.error) << r2.error.message;
        EXPECT_EQ(server.requests().back().body.size(), 4096u);
    }
}

TEST_F(SessionTest, RedirectsAreFollowedWithoutCredentialsToAnotherServer) {
    HttpTestServer second;
    second.route("/there", HttpAnswer{.body = "second"});
    server.route("/same", HttpAnswer{.redirectTo = "/here"});
    server.route("/here", HttpAnswer{.body = "first"});
    server.route("/away", HttpAnswer{.redirectTo = second.url("/there")});
    // A token may be set as a bearer or as a plain Authorization header, and the rule for
    // redirects has to hold for both.
    for (bool asHeader : {false, true}) {
        SCOPED_TRACE(asHeader ? "header" : "bearer");
        auto prepare = [&](const std::string& path) {
            Session s = session(path);
            if (asHeader)
                s.setHeader({{"Authorization", "Bearer secret"}});
            else
                s.setBearer("secret");
            return s;
        };
        Session same = prepare("/same");
        const Response r1 = same.Get();
        ASSERT_FALSE(r1.error) << r1.error.message;
        EXPECT_EQ(r1.text, "first");
        // The response names the address that finally answered, not the one first asked for.
        EXPECT_EQ(r1.url, server.url("/here"));
        EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer secret");

        Session away = prepare("/away");
        const Response r2 = away.Get();
        ASSERT_FALSE(r2.error) << r2.error.message;
        EXPECT_EQ(r2.text, "second");
        EXPECT_EQ(r2.url, second.url("/there"));
        // This is the status line of the last hop; the redirect's own must not remain.
        EXPECT_EQ(r2.status_line, "HTTP/1.1 200 OK");
        // Stops the test before back() is called on an empty list. It also proves that the second
        // server was reached, without which a missing header would mean nothing.
        ASSERT_FALSE(second.requests().empty());
        EXPECT_EQ(second.requests().back().headerCount("Authorization"), 0u);
    }
}

TEST_F(SessionTest, UnsafeAddressesAndHopsFailBeforeAnythingIsSent) {
    HttpTestServer second;
    second.route("/x", HttpAnswer{});
    server.route("/to-remote", HttpAnswer{.redirectTo = "http://192.0.2.1/"});
    server.route("/to-file", HttpAnswer{.redirectTo = "file:///etc/passwd"});
    server.route("/to-ftp", HttpAnswer{.redirectTo = "ftp://127.0.0.1:" + std::to_string(second.port()) + "/x"});
    struct Case {
        std::string url;
        // The count runs on through the table because all cases share one server. The three
        // redirects raise it to 1, 2 and 3, and the direct addresses leave it at 3.
        std::size_t requestsAfter;  // only the first hop reaches our server
    };
    const Case cases[] = {
        {server.url("/to-remote"), 1},  {server.url("/to-file"), 2},
        {server.url("/to-ftp"), 3},     {"http://192.0.2.1/direct", 3},
        {"http://example.invalid/", 3}, {"ftp://127.0.0.1:" + std::to_string(second.port()) + "/x", 3},
        {"file:///etc/passwd", 3},      {"not an address", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Session s;
        s.setUrl(c.url);
        s.setTimeout(60s);
        const auto start = std::chrono::steady_clock::now();
        const Response r = s.Get();
        // The cases fail for different reasons, from a forbidden scheme to text that is no
        // address, so only the presence of an error is checked.
        EXPECT_NE(r.error.code, 0);
        EXPECT_FALSE(r.error.message.empty());
        EXPECT_TRUE(r.text.empty());
        EXPECT_EQ(server.requests().size(), c.requestsAfter);
        // Refused before any connection attempt, so far below the time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    }
    // The ftp cases point at this server's open port. They are refused for their scheme, not for
    // want of a listener.
    EXPECT_TRUE(second.requests().empty());
}

TEST_F(SessionTest, ARedirectOffThisMachineIsRefusedBeforeItsHostIsLookedUp) {
    // Names under ".invalid" never resolve: a look-up would end the transfer with "could not
    // resolve", after a query had left the machine. The refusal comes before any look-up.
    HttpTestServer second;
    // Listens for real, so the two loopback redirects can succeed and show that the rule does not
    // simply refuse all hops.
    second.route("/there", HttpAnswer{.body = "second"});
    const std::string port = std::to_string(second.port());
    struct Case {
        std::string location;
        bool followed;
    };
    // The refused forms include one without a scheme, one in capitals and a host that merely
    // begins with "localhost". The whole host name has to be judged, not its beginning.
    const Case cases[] = {
        {"http://unresolvable.invalid/x", false},
        {"//unresolvable.invalid/x", false},
        {"https://unresolvable.invalid/", false},
        {"http://localhost.unresolvable.invalid:" + port + "/there", false},
        {"HTTP://UNRESOLVABLE.INVALID/x", false},
        {"http://localhost:" + port + "/there", true},
        {"http://127.0.0.1:" + port + "/there", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        // Each round gives the same path a new target.
        server.route("/hop", HttpAnswer{.redirectTo = c.location});
        const std::size_t before = server.requests().size();
        Session s = session("/hop");
        s.setTimeout(60s);
        const Response r = s.Get();
        // The first hop is always sent, since the target is known only from its answer.
        EXPECT_EQ(server.requests().size(), before + 1);
        if (c.followed) {
            EXPECT_FALSE(r.error) << r.error.message;
            EXPECT_EQ(r.text, "second");
            continue;
        }
        EXPECT_EQ(r.error.code, CURLE_UNSUPPORTED_PROTOCOL) << r.error.message;
        EXPECT_EQ(r.error.message,
                  "A redirect to another machine is refused: only https, or http to a loopback host, is allowed.");
        // The status of the redirect stays in the response next to the error, so a status alone
        // does not show that a transfer succeeded.
        EXPECT_EQ(r.status_code, 302);
    }
}

TEST_F(SessionTest, LineBreaksInHeadersOrTokenAreRefusedBeforeSending) {
    server.route("/h", HttpAnswer{});
    struct Case {
        const char* what;
        std::function<void(Session&)> prepare;
    };
    // A line break would end the header and let the rest of the text pass as a header of its own.
    // Names and values are both covered, as are the token and the agent, and a lone line feed
    // counts as well.
    const Case cases[] = {
        {"header value",
         [](Session& s) {
             s.setHeader({{"X-A", "a\r\nX-Injected: 1"}});
         }},
        {"header name",
         [](Session& s) {
             s.setHeader({{"X-A\r\nX-Injected", "1"}});
         }},
        {"bearer", [](Session& s) { s.setBearer("tok\r\nX-Injected: 1"); }},
        {"bearer with a line feed", [](Session& s) { s.setBearer("tok\nX-Injected: 1"); }},
        {"user agent", [](Session& s) { s.setUserAgent("Agent\r\nX-Injected: 1"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s = session("/h");
        c.prepare(s);
        const Response r = s.Get();
        // The setters take the text without complaint; the request is what fails.
        EXPECT_EQ(r.error.code, CURLE_BAD_FUNCTION_ARGUMENT) << r.error.message;
    }
    // Checked after all cases, so a single request from any of them would show.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionTest, PlainHttpGoesStraightToLoopbackWhateverTheProxy) {
    // A proxy on this machine must not carry a plain-http hop on to another host.
    HttpTestServer proxy;
    server.route("/here", HttpAnswer{.body = "direct"});
    server.route("/to-remote", HttpAnswer{.redirectTo = "http://192.0.2.1/"});
    // Either variable applies to plain http in libcurl, so each must be ignored on its own.
    for (const char* variable : {"http_proxy", "all_proxy"}) {
        SCOPED_TRACE(variable);
        ::setenv(variable, proxy.url().c_str(), 1);
        const std::size_t before = server.requests().size();
        Session here = session("/here");
        const Response r1 = here.Get();
        ASSERT_FALSE(r1.error) << r1.error.message;
        EXPECT_EQ(r1.text, "direct");

        Session away = session("/to-remote");
        const Response r2 = away.Get();
        // The proxy could have accepted this hop, which makes the error a sign that the redirect
        // was judged before any proxy came into play.
        EXPECT_NE(r2.error.code, 0);
        // One request for the direct page and one for the first hop of the redirect.
        EXPECT_EQ(server.requests().size(), before + 2);
        EXPECT_TRUE(proxy.requests().empty());
        ::unsetenv(variable);
    }
}

TEST_F(SessionTest, ASelfSignedCertificateIsRefused) {
    const auto cert = tempDir() / "cert.pem";
    const auto key = tempDir() / "key.pem";
    bw::test::makeSelfSignedCertificate(cert, key);
    HttpTestServer tls(cert, key);
    tls.route("/t", HttpAnswer{.body = "secret"});
    // Loopback hosts may be reached over plain http, but over https they get no exception from
    // certificate checks, by number or by name.
    for (const std::string& host : {"127.0.0.1", "localhost"}) {
        Session s;
        s.setUrl("https://" + host + ":" + std::to_string(tls.port()) + "/t");
        s.setTimeout(60s);
        const Response r = s.Get();
        EXPECT_EQ(r.error.code, CURLE_PEER_FAILED_VERIFICATION) << host << ": " << r.error.message;
        EXPECT_TRUE(r.text.empty());
    }
    // The handshake ends before the request is written, so neither the path nor any header reaches
    // the peer.
    EXPECT_TRUE(tls.requests().empty());
}

TEST_F(SessionTest, TransportFailuresCarryACodeAndNoStatus) {
    int closedPort = 0;
    {
        // Borrows a port and gives it back at once, so that a connection to it is refused.
        HttpTestServer gone;
        closedPort = gone.port();
    }
    server.route("/drop", HttpAnswer{.drop = true});
    server.route("/slow", HttpAnswer{.body = "late", .delay = 30s});
    // A server that answers part of a body and then resets the connection.
    const int resetting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, which lets the system choose a free one. The call to getsockname
    // below writes the choice back into address, where the table picks it up.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(resetting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(resetting, 1), 0);
    ASSERT_EQ(::getsockname(resetting, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Accepts a single connection, which is enough because just one case uses this port. Listening
    // starts before the thread does, so the client can connect even if accept has not been called
    // yet.
    std::thread resetter([resetting] {
        const int peer = ::accept(resetting, nullptr, nullptr);
        if (peer < 0) return;
        char request[4096];
        (void)::read(peer, request, sizeof request);
        // Promises 100000 bytes and delivers 1000, so the reset hits in the middle of the body.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'r');
        (void)::write(peer, answer.data(), answer.size());
        const linger abort{1, 0};  // closing sends a reset
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(peer);
    });
    struct Case {
        const char* what;
        std::string url;
        std::chrono::milliseconds timeout;
        int code;
        std::string words;  // what the message starts with; empty: libcurl's own text
    };
    // A connection closed early and one that was reset are told apart by code and by words. Where
    // the words are empty, any non-empty message will do.
    const Case cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/", 60s, CURLE_COULDNT_CONNECT, ""},
        {"dropped", server.url("/drop"), 60s, CURLE_PARTIAL_FILE,
         "The server closed the connection before the whole answer arrived (transfer closed with "},
        {"reset", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", 60s, CURLE_RECV_ERROR,
         "The connection to the server was broken (Recv failure: Connection reset by peer)."},
        {"time-out", server.url("/slow"), 300ms, CURLE_OPERATION_TIMEDOUT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        s.setUrl(c.url);
        s.setTimeout(c.timeout);
        const Response r = s.Get();
        EXPECT_EQ(r.error.code, c.code) << r.error.message;
        EXPECT_FALSE(r.error.message.empty());
        if (!c.words.empty()) EXPECT_EQ(r.error.message.rfind(c.words, 0), 0u) << r.error.message;
    }
    // The thread has to be done with the listening socket before it is closed. Between its start
    // and this line there are only checks that continue on failure: an early return would destroy
    // a joinable thread and end the whole process.
    resetter.join();
    ::close(resetting);
}

// A loopback port whose connections are never accepted nor read: the kernel takes a request's
// first bytes into its buffers and then nothing more moves.
class UnreadListener {
public:
    // Leaves the port to the system and reads it back. Listening is enough for clients to connect,
    // because the kernel completes the handshake without any call to accept.
    UnreadListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("The unread listener cannot bind a loopback port.");
        port_ = ntohs(address.sin_port);
    }
    ~UnreadListener() { ::close(fd_); }
    // The object owns its descriptor, and a copy would close the same number a second time.
    UnreadListener(const UnreadListener&) = delete;
    UnreadListener& operator=(const UnreadListener&) = delete;
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(SessionTest, ATransferThatStopsMovingFailsWithinItsStallTimeOut) {
    // Half a body, then nothing with the connection open; a request read whole and never answered;
    // an upload the server stops reading. The whole time-out is far off: only the stall ends them.
    server.route("/half", HttpAnswer{.contentType = "application/octet-stream", .hold = true});
    server.route("/mute", HttpAnswer{.body = "late", .delay = 120s});
    UnreadListener unread;
    // The action is a function because the cases differ in the call itself, not just in the
    // address.
    struct Case {
        const char* what;
        std::string url;
        std::function<Response(Session&)> perform;
    };
    const std::int64_t uploadLength = 256ll * 1024 * 1024;  // more than any socket buffers hold
    // The four cases cover each direction and phase: a body that stops, an answer that never
    // begins, a wait after a complete upload, and an upload that jams.
    const Case cases[] = {
        {"download stops half-way", server.url("/half"),
         [](Session& s) { return s.Download([](std::string_view) { return true; }); }},
        {"get never answered", server.url("/mute"), [](Session& s) { return s.Get(); }},
        {"post never answered", server.url("/mute"),
         [](Session& s) {
             // Small enough to be sent completely, so the silence begins only after the body.
             s.setBody(std::string(100000, 'p'));
             return s.Post();
         }},
        {"upload never read", unread.url("/up"),
         [&](Session& s) {
             s.setReadCallback(
                 [](char* buffer, std::size_t& n) {
                     std::fill_n(buffer, n, 'u');
                     return true;
                 },
                 uploadLength);
             return s.Put();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        s.setUrl(c.url);
        // As long as the server's delay in the unanswered cases. An end within 30 s can then come
        // neither from this limit nor from a late answer.
        s.setTimeout(120s);
        s.setStallTimeout(1s);
        const auto began = std::chrono::steady_clock::now();
        const Response r = c.perform(s);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(r.error.code, CURLE_OPERATION_TIMEDOUT) << r.error.message;
        // Stall and whole time-out share one error code, so the message is what tells them apart.
        EXPECT_EQ(r.error.message, "The transfer stalled: no data was received or sent for 1 s.");
        // The bound plus libcurl's once-a-second check, with room for a loaded machine.
        EXPECT_LT(took, 30s);
    }
}

TEST_F(SessionTest, ASlowTransferThatKeepsMovingIsNoStallAndTheWholeTimeOutIsNamedAsSuch) {
    const std::uint64_t size = 150 * 1024;
    server.route("/file", HttpAnswer{.generatedBytes = size});
    {
        SCOPED_TRACE("slow");
        Session s = session("/file");
        // The transfer takes longer than this bound as a whole: 150 KiB at 100 KiB per second are
        // 1.5 s. The watch must therefore measure the time without data, not the time since the
        // start.
        s.setStallTimeout(1s);
        s.setLimitRate(0, 100 * 1024);  // about 1.5 s, never a second without bytes
        std::uint64_t received = 0;
        const Response r = s.Download([&](std::string_view data) {
            received += data.size();
            return true;
        });
        EXPECT_FALSE(r.error) << r.error.message;
        EXPECT_EQ(received, size);
    }
    {
        SCOPED_TRACE("whole time-out first");
        // The transfer does stand still here, but the whole time-out of 500 ms comes long before
        // the stall bound of 30 s. The message must name the limit that really ended it.
        server.route("/half", HttpAnswer{.contentType = "application/octet-stream", .hold = true});
        Session s = session("/half");
        s.setTimeout(500ms);
        s.setStallTimeout(30s);
        const Response r = s.Download([](std::string_view) { return true; });
        EXPECT_EQ(r.error.code, CURLE_OPERATION_TIMEDOUT) << r.error.message;
        EXPECT_EQ(r.error.message.find("stalled"), std::string::npos) << r.error.message;
    }
}

TEST(SessionHelpers, OriginsAndLoopbackHosts) {
    // An origin is scheme, host and port: letter case is evened out, the scheme's default port,
    // user data, path and query are dropped, and an IPv6 host keeps its brackets. Text that is no
    // address gives an empty origin.
    const std::pair<const char*, const char*> origins[] = {
        {"https://Account.Example:443/a?b", "https://account.example"},
        {"https://a.example:8443/", "https://a.example:8443"},
        {"http://127.0.0.1:80/x", "http://127.0.0.1"},
        {"http://user:pw@[::1]:9000/", "http://[::1]:9000"},
        {"nonsense", ""},
    };
    for (const auto& [url, origin] : origins) EXPECT_EQ(originOf(url), origin) << url;
    // The whole 127 block counts as loopback, not just its first address, and an IPv6 host is
    // known with or without brackets.
    for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.1.2", "::1", "[::1]"})
        EXPECT_TRUE(isLoopbackHost(host)) << host;
    // The near misses: the block after 127, a name that begins with "localhost", the IPv6
    // neighbour, an empty host and the wildcard address.
    for (const char* host : {"128.0.0.1", "localhost.example", "192.0.2.1", "::2", "", "0.0.0.0"})
        EXPECT_FALSE(isLoopbackHost(host)) << host;
    EXPECT_NE(curlVersion(), "0");
}

}  // namespace
}  // namespace bw::bm::http
