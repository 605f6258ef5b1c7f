/*
 * Reads the "$" notation and replaces references with looked-up values. One walker checks the
 * grammar and reports literal stretches and references to a sink: one sink collects tokens, the
 * other appends straight to a result, so parsing and one-pass expansion accept the same notation.
 * Trimming narrows the byte range before the walk. Both ways of expanding share the reference
 * rules and the size check, and inserted values are not scanned again, so a "$" in a value stays
 * plain text.
 */
#include "bmcore/zep/model/Varparse.h"

#include <algorithm>
#include <array>

#include <utf8.h>

namespace bw::bm {
namespace {

// Sorted ascending for the binary search.
constexpr std::array<char32_t, 31> kWhitespace = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0,
                                                  0x1680, 0x180E, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
                                                  0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x200B, 0x200C, 0x200D,
                                                  0x2028, 0x2029, 0x202F, 0x205F, 0x2060, 0x3000, 0xFEFF};
// A code point added out of order fails the build here instead of being missed by the search.
static_assert(std::is_sorted(kWhitespace.begin(), kWhitespace.end()));

constexpr bool isNameStart(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.';
}
constexpr bool isNameChar(char c) noexcept { return isNameStart(c) || (c >= '0' && c <= '9'); }
constexpr bool isExpressionChar(char c) noexcept { return isNameChar(c) || c == '*'; }

[[noreturn]] void malformed() { throw VarparseException("Malformed varparse source string."); }

// Steps over one code point, validating it; ASCII takes the short way.
inline void skipCodePoint(const char*& p, const char* end) {
    // Reads *p unchecked, so callers must make sure that p is not at the end. A broken or cut-off
    // sequence makes utf8::next throw.
    if (static_cast<unsigned char>(*p) < 0x80) {
        ++p;
    } else {
        utf8::next(p, end);
    }
}

struct Range {
    const char* begin;
    const char* end;
};

// The returned pointers refer into `source`, which must outlive the range. Trailing trimming stops
// at the already advanced start, so a source of nothing but white space gives an empty range.
Range narrow(const std::string& source, Varparse::Flags flags) {
    const char* b = source.data();
    const char* e = b + source.size();
    if (flags & Varparse::TrimLeadingWhitespace) {
        while (b != e) {
            const char* next = b;
            if (!Varparse::isWhitespace(utf8::next(next, e))) break;
            b = next;
        }
    }
    if (flags & Varparse::TrimTrailingWhitespace) {
        while (e != b) {
            const char* lead = e;
            utf8::prior(lead, b);
            // prior() accepts stray trail bytes after a complete sequence; insist on an exact fit so
            // that nothing invalid is trimmed away unseen.
            const char* check = lead;
            const char32_t cp = utf8::next(check, e);
            if (check != e) throw utf8::invalid_utf8(static_cast<std::uint8_t>(*check));
            if (!Varparse::isWhitespace(cp)) break;
            e = lead;
        }
    }
    return {b, e};
}

// Walks a source by the grammar and reports literal stretches (already unescaped) and references
// to the sink in source order, the moment each is read.
template <class Sink>
void walk(Range range, Sink& sink) {
    const char* p = range.begin;
    const char* const end = range.end;
    // Start of the literal text not yet reported; it moves past each escape and reference once
    // that has been handled.
    const char* run = p;
    while (p != end) {
        if (*p != '$') {
            skipCodePoint(p, end);
            continue;
        }
        if (p + 1 == end) malformed();
        if (p[1] == '$') {
            // In "a$$b" this reports "a$" and the walk goes on at "b". Resuming after the second
            // "$" keeps it from starting a reference.
            sink.literal(run, p + 1);  // keeps one "$"
            p += 2;
            run = p;
            continue;
        }
        const char* q = p + 1;
        if (*q != '{') malformed();
        ++q;
        // A name needs at least one character and cannot begin with a digit, so "${}" and "${1a}"
        // are malformed.
        if (q == end || !isNameStart(*q)) malformed();
        const char* nameBegin = q;
        while (q != end && isNameChar(*q)) ++q;
        Varparse::TokenType type = Varparse::TokenType::Variable;
        const char* textBegin = nameBegin;
        const char* textEnd = q;
        // Only the colon makes an expression: "${expr}" is a variable named expr, and
        // "${expr:a.*}" an expression with the text "a.*". Any other name before a colon, as in
        // "${foo:x}", fails at the brace check below.
        if (q != end && *q == ':' && std::string_view(nameBegin, q - nameBegin) == "expr") {
            ++q;
            textBegin = q;
            while (q != end && isExpressionChar(*q)) ++q;
            textEnd = q;
            type = Varparse::TokenType::Expression;
        }
        if (q == end || *q != '}') malformed();
        // Reported before the reference to keep source order. The stretch may be empty, as between
        // "${a}${b}".
        sink.literal(run, p);
        sink.reference(type, std::string(textBegin, textEnd));
        p = q + 1;
        run = p;
    }
    sink.literal(run, end);
    sink.finish();
}

struct TokenSink {
    Varparse::Tokens tokens;
    std::string pending;

