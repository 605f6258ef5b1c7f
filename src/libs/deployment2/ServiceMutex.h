#pragma once
// The user's service mutex: the core program makes it and keeps it while it runs; the service's
// task worker owns it while a task runs, and refuses tasks (status 5) while it does not exist. Its
// name carries the user's uid, so that one user's programs never share or block another's.
#include <sys/types.h>

#include <string>

namespace bw::bm::deployment2 {

// Full access for the creator; waiting only for the system and interactive users.
inline constexpr const char* kServiceMutexSddl = "D:(A;;GA;;;CO)(A;;0x00100000;;;SY)(A;;0x00100000;;;IU)";

// "Global\com.brindleworks.deployment.servicemutex.<uid>".
std::string serviceMutexName(uid_t uid);

}  // namespace bw::bm::deployment2
