/*
 * Checks how configuration and account become ready HTTP sessions, and how their results become
 * log lines and exceptions. The fixture points the default origin at a local server and calls
 * Network::setup, which has to come before Network::configureSession; the tests outside the
 * fixture call setup themselves or check what happens without it. A request is then judged by what
 * the server received, what was logged and what throwIfFailed threw. Settings are read when a
 * session is prepared, so bad values surface there and not in setup.
 */
#include "bmcore/network/Network.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "bmcore/config/Configuration.h"
#include "bmcore/sysinfo/bwsysinfo.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"

namespace bw::bm {
namespace {

using bw::test::HttpAnswer;
using bw::test::HttpTestServer;
using namespace std::chrono_literals;

// Gives the configuration two service origins, the default one and the usage one. The extra text
// follows the last key, so plain keys in it land in the [network] section.
std::shared_ptr<Configuration> configFor(const std::string& origin, const std::string& extra = {}) {
    return Configuration::fromIniText("[application]\nversion=9.8.7\n[serverorigin]\ndefault=" + origin +
                                      "\nusage=https://usage.example\ntimeout-seconds=30\n[network]\n"
                                      "cpr_max_speed=0\n" +
                                      extra);
}

class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // libcurl takes proxies from these variables, and one set on the developer's machine would
        // divert the requests from the test server.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                              "ALL_PROXY", "NO_PROXY"})
            ::unsetenv(v);
        config = Configuration::createDefault();
        config->putString("serverorigin.default", server.url());
        // The function reads the member at the time of the call, so a test can sign in after setup
        // just by assigning account. It refers to the fixture and must not be called after the
        // fixture is gone.
        Network::setup(*config, [this] { return account; });
    }
    // The session comes with the configuration's interceptor already in place; the account's one
    // is added after it and therefore runs inside it.
    http::Session request(const std::string& path, bool withAuth) {
        http::Session s = Network::configureSession();
        s.setUrl(server.url(path));
        if (withAuth) s.addInterceptor(Network::authInterceptor());
        return s;
    }
    // Keeps the order of the lines and drops those of other channels, so that tests can compare
    // the whole sequence exactly.
    std::vector<std::string> networkLines() const {
        std::vector<std::string> out;
        for (const auto& l : log.lines())
            if (l.find("[network]") != std::string::npos) out.push_back(l);
        return out;
    }

    // Declared first, so it is capturing before the server starts and before SetUp runs; the line
    // written by Network::setup is part of what tests expect.
    bw::test::LogCapture log;
    HttpTestServer server;
    // Shared with the tests on purpose: a value put here after setup takes effect in the next
    // prepared session.
    std::shared_ptr<Configuration> config;
    std::optional<Account> account;
};

TEST_F(NetworkTest, PreparedSessionsCarryUserAgentTokenAndLogs) {
    server.route("/user", HttpAnswer{.body = "{}", .contentType = "application/json"});
    const auto os = sysinfo::getOSVersion();
    const std::string agent = fmt::format("BrindleManager/4.2.6 (Linux {}.{} x64) cpr/1.10.5 curl/{}", os.majorPart(),
                                          os.minorPart(), curl_version_info(CURLVERSION_NOW)->version);
    // The expected agent text has "x64" written into it, so on another architecture the test stops
    // here with a clear reason.
    ASSERT_EQ(sysinfo::getArchitecture(), sysinfo::Architecture::X64);

    {
        // No account is set yet. The interceptor is present all the same and must then send no
        // Authorization header at all, not an empty one.
        http::Session s = request("/user", true);
        s.setParameters({{"a", "1"}});
        const http::Response r = s.Get();
        ASSERT_FALSE(r.error) << r.error.message;
        Network::throwIfFailed(r);
        EXPECT_EQ(server.requests().back().header("User-Agent"), agent);
        EXPECT_EQ(server.requests().back().headerCount("Authorization"), 0u);
    }
    account = Account{"tok-123", "login", "mail@example.com"};
    {
        http::Session s = request("/user", true);
        ASSERT_FALSE(s.Get().error);
        EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok-123");
        EXPECT_EQ(server.requests().back().header("User-Agent"), agent);
    }
    {
        // Here the account exists but the interceptor is left out: a token goes out only where a
        // request asks for it.
        http::Session s = request("/user", false);
        ASSERT_FALSE(s.Get().error);
        EXPECT_EQ(server.requests().back().headerCount("Authorization"), 0u);
    }
    const std::string address = server.url("/user");
    // One line from setup, then two for each of the three requests. The query appears with its
    // value because the address belongs to a configured origin.
    const std::vector<std::string> expected{
        "trace [network] Network::setup",
        "info [network] HTTP request to " + address + "?a=1",
        "info [network] HTTP status received: HTTP/1.1 200 OK (" + address + "?a=1)",
        "info [network] HTTP request to " + address,
        "info [network] HTTP status received: HTTP/1.1 200 OK (" + address + ")",
        "info [network] HTTP request to " + address,
        "info [network] HTTP status received: HTTP/1.1 200 OK (" + address + ")",
    };
    EXPECT_EQ(networkLines(), expected);
}

