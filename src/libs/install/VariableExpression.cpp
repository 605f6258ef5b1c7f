/*
 * Expands "${name}" references in manifest text in a single pass and reads XML attributes, raw or
 * expanded. One worker decodes the text, trims it and copies it piece by piece, taking values from
 * the scope chain and stopping before a size limit would be passed. The public expansion functions
 * differ in the limits they hand to it, in what they add to the caller's running total and in the
 * error they raise when it stops. That total has to be carried from call to call, since it is what
 * bounds a whole manifest and not just one value.
 */
#include "install/VariableExpression.h"

#include "bmcore/zep/model/Varparse.h"
#include "install/InstallException.h"

#include <utf8.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace bw::bm::install {

namespace {

// Compares plain ASCII ranges, so the locale has no influence and bytes of multi-byte characters
// never belong to a name.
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
    // The order of the tests keeps each dereference before `end`. A '$' without a '{' after it is
    // ordinary text, not an error.
    if (cursor == end || *cursor != '$' || std::next(cursor) == end || *std::next(cursor) != '{') return std::nullopt;
    auto it = cursor + 2;
    const auto nameBegin = it;
    while (it != end && isNameChar(*it)) ++it;
    // Refuses an empty name, a missing '}' and any other character in the name, such as "${}",
    // "${ab" and "${a b}".
    if (it == nameBegin || it == end || *it != '}')
        throw install_exception("Error parsing variable expression: %1%", std::string(cursor, end));
    std::string name(nameBegin, it);
    // The cursor moves only on success: for "${dir}/x" the name is "dir" and the cursor stands at
    // the '/'.
    cursor = it + 1;
    return name;
}

namespace {

// What expanding a manifest text gave: the text, how many of its bytes came from variables, and,
// when it stopped, why.
struct ManifestExpansion {
    // With a value other than None, `text` holds just the part built so far; the callers throw
    // instead of returning it.
    enum class Stop { None, TooLong, VariablesTooLong };
    std::string text;
    std::size_t fromVariables = 0;
    Stop stop = Stop::None;
    std::string variable;  // VariablesTooLong: the variable whose value did not fit
};

// The expansion of `text`, stopped before it would be longer than `limit` bytes or take more than
// `variableRoom` bytes from variables.
ManifestExpansion expandManifestTextWithin(const std::string& text, const VariableContext& scope, std::size_t limit,
                                           std::size_t variableRoom = kMaxVariablesSize) {
    // Decode the whole text first, so that a malformed sequence fails wherever it is.
    std::vector<CodePoint> points;
    for (auto it = text.begin(); it != text.end();) {
        const auto start = it;
        const std::uint32_t value = utf8::next(it, text.end());
        points.push_back({static_cast<std::size_t>(start - text.begin()), static_cast<std::size_t>(it - start), value});
    }
    // Trimming goes by code point, as white space may take several bytes, and comes before
    // expansion. White space that a value brings in therefore stays: " ${a} " with a = " x " gives
    // " x ".
    std::size_t first = 0;
    while (first < points.size() && Varparse::isWhitespace(points[first].value)) ++first;
    std::size_t last = points.size();
    while (last > first && Varparse::isWhitespace(points[last - 1].value)) --last;

    ManifestExpansion result;
    // Starts empty and grows only after a passed check, so the subtraction in `fits` cannot wrap
    // below zero.
    std::string& out = result.text;
    // Checked before each append, so that the text never grows past the limit.
    auto fits = [&](std::size_t n) { return n <= limit - out.size(); };
    std::size_t i = first;
    while (i < last) {
        auto cursor = text.begin() + static_cast<std::ptrdiff_t>(points[i].offset);
        if (auto name = parseVariableExpression(cursor, text.end())) {
            const auto value = scope.lookup(*name);
            if (!value) throw install_exception("Variable %1% not found.", *name);
            // Tested before the room for variables, so a value that breaks both limits is reported
            // as TooLong.
            if (!fits(value->size())) {
                result.stop = ManifestExpansion::Stop::TooLong;
                return result;
            }
            if (value->size() > variableRoom - result.fromVariables) {
                result.stop = ManifestExpansion::Stop::VariablesTooLong;
                result.variable = *name;
                return result;
            }
            out += *value;
            result.fromVariables += value->size();
            // Skips the code points of the reference: in "${ab}/c" `past` is 5, and `i` moves from
            // 0 to 5, the '/'.
            const auto past = static_cast<std::size_t>(cursor - text.begin());
            while (i < last && points[i].offset < past) ++i;
        } else {
            if (!fits(points[i].length)) {
                result.stop = ManifestExpansion::Stop::TooLong;
                return result;
            }
            // Copies all bytes of the character at once, so a stop never splits one.
            out.append(text, points[i].offset, points[i].length);
            ++i;
        }
    }
    return result;
}

[[noreturn]] void throwManifestTextTooLong() {
    throw install_exception("Error processing package manifest: an expanded value is longer than %1% bytes.",
                            kMaxExpandedSize);
}

}  // namespace

