#pragma once
// Callbacks through which the rest of the program follows the store's file work: after a
// deployment changed an installed instance, and before files are touched.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string_view>

#include "bmcore/zep/store/Operation.h"

namespace bw::bm::zep {

struct InstalledPackageInstance;

// What a deployment did to an installed instance; values 1 and 5 are not passed by the store.
enum class DeploymentActionState : std::int32_t {
    installed = 0,  // Install, or Make moving the created files into place
    updated = 1,
    removed = 2,  // Remove
    pushed = 3,   // Push moving the pushed files into place
    pulled = 4,   // Pull
    adopted = 5,
};

// "Install", "Update", "Remove", "Update", "Update", "Install"; any other value "Unknown".
std::string_view deploymentActionName(DeploymentActionState state);

using DeploymentCallback = std::function<void(const InstalledPackageInstance&, DeploymentActionState, const Emitter&)>;
// Each callback gets a copy of the paths of its own.
using PreAccessCallback = std::function<void(std::set<std::filesystem::path>, const Emitter&)>;

}  // namespace bw::bm::zep
