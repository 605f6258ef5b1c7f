/*
 * Decides whether a calling process may have the service write as root. Root and the service's own
 * uid pass at once; for others polkit is asked, and only when it counts as absent does membership
 * of a configured group decide. The difference between "refused or failed" and "nobody to ask" is
 * carried from askAuthority to authorizeRootWrite, which also words the reason for the log. The
 * group name comes from an ini file that is used only if its owner and mode pass a check.
 */
#include "BWDeployment_Win2/authorization/Authorization.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <polkit/polkit.h>

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include "common/FileIo.h"
#include "common/UniqueFd.h"
#include "platform/FileRead.h"
#include "platform/FsIdentity.h"
#include "platform/KnownFolders.h"

namespace bw::bm::deployment_service {

namespace fs = std::filesystem;

namespace {

// The authority's answer; none when there is no authority to ask.
struct AuthorityAnswer {
    // Three outcomes matter to authorizeRootWrite: answered without a failure text means that
    // authorized counts; answered with one means refusal; not answered means that the group
    // decides.
    bool answered = false;
    bool authorized = false;
    std::string failure;  // why the authority could not be asked (for the log)
};

template <typename T>
struct GObjectRelease {
    void operator()(T* p) const noexcept {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectRelease<T>>;

// Needs no null test, since unique_ptr calls its deleter only for a pointer that is not null.
struct GErrorRelease {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};

// No bus, or no authority on it (nobody owns its name and none can be started): nobody to ask.
bool authorizationNobodyToAsk(const GError* error) {
    // Of the D-Bus errors only those listed count as absence. Another one, such as access denied,
    // does not match, and the caller is then refused without a look at the group.
    return error->domain == G_IO_ERROR || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_FILE_NOT_FOUND) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER);
}

// Blocks until polkit replies, which with mayAsk can take as long as the user needs to answer the
// prompt.
AuthorityAnswer askAuthority(const CallerProcess& caller, bool mayAsk) {
    AuthorityAnswer answer;
    GError* raw = nullptr;
    GObjectPtr<PolkitAuthority> authority(polkit_authority_get_sync(nullptr, &raw));
    std::unique_ptr<GError, GErrorRelease> error(raw);
    if (!authority) {
        answer.failure = error ? error->message : "no authority";
        return answer;
    }
    // Pid, start time and uid together name the very process that connected, not one that took
    // its pid after it ended.
    GObjectPtr<PolkitSubject> subject(
        polkit_unix_process_new_for_owner(caller.pid, caller.startTime, static_cast<gint>(caller.uid)));
    // GLib expects the error pointer to be null on entry. The earlier error, if there was one, is
    // already owned by the unique_ptr.
    raw = nullptr;
    GObjectPtr<PolkitAuthorizationResult> result(polkit_authority_check_authorization_sync(
        authority.get(), subject.get(), kDeploySystemAction, nullptr,
        mayAsk ? POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION : POLKIT_CHECK_AUTHORIZATION_FLAGS_NONE,
        nullptr, &raw));
    error.reset(raw);
    if (!result) {
        answer.failure = error ? error->message : "no answer";
        // An authority that is there but fails refuses; only its absence lets the group decide.
        answer.answered = !(error && authorizationNobodyToAsk(error.get()));
        return answer;
    }
    answer.answered = true;
    // True only for a granted request. Without mayAsk, an action that would need a password comes
    // back as not authorized.
    answer.authorized = polkit_authorization_result_get_is_authorized(result.get());
    return answer;
}

// A folder or file that only the service's user (root) may change.
bool authorizationTrusted(const struct stat& st) {
    // Mode 0644 passes and 0664 does not, whoever the owner is.
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool callerInGroup(const CallerProcess& caller, const std::string& name) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    // A failed lookup and an unknown group both count as not being a member. The entry's strings
    // lie in buffer, but only the numeric gid is used after this.
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    const gid_t wanted = found->gr_gid;
    // The primary group is compared first, which saves the lookup of the user's other groups.
    if (caller.gid == wanted) return true;
    const std::vector<gid_t> groups = bw::platform::groupsOfUser(caller.uid, caller.gid);
    return std::find(groups.begin(), groups.end(), wanted) != groups.end();
}

}  // namespace

std::uint64_t processStartTime(pid_t pid) {
    std::string text;
    if (bw::platform::readWholeFile("/proc/" + std::to_string(pid) + "/stat", text) != 0) return 0;
    // "pid (comm) state ppid ..."; the start time is the 22nd field, the 20th after the name.
    const auto close = text.rfind(')');
    // The search runs from the end because the process name may itself contain spaces and
    // parentheses.
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    // The text after the name begins with field 3, so 19 reads take fields 3 to 21 and the next
    // one is field 22. A line that is too short makes the last read fail, which gives 0.
    for (int i = 0; i < 19 && rest >> field; ++i) {}
    std::uint64_t start = 0;
    return rest >> start ? start : 0;
}

std::optional<std::string> configuredDeployGroup() {
    const fs::path folder = bw::platform::systemRoot() / "etc" / "brindle-manager";
    const fs::path file = folder / "deployment.ini";
    struct stat st {};
    // The folder is checked too: whoever may write to it could replace the file. A link in its
    // place is refused, as lstat does not follow it.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !authorizationTrusted(st)) return std::nullopt;
    // O_NOFOLLOW refuses a link as the file, and O_NONBLOCK keeps the open from hanging on a FIFO.
    // The checks then use fstat on this descriptor, so they concern the very file that is read.
    const bm::utils::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (!authorizationTrusted(st)) {
        utils::writeLine(STDERR_FILENO,
                         "The configuration " + file.string() + " may be changed by others; it is not used");
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        // The size is tested before the append, so text can reach 65536 + 4096 = 69632 bytes; any
        // further data makes the whole file count as unusable.
        if (n < 0 || text.size() > 65536) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    try {
        boost::property_tree::ptree tree;
        std::istringstream in(text);
        boost::property_tree::ini_parser::read_ini(in, tree);
        const auto group = tree.get_optional<std::string>("authorization.group");
        // An empty name is treated like a missing one, so it never reaches the group lookup.
        if (!group || group->empty()) return std::nullopt;
        return *group;
    } catch (const std::exception& e) {
        utils::writeLine(STDERR_FILENO, "The configuration " + file.string() + " cannot be read: " + e.what());
        return std::nullopt;
    }
}

// The order matters: the first two cases never contact polkit, and the group is looked up only
// when polkit gave no answer. A polkit refusal is therefore final, even for a member of the group.
Authorization authorizeRootWrite(const CallerProcess& caller, bool mayAsk) {
    if (caller.uid == 0) return {true, "root"};
    if (caller.uid == ::geteuid()) return {true, "the service's own user"};
    const AuthorityAnswer answer = askAuthority(caller, mayAsk);
    if (answer.answered) {
        // A failure text together with answered means that polkit was reached but could not
        // decide.
        if (!answer.failure.empty()) return {false, "polkit failed: " + answer.failure};
        return {answer.authorized, "polkit"};
    }
    const auto group = configuredDeployGroup();
    // With neither an authority nor a group, nobody but the two uids above is let through.
    if (!group) return {false, "no authority (" + answer.failure + ") and no group configured"};
    return {callerInGroup(caller, *group), "no authority (" + answer.failure + "), group " + *group};
}

}  // namespace bw::bm::deployment_service
