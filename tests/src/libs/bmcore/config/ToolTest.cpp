/*
 * Runs the configuration tool and checks that its output agrees with the table the library builds,
 * as plain text and as base64, and that a refused server origin ends in exit code 1 with no
 * output.
 */
#include "bmcore/config/Configuration.h"

#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using testing::HasSubstr;
using testing::StartsWith;

namespace bw::bm {
namespace {

#ifdef BM_CONFIG_TOOL
TEST(ConfigTool, PrintsTheTableAsIniTextOrBase64) {
    ::unsetenv("BM_SERVER_ORIGIN");
    std::string ini, base64;
    ASSERT_EQ(bw::test::runTool({BM_CONFIG_TOOL}, &ini), 0);
    EXPECT_THAT(ini, StartsWith("[application]\nversion=4.2.6\n"));
    EXPECT_EQ(ini, Configuration::createDefault()->toIniText());

    // An unknown option does not fail the run: the exit code is still 0 and the options before it
    // still reach the table, --autostart as "1".
    ASSERT_EQ(
        bw::test::runTool({BM_CONFIG_TOOL, "--base64", "--autostart", "--loglevel", "Debug", "--unknown"}, &base64), 0);
    ASSERT_FALSE(base64.empty());
    base64.pop_back();  // the line feed
    const auto decoded = Configuration::fromBase64IniText(base64);
    EXPECT_EQ(decoded->getString("application.version"), "4.2.6");
    EXPECT_EQ(decoded->getString("context.autostart"), "1");
    EXPECT_EQ(decoded->getString("context.loglevel"), "Debug");

    // One string serves both runs: it must stay empty after the refused origin, then hold the
    // table.
    std::string out;
    ::setenv("BM_SERVER_ORIGIN", "http://stand-in.example", 1);
    EXPECT_EQ(bw::test::runTool({BM_CONFIG_TOOL}, &out), 1);
    EXPECT_TRUE(out.empty()) << out;
    ::setenv("BM_SERVER_ORIGIN", "http://127.0.0.1:4321", 1);
    ASSERT_EQ(bw::test::runTool({BM_CONFIG_TOOL}, &out), 0);
    EXPECT_THAT(out, HasSubstr("\n[serverorigin]\ndefault=http://127.0.0.1:4321\n"));
}
#endif

}  // namespace
}  // namespace bw::bm
