/*
 * Converts SIDs between their text and Unix ids, and finds account names for them. Equality
 * compares text, so `parse` rewrites its input into one normal spelling and `forUser` and
 * `forGroup` build the same form. The way back, in `uid`, `gid` and `accountName`, compares with
 * the well-known constants first and then reads the number behind a fixed prefix.
 */
#include "platform/Sid.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <vector>

namespace bw::platform {

namespace wellknown {
// Built during start-up, so static initialisers in other source files must not rely on these
// constants.
const Sid LocalSystem = *Sid::parse("S-1-5-18");
const Sid LocalService = *Sid::parse("S-1-5-19");
const Sid NetworkService = *Sid::parse("S-1-5-20");
const Sid Administrators = *Sid::parse("S-1-5-32-544");
const Sid Users = *Sid::parse("S-1-5-32-545");
const Sid AuthenticatedUsers = *Sid::parse("S-1-5-11");
const Sid Interactive = *Sid::parse("S-1-5-4");
const Sid Everyone = *Sid::parse("S-1-1-0");
const Sid CreatorOwner = *Sid::parse("S-1-3-0");
const Sid CreatorGroup = *Sid::parse("S-1-3-1");
const Sid LocalAdministrator = *Sid::parse("S-1-5-21-0-0-0-500");
}  // namespace wellknown

namespace {

// Accepts digits only, over the whole string: a sign, a space or a trailing character fails, and
// so does a value beyond 64 bits. Leading zeros pass.
bool parseNumber(std::string_view s, unsigned long long& out) {
    if (s.empty() || s.size() > 20) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::optional<unsigned long long> suffixAfter(const std::string& text, std::string_view prefix) {
    // The prefix alone, with no number behind it, is refused too.
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    unsigned long long v = 0;
    if (!parseNumber(std::string_view(text).substr(prefix.size()), v)) return std::nullopt;
    // Callers cast to a 32-bit id; 4294967296 would wrap to 0, which is root.
    if (v > 0xffffffffull) return std::nullopt;
    return v;
}

bool isRootSid(const Sid& s) {
    return s == wellknown::LocalSystem || s == wellknown::Administrators || s == wellknown::LocalAdministrator;
}

}  // namespace

std::optional<Sid> Sid::parse(std::string_view text) {
    // S-<revision 1>-<authority>-<sub>... with at most 15 sub-authorities.
    if (text.size() < 5 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 2;
    // An empty part, as in "S-1-5-" or "S-1--5", is kept here and refused by `parseNumber` below.
    while (true) {
        auto dash = text.find('-', start);
        parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // Revision, authority and 15 sub-authorities make 17 parts. "S-1-5" passes with no
    // sub-authority.
    if (parts.size() < 2 || parts.size() > 17 || parts[0] != "1") return std::nullopt;
    // Rebuilt from the parsed numbers so that spellings compare equal: "s-1-05-018" becomes
    // "S-1-5-18" and matches LocalSystem.
    std::string normal = "S";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        unsigned long long v = 0;
        if (!parseNumber(parts[i], v)) return std::nullopt;
        // The authority has 48 bits, each sub-authority 32.
        if (i == 1 ? v > 0xffffffffffffull : (i > 1 && v > 0xffffffffull)) return std::nullopt;
        normal += '-';
        normal += std::to_string(v);
    }
    return Sid(std::move(normal));
}

// `forUser(0)` gives "S-1-22-1-0", which is not equal to LocalSystem although `uid` returns 0 for
// both. Compare ids, not SIDs, to ask about root.
Sid Sid::forUser(uid_t uid) { return Sid("S-1-22-1-" + std::to_string(uid)); }
Sid Sid::forGroup(gid_t gid) { return Sid("S-1-22-2-" + std::to_string(gid)); }

std::optional<uid_t> Sid::uid() const {
    if (isRootSid(*this)) return 0;
    if (auto v = suffixAfter(text_, "S-1-22-1-")) return static_cast<uid_t>(*v);
    return std::nullopt;
}

std::optional<gid_t> Sid::gid() const {
    // LocalAdministrator is left out, unlike in `isRootSid`: it is a user account and yields no
    // gid.
    if (*this == wellknown::LocalSystem || *this == wellknown::Administrators) return 0;
    if (auto v = suffixAfter(text_, "S-1-22-2-")) return static_cast<gid_t>(*v);
    return std::nullopt;
}

Sid currentUserSid() { return Sid::forUser(::geteuid()); }
Sid currentGroupSid() { return Sid::forGroup(::getegid()); }
bool isAdministratorUid(uid_t uid) noexcept { return uid == 0; }

std::optional<std::string> accountName(const Sid& sid) {
    struct Named {
        const Sid* sid;
        const char* name;
    };
    static const Named names[] = {
        {&wellknown::LocalSystem, "SYSTEM"},
        {&wellknown::LocalService, "LOCAL SERVICE"},
        {&wellknown::NetworkService, "NETWORK SERVICE"},
        {&wellknown::Administrators, "Administrators"},
        {&wellknown::Users, "Users"},
        {&wellknown::AuthenticatedUsers, "Authenticated Users"},
        {&wellknown::Interactive, "INTERACTIVE"},
        {&wellknown::Everyone, "Everyone"},
        {&wellknown::CreatorOwner, "CREATOR OWNER"},
        {&wellknown::CreatorGroup, "CREATOR GROUP"},
        {&wellknown::LocalAdministrator, "Administrator"},
    };
    for (const auto& n : names) {
        if (*n.sid == sid) return std::string(n.name);
    }
    // The strings of the looked-up entry live in this buffer, so the name is copied out before
    // returning. An entry that does not fit gives nullopt.
    std::vector<char> buf(16384);
    if (auto v = suffixAfter(sid.toString(), "S-1-22-1-")) {
        struct passwd pw {};
        struct passwd* r = nullptr;
        // A lookup that finds no entry also returns 0; only `r` tells the two apart.
        if (getpwuid_r(static_cast<uid_t>(*v), &pw, buf.data(), buf.size(), &r) == 0 && r)
            return std::string(r->pw_name);
        return std::nullopt;
    }
    if (auto v = suffixAfter(sid.toString(), "S-1-22-2-")) {
        struct group gr {};
        struct group* r = nullptr;
        if (getgrgid_r(static_cast<gid_t>(*v), &gr, buf.data(), buf.size(), &r) == 0 && r)
            return std::string(r->gr_name);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace bw::platform
