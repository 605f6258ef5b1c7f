/*
 * Checks how a locale name is derived from LC_ALL, LC_MESSAGES and LANG, and that the program
 * files folder is "opt" under BM_SYSTEM_ROOT. The first of the three variables that is set and not
 * empty decides, even when it names no language, as "C.UTF-8" does.
 */
#include "bmcore/zep/fscompat/SystemQueries.h"

#include <gtest/gtest.h>

#include <cstdlib>

using bw::bm::zep::userLocaleName;

TEST(SystemQueriesTest, LocaleEnvironmentBecomesALanguageTag) {
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* tag;
    } cases[] = {
        {"en-US", nullptr, nullptr, "en_US"},
        {"zh-Hans-CN", nullptr, nullptr, "zh_CN"},
        {"en-US-x-custom", nullptr, nullptr, "en_US"},
        {"fr", nullptr, nullptr, "fr"},
        {"de_DE.UTF-8", nullptr, nullptr, "de_DE"},
        {"sr_RS.UTF-8@latin", nullptr, nullptr, "sr_RS"},
        {nullptr, "pt_BR.ISO-8859-1", "en_GB.UTF-8", "pt_BR"},
        {"", "", "ja_JP.eucJP", "ja_JP"},
        {"C.UTF-8", nullptr, "en_US.UTF-8", ""},
        {"POSIX", nullptr, nullptr, ""},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " / " + (c.lcMessages ? c.lcMessages : "-") + " / " +
                     (c.lang ? c.lang : "-"));
        // Null unsets the variable and an empty string sets it to nothing. Each case puts all
        // three, so no value is left over from the case before.
        auto put = [](const char* name, const char* value) { value ? ::setenv(name, value, 1) : ::unsetenv(name); };
        put("LC_ALL", c.lcAll);
        put("LC_MESSAGES", c.lcMessages);
        put("LANG", c.lang);
        EXPECT_EQ(userLocaleName(), c.tag);
    }
}

TEST(SystemQueriesTest, ProgramFilesLiesUnderTheSystemRoot) {
    EXPECT_EQ(bw::bm::zep::programFilesFolder(), boost::filesystem::path(std::getenv("BM_SYSTEM_ROOT")) / "opt");
}
