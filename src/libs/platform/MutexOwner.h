#pragma once
// Who owns a named mutex: lets a service that opens a mutex named after a user check that the
// user (or root) made it, and not someone who took the name first.
#include <sys/types.h>

#include "platform/Handle.h"

namespace bw::platform {

// The uid of the creator of a named mutex (or the owner its descriptor named). False with
// ERROR_INVALID_HANDLE for an unnamed mutex or another kind of handle.
bool getNamedMutexOwner(HANDLE h, uid_t* owner);

}  // namespace bw::platform
