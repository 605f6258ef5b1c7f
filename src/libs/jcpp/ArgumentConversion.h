#pragma once
// Turning element k of a call's "args" into the member's parameter k.
//
// Elements are read with at(k): a missing one is the library's out_of_range 401, "args" that is
// not an array its type_error 304. Numbers take the library's conversions, except that a value
// outside the parameter's range is refused: a floating-point cast would be undefined, and an
// integer would wrap into another number than the page sent.
// Other parameter types are read by their from_json; a type that needs another reader
// specialises ArgumentConverter.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <nlohmann/json.hpp>

#include "jcpp/BridgeMessage.h"

namespace bw::bm::jmeta {

template <class P, class Enable = void>
struct ArgumentConverter {
    static P convert(const nlohmann::json& element) { return element.get<P>(); }
};

template <class P>
struct ArgumentConverter<P, std::enable_if_t<std::is_integral_v<P> && !std::is_same_v<P, bool>>> {
    static P convert(const nlohmann::json& element) {
        const char* typeName = std::is_signed_v<P> ? "a signed integer" : "an unsigned integer";
        if (element.is_number_float()) {
            // max() of a 64-bit type rounds up to 2^63 or 2^64 as a double; the bound must be exclusive.
            const double bound = std::ldexp(1.0, std::numeric_limits<P>::digits);
            return static_cast<P>(
                jcpp::truncateChecked(element.get<double>(), std::is_signed_v<P> ? -bound : 0.0, bound, typeName));
        }
        const bool inRange = element.is_number_unsigned()  ? std::in_range<P>(element.get<std::uint64_t>())
                             : element.is_number_integer() ? std::in_range<P>(element.get<std::int64_t>())
                                                           : true;
        if (!inRange) jcpp::throwTypeError(std::string("number out of range for ") + typeName);
        return element.get<P>();  // true is 1
    }
};

template <>
struct ArgumentConverter<bool> {
    static bool convert(const nlohmann::json& element) {
        if (!element.is_boolean())
            jcpp::throwTypeError(std::string("type must be boolean, but is ") + element.type_name());
        return element.get<bool>();
    }
};

template <>
struct ArgumentConverter<boost::optional<std::string>> {
    // null is "no value"; anything but a string or null is the string type error.
    static boost::optional<std::string> convert(const nlohmann::json& element) {
        if (element.is_null()) return boost::none;
        return element.get<std::string>();
    }
};

template <>
struct ArgumentConverter<nlohmann::json> {
    static const nlohmann::json& convert(const nlohmann::json& element) { return element; }
};

// Parameter k of type P (any reference and const removed) from `arguments`.
template <class P>
decltype(auto) convertArgument(const nlohmann::json& arguments, std::size_t k) {
    return ArgumentConverter<std::remove_cv_t<std::remove_reference_t<P>>>::convert(arguments.at(k));
}

}  // namespace bw::bm::jmeta
