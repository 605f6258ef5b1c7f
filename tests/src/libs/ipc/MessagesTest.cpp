/*
 * Pins the binary form of two message variants, one for the user interface and one for the tray
 * agent. Small builders assemble the expected bytes by hand from little-endian integers, headers
 * and length-prefixed strings, and the same builders make the damaged input for the decoders. One
 * test compares encoder output with those bytes, one encodes and decodes again expecting an equal
 * message, and two check what is refused. The decoders take a pointer and a length, and report
 * failure by throwing.
 */
#include "ipc/messages/Messages.h"

#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>
#include <functional>
#include <string>
#include <vector>

namespace bw::bm::ipc {
namespace {

namespace ui = messages_uiapp;
namespace tray = messages_tray_agent;

using Bytes = std::vector<unsigned char>;

// Shifts put the lowest byte first whatever the byte order of the host, and each cast keeps 8
// bits: 300 is 0x12c and becomes 2c 01 00 00.
Bytes u32(std::uint32_t v) {
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 24)};
}

// Concatenates byte pieces.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Variant header with `which`, then the alternative's tracking flag and class version.
Bytes head(std::int32_t which, std::uint32_t variantVersion = 0, std::uint32_t structVersion = 0) {
    // This is 18 bytes in all: 1 + 4 + 4 + 4 for the variant up to its index, then 1 + 4 for the
    // alternative. A message without fields ends here, so every field's offset counts from 18.
    return cat({{1}, u32(variantVersion), u32(0), u32(static_cast<std::uint32_t>(which)), {0}, u32(structVersion)});
}

// The length goes first as 32 bits and no terminator follows, so a NUL inside the text is an
// ordinary byte. "no display" takes 4 + 10 bytes.
Bytes str(const std::string& s) { return cat({u32(static_cast<std::uint32_t>(s.size())), Bytes(s.begin(), s.end())}); }

// The encoders return plain char, which may be signed; the copy gives both sides of a comparison
// the same element type.
Bytes bytesOf(const std::vector<char>& v) { return Bytes(v.begin(), v.end()); }

TEST(Messages, GoldenBytes) {
    struct Case {
        const char* what;
        std::vector<char> encoded;
        Bytes expected;
        // Written out as a number, so that the length is also checked without the help of the
        // builders.
        std::size_t size;
    };
    // The first case spells out all its bytes and so anchors the layout that head(1) builds for
    // the others. The sizes add up from there: activate is 18, then 5 for the context's own flag
    // and version, 1 + 4 + 4 for its first three fields and 4 + 4 for the text "null", which makes
    // 40. In resize_window, -2 and 0xfffffffe give the same four bytes.
    const Case cases[] = {
        {"ui_started", tray::encode(tray::ui_started{}), {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 18},
        {"request_open_in_browser(true)", tray::encode(tray::request_open_in_browser{true}), cat({head(5), {1}}), 19},
        {"ui_failed", tray::encode(tray::ui_failed{"no display"}), cat({head(6), str("no display")}), 32},
        {"request_exit(0)", ui::encode(ui::request_exit{0}), cat({head(3), u32(0)}), 22},
        {"activate without location, null page request", ui::encode(ui::activate{}),
         cat({head(1), {0}, u32(0), {0}, u32(0), u32(0), str("null")}), 40},
        {"resize_window", ui::encode(ui::resize_window{-2, 300, 0xfffffffe}),
         cat({head(2), u32(0xfffffffe), u32(300), u32(0xfffffffe)}), 30},
        {"navigate_to_page", ui::encode(ui::navigate_to_page{R"({"a":1})"}), cat({head(7), str(R"({"a":1})")}), 29},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bytesOf(c.encoded), c.expected);
        EXPECT_EQ(c.encoded.size(), c.size);
    }
    // A page request goes as compact JSON text.
    ui::activate a;
    // The keys are given as page, n but are expected as n, page, because the JSON library keeps
    // object keys sorted.
    a.context = {true, -5, 7, nlohmann::json{{"page", "home"}, {"n", 1}}};
    EXPECT_EQ(
        bytesOf(ui::encode(a)),
        cat({head(1), {0}, u32(0), {1}, u32(static_cast<std::uint32_t>(-5)), u32(7), str(R"({"n":1,"page":"home"})")}));
}

