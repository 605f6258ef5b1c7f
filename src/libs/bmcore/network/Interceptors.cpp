/*
 * Builds the user agent, decides which addresses count as the service's own, and logs or
 * authorises a request on its way through the session's chain. Both interceptors do their own part
 * and then call proceed, which hands the session to the next interceptor or starts the transfer.
 * The test for a service origin is shared: it decides whether a token is attached and whether a
 * query is logged with its values. The user agent is computed once, in the constructor, while the
 * origin test reads the configuration's entries anew whenever it is needed.
 */
#include "bmcore/network/Interceptors.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <stdexcept>

#include "bmcore/config/Configuration.h"
#include "bmcore/logging/Log.h"
#include "bmcore/sysinfo/bwsysinfo.h"

namespace bw::bm {
namespace {

constexpr int kBuiltForOs = 0;  // Linux
// Reported as fixed text, unlike curl's version, which is asked of the library at run time.
constexpr const char* kHttpLibraryVersion = "1.10.5";
constexpr const char* kDefaultVersion = "4.2.6";

// A number outside 0 to 2 throws, which would surface while the user agent is built, before any
// request is made.
const char* osName(int os) {
    switch (os) {
        case 0: return "Linux";
        case 1: return "OSX";
        case 2: return "Windows";
        default: throw std::invalid_argument("Value is not in OperatingSystem enumeration range.");
    }
}

// The names hang on the enumeration's numeric values, so renumbering it would change the text
// without a compile error.
const char* architectureName(sysinfo::Architecture a) {
    switch (static_cast<int>(a)) {
        case 0: return "Unknown";
        case 1: return "x86";
        case 2: return "x64";
        case 3: return "arm64";
        default: throw std::invalid_argument("Value is not in Architecture enumeration range.");
    }
}

// Copies one part out and frees libcurl's own string. An absent part, such as a port not written
// in the address, gives the same empty string as a failed read.
std::string urlPart(CURLU* u, CURLUPart part) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, 0) != CURLUE_OK || !v) return {};
    std::string out(v);
    curl_free(v);
    return out;
}

}  // namespace

std::string buildUserAgent(const Configuration& configuration) {
    const std::string version = configuration.find("application.version").value_or(kDefaultVersion);
    const auto os = sysinfo::getOSVersion();
    return fmt::format("BrindleManager/{} ({} {}.{} {}) cpr/{} curl/{}", version, osName(kBuiltForOs), os.majorPart(),
                       os.minorPart(), architectureName(sysinfo::getArchitecture()), kHttpLibraryVersion,
                       http::curlVersion());
}

bool isServiceAddress(const Configuration& configuration, const std::string& url) {
    const std::string origin = http::originOf(url);
    // Without this an unreadable address would equal any unreadable configured value, since both
    // have the empty origin.
    if (origin.empty()) return false;
    for (const auto& [key, value] : configuration.entries()) {
        // The prefix also takes in serverorigin.timeout-seconds; its number has no scheme, so its
        // origin is empty and cannot match.
        if (key.rfind("serverorigin.", 0) != 0) continue;
        if (http::originOf(value) == origin) return true;
    }
    return false;
}

std::string loggableAddress(const Configuration& configuration, const std::string& url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "(unreadable address)";
    // The text is put together from chosen parts, so user information and a fragment are left out
    // because they are not asked for.
    std::string out = urlPart(u.get(), CURLUPART_SCHEME) + "://" + urlPart(u.get(), CURLUPART_HOST);
    const std::string port = urlPart(u.get(), CURLUPART_PORT);
    if (!port.empty()) out += ":" + port;
    out += urlPart(u.get(), CURLUPART_PATH);
    const std::string query = urlPart(u.get(), CURLUPART_QUERY);
    if (query.empty()) return out;
    if (isServiceAddress(configuration, url)) return out + "?" + query;
    // Other destinations often carry a signature in the query: names only.
    std::string names;
    std::size_t start = 0;
    // Splits at each ampersand and skips empty items: "sig=abc&&exp=5" becomes "sig&exp". The last
    // item ends at the query's size, after which start is one past it and the loop stops.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(start, end - start);
        if (!item.empty()) {
            if (!names.empty()) names += '&';
            names += item.substr(0, item.find('='));
        }
        start = end + 1;
    }
    return out + "?" + names;
}

ConfigInterceptor::ConfigInterceptor(const Configuration& configuration)
        : configuration_(configuration), userAgent_(buildUserAgent(configuration)) {}

http::Response ConfigInterceptor::intercept(http::Session& session) {
    session.setUserAgent(userAgent_);
    // Taken before the request, so the lines about the outcome name the address asked for even
    // when redirects led elsewhere.
    const std::string address = loggableAddress(configuration_, session.fullUrl());
    LOG(info) << "[network] HTTP request to " << address;
    http::Response response = proceed(session);
    if (response.error) {
        LOG(info) << "[network] Network error: " << response.error.message << " (" << address << ")";
    } else {
        LOG(info) << "[network] HTTP status received: " << response.status_line << " (" << address << ")";
        if (response.status_code == 422) LOG(info) << "[network] HTTP validation error (422): \n" << response.text;
    }
    return response;
}

AuthInterceptor::AuthInterceptor(TokenProvider tokenProvider, const Configuration& configuration)
        : tokenProvider_(std::move(tokenProvider)), configuration_(configuration) {}

http::Response AuthInterceptor::intercept(http::Session& session) {
    // Asked when the chain runs, so a login or logout since the session was made is seen; without
    // an account the request goes on unauthorised.
    const std::optional<Account> account = tokenProvider_();
    if (account) {
        if (isServiceAddress(configuration_, session.url()))
            session.setBearer(account->token);
        else
            LOG(warning) << "[network] The account's token is not sent to "
                         << loggableAddress(configuration_, session.fullUrl())
                         << ", which is not one of the configured service origins.";
    }
    return proceed(session);
}

}  // namespace bw::bm
