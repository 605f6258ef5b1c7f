#pragma once
// What an install or fetch request may override: forced permissions and extra variables.
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/model/VariableSource.h"

namespace bw::bm::zep {

struct InstallOverrides {
    std::optional<FilePermissions> force_permissions;
    VariableSources variables;
};

// Both members optional; a value that is not an object reads as no overrides. Only read, never written.
void from_json(const nlohmann::json& j, InstallOverrides& value);

}  // namespace bw::bm::zep
