#pragma once
// The two process-wide interceptors of web-service requests.
#include <functional>
#include <optional>
#include <string>

#include "bmcore/network/Account.h"
#include "bmcore/network/http/Session.h"

namespace bw::bm {

class Configuration;

using TokenProvider = std::function<std::optional<Account>()>;

// Puts the program's user agent on every request and logs the request and its outcome.
class ConfigInterceptor : public http::Interceptor {
public:
    // The configuration must outlive the interceptor.
    explicit ConfigInterceptor(const Configuration& configuration);
    http::Response intercept(http::Session& session) override;

    const Configuration& configuration() const noexcept { return configuration_; }
    const std::string& userAgent() const noexcept { return userAgent_; }

private:
    const Configuration& configuration_;
    std::string userAgent_;
};

// Adds the logged-in account's token as bearer authentication, but only for requests to one
// of the configured service origins, so a token never leaves for another host.
class AuthInterceptor : public http::Interceptor {
public:
    AuthInterceptor(TokenProvider tokenProvider, const Configuration& configuration);
    http::Response intercept(http::Session& session) override;

private:
    TokenProvider tokenProvider_;
    const Configuration& configuration_;
};

// "BrindleManager/<version> (<os> <major.minor> <arch>) cpr/1.10.5 curl/<libcurl version>".
std::string buildUserAgent(const Configuration& configuration);
// True when the address's origin is one of the configured `serverorigin.*` origins.
bool isServiceAddress(const Configuration& configuration, const std::string& url);
// The address as it may be logged: in full (without user information) for a service origin,
// otherwise scheme, host, port, path and the names of the query's parameters only.
std::string loggableAddress(const Configuration& configuration, const std::string& url);

}  // namespace bw::bm
