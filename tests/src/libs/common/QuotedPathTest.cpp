/*
 * Runs a table of paths through quotedPath and compares the exact text: quotes go around the
 * whole, and an ampersand before every inner quote or ampersand.
 */
#include "common/QuotedPath.h"

#include <gtest/gtest.h>

using bw::bm::utils::quotedPath;

TEST(QuotedPath, QuotesAndMarksQuotesAndAmpersands) {
    const struct {
        const char* path;
        const char* quoted;
    } cases[] = {
        {"", "\"\""},
        {"/a/b c", "\"/a/b c\""},
        {"/x\"y&z", "\"/x&\"y&&z\""},
        {"C:\\Data", "\"C:\\Data\""},  // a backslash stays as it is
        {"\"&\"", "\"&\"&&&\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(quotedPath(c.path), c.quoted);
    }
}
