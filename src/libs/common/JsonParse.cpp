#include "common/JsonParse.h"

#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace bw::bm::utils {

namespace {

std::string nestingText() { return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

// nlohmann's own tree builder, told to stop when a value opens one level too many.
template <class Json>
class DepthLimitedBuilder {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    DepthLimitedBuilder(Json& result, bool allowExceptions) : dom_(result, allowExceptions) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) { return dom_.number_float(value, text); }
    bool string(string_t& value) { return dom_.string(value); }
    bool binary(binary_t& value) { return dom_.binary(value); }
    bool key(string_t& value) { return dom_.key(value); }
    bool start_object(std::size_t size) { return enter() && dom_.start_object(size); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        // A number past a double's range comes as out_of_range: to a caller it is malformed text
        // like any other, and callers catch parse_error.
        if constexpr (std::is_same_v<Exception, nlohmann::detail::out_of_range>)
            return dom_.parse_error(
                position, token,
                Json::parse_error::create(101, position, "number overflow parsing '" + token + "'", nullptr));
        else
            return dom_.parse_error(position, token, error);
    }

    bool tooDeep() const { return tooDeep_; }
    bool errored() const { return dom_.is_errored(); }

private:
    bool enter() {
        if (++depth_ <= kMaxJsonDepth) return true;
        tooDeep_ = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
};

// The byte (counted from 1) that opens the first level past the limit, for the error's text;
// 0 when the brackets outside strings never get there (comments can hide some).
std::size_t firstTooDeepByte(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return i + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return 0;
}

template <class Json>
Json parseLimited(std::string_view text, bool allowExceptions, bool ignoreComments) {
    // The parser takes a NUL byte for the end of the text: what follows it would be dropped unseen.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        if (!allowExceptions) return Json(nlohmann::detail::value_t::discarded);
        throw Json::parse_error::create(101, nul + 1, "unexpected NUL byte", nullptr);
    }
    Json result;
    DepthLimitedBuilder<Json> builder(result, allowExceptions);
    Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, ignoreComments);
    if (builder.tooDeep()) {
        if (!allowExceptions) return Json(nlohmann::detail::value_t::discarded);
        throw Json::parse_error::create(101, firstTooDeepByte(text), nestingText(), nullptr);
    }
    if (builder.errored()) return Json(nlohmann::detail::value_t::discarded);
    return result;
}

}  // namespace

nlohmann::json parseJson(std::string_view text, bool ignoreComments) {
    return parseLimited<nlohmann::json>(text, true, ignoreComments);
}

nlohmann::json parseJsonOrDiscarded(std::string_view text) { return parseLimited<nlohmann::json>(text, false, false); }

bool isNestingError(const std::exception& error) noexcept {
    const auto* parseError = dynamic_cast<const nlohmann::json::parse_error*>(&error);
    // The end of the text, which a token quoted by another error cannot form.
    return parseError && std::string_view(parseError->what()).ends_with(nestingText());
}

}  // namespace bw::bm::utils
