/*
 * Drives Auth through login, status check and logout against a local HTTP server, and checks the
 * requests, the account in memory, the remembered token and the log. The fixture points the
 * default server origin at that server and gives Network a callback that reads the account of the
 * same Auth object, which is how a login's token gets into the Authorization header. A login puts
 * the token into the account before it sends and into SecureStore only after a valid answer; the
 * tests of failed logins rest on that difference. A route has to be set before the call that needs
 * it.
 */
#include "bmcore/auth/Auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bmcore/auth/securestore/SecureStore.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/network/Network.h"
#include "platform/Credentials.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
using bw::test::HttpAnswer;
using bw::test::HttpTestServer;
using testing::HasSubstr;
using namespace std::chrono_literals;

// Distinctive enough that the search of the log in TearDown cannot find it by chance.
constexpr char kToken[] = "tok-SECRET-a93be1";

HttpAnswer json(int status, std::string body) {
    return HttpAnswer{.status = status, .body = std::move(body), .contentType = "application/json"};
}

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy taken from the environment would draw the requests away from the local server,
        // so both spellings of each variable are cleared.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                              "ALL_PROXY", "NO_PROXY"})
            ::unsetenv(v);
        config = Configuration::createDefault();
        config->putString("serverorigin.default", server.url());
        // The callback captures the fixture and looks at auth whenever it is called. It is
        // registered before the Auth object exists, hence the check for null.
        Network::setup(*config, [this] { return auth ? auth->account() : std::nullopt; });
        auth = std::make_unique<Auth>(*config);
    }
    void TearDown() override {
        // The token is in no record, whatever the test did.
        EXPECT_EQ(log.text().find(kToken), std::string::npos);
    }
    // Goes by the level at the start of a line and keeps the order of the log, so the tests can
    // compare the whole list.
    std::vector<std::string> errorsAndWarnings() const {
        std::vector<std::string> out;
        for (const auto& l : log.lines())
            if (l.rfind("error ", 0) == 0 || l.rfind("warning ", 0) == 0) out.push_back(l);
        return out;
    }
    // Logs in with an answer of {} so that the account holds the token.
    void loggedIn() {
        server.route("/user", json(200, "{}"));
        // A good login also stores the token, so remembered() is true afterwards.
        auth->login(kToken);
    }
    // Looks for the credential file itself, so the erasing is checked without relying on
    // SecureStore to report it.
    bool remembered() const { return fs::exists(platform::credentialFile(rememberTokenKey)); }

    bw::test::LogCapture log;
    HttpTestServer server;
    std::shared_ptr<Configuration> config;
    std::unique_ptr<Auth> auth;
};

TEST_F(AuthTest, TheEntropyComesFromTheConfiguration) {
    EXPECT_EQ(SecureStore::entropy(), "HwLb1o5b4yx98eB9tvgLG0jgrwNaXjWHfZdxqVJT1");
    EXPECT_EQ(rememberTokenKey, "rds.zv.yqkcybyyeactda.tipsrllvmeuuq");
    config->putString("securestore.entropy", "Other0entropy0text0of0forty0one0letters00");
    // Making an Auth hands the configured entropy to SecureStore, where it is static and so
    // applies to the whole process. The next SetUp puts the default back by making an Auth from a
    // default configuration.
    Auth other(*config);
    EXPECT_EQ(SecureStore::entropy(), "Other0entropy0text0of0forty0one0letters00");
}

TEST_F(AuthTest, IsLoggedInWithoutAnAccountSendsNothing) {
    const auto before = log.lines().size();
    // Without an account the answer is known at once, so there is neither a request nor a log
    // record.
    EXPECT_EQ(auth->isLoggedIn(), AuthStatus::LoggedOut);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(log.lines().size(), before);
}

