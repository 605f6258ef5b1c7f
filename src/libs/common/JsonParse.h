#pragma once
// JSON text that comes from outside the program (pages, plug-ins, services, packages, peers).
// Copies, dumps and comparisons of a JSON value recurse once per level, so every such text is
// held to one nesting limit while it is parsed, before anything walks the value.
#include <cstddef>
#include <exception>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace bw::bm::utils {

// Objects and arrays nested deeper than this are refused.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The parsed value. Malformed text, text holding a NUL byte (which the library would take for the
// end of the text) and text nested deeper than kMaxJsonDepth throw nlohmann::json::parse_error (the
// last "... parse error at byte N: nested deeper than 64 levels").
nlohmann::json parseJson(std::string_view text, bool ignoreComments = false);
// As parseJson, with the discarded value in place of the exception.
nlohmann::json parseJsonOrDiscarded(std::string_view text);

// True for the error parseJson throws for text nested too deep, for callers that word it their own way.
bool isNestingError(const std::exception& error) noexcept;

}  // namespace bw::bm::utils
