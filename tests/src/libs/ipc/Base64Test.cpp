#include "ipc/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace bw::bm::ipc {
namespace {

TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
        {std::string("\xfb\xff", 2), "+/8="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(encodeBase64(c.in.data(), c.in.size()), c.out);
    }
    // Long input: 4 characters per 3 bytes, rounded up, and no line breaks.
    const std::string big(1000, 'x');
    const std::string text = encodeBase64(big.data(), big.size());
    EXPECT_EQ(text.size(), (1000 + 2) / 3 * 4);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace bw::bm::ipc
