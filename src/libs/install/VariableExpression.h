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
// Most that the values of a manifest's variables may hold together, every definition and every use
// counted (also each time a referenced component defines or uses them again). Real manifests
// define and use a few folder paths and names; this stops many copies of a long value before they
// take time or memory.
inline constexpr std::size_t kMaxVariablesSize = std::size_t(8) << 20;

// When the text at `cursor` is "${", reads the name and the closing '}', moves `cursor` past it
// and returns the name; otherwise none, `cursor` unchanged. A bad reference fails with
// "Error parsing variable expression: %1%", %1% the text from the '$' to `end`.
std::optional<std::string> parseVariableExpression(std::string::const_iterator& cursor,
                                                   std::string::const_iterator end);

// Replaces each reference by its value (values are not expanded again) and drops the white space
// around the whole text. Malformed UTF-8 fails with the UTF-8 library's exceptions.
std::string expandVariableExpression(const std::string& text, const VariableContext& scope);

// Expands `text` as the value of the variable `name`: at most kMaxExpandedSize bytes, and at
// most kMaxVariablesSize with `total`, the bytes of the values defined before it, to which it
// adds its own. A refusal names the variable.
std::string expandVariableValue(const std::string& name, const std::string& text, const VariableContext& scope,
                                std::size_t& total);

// Expands `text` where the manifest uses variables (not a definition): at most kMaxExpandedSize
// bytes; what its references put in is added to `total`, which may not pass kMaxVariablesSize. A
// refusal names the variable.
std::string expandVariableUses(const std::string& text, const VariableContext& scope, std::size_t& total);

std::string requiredAttribute(const pugi::xml_node& element, const char* name);
std::string requiredExpandedAttribute(const pugi::xml_node& element, const char* name, const VariableContext& scope);
std::optional<std::string> optionalAttribute(const pugi::xml_node& element, const char* name);
// The attribute expanded with expandVariableUses.
std::optional<std::string> optionalExpandedAttribute(const pugi::xml_node& element, const char* name,
                                                     const VariableContext& scope, std::size_t& total);
// True when the value begins with '1', 't', 'T', 'y' or 'Y'; `fallback` when the attribute is missing.
bool boolAttribute(const pugi::xml_node& element, const char* name, bool fallback);

}  // namespace bw::bm::install
