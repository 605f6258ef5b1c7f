#pragma once
// Folders for runtime objects: sockets, lock files and named kernel objects.
//
// Keeps: a per-user object namespace (Windows' session namespace, "Local\" and unprefixed names)
// and a machine-wide one ("Global\").
// Differs: the per-user folder is `$BM_RUNTIME_DIR`, else `$XDG_RUNTIME_DIR/brindle-manager`, else
// `/tmp/brindle-manager-<uid>`. It is created 0700 and checked at every call: a folder that is a
// symbolic link, is owned by another user, or is writable by group or others is refused with
// ERROR_ACCESS_DENIED, because anyone who can write there could plant sockets or objects.
// The machine-wide folder is `<system root>/run/brindle-manager`, root's (or, where no root made
// it, its creator's) and 0755: the deployment service's endpoint lives there, and one folder per
// user, `<uid>`, 0700 and owned by that user, for the user's machine-wide objects ("Global\"
// names). Only root (the service) makes a user's folder, so no user can make, lock or squat
// another's objects, and nothing in the machine folder is writable by another user.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace bw::platform {

// The per-user runtime folder, created and checked. Throws Win32Error.
std::filesystem::path runtimeDir();

// The machine-wide object folder, created and checked. Throws Win32Error.
std::filesystem::path machineNamespaceDir();

// The folder of `uid`'s machine-wide objects, <machine folder>/<uid>, checked: a folder (not a
// link) owned by `uid`, writable by nobody else. With `create`, a missing one is made (0700, owned
// by `uid` and `gid`) where this process may: as root, or for its own uid in a machine folder of
// its own. A missing folder that is not made gives ERROR_PATH_NOT_FOUND. Throws Win32Error
// (ERROR_ACCESS_DENIED for a failed check).
std::filesystem::path userObjectDir(uid_t uid, gid_t gid, bool create = true);

// A short prefix for names in flat system namespaces (POSIX shared memory, abstract sockets),
// derived from the runtime folder so that parallel test sandboxes never collide: "bm-<hex>-".
std::string runtimeNamePrefix();

// Checks that `dir` is a real folder owned by the effective user (or root when `allowRootOwner`)
// and not writable by group or others; throws Win32Error(ERROR_ACCESS_DENIED) otherwise.
void checkPrivateFolder(const std::filesystem::path& dir, bool allowRootOwner = false);

}  // namespace bw::platform
