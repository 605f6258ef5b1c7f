/*
 * Keeps pattern texts together with their parsed tokens and derives folder, name and trailing
 * expression from them. Construction from text runs the parser, so a text that breaks the notation
 * throws before an object exists. Path splitting unifies the separators first and then parses each
 * piece anew, and reading from JSON goes through the same parsing constructors.
 */
#include "bmcore/zep/model/PatternValue.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/Utf8.h"

namespace bw::bm::zep {
namespace {

bool hasExpression(const Varparse::Tokens& tokens) noexcept {
    return std::any_of(tokens.begin(), tokens.end(),
                       [](const Varparse::Token& t) { return t.type == Varparse::TokenType::Expression; });
}

// Pattern texts may carry "\" separators from other systems; names are split on "/" only.
std::filesystem::path patternPath(const std::string& text) {
    std::string generic = text;
    std::replace(generic.begin(), generic.end(), '\\', '/');
    return utils::utf8ToWide(generic);
}

}  // namespace

// Parses the member, not the parameter, which is moved from by then; this relies on text_ being
// declared before tokens_.
PatternValue::PatternValue(std::string text) : text_(std::move(text)), tokens_(Varparse::parse(text_)) {}

bool PatternValue::isSingular() const noexcept { return !hasExpression(tokens_); }

std::optional<PatternSingular> PatternValue::asSingular() const {
    if (!isSingular()) return std::nullopt;
    // Hands over the tokens already parsed, so the text is neither parsed nor checked a second
    // time.
    return PatternSingular(text_, tokens_, Parsed{});
}

std::optional<std::string> PatternValue::trailingExpression() const {
    if (tokens_.empty() || tokens_.back().type != Varparse::TokenType::Expression) return std::nullopt;
    return tokens_.back().text;
}

PatternSingular::PatternSingular(std::string text) : PatternValue(std::move(text)) {
    // this->text() is needed because the parameter hides the method and has been moved from.
    if (!isSingular()) throw std::invalid_argument("Pattern is not singular: " + this->text());
}

PatternSingular PatternSingular::append(std::string folder, std::string name) {
    if (folder.empty()) return PatternSingular(std::move(name));
    if (name.empty()) return PatternSingular(std::move(folder));
    folder.reserve(folder.size() + 1 + name.size());
    folder += '/';
    folder += name;
    return PatternSingular(std::move(folder));
}

bool sameTrailingExpression(const PatternValue& first, const PatternValue& second) {
    return first.trailingExpression() == second.trailingExpression();
}

PatternValue parentFolderPattern(const std::string& path) {
    return PatternValue(patternPath(path).parent_path().generic_string());
}

std::pair<PatternValue, PatternValue> splitFolderAndNamePatterns(const std::string& path) {
    // "a\b/c.txt" gives "a/b" and "c.txt". A reference cannot contain a separator, so the cut does
    // not fall inside one.
    const auto p = patternPath(path);
    return {PatternValue(p.parent_path().generic_string()), PatternValue(p.filename().generic_string())};
}

void from_json(const nlohmann::json& j, PatternValue& value) { value = PatternValue(j.get<std::string>()); }
void to_json(nlohmann::json& j, const PatternValue& value) { j = value.text(); }
void from_json(const nlohmann::json& j, PatternSingular& value) { value = PatternSingular(j.get<std::string>()); }
void to_json(nlohmann::json& j, const PatternSingular& value) { j = value.text(); }

}  // namespace bw::bm::zep
