#pragma once
// "${name}" references in manifest attribute values, and reading attributes with or without them.
#include "install/VariableContext.h"

#include <pugixml.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace bw::bm::install {

// Longest text that an expansion may produce; definitions that double each other stop here.
inline constexpr std::size_t kMaxExpandedSize = std::size_t(1) << 20;

// When the text at `cursor` is "${", reads the name and the closing '}', moves `cursor` past it
// and returns the name; otherwise none, `cursor` unchanged. A bad reference fails with
// "Error parsing variable expression: %1%", %1% the text from the '$' to `end`.
std::optional<std::string> parseVariableExpression(std::string::const_iterator& cursor,
                                                   std::string::const_iterator end);

// Replaces each reference by its value (values are not expanded again) and drops the white space
// around the whole text. Malformed UTF-8 fails with the UTF-8 library's exceptions.
std::string expandVariableExpression(const std::string& text, const VariableContext& scope);

std::string requiredAttribute(const pugi::xml_node& element, const char* name);
std::string requiredExpandedAttribute(const pugi::xml_node& element, const char* name, const VariableContext& scope);
std::optional<std::string> optionalAttribute(const pugi::xml_node& element, const char* name);
std::optional<std::string> optionalExpandedAttribute(const pugi::xml_node& element, const char* name,
                                                     const VariableContext& scope);
// True when the value begins with '1', 't', 'T', 'y' or 'Y'; `fallback` when the attribute is missing.
bool boolAttribute(const pugi::xml_node& element, const char* name, bool fallback);

}  // namespace bw::bm::install
