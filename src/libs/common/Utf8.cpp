/*
 * Checks, escapes and shortens UTF-8 text. Validity comes from the utf8 library's find_invalid,
 * which gives the start of the first bad sequence, or the end when there is none.
 * requireValidUtf8ToSend() passes the piece around that place through escapedInvalidUtf8() for its
 * error, and cutAtCharacter() closes its result with cutMarkOf(). The functions keep no state
 * between calls.
 */
#include "common/Utf8.h"

#include <utf8.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace bw::bm::utils {

bool isValidUtf8(const std::string& text) noexcept {
    return utf8::find_invalid(text.begin(), text.end()) == text.end();
}

bool containsControlCharacter(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) return true;
        // C1 controls take two bytes: U+0085 is C2 85, while C2 A0 is no control. A C2 that ends
        // the text has no second byte to test.
        if (byte == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

std::string escapedInvalidUtf8(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    auto at = text.begin();
    while (at != text.end()) {
        // Copies the good run, then escapes one byte: a cut-off E2 82 at the end becomes \xE2\x82,
        // the 82 being bad on its own in the next round.
        const auto bad = utf8::find_invalid(at, text.end());
        out.append(at, bad);
        if (bad == text.end()) break;
        // One byte at a time: whatever follows a bad byte is read again from the next one.
        const auto byte = static_cast<unsigned char>(*bad);
        out += "\\x";
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0f]);
        at = bad + 1;
    }
    return out;
}

void requireValidUtf8ToSend(std::string_view text) {
    const auto bad = utf8::find_invalid(text.begin(), text.end());
    if (bad == text.end()) return;
    const auto isEdge = [](char c) { return c == '"' || c == '\n' || c == '\r'; };
    // Widens both ways from the bad byte to a quote, a line break or the end of the text: in
    // {"name":"a?b"}, with a bad byte at the ?, just a?b is named.
    auto first = bad;
    while (first != text.begin() && !isEdge(*(first - 1))) --first;
    auto last = bad;
    while (last != text.end() && !isEdge(*last)) ++last;
    throw std::invalid_argument("Text that is not valid UTF-8 cannot be sent: \"" +
                                escapedInvalidUtf8(std::string_view(first, last)) + "\"");
}

std::string escapedControlCharacters(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Bytes from 0x80 up pass unchanged, so multi-byte characters stay whole.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0f]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::filesystem::path utf8ToWide(const std::string& text) {
    // On POSIX a path takes its bytes unchecked, so without this test invalid text would become a
    // path.
    if (!isValidUtf8(text))
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                "boost::filesystem::path codecvt to wstring");
    return std::filesystem::path(text);
}

namespace {

bool isUtf8Continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string cutMarkOf(std::string_view text) {
    std::size_t characters = 0;
    for (const char c : text)
        if (!isUtf8Continuation(c)) ++characters;
    return " \xE2\x80\xA6 [cut: " + std::to_string(characters) + " characters in all]";
}

std::string cutAtCharacter(std::string_view text, std::size_t keep) {
    // Steps back while the first byte dropped is a continuation byte: "a€" is 4 bytes, and with
    // keep 3 the end goes 3, 2, 1, leaving "a".
    std::size_t end = std::min(keep, text.size());
    while (end > 0 && end < text.size() && isUtf8Continuation(text[end])) --end;
    std::string cut(text.substr(0, end));
    // The mark comes on top of keep, and also when the whole text fitted.
    cut += cutMarkOf(text);
    return cut;
}

}  // namespace bw::bm::utils
