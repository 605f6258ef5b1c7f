/*
 * Checks how EnvironmentBuilder finds each file a destination that is not already in use. A file
 * in conflict gets a numbered name, or, with four or more conflicts under one variable and the
 * option for it, the variable itself moves to a numbered folder. The table test prepares a host
 * folder and a store, runs build, and compares the resulting variables, patterns and reported
 * changes. Snapshots taken before and after show that building leaves the host folder as it was.
 * The last test calls EnvironmentBuilderImpl directly for its checks on files and folders.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "StoreTestFixture.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/store/EnvironmentBuilder.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace {

using namespace bw::bm::zep;
using bw::test::HostedStore;
using bw::test::instanceOwning;
using bw::test::makeTempDir;
using bw::test::writeFile;
namespace fs = std::filesystem;
using Flags = EnvironmentBuilder::Flags;

using Report = std::tuple<std::string, std::string, std::string, std::uint32_t>;

std::map<PatternSingular, Manifest::FileEntry, PatternLess> manifestFiles(const std::vector<std::string>& paths) {
    std::map<PatternSingular, Manifest::FileEntry, PatternLess> files;
    // The entries stay at their default values, so the table's outcomes depend on the paths alone.
    // A path listed twice gives one key.
    for (const auto& path : paths) files[PatternSingular(path)] = {};
    return files;
}

// One row of the table test. Outcomes left empty are asserted too: no reports means that nothing
// was changed, and no movedTo means that both variables keep their values.
struct BuildCase {
    std::string name;
    std::vector<std::string> files;               // pattern texts
    std::vector<std::string> untracked;           // made on disk below the host folder
    std::vector<std::string> otherInstanceFiles;  // owned by another recorded instance, below "dest"
    // When set, the other instance's id is passed to build, and its files then stop counting as
    // conflicts.
    bool replaceOther = false;                    // the build replaces that instance (Pull)
    // The first value allows moving a variable to another folder, the second allows overwriting
    // untracked files. The third is false throughout the table.
    InstallOptions options{false, false, false};
    // Maps a file's pattern to the pattern used in its place. Entries for files that are not being
    // built are dropped from the result, as ${dir}/gone.txt is in the first case.
    std::map<std::string, std::string> inputPatterns;     // named file patterns of the input
    std::map<std::string, std::string> expectedPatterns;  // of the result
    std::optional<std::string> movedTo;                   // dir's new value, relative to the host folder
    std::vector<Report> reports;                          // texts with "@" for the host folder
    // When set, build must throw, and the expected patterns and reports of the row are not
    // compared.
    std::optional<std::string> error;                     // the beginning of the error text
};

std::string atHost(std::string text, const fs::path& host) {
    // The search resumes behind the inserted path. Starting again at the same place would never
    // end if the host path itself contained an "@".
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, host.string());
        at += host.string().size();
    }
    return text;
}

TEST(EnvironmentBuilder, Table) {
    const std::string a = "${dir}/a.txt", b = "${dir}/b.txt", c = "${dir}/c.txt", d = "${dir}/d.txt",
                      e = "${dir}/e.txt";
    std::vector<std::string> pkgFolders;
    // Folders pkg (1) to pkg (99), all taken. The case that uses them expects an error instead of
    // a move to pkg (100).
    for (int n = 1; n <= 99; ++n) pkgFolders.push_back("dest/pkg (" + std::to_string(n) + ")/");
    std::vector<std::string> numbered{"dest/a.txt"};
    // With a.txt and the numbers 1 to 100 taken, the case expects an error instead of a (101).txt.
    for (int n = 1; n <= 100; ++n) numbered.push_back("dest/a (" + std::to_string(n) + ").txt");
    // Takes the first list by value, so appending to it leaves the arguments unchanged.
    auto withAll = [](std::vector<std::string> v, const std::vector<std::string>& more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    // Bits of a report's flags. The first two say what changed, the path or the variable; the
    // others say why. An untracked file in the way gives 9 when its path is numbered and 10 when
    // the variable moves. A bare 2 marks a file that had no conflict but moves along with its
    // variable.
    constexpr std::uint32_t path = 1, var = 2, other = 4, untracked = 8, duplicate = 16;

    // Three conflicts are still numbered one by one even when moving is allowed; the fourth makes
    // the variable move. A variable used in the middle of a path, as in ${top}/copy${dir}, rules
    // the move out, so those four files are numbered. When two files want one destination, the
    // later one is numbered from its own name: b, sent to a.txt, becomes b (1).txt and not a
    // (1).txt.
    const std::vector<BuildCase> cases{
        {.name = "no conflict keeps the input less unused patterns",
         .files = {a, b},
         .inputPatterns = {{b, "${dir}/sub/b.txt"}, {"${dir}/gone.txt", "${dir}/x.txt"}},
         .expectedPatterns = {{b, "${dir}/sub/b.txt"}}},
        {.name = "another instance's file gets the first free number",
         .files = {a, b},
         .untracked = {"dest/a (1).txt"},
         .otherInstanceFiles = {"a.txt"},
         .expectedPatterns = {{a, "${dir}/a (2).txt"}},
         .reports = {{a, "${dir}/a (2).txt", a, other | path}}},
        {.name = "an untracked file",
         .files = {a},
         .untracked = {"dest/a.txt"},
         .expectedPatterns = {{a, "${dir}/a (1).txt"}},
         .reports = {{a, "${dir}/a (1).txt", a, untracked | path}}},
        {.name = "an untracked file may be overwritten",
         .files = {a},
         .untracked = {"dest/a.txt"},
         .options = {false, true, false}},
        {.name = "a dangling link occupies its path",
         .files = {c},
         .untracked = {"dest/c.txt->nowhere"},
         .expectedPatterns = {{c, "${dir}/c (1).txt"}},
         .reports = {{c, "${dir}/c (1).txt", c, untracked | path}}},
        {.name = "three conflicts are numbered one by one",
         .files = {a, b, c, d},
         .untracked = {"dest/a.txt", "dest/b.txt", "dest/c.txt"},
         .options = {true, false, false},
         .expectedPatterns = {{a, "${dir}/a (1).txt"}, {b, "${dir}/b (1).txt"}, {c, "${dir}/c (1).txt"}},
         .reports = {{a, "${dir}/a (1).txt", a, untracked | path},
                     {b, "${dir}/b (1).txt", b, untracked | path},
                     {c, "${dir}/c (1).txt", c, untracked | path}}},
        {.name = "four conflicts move the variable, and a named pattern through it moves along",
         .files = {a, b, c, d, e},
         .untracked = {"dest/x/a.txt", "dest/b.txt", "dest/c.txt"},
         .otherInstanceFiles = {"d.txt"},
         .options = {true, false, false},
         .inputPatterns = {{a, "${dir}/x/a.txt"}},
         .expectedPatterns = {{a, "${dir}/x/a.txt"}},
         .movedTo = "dest/pkg (1)",
         .reports = {{"dir", "@/dest/pkg (1)", a, untracked | var},
                     {"dir", "@/dest/pkg (1)", b, untracked | var},
                     {"dir", "@/dest/pkg (1)", c, untracked | var},
                     {"dir", "@/dest/pkg (1)", d, other | var},
                     {"dir", "@/dest/pkg (1)", e, var}}},
        {.name = "a file named into another variable's folder stays there when the variable moves",
         .files = {a, b, c, d, e},
         .untracked = {"dest/a.txt", "dest/b.txt", "dest/c.txt", "dest/d.txt", "dest/e.txt"},
         .options = {true, false, false},
         .inputPatterns = {{e, "${top}/e.txt"}},
         .expectedPatterns = {{e, "${top}/e.txt"}},
         .movedTo = "dest/pkg (1)",
         .reports = {{"dir", "@/dest/pkg (1)", a, untracked | var},
                     {"dir", "@/dest/pkg (1)", b, untracked | var},
                     {"dir", "@/dest/pkg (1)", c, untracked | var},
                     {"dir", "@/dest/pkg (1)", d, untracked | var}}},
        {.name = "the moved variable skips a folder that exists",
         .files = {a, b, c, d},
         .untracked = {"dest/a.txt", "dest/b.txt", "dest/c.txt", "dest/d.txt", "dest/pkg (1)/"},
         .options = {true, false, false},
         .movedTo = "dest/pkg (2)",
         .reports = {{"dir", "@/dest/pkg (2)", a, untracked | var},
                     {"dir", "@/dest/pkg (2)", b, untracked | var},
                     {"dir", "@/dest/pkg (2)", c, untracked | var},
                     {"dir", "@/dest/pkg (2)", d, untracked | var}}},
        {.name = "four conflicts without alternative folders",
         .files = {a, b, c, d},
         .untracked = {"dest/a.txt", "dest/b.txt", "dest/c.txt", "dest/d.txt"},
         .expectedPatterns =
             {{a, "${dir}/a (1).txt"}, {b, "${dir}/b (1).txt"}, {c, "${dir}/c (1).txt"}, {d, "${dir}/d (1).txt"}},
         .reports = {{a, "${dir}/a (1).txt", a, untracked | path},
                     {b, "${dir}/b (1).txt", b, untracked | path},
                     {c, "${dir}/c (1).txt", c, untracked | path},
                     {d, "${dir}/d (1).txt", d, untracked | path}}},
        {.name = "a variable used inside a path is not moved",
         .files = {a, b, c, d, "${top}/copy${dir}"},
         .untracked = {"dest/a.txt", "dest/b.txt", "dest/c.txt", "dest/d.txt"},
         .options = {true, false, false},
         .expectedPatterns =
             {{a, "${dir}/a (1).txt"}, {b, "${dir}/b (1).txt"}, {c, "${dir}/c (1).txt"}, {d, "${dir}/d (1).txt"}},
         .reports = {{a, "${dir}/a (1).txt", a, untracked | path},
                     {b, "${dir}/b (1).txt", b, untracked | path},
                     {c, "${dir}/c (1).txt", c, untracked | path},
                     {d, "${dir}/d (1).txt", d, untracked | path}}},
        {.name = "two paths to one destination",
         .files = {a, b},
         .inputPatterns = {{b, a}},
         .expectedPatterns = {{b, "${dir}/b (1).txt"}},
         .reports = {{b, "${dir}/b (1).txt", b, duplicate | path}}},
        {.name = "the replaced instance's files are no conflict",
         .files = {a, b},
         .untracked = {"dest/a.txt"},
         .otherInstanceFiles = {"a.txt"},
         .replaceOther = true},
        {.name = "99 folders taken",
         .files = {a, b, c, d},
         .untracked = withAll({"dest/a.txt", "dest/b.txt", "dest/c.txt", "dest/d.txt"}, pkgFolders),
         .options = {true, false, false},
         .error = "Environment dir exceeded rewrite retry count, dir"},
        {.name = "100 numbered names taken",
         .files = {a},
         .untracked = numbered,
         .error = "Environment path exceeded rewrite retry count, ${dir}/a.txt"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostedStore hosted;
        const fs::path host = makeTempDir("host");
        fs::create_directories(host / "dest");
        for (const auto& item : c.untracked) {
            // An entry is a link if it has an arrow, a folder if it ends in "/", and otherwise a
            // file. Links rely on dest having been made above, since create_symlink makes no
            // parent folders.
            if (const auto arrow = item.find("->"); arrow != std::string::npos) {
                fs::create_symlink(item.substr(arrow + 2), host / item.substr(0, arrow));
            } else if (item.back() == '/') {
                fs::create_directories(host / item);
            } else {
                writeFile(host / item, "untracked");
            }
        }
        // Stays 0 when the case has no other instance.
        std::int64_t replaced = 0;
        if (!c.otherInstanceFiles.empty()) {
            // Recorded first so that "other" is not the store's first instance. Its own file lies
            // in a folder that no case uses.
            hosted.store().store(instanceOwning("before", host / "unrelated", {"u.txt"}));
            // This records ownership without making the files. In the case with the free number,
            // a.txt is in conflict through the record alone, and a (1).txt through being on disk,
            // which leaves a (2).txt.
            replaced = hosted.store().store(instanceOwning("other", host / "dest", c.otherInstanceFiles)).id;
        }

        InstallationEnvironment input;
        input.variables["dir"] = {(host / "dest").string(), false};
        // The top folder is never created: a variable may point to a folder that does not exist
        // yet.
        input.variables["top"] = {(host / "top").string(), false};
        for (const auto& [from, to] : c.inputPatterns) input.file_patterns[PatternSingular(from)] = PatternSingular(to);

        std::vector<Report> reports;
        // A numbered path is reported with the file's pattern as the name and the new pattern as
        // the value. A moved variable is reported with its own name and new folder, once for each
        // file that goes with it, and the third argument tells which file that is.
        EnvironmentBuilder builder(hosted.store(), [&](const std::string& name, const std::string& value,
                                                       const PatternSingular& p, EnvironmentBuilder::FlagSet flags) {
            reports.emplace_back(name, value, p.text(), flags.value());
        });
        // Taken after the setup and just before build, so that any difference at the end of the
        // case comes from build.
        const auto before = bw::test::snapshot(host);
        try {
            // Passing 0 means that no instance is being replaced, so the other instance's files
            // count as conflicts.
            const auto result = builder.build(manifestFiles(c.files), input, c.options, c.replaceOther ? replaced : 0);
            ASSERT_FALSE(c.error) << "no error";
            std::map<std::string, std::string> patterns;
            for (const auto& [from, to] : result.file_patterns) patterns[from.text()] = to.text();
            EXPECT_EQ(patterns, c.expectedPatterns);
            auto expectedVariables = input.variables;
            // A moved variable has its second member set to true, while untouched variables must
            // equal the input in both members.
            if (c.movedTo) expectedVariables["dir"] = {(host / *c.movedTo).string(), true};
            EXPECT_EQ(result.variables, expectedVariables);
            std::vector<Report> expectedReports;
            // Only the name and the value can contain "@". The lists are then compared in order,
            // so the sequence of reports counts as well as their content.
            for (auto [n, v, p, f] : c.reports) expectedReports.emplace_back(atHost(n, host), atHost(v, host), p, f);
            EXPECT_EQ(reports, expectedReports);
            // Every file now has a destination of its own that nothing occupies.
            std::set<fs::path> destinations;
            // Equal paths collapse in the set, so the sizes match only if no two files share a
            // destination. In the duplicate case, a and b have to resolve to a.txt and b (1).txt.
            for (const auto& file : c.files) destinations.insert(result.resolvePath(PatternSingular(file)));
            EXPECT_EQ(destinations.size(), c.files.size());
        } catch (const std::runtime_error& error) {
            // Has to come before the next line, which reads the optional's value. An unexpected
            // exception ends the test here and shows its text.
            ASSERT_TRUE(c.error) << error.what();
            // rfind with position 0 can match only at the start, so this checks that the message
            // begins with the expected text.
            EXPECT_EQ(std::string(error.what()).rfind(*c.error, 0), 0u) << error.what();
            // A failed build must not have reported changes, even when it gave up only after
            // trying many names.
            EXPECT_TRUE(reports.empty());
        }
        // Runs after failed builds as well as successful ones.
        EXPECT_EQ(bw::test::snapshot(host), before);
    }
}

TEST(EnvironmentBuilder, FilesFoundInTheirOwnPlace) {
    HostedStore hosted;
    const fs::path host = makeTempDir("host");
    writeFile(host / "a.txt", "mine");
    writeFile(host / "b.txt", "someone else's");
    InstallationEnvironment input;
    input.variables["dir"] = {host.string(), false};
    // These entries carry the file's source path. The source of a.txt is the file already at its
    // destination, so it is no conflict. The source of b.txt is elsewhere, so the b.txt on disk
    // counts as an untracked file in the way.
    std::map<PatternSingular, PatternDstSrcEntry, PatternLess> files{
        {PatternSingular("${dir}/a.txt"), {host / "a.txt", {}}},
        {PatternSingular("${dir}/b.txt"), {host / "elsewhere" / "b.txt", {}}},
    };
    std::vector<Report> reports;
    EnvironmentBuilder builder(hosted.store(), [&](const std::string& name, const std::string& value,
                                                   const PatternSingular& p, EnvironmentBuilder::FlagSet flags) {
        reports.emplace_back(name, value, p.text(), flags.value());
    });
    const auto result = builder.build(files, input, {}, 0);
    // 9 is untracked (8) plus path (1). There is a single report, so a.txt keeps its name without
    // being mentioned.
    EXPECT_EQ(reports, (std::vector<Report>{{"${dir}/b.txt", "${dir}/b (1).txt", "${dir}/b.txt", 9}}));
    EXPECT_EQ(result.resolvePath(PatternSingular("${dir}/a.txt")), host / "a.txt");
}

TEST(EnvironmentBuilder, BadVariableValuesFailBeforeAnythingIsWritten) {
    HostedStore hosted;
    const fs::path host = makeTempDir("host");
    // A relative path, a path with a ".." in it and a path with a null character in the middle.
    // The null is added as a string of length 1, because a literal would end at it.
    const std::vector<std::string> values{"relative/dest", (host / "x" / ".." / "y").string(),
                                          (host / "nul").string() + std::string(1, '\0') + "x"};
    for (const auto& value : values) {
        InstallationEnvironment input;
        input.variables["dir"] = {value, false};
        bool reported = false;
        EnvironmentBuilder builder(hosted.store(), [&](const std::string&, const std::string&, const PatternSingular&,
                                                       EnvironmentBuilder::FlagSet) { reported = true; });
        try {
            // Moving the variable is allowed here, yet a bad value is refused outright instead of
            // being replaced by a numbered folder.
            builder.build(manifestFiles({"${dir}/a.txt"}), input, {true, false, false}, 0);
            ADD_FAILURE() << "accepted " << value;
        } catch (const PackageException& e) {
            EXPECT_NE(std::string(e.what()).find("'${dir}/a.txt'"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(reported);
    }
    // The test puts nothing below host itself, so anything found here would have been made by
    // build.
    EXPECT_TRUE(fs::is_empty(host));
}

TEST(EnvironmentBuilder, UntrackedAndFolderTests) {
    HostedStore hosted;
    const fs::path host = makeTempDir("host");
    writeFile(host / "owned" / "a.txt", "a");
    writeFile(host / "loose.txt", "x");
    fs::create_directories(host / "dest" / "pkg (1)");
    const auto other = hosted.store().store(instanceOwning("other", host / "owned", {"a.txt"}));

    InstallationEnvironment input;
    input.variables["dir"] = {(host / "dest").string(), false};
    {
        // Works on behalf of the instance being replaced, so that instance's files count as
        // tracked.
        EnvironmentBuilderImpl pull(input, hosted.store(), other.id);
        EXPECT_FALSE(pull.isUntrackedExisting(host / "owned" / "a.txt"));  // tracked
        EXPECT_TRUE(pull.isUntrackedExisting(host / "loose.txt"));
        EXPECT_FALSE(pull.isUntrackedExisting(host / "missing.txt"));
        // loose.txt is a file, so nothing can exist below it. The answer must be no instead of an
        // error from the file system.
        EXPECT_FALSE(pull.isUntrackedExisting(host / "loose.txt" / "below"));
        // The existing pkg (1) is accepted when untracked files may be overwritten.
        EXPECT_EQ(pull.rewriteDirPath("dir", {true, true, false}), (host / "dest" / "pkg (1)").string());
        // Handed out once only.
        EXPECT_EQ(pull.rewriteDirPath("dir", {true, true, false}), (host / "dest" / "pkg (2)").string());
    }
    {
        EnvironmentBuilderImpl install(input, hosted.store(), 0);
        // The same file gives the opposite answer from above. With id 0 nothing is being replaced,
        // so a file recorded for another instance also counts as untracked here.
        EXPECT_TRUE(install.isUntrackedExisting(host / "owned" / "a.txt"));
        // This object has handed nothing out yet, but without the option to overwrite, the
        // existing pkg (1) is refused. It can still give pkg (2), because the memory of folders
        // handed out belongs to each object.
        EXPECT_EQ(install.rewriteDirPath("dir", {true, false, false}), (host / "dest" / "pkg (2)").string());
        // A folder holding another instance's file is not free, whatever the options.
        EXPECT_FALSE(install.isDirectoryFree({true, true, false}, "", host / "owned"));
        // A folder further up is not free either, because the other instance's file lies somewhere
        // below it.
        EXPECT_FALSE(install.isDirectoryFree({true, true, false}, "", host));
        // "own" is only the beginning of the name "owned". Whole path elements have to be
        // compared, or this free folder would be refused.
        EXPECT_TRUE(install.isDirectoryFree({true, true, false}, "", host / "own"));
        // Nothing occupies this path, so the number the name already has is kept instead of being
        // raised to (8) or given a second number.
        const auto [pattern, destination] = install.rewritePath(PatternSingular("${dir}/file (7).txt"), {});
        EXPECT_EQ(pattern.text(), "${dir}/file (7).txt");
        EXPECT_EQ(destination, host / "dest" / "file (7).txt");
    }
}

}  // namespace
