#include "bmcore/zep/model/PatternNumbering.h"

#include <limits>
#include <vector>

#include <utf8.h>

namespace bw::bm::zep {
namespace {

enum class Kind { Text, Dot, Open, Number, Close };

struct Piece {
    Kind kind;
    std::string text;
};
using Pieces = std::vector<Piece>;

// What a variable name or an expression may hold (all ASCII, so no code point is cut).
bool isReferenceChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '*';
}

// First pass: "." and ")" stand alone, " (" is one open piece, everything else joins text runs.
Pieces cut(const std::string& name) {
    Pieces pieces;
    std::string run;
    auto flush = [&] {
        if (!run.empty()) {
            pieces.push_back({Kind::Text, std::move(run)});
            run.clear();
        }
    };
    const char* p = name.data();
    const char* const end = p + name.size();
    while (p != end) {
        const char* start = p;
        utf8::next(p, end);
        const char c = *start;
        if (c == '.') {
            flush();
            pieces.push_back({Kind::Dot, "."});
        } else if (c == ')') {
            flush();
            pieces.push_back({Kind::Close, ")"});
        } else if (c == ' ' && p != end && *p == '(') {
            flush();
            pieces.push_back({Kind::Open, " ("});
            ++p;
        } else if (c == '$' && p != end && (*p == '$' || *p == '{')) {
            // Names are pattern texts: "$$" is one literal "$", and a reference is one stretch of
            // text, so a "." in a variable name ('${host.version}') never splits the name there.
            if (*p == '$') {
                ++p;
            } else {
                const char* q = p + 1;
                while (q != end && isReferenceChar(*q)) ++q;
                if (q != end && *q == '}') p = q + 1;
            }
            run.append(start, p);
        } else {
            run.append(start, p);
        }
    }
    flush();
    return pieces;
}

// An optional sign, then decimal digits only, with a value that fits 32 bits unsigned;
// "-" gives the two's-complement value.
std::optional<std::uint32_t> readNumber(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    auto number = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - number) : number;
}

void pushMerged(Pieces& out, Piece piece) {
    if (piece.kind == Kind::Text && !out.empty() && out.back().kind == Kind::Text) {
        out.back().text += piece.text;
    } else {
        out.push_back(std::move(piece));
    }
}

// Second pass, first to last: each piece sees the refined pieces before it and the first-pass
// kinds of those after it; neighbouring text pieces merge as soon as they meet.
Pieces refine(Pieces pieces) {
    Pieces out;
    const std::size_t n = pieces.size();
    for (std::size_t i = 0; i < n; ++i) {
        Piece piece = std::move(pieces[i]);
        const bool first = i == 0;
        const bool last = i + 1 == n;
        const Kind* next = last ? nullptr : &pieces[i + 1].kind;
        switch (piece.kind) {
            case Kind::Text:
                if (!out.empty() && out.back().kind == Kind::Open && next && *next == Kind::Close) {
                    if (auto number = readNumber(piece.text)) {
                        piece.kind = Kind::Number;
                    } else {
                        Piece open = std::move(out.back());
                        out.pop_back();
                        open.kind = Kind::Text;
                        pushMerged(out, std::move(open));
                        pieces[i + 1].kind = Kind::Text;
                    }
                }
                break;
            case Kind::Dot:
                if (!first && !last && *next == Kind::Dot) piece.kind = Kind::Text;
                break;
            case Kind::Open:
                if (last || *next != Kind::Text) piece.kind = Kind::Text;
                break;
            case Kind::Close:
                if (first || out.back().kind != Kind::Number) piece.kind = Kind::Text;
                break;
            case Kind::Number: break;
        }
        pushMerged(out, std::move(piece));
    }
    return out;
}

std::string join(const Pieces& pieces, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text += pieces[i].text;
    return text;
}

