/*
 * Decides whether a set of destinations needs the service mode by comparing each path, element by
 * element, with the Program Files folder. The overloads for a plan's steps and for a plain set
 * feed the same template, each with its own way of getting the path out of an item. Nothing is
 * kept between calls, and the disk is not asked about the destinations themselves.
 */
#include "bmcore/zep/revision/DeploymentModeResolution.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "bmcore/zep/fscompat/SystemQueries.h"

namespace bw::bm::zep {

namespace {

// Built afresh for each resolution: the folder may follow the system root of the moment.
std::vector<std::filesystem::path> deploymentServiceLocations() {
    return {std::filesystem::path(programFilesFolder().string())};
}

template <class Paths, class Key>
DeploymentMode resolveModeOverPaths(const Paths& paths, Key key) {
    const auto locations = deploymentServiceLocations();
    std::optional<DeploymentMode> resolved;
    for (const auto& item : paths) {
        const std::filesystem::path& path = key(item);
        bool contained = false;
        for (const auto& location : locations) {
            if (isPathPrefix(location, path)) {
                contained = true;
                break;
            }
        }
        // A path outside does not speak against the service: one destination inside among many
        // outside still gives service.
        if (!contained) continue;
        if (!resolved)
            resolved = DeploymentMode::service;
        else if (*resolved != DeploymentMode::service)
            throw std::runtime_error("Deployment mode cannot be resolved for conflicting source types.");
    }
    return resolved.value_or(DeploymentMode::default_);
}

}  // namespace

// Whole elements are compared, not characters: "C:/Program Files (x86)/a" does not lie under
// "C:/Program Files", though its text begins the same way.
bool isPathPrefix(const std::filesystem::path& prefix, const std::filesystem::path& path) {
    auto p = path.begin();
    for (auto it = prefix.begin(); it != prefix.end(); ++it, ++p) {
        // The path ran out first, so it is a parent of the prefix at most.
        if (p == path.end()) return false;
        if (it->native() != p->native()) return false;
    }
    return true;
}

DeploymentMode resolveDeploymentMode(const DeploymentPlan::StepMap& destinations) {
    return resolveModeOverPaths(destinations,
                                [](const auto& entry) -> const std::filesystem::path& { return entry.first; });
}

DeploymentMode resolveDeploymentMode(const std::set<std::filesystem::path>& destinations) {
    return resolveModeOverPaths(destinations,
                                [](const std::filesystem::path& path) -> const std::filesystem::path& { return path; });
}

DeploymentMode resolveDeploymentMode(DeploymentMode mode, const std::set<std::filesystem::path>& paths) {
    // A mode the caller named wins without a look at the paths, even when they lie under Program
    // Files.
    if (mode != DeploymentMode::auto_) return mode;
    return resolveDeploymentMode(paths);
}

}  // namespace bw::bm::zep
