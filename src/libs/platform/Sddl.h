#pragma once
// Security descriptors in SDDL text, reduced to what POSIX files and objects can carry.
//
// Keeps: the SDDL subset this system uses: "O:" owner, "G:" group, "D:" discretionary list with
// its flags (P, AI, AR) and allow/deny aces "(A|D;flags;rights;;;trustee)", "S:" system list
// (parsed and kept, no effect here); flags OI CI NP IO ID SA FA; rights as GA GR GW GX, the
// standard and file/key two-letter rights, or a number (0x... or decimal); trustees as
// "S-1-..." or the aliases SY BA LA AU WD IU LS NS BU CO CG PS.
// Differs: a descriptor becomes an owner, a group and mode bits (`toPosix`), never wider than the
// descriptor grants and never writable by anyone but the owner: group and other users keep only
// read and execute, because a group or "all users" entry would otherwise let any local user
// change what this system's processes rely on. The owner class always keeps read and write (the
// creator of an object uses it), and root ignores modes anyway, so the SY, BA and LA entries
// need no bits of their own. A deny ace removes its bits from the class it names.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Sid.h"

namespace bw::platform {

enum class AceType { Allow, Deny, Audit, Other };

struct Ace {
    AceType type = AceType::Allow;
    std::string typeText;            // as written: "A", "D", "AU", ...
    std::vector<std::string> flags;  // "OI", "CI", ...
    std::uint32_t rights = 0;        // generic and specific bits
    Sid trustee;                     // aliases resolved; CreatorOwner / CreatorGroup kept as such
};

struct Acl {
    std::vector<std::string> flags;  // "P", "AI", "AR"
    std::vector<Ace> aces;
};

struct SecurityDescriptor {
    std::optional<Sid> owner;
    std::optional<Sid> group;
    std::optional<Acl> dacl;  // nullopt: no list at all (SDDL without "D:")
    std::optional<Acl> sacl;
};

// Access right bits used in the mapping.
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000;
inline constexpr std::uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr std::uint32_t GENERIC_READ = 0x80000000;
inline constexpr std::uint32_t SYNCHRONIZE = 0x00100000;
inline constexpr std::uint32_t FILE_READ_DATA = 0x1;
inline constexpr std::uint32_t FILE_WRITE_DATA = 0x2;
inline constexpr std::uint32_t FILE_APPEND_DATA = 0x4;
inline constexpr std::uint32_t FILE_EXECUTE = 0x20;

// Parses the text; nullopt when it is not valid in this subset.
std::optional<SecurityDescriptor> parseSddl(std::string_view text);

struct PosixSecurity {
    std::optional<uid_t> owner;  // nullopt: the creating user
    std::optional<gid_t> group;  // nullopt: the creating user's group
    mode_t mode = 0600;          // permission bits only (no set-id or sticky)
};

// The owner, group and mode for an object made by the effective user of this process.
// `defaultMode` applies when the descriptor has no discretionary list (never wider than 0644/0755).
PosixSecurity toPosix(const SecurityDescriptor& sd, mode_t defaultMode = 0600);

}  // namespace bw::platform
