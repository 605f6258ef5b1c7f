#pragma once
// Ending a started program together with everything it started in its process group.
#include <chrono>
#include <vector>

#include "platform/Process.h"

namespace bw::bmcef::detail {

// The live (not yet ended) processes whose group is `pgid`, from /proc.
std::vector<int> liveGroupMembers(int pgid);

// Gives the leader `grace` to end on its own, then SIGTERM to the group, then SIGKILL, each
// followed by a bounded wait; reaps the leader.
void endProcessGroup(bw::platform::Process& leader, int pgid, std::chrono::milliseconds grace);

}  // namespace bw::bmcef::detail
