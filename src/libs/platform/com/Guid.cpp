/*
 * Converts GUIDs between text and their four-field form. Parsing first gathers 16 bytes in text
 * order and then assembles the fields from them. guidOf wraps parseGuid and turns its empty result
 * into an exception.
 */
#include "platform/com/Guid.h"

#include <cstdio>
#include <stdexcept>

namespace bw::platform::com {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<GUID> parseGuid(std::string_view text) {
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}') return std::nullopt;
        text = text.substr(1, 36);
    }
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t b = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Hyphens stand only at these offsets of the 36 characters. The groups between them have
        // even lengths, so a pair of digits never straddles a hyphen and text[i + 1] stays in
        // range.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[b++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    GUID g;
    // Shifts make the value independent of the host's byte order: "00000019" gives bytes 0, 0, 0,
    // 0x19 and so data1 = 0x19.
    g.data1 =
        (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) | bytes[3];
    g.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    g.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
    return g;
}

GUID guidOf(std::string_view text) {
    auto g = parseGuid(text);
    if (!g) throw std::invalid_argument("not a GUID: " + std::string(text));
    return *g;
}

std::string toString(const GUID& g) {
    // The text takes 38 characters plus the terminating null.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return buf;
}

}  // namespace bw::platform::com
