#pragma once
// Finding the files of a package on disk: what discovery is given and what it returns.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bmcore/zep/model/PatternDstSrcEntry.h"
#include "bmcore/zep/model/PatternValue.h"
#include "bmcore/zep/store/PlatformInfo.h"

namespace bw::bm::zep {

struct DiscoveryOptions {
    // Every file taken must have a name valid on all of these systems.
    OSCompatibilityFlags compatibility;
    // The installed instance whose own files are being found (0: none); they never count as foreign.
    std::int64_t instanceId = 0;
    // Take files of other installed instances like any other.
    bool skipOwnerLookup = false;
};

struct FileDiscoveryResult {
    std::map<PatternSingular, PatternDstSrcEntry, PatternLess> files;
    // Files that reached the owner look-up (taken or owned elsewhere).
    std::uint64_t fileCount = 0;
    // Instance id to the number of found files it owns.
    std::map<std::int64_t, std::uint64_t> foreignOwners;
};

// Destination pattern to the source patterns that feed it. A destination without a trailing
// expression has at most one source; every source ends in its destination's expression.
using PatternMap = std::map<PatternValue, std::set<PatternValue, PatternLess>, PatternLess>;

// The entries in the evaluator's form, or nothing when one breaks the rules above. A destination
// listed twice keeps its first entry.
std::optional<PatternMap> makePatternMap(
    const std::vector<std::pair<PatternValue, std::set<PatternValue, PatternLess>>>& entries);

// Called with each walked folder and each single source file before it is read.
using BeforeAccess = std::function<void(const std::filesystem::path&)>;

// Installed instance id to the resolved paths of its files.
using ForeignFiles = std::map<std::int64_t, std::vector<std::filesystem::path>>;

struct PathHash {
    std::size_t operator()(const std::filesystem::path& path) const noexcept {
        return std::filesystem::hash_value(path);
    }
};

// A path's text with runs of "/" made one: equal for paths that are equal element by element, and much
// cheaper to hash and keep than the path itself.
std::string pathKey(const std::filesystem::path& path);

// The working state of one discovery, besides its result.
struct DiscoveryState {
    DiscoveryState(FileDiscoveryResult& result, const DiscoveryOptions& options, const ForeignFiles& foreign);

    FileDiscoveryResult& result;
    const DiscoveryOptions& options;
    // Each foreign file (by pathKey) with the lowest id that owns it: one look-up per file.
    std::unordered_map<std::string, std::int64_t> owners;
    // Source path (by pathKey) to the leading variables of the destinations it was taken under.
    std::unordered_map<std::string, std::set<std::string>> taken;
};

}  // namespace bw::bm::zep
