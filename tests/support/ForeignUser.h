#pragma once
// Turning a test child into another user for checks that must not rely on file permissions.
#include <sys/types.h>

namespace bw::test {

// Switches the calling process (a child; as root only) to uid and gid `id`, with no
// supplementary groups, keeping CAP_DAC_OVERRIDE so that file permissions do not stop it and
// only an identity check can. False when any step fails.
bool becomeUserKeepingDacOverride(uid_t id);

}  // namespace bw::test
