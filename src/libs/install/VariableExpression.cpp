#include "install/VariableExpression.h"

#include "bmcore/zep/model/Varparse.h"
#include "install/InstallException.h"

#include <utf8.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace bw::bm::install {

namespace {

bool isNameChar(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

struct CodePoint {
    std::size_t offset;
    std::size_t length;
    std::uint32_t value;
};

}  // namespace

std::optional<std::string> parseVariableExpression(std::string::const_iterator& cursor,
                                                   std::string::const_iterator end) {
    if (cursor == end || *cursor != '$' || std::next(cursor) == end || *std::next(cursor) != '{') return std::nullopt;
    auto it = cursor + 2;
    const auto nameBegin = it;
    while (it != end && isNameChar(*it)) ++it;
    if (it == nameBegin || it == end || *it != '}')
        throw install_exception("Error parsing variable expression: %1%", std::string(cursor, end));
    std::string name(nameBegin, it);
    cursor = it + 1;
    return name;
}

namespace {

// The expansion of `text`, or none when it would be longer than `limit` bytes.
std::optional<std::string> expandManifestTextWithin(const std::string& text, const VariableContext& scope,
                                                    std::size_t limit) {
    // Decode the whole text first, so that a malformed sequence fails wherever it is.
    std::vector<CodePoint> points;
    for (auto it = text.begin(); it != text.end();) {
        const auto start = it;
        const std::uint32_t value = utf8::next(it, text.end());
        points.push_back({static_cast<std::size_t>(start - text.begin()), static_cast<std::size_t>(it - start), value});
    }
    std::size_t first = 0;
    while (first < points.size() && Varparse::isWhitespace(points[first].value)) ++first;
    std::size_t last = points.size();
    while (last > first && Varparse::isWhitespace(points[last - 1].value)) --last;

    std::string result;
    // Checked before each append, so that the text never grows past the limit.
    auto fits = [&](std::size_t n) { return n <= limit - result.size(); };
    std::size_t i = first;
    while (i < last) {
        auto cursor = text.begin() + static_cast<std::ptrdiff_t>(points[i].offset);
        if (auto name = parseVariableExpression(cursor, text.end())) {
            const auto value = scope.lookup(*name);
            if (!value) throw install_exception("Variable %1% not found.", *name);
            if (!fits(value->size())) return std::nullopt;
            result += *value;
            const auto past = static_cast<std::size_t>(cursor - text.begin());
            while (i < last && points[i].offset < past) ++i;
        } else {
            if (!fits(points[i].length)) return std::nullopt;
            result.append(text, points[i].offset, points[i].length);
            ++i;
        }
    }
    return result;
}

}  // namespace

std::string expandVariableExpression(const std::string& text, const VariableContext& scope) {
    if (auto result = expandManifestTextWithin(text, scope, kMaxExpandedSize)) return std::move(*result);
    throw install_exception("Error processing package manifest: an expanded value is longer than %1% bytes.",
                            kMaxExpandedSize);
}

std::string expandVariableValue(const std::string& name, const std::string& text, const VariableContext& scope,
                                std::size_t& total) {
    const std::size_t room = kMaxVariablesSize - total;
    auto result = expandManifestTextWithin(text, scope, std::min(kMaxExpandedSize, room));
    if (!result && room >= kMaxExpandedSize)
        throw install_exception(
            "Error processing package manifest: the value of variable %1% is longer than %2% bytes.", name,
            kMaxExpandedSize);
    if (!result)
        throw install_exception(
            "Error processing package manifest: the values of the variables are longer than %1% bytes together with "
            "variable %2%.",
            kMaxVariablesSize, name);
    total += result->size();
    return std::move(*result);
}

std::string requiredAttribute(const pugi::xml_node& element, const char* name) {
    if (auto value = optionalAttribute(element, name)) return *value;
    throw install_exception("Error processing package manifest: required attribute %1% is missing.", std::string(name));
}

std::string requiredExpandedAttribute(const pugi::xml_node& element, const char* name, const VariableContext& scope) {
    return expandVariableExpression(requiredAttribute(element, name), scope);
}

std::optional<std::string> optionalAttribute(const pugi::xml_node& element, const char* name) {
    const pugi::xml_attribute attribute = element.attribute(name);
    if (!attribute) return std::nullopt;
    return std::string(attribute.value());
}

std::optional<std::string> optionalExpandedAttribute(const pugi::xml_node& element, const char* name,
                                                     const VariableContext& scope) {
    auto value = optionalAttribute(element, name);
    if (!value) return std::nullopt;
    return expandVariableExpression(*value, scope);
}

bool boolAttribute(const pugi::xml_node& element, const char* name, bool fallback) {
    const pugi::xml_attribute attribute = element.attribute(name);
    if (!attribute) return fallback;
    const char c = attribute.value()[0];
    return c == '1' || c == 't' || c == 'T' || c == 'y' || c == 'Y';
}

}  // namespace bw::bm::install
