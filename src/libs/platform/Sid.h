#pragma once
// Security identifiers.
//
// Keeps: SIDs as values with their "S-1-..." text form, the well-known SIDs the callers name, and
// "is this the current user / an administrator" questions.
// Differs: a user is "S-1-22-1-<uid>" and a group "S-1-22-2-<gid>" (the form Samba uses for Unix
// ids). LocalSystem, Administrators and the local Administrator account are root (uid 0, gid 0);
// the other well-known SIDs (Authenticated Users, Interactive, Everyone, Local Service) name no
// single id and map to none.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace bw::platform {

class Sid {
public:
    Sid() = default;  // the null SID: no text, matches nothing
    // Parses "S-1-<authority>(-<sub>)*"; nullopt for anything else.
    static std::optional<Sid> parse(std::string_view text);
    static Sid forUser(uid_t uid);
    static Sid forGroup(gid_t gid);

    const std::string& toString() const noexcept { return text_; }
    bool isNull() const noexcept { return text_.empty(); }
    bool operator==(const Sid&) const = default;
    auto operator<=>(const Sid&) const = default;

    // The uid this SID stands for: S-1-22-1-<uid>, or 0 for LocalSystem, Administrators and the
    // local Administrator account.
    std::optional<uid_t> uid() const;
    // The gid this SID stands for: S-1-22-2-<gid>, or 0 for LocalSystem and Administrators.
    std::optional<gid_t> gid() const;

private:
    explicit Sid(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

namespace wellknown {
extern const Sid LocalSystem;         // S-1-5-18 (SY)
extern const Sid LocalService;        // S-1-5-19 (LS)
extern const Sid NetworkService;      // S-1-5-20 (NS)
extern const Sid Administrators;      // S-1-5-32-544 (BA)
extern const Sid Users;               // S-1-5-32-545 (BU)
extern const Sid AuthenticatedUsers;  // S-1-5-11 (AU)
extern const Sid Interactive;         // S-1-5-4 (IU)
extern const Sid Everyone;            // S-1-1-0 (WD)
extern const Sid CreatorOwner;        // S-1-3-0 (CO)
extern const Sid CreatorGroup;        // S-1-3-1 (CG)
extern const Sid LocalAdministrator;  // S-1-5-21-0-0-0-500 (LA): this machine's Administrator account
}  // namespace wellknown

// The SID of the effective user of this process.
Sid currentUserSid();
// The SID of the effective group of this process.
Sid currentGroupSid();
// True for root.
bool isAdministratorUid(uid_t uid) noexcept;
// The account name of a SID ("root", the user's login name, or the well-known name); nullopt when
// the SID names no known account.
std::optional<std::string> accountName(const Sid& sid);

}  // namespace bw::platform
