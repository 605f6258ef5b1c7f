#pragma once
// The form host-application sets are exchanged with the page in (not the settings file's form,
// HostAppInstanceJson.h), and the result of saving the host-application settings.
//
// The set has no to_json: the stored form of one instance must never be picked for the page by
// the JSON library's implicit conversion, so the page form is written by name.
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "detector/HostAppConfigUpdateResult.h"
#include "detector/HostAppInstance.h"

namespace bw::bm::entities {

// The set, {<instance id>: {...}} in key order, replaces `out`. A member whose value is not an
// object takes every default. Wrong types are the JSON library's type error 302; a repeated id is
// std::logic_error "An item with the specified Id already exists"; `out` is untouched on failure.
void from_json(const nlohmann::json& j, std::shared_ptr<HostAppInstanceSet>& out);

// {<instance id>: instance object} in set order (a later equal id replaces an earlier one); no set
// writes {}.
void writePageJson(nlohmann::json& out, std::shared_ptr<HostAppInstanceSet> set);
// "enabled", "family-id", "found-locales", "instance-name", "neutral-instance-id", "plugin-path" (""
// when unset) and "sort-order", with "instance-short-name" and "selected-locale" when set.
void writePageJson(nlohmann::json& out, std::shared_ptr<HostAppInstance> instance);

// {"invalid-instances", "relocated-instances", "removed-instances", "success"}; each reference
// {"instance-id", "instance-name"}.
void to_json(nlohmann::json& j, const HostAppConfigUpdateResult& result);

}  // namespace bw::bm::entities
