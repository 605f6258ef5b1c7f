#pragma once
// Acting on files with another user's rights on the calling thread only.
//
// Keeps: what impersonating a client gives a Windows service for file access: files made belong
// to the user and the user's permissions apply.
// Differs: the thread's file-system uid and gid and its supplementary groups are switched with the
// raw system calls, which act on the calling thread alone (glibc's wrappers change every thread of
// the process). Only root may switch; other callers fail.
#include <sys/types.h>

#include <vector>

namespace bw::platform {

class ScopedFsIdentity {
public:
    // Becomes `uid`/`gid` with the user's supplementary groups (from the user database; none when
    // the user has no entry). Throws std::system_error when a switch fails (the thread is
    // restored first).
    ScopedFsIdentity(uid_t uid, gid_t gid);
    ScopedFsIdentity(const ScopedFsIdentity&) = delete;
    ScopedFsIdentity& operator=(const ScopedFsIdentity&) = delete;
    // Restores the thread's identity as it was.
    ~ScopedFsIdentity();

private:
    void restore() noexcept;
    uid_t oldUid_;
    gid_t oldGid_;
    std::vector<gid_t> oldGroups_;
};

// The supplementary groups of the user named by `uid` with primary `gid` (empty when unknown).
std::vector<gid_t> groupsOfUser(uid_t uid, gid_t gid);

}  // namespace bw::platform
