#pragma once
// What applying the page's host-application settings gave.
#include <string>
#include <utility>
#include <vector>

namespace bw::bm::entities {

struct HostAppConfigUpdateResult {
    bool success = false;
    // Ids of enabled instances whose plug-ins folder cannot be used; nothing was saved.
    std::vector<std::string> invalidInstances;
    // (instance id, instance name) of instances no longer enabled, and of those whose plug-ins
    // folder moved.
    std::vector<std::pair<std::string, std::string>> removedInstances;
    std::vector<std::pair<std::string, std::string>> relocatedInstances;
};

}  // namespace bw::bm::entities
