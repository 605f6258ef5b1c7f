/*
 * Checks patterns, texts that mix plain characters, "${name}" references and "${expr:...}" file
 * expressions, from parsing up to the choice of a free file name. The first tests cover the two
 * pattern types: a PatternValue may hold an expression, a PatternSingular refuses one, and a
 * PatternValue can be turned into the other only when it has none. The next tests run path
 * expressions on a real folder tree with files, folders and symbolic links. The last ones take a
 * name apart into stem, number and rest, put it together again, and then look for a free name by
 * counting the number up.
 */
#include "bmcore/zep/model/PatternExpansion.h"
#include "bmcore/zep/model/PatternNumbering.h"
#include "bmcore/zep/model/PatternValue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "JsonErrors.h"
#include "support/TestSupport.h"

using namespace bw::bm::zep;
using bw::bm::VarparseException;
using nlohmann::json;
namespace fs = std::filesystem;

// A pattern is singular when no "${expr:...}" occurs in it; plain variables such as "${appdata}"
// do not count against it.
TEST(PatternValueTest, SingularAndExpressionPatterns) {
    struct Case {
        std::string text;
        bool singular;
        std::optional<std::string> trailing;
    };
    // The trailing expression is reported only when it ends the pattern: "${expr:*}/tail" is not
    // singular and still has none. "a/${expr:}" does have one with an empty body, so an empty
    // string and std::nullopt mean different things here.
    const std::vector<Case> cases = {
        {"", true, std::nullopt},           {"${appdata}/x.txt", true, std::nullopt},
        {"plain", true, std::nullopt},      {"${appdata}/${expr:*.txt}", false, "*.txt"},
        {"${dir}/${expr:**}", false, "**"}, {"${expr:*}/tail", false, std::nullopt},
        {"a/${expr:}", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const PatternValue p(c.text);
        EXPECT_EQ(p.text(), c.text);
        EXPECT_EQ(p.tokens(), bw::bm::Varparse::parse(c.text));
        EXPECT_EQ(p.isSingular(), c.singular);
        EXPECT_EQ(p.trailingExpression(), c.trailing);
        const auto singular = p.asSingular();
        EXPECT_EQ(singular.has_value(), c.singular);
        if (c.singular) {
            EXPECT_EQ(singular->text(), c.text);
            EXPECT_EQ(singular->tokens(), p.tokens());
            EXPECT_EQ(PatternSingular(c.text).tokens(), p.tokens());
        } else {
            // The constructor must refuse what asSingular() answers with an empty optional, and
            // its message must carry the whole pattern text.
            try {
                PatternSingular s(c.text);
                ADD_FAILURE() << "made a singular pattern";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(e.what(), "Pattern is not singular: " + c.text);
            }
        }
    }
    // Broken syntax, a lone "$" at the end or an unclosed "${", fails as VarparseException. That
    // differs from the std::invalid_argument for a well-formed pattern that is merely not
    // singular.
    EXPECT_THROW(PatternValue("${appdata}/$"), VarparseException);
    EXPECT_THROW(PatternSingular("${a"), VarparseException);
}

// Only the expression at the end is compared, so a and b agree on "*.txt" although their folders
// differ. Two patterns without an expression also count as the same, whatever their text; one with
// and one without never do, in either argument order.
TEST(PatternValueTest, TrailingExpressionsCompare) {
    const PatternValue a("${a}/${expr:*.txt}"), b("${b}/sub/${expr:*.txt}"), c("${a}/${expr:**}"), plain1("${a}/x"),
        plain2("y");
    EXPECT_TRUE(sameTrailingExpression(a, b));
    EXPECT_FALSE(sameTrailingExpression(a, c));
    EXPECT_FALSE(sameTrailingExpression(a, plain1));
    EXPECT_FALSE(sameTrailingExpression(plain1, a));
    EXPECT_TRUE(sameTrailingExpression(plain1, plain2));
}

// The slash is added only between two non-empty parts, so an empty folder gives no leading slash
// and an empty name no trailing one.
TEST(PatternValueTest, AppendJoinsWithOneSlash) {
    struct Case {
        std::string folder, name, expected;
    };
    const std::vector<Case> cases = {
        {"", "a.txt", "a.txt"},
        {"dir", "", "dir"},
        {"dir", "a.txt", "dir/a.txt"},
        {"${x}/d", "f (2).txt", "${x}/d/f (2).txt"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PatternSingular::append(c.folder, c.name).text(), c.expected);
    }
    // The joined text must itself be a singular pattern: an expression in the name is refused, and
    // the lone "$" of "dir$" is a syntax error.
    EXPECT_THROW(PatternSingular::append("dir", "${expr:*}"), std::invalid_argument);
    EXPECT_THROW(PatternSingular::append("dir$", "x"), VarparseException);
}

// The map order follows the bytes of the text and is case-sensitive: "$" is 0x24, "B" is 0x42 and
// "b" is 0x62. The three keys therefore stay separate entries and come out in that order, not in
// the order of insertion.
TEST(PatternValueTest, OrderAndJson) {
    std::map<PatternValue, int, PatternLess> byPattern;
    byPattern[PatternValue("b")] = 1;
    byPattern[PatternSingular("${a}")] = 2;
    byPattern[PatternValue("B")] = 3;
    std::vector<std::string> order;
    for (const auto& [p, v] : byPattern) order.push_back(p.text());
    EXPECT_EQ(order, (std::vector<std::string>{"${a}", "B", "b"}));

    // In JSON a pattern is just its text, so reading and writing gives the same string back.
    // Reading also parses: a non-string fails with the JSON type error, while a string can still
    // fail as a pattern.
    const auto read = json::parse(R"(["${a}/${expr:**}","${b}/x"])").get<std::vector<PatternValue>>();
    EXPECT_EQ(json(read).dump(), R"(["${a}/${expr:**}","${b}/x"])");
    EXPECT_EQ(json::parse(R"("${b}/x")").get<PatternSingular>().text(), "${b}/x");
    bw::test::expectJsonError([] { json(3).get<PatternValue>(); }, bw::test::mismatch<std::string>(3));
    EXPECT_THROW(json("${expr:*}").get<PatternSingular>(), std::invalid_argument);
    EXPECT_THROW(json("${bad").get<PatternValue>(), VarparseException);
}

// The cut is at the last separator, which belongs to neither part. Backslashes count as separators
// and come out as "/", and without any separator the folder is empty.
TEST(PatternValueTest, FolderAndNameSplitting) {
    struct Case {
        std::string path, folder, name;
    };
    // Escapes stay escaped in both parts: "a/b$$c/d$$" gives "a/b$$c" and "d$$", so each part can
    // be parsed again as a pattern. An expression may be the name, as with "${expr:*.txt}".
    const std::vector<Case> cases = {
        {"${appdata}/Plugins/x.aip", "${appdata}/Plugins", "x.aip"},
        {"${appdata}\\Plugins\\x.aip", "${appdata}/Plugins", "x.aip"},
        {"x.aip", "", "x.aip"},
        {"${a}/${expr:*.txt}", "${a}", "${expr:*.txt}"},
        {"a/b$$c/d$$", "a/b$$c", "d$$"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto [folder, name] = splitFolderAndNamePatterns(c.path);
        EXPECT_EQ(folder.text(), c.folder);
        EXPECT_EQ(name.text(), c.name);
        EXPECT_EQ(parentFolderPattern(c.path).text(), c.folder);
    }
    // Each part is parsed on its own.
    EXPECT_THROW(splitFolderAndNamePatterns("a$/b"), VarparseException);
    // The byte 0xFF cannot occur in UTF-8; such a path fails with a std::system_error and not with
    // a pattern error.
    EXPECT_THROW(splitFolderAndNamePatterns("a/\xFF"), std::system_error);
}

namespace {

// Gathers the listing in a multiset, so the order in which files are found does not matter but a
// file listed twice would still fail the comparison.
std::multiset<std::string> expanded(const std::string& expression, const fs::path& folder) {
    const auto list = expandPathExpression(expression, folder.string());
    return {list.begin(), list.end()};
}

}  // namespace

// One star lists the folder itself, two stars also everything below it. Results are paths relative
// to the folder, joined with "/".
TEST(PatternExpansionTest, ListsRegularFilesOfARealTree) {
    const fs::path root = bw::test::makeTempDir("expand");
    bw::test::writeFile(root / "a.TXT", "a");
    bw::test::writeFile(root / "b.txt", "b");
    bw::test::writeFile(root / "archive.tar.gz", "z");
    bw::test::writeFile(root / "noext", "n");
    bw::test::writeFile(root / "sub" / "c.txt", "c");
    bw::test::writeFile(root / "sub" / "deeper" / "d.Txt", "d");
    // The name comes back as the plain file name "sub/$x.txt"; the listing does not double its "$"
    // as a pattern would need.
    bw::test::writeFile(root / "sub" / "$x.txt", "$");
    fs::create_directories(root / "empty.txt");  // a folder with a matching name is never listed
    const fs::path outside = bw::test::makeTempDir("outside");
    bw::test::writeFile(outside / "hidden.txt", "h");
    fs::create_directory_symlink(outside, root / "linkdir.txt");  // not descended into, not a file
    fs::create_symlink(root / "b.txt", root / "filelink.txt");    // a link to a file counts
    fs::create_symlink(root / "missing", root / "dangling.txt");  // a dangling link does not
    fs::create_symlink(root / "loop.txt", root / "loop.txt");     // nor does one that loops, nor does it stop the walk
    // A loop of two links in a subfolder, which only the "**" expressions reach; it must be
    // skipped like the link to itself above.
    fs::create_symlink(root / "sub" / "ping.txt", root / "sub" / "pong.txt");
    fs::create_symlink(root / "sub" / "pong.txt", root / "sub" / "ping.txt");

    using Set = std::multiset<std::string>;
    // The link appears under its own name, not under that of its target, and so b.txt and
    // filelink.txt are both listed.
    const Set top = {"a.TXT", "b.txt", "filelink.txt"};
    const Set below = {"sub/c.txt", "sub/deeper/d.Txt", "sub/$x.txt"};
    struct Case {
        std::string expression;
        Set files;
    };
    Set all = top;
    all.insert(below.begin(), below.end());
    Set everything = all;
    everything.insert({"archive.tar.gz", "noext"});
    // A suffix that starts with a dot is compared, ignoring case, with the last extension alone:
    // "*.gz" finds archive.tar.gz, but "*.tar.gz" finds nothing. A suffix without a dot, as in
    // "*x" or "**x", does not filter at all and lists the same files as the bare stars.
    const std::vector<Case> cases = {
        {"*", {"a.TXT", "b.txt", "filelink.txt", "archive.tar.gz", "noext"}},
        {"*.txt", top},
        {"*.TxT", top},
        {"*x", {"a.TXT", "b.txt", "filelink.txt", "archive.tar.gz", "noext"}},
        {"**", everything},
        {"**.txt", all},
        {"**x", everything},
        {"*.gz", {"archive.tar.gz"}},
        {"*.tar.gz", {}},
        {"**.none", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(expanded(c.expression, root), c.files);
    }
    // One trailing separator on the folder text is dropped.
    EXPECT_EQ(expanded("*.txt", root.string() + "/"), top);
}

// Separates three outcomes: an unknown expression throws, a missing or empty folder gives an empty
// list, and a folder path that names a regular file throws.
TEST(PatternExpansionTest, FailuresAndMissingFolders) {
    const fs::path root = bw::test::makeTempDir("expand-fail");
    // An expression must begin with a star. "x*" and "a**" have text before it and fail, whereas
    // "*x" with text after it is accepted in the test above.
    for (const std::string expression : {"x*", "", ".txt", "a**"}) {
        try {
            expandPathExpression(expression, root.string());
            ADD_FAILURE() << expression;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "Unknown expression: " + expression);
        }
    }
    EXPECT_TRUE(expandPathExpression("**", (root / "missing").string()).empty());
    EXPECT_TRUE(expandPathExpression("*", "").empty());
    bw::test::writeFile(root / "file", "f");
    EXPECT_THROW(expandPathExpression("*", (root / "file").string()), fs::filesystem_error);
    // 0xC3 opens a two-byte UTF-8 sequence that is never completed, so the path is refused instead
    // of being treated as a missing folder.
    EXPECT_THROW(expandPathExpression("*", root.string() + "/\xC3"), std::system_error);
}

// The result pairs the name without its number group with the number, while the out parameter
// receives the stem and the rest around that group.
TEST(PatternNumberingTest, SplitsNumberGroups) {
    struct Case {
        std::string name;
        std::string result;
        std::optional<std::uint32_t> number;
        NumberingParts parts;
    };
    // A group is a space, then a number in parentheses, directly before the extensions or the end.
    // "(2).txt" lacks the space and " y" follows the group in "x (2) y.txt", so neither has a
    // number. The number must fit 32 bits: 4294967296 leaves the name whole, while "-1" wraps to
    // 4294967295. Leading zeros and a plus sign are accepted, so "(007)" gives 7. After "(1)", a
    // second group "(2)" makes the name count as unnumbered.
    const std::vector<Case> cases = {
        {"report.txt", "report.txt", std::nullopt, {"report", ".txt"}},
        {"report (3).txt", "report.txt", 3, {"report", ".txt"}},
        {"report (3)", "report", 3, {"report", ""}},
        {"archive (2).tar.gz", "archive.tar.gz", 2, {"archive", ".tar.gz"}},
        {"a (b).txt", "a (b).txt", std::nullopt, {"a (b)", ".txt"}},
        {"(2).txt", "(2).txt", std::nullopt, {"(2)", ".txt"}},
        {" (4)", "", 4, {"", ""}},
        {"x (007).txt", "x.txt", 7, {"x", ".txt"}},
        {"x (+5)", "x", 5, {"x", ""}},
        {"x (-1)", "x", 4294967295u, {"x", ""}},
        {"x (4294967295)", "x", 4294967295u, {"x", ""}},
        {"x (4294967296).txt", "x (4294967296).txt", std::nullopt, {"x (4294967296)", ".txt"}},
        {"x (1) (2).txt", "x (1) (2).txt", std::nullopt, {"x (1) (2)", ".txt"}},
        {"x (2).a.b.c.d.e", "x (2).a.b.c.d.e", std::nullopt, {"x (2).a.b.c", ".d.e"}},
        {"x (2).a.b", "x.a.b", 2, {"x", ".a.b"}},
        {"x (2) y.txt", "x (2) y.txt", std::nullopt, {"x (2) y", ".txt"}},
        {"x ()", "x ()", std::nullopt, {"x ()", ""}},
        {"x (", "x (", std::nullopt, {"x (", ""}},
        {"\xC3\xA9t\xC3\xA9 (9).pdf", "\xC3\xA9t\xC3\xA9.pdf", 9, {"\xC3\xA9t\xC3\xA9", ".pdf"}},
        // A variable name's dots are not the name's dots.
        {"${host.version} (2).txt", "${host.version}.txt", 2, {"${host.version}", ".txt"}},
        {"prefs-${host.version}", "prefs-${host.version}", std::nullopt, {"prefs-${host.version}", ""}},
        {"${a.id}.txt", "${a.id}.txt", std::nullopt, {"${a.id}", ".txt"}},
        // An escaped "$" is literal text: the dot of the literal '${a.b}' is a real dot.
        {"$${a.b}", "$${a.b}", std::nullopt, {"$${a", ".b}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both fields start with junk, which shows that they are overwritten even when the name
        // has no number or an empty rest.
        NumberingParts parts{"stale", "stale"};
        const auto [result, number] = splitPatternText(c.name, parts);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(parts.stem, c.parts.stem);
        EXPECT_EQ(parts.rest, c.parts.rest);
        // Numbering a name and splitting it again gives the same parts back.
        if (c.number && !parts.stem.empty()) {
            NumberingParts again;
            const auto renumbered = numberedName(parts.stem, parts.rest, *c.number + 1);
            EXPECT_EQ(splitPatternText(renumbered, again).second, *c.number + 1) << renumbered;
            EXPECT_EQ(again, parts);
        }
    }
}

// Without a number group the returned name is the input, and stem plus rest must give it back
// exactly.
TEST(PatternNumberingTest, ExtensionSplit) {
    struct Case {
        std::string name, stem, rest;
    };
    // Two extensions stay together in ".tar.gz" and ".1.2", but only the last is taken from
    // "my.file.txt" or "setup.1.2.3.zip". A dot at the start or the end of the name opens no
    // extension, so ".bashrc" and "name." are all stem.
    const std::vector<Case> cases = {
        {"archive.tar.gz", "archive", ".tar.gz"},
        {"my.file.txt", "my.file", ".txt"},
        {"setup.1.2.3.zip", "setup.1.2.3", ".zip"},
        {"report.final.docx", "report.final", ".docx"},
        {".bashrc", ".bashrc", ""},
        {"name.", "name.", ""},
        {"readme", "readme", ""},
        {"a.b.c.", "a.b.c.", ""},
        {"", "", ""},
        {"a..b", "a.", ".b"},
        {"lib.so.1.2", "lib.so", ".1.2"},
        {"v.1.2.3.4.5.6.tar", "v.1.2.3.4.5.6", ".tar"},
        {"$$.txt", "$$", ".txt"},
        {"$$$$\xC3\xA9.${x.y}.txt", "$$$$\xC3\xA9.${x.y}", ".txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NumberingParts parts;
        const auto [result, number] = splitPatternText(c.name, parts);
        EXPECT_EQ(result, c.name);
        EXPECT_FALSE(number);
        EXPECT_EQ(parts.stem, c.stem);
        EXPECT_EQ(parts.rest, c.rest);
        EXPECT_EQ(parts.stem + parts.rest, c.name);
    }
    NumberingParts parts;
    EXPECT_THROW(splitPatternText("bad\xFF.txt", parts), std::exception);
}

// The callback answers whether a candidate is taken. Candidates are handed to it with their
// folder, and the first one it rejects as taken leads to the next number.
TEST(PatternNumberingTest, NumberedNamesAndFreeCandidates) {
    EXPECT_EQ(numberedName("report", ".txt", 4), "report (4).txt");
    EXPECT_EQ(numberedName("", "", 3), "(3)");
    EXPECT_EQ(numberedName("", ".txt", 3), "(3).txt");

    // A taken 'x (7).txt' tries its own number first, then counts up, 100 numbers in all.
    std::vector<std::string> tried;
    // With every candidate taken the search gives up and returns nothing after the numbers 7 to
    // 106.
    const auto none = firstFreeNumberedPattern(PatternSingular("${d}/x (7).txt"), [&](const PatternSingular& p) {
        tried.push_back(p.text());
        return true;
    });
    EXPECT_FALSE(none);
    ASSERT_EQ(tried.size(), 100u);
    EXPECT_EQ(tried.front(), "${d}/x (7).txt");
    EXPECT_EQ(tried[1], "${d}/x (8).txt");
    EXPECT_EQ(tried.back(), "${d}/x (106).txt");

    const std::set<std::string> taken = {"${d}/archive.tar.gz", "${d}/archive (1).tar.gz", "${d}/archive (2).tar.gz"};
    const auto isTaken = [&](const PatternSingular& p) { return taken.count(p.text()) != 0; };
    EXPECT_EQ(firstFreeNumberedPattern(PatternSingular("${d}/archive.tar.gz"), isTaken)->text(),
              "${d}/archive (3).tar.gz");
    // "plain" itself is not taken, yet the answer is "plain (1)": a name without a number is never
    // offered unchanged, and counting starts at 1.
    EXPECT_EQ(firstFreeNumberedPattern(PatternSingular("plain"), isTaken)->text(), "plain (1)");
    // A number too close to the top restarts at 1 so that no candidate overflows.
    EXPECT_EQ(firstFreeNumberedPattern(PatternSingular("f (4294967195)"), isTaken)->text(), "f (1)");
    // One below the value that restarts, the number is kept: its hundred candidates end at
    // 4294967293, still below the 32-bit maximum of 4294967295.
    EXPECT_EQ(firstFreeNumberedPattern(PatternSingular("f (4294967194)"), isTaken)->text(), "f (4294967194)");
    // Numbering never cuts into a variable reference.
    EXPECT_EQ(firstFreeNumberedPattern(PatternSingular("${d}/prefs-${host.version}"), isTaken)->text(),
              "${d}/prefs-${host.version} (1)");
    EXPECT_EQ(firstFreeNumberedPattern(PatternSingular("${d}/${x.id}.cfg"), isTaken)->text(), "${d}/${x.id} (1).cfg");
    // Escaped "$" in the name survives numbering.
    EXPECT_EQ(firstFreeNumberedPattern(PatternSingular("${d}/$$5.txt"), isTaken)->text(), "${d}/$$5 (1).txt");
}
