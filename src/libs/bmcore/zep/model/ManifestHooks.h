#pragma once
// The hooks a package asks for in its manifest, by hook point ("install:before", ...).
#include <map>
#include <string>
#include <vector>

namespace bw::bm::zep {

struct ManifestHookEntry {
    std::string name;
    std::map<std::string, std::string> args;

    friend bool operator==(const ManifestHookEntry&, const ManifestHookEntry&) = default;
};

// Hook point name to the package's entries for that point, in the order the manifest lists them.
using ManifestHookLists = std::map<std::string, std::vector<ManifestHookEntry>>;

}  // namespace bw::bm::zep