TEST_F(NetworkTest, UserAgentTakesTheConfiguredVersion) {
    const auto withVersion = configFor("https://a.example");
    // Searching with rfind from position 0 tests for a prefix; the rest of the text depends on the
    // machine. The second configuration names no version and falls back to the built-in one.
    EXPECT_EQ(ConfigInterceptor(*withVersion).userAgent().rfind("BrindleManager/9.8.7 (Linux ", 0), 0u);
    const auto without = Configuration::fromIniText("[serverorigin]\ndefault=https://a.example\n");
    EXPECT_EQ(ConfigInterceptor(*without).userAgent().rfind("BrindleManager/4.2.6 (Linux ", 0), 0u);
}

// Notes what the session carries at the moment its turn comes and then passes the request on. It
// keeps only a reference to the list, which must outlive the session.
class Probe : public http::Interceptor {
public:
    explicit Probe(std::vector<std::string>& seen) : seen_(seen) {}
    http::Response intercept(http::Session& s) override {
        seen_.push_back("probe sees agent '" + s.userAgent() + "' bearer " + (s.hasBearer() ? "yes" : "no"));
        return proceed(s);
    }

private:
    std::vector<std::string>& seen_;
};

TEST_F(NetworkTest, InterceptorsRunOnTheFirstRequestOnlyConfigurationOutermost) {
    // The body has a line break, to show that the validation log entry takes over the whole text
    // and not just its first line.
    server.route(
        "/v",
        HttpAnswer{.status = 422, .body = "{\"errors\":[\"name\"]}\nsecond line", .contentType = "application/json"});
    account = Account{"t", "", ""};
    std::vector<std::string> seen;
    http::Session s = request("/v", true);
    s.addInterceptor(std::make_shared<Probe>(seen));
    const http::Response first = s.Post();
    EXPECT_THROW(Network::throwIfFailed(first), NetworkException);
    const http::Response second = s.Post();
    EXPECT_EQ(second.status_code, 422);
    // The probe, added last, ran inside both others and only once.
    ASSERT_EQ(seen.size(), 1u);
    // The agent is already set when the probe runs, so the configuration's interceptor ran before
    // it although the test never added that one itself.
    EXPECT_EQ(seen[0].rfind("probe sees agent 'BrindleManager/4.2.6", 0), 0u);
    EXPECT_NE(seen[0].find("bearer yes"), std::string::npos);
    const std::string address = server.url("/v");
    const std::vector<std::string> expected{
        "info [network] HTTP request to " + address,
        "info [network] HTTP status received: HTTP/1.1 422 Unprocessable Content (" + address + ")",
        "info [network] HTTP validation error (422): \n{\"errors\":[\"name\"]}\nsecond line",
    };
    const auto lines = networkLines();
    // One line from setup and three from the first request. The second Post goes out without
    // interceptors and adds none, while the server counts both requests.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "trace [network] Network::setup");
    EXPECT_EQ(lines[1], expected[0]);
    // The reason phrase follows the server; the rest is fixed.
    EXPECT_EQ(lines[2].rfind("info [network] HTTP status received: HTTP/1.1 422 ", 0), 0u);
    EXPECT_EQ(lines[3], expected[2]);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(NetworkTest, TheTokenGoesOnlyToConfiguredOrigins) {
    // A second server that the configuration does not name, so its origin is foreign although it
    // runs on the same machine.
    HttpTestServer other;
    other.route("/upload", HttpAnswer{});
    account = Account{"tok", "", ""};
    http::Session s = Network::configureSession();
    s.setUrl(other.url("/upload"));
    // The parameters of a signed address act as credentials: the names may be logged, the values
    // may not.
    s.setParameters({{"signature", "s3cr3t"}, {"expires", "99"}});
    s.addInterceptor(Network::authInterceptor());
    const http::Response r = s.Put();
    ASSERT_FALSE(r.error) << r.error.message;
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].headerCount("Authorization"), 0u);
    EXPECT_TRUE(log.contains("warning [network] The account's token is not sent to " + other.url("/upload") +
                             "?signature&expires"));
    // Goes through all captured lines, not just those of the network channel, so the value cannot
    // slip out by another route.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST_F(NetworkTest, FailedAnswersBecomeExceptionsWithTheServerMessage) {
    // One answer of the server and what throwIfFailed must make of it. An empty serverMessage
    // means that the exception falls back to the status line.
    struct Case {
        int status;
        std::string contentHeader;
        std::string contentType;
        std::string body;
        bool throws;
        std::string serverMessage;
    };
    // The statuses 399 and 600 bracket the range that throws, 400 to 599. A server message is
    // taken only from a JSON content type, in any letter case and including "+json", and only when
    // "message" is a non-empty string. A number, an empty text, broken JSON, an array or another
    // content type leaves it empty, and none of these may raise an exception of its own.
    const Case cases[] = {
        {302, "Content-Type", "text/plain", "moved", false, ""},
        {399, "Content-Type", "text/plain", "", false, ""},
        {600, "Content-Type", "text/plain", "", false, ""},
        {200, "Content-Type", "application/json", "{\"message\":\"fine\"}", false, ""},
        {400, "Content-Type", "application/problem+json", "{\"message\":\"Bad thing\"}", true, "Bad thing"},
        {404, "CONTENT-TYPE", "APPLICATION/JSON", "{\"message\":\"No such package\"}", true, "No such package"},
        {499, "Content-Type", "application/json", "{\"message\":42}", true, ""},
        {500, "Content-Type", "text/html", "<html>{\"message\":\"x\"}</html>", true, ""},
        {503, "Content-Type", "application/json", "{\"message\":\"\"}", true, ""},
        {599, "Content-Type", "application/json", "{\"message\":", true, ""},
        {502, "Content-Type", "application/json", "", true, ""},
        {500, "Content-Type", "application/json", "[\"message\"]", true, ""},
        {401, "Content-Type", "text/plain", "{\"message\":\"plain text\"}", true, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = "/c" + std::to_string(n++);
        SCOPED_TRACE(path + " " + std::to_string(c.status));
        // The content type goes in through the header list, which lets a case choose the spelling
        // of the header's name as well.
        HttpAnswer answer{.status = c.status, .headers = {{c.contentHeader, c.contentType}}, .body = c.body};
        answer.contentType = "";
        server.route(path, answer);
        const http::Response r = request(path, false).Get();
        ASSERT_FALSE(r.error) << r.error.message;
        ASSERT_EQ(r.status_code, c.status);
        if (!c.throws) {
            EXPECT_NO_THROW(Network::throwIfFailed(r));
            continue;
        }
        try {
            Network::throwIfFailed(r);
            ADD_FAILURE() << "no exception";
        } catch (const NetworkException& e) {
            EXPECT_EQ(e.statusCode, c.status);
            EXPECT_EQ(e.errorCode, 0);
            EXPECT_EQ(e.url, server.url(path));
            EXPECT_EQ(e.serverMessage, c.serverMessage);
            EXPECT_EQ(r.status_line.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u);
            // With a server message the status line follows in brackets, as in "No such package
            // (HTTP/1.1 404 ...)"; without one it stands alone. It is taken from the response
            // because the reason phrase is the server's choice.
            const std::string expected =
                c.serverMessage.empty() ? r.status_line : c.serverMessage + " (" + r.status_line + ")";
            EXPECT_EQ(std::string(e.what()), expected);
            EXPECT_EQ(e.message, expected);
            // A copy has to carry its own text, since exceptions are copied when caught by value
            // or stored.
            const NetworkException copy = e;
            EXPECT_EQ(std::string(copy.what()), expected);
        }
    }
}

