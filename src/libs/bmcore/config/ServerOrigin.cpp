/*
 * Takes the text of a web origin apart piece by piece and returns it only if each piece passes.
 * One trailing slash is dropped, the scheme ends at "://", and the remainder is divided into host
 * and optional port. The helpers only answer yes or no; checkedServerOrigin turns a no into one
 * exception text. User names, paths and queries need no test of their own, because "@", "/" and
 * "?" are in none of the accepted character sets.
 */
#include "bmcore/config/ServerOrigin.h"

#include "platform/Environment.h"

#include <stdexcept>
#include <string_view>

namespace bw::bm {

namespace {

bool isDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

bool validPort(std::string_view port) {
    // At most five digits keeps std::stoi far from overflow; leading zeros count as digits, so
    // "00080" passes as 80.
    if (!isDigits(port) || port.size() > 5) return false;
    const int value = std::stoi(std::string(port));
    return value >= 1 && value <= 65535;
}

// Letters, digits, "-" and "." with no empty label: a host name or a dotted IPv4 address.
bool validHostName(std::string_view host) {
    if (host.empty() || host.size() > 253 ||
        host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
            std::string_view::npos)
        return false;
    return host.front() != '.' && host.back() != '.' && host.find("..") == std::string_view::npos;
}

bool validIpv6Literal(std::string_view host) {
    // The size test refuses "[]", which has nothing between its brackets.
    return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
           host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

bool isLoopbackIpv4(std::string_view host) {
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        // Without a further dot, npos serves as the count and substr takes the rest.
        const std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (!isDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
        if (parts == 0 && part != "127") return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

bool isLoopback(std::string_view host) { return host == "localhost" || host == "[::1]" || isLoopbackIpv4(host); }

}  // namespace

std::string checkedServerOrigin(const std::string& text) {
    auto refuse = [&text]() -> std::runtime_error {
        return std::runtime_error(
            "BM_SERVER_ORIGIN must be an https origin, or an http origin of a loopback host, such as "
            "\"https://host:port\" (scheme and host only, no path): \"" +
            text + "\" is refused.");
    };
    std::string origin = text;
    if (!origin.empty() && origin.back() == '/') origin.pop_back();
    const std::size_t sep = origin.find("://");
    if (sep == std::string::npos) throw refuse();
    const std::string scheme = origin.substr(0, sep);
    // A view into `origin`, as are host and port below, so `origin` must stay unchanged while they
    // are in use.
    const std::string_view authority = std::string_view(origin).substr(sep + 3);
    if (scheme != "https" && scheme != "http") throw refuse();

    std::string_view host = authority, port;
    // An IPv6 address has colons of its own, so its end is the bracket; only what follows can be a
    // port.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) throw refuse();
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') throw refuse();
            port = rest.substr(1);
            if (!validPort(port)) throw refuse();
        }
        if (!validIpv6Literal(host)) throw refuse();
    } else {
        const std::size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            if (!validPort(port)) throw refuse();
        }
        if (!validHostName(host)) throw refuse();
    }
    if (scheme == "http" && !isLoopback(host)) throw refuse();
    return origin;
}

std::optional<std::string> serverOriginFromEnvironment() {
    const auto value = platform::getEnv("BM_SERVER_ORIGIN", true);
    if (!value) return std::nullopt;
    return checkedServerOrigin(*value);
}

}  // namespace bw::bm
