/*
 * Reads values out of a parsed JSON document, checking type and range first, and writes a document
 * back as compact text. The readers are meant to be chained: member finds a value inside an
 * object, and int32, string, boolean, array or object then checks what was found. Failed reads
 * throw the JSON library's own exception classes. References handed back point into the caller's
 * document and last only as long as it does.
 */
#include "deployment2/bundle/BundleJson.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/Utf8.h"

namespace bw::bm::deployment2::bundlejson {

namespace {

[[noreturn]] void throwBundleTypeError(int id, const std::string& text) {
    throw nlohmann::json::type_error::create(id, text, static_cast<const nlohmann::json*>(nullptr));
}

[[noreturn]] void throwBundleTypeMismatch(const char* wanted, const nlohmann::json& value) {
    throwBundleTypeError(302, std::string("type must be ") + wanted + ", but is " + value.type_name());
}

[[noreturn]] void throwBundleNumberRange(const std::string& shown) {
    throw nlohmann::json::out_of_range::create(406, "number " + shown + " does not fit a 32-bit integer",
                                               static_cast<const nlohmann::json*>(nullptr));
}

}  // namespace

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    if (!object.is_object())
        throwBundleTypeError(305,
                             std::string("cannot use operator[] with a string argument with ") + object.type_name());
    // The library's const operator[] has undefined behaviour for an absent key, so the lookup goes
    // through find.
    const auto found = object.find(key);
    if (found == object.end())
        throw nlohmann::json::out_of_range::create(403, std::string("key '") + key + "' not found",
                                                   static_cast<const nlohmann::json*>(nullptr));
    return *found;
}

std::int32_t int32(const nlohmann::json& value) {
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    switch (value.type()) {
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case nlohmann::json::value_t::number_integer: {
            const auto v = value.get<std::int64_t>();
            if (v < lowest || v > highest) throwBundleNumberRange(value.dump());
            return static_cast<std::int32_t>(v);
        }
        // Compared as unsigned 64-bit, so a huge value cannot turn negative and slip through:
        // 2147483648 is refused.
        case nlohmann::json::value_t::number_unsigned: {
            const auto v = value.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(highest)) throwBundleNumberRange(value.dump());
            return static_cast<std::int32_t>(v);
        }
        case nlohmann::json::value_t::number_float: {
            // Cutting the fraction comes before the range test: 2147483647.9 becomes 2147483647
            // and passes, 2147483648.0 is refused. NaN and infinity survive trunc, and casting
            // them would be undefined, hence the isfinite test.
            const double v = std::trunc(value.get<double>());
            if (!std::isfinite(v) || v < static_cast<double>(lowest) || v > static_cast<double>(highest))
                throwBundleNumberRange(value.dump());
            return static_cast<std::int32_t>(v);
        }
        // Null, strings, arrays and objects end here. The helper is noreturn, so no return follows
        // the switch.
        default: throwBundleTypeMismatch("number", value);
    }
}

const std::string& string(const nlohmann::json& value) {
    if (!value.is_string()) throwBundleTypeMismatch("string", value);
    return value.get_ref<const std::string&>();
}

bool boolean(const nlohmann::json& value) {
    if (!value.is_boolean()) throwBundleTypeMismatch("boolean", value);
    return value.get<bool>();
}

const nlohmann::json& array(const nlohmann::json& value) {
    if (!value.is_array()) throwBundleTypeMismatch("array", value);
    return value;
}

const nlohmann::json& object(const nlohmann::json& value) {
    if (!value.is_object()) throwBundleTypeMismatch("object", value);
    return value;
}

namespace {

// The writer's own error would say only where in the output the bad byte is; this names the text.
void requireValidUtf8Strings(const nlohmann::json& value) {
    // Walks the tree depth first; numbers, booleans and null carry no text and are passed over.
    if (value.is_string()) {
        utils::requireValidUtf8ToSend(value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            utils::requireValidUtf8ToSend(key);
            requireValidUtf8Strings(item);
        }
    } else if (value.is_array()) {
        for (const auto& item : value) requireValidUtf8Strings(item);
    }
}

}  // namespace

std::string dumpCompact(const nlohmann::json& value) {
    requireValidUtf8Strings(value);
    // Indent -1 keeps everything on one line; the false turns off the escaping of non-ASCII
    // characters.
    return value.dump(-1, ' ', false);
}

}  // namespace bw::bm::deployment2::bundlejson
