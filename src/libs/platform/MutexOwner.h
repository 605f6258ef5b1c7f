#pragma once
// A user's named mutex as a root service reaches it: opened in that user's folder of machine-wide
// objects, and who made it, so that the service can check that the user (or root) did.
#include <sys/types.h>

#include "platform/Handle.h"

namespace bw::platform {

// The uid of the creator of a named mutex (or the owner its descriptor named). False with
// ERROR_INVALID_HANDLE for an unnamed mutex or another kind of handle.
bool getNamedMutexOwner(HANDLE h, uid_t* owner);

// Opens the mutex "Global\name" of user `uid` (another user's only as root). The user's lock of
// its folder is not taken, so the user cannot make the opener wait. Null with the last error set
// (ERROR_FILE_NOT_FOUND when no process holds such a mutex, ERROR_PATH_NOT_FOUND without the
// user's folder).
HANDLE openMutexOfUser(uid_t uid, const char* name);

}  // namespace bw::platform
