#pragma once
// The user's account and the account service's two requests: HEAD "/auth" (is the token still
// accepted?) and GET "/user" (verify a token and load the user record). A verified token is
// remembered in the secure store under `rememberTokenKey`.
//
// Not thread-safe: the owner serialises every call (the application's account lock held
// exclusively around each request, shared while the account is copied). The token is never
// logged and never part of an exception's text.
#include <optional>
#include <stdexcept>
#include <string>

#include "bmcore/app/context/AuthStatus.h"
#include "bmcore/network/Account.h"

namespace bw::bm {

class Configuration;

// The secure-store key of the remembered token.
extern const std::string rememberTokenKey;

class Auth {
public:
    // "Invalid token." (refused by the service) or "Token does not exist." (nothing remembered).
    class ApiTokenInvalidException : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Hands the configuration's `securestore.entropy` to the secure store. The configuration must
    // outlive this object.
    explicit Auth(const Configuration& config);
    virtual ~Auth();
    Auth(const Auth&) = delete;
    Auth& operator=(const Auth&) = delete;

    // LoggedOut without an account (nothing sent); otherwise the service's answer: 2xx LoggedIn,
    // 401 LoggedOut, anything else or no answer Indeterminate (with an error record). Never
    // changes the account. Throws only errors of the configuration or the request set-up.
    AuthStatus isLoggedIn();

    // Replaces the account with the token at once, then loads the user record and remembers the
    // token. Throws ApiTokenInvalidException on 401, NetworkException on another failure and
    // std::runtime_error "Invalid response." for a body that is not an object with string
    // "login" and "email" (missing ones are empty). The account keeps the token after a failure.
    void login(const std::string& token);
    // login(token) with the remembered token; ApiTokenInvalidException "Token does not exist."
    // without a request when none is remembered.
    void login();
    // Forgets the account and the remembered token.
    void logout();

    // A copy of the account; empty when nobody is logged in.
    std::optional<Account> account() const { return account_; }

private:
    std::optional<Account> account_;
    const Configuration& config;
};

}  // namespace bw::bm
