#include "platform/Sddl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

namespace bw::platform {

namespace {

const std::map<std::string_view, const Sid*>& aliases() {
    static const std::map<std::string_view, const Sid*> m = {
        {"SY", &wellknown::LocalSystem},
        {"BA", &wellknown::Administrators},
        {"LA", &wellknown::LocalAdministrator},
        {"AU", &wellknown::AuthenticatedUsers},
        {"WD", &wellknown::Everyone},
        {"IU", &wellknown::Interactive},
        {"LS", &wellknown::LocalService},
        {"NS", &wellknown::NetworkService},
        {"BU", &wellknown::Users},
        {"CO", &wellknown::CreatorOwner},
        {"CG", &wellknown::CreatorGroup},
        {"PS", &wellknown::CreatorOwner},  // "principal self"
    };
    return m;
}

const std::map<std::string_view, std::uint32_t>& rightNames() {
    static const std::map<std::string_view, std::uint32_t> m = {
        {"GA", GENERIC_ALL}, {"GR", GENERIC_READ}, {"GW", GENERIC_WRITE}, {"GX", GENERIC_EXECUTE},
        {"RC", 0x00020000},  {"SD", 0x00010000},   {"WD", 0x00040000},    {"WO", 0x00080000},
        {"RP", 0x10},        {"WP", 0x20},         {"CC", 0x1},           {"DC", 0x2},
        {"LC", 0x4},         {"SW", 0x8},          {"LO", 0x80},          {"DT", 0x40},
        {"CR", 0x100},       {"FA", 0x001F01FF},   {"FR", 0x00120089},    {"FW", 0x00120116},
        {"FX", 0x001200A0},  {"KA", 0x000F003F},   {"KR", 0x00020019},    {"KW", 0x00020006},
        {"KX", 0x00020019},  {"NR", 0x1},          {"NW", 0x2},           {"NX", 0x4},
    };
    return m;
}

std::optional<Sid> parseTrustee(std::string_view s) {
    if (s.size() == 2) {
        auto it = aliases().find(s);
        if (it == aliases().end()) return std::nullopt;
        return *it->second;
    }
    return Sid::parse(s);
}

std::optional<std::uint32_t> parseRights(std::string_view s) {
    if (s.empty()) return std::nullopt;
    if (std::isdigit(static_cast<unsigned char>(s[0]))) {
        std::uint32_t v = 0;
        int base = 10;
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            s.remove_prefix(2);
            base = 16;
        }
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
        if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
        return v;
    }
    if (s.size() % 2 != 0) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        auto it = rightNames().find(s.substr(i, 2));
        if (it == rightNames().end()) return std::nullopt;
        v |= it->second;
    }
    return v;
}

std::optional<std::vector<std::string>> parsePairs(std::string_view s,
                                                   std::initializer_list<std::string_view> allowed) {
    std::vector<std::string> out;
    while (!s.empty()) {
        bool matched = false;
        for (auto a : allowed) {
            if (s.substr(0, a.size()) == a) {
                out.emplace_back(a);
                s.remove_prefix(a.size());
                matched = true;
                break;
            }
        }
        if (!matched) return std::nullopt;
    }
    return out;
}

