#pragma once
// The stored JSON object of one host-application instance (the members of "data").
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "detector/HostAppInstance.h"

namespace bw::bm::entities {

// Optional fields that are unset have no key.
void to_json(nlohmann::json& j, const HostAppInstance& instance);
// `instanceId` is the member name the object was stored under.
std::shared_ptr<HostAppInstance> from_json(const std::string& instanceId, const nlohmann::json& j);

}  // namespace bw::bm::entities
