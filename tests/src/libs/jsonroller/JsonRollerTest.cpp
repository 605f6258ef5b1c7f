/*
 * Tests the record log that JsonRoller writes: the form of a line, the cut of long lines, the
 * rotation of files, the clearing of old session folders, and repeated or failed set-up. A test
 * calls setup with a prefix folder, gets the session folder back, sends records through log and
 * reads the files again. As log is static, a record goes to the session that was last set up with
 * success, not to a roller named in the call.
 */
#include "jsonroller/JsonRoller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "bmcore/config/Configuration.h"
#include "bmcore/config/UsageReporting.h"
#include "bmcore/logging/files/LoggingGroup.h"
#include "common/UiFriendlyException.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
using test::makeTempDir;
using test::readFile;
using test::writeFile;

// Number 7 gives 007.bwjson. The padding to three digits makes the order of names the order of
// files, which the rotation test relies on when it sorts.
fs::path recordFile(const fs::path& session, int n = 0) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.bwjson", n);
    return session / "JsonRoller" / name;
}

// Splits at CR LF and drops the marks. A rest without CR LF gets a visible suffix, so a record cut
// off before its end fails the comparison: "a\r\nb" gives "a" and "b<no line end>". A text that
// ends in CR LF adds no empty last line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line end>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The JSON part of a record line, after checking the line's frame.
std::string jsonOf(const std::string& line) {
    // A line is a bracketed time with six decimals, two spaces, the JSON and one space. The greedy
    // group gives back just that last space, so the JSON comes out without it.
    static const std::regex frame(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\]  (.*) $)");
    std::smatch m;
    // The marker text cannot equal an expected JSON text, so a wrong frame shows up in the
    // caller's comparison together with the start of the line.
    if (!std::regex_match(line, m, frame)) return "<bad frame: " + line.substr(0, 80) + ">";
    return m[1];
}

// lstat looks at a link itself and not at its target. A path that cannot be read gives 0, which
// none of the expected modes equals. The mask keeps the set-id and sticky bits, so a stray one
// fails the comparison too.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Builds the name the roller gives a session begun at that second, in local time: 19 characters,
// such as 2024_05_01-10_20_30.
std::string sessionNameAt(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y_%m_%d-%H_%M_%S", &local);
    return buf;
}

TEST(JsonRoller, WritesEachMessageAsOneCompactSortedLine) {
    struct Case {
        nlohmann::json message;
        std::string json;
    };
    // In the second case the literals are split after \x9F because a hex escape takes in the hex
    // digits that follow, and the next letter is an e. Keys are expected in sorted order: in the
    // first case body moves before header.
    const Case cases[] = {
        {nlohmann::json::parse(R"({"header":{"to":"tray"},"body":{"b":2,"a":[1,"x",null]}})"),
         R"({"body":{"a":[1,"x",null],"b":2},"header":{"to":"tray"}})"},
        {nlohmann::json::parse("{\"text\":\"Gr\xC3\xBC\xC3\x9F"
                               "e \xE2\x9C\x93 \xF0\x9F\x98\x80\"}"),
         "{\"text\":\"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x9C\x93 \xF0\x9F\x98\x80\"}"},
        {nlohmann::json{{"q", "say \"hi\"\n\ttab"}, {"n", 1.5}, {"e", nlohmann::json::object()}},
         R"({"e":{},"n":1.5,"q":"say \"hi\"\n\ttab"})"},
        // Not UTF-8: replaced, never thrown.
        {nlohmann::json{{"bad", std::string("a\xFFz")}}, "{\"bad\":\"a\xEF\xBF\xBDz\"}"},
    };
    const fs::path prefix = makeTempDir("usage") / "jsonroller";
    JsonRoller roller;
    const fs::path session = roller.setup({prefix});
    for (const auto& c : cases) JsonRoller::log(c.message);

    const auto lines = splitLines(readFile(recordFile(session)));
    // Has to end the test on a mismatch, since the loop below uses the line number as an index
    // into cases.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(jsonOf(lines[i]), cases[i].json) << i;

    // Private to the user all the way down.
    EXPECT_EQ(modeOf(prefix), 0700u);
    EXPECT_EQ(modeOf(session), 0700u);
    EXPECT_EQ(modeOf(session / "JsonRoller"), 0700u);
    EXPECT_EQ(modeOf(recordFile(session)), 0600u);
}

