#pragma once
// Numbered names for destinations that are already taken: 'name (2).ext'.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "bmcore/zep/model/PatternValue.h"

namespace bw::bm::zep {

// A name cut around the place where a number group goes: stem + " (n)" + rest.
struct NumberingParts {
    std::string stem;
    std::string rest;

    friend bool operator==(const NumberingParts&, const NumberingParts&) = default;
};

// Returns the name without its number group ("report (3).txt" -> "report.txt") and that number, and
// fills `parts` (stem "report", rest ".txt"). A name without a group is returned whole, with no
// number, and `parts` holds its extension split ("archive.tar.gz" -> "archive", ".tar.gz").
std::pair<std::string, std::optional<std::uint32_t>> splitPatternText(const std::string& name, NumberingParts& parts);

// stem, a space when stem is not empty, "(" number ")", rest.
std::string numberedName(const std::string& stem, const std::string& rest, std::uint32_t number);

// The first numbered variant of `pattern` that `isTaken` refuses, trying at most `attempts` numbers
// from the name's own number upwards (from 1 when it has none or when counting on would overflow).
// Nothing when every candidate is taken.
std::optional<PatternSingular> firstFreeNumberedPattern(const PatternSingular& pattern,
                                                        const std::function<bool(const PatternSingular&)>& isTaken,
                                                        std::uint32_t attempts = 100);

}  // namespace bw::bm::zep
