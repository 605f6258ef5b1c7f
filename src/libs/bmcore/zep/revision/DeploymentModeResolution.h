#pragma once
// Turning the auto deployment mode into a concrete one: destinations under the Program Files
// folder need the deployment service.
#include <filesystem>
#include <set>

#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/model/PackageTypes.h"

namespace bw::bm::zep {

// True when every element of `prefix` equals the element of `path` at the same place (compared
// exactly, letter case counts); an equal path counts and an empty prefix prefixes everything.
bool isPathPrefix(const std::filesystem::path& prefix, const std::filesystem::path& path);

// Service when a destination lies under the Program Files folder, default otherwise (also for
// none).
DeploymentMode resolveDeploymentMode(const DeploymentPlan::StepMap& destinations);
DeploymentMode resolveDeploymentMode(const std::set<std::filesystem::path>& destinations);
// `mode` unchanged unless it is auto; then the form above over `paths`.
DeploymentMode resolveDeploymentMode(DeploymentMode mode, const std::set<std::filesystem::path>& paths);

}  // namespace bw::bm::zep
