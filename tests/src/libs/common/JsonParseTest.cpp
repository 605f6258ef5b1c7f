#include "common/JsonParse.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using bw::bm::utils::kMaxJsonDepth;
using nlohmann::json;

std::string nestedArrays(std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// `depth` levels that alternate objects and arrays: {"k":[{"k":[...]}]}
std::string nestedMixed(std::size_t depth) {
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
        open += i % 2 == 0 ? R"({"k":)" : "[";
        close.insert(0, i % 2 == 0 ? "}" : "]");
    }
    return open + "null" + close;
}

TEST(JsonParse, NestingUpToTheLimitIsReadAndOneLevelMoreIsRefused) {
    std::string siblings = "[]";
    for (int i = 0; i < 5000; ++i) siblings += ",[]";
    const struct {
        const char* label;
        std::string text;
        const char* error;  // empty: accepted
    } cases[] = {
        {"arrays at the limit", nestedArrays(kMaxJsonDepth), ""},
        {"objects and arrays at the limit", nestedMixed(kMaxJsonDepth), ""},
        {"arrays one past the limit", nestedArrays(kMaxJsonDepth + 1),
         "[json.exception.parse_error.101] parse error at byte 65: nested deeper than 64 levels"},
        {"objects and arrays one past the limit", nestedMixed(kMaxJsonDepth + 1),
         "parse error at byte 193: nested deeper than 64 levels"},
        {"a hundred thousand levels", nestedArrays(100000), "nested deeper than 64 levels"},
        {"deep and unfinished", std::string(100000, '['), "nested deeper than 64 levels"},
        // Brackets inside strings are text, and siblings do not add up.
        {"brackets in a string", "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", ""},
        {"many closed siblings", "[" + siblings + "]", ""},
        // What the parser refused before is refused as before.
        {"not JSON", "{\"a\":", "[json.exception.parse_error.101] parse error at line 1, column 6"},
        {"trailing text", "{} x", "syntax error while parsing value - invalid literal; last read: '{} x'"},
        {"a raw NUL in a string", std::string("[\"a\0b\"]", 7), "parse error at byte 4: unexpected NUL byte"},
        {"an escaped NUL in a string", R"(["a\u0000b"])", ""},
        // The library would stop at the NUL and take the rest for never sent.
        {"a NUL after the value", std::string("{}\0{\"more\":1}", 13), "parse error at byte 3: unexpected NUL byte"},
        {"nothing", "", "syntax error while parsing value - unexpected end of input"},
        // A number past a double's range is malformed text like any other, never another kind of error.
        {"a number too large", "[1E999]", "parse error at byte 6: number overflow parsing '1E999'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string error = "accepted";
        try {
            const json value = bw::bm::utils::parseJson(c.text);
            // What is accepted is the library's own reading of the text.
            EXPECT_EQ(value, json::parse(c.text));
        } catch (const json::parse_error& e) {
            error = e.what();
        }
        if (*c.error == '\0') {
            EXPECT_EQ(error, "accepted");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        const json discarded = bw::bm::utils::parseJsonOrDiscarded(c.text);
        EXPECT_EQ(discarded.is_discarded(), *c.error != '\0');
    }
}

TEST(JsonParse, CommentsOnRequestAndTheNestingErrorToldApart) {
    const std::string commented = "// note\n{\"b\":1, /* [[[ */ \"a\":[2]}";
    EXPECT_THROW(bw::bm::utils::parseJson(commented), json::parse_error);
    EXPECT_EQ(bw::bm::utils::parseJson(commented, true), json::parse(R"({"a":[2],"b":1})"));

    const auto errorOf = [](const std::string& text) -> std::string {
        try {
            bw::bm::utils::parseJson(text);
        } catch (const json::parse_error& e) {
            return bw::bm::utils::isNestingError(e) ? "nesting" : "other";
        }
        return "none";
    };
    EXPECT_EQ(errorOf(nestedArrays(kMaxJsonDepth + 1)), "nesting");
    EXPECT_EQ(errorOf("[1,"), "other");
    // A text that quotes the nesting error's words is still another error.
    EXPECT_EQ(errorOf(R"({"a" x "nested deeper than 64 levels"})"), "other");
    EXPECT_FALSE(bw::bm::utils::isNestingError(std::runtime_error("nested deeper than 64 levels")));
}

}  // namespace
