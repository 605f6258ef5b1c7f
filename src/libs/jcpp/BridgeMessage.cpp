/*
 * Writes bridge messages as text and reads numbers out of them with range checks. Both number
 * readers report a bad value through throwTypeError, so callers catch it like the JSON library's
 * own type errors.
 */
#include "jcpp/BridgeMessage.h"

#include <cmath>

namespace bw::bm::jcpp {

std::string dumpStrict(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string dumpReplacing(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void throwTypeError(const std::string& text) { throw nlohmann::json::type_error::create(302, text, nullptr); }

std::uint64_t readUid(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>();
        // For example, -1 becomes 18446744073709551615.
        case nlohmann::json::value_t::number_integer:
            // Two's complement: the value modulo 2^64.
            return static_cast<std::uint64_t>(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: {
            // The sign is tested before truncation, so -0.5 is refused, while 3.9 gives 3.
            const double d = value.get<double>();
            // 2^64 itself does not fit; the cast would be undefined.
            if (!std::isfinite(d) || d < 0.0 || d >= 18446744073709551616.0)
                throwTypeError("number out of range for a uid");
            return static_cast<std::uint64_t>(d);
        }
        default: throwTypeError(std::string("type must be number, but is ") + value.type_name());
    }
}

double truncateChecked(double value, double low, double highExclusive, const char* typeName) {
    // Truncating comes before the range test, so a fraction beyond the last integer still passes:
    // with bounds 0 and 256, 255.9 gives 255 and -0.9 gives zero, but 256.0 throws.
    const double t = std::trunc(value);
    if (!std::isfinite(t) || t < low || t >= highExclusive)
        throwTypeError(std::string("number out of range for ") + typeName);
    return t;
}

}  // namespace bw::bm::jcpp