    void literal(const char* b, const char* e) { pending.append(b, e); }
    // Joins the stretches gathered since the last reference into one Text token and skips empty
    // ones, so no two Text tokens stand side by side and none is empty.
    void flush() {
        if (!pending.empty()) {
            tokens.push_back({Varparse::TokenType::Text, std::move(pending)});
            pending.clear();
        }
    }
    void reference(Varparse::TokenType type, std::string text) {
        flush();
        tokens.push_back({type, std::move(text)});
    }
    void finish() { flush(); }
};

// Whether `n` more bytes keep `out` within `limit`.
bool fitsWithin(const std::string& out, std::size_t n, std::size_t limit) noexcept {
    // Subtracting after the first test avoids the overflow that adding the sizes could cause. With
    // 10 bytes in `out` and a limit of 12, `n` may be at most 2.
    return out.size() <= limit && n <= limit - out.size();
}

// Appends one variable or expression token to `out` by the expansion rules.
void expandReference(std::string& out, const Varparse::Token& token, const Varparse::Lookup& lookup,
                     Varparse::Flags flags, std::size_t limit) {
    // A skipped reference leaves nothing behind: "a${x}b" becomes "ab" when x is unknown and
    // SkipUnknownVariables is set.
    if (token.type == Varparse::TokenType::Variable) {
        if (auto value = lookup(token.text)) {
            if (!fitsWithin(out, value->size(), limit)) throw VarparseLimitException(limit, token);
            out.append(*value);
        } else if (!(flags & Varparse::SkipUnknownVariables)) {
            throw VarparseException("Varparse: variable " + token.text + " not found", token);
        }
    } else if (!(flags & Varparse::SkipExpressions)) {
        throw VarparseException("Varparse: cannot replace expression", token);
    }
}

struct ExpandSink {
    const Varparse::Lookup& lookup;
    Varparse::Flags flags;
    std::string result;

    void literal(const char* b, const char* e) {
        // The token in the error holds only this stretch, which can be shorter than the joined
        // Text token that parsing would give.
        if (!fitsWithin(result, static_cast<std::size_t>(e - b), Varparse::kMaxExpandedSize))
            throw VarparseLimitException(Varparse::kMaxExpandedSize,
                                         Varparse::Token{Varparse::TokenType::Text, {b, e}});
        result.append(b, e);
    }
    void reference(Varparse::TokenType type, std::string text) {
        expandReference(result, Varparse::Token{type, std::move(text)}, lookup, flags, Varparse::kMaxExpandedSize);
    }
    // Nothing is held back, since each piece goes straight into the result.
    void finish() {}
};

}  // namespace

bool Varparse::isWhitespace(char32_t codePoint) noexcept {
    return std::binary_search(kWhitespace.begin(), kWhitespace.end(), codePoint);
}

Varparse::Tokens Varparse::parse(const std::string& source, Flags flags) {
    TokenSink sink;
    walk(narrow(source, flags), sink);
    return std::move(sink.tokens);
}

std::string Varparse::expand(const Tokens& tokens, Lookup lookup, Flags flags, std::size_t limit) {
    std::size_t literalSize = 0;
    for (const auto& token : tokens) {
        if (token.type == TokenType::Text) literalSize += token.text.size();
    }
    std::string result;
    // Reserves for the literal text only, as the sizes of the values are not known yet; the cap
    // keeps the reservation from exceeding the limit.
    result.reserve(std::min(literalSize, limit));
    for (const auto& token : tokens) {
        if (token.type == TokenType::Text) {
            // A result of exactly `limit` bytes still passes.
            if (!fitsWithin(result, token.text.size(), limit)) throw VarparseLimitException(limit, token);
            result.append(token.text);
        } else {
            expandReference(result, token, lookup, flags, limit);
        }
    }
    return result;
}

std::string Varparse::expandText(const std::string& source, Lookup lookup, Flags flags) {
    ExpandSink sink{lookup, flags, {}};
    // The same flags serve twice: the trim flags act on the source here, the skip flags on the
    // references in the sink. White space at the ends of inserted values is therefore kept.
    walk(narrow(source, flags), sink);
    return std::move(sink.result);
}

std::string Varparse::escape(const std::string& text) {
    std::string result;
    result.reserve(text.size() + 2);
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        const char* start = p;
        // Also validates the text, so invalid UTF-8 throws instead of being copied. "a$b" comes
        // out as "a$$b".
        skipCodePoint(p, end);
        if (*start == '$') result.push_back('$');
        result.append(start, p);
    }
    return result;
}

std::string Varparse::makeReference(const std::string& name) { return "${" + name + "}"; }

Varparse::Lookup Varparse::makeDictionarySourceAdaptor(const std::map<std::string, std::string>& values) {
    return [&values](std::string name) -> boost::optional<const std::string&> {
        auto it = values.find(name);
        if (it == values.end()) return boost::none;
        // Refers to the map's own element; std::map keeps elements in place on insertion, so the
        // reference holds until that entry is erased.
        return it->second;
    };
}

}  // namespace bw::bm
