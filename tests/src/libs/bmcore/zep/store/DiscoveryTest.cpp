/*
 * Runs discoverFiles over small trees on disk and compares destinations, sources, flags, the
 * number of files considered and the files held by other instances with exact expectations. A case
 * lists files and destination-to-source patterns; patternMap turns the patterns into the argument
 * discovery takes, and found turns the result back into plain strings. Instances are recorded in
 * the store before the search, because ownership is judged from those records. The later tests
 * cover error texts, the log line for a repeated match, the call made before an access, bad
 * destination values and makePatternMap.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "StoreTestFixture.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/store/Discovery.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

using namespace bw::bm::zep;
using bw::test::HostedStore;
using bw::test::instanceOwning;
using bw::test::makeTempDir;
using bw::test::writeFile;
namespace fs = std::filesystem;

using Found = std::map<std::string, std::pair<std::string, std::uint32_t>>;  // destination -> (source, flags)

PatternMap patternMap(const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
    PatternMap map;
    for (const auto& [destination, sources] : entries) {
        // Entries with the same destination share one set here, so their sources are merged, and a
        // source given twice is kept once.
        auto& set = map[PatternValue(destination)];
        for (const auto& source : sources) set.insert(PatternValue(source));
    }
    return map;
}

// Source paths relative to the tree.
Found found(const FileDiscoveryResult& result, const fs::path& tree) {
    Found out;
    // lexically_relative works on the text alone and never asks the disk. A link therefore keeps
    // its own name, and a ".." stays in place: src/../one.txt is not shortened to one.txt. The key
    // is the destination's pattern text, with its variable still unresolved.
    for (const auto& [destination, entry] : result.files)
        out[destination.text()] = {entry.value.lexically_relative(tree).string(), entry.flags.value()};
    return out;
}

// One row of the table test. Fields that a row leaves out are still compared, so a row without
// owners asserts that no file was held back for another instance.
struct DiscoveryCase {
    std::string name;
    std::vector<std::string> files;  // below the tree; "x->y" is a link x to y
    std::vector<std::pair<std::string, std::vector<std::string>>> patterns;
    DiscoveryOptions options{};
    Found expected;
    // Counts files whose names were acceptable, including those then dropped because another
    // instance owns them. A file reached through two patterns counts twice: the flags case has
    // three files on disk but expects 4.
    std::uint64_t considered = 0;
    // Instance id to number of files held back because of it. A file with two foreign owners is
    // put down to one of them: src/x.txt belongs to 1 and 2 but is counted for 1.
    std::map<std::int64_t, std::uint64_t> owners;
};

// Two other instances: 1 owns src/x.txt, 2 owns src/x.txt and src/y.txt.
TEST(Discovery, Table) {
    // Bits of the flags value: own when the source is its own destination, numbered when the name
    // was changed to avoid a taken one, expr when an expression found the file. They add up, so a
    // match found in place has 5 and a numbered match has 6.
    constexpr std::uint32_t own = 1, numbered = 2, expr = 4;
    const auto both = OSCompatibility::windows | OSCompatibility::osx;
    std::vector<std::pair<std::string, std::vector<std::string>>> manyB;
    std::vector<std::string> bFiles{"src/b (7).txt"};
    Found manyBFound;
    // Takes the 99 names b (7).txt to b (105).txt with single entries. These have neither an
    // expression nor a source equal to the destination, hence flags 0.
    for (int n = 7; n <= 105; ++n) {
        const std::string name = "b (" + std::to_string(n) + ").txt";
        bFiles.push_back("single/" + name);
        manyB.push_back({"${dst}/" + name, {"${single}/" + name}});
        manyBFound["${dst}/" + name] = {"single/" + name, 0};
    }
    // The walk finds src/b (7).txt, whose name the first single entry already holds. Counting goes
    // on from 7, finds (8) to (105) taken, and gets (106) on the 99th try.
    manyB.push_back({"${dst}/${expr:**}", {"${src}/${expr:**}"}});
    manyBFound["${dst}/b (106).txt"] = {"src/b (7).txt", expr | numbered};

    // Single destinations are settled before expressions: in the first case other.txt keeps a.txt
    // and src/a.txt becomes a (1).txt. A missing single source is left out without an error, and
    // an unknown variable in a destination passes because the result keeps the pattern text. A "$"
    // from a file name is doubled so that it stays literal in that text. In the windows case
    // src/con is refused as a single source too, although its destination, single-con, is
    // acceptable.
    const std::vector<DiscoveryCase> cases{
        {.name = "singular destinations first whatever the map order",
         .files = {"src/a.txt", "other.txt"},
         .patterns = {{"${dst}/${expr:**}", {"${src}/${expr:**}"}}, {"${dst}/a.txt", {"${top}/other.txt"}}},
         .expected = {{"${dst}/a.txt", {"other.txt", 0}}, {"${dst}/a (1).txt", {"src/a.txt", expr | numbered}}},
         .considered = 2},
        {.name = "flags 0, 1, 4 and 5",
         .files = {"src/in-place.txt", "src/deep/f.txt", "dst/g.txt"},
         .patterns = {{"${src}/in-place.txt", {"${src}/in-place.txt"}},
                      {"${dst}/copied.txt", {"${src}/in-place.txt"}},
                      {"${dst}/walk/${expr:**}", {"${src}/deep/${expr:**}"}},
                      {"${dst}/${expr:*.txt}", {"${dst}/${expr:*.txt}"}}},
         .expected = {{"${src}/in-place.txt", {"src/in-place.txt", own}},
                      {"${dst}/copied.txt", {"src/in-place.txt", 0}},
                      {"${dst}/walk/f.txt", {"src/deep/f.txt", expr}},
                      {"${dst}/g.txt", {"dst/g.txt", expr | own}}},
         .considered = 4},
        {.name = "a missing single source and a missing variable in the destination",
         .files = {"src/d/k.txt"},
         .patterns = {{"${dst}/none.txt", {"${src}/none.txt"}}, {"${nowhere}/${expr:**}", {"${src}/d/${expr:**}"}}},
         .expected = {{"${nowhere}/k.txt", {"src/d/k.txt", expr}}},
         .considered = 1},
        {.name = "dollar signs are doubled",
         .files = {"src/p$q.txt"},
         .patterns = {{"${dst}/${expr:**}", {"${src}/${expr:**}"}}},
         .expected = {{"${dst}/p$$q.txt", {"src/p$q.txt", expr}}},
         .considered = 1},
        {.name = "three sources for one name",
         .files = {"s1/a.txt", "s2/a.txt", "s3/a.txt"},
         .patterns = {{"${dst}/${expr:**}", {"${top}/s1/${expr:**}", "${top}/s2/${expr:**}", "${top}/s3/${expr:**}"}}},
         .expected = {{"${dst}/a.txt", {"s1/a.txt", expr}},
                      {"${dst}/a (1).txt", {"s2/a.txt", expr | numbered}},
                      {"${dst}/a (2).txt", {"s3/a.txt", expr | numbered}}},
         .considered = 3},
        {.name = "numbering goes on from the name's own number",
         .files = bFiles,
         .patterns = manyB,
         .expected = manyBFound,
         .considered = 100},
        {.name = "files of other instances counted per owner",
         .files = {"src/x.txt", "src/y.txt", "src/z.txt"},
         .patterns = {{"${dst}/${expr:**}", {"${src}/${expr:**}"}}},
         .expected = {{"${dst}/z.txt", {"src/z.txt", expr}}},
         .considered = 3,
         .owners = {{1, 1}, {2, 1}}},
        {.name = "the owner's own files are taken",
         .files = {"src/x.txt", "src/y.txt", "src/z.txt"},
         .patterns = {{"${dst}/${expr:**}", {"${src}/${expr:**}"}}},
         .options = {.instanceId = 2},
         .expected = {{"${dst}/y.txt", {"src/y.txt", expr}}, {"${dst}/z.txt", {"src/z.txt", expr}}},
         .considered = 3,
         .owners = {{1, 1}}},
        {.name = "ownership not looked up",
         .files = {"src/x.txt", "src/y.txt"},
         .patterns = {{"${dst}/${expr:**}", {"${src}/${expr:**}"}}},
         .options = {.skipOwnerLookup = true},
         .expected = {{"${dst}/x.txt", {"src/x.txt", expr}}, {"${dst}/y.txt", {"src/y.txt", expr}}},
         .considered = 2},
        {.name = "names refused for windows",
         .files = {"src/con", "src/a:b", "src/.DS_Store", "src/ok.txt", "src/x.txt"},
         .patterns = {{"${dst}/${expr:**}", {"${src}/${expr:**}"}}, {"${dst}/single-con", {"${src}/con"}}},
         .options = {.compatibility = both},
         .expected = {{"${dst}/ok.txt", {"src/ok.txt", expr}}},
         .considered = 2,
         .owners = {{1, 1}}},
        {.name = "names refused for macOS only",
         .files = {"src/con", "src/a:b", "src/._x", "src/y.txt"},
         .patterns = {{"${dst}/${expr:**}", {"${src}/${expr:**}"}}},
         .options = {.compatibility = OSCompatibility::osx},
         .expected = {{"${dst}/a:b", {"src/a:b", expr}}, {"${dst}/con", {"src/con", expr}}},
         .considered = 3,
         .owners = {{2, 1}}},
        {.name = "a link to a folder is not descended",
         .files = {"src/real/r.txt", "elsewhere/e.txt", "src/link->../elsewhere", "src/file-link->real/r.txt"},
         .patterns = {{"${dst}/${expr:**}", {"${src}/${expr:**}"}}},
         .options = {.skipOwnerLookup = true},
         .expected = {{"${dst}/real/r.txt", {"src/real/r.txt", expr}}, {"${dst}/file-link", {"src/file-link", expr}}},
         .considered = 2},
    };

    // A store and a tree per case keep the instance ids at 1 and 2 and stop files of one case from
    // turning up in another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostedStore hosted;
        const fs::path tree = makeTempDir("tree");
        for (const auto& item : c.files) {
            // The part after the arrow is the link's target, read relative to the link's own
            // folder: src/link->../elsewhere leads to elsewhere at the top of the tree.
            // create_symlink makes no parent folders, so a case has to list an ordinary file in
            // that folder before the link.
            if (const auto arrow = item.find("->"); arrow != std::string::npos) {
                fs::create_symlink(item.substr(arrow + 2), tree / item.substr(0, arrow));
            } else {
                writeFile(tree / item, item);
            }
        }
        // The expected owners and the case with instanceId 2 rely on these exact ids, so a
        // mismatch ends the whole test instead of producing misleading differences. Storing only
        // records ownership: in the cases that do not list x.txt or y.txt, the walk does not find
        // them.
        ASSERT_EQ(hosted.store().store(instanceOwning("one", tree / "src", {"x.txt"})).id, 1);
        ASSERT_EQ(hosted.store().store(instanceOwning("two", tree / "src", {"x.txt", "y.txt"})).id, 2);

        InstallationEnvironment environment;
        // "nowhere" is deliberately not defined here, as one case needs a destination variable
        // without a value.
        for (const char* name : {"src", "dst", "single"}) environment.variables[name] = {(tree / name).string(), false};
        environment.variables["top"] = {tree.string(), false};
        const auto result = hosted.store().discoverFiles(patternMap(c.patterns), environment, c.options);
        // Compares whole maps, so a file found in excess fails the case just as a missing one
        // does.
        EXPECT_EQ(found(result, tree), c.expected);
        EXPECT_EQ(result.fileCount, c.considered);
        EXPECT_EQ(result.foreignOwners, c.owners);
    }
}

TEST(Discovery, Failures) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::vector<std::string>>> patterns;
        std::string message;
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> tooMany;
    // One name more than in the table test: (7) to (106) are all taken. The search from (8) to
    // (106) uses up its 99 tries and fails instead of going on to (107).
    for (int n = 7; n <= 106; ++n) {
        const std::string name = "b (" + std::to_string(n) + ").txt";
        tooMany.push_back({"${dst}/" + name, {"${single}/" + name}});
    }
    tooMany.push_back({"${dst}/${expr:**}", {"${src}/${expr:**}"}});
    // An unknown variable is an error in a source, which must be resolved to be read, while the
    // table test shows it passing in a destination. The last message names the destination first
    // wanted, b (7).txt, and not the last number tried.
    const std::vector<Case> cases{
        {"expression inside a source",
         {{"${dst}/${expr:**}", {"${src}/${expr:**}/x"}}},
         "Invalid use of pattern expression."},
        {"expression inside a destination",
         {{"${dst}/${expr:*}/x/${expr:**}", {"${src}/${expr:**}"}}},
         "Invalid pattern token type for destination."},
        {"unknown source variable", {{"${dst}/a.txt", {"${missing}/a.txt"}}}, "invalid map<K, T> key"},
        {"every numbered name taken", tooMany, "Duplicate path exceeded rewrite retry count, ${dst}/b (7).txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostedStore hosted;
        const fs::path tree = makeTempDir("tree");
        writeFile(tree / "src" / "b (7).txt", "b");
        // The single sources must exist, since a missing one would be left out and its name would
        // stay free for the numbering.
        for (int n = 7; n <= 106; ++n) writeFile(tree / "single" / ("b (" + std::to_string(n) + ").txt"), "b");
        InstallationEnvironment environment;
        for (const char* name : {"src", "dst", "single"}) environment.variables[name] = {(tree / name).string(), false};
        try {
            hosted.store().discoverFiles(patternMap(c.patterns), environment, {});
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            // Compares the full text, whatever the exception's type; catching std::exception lets
            // cases with different error types share this check.
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(Discovery, DuplicateFromExpressionsIsLoggedOnce) {
    // The capture has to be in place while discoverFiles runs, because its lines are read
    // afterwards.
    bw::test::LogCapture log;
    HostedStore hosted;
    const fs::path tree = makeTempDir("tree");
    writeFile(tree / "src" / "a.txt", "a");
    InstallationEnvironment environment;
    environment.variables["src"] = {(tree / "src").string(), false};
    environment.variables["dst"] = {(tree / "dst").string(), false};
    environment.variables["alt"] = {(tree / "alt").string(), false};
    // Both ${dst} patterns lead from src/a.txt to ${dst}/a.txt. The same source for the same
    // destination is dropped instead of being numbered as a (1).txt.
    const auto result = hosted.store().discoverFiles(patternMap({{"${dst}/${expr:**}", {"${src}/${expr:**}"}},
                                                                 {"${dst}/${expr:*}", {"${src}/${expr:*}"}},
                                                                 {"${alt}/${expr:*}", {"${src}/${expr:*}"}}}),
                                                     environment, {});
    // Under another leading variable the same file is taken again.
    EXPECT_EQ(found(result, tree), (Found{{"${dst}/a.txt", {"src/a.txt", 4}}, {"${alt}/a.txt", {"src/a.txt", 4}}}));
    // The dropped repeat is not counted: three patterns match the file, but only the two results
    // under ${dst} and ${alt} are considered.
    EXPECT_EQ(result.fileCount, 2u);
    std::size_t skipped = 0;
    for (const auto& line : log.lines()) {
        if (line.find("Skipping duplicate pattern for file discovery, ${dst}/a.txt, " +
                      (tree / "src" / "a.txt").string()) != std::string::npos)
            ++skipped;
    }
    EXPECT_EQ(skipped, 1u);
}

TEST(Discovery, BeforeAccessComesFirst) {
    HostedStore hosted;
    const fs::path tree = makeTempDir("tree");
    // The folder starts out empty, so whatever the search finds was made by the callback below.
    fs::create_directories(tree / "src");
    InstallationEnvironment environment;
    environment.variables["src"] = {(tree / "src").string(), false};
    environment.variables["dst"] = {(tree / "dst").string(), false};
    std::vector<fs::path> seen;
    // Each access makes the file it is about to look for: found only when called before reading.
    const auto result = hosted.store().discoverFiles(
        patternMap({{"${dst}/${expr:**}", {"${src}/${expr:**}"}}, {"${dst}/one.txt", {"${src}/../one.txt"}}}),
        environment, {}, [&](const fs::path& path) {
            seen.push_back(path);
            if (path.filename() == "one.txt") {
                writeFile(path, "1");
            } else {
                writeFile(path / "walked.txt", "w");
            }
        });
    // A walked folder is handed over as its text, here with the separator the pattern ends it with.
    EXPECT_EQ(seen, (std::vector<fs::path>{tree / "src" / ".." / "one.txt", tree / "src" / ""}));
    EXPECT_EQ(found(result, tree),
              (Found{{"${dst}/one.txt", {"src/../one.txt", 0}}, {"${dst}/walked.txt", {"src/walked.txt", 4}}}));

    // An empty map reads nothing.
    seen.clear();
    EXPECT_TRUE(
        hosted.store().discoverFiles({}, environment, {}, [&](const fs::path& p) { seen.push_back(p); }).files.empty());
    EXPECT_TRUE(seen.empty());
}

TEST(Discovery, BadDestinationVariableFails) {
    HostedStore hosted;
    const fs::path tree = makeTempDir("tree");
    writeFile(tree / "src" / "a.txt", "a");
    // One value that is relative, one with a ".." in it and one ending in a null character. The
    // null is added as a string of length 1, because a literal would end at it and add nothing.
    for (const std::string& value :
         {std::string("relative"), (tree / ".." / "x").string(), tree.string() + std::string(1, '\0')}) {
        InstallationEnvironment environment;
        environment.variables["src"] = {(tree / "src").string(), false};
        environment.variables["dst"] = {value, false};
        try {
            hosted.store().discoverFiles(patternMap({{"${dst}/a.txt", {"${src}/a.txt"}}}), environment, {});
            ADD_FAILURE() << "accepted " << value;
        } catch (const PackageException& e) {
            // The source exists and its variable is valid, so the destination is what fails. The
            // message must quote the destination pattern, which tells the reader which entry has
            // the bad variable.
            EXPECT_NE(std::string(e.what()).find("'${dst}/a.txt'"), std::string::npos) << e.what();
        }
    }
}

TEST(Discovery, MakePatternMap) {
    using Entries = std::vector<std::pair<PatternValue, std::set<PatternValue, PatternLess>>>;
    auto entry = [](const std::string& destination, const std::vector<std::string>& sources) {
        std::set<PatternValue, PatternLess> set;
        for (const auto& s : sources) set.insert(PatternValue(s));
        return std::pair{PatternValue(destination), set};
    };
    // The input is a list because it may name a destination twice, which a map could not hold. Two
    // entries share ${d}/x.txt, so three entries give a map of 2, while an expression destination
    // may have several sources.
    const auto map = makePatternMap(Entries{entry("${d}/${expr:**}", {"${a}/${expr:**}", "${b}/${expr:**}"}),
                                            entry("${d}/x.txt", {"${a}/x.txt"}), entry("${d}/x.txt", {"${b}/y.txt"})});
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at(PatternValue("${d}/x.txt")).begin()->text(), "${a}/x.txt");  // the first entry stays
    // Three ways to get no map at all: a single destination with two sources, a destination and
    // source whose expressions differ (** against *), and a single destination fed by an
    // expression.
    EXPECT_FALSE(makePatternMap(Entries{entry("${d}/x.txt", {"${a}/x.txt", "${b}/x.txt"})}));
    EXPECT_FALSE(makePatternMap(Entries{entry("${d}/${expr:**}", {"${a}/${expr:*}"})}));
    EXPECT_FALSE(makePatternMap(Entries{entry("${d}/x", {"${a}/${expr:*}"})}));
}

}  // namespace
