#pragma once
// What saving the host-application settings did (the record alone; its page form is in
// HostAppPageJson.h).
#include <string>
#include <utility>
#include <vector>

namespace bw::bm::entities {

// An instance named in a settings result: its id and its name.
using HostAppInstanceReference = std::pair<std::string, std::string>;

struct HostAppConfigUpdateResult {
    bool success = false;
    // Ids of enabled instances whose plug-ins folder cannot be used; nothing was saved.
    std::vector<std::string> invalidInstances;
    // Instances no longer enabled, and those whose plug-ins folder moved.
    std::vector<HostAppInstanceReference> removedInstances;
    std::vector<HostAppInstanceReference> relocatedInstances;
};

}  // namespace bw::bm::entities
