/*
 * Drives Version with tables that pair text or parts with the expected parts, printed form, order
 * or range verdict. The narrow, wide and cursor parsers must agree on one grammar, and two further
 * forms throw where the others give an empty optional. A version carries four numbers and a count:
 * the count decides how many parts are printed and plays no role in comparison.
 */
#include "common/Version.h"

#include <gtest/gtest.h>

#include <optional>

using BW::Deft::Data::Version;

namespace {
// Joins all four parts and the count, so that one string in a table row states both. toString
// would not do, as it hides the parts beyond the count.
std::string parts(const Version& v) {
    return std::to_string(v.majorPart()) + "." + std::to_string(v.minorPart()) + "." + std::to_string(v.buildPart()) +
           "." + std::to_string(v.revisionPart()) + "/" + std::to_string(v.count());
}
}  // namespace

TEST(Version, ParseTable) {
    struct Case {
        std::string text;
        std::optional<std::string> parsed;  // "a.b.c.d/count"; nullopt: fails
    };
    // A part too large for 32 bits wraps instead of failing: 99999999999 less 23 times 4294967296
    // leaves 1215752191. White space may surround the text but not split it, and each dot needs
    // digits on both sides. Parts left out become zero, yet the count is still four.
    const Case cases[] = {
        {"5", "5.0.0.0/4"},
        {" 5.6", "5.6.0.0/4"},
        {"5.6.7", "5.6.7.0/4"},
        {"5.6.7.8 ", "5.6.7.8/4"},
        {"\t1.2\r\n", "1.2.0.0/4"},
        {"\a\b\v\f 3 \f\v", "3.0.0.0/4"},
        {"007.010", "7.10.0.0/4"},
        {"4294967295.0.0.4294967295", "4294967295.0.0.4294967295/4"},
        {"99999999999", std::to_string(99999999999ull % 4294967296ull) + ".0.0.0/4"},
        {"4294967296.4294967297", "0.1.0.0/4"},
        {"5.", std::nullopt},
        {"5.6.", std::nullopt},
        {"5.6.7.", std::nullopt},
        {"5 .6", std::nullopt},
        {"5. 6", std::nullopt},
        {"a5", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2a", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1..2", std::nullopt},
        {".1", std::nullopt},
        {"1.2\x0e", std::nullopt},  // code 14 is not white space
        {std::string("1\0", 2), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const auto v = Version::fromString(c.text);
        // This has to stop the test on a mismatch: below, the expected text is dereferenced
        // whenever parsing gave a value.
        ASSERT_EQ(v.has_value(), c.parsed.has_value());
        if (v) {
            EXPECT_EQ(parts(*v), *c.parsed);
        }

        // The wide grammar is the same.
        const std::wstring wide(c.text.begin(), c.text.end());
        const wchar_t* wp = wide.data();
        const auto w = Version::parseWide(wp, wide.data() + wide.size());
        ASSERT_EQ(w.has_value(), c.parsed.has_value());
        if (w) {
            EXPECT_EQ(parts(*w), *c.parsed);
        }

        // The cursor: at the end on success, unmoved on failure.
        const char* p = c.text.data();
        Version::parse(p, c.text.data() + c.text.size());
        EXPECT_EQ(p, c.parsed ? c.text.data() + c.text.size() : c.text.data());
    }
}

TEST(Version, ValueFormsThrowOnBadText) {
    // Two parts go in and four come out, because parsed text gets a count of four.
    EXPECT_EQ(Version::fromStringChecked("2.3").toString(), "2.3.0.0");
    EXPECT_EQ(Version::fromWString(L" 10.1.2 ").toString(), "10.1.2.0");
    EXPECT_THROW(Version::fromStringChecked("2.x"), std::invalid_argument);
    EXPECT_THROW(Version::fromWString(L""), std::invalid_argument);
    // Wide characters beyond ASCII are not digits.
    EXPECT_THROW(Version::fromWString(L"\u0661.2"), std::invalid_argument);
}

TEST(Version, PrintsItsCount) {
    struct Case {
        Version v;
        const char* text;
    };
    const Case cases[] = {
        {Version(7), "7"},
        {Version(10, 0), "10.0"},
        {Version(5, 6, 7), "5.6.7"},
        {Version(5, 6, 7, 0), "5.6.7.0"},
        {Version(4294967295u, 0, 1, 2), "4294967295.0.1.2"},
        {Version(), "0"},
        {*Version::fromString("1.2"), "1.2.0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.v.toString(), c.text);
}

TEST(Version, Comparison) {
    struct Case {
        Version a, b;
        bool less, greater;
    };
    const Case cases[] = {
        {Version(1, 9), Version(1, 10), true, false},
        {Version(1, 10), Version(1, 9), false, true},
        {Version(1, 2), Version(1, 2, 0, 0), false, false},  // count ignored
        {Version(2), Version(1, 99, 99, 99), false, true},
        {Version(1, 2, 3, 4), Version(1, 2, 3, 5), true, false},
        {Version(1, 2, 4, 0), Version(1, 2, 3, 9), false, true},
        {Version(0), Version(4294967295u), true, false},  // unsigned, not signed
        {*Version::fromString("1.10"), *Version::fromString("1.9"), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.toString() + " vs " + c.b.toString());
        EXPECT_EQ(c.a < c.b, c.less);
        EXPECT_EQ(c.a > c.b, c.greater);
        // Equality follows from the two flags: a row with neither set must compare equal, as 1.2
        // does with 1.2.0.0.
        EXPECT_EQ(c.a == c.b, !c.less && !c.greater);
    }
}

TEST(Version, Range) {
    // Only the first two get a value; none stays empty and stands for a missing bound, which sets
    // no limit on its side.
    const std::optional<Version> lower = Version(1, 0), upper = Version(2, 0), none;
    struct Case {
        Version v;
        std::optional<Version> lo, hi;
        bool within;
    };
    // The lower bound belongs to the range and the upper does not: between 1.0 and 2.0, version
    // 1.0 is inside and 2.0 is outside. With both bounds at 1.5 nothing fits, not even 1.5.
    const Case cases[] = {
        {Version(1, 0), lower, upper, true},
        {Version(1, 9, 9, 9), lower, upper, true},
        {Version(2, 0), lower, upper, false},
        {Version(2, 0, 0, 0), lower, upper, false},
        {Version(0, 9), lower, upper, false},
        {Version(0, 9), lower, none, false},
        {Version(9, 9), lower, none, true},
        {Version(0), none, upper, true},
        {Version(2), none, upper, false},
        {Version(0), none, none, true},
        {Version(4294967295u, 4294967295u, 4294967295u, 4294967295u), none, none, true},
        {Version(1, 5), Version(1, 5), Version(1, 5), false},  // empty range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v.toString());
        EXPECT_EQ(c.v.isWithin(c.lo, c.hi), c.within);
    }
}