TEST_F(AuthTest, IsLoggedInMapsEveryAnswer) {
    struct Case {
        int status;
        AuthStatus expected;
        std::string record;  // empty: none
    };
    // The 2xx range, tried at both ends, means logged in and 401 means logged out. Other codes
    // leave the question open and write an error: even a 403 is not taken as logged out.
    const std::vector<Case> cases = {
        {200, AuthStatus::LoggedIn, ""},
        {204, AuthStatus::LoggedIn, ""},
        {299, AuthStatus::LoggedIn, ""},
        {401, AuthStatus::LoggedOut, ""},
        {403, AuthStatus::Indeterminate, "error [auth] Unexpected status code in isLoggedIn: HTTP/1.1 403 Forbidden."},
        {404, AuthStatus::Indeterminate, "error [auth] Unexpected status code in isLoggedIn: HTTP/1.1 404 Not Found."},
        {500, AuthStatus::Indeterminate,
         "error [auth] Unexpected status code in isLoggedIn: HTTP/1.1 500 Internal Server Error."},
    };
    // Without an account the check would return before sending, and no row would reach the server.
    loggedIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server.route("/auth", HttpAnswer{.status = c.status});
        // Remembers where this row's records begin, as the log still holds those of the rows
        // before.
        const auto before = log.lines().size();
        EXPECT_EQ(auth->isLoggedIn(), c.expected);
        const auto request = server.requests().back();
        // Only the status matters here, so the request is a HEAD and does not ask for JSON as the
        // login does.
        EXPECT_EQ(request.method, "HEAD");
        EXPECT_EQ(request.path, "/auth");
        EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
        EXPECT_NE(request.header("Accept"), "application/json");
        std::vector<std::string> errors;
        const auto lines = log.lines();
        for (auto i = before; i < lines.size(); ++i)
            if (lines[i].rfind("error ", 0) == 0) errors.push_back(lines[i]);
        if (c.record.empty())
            EXPECT_TRUE(errors.empty());
        else
            EXPECT_THAT(errors, testing::ElementsAre(c.record));
        // The account is never changed by the check.
        ASSERT_TRUE(auth->account().has_value());
        // Even a 401 leaves the token in the account; only a login or a logout changes it.
        EXPECT_EQ(auth->account()->token, kToken);
    }
}

TEST_F(AuthTest, IsLoggedInWithoutAnAnswerIsIndeterminate) {
    loggedIn();
    struct Case {
        const char* name;
        std::string origin;
        std::string timeout;
    };
    std::string closed;
    {
        // The server ends with this block and gives up its port, which leaves an address where
        // connections are refused.
        HttpTestServer gone;
        closed = gone.url();
    }
    // The answer comes after 5 s, well past the 1 s limit of the time-out row. The refused row has
    // 30 s, so its failure cannot be a time-out.
    server.route("/auth", HttpAnswer{.status = 200, .delay = 5s});
    for (const auto& c : std::vector<Case>{{"refused", closed, "30"}, {"time-out", server.url(), "1"}}) {
        SCOPED_TRACE(c.name);
        // The configuration is changed after Auth was made from it, so these values take effect
        // only because they are read again for the request.
        config->putString("serverorigin.default", c.origin);
        config->putString("serverorigin.timeout-seconds", c.timeout);
        const auto before = log.lines().size();
        EXPECT_EQ(auth->isLoggedIn(), AuthStatus::Indeterminate);
        const auto lines = log.lines();
        std::vector<std::string> errors;
        for (auto i = before; i < lines.size(); ++i)
            if (lines[i].rfind("error ", 0) == 0) errors.push_back(lines[i]);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0], testing::StartsWith("error [auth] Network error in isLoggedIn: "));
        // The rest of the message comes from the network layer and differs by cause, so the test
        // only asks that there is one.
        EXPECT_GT(errors[0].size(), std::string("error [auth] Network error in isLoggedIn: ").size());
    }
}

