/*
 * Parses version texts of one to four numbers joined by dots, then compares and prints them.
 * Narrow and wide text share the template parseText(), which gives a result only when the whole
 * range is used up; fromStringChecked() and fromWString() turn a missing result into an exception.
 * Comparisons look at four parts, while toString() prints as many as count_ says.
 */
#include "common/Version.h"

#include <stdexcept>

namespace BW::Deft::Data {

namespace {

template <typename C>
bool isSpace(C c) {
    // A fixed set that no locale changes: 7 to 13, so bell and backspace too, and the space.
    return (c >= 7 && c <= 13) || c == 32;
}
template <typename C>
bool isDigit(C c) {
    return c >= '0' && c <= '9';
}

template <typename C>
std::optional<Version> parseText(const C*& cursor, const C* end) {
    // Works on a copy, so a failed parse leaves the caller's cursor where it was.
    const C* p = cursor;
    while (p != end && isSpace(*p)) ++p;

    // Parts not given stay 0: "1.2" is read as 1, 2, 0, 0.
    std::uint32_t parts[4] = {0, 0, 0, 0};
    auto readNumber = [&](const C*& q, std::uint32_t& out) {
        if (q == end || !isDigit(*q)) return false;
        std::uint32_t value = 0;  // wraps modulo 2^32 by design
        while (q != end && isDigit(*q)) value = value * 10u + static_cast<std::uint32_t>(*q++ - '0');
        out = value;
        return true;
    };
    if (!readNumber(p, parts[0])) return std::nullopt;
    for (int i = 1; i < 4; ++i) {
        // A dot counts only with a number after it; otherwise stop at the last complete part.
        if (p == end || *p != '.') break;
        // q runs ahead, so a dot without a number leaves p on that dot. "1.2." then fails the end
        // check below, as "1.2.3.4.5" does at its fourth dot.
        const C* q = p + 1;
        if (!readNumber(q, parts[i])) break;
        p = q;
    }
    while (p != end && isSpace(*p)) ++p;
    if (p != end) return std::nullopt;
    cursor = p;
    return Version(parts[0], parts[1], parts[2], parts[3]);
}

}  // namespace

std::optional<Version> Version::parse(const char*& cursor, const char* end) { return parseText(cursor, end); }

std::optional<Version> Version::parseWide(const wchar_t*& cursor, const wchar_t* end) { return parseText(cursor, end); }

std::optional<Version> Version::fromString(const std::string& text) {
    const char* p = text.data();
    return parse(p, p + text.size());
}

Version Version::fromStringChecked(const std::string& text) {
    if (auto v = fromString(text)) return *v;
    throw std::invalid_argument("Invalid version text: \"" + text + "\"");
}

Version Version::fromWString(const std::wstring& text) {
    const wchar_t* p = text.data();
    if (auto v = parseWide(p, p + text.size())) return *v;
    throw std::invalid_argument("Invalid version text");
}

bool Version::operator<(const Version& other) const noexcept {
    for (int i = 0; i < 4; ++i) {
        // The first part that differs decides, as a number: 1.9 is below 1.10.
        if (parts_[i] != other.parts_[i]) return parts_[i] < other.parts_[i];
    }
    return false;
}

bool Version::operator==(const Version& other) const noexcept {
    for (int i = 0; i < 4; ++i)
        if (parts_[i] != other.parts_[i]) return false;
    return true;
}

// The lower bound is included and the upper is not: from 1.0 to 2.0, 1.0 is within and 2.0 is not.
// A bound not given sets no limit.
bool Version::isWithin(const std::optional<Version>& lower, const std::optional<Version>& upper) const noexcept {
    if (lower && *this < *lower) return false;
    if (!upper) return true;
    return *this < *upper;
}

std::string Version::toString() const {
    std::string text = std::to_string(parts_[0]);
    // The first part is printed even for a count_ of 0; the cap keeps the index within the four
    // parts.
    const std::uint32_t n = count_ > 4 ? 4 : count_;
    for (std::uint32_t i = 1; i < n; ++i) {
        text += '.';
        text += std::to_string(parts_[i]);
    }
    return text;
}

}  // namespace BW::Deft::Data
