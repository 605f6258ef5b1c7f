#pragma once
// Path patterns: a text in the variable notation with "/" between names, kept with its tokens.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bmcore/zep/model/Varparse.h"

namespace bw::bm::zep {

class PatternSingular;

// `tokens` is always the parse of `text`: a pattern changes only as a whole. Ordered and compared
// by text alone, byte for byte.
class PatternValue {
public:
    PatternValue() = default;
    // Throws VarparseException "Malformed varparse source string." for a text that breaks the notation.
    explicit PatternValue(std::string text);

    const std::string& text() const noexcept { return text_; }
    const Varparse::Tokens& tokens() const noexcept { return tokens_; }

    // No token is an expression (true for the empty pattern too).
    bool isSingular() const noexcept;
    std::optional<PatternSingular> asSingular() const;
    // The expression text of the last token, when the last token is an expression.
    std::optional<std::string> trailingExpression() const;

    friend bool operator==(const PatternValue& a, const PatternValue& b) noexcept { return a.text_ == b.text_; }
    friend bool operator<(const PatternValue& a, const PatternValue& b) noexcept { return a.text_ < b.text_; }

protected:
    struct Parsed {};
    PatternValue(std::string text, Varparse::Tokens tokens, Parsed) noexcept
            : text_(std::move(text)), tokens_(std::move(tokens)) {}

private:
    std::string text_;
    Varparse::Tokens tokens_;
};

// A pattern without expressions: it names exactly one path once its variables are known.
class PatternSingular : public PatternValue {
public:
    PatternSingular() = default;
    // Also throws std::invalid_argument "Pattern is not singular: " + text when it holds an expression.
    explicit PatternSingular(std::string text);

    // folder + "/" + name; the "/" only when both are non-empty.
    static PatternSingular append(std::string folder, std::string name);

private:
    friend class PatternValue;
    PatternSingular(std::string text, Varparse::Tokens tokens, Parsed tag) noexcept
            : PatternValue(std::move(text), std::move(tokens), tag) {}
};

// The order of every map keyed by patterns.
struct PatternLess {
    bool operator()(const PatternValue& a, const PatternValue& b) const noexcept { return a.text() < b.text(); }
};

// True when neither has a trailing expression, or both have the same one.
bool sameTrailingExpression(const PatternValue& first, const PatternValue& second);

// The parent folder of a path text, with "/" separators.
PatternValue parentFolderPattern(const std::string& path);
// The parent folder and the last name of a path text, both with "/" separators.
std::pair<PatternValue, PatternValue> splitFolderAndNamePatterns(const std::string& path);

// A JSON string; the library's type error 302 otherwise.
void from_json(const nlohmann::json& j, PatternValue& value);
void to_json(nlohmann::json& j, const PatternValue& value);
void from_json(const nlohmann::json& j, PatternSingular& value);
void to_json(nlohmann::json& j, const PatternSingular& value);

}  // namespace bw::bm::zep
