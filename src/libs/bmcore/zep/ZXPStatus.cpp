/*
 * Serialises a ZXPStatus for nlohmann::json, which finds to_json by argument-dependent lookup.
 */
#include "bmcore/zep/ZXPStatus.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace bw::bm::illex {

void to_json(nlohmann::json& j, const ZXPStatus& status) {
    nlohmann::json object = nlohmann::json::object();
    object["success"] = status.success;
    object["message"] = status.message;
    if (!status.output.empty()) object["output"] = status.output;
    // Replaces whatever j held; old keys never survive.
    j = std::move(object);
}

}  // namespace bw::bm::illex