TEST_F(NetworkTest, TransportFailuresGiveACodeAndNoStatus) {
    int closedPort = 0;
    {
        // The server lives just long enough to have been given a port. After this block nothing
        // listens there, and a connection is refused.
        HttpTestServer gone;
        closedPort = gone.port();
    }
    // The status line still arrives before the connection is dropped. This case therefore has both
    // a transport error and the status 500.
    server.route("/drop", HttpAnswer{.status = 500, .drop = true});
    server.route("/slow", HttpAnswer{.body = "late", .delay = 30s});
    struct Case {
        const char* what;
        std::string url;
        std::chrono::milliseconds timeout;
    };
    const Case cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/x", 60s},
        {"dropped", server.url("/drop"), 60s},
        {"time-out", server.url("/slow"), 300ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        http::Session s = Network::configureSession();
        s.setUrl(c.url);
        s.setTimeout(c.timeout);
        const http::Response r = s.Get();
        try {
            Network::throwIfFailed(r);
            ADD_FAILURE() << "no exception";
        } catch (const NetworkException& e) {
            EXPECT_NE(e.errorCode, 0);
            // The transport error wins over any status: its code and its message are what the
            // exception carries, even in the dropped case, where 500 was received.
            EXPECT_EQ(e.errorCode, r.error.code);
            EXPECT_FALSE(r.error.message.empty());
            EXPECT_EQ(std::string(e.what()), r.error.message);
            EXPECT_EQ(e.statusCode, std::string(c.what) == "dropped" ? 500 : 0);
        }
        EXPECT_TRUE(log.contains("info [network] Network error: " + r.error.message));
    }
}