std::optional<Ace> parseAce(std::string_view body) {
    std::vector<std::string_view> f;
    std::size_t start = 0;
    while (true) {
        auto semi = body.find(';', start);
        f.push_back(body.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    if (f.size() != 6 && f.size() != 7) return std::nullopt;
    Ace ace;
    ace.typeText = std::string(f[0]);
    if (f[0] == "A")
        ace.type = AceType::Allow;
    else if (f[0] == "D")
        ace.type = AceType::Deny;
    else if (f[0] == "AU")
        ace.type = AceType::Audit;
    else if (f[0] == "ML" || f[0] == "OA" || f[0] == "OD")
        ace.type = AceType::Other;
    else
        return std::nullopt;
    auto flags = parsePairs(f[1], {"OI", "CI", "NP", "IO", "ID", "SA", "FA"});
    if (!flags) return std::nullopt;
    ace.flags = std::move(*flags);
    auto rights = parseRights(f[2]);
    if (!rights) return std::nullopt;
    ace.rights = *rights;
    // Object-type GUIDs only belong to object aces, which this subset does not use.
    if (ace.type != AceType::Other && (!f[3].empty() || !f[4].empty())) return std::nullopt;
    auto trustee = parseTrustee(f[5]);
    if (!trustee) return std::nullopt;
    ace.trustee = *trustee;
    return ace;
}

std::optional<Acl> parseAcl(std::string_view s) {
    Acl acl;
    auto paren = s.find('(');
    auto flagsText = s.substr(0, paren);
    auto flags = parsePairs(flagsText, {"P", "AI", "AR", "NO_ACCESS_CONTROL"});
    if (!flags) return std::nullopt;
    acl.flags = std::move(*flags);
    if (paren == std::string_view::npos) return acl;
    s.remove_prefix(paren);
    while (!s.empty()) {
        if (s[0] != '(') return std::nullopt;
        auto close = s.find(')');
        if (close == std::string_view::npos) return std::nullopt;
        auto ace = parseAce(s.substr(1, close - 1));
        if (!ace) return std::nullopt;
        acl.aces.push_back(std::move(*ace));
        s.remove_prefix(close + 1);
    }
    return acl;
}

// The position of the next "X:" component marker at or after `from`, outside parentheses.
std::size_t nextComponent(std::string_view s, std::size_t from) {
    int depth = 0;
    for (std::size_t i = from; i + 1 < s.size(); ++i) {
        if (s[i] == '(')
            ++depth;
        else if (s[i] == ')')
            --depth;
        else if (depth == 0 && s[i + 1] == ':' && (s[i] == 'O' || s[i] == 'G' || s[i] == 'D' || s[i] == 'S')) {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<SecurityDescriptor> parseSddl(std::string_view text) {
    SecurityDescriptor sd;
    if (text.empty()) return sd;  // an empty descriptor: no owner, group or lists
    std::size_t pos = nextComponent(text, 0);
    if (pos != 0) return std::nullopt;
    bool seen[4] = {false, false, false, false};
    while (pos != std::string_view::npos) {
        char kind = text[pos];
        std::size_t next = nextComponent(text, pos + 2);
        // A SID alias may itself end in a letter followed by ':' only inside this component's text,
        // so an owner "O:BAG:..." splits at "G:" as intended.
        auto body = text.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
        int index = kind == 'O' ? 0 : kind == 'G' ? 1 : kind == 'D' ? 2 : 3;
        if (seen[index]) return std::nullopt;
        seen[index] = true;
        if (kind == 'O' || kind == 'G') {
            auto sid = parseTrustee(body);
            if (!sid) return std::nullopt;
            (kind == 'O' ? sd.owner : sd.group) = *sid;
        } else {
            auto acl = parseAcl(body);
            if (!acl) return std::nullopt;
            (kind == 'D' ? sd.dacl : sd.sacl) = std::move(*acl);
        }
        pos = next;
    }
    return sd;
}

namespace {

mode_t bitsForRights(std::uint32_t rights) {
    mode_t bits = 0;
    if (rights & GENERIC_ALL) bits |= 7;
    if (rights & GENERIC_READ) bits |= 4;
    if (rights & GENERIC_WRITE) bits |= 2;
    if (rights & GENERIC_EXECUTE) bits |= 1;
    if (rights & FILE_READ_DATA) bits |= 4;
    if (rights & (FILE_WRITE_DATA | FILE_APPEND_DATA)) bits |= 2;
    if (rights & FILE_EXECUTE) bits |= 1;
    return bits;
}

}  // namespace

PosixSecurity toPosix(const SecurityDescriptor& sd, mode_t defaultMode) {
    PosixSecurity out;
    if (sd.owner) out.owner = sd.owner->uid();
    if (sd.group) out.group = sd.group->gid();
    const uid_t ownerUid = out.owner.value_or(::geteuid());
    const Sid ownerSid = Sid::forUser(ownerUid);
    const std::optional<gid_t> groupGid = out.group;

    if (!sd.dacl) {
        out.mode = (defaultMode & 0755) | 0600;
        return out;
    }
    mode_t allow[3] = {0, 0, 0};  // owner, group, other
    mode_t deny[3] = {0, 0, 0};
    for (const auto& ace : sd.dacl->aces) {
        if (ace.type != AceType::Allow && ace.type != AceType::Deny) continue;
        // Inherit-only aces say nothing about the object itself.
        if (std::find(ace.flags.begin(), ace.flags.end(), "IO") != ace.flags.end()) continue;
        mode_t bits = bitsForRights(ace.rights);
        int cls;
        const Sid& t = ace.trustee;
        if (t == wellknown::CreatorOwner || t == ownerSid || (sd.owner && t == *sd.owner)) {
            cls = 0;
        } else if (t == wellknown::LocalSystem || t == wellknown::Administrators ||
                   t == wellknown::LocalAdministrator) {
            // Root reads and writes whatever the mode says; the owner class covers a root owner.
            if (ownerUid != 0) continue;
            cls = 0;
        } else if (t == wellknown::CreatorGroup || (groupGid && t.gid() == groupGid)) {
            cls = 1;
        } else if (t == wellknown::AuthenticatedUsers || t == wellknown::Everyone || t == wellknown::Interactive ||
                   t == wellknown::Users) {
            cls = 2;
        } else if (t.gid()) {
            cls = 1;  // another group: group class at most, only when it is the object's group
            if (!groupGid || *t.gid() != *groupGid) continue;
        } else {
            continue;  // a single other user or a service account: no class fits without widening
        }
        (ace.type == AceType::Allow ? allow : deny)[cls] |= bits;
    }
    // "All users" includes the owner and the group, for grants and denials alike.
    mode_t owner = ((allow[0] | allow[2]) & ~(deny[0] | deny[2])) | 06;  // the creator keeps read and write
    mode_t group = (allow[1] | allow[2]) & ~(deny[1] | deny[2]) & 05;
    mode_t other = allow[2] & ~deny[2] & 05;
    out.mode = static_cast<mode_t>((owner << 6) | (group << 3) | other);
    return out;
}

}  // namespace bw::platform
