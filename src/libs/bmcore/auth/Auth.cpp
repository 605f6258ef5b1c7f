/*
 * Checks, verifies and remembers the token that identifies the user to the account service. One
 * helper prepares the session for both requests, so they differ only in path, method and headers.
 * A login sets the account first, then asks for the user record, and writes the token to the
 * secure store once the answer has proved usable. The login without arguments takes its token from
 * that store and goes through the same verification. Logging out clears both places, the account
 * in memory and the stored token.
 */
#include "bmcore/auth/Auth.h"

#include <nlohmann/json.hpp>

#include "bmcore/auth/securestore/SecureStore.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/logging/Log.h"
#include "bmcore/network/Network.h"
#include "bmcore/network/http/Session.h"
#include "common/JsonParse.h"

namespace bw::bm {

const std::string rememberTokenKey = "rds.zv.yqkcybyyeactda.tipsrllvmeuuq";

namespace {

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// One request on a prepared session, with the token as bearer and no interceptor of our own.
http::Session accountSession(const Configuration& config, const std::string& path, const std::string& token) {
    // Origin and path are joined as they stand, so the path has to bring its own leading slash, as
    // "/auth" and "/user" do.
    http::Session session = Network::configureSession();
    session.setUrl(config.getString("serverorigin.default") + path);
    session.setBearer(token);
    return session;
}

// Reads a string member into `out`; a missing member leaves it empty, any other kind fails.
bool readString(const nlohmann::json& document, const char* name, std::string& out) {
    const auto it = document.find(name);
    if (it == document.end()) {
        out.clear();
        return true;
    }
    // A JSON null is a present member that is not a string, so it fails here, while a missing
    // member passes as empty text.
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

Auth::Auth(const Configuration& configuration) : config(configuration) {
    // Without this setting the store's entropy stays as it was; while that is empty, no token can
    // be sealed or opened.
    if (auto entropy = config.find("securestore.entropy")) SecureStore::setEntropy(*entropy);
}

Auth::~Auth() = default;

AuthStatus Auth::isLoggedIn() {
    if (!account_) return AuthStatus::LoggedOut;
    http::Session session = accountSession(config, "/auth", account_->token);
    const http::Response response = session.Head();
    if (response.error) {
        LOG(error) << "[auth] Network error in "
                   << "isLoggedIn"
                   << ": " << response.error.message;
        return AuthStatus::Indeterminate;
    }
    if (isSuccess(response.status_code)) return AuthStatus::LoggedIn;
    if (response.status_code == 401) return AuthStatus::LoggedOut;
    LOG(error) << "[auth] Unexpected status code in "
               << "isLoggedIn"
               << ": " << response.status_line << ".";
    return AuthStatus::Indeterminate;
}

void Auth::login(const std::string& token) {
    account_ = Account{token, {}, {}};
    http::Session session = accountSession(config, "/user", token);
    session.updateHeader({{"Accept", "application/json"}});
    const http::Response response = session.Get();
    if (response.error) {
        LOG(warning) << "[auth] Encountered during login verification request. Assuming a connection issue. Error: "
                     << response.error.message;
        throw NetworkException(response);
    }
    if (response.status_code == 401) {
        LOG(warning) << "[auth] Cannot retrieve user information if user is not logged in";
        throw ApiTokenInvalidException("Invalid token.");
    }
    if (!isSuccess(response.status_code)) {
        LOG(error) << "[auth] Unexpected status code in "
                   << "login"
                   << ": " << response.status_line << ".";
        throw NetworkException(response);
    }

    bool valid = false;
    try {
        const auto document = utils::parseJson(response.text);
        // The object test has to come first: find() on an array such as [] returns end(), so both
        // members would count as missing and the answer would pass as a user with empty fields.
        // The strings go straight into the account, so {"login":"a","email":5} leaves login as "a"
        // although the call throws.
        valid = document.is_object() && readString(document, "login", account_->login) &&
                readString(document, "email", account_->email);
    } catch (const nlohmann::json::exception&) {
        valid = false;
    }
    if (!valid) {
        LOG_PAYLOAD(error, response.text) << "[auth] '/user' endpoint didnt return valid json:";
        throw std::runtime_error("Invalid response.");
    }
    LOG(info) << "[auth] Account loaded successfully.";
    // Reached only after a valid record, so a refused token never replaces the remembered one. A
    // failed store is logged there and does not fail the login.
    SecureStore::store(rememberTokenKey, token);
}

void Auth::login() {
    LOG(trace) << "[auth] Auth::login";
    // No stored value and a stored empty text become the same case here.
    const std::string token = SecureStore::retrieve(rememberTokenKey).value_or(std::string());
    if (token.empty()) {
        LOG(debug) << "[auth] No api token found in store.";
        throw ApiTokenInvalidException("Token does not exist.");
    }
    LOG(debug) << "[auth] Api token was found";
    login(token);
}

void Auth::logout() {
    LOG(trace) << "[auth] Auth::logout";
    // There is no return here: a token can be remembered while no account is loaded, and it must
    // still be erased.
    if (!account_) LOG(warning) << "[auth] There is no account available for logout.";
    SecureStore::erase(rememberTokenKey);
    account_.reset();
}

}  // namespace bw::bm
