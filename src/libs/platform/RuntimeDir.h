#pragma once
// Folders for runtime objects: sockets, lock files and named kernel objects.
//
// Keeps: a per-user object namespace (Windows' session namespace, "Local\" and unprefixed names)
// and a machine-wide one ("Global\").
// Differs: the per-user folder is `$BM_RUNTIME_DIR`, else `$XDG_RUNTIME_DIR/brindle-manager`, else
// `/tmp/brindle-manager-<uid>`. It is created 0700 and checked at every call: a folder that is a
// symbolic link, is owned by another user, or is writable by group or others is refused with
// ERROR_ACCESS_DENIED, because anyone who can write there could plant sockets or objects.
// The machine-wide folder is `<system root>/run/brindle-manager`; every user must be able to make
// objects there (as with "Global\" names), so it is created 1777 like /tmp: sticky, so that nobody
// removes another user's objects. Objects in it carry the modes of their security descriptors.
#include <filesystem>
#include <string>

namespace bw::platform {

// The per-user runtime folder, created and checked. Throws Win32Error.
std::filesystem::path runtimeDir();

// The machine-wide object folder, created and checked. Throws Win32Error.
std::filesystem::path machineNamespaceDir();

// A short prefix for names in flat system namespaces (POSIX shared memory, abstract sockets),
// derived from the runtime folder so that parallel test sandboxes never collide: "bm-<hex>-".
std::string runtimeNamePrefix();

// Checks that `dir` is a real folder owned by the effective user (or root when `allowRootOwner`)
// and not writable by group or others; throws Win32Error(ERROR_ACCESS_DENIED) otherwise.
void checkPrivateFolder(const std::filesystem::path& dir, bool allowRootOwner = false);

}  // namespace bw::platform
