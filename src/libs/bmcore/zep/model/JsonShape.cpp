/*
 * Checks the kind of a single JSON value and hands back the same reference, so a reader can loop
 * over the checked value directly; the result lives only as long as the argument.
 */
#include "bmcore/zep/model/JsonShape.h"

#include <nlohmann/json.hpp>

namespace bw::bm::zep {

void throwJsonTypeError(const nlohmann::json& j, const std::string& expected) {
    throw nlohmann::json::type_error::create(302, "type must be " + expected + ", but is " + j.type_name(), &j);
}

const nlohmann::json& requireJsonObject(const nlohmann::json& j) {
    if (!j.is_object()) throwJsonTypeError(j, "object");
    return j;
}

const nlohmann::json& requireJsonArray(const nlohmann::json& j) {
    if (!j.is_array()) throwJsonTypeError(j, "array");
    return j;
}

}  // namespace bw::bm::zep