// A line may hold 32,768 bytes, not counting CR LF. The text of 40,000 is cut to that length; the
// y text has 32,729 bytes, and 36 + 32,729 + 3 = 32,768 fits without a cut.
TEST(JsonRoller, ALongRecordIsCutBeforeItsLineEnd) {
    struct Case {
        std::string text;
        std::size_t lineLength;
    };
    // "[", 26 characters of time, "]  " and {"m":" before the text (36 bytes); "} " after it.
    const Case cases[] = {
        {std::string(40000, 'x'), 32768},
        {std::string(32768 - 36 - 3, 'y'), 32768},  // exactly the longest line: "\"} " fills it
        {std::string(100, 'z'), 36 + 100 + 3},
        // Two-byte characters: the cut never splits one.
        {[] {
             // The single a makes the pairs start after 37 bytes: 37 + 2 * 16,365 = 32,767, and
             // one more pair would end at 32,769. Without it the pairs would fill the line evenly
             // and the case would show nothing.
             std::string s = "a";
             for (int i = 0; i < 20000; ++i) s += "\xC3\xA9";
             return s;
         }(),
         32767},
    };
    const fs::path prefix = makeTempDir("usage") / "jsonroller";
    JsonRoller roller;
    const fs::path session = roller.setup({prefix});
    for (const auto& c : cases) JsonRoller::log(nlohmann::json{{"m", c.text}});

    // The long lines fill more than one file.
    std::string text;
    // Reads on until a number is missing; the files joined in this order give the lines in the
    // order they were logged.
    for (int n = 0; fs::exists(recordFile(session, n)); ++n) text += readFile(recordFile(session, n));
    const auto lines = splitLines(text);
    ASSERT_EQ(lines.size(), std::size(cases));
    std::size_t total = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].size(), cases[i].lineLength) << i;
        EXPECT_EQ(lines[i].compare(0, 1, "["), 0);
        // The 2 stands for CR LF; the sum shows that the files hold nothing beside the lines.
        total += lines[i].size() + 2;
    }
    EXPECT_EQ(text.size(), total);
}

TEST(JsonRoller, FilesRotateWithinTheirBudgetAndTheOldestGo) {
    const fs::path prefix = makeTempDir("usage") / "jsonroller";
    JsonRoller roller;
    const fs::path session = roller.setup({prefix});
    // Lines of 8,000 bytes and CR LF: ten fit below 81,920, the eleventh starts the next file.
    const std::string text(8000 - 36 - 3, 'r');
    // Files 000 to 130 are started and 128 may stay, so 000, 001 and 002 must be gone at the end.
    const int files = 131;
    for (int i = 0; i < files * 10; ++i) JsonRoller::log(nlohmann::json{{"m", text}});

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(session / "JsonRoller")) {
        names.push_back(e.path().filename().string());
        EXPECT_LE(fs::file_size(e.path()), 81920u) << e.path();
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 128u);
    EXPECT_EQ(names.front(), "003.bwjson");
    EXPECT_EQ(names.back(), "130.bwjson");
    // Ten lines of 8,002 bytes with CR LF make 80,020; an eleventh would reach 88,022, over the
    // limit of 81,920.
    for (int n = 3; n <= 130; ++n) {
        const std::string content = readFile(recordFile(session, n));
        EXPECT_EQ(content.size(), 80020u) << n;  // ten whole lines, none split
        EXPECT_EQ(splitLines(content).size(), 10u) << n;
    }
}

TEST(JsonRoller, KeepsTheNewest128EarlierSessionFolders) {
    // With 128 earlier folders none has to go; with 129 the first one does.
    for (const int earlier : {128, 129}) {
        SCOPED_TRACE(earlier);
        const fs::path prefix = makeTempDir("usage") / "jsonroller";
        fs::create_directories(prefix);
        // About 28 hours back: up to 129 names one minute apart cover little more than two hours,
        // so they stay well before the new session's name.
        const std::time_t base = std::time(nullptr) - 100000;
        std::vector<fs::path> made;
        for (int i = 0; i < earlier; ++i) {
            const fs::path folder = prefix / sessionNameAt(base + i * 60);
            fs::create_directories(folder / "JsonRoller");
            // Written to in the order of their names; the first the longest ago.
            fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(200 - i));
            made.push_back(folder);
        }
        JsonRoller roller;
        const fs::path session = roller.setup({prefix});
        EXPECT_TRUE(fs::is_directory(session));
        int left = 0;
        for (const auto& e : fs::directory_iterator(prefix))
            if (e.path() != session) ++left;
        // The new session comes on top of the 128 and is left out of the count.
        EXPECT_EQ(left, 128);
        EXPECT_EQ(fs::exists(made.front()), earlier == 128);
        EXPECT_TRUE(fs::exists(made.back()));
    }
}

