/*
 * Moves a root process to another uid and gid step by step, then sets its capabilities explicitly,
 * leaving just one.
 */
#include "support/ForeignUser.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bw::test {

bool becomeUserKeepingDacOverride(uid_t id) {
    // Without this, leaving uid 0 empties the permitted set, and the capset below could not raise
    // the capability again.
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
    if (::setgroups(0, nullptr) != 0) return false;
    if (::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    const unsigned bit = 1u << CAP_DAC_OVERRIDE;
    data[0].effective = bit;
    data[0].permitted = bit;
    if (::syscall(SYS_capset, &header, data) != 0) return false;
    return ::geteuid() == id && ::getegid() == id;
}

}  // namespace bw::test
