#pragma once
// Shape checks of the model's readers. They look at one level only and read members by reference:
// a value from outside may be deep, and copying it (as a conversion to a map or a vector of JSON
// values would) recurses once per level.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace bw::bm::zep {

// The library's type error 302, "type must be <expected>, but is <type of j>".
[[noreturn]] void throwJsonTypeError(const nlohmann::json& j, const std::string& expected);
// `j` itself, or that error.
const nlohmann::json& requireJsonObject(const nlohmann::json& j);
const nlohmann::json& requireJsonArray(const nlohmann::json& j);

}  // namespace bw::bm::zep
