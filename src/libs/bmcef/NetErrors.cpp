/*
 * Translates a network error name into its negative numeric code. The lookup strips the optional
 * prefixes from the name and then compares it with a constant table, falling back to the general
 * failure code. It keeps no state that changes, so it may be called from any thread.
 */
#include "bmcef/NetErrors.h"

#include <array>
#include <utility>

namespace bw::bmcef::detail {

namespace {

// Names are stored without "net::" and "ERR_", since netErrorCode removes both before comparing;
// an entry written with a prefix would never match. The order does not matter to the lookup as
// long as no name appears twice, as the first match wins. All codes are negative, so a result is
// never 0, which Chromium uses for success.
constexpr std::pair<std::string_view, int> kErrors[] = {
    {"IO_PENDING", -1},
    {"FAILED", -2},
    {"ABORTED", -3},
    {"INVALID_ARGUMENT", -4},
    {"INVALID_HANDLE", -5},
    {"FILE_NOT_FOUND", -6},
    {"TIMED_OUT", -7},
    {"FILE_TOO_BIG", -8},
    {"UNEXPECTED", -9},
    {"ACCESS_DENIED", -10},
    {"NOT_IMPLEMENTED", -11},
    {"INSUFFICIENT_RESOURCES", -12},
    {"OUT_OF_MEMORY", -13},
    {"UPLOAD_FILE_CHANGED", -14},
    {"SOCKET_NOT_CONNECTED", -15},
    {"FILE_EXISTS", -16},
    {"FILE_PATH_TOO_LONG", -17},
    {"FILE_NO_SPACE", -18},
    {"FILE_VIRUS_INFECTED", -19},
    {"BLOCKED_BY_CLIENT", -20},
    {"NETWORK_CHANGED", -21},
    {"BLOCKED_BY_ADMINISTRATOR", -22},
    {"SOCKET_IS_CONNECTED", -23},
    {"UPLOAD_STREAM_REWIND_NOT_SUPPORTED", -25},
    {"CONTEXT_SHUT_DOWN", -26},
    {"BLOCKED_BY_RESPONSE", -27},
    {"CLEARTEXT_NOT_PERMITTED", -29},
    {"BLOCKED_BY_CSP", -30},
    {"BLOCKED_BY_ORB", -32},
    {"NETWORK_ACCESS_REVOKED", -33},
    {"CONNECTION_CLOSED", -100},
    {"CONNECTION_RESET", -101},
    {"CONNECTION_REFUSED", -102},
    {"CONNECTION_ABORTED", -103},
    {"CONNECTION_FAILED", -104},
    {"NAME_NOT_RESOLVED", -105},
    {"INTERNET_DISCONNECTED", -106},
    {"SSL_PROTOCOL_ERROR", -107},
    {"ADDRESS_INVALID", -108},
    {"ADDRESS_UNREACHABLE", -109},
    {"SSL_CLIENT_AUTH_CERT_NEEDED", -110},
    {"TUNNEL_CONNECTION_FAILED", -111},
    {"NO_SSL_VERSIONS_ENABLED", -112},
    {"SSL_VERSION_OR_CIPHER_MISMATCH", -113},
    {"SSL_RENEGOTIATION_REQUESTED", -114},
    {"PROXY_AUTH_UNSUPPORTED", -115},
    {"BAD_SSL_CLIENT_AUTH_CERT", -117},
    {"CONNECTION_TIMED_OUT", -118},
    {"HOST_RESOLVER_QUEUE_TOO_LARGE", -119},
    {"SOCKS_CONNECTION_FAILED", -120},
    {"SOCKS_CONNECTION_HOST_UNREACHABLE", -121},
    {"ALPN_NEGOTIATION_FAILED", -122},
    {"SSL_NO_RENEGOTIATION", -123},
    {"PROXY_AUTH_REQUESTED", -127},
    {"PROXY_CONNECTION_FAILED", -130},
    {"NAME_RESOLUTION_FAILED", -137},
    {"NETWORK_ACCESS_DENIED", -138},
    {"TEMPORARILY_THROTTLED", -139},
    {"CERT_COMMON_NAME_INVALID", -200},
    {"CERT_DATE_INVALID", -201},
    {"CERT_AUTHORITY_INVALID", -202},
    {"CERT_CONTAINS_ERRORS", -203},
    {"CERT_NO_REVOCATION_MECHANISM", -204},
    {"CERT_UNABLE_TO_CHECK_REVOCATION", -205},
    {"CERT_REVOKED", -206},
    {"CERT_INVALID", -207},
    {"CERT_WEAK_SIGNATURE_ALGORITHM", -208},
    {"INVALID_URL", -300},
    {"DISALLOWED_URL_SCHEME", -301},
    {"UNKNOWN_URL_SCHEME", -302},
    {"INVALID_REDIRECT", -303},
    {"TOO_MANY_REDIRECTS", -310},
    {"UNSAFE_REDIRECT", -311},
    {"UNSAFE_PORT", -312},
    {"INVALID_RESPONSE", -320},
    {"INVALID_CHUNKED_ENCODING", -321},
    {"METHOD_NOT_SUPPORTED", -322},
    {"EMPTY_RESPONSE", -324},
    {"RESPONSE_HEADERS_TOO_BIG", -325},
    {"CACHE_MISS", -400},
};

}  // namespace

int netErrorCode(std::string_view name) {
    // The prefixes are removed in this order, each at most once and each optional:
    // "net::ERR_TIMED_OUT" becomes "ERR_TIMED_OUT", then "TIMED_OUT", which gives -7. The
    // comparison is case-sensitive.
    if (name.starts_with("net::")) name.remove_prefix(5);
    if (name.starts_with("ERR_")) name.remove_prefix(4);
    for (const auto& [n, code] : kErrors) {
        if (n == name) return code;
    }
    // The same code as FAILED, so a caller cannot tell an unknown or empty name from a real
    // general failure.
    return -2;
}

}  // namespace bw::bmcef::detail
