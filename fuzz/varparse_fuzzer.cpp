// Feeds arbitrary bytes to the expression parser and expander and checks that they agree with each
// other and that escaping round-trips. The first byte selects the flags.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include <utf8.h>

#include "bmcore/zep/model/Varparse.h"

using bw::bm::Varparse;
using bw::bm::VarparseException;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Plain ASCII ranges keep the test independent of the locale and well defined for negative char
// values, which isalnum is not.
bool isNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Checks what a parsed list must satisfy: text tokens are non-empty, valid UTF-8 and never
// adjacent, so "ab" cannot arrive as "a" and "b". A variable's name is non-empty and does not
// start with a digit, while an expression may be empty and may contain '*'.
void checkTokens(const Varparse::Tokens& tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        switch (t.type) {
            case Varparse::TokenType::Text:
                check(!t.text.empty());
                check(i == 0 || tokens[i - 1].type != Varparse::TokenType::Text);
                check(utf8::is_valid(t.text.begin(), t.text.end()));
                break;
            case Varparse::TokenType::Variable:
                check(!t.text.empty() && !(t.text[0] >= '0' && t.text[0] <= '9'));
                for (char c : t.text) check(isNameChar(c));
                break;
            case Varparse::TokenType::Expression:
                for (char c : t.text) check(isNameChar(c) || c == '*');
                break;
        }
    }
}

// The outcome of one expansion: a text, or the message of the error.
struct Outcome {
    // Set only when the expansion returned; after an exception it stays empty and error holds the
    // message.
    std::optional<std::string> text;
    std::string error;
    // Tells the two caught exception kinds apart, which the message alone does not.
    bool varparseError = false;
};

// Turns a result or a caught exception into a value, so that two expansions can be compared even
// when both fail. Other exception types pass through.
template <class F>
Outcome run(F&& f) {
    Outcome o;
    try {
        o.text = f();
    } catch (const VarparseException& e) {
        o.error = e.what();
        o.varparseError = true;
    } catch (const utf8::exception& e) {
        o.error = e.what();
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Only the low four bits count: 0xF3 and 0x03 both give flags 3.
    const auto flags = static_cast<Varparse::Flags>(data[0] & 0x0F);
    const std::string source(reinterpret_cast<const char*>(data + 1), size - 1);

    // The values include an empty one and two that contain a dollar sign themselves, so replaced
    // text can look like source text.
    static const std::map<std::string, std::string> values = {
        {"a", "A"}, {"b", ""}, {"expr", "E"}, {".x", "$"}, {"_", "${a}"}};
    const auto lookup = Varparse::makeDictionarySourceAdaptor(values);

    // Stays empty when parse throws, which later selects the comparison to make; malformed is set
    // only for the parser's own exception, not for invalid UTF-8.
    std::optional<Varparse::Tokens> tokens;
    bool malformed = false;
    try {
        tokens = Varparse::parse(source, flags);
        checkTokens(*tokens);
    } catch (const VarparseException& e) {
        // The parser may fail with this one message only and without naming a token.
        check(std::strcmp(e.what(), "Malformed varparse source string.") == 0);
        check(!e.token().has_value());
        malformed = true;
    } catch (const utf8::exception&) {}

    const Outcome onePass = run([&] { return Varparse::expandText(source, lookup, flags); });
    // Expanding the source directly and expanding its parsed tokens must give the same text or the
    // same error message, so a change to one path has to be matched in the other.
    if (tokens) {
        const Outcome twoPass = run([&] { return Varparse::expand(*tokens, lookup, flags); });
        check(onePass.text == twoPass.text);
        check(onePass.error == twoPass.error);
    } else {
        // A source the parser refuses is never expanded in one pass either.
        check(!onePass.text.has_value());
        // After a UTF-8 failure in the parser, the one-pass error may be of either kind, so only a
        // malformed source fixes it.
        if (malformed) check(onePass.varparseError);
    }

    // Escaped text must parse back to a single text token equal to the source: "$" returns as one
    // token "$", and an empty source as no tokens. This parse uses the default flags, not the
    // selected ones.
    if (utf8::is_valid(source.begin(), source.end())) {
        const auto escaped = Varparse::escape(source);
        const auto literal = Varparse::parse(escaped);
        check(source.empty()
                  ? literal.empty()
                  : literal.size() == 1 && literal[0].type == Varparse::TokenType::Text && literal[0].text == source);
    } else {
        // For invalid UTF-8 escape has to throw; returning normally leaves the flag false and
        // fails the check.
        bool threw = false;
        try {
            Varparse::escape(source);
        } catch (const utf8::exception&) {
            threw = true;
        }
        check(threw);
    }
    return 0;
}
