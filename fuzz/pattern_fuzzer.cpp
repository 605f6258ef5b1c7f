// Feeds arbitrary bytes to pattern construction, folder/name splitting and the numbering of names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include <utf8.h>
#include <nlohmann/json.hpp>

#include "bmcore/zep/model/PatternNumbering.h"
#include "bmcore/zep/model/PatternValue.h"

using namespace bw::bm::zep;

namespace {

// Aborting, unlike throwing, cannot be swallowed by the catch blocks around the checks, and unlike
// assert it stays active when NDEBUG is defined.
void check(bool condition) {
    if (!condition) std::abort();
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
    // The size test must come first: with a suffix longer than s the subtraction would wrap round
    // and compare would throw std::out_of_range.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The two try blocks are independent, so text that the constructor refuses still reaches the
// folder and name splitter.
void fuzzPattern(const std::string& text) {
    try {
        const PatternValue pattern(text);
        const auto singular = pattern.asSingular();
        check(singular.has_value() == pattern.isSingular());
        if (singular) check(singular->text() == text && singular->tokens() == pattern.tokens());
        // A trailing expression and a singular pattern exclude each other, and the expression's
        // text must be that of the last token.
        if (auto trailing = pattern.trailingExpression()) {
            check(!pattern.isSingular());
            check(!pattern.tokens().empty() && pattern.tokens().back().text == *trailing);
        }
        check(sameTrailingExpression(pattern, pattern));
        // The trip through JSON is judged by tokens, not by source text.
        const nlohmann::json j = pattern;
        check(j.get<PatternValue>().tokens() == pattern.tokens());
    } catch (const bw::bm::VarparseException&) {
    } catch (const utf8::exception&) {}

    try {
        const auto [folder, name] = splitFolderAndNamePatterns(text);
        check(name.text().find('/') == std::string::npos);
        // The parent folder function must give the same folder as the split does.
        check(parentFolderPattern(text).text() == folder.text());
    } catch (const bw::bm::VarparseException&) {
    } catch (const std::system_error&) {  // invalid UTF-8
    }
}

void fuzzNumbering(const std::string& name) {
    NumberingParts parts;
    std::pair<std::string, std::optional<std::uint32_t>> split;
    try {
        split = splitPatternText(name, parts);
    } catch (const utf8::exception&) {
        // A UTF-8 exception is accepted only for a name that really is invalid; the reverse, an
        // invalid name that passes, is not treated as a failure.
        check(!utf8::is_valid(name.begin(), name.end()));
        return;
    }
    const auto& [result, number] = split;
    if (number) {
        // When a number was found, the result is the name without it. With stem "a" and rest ".x"
        // the result must be "a.x" and the name longer than three bytes, which also keeps stem and
        // rest from overlapping in it.
        check(result == parts.stem + parts.rest);
        check(startsWith(name, parts.stem) && endsWith(name, parts.rest));
        check(name.size() > result.size());
    } else {
        check(result == name);
        check(parts.stem + parts.rest == name);
    }
    // A name without a number is numbered 1 here; whatever the number, stem and rest must stay at
    // the two ends.
    const auto numbered = numberedName(parts.stem, parts.rest, number.value_or(1));
    check(startsWith(numbered, parts.stem) && endsWith(numbered, parts.rest));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzzPattern(text);
    fuzzNumbering(text);
    return 0;
}