TEST(JsonRoller, ASecondSetUpInTheSameSecondTakesTheDashedName) {
    const fs::path prefix = makeTempDir("usage") / "jsonroller";
    JsonRoller roller;
    const fs::path first = roller.setup({prefix});
    // The coming seconds are taken too, so a turning second cannot avoid the collision.
    const std::time_t now = std::time(nullptr);
    // create_directories accepts a folder that is already there, so meeting the first session's
    // own name does no harm.
    for (int s = 0; s < 10; ++s) fs::create_directories(prefix / sessionNameAt(now + s));
    const fs::path second = roller.setup({prefix});
    const std::string name = second.filename().string();
    // The 19 characters of the time and the two of "-1".
    ASSERT_EQ(name.size(), 21u) << name;
    EXPECT_EQ(name.substr(19), "-1");
    EXPECT_TRUE(fs::exists(prefix / name.substr(0, 19)));
    EXPECT_NE(first, second);
}

TEST(JsonRoller, AfterMovingOnNoRecordReachesTheEarlierFolder) {
    struct Case {
        const char* what;
        bool switchOffBetween;
    };
    for (const Case c : {Case{"set up again", false}, Case{"switched off and on", true}}) {
        SCOPED_TRACE(c.what);
        auto config = Configuration::createDefault();
        const fs::path prefix = config->getPath("usage.prefix");
        // Clears what an earlier case or run may have left under the configured prefix.
        fs::remove_all(prefix);
        JsonRoller roller;
        const fs::path first = roller.setup({prefix});
        JsonRoller::log(nlohmann::json{{"n", 1}});
        if (c.switchOffBetween) {
            // The call is expected to return the state it leaves: false after switching off, true
            // after switching on.
            ASSERT_FALSE(UsageReporting::enableUsageReporting(*config, false));
            UsageReporting::clearUsageData(*config);
            ASSERT_TRUE(UsageReporting::enableUsageReporting(*config, true));
        }
        const fs::path second = roller.setup({prefix});
        JsonRoller::log(nlohmann::json{{"n", 2}});
        JsonRoller::log(nlohmann::json{{"n", 3}});

        const auto now = splitLines(readFile(recordFile(second)));
        // Two lines: record 1 has not followed the roller, and neither later record was lost.
        ASSERT_EQ(now.size(), 2u);
        EXPECT_EQ(jsonOf(now[0]), R"({"n":2})");
        if (c.switchOffBetween) {
            // The cleared folder does not come back (unless its name was made again this second).
            if (first != second) EXPECT_FALSE(fs::exists(first));
        } else {
            ASSERT_NE(first, second);
            const auto before = splitLines(readFile(recordFile(first)));
            ASSERT_EQ(before.size(), 1u);
            EXPECT_EQ(jsonOf(before[0]), R"({"n":1})");
        }
    }
}

TEST(JsonRoller, AFailedSetUpKeepsRecordsFlowingToThePreviousFolder) {
    const fs::path dir = makeTempDir("usage");
    const fs::path prefix = dir / "jsonroller";
    const fs::path file = dir / "a-file";
    writeFile(file, "x");
    const fs::path link = dir / "a-link";
    // The link is made before its target exists; the first setup creates the folder it points to,
    // so the later attempt meets a link to a real prefix folder.
    fs::create_directory_symlink(prefix, link);

    // Not set up: records go nowhere.
    JsonRoller::log(nlohmann::json{{"n", 0}});

    JsonRoller roller;
    const fs::path session = roller.setup({prefix});
    struct Case {
        fs::path folder;
        std::string failure;
    };
    const Case cases[] = {
        {file, file.string() + " exists, but is not a directory"},
        {link, "link"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // setup throws, and the record logged right after it must still land in the session opened
        // before the failures.
        EXPECT_THAT(test::failureOf([&] { roller.setup({c.folder}); }), testing::HasSubstr(c.failure));
        JsonRoller::log(nlohmann::json{{"n", ++n}});
    }
    EXPECT_THROW(roller.setup({file}), utils::UiFriendlyException);

    const auto lines = splitLines(readFile(recordFile(session)));
    // Records 1 and 2 alone: the one logged before the first setup was dropped, not kept for
    // later.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(jsonOf(lines[0]), R"({"n":1})");
    EXPECT_EQ(jsonOf(lines[1]), R"({"n":2})");
    // The link leads to this same prefix, so a set-up that followed it would show here as a second
    // session folder.
    int sessions = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(prefix)) ++sessions;
    EXPECT_EQ(sessions, 1);
}

}  // namespace
}  // namespace bw::bm
