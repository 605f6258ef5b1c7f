/*
 * Keeps absent requirements apart from empty ones: null gives nullopt, while an empty object gives
 * a map with no members.
 */
#include "jcpp/tray/RequirementsArgument.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace bw::bm::tray_agent {

std::optional<std::map<std::string, std::string>> parseRequirements(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) throw std::logic_error("Incorrect requirements type.");
    return value.get<std::map<std::string, std::string>>();
}

}  // namespace bw::bm::tray_agent
