#pragma once
// Checked access to the JSON documents that the bundle calls carry: an absent member, a value of
// the wrong type or a number that does not fit 32 bits raises the JSON library's error instead of
// reading past the document or casting out of range.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace bw::bm::deployment2::bundlejson {

// The member `key` of `object`: type error 305 when `object` is not an object, out-of-range error
// 403 "key '<key>' not found" when the member is absent.
const nlohmann::json& member(const nlohmann::json& object, const char* key);
// A whole number that fits a signed 32-bit integer: integers, unsigned integers, finite
// floating-point numbers (the fraction cut off) and booleans. Type error 302 for another type,
// out-of-range error 406 for a value that is not finite or does not fit.
std::int32_t int32(const nlohmann::json& value);
// Type error 302 unless a string / a boolean / an array / an object.
const std::string& string(const nlohmann::json& value);
bool boolean(const nlohmann::json& value);
const nlohmann::json& array(const nlohmann::json& value);
const nlohmann::json& object(const nlohmann::json& value);
// Compact, keys in byte order, non-ASCII as raw UTF-8. A key or string that is not valid UTF-8 is
// refused as utils::requireValidUtf8ToSend refuses it.
std::string dumpCompact(const nlohmann::json& value);

}  // namespace bw::bm::deployment2::bundlejson