// Position of the number piece that forms the name's number group, if any.
std::optional<std::size_t> findNumberGroup(const Pieces& pieces) {
    const std::size_t n = pieces.size();
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < n; ++i) {
        if (pieces[i].kind == Kind::Number) found = i;
    }
    if (!found) return std::nullopt;
    const std::size_t k = *found;
    if (k < 1 || k + 2 > n || pieces[k - 1].kind != Kind::Open || pieces[k + 1].kind != Kind::Close)
        return std::nullopt;
    if (k + 2 == n) return k;  // the close piece ends the name
    // Otherwise only a short extension may follow: text, open, number, close, dot, then text and dots.
    if (k < 2 || pieces[k - 2].kind != Kind::Text || pieces[k + 2].kind != Kind::Dot || k + 6 < n) return std::nullopt;
    for (std::size_t i = k + 3; i < n; ++i) {
        if (pieces[i].kind != Kind::Text && pieces[i].kind != Kind::Dot) return std::nullopt;
    }
    return k;
}

bool allDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Where a name without a number group takes its number: before its (possibly double) extension.
NumberingParts extensionSplit(const Pieces& refined) {
    Pieces pieces;
    for (const auto& piece : refined) {
        pushMerged(pieces, {piece.kind == Kind::Dot ? Kind::Dot : Kind::Text, piece.text});
    }
    const std::size_t n = pieces.size();
    const std::string whole = join(pieces, 0, n);
    if (n == 0) return {};
    if (n <= 2) return {whole, {}};
    if (n == 3) {
        if (pieces[1].kind == Kind::Dot) return {pieces[0].text, pieces[1].text + pieces[2].text};
        return {whole, {}};
    }
    if (pieces[n - 1].kind == Kind::Dot) return {whole, {}};
    std::optional<std::size_t> chosen;
    std::optional<std::size_t> lastText;
    for (std::size_t k = n <= 5 ? 0 : n - 6; k <= n - 3; ++k) {
        if (pieces[k].kind == Kind::Dot) continue;
        lastText = k;
        if (allDigits(pieces[k].text) && k < n - 3) continue;
        if (k + 2 < n && pieces[k + 2].kind == Kind::Text && pieces[k + 2].text.size() <= 3) {
            chosen = k;
            break;
        }
    }
    if (!chosen) chosen = lastText;
    if (!chosen) return {whole, {}};
    return {join(pieces, 0, *chosen + 1), join(pieces, *chosen + 1, n)};
}

}  // namespace

std::pair<std::string, std::optional<std::uint32_t>> splitPatternText(const std::string& name, NumberingParts& parts) {
    const Pieces pieces = refine(cut(name));
    if (const auto k = findNumberGroup(pieces)) {
        parts.stem = join(pieces, 0, *k - 1);
        parts.rest = join(pieces, *k + 2, pieces.size());
        return {parts.stem + parts.rest, readNumber(pieces[*k].text)};
    }
    parts = extensionSplit(pieces);
    return {name, std::nullopt};
}

std::string numberedName(const std::string& stem, const std::string& rest, std::uint32_t number) {
    std::string name = stem;
    if (!stem.empty()) name += ' ';
    name += '(';
    name += std::to_string(number);
    name += ')';
    name += rest;
    return name;
}

std::optional<PatternSingular> firstFreeNumberedPattern(const PatternSingular& pattern,
                                                        const std::function<bool(const PatternSingular&)>& isTaken,
                                                        std::uint32_t attempts) {
    const auto [folder, name] = splitFolderAndNamePatterns(pattern.text());
    NumberingParts parts;
    const auto own = splitPatternText(name.text(), parts).second;
    const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t number = own.value_or(1);
    if (attempts == max || number > max - attempts - 1) number = 1;  // keep every candidate in range
    for (std::uint32_t i = 0; i < attempts; ++i) {
        auto candidate = PatternSingular::append(folder.text(), numberedName(parts.stem, parts.rest, number + i));
        if (!isTaken(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace bw::bm::zep
