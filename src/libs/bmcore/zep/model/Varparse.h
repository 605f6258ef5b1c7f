#pragma once
// The '${name}', '${expr:...}' and '$$' notation of package paths and variable values.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/optional.hpp>

namespace bw::bm {

class Varparse {
public:
    enum class TokenType : std::int32_t { Variable = 0, Text = 1, Expression = 2 };

    // Text: the literal text with "$$" reduced to "$"; Variable: the name;
    // Expression: what follows "expr:" (possibly empty).
    struct Token {
        TokenType type = TokenType::Text;
        std::string text;

        friend bool operator==(const Token&, const Token&) = default;
    };
    using Tokens = std::vector<Token>;

    enum Flags : std::uint32_t {
        None = 0,
        TrimLeadingWhitespace = 1,
        TrimTrailingWhitespace = 2,
        SkipUnknownVariables = 4,
        SkipExpressions = 8,
    };

    // No value: the variable is unknown. An empty text is a known, empty variable.
    using Lookup = std::function<boost::optional<const std::string&>(std::string)>;

    Varparse() = delete;

    // Throws VarparseException "Malformed varparse source string." when the source breaks the
    // notation, and utf8::exception for invalid UTF-8.
    static Tokens parse(const std::string& source, Flags flags = None);

    // Longest text an expansion gives by default: no path or value of a package comes near it,
    // while values that each repeat the one before would grow without end.
    static constexpr std::size_t kMaxExpandedSize = std::size_t(1) << 20;

    // Honours SkipUnknownVariables and SkipExpressions. Values are appended as they are (never
    // expanded again). A result that would pass `limit` bytes fails with VarparseLimitException
    // before it grows past it.
    static std::string expand(const Tokens& tokens, Lookup lookup, Flags flags = None,
                              std::size_t limit = kMaxExpandedSize);

    // parse + expand in one pass; a reference is looked up the moment it is read, so an unknown
    // variable may be reported before a malformed rest of the source. Bounded as expand is by
    // default.
    static std::string expandText(const std::string& source, Lookup lookup, Flags flags = None);

    // Doubles every "$" so that parsing the result gives back `text` as literal text.
    static std::string escape(const std::string& text);

    static std::string makeReference(const std::string& name);

    // Refers to `values` (no copy): the map must outlive the lookup, and later insertions are seen.
    static Lookup makeDictionarySourceAdaptor(const std::map<std::string, std::string>& values);

    // True for the 31 white-space code points that the trim flags skip.
    static bool isWhitespace(char32_t codePoint) noexcept;
};

constexpr Varparse::Flags operator|(Varparse::Flags a, Varparse::Flags b) noexcept {
    return static_cast<Varparse::Flags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

class VarparseException : public std::runtime_error {
public:
    explicit VarparseException(const std::string& message, std::optional<Varparse::Token> token = std::nullopt)
            : std::runtime_error(message), token_(std::move(token)) {}

    // The token being processed when the error arose; absent for a malformed source.
    const std::optional<Varparse::Token>& token() const noexcept { return token_; }

private:
    std::optional<Varparse::Token> token_;
};

// An expansion that would pass its size limit; the token is the one that would have passed it.
class VarparseLimitException : public VarparseException {
public:
    VarparseLimitException(std::size_t limit, std::optional<Varparse::Token> token)
            : VarparseException("Varparse: the expanded text is longer than " + std::to_string(limit) + " bytes.",
                                std::move(token)),
              limit_(limit) {}

    std::size_t limit() const noexcept { return limit_; }

private:
    std::size_t limit_;
};

}  // namespace bw::bm
