#pragma once
// Who may have the service write as root: root; a caller of the service's own uid (a service
// started as a user's local server has no more rights than its user); another user when polkit's
// authority grants that user's process the action "com.brindleworks.manager.deploy-system". Where
// no authority answers (no system bus, or nobody owns the authority's name on it), the members of
// the group that the service's own configuration names, and nobody else. That configuration is
// <system root>/etc/brindle-manager/deployment.ini ("[authorization]", "group = <name>"), read only
// when it and its folder belong to root (the service's user) and nobody else may write them.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace bw::bm::deployment_service {

inline constexpr const char* kDeploySystemAction = "com.brindleworks.manager.deploy-system";
inline constexpr const char* kNotAllowedText = "Not allowed to install for all users; install for this user only";

// The process that asks, as the connection showed it.
struct CallerProcess {
    pid_t pid = 0;
    std::uint64_t startTime = 0;  // in clock ticks since boot; 0 when unknown
    uid_t uid = 0;
    gid_t gid = 0;
};

// The start time of process `pid` (/proc/<pid>/stat), 0 when it cannot be read.
std::uint64_t processStartTime(pid_t pid);

struct Authorization {
    bool allowed = false;
    std::string how;  // who decided, for the log: "root", "polkit", "group brindle", ...
};

// Asks as above. With `mayAsk`, the authority may have its agent ask the user (for a password);
// without, only what it grants at once counts. Never throws: a failing authority refuses.
Authorization authorizeRootWrite(const CallerProcess& caller, bool mayAsk);

// The group the service's configuration names, when there is a trustworthy one.
std::optional<std::string> configuredDeployGroup();

}  // namespace bw::bm::deployment_service
