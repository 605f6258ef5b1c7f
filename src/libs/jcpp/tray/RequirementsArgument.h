#pragma once
// The optional requirements argument of the page's package members.
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace bw::bm::tray_agent {

// null: no requirements; an object: its members (each a string, else the JSON library's type
// error 302); anything else: std::logic_error "Incorrect requirements type.".
std::optional<std::map<std::string, std::string>> parseRequirements(const nlohmann::json& value);

}  // namespace bw::bm::tray_agent