TEST_F(AuthTest, LoginLoadsTheUserAndRemembersTheToken) {
    struct Case {
        std::string body;
        std::string login;
        std::string email;
    };
    for (const auto& c :
         std::vector<Case>{{"{}", "", ""},
                           {R"({"login":"jo","email":"jo@example.com","id":7})", "jo", "jo@example.com"},
                           {R"({"email":"\u00e4@example.com"})", "", "\xc3\xa4@example.com"}}) {
        SCOPED_TRACE(c.body);
        // Clears the token of the round before, so the one found below was stored by this login.
        // Erasing must also succeed when nothing is stored, as in the first round.
        ASSERT_TRUE(SecureStore::erase(rememberTokenKey));
        server.route("/user", json(200, c.body));
        auth->login(kToken);
        const auto request = server.requests().back();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/user");
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
        ASSERT_TRUE(auth->account().has_value());
        EXPECT_EQ(auth->account()->token, kToken);
        EXPECT_EQ(auth->account()->login, c.login);
        EXPECT_EQ(auth->account()->email, c.email);
        EXPECT_TRUE(log.contains("info [auth] Account loaded successfully."));
        EXPECT_EQ(SecureStore::retrieve(rememberTokenKey), kToken);
    }
    EXPECT_TRUE(errorsAndWarnings().empty());
}