TEST(NetworkSetup, SessionsBeforeSetupAreRefused) {
    // The two calls answer a missing setup differently: preparing a session throws, while the
    // interceptor is simply null.
    EXPECT_THROW(Network::configureSession(), std::logic_error);
    EXPECT_EQ(Network::authInterceptor(), nullptr);
}

TEST(NetworkSetup, TimeOutAndSpeedLimitFollowTheConfiguration) {
    struct Case {
        std::string timeout;
        std::string speed;
        std::int64_t expectedLimit;  // -1: the read fails
        std::chrono::milliseconds expectedTimeout;
    };
    // A limit is used as it stands up to the largest signed 64-bit value. Above that, but still
    // within 64 unsigned bits, it becomes 0, which means unlimited. 18446744073709551616 is one
    // more than 64 bits hold and fails to read, as do negative numbers and words in either key.
    const Case cases[] = {
        {"30", "0", 0, 30000ms},
        {"5", "1", 1, 5000ms},
        {"30", "65536", 65536, 30000ms},
        {"30", "9223372036854775807", 9223372036854775807, 30000ms},
        {"30", "9223372036854775808", 0, 30000ms},
        {"30", "18446744073709551615", 0, 30000ms},
        {"30", "18446744073709551616", -1, 0ms},
        {"30", "-1", -1, 0ms},
        {"30", "fast", -1, 0ms},
        {"thirty", "0", -1, 0ms},
        {"-5", "0", -1, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout + " / " + c.speed);
        auto config =
            Configuration::fromIniText("[serverorigin]\ndefault=https://a.example\ntimeout-seconds=" + c.timeout +
                                       "\n[network]\ncpr_max_speed=" + c.speed + "\n");
        // Setup accepts the bad values without complaint, since it stands outside the check. The
        // exception is due when the session is prepared.
        Network::setup(*config, [] { return std::optional<Account>(); });
        if (c.expectedLimit < 0) {
            EXPECT_ANY_THROW(Network::configureSession());
            continue;
        }
        const http::Session s = Network::configureSession();
        EXPECT_EQ(s.timeout(), c.expectedTimeout);
        EXPECT_EQ(s.uploadLimit(), c.expectedLimit);
        EXPECT_EQ(s.downloadLimit(), c.expectedLimit);
    }
}

TEST_F(NetworkTest, EveryPreparedRequestEndsWhenItStallsWithTheStallNamed) {
    // The default configuration watches for stalls; a small value makes the test quick.
    EXPECT_EQ(Network::configureSession().stallTimeout(), 30s);
    // Changed after setup, which works because the value is read again for each prepared session.
    config->putString("network.stall-timeout-seconds", "1");
    server.route("/half", HttpAnswer{.contentType = "application/octet-stream", .hold = true});
    http::Session s = request("/half", true);
    // Replaces the configured whole time-out, so that an hour would pass before it could end the
    // transfer. Only the stall watch can finish the test in time.
    s.setTimeout(3600s);  // as downloads set their own
    const auto began = std::chrono::steady_clock::now();
    const http::Response r = s.Download([](std::string_view) { return true; });
    // Far more than the one second configured, to leave room for a loaded machine, and still far
    // less than the hour above.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    try {
        Network::throwIfFailed(r);
        ADD_FAILURE() << "no exception";
    } catch (const NetworkException& e) {
        EXPECT_EQ(std::string(e.what()), "The transfer stalled: no data was received or sent for 1 s.");
    }
}

