#pragma once
// The JSON forms the page sends the store's requests in, and the form of a user variable (read and
// written). Each reader fills a record the caller made with its defaults: keys that are absent
// leave their members as they were (but the plain install and deployment options of fetch,
// install and make take the request defaults, true/true/false and `auto`); a key that is present
// replaces its member. Every failure is an
// exception (the JSON library's errors keep their ids) and no half-read record is meant to be used.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/Requests.h"

namespace bw::bm::zep {

// A JSON string as it is, an integer (signed or unsigned) in decimal; anything else is
// std::logic_error "Unexpected Id format.".
std::string idToString(const nlohmann::json& value);
// A string, "archive" or "file-reference": other texts are std::logic_error "Unknown RevisionFormat.",
// other types the library's type error 302.
void from_json(const nlohmann::json& j, RevisionFormat& format);

// An identifier the page sends as a number: integers within the signed 64-bit range as they are, a
// floating value truncated toward zero when the result fits; anything else is type error 302.
std::int64_t readInstanceId(const nlohmann::json& value);

// The member `key` of an object; a missing one is std::invalid_argument "missing field '<key>'":
// the page is told which field it left out, not the JSON library's wording.
const nlohmann::json& requiredRequestKey(const nlohmann::json& object, const char* key);

// The request must be an object (type error 305 otherwise, as indexing it would give); a required
// key that is missing is std::invalid_argument "missing field '<key>'".
void from_json(const nlohmann::json& j, Fetch& request);
void from_json(const nlohmann::json& j, Install& request);
void from_json(const nlohmann::json& j, Make& request);
void from_json(const nlohmann::json& j, Preview& request);
void from_json(const nlohmann::json& j, Pull& request);
void from_json(const nlohmann::json& j, Push& request);
void from_json(const nlohmann::json& j, Remove& request);
// Each key read with its default when absent; the value must be an object (type error 306).
void from_json(const nlohmann::json& j, CreateOptions& options);

// {"name", "value", "constraints"}, all three required; constraints in the model's form.
void from_json(const nlohmann::json& j, UserVariable& variable);
void to_json(nlohmann::json& j, const UserVariable& variable);

}  // namespace bw::bm::zep
