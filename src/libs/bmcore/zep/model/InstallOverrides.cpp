/*
 * Fills install overrides from JSON, with each member optional.
 */
#include "bmcore/zep/model/InstallOverrides.h"

#include <nlohmann/json.hpp>

namespace bw::bm::zep {

void from_json(const nlohmann::json& j, InstallOverrides& value) {
    // Cleared before the shape check, so a reused object keeps no earlier permissions when j lacks
    // them.
    value.force_permissions.reset();
    if (!j.is_object()) return;
    if (auto it = j.find("force_permissions"); it != j.end()) value.force_permissions = it->get<FilePermissions>();
    if (auto it = j.find("variables"); it != j.end()) readVariableSources(*it, value.variables);
}

}  // namespace bw::bm::zep