// Counts towards no total. Only TooLong can occur here, because the text limit is smaller than the
// default room for variables and is tested first.
std::string expandVariableExpression(const std::string& text, const VariableContext& scope) {
    auto result = expandManifestTextWithin(text, scope, kMaxExpandedSize);
    if (result.stop != ManifestExpansion::Stop::None) throwManifestTextTooLong();
    // A member of a local object is not moved implicitly on return; without the move the text
    // would be copied.
    return std::move(result.text);
}

std::string expandVariableValue(const std::string& name, const std::string& text, const VariableContext& scope,
                                std::size_t& total) {
    // `total` must not exceed kMaxVariablesSize, or this would wrap to a huge room; the checks
    // here and in expandVariableUses keep it so.
    const std::size_t room = kMaxVariablesSize - total;
    auto result = expandManifestTextWithin(text, scope, std::min(kMaxExpandedSize, room));
    // Tells which limit was the smaller one. With 0 bytes used the room is 8 MiB, the 1 MiB limit
    // applies and the value itself is too long; with 7.5 MiB used only 0.5 MiB is left and the sum
    // is to blame.
    if (result.stop != ManifestExpansion::Stop::None && room >= kMaxExpandedSize)
        throw install_exception(
            "Error processing package manifest: the value of variable %1% is longer than %2% bytes.", name,
            kMaxExpandedSize);
    if (result.stop != ManifestExpansion::Stop::None)
        throw install_exception(
            "Error processing package manifest: the values of the variables are longer than %1% bytes together with "
            "variable %2%.",
            kMaxVariablesSize, name);
    // A definition counts in full, literal text included, and only after it was accepted.
    total += result.text.size();
    return std::move(result.text);
}

std::string expandVariableUses(const std::string& text, const VariableContext& scope, std::size_t& total) {
    auto result = expandManifestTextWithin(text, scope, kMaxExpandedSize, kMaxVariablesSize - total);
    if (result.stop == ManifestExpansion::Stop::TooLong) throwManifestTextTooLong();
    if (result.stop == ManifestExpansion::Stop::VariablesTooLong)
        throw install_exception(
            "Error processing package manifest: the values of the variables are longer than %1% bytes together with "
            "this use of variable %2%.",
            kMaxVariablesSize, result.variable);
    // Only bytes from variables count: "${d}/bin" with a 10-byte value adds 10, not 14.
    total += result.fromVariables;
    return std::move(result.text);
}

// An attribute that is present but empty satisfies this and gives "".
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

// A missing attribute leaves `total` as it was, and an empty one gives "" instead of none.
std::optional<std::string> optionalExpandedAttribute(const pugi::xml_node& element, const char* name,
                                                     const VariableContext& scope, std::size_t& total) {
    auto value = optionalAttribute(element, name);
    if (!value) return std::nullopt;
    return expandVariableUses(*value, scope, total);
}

bool boolAttribute(const pugi::xml_node& element, const char* name, bool fallback) {
    const pugi::xml_attribute attribute = element.attribute(name);
    if (!attribute) return fallback;
    // An empty value reads its terminating NUL here and gives false, not `fallback`.
    const char c = attribute.value()[0];
    return c == '1' || c == 't' || c == 'T' || c == 'y' || c == 'Y';
}

}  // namespace bw::bm::install