TEST(Messages, EveryAlternativeSurvivesTheRoundTrip) {
    // The values sit at the edges of their types: the largest and smallest int, an unsigned value
    // above the signed range, empty text and non-ASCII text. The explicit length of 8 is needed
    // because a string built from the bare literal would end at its NUL.
    const std::vector<ui::Message> uiMessages = {
        ui::idle{},
        ui::activate{{true, -100, 2147483647, nlohmann::json{{"route", "/apps"}, {"n\xc3\xa9", {1, 2.5, nullptr}}}}},
        ui::activate{{false, 0, 0, nullptr}},
        ui::resize_window{800, -1, 4000000000u},
        ui::request_exit{-2147483647 - 1},
        ui::window_size_limit{1, 2, 1},
        ui::active_hostapps{std::string("with\0nul", 8)},
        ui::open_in_browser{true},
        ui::open_in_browser{false},
        ui::navigate_to_page{""},
    };
    for (const auto& m : uiMessages) {
        SCOPED_TRACE(m.which());
        auto bytes = ui::encode(m);
        EXPECT_EQ(ui::decode(bytes.data(), bytes.size()), m);
        // Bytes after the message are ignored.
        bytes.push_back('x');
        EXPECT_EQ(ui::decode(bytes.data(), bytes.size()), m);
    }
    const std::vector<tray::Message> trayMessages = {tray::idle{},
                                                     tray::ui_started{},
                                                     tray::activate_instance{},
                                                     tray::ui_request{},
                                                     tray::request_active_hostapps{},
                                                     tray::request_open_in_browser{true},
                                                     tray::request_open_in_browser{false},
                                                     tray::ui_failed{""},
                                                     tray::ui_failed{std::string("with\0nul", 8)}};
    for (const auto& m : trayMessages) {
        SCOPED_TRACE(m.which());
        auto bytes = tray::encode(m);
        EXPECT_EQ(tray::decode(bytes.data(), bytes.size()), m);
    }
}

TEST(Messages, PageRequestsThatAreNotUtf8AreNotEncoded) {
    ui::activate a;
    // The value is set without complaint, as a JSON string holds any bytes; the error comes when
    // encoding turns it into text.
    a.context.pageRequest = std::string("\xff\xfe");
    EXPECT_THROW(ui::encode(a), nlohmann::json::type_error);
}

TEST(Messages, DecodingFailures) {
    enum class Set { Ui, Tray };
    struct Case {
        const char* what;
        Set set;
        Bytes bytes;
        std::string error;  // start of the error text; empty: decodes
        // -2 stands for "nothing decoded". It differs from the -1 sent in the negative index case,
        // so passing that index through would be noticed too.
        int which = -2;     // expected index when it decodes
    };
    // The last valid index is 6 for the tray agent and 7 for the user interface, so 7 and 8 are
    // the first ones refused. The index 0xffffffff reads as -1 and yields idle although the
    // message ends right after it, while index 3 cut at the same place is an error. A string
    // length of 0xffffffff with three bytes left must end as a stream error.
    const Case cases[] = {
        {"empty", Set::Tray, {}, "input stream error"},
        {"cut inside the header", Set::Ui, {1, 0, 0}, "input stream error"},
        {"cut after the index", Set::Ui, cat({{1}, u32(0), u32(0), u32(3)}), "input stream error"},
        {"cut inside a field", Set::Ui, cat({head(3), {0, 0}}), "input stream error"},
        {"index past the last, to the core program", Set::Tray, head(7), "unsupported version"},
        {"last index, to the core program", Set::Tray, cat({head(6), str("why")}), "", 6},
        {"reason cut short, to the core program", Set::Tray, cat({head(6), u32(4), {'w', 'h', 'y'}}),
         "input stream error"},
        {"index past the last, to the user interface", Set::Ui, cat({head(8), u32(0)}), "unsupported version"},
        {"negative index stays idle", Set::Ui, cat({{1}, u32(0), u32(0), u32(0xffffffff)}), "", 0},
        {"class version 1 of the variant", Set::Tray, head(1, 1, 0), "class version "},
        {"class version 1 of the alternative", Set::Tray, head(1, 0, 1), "class version "},
        {"class version 1 of the context", Set::Ui, cat({head(1), {0}, u32(1), {0}, u32(0), u32(0), str("null")}),
         "class version "},
        {"bool byte 2 in a flag", Set::Tray, cat({head(5), {2}}), "input stream error"},
        {"bool byte 2 in the location flag", Set::Ui, cat({head(1), {0}, u32(0), {2}, u32(0), u32(0), str("null")}),
         "input stream error"},
        {"tracking flag 2", Set::Tray, cat({{2}, u32(0), u32(0), u32(1), {0}, u32(0)}), "input stream error"},
        {"string length beyond the message", Set::Ui, cat({head(7), u32(0xffffffff), {'a', 'b', 'c'}}),
         "input stream error"},
        {"string one byte short", Set::Ui, cat({head(5), u32(4), {'a', 'b', 'c'}}), "input stream error"},
        {"page request that is not JSON", Set::Ui, cat({head(1), {0}, u32(0), {0}, u32(0), u32(0), str("nul")}),
         "[json.exception.parse_error"},
        {"empty page request", Set::Ui, cat({head(1), {0}, u32(0), {0}, u32(0), u32(0), str("")}),
         "[json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        int which = -2;
        // Archive errors and JSON errors are the two accepted kinds of failure. Another exception
        // leaves the loop and fails the test.
        try {
            which = c.set == Set::Ui ? ui::decode(c.bytes.data(), c.bytes.size()).which()
                                     : tray::decode(c.bytes.data(), c.bytes.size()).which();
        } catch (const boost::archive::archive_exception& e) {
            error = e.what();
        } catch (const nlohmann::json::exception& e) {
            error = e.what();
        }
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(which, c.which);
        } else {
            // Only the start is compared, since the archive and JSON libraries may add details
            // after it. If nothing was thrown, the empty text fails to match here.
            EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        }
    }
}

}  // namespace
}  // namespace bw::bm::ipc
