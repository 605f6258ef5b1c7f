/*
 * Switches the calling thread's file-system uid, gid and supplementary groups for the lifetime of
 * a ScopedFsIdentity. The constructor records the current identity, looks up the target user's
 * groups and then switches; the destructor puts the recorded values back. An object must therefore
 * be destroyed on the thread that made it.
 */
#include "platform/FsIdentity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace bw::platform {

namespace {

// setfsuid answers with the previous value whatever happens: asking again tells whether it took.
bool switchFsUid(uid_t uid) {
    ::syscall(SYS_setfsuid, uid);
    // An id of -1 is not valid, so this call changes nothing and only returns the current uid.
    return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == uid;
}

bool switchFsGid(gid_t gid) {
    ::syscall(SYS_setfsgid, gid);
    return static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) == gid;
}

bool switchGroups(const std::vector<gid_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

}  // namespace

std::vector<gid_t> groupsOfUser(uid_t uid, gid_t gid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
    // Room for 32 groups at first. If the user has 40, getgrouplist fails and sets n to 40, and
    // the loop retries with that size.
    int n = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    while (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) groups.resize(static_cast<std::size_t>(n));
    groups.resize(static_cast<std::size_t>(n));
    return groups;
}

ScopedFsIdentity::ScopedFsIdentity(uid_t uid, gid_t gid)
        : oldUid_(static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)))),
          oldGid_(static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)))) {
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
        oldGroups_.resize(static_cast<std::size_t>(n));
        oldGroups_.resize(static_cast<std::size_t>(::getgroups(n, oldGroups_.data())));
    }
    const std::vector<gid_t> groups = groupsOfUser(uid, gid);
    // Groups first: changing them needs the capability the uid switch takes away.
    if (!switchGroups(groups) || !switchFsGid(gid) || !switchFsUid(uid)) {
        // Taken before restore() can change errno. A refused setfsuid or setfsgid reports no
        // errno, hence EPERM when it is zero.
        const int err = errno ? errno : EPERM;
        // The destructor does not run when a constructor throws, so the thread is restored here.
        restore();
        throw std::system_error(err, std::generic_category(),
                                "Cannot act with the rights of uid " + std::to_string(uid));
    }
}

ScopedFsIdentity::~ScopedFsIdentity() { restore(); }

void ScopedFsIdentity::restore() noexcept {
    switchFsUid(oldUid_);
    switchFsGid(oldGid_);
    switchGroups(oldGroups_);
}

}  // namespace bw::platform