TEST(NetworkSetup, StallTimeOutFollowsTheConfiguration) {
    struct Case {
        // Absent and empty are different cases: a missing key gives the default of 30 s, a key
        // without text is an error.
        std::optional<std::string> value;  // empty: the key is absent
        std::chrono::seconds expected;     // -1: the read fails
    };
    // Zero is a valid value and is passed on as zero. The last row is cut to what a signed 64-bit
    // count of nanoseconds can hold: 9223372036854775807 ns are 9223372036 whole seconds.
    const Case cases[] = {
        {std::nullopt, 30s},
        {"2", 2s},
        {"0", 0s},
        {"-1", -1s},
        {"soon", -1s},
        {"", -1s},
        // Longer than the clock can count is as long as it can.
        {"9223372036854775807", 9223372036s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(absent)"));
        auto config = Configuration::fromIniText(
            "[serverorigin]\ndefault=https://a.example\ntimeout-seconds=30\n"
            "[network]\ncpr_max_speed=0\n" +
            (c.value ? "stall-timeout-seconds=" + *c.value + "\n" : ""));
        Network::setup(*config, [] { return std::optional<Account>(); });
        if (c.expected < 0s) {
            EXPECT_ANY_THROW(Network::configureSession());
            continue;
        }
        EXPECT_EQ(Network::configureSession().stallTimeout(), c.expected);
    }
}

TEST(NetworkSetup, MethodsAreReadExactly) {
    const std::pair<const char*, Network::Method> good[] = {{"GET", Network::Method::GET},
                                                            {"POST", Network::Method::POST},
                                                            {"PUT", Network::Method::PUT},
                                                            {"DELETE", Network::Method::DELETE}};
    for (const auto& [text, method] : good) {
        // Starts from a method other than the expected one, so a parser that leaves its output
        // untouched is noticed even for GET.
        Network::Method m = method == Network::Method::GET ? Network::Method::DELETE : Network::Method::GET;
        Network::parseMethod(nlohmann::json(text), m);
        EXPECT_EQ(m, method) << text;
    }
    // No change of letter case, no trimming and no guess for an unknown word.
    for (const char* bad : {"post", "PATCH", "", " GET"}) {
        Network::Method m = Network::Method::PUT;
        try {
            Network::parseMethod(nlohmann::json(bad), m);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unknown network method value.");
        }
        // A failed parse must leave the caller's value as it was.
        EXPECT_EQ(m, Network::Method::PUT);
    }
    Network::Method m{};
    // A number is not a string, so the JSON library's own type error comes through in place of the
    // message for unknown words.
    EXPECT_THROW(Network::parseMethod(nlohmann::json(1), m), nlohmann::json::type_error);
}

TEST(NetworkSetup, AddressesAreLoggedWithoutSecrets) {
    auto config = configFor("https://account.example");
    // Addresses of the configured origins keep their query; for others only the parameter names
    // remain. A user name and password are removed in both cases. The fifth address begins with
    // the text of a configured origin but names another host, so comparing by prefix would let its
    // secret into the log.
    const std::pair<const char*, const char*> cases[] = {
        {"https://account.example/user?id=5&x=y", "https://account.example/user?id=5&x=y"},
        {"https://usage.example/u?a=b", "https://usage.example/u?a=b"},
        {"https://me:pw@account.example/user", "https://account.example/user"},
        {"https://bucket.example:8443/obj?X-Sig=abc&X-Exp=1&flag", "https://bucket.example:8443/obj?X-Sig&X-Exp&flag"},
        {"https://account.example.evil/p?t=secret", "https://account.example.evil/p?t"},
        {"https://u:p@bucket.example/p", "https://bucket.example/p"},
    };
    for (const auto& [url, logged] : cases) EXPECT_EQ(loggableAddress(*config, url), logged) << url;
    // Letter case and the default port 443 make no difference to an origin, while another scheme
    // or another port does.
    EXPECT_TRUE(isServiceAddress(*config, "https://ACCOUNT.example:443/x"));
    EXPECT_FALSE(isServiceAddress(*config, "http://account.example/x"));
    EXPECT_FALSE(isServiceAddress(*config, "https://account.example:444/x"));
}

}  // namespace
}  // namespace bw::bm
