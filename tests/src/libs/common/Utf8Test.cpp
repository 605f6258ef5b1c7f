/*
 * Checks two UTF-8 helpers against tables of byte strings. One turns valid text into a path with
 * the same native bytes and throws std::system_error on malformed text; the other looks for
 * control characters by code point, not by byte.
 */
#include "common/Utf8.h"

#include <gtest/gtest.h>

#include <string>

using bw::bm::utils::utf8ToWide;

TEST(Utf8ToWide, ValidTextBecomesThePath) {
    // The explicit length of 3 keeps the NUL and the "b" after it, which a plain literal would
    // lose.
    const std::string cases[] = {
        "", "plain", "Tray", "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80 emoji", std::string("a\0b", 3)};
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(utf8ToWide(text).native(), text);
    }
}

TEST(Utf8ToWide, InvalidTextThrowsWithConversionText) {
    const std::string cases[] = {
        "\xff",              // never valid
        "ab\xc3",            // truncated sequence
        "\xc0\xaf",          // overlong slash
        "\xed\xa0\x80",      // UTF-16 surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "ok\x80tail",        // stray continuation byte
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        try {
            utf8ToWide(text);
            ADD_FAILURE() << "accepted invalid UTF-8";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::illegal_byte_sequence);
            // Searching backwards from position 0 matches only at the start, so this is a prefix
            // test.
            EXPECT_EQ(std::string(e.what()).rfind("boost::filesystem::path codecvt to wstring", 0), 0u) << e.what();
        }
    }
}

TEST(ContainsControlCharacter, FindsC0DelAndC1Only) {
    // C2 85 decodes to 2 * 64 + 5 = 0x85, a C1 character. The 97 inside the CJK text is only a
    // continuation byte, so testing single bytes would misjudge it.
    const struct {
        std::string text;
        bool control;
    } cases[] = {
        {"", false},
        {"plain name.txt", false},
        {"caf\xc3\xa9 \xe6\x97\xa5", false},
        {"\xc2\xa0 no-break space", false},  // U+00A0 follows the C1 block
        {"tab\there", true},
        {"line\n", true},
        {std::string("nul\0", 4), true},
        {"del\x7f", true},
        {"next line \xc2\x85", true},  // U+0085
        {"\xc2\x80", true},            // U+0080, first of C1
        {"\xc2\x9f", true},            // U+009F, last of C1
        {"\xc2", false},               // a lone lead byte is no character at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(bw::bm::utils::containsControlCharacter(c.text), c.control);
    }
}