TEST_F(AuthTest, AFailedLoginKeepsTheTokenInTheAccountAndLeavesTheStoreAlone) {
    // An empty error marks the row that ends in a NetworkException, whose status is checked
    // instead of its text.
    struct Case {
        const char* name;
        HttpAnswer answer;
        std::string error;   // what() of the exception
        std::string record;  // the record it writes
        std::string login;   // what the account's login holds afterwards
    };
    const std::string invalid = "error [auth] '/user' endpoint didnt return valid json:";
    // The login is taken over before the e-mail is looked at: a null e-mail leaves "jo" in the
    // account, while a login that is a number leaves it empty. Text after the JSON value, such as
    // a comment, makes the whole body invalid.
    const std::vector<Case> cases = {
        {"refused", json(401, R"({"message":"no"})"), "Invalid token.",
         "warning [auth] Cannot retrieve user information if user is not logged in", ""},
        {"server error", json(500, "{}"), "",
         "error [auth] Unexpected status code in login: HTTP/1.1 500 Internal Server Error.", ""},
        {"not JSON", json(200, "<html>hello</html>"), "Invalid response.", invalid, ""},
        {"empty body", json(200, ""), "Invalid response.", invalid, ""},
        {"an array", json(200, R"([{"login":"jo"}])"), "Invalid response.", invalid, ""},
        {"e-mail null", json(200, R"({"login":"jo","email":null})"), "Invalid response.", invalid, "jo"},
        {"login a number", json(200, R"({"login":5,"email":"a@b"})"), "Invalid response.", invalid, ""},
        {"a comment", json(200, "{\"login\":\"jo\"} // note"), "Invalid response.", invalid, ""},
    };
    // An older token is put into the store first, so that a failed login which overwrote or erased
    // it would be noticed.
    ASSERT_TRUE(SecureStore::store(rememberTokenKey, "remembered-before"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/user", c.answer);
        log.take();
        const auto before = log.lines().size();
        try {
            auth->login(kToken);
            ADD_FAILURE() << "no exception";
        } catch (const Auth::ApiTokenInvalidException& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        } catch (const NetworkException& e) {
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(e.statusCode, c.answer.status);
            // The exception's text may end up in front of the user or in a log, so it must not
            // carry the token.
            EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        const auto lines = log.lines();
        std::vector<std::string> noted;
        for (auto i = before; i < lines.size(); ++i)
            if (lines[i].rfind("error ", 0) == 0 || lines[i].rfind("warning ", 0) == 0) noted.push_back(lines[i]);
        EXPECT_THAT(noted, testing::ElementsAre(c.record));
        // The body is no part of the record's line. It follows between payload markers, so it is
        // looked for in the raw text of the log.
        if (c.record == invalid)  // the body travels as the record's payload
            EXPECT_THAT(log.take(), HasSubstr("\n// {{{ payload\n" + c.answer.body + "\n// payload }}}"));
        ASSERT_TRUE(auth->account().has_value());
        // A refused token stays in the account too. A caller that does not want it there has to
        // log out.
        EXPECT_EQ(auth->account()->token, kToken);
        EXPECT_EQ(auth->account()->login, c.login);
        EXPECT_EQ(auth->account()->email, "");
        EXPECT_FALSE(log.contains("Account loaded successfully."));
        EXPECT_EQ(SecureStore::retrieve(rememberTokenKey), "remembered-before");
    }
}

TEST_F(AuthTest, ASecondLoginReplacesTheAccountBeforeItSends) {
    server.route("/user",
                 std::vector<HttpAnswer>{json(200, R"({"login":"first","email":"f@example.com"})"), json(503, "{}")});
    auth->login("tok-first");
    ASSERT_EQ(auth->account()->login, "first");
    EXPECT_THROW(auth->login(kToken), NetworkException);
    // The failed request already carries the second token, so the account had been replaced before
    // it was sent.
    EXPECT_EQ(server.requests().back().header("Authorization"), std::string("Bearer ") + kToken);
    ASSERT_TRUE(auth->account().has_value());
    EXPECT_EQ(auth->account()->token, kToken);
    // The first user's name must not remain beside the second token, even though no user was
    // loaded for it.
    EXPECT_EQ(auth->account()->login, "");
    EXPECT_EQ(auth->account()->email, "");
    // The remembered token is still the verified one.
    EXPECT_EQ(SecureStore::retrieve(rememberTokenKey), "tok-first");
}

TEST_F(AuthTest, LoginWithTheRememberedToken) {
    // Nothing remembered: no request, the account stays as it was.
    try {
        // Without an argument the token comes from the store. With none there, the call throws
        // before the network or the account is touched.
        auth->login();
        ADD_FAILURE() << "no exception";
    } catch (const Auth::ApiTokenInvalidException& e) {
        EXPECT_STREQ(e.what(), "Token does not exist.");
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(auth->account().has_value());
    EXPECT_TRUE(log.contains("trace [auth] Auth::login"));
    EXPECT_TRUE(log.contains("debug [auth] No api token found in store."));

    // Remembered: the same request as login(token).
    ASSERT_TRUE(SecureStore::store(rememberTokenKey, kToken));
    server.route("/user", json(200, R"({"login":"jo","email":"jo@example.com"})"));
    auth->login();
    EXPECT_TRUE(log.contains("debug [auth] Api token was found"));
    // One request in all, which also confirms that the attempt without a token sent nothing.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(auth->account()->login, "jo");

    // A remembered token that is refused passes the refusal on.
    server.route("/user", json(401, "{}"));
    EXPECT_THROW(auth->login(), Auth::ApiTokenInvalidException);
}

TEST_F(AuthTest, LogoutForgetsTheAccountAndTheRememberedToken) {
    // Without an account: a warning, the remembered token is still erased.
    ASSERT_TRUE(SecureStore::store(rememberTokenKey, kToken));
    // Having no account is no failure. The logout warns and goes on to erase the remembered token,
    // which would otherwise log the user in again.
    EXPECT_NO_THROW(auth->logout());
    EXPECT_TRUE(log.contains("warning [auth] There is no account available for logout."));
    EXPECT_TRUE(log.contains("info [auth] SecureStore: Value deleted: 'rds.zv.yqkcybyyeactda.tipsrllvmeuuq"));
    EXPECT_FALSE(remembered());

    loggedIn();
    ASSERT_TRUE(remembered());
    log.take();
    auth->logout();
    EXPECT_FALSE(auth->account().has_value());
    EXPECT_FALSE(remembered());
    EXPECT_EQ(auth->isLoggedIn(), AuthStatus::LoggedOut);
    // Neither the logout nor the check after it contacts the server: the token is forgotten
    // locally, and without an account there is nothing to ask.
    EXPECT_EQ(server.requests().size(), 1u);  // the login's only
    // One warning in all: a logout that has an account to forget adds none.
    EXPECT_THAT(errorsAndWarnings(), testing::ElementsAre("warning [auth] There is no account available for logout."));
}

}  // namespace
}  // namespace bw::bm
