// Archives are checked against the system's own tar and xz, so what this library writes is what
// any other tool reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tarxzer/ArchiveJob.h"
#include "common/tarxzer/ArchiveReader.h"
#include "common/tarxzer/ArchiveWriter.h"
#include "common/tarxzer/SafeExtraction.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace fs = std::filesystem;
using namespace bw::bm::tarxzer;
using bw::test::makeTempDir;
using bw::test::readFile;
using bw::test::runTool;
using bw::test::writeFile;

namespace {

// Asks the system's tar for the names, one per line and in stored order; folders show with a
// trailing slash. A failing tool is recorded as a test failure, but the function still returns
// whatever names came out.
std::vector<std::string> tarList(const fs::path& archive) {
    std::string out;
    EXPECT_EQ(runTool({"tar", "-tJf", archive.string()}, &out), 0);
    std::vector<std::string> names;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
}

// The fixed seed gives the same bytes on every run. Such noise hardly compresses, so an archive of
// it stays about as large as its input, which the tests that cut or slowly feed an archive depend
// on.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// A copy of what one entry held. It outlives the reader, whereas an entry's content can be fetched
// only once and only while the reader stands on that entry.
struct ReadBack {
    std::string path;
    EntryType type;
    std::string content;
    std::string linkTarget;
};

std::vector<ReadBack> readAll(const fs::path& archive) {
    ArchiveReader reader(archive);
    std::vector<ReadBack> out;
    // The content is fetched inside the loop because it is gone once the reader advances. Folders
    // and links are asked too, so readContent must return for them rather than throw.
    for (auto& entry : reader) out.push_back({entry.path(), entry.type(), entry.readContent(), entry.linkTarget()});
    return out;
}

// Names outside ASCII: Latin, CJK, and a character beyond the Basic Multilingual Plane.
const std::string kUmlaut =
    "Gr\xC3\xBC\xC3\x9F"
    "e";
const std::string kCjk = "\xE6\x97\xA5\xE5\xBF\x97";
const std::string kEmoji = "\xF0\x9F\x98\x80";

}  // namespace

TEST(ArchiveWriterTest, EntriesKeepNamesSizesAndBytesAndToolsReadThem) {
    const fs::path dir = makeTempDir("src");
    // This makes 393233 bytes. With blocks of at most 131072 bytes the observer must be called at
    // least four times, so the joining of blocks is really tested.
    const std::string big = randomBytes(3 * 131072 + 17, 1);
    writeFile(dir / "big.bin", big);
    writeFile(dir / "empty", "");
    writeFile(dir / "text.txt", "hello\n");
    const fs::path archive = dir.parent_path() / "w.tar.xz";

    std::vector<std::size_t> blockSizes;
    std::string observed;
    {
        ArchiveWriter writer(archive);
        writer.addEntry("data/big.bin", dir / "big.bin", [&](std::span<unsigned char> block) {
            blockSizes.push_back(block.size());
            observed.append(reinterpret_cast<const char*>(block.data()), block.size());
        });
        writer.addEntry("empty", dir / "empty");
        writer.addEntry(kUmlaut + "/" + kCjk + kEmoji + ".txt", dir / "text.txt");
        writer.close();
    }
    // The blocks, joined in call order, must give the source file exactly: none missing, repeated
    // or out of order.
    EXPECT_EQ(observed, big);
    ASSERT_FALSE(blockSizes.empty());
    // Only the upper limit is fixed here; blocks may be smaller.
    EXPECT_TRUE(std::all_of(blockSizes.begin(), blockSizes.end(), [](auto n) { return n <= 131072; }));

    const auto entries = readAll(archive);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, "data/big.bin");
    EXPECT_EQ(entries[0].content, big);
    EXPECT_EQ(entries[1].path, "empty");
    EXPECT_EQ(entries[1].content, "");
    EXPECT_EQ(entries[2].path, kUmlaut + "/" + kCjk + kEmoji + ".txt");
    EXPECT_EQ(entries[2].content, "hello\n");

    EXPECT_EQ(tarList(archive),
              (std::vector<std::string>{"data/big.bin", "empty", kUmlaut + "/" + kCjk + kEmoji + ".txt"}));
    const fs::path out = makeTempDir("tarx");
    ASSERT_EQ(runTool({"tar", "-xJf", archive.string(), "-C", out.string()}), 0);
    EXPECT_EQ(readFile(out / "data/big.bin"), big);
    EXPECT_EQ(readFile(out / kUmlaut / (kCjk + kEmoji + ".txt")), "hello\n");
}

// The observer runs while the source is open: a program started then must not inherit it.
TEST(ArchiveWriterTest, ProgramsStartedWhileAnEntryIsWrittenInheritNoSourceDescriptor) {
    const fs::path dir = makeTempDir("src");
    writeFile(dir / "data.bin", randomBytes(1000, 2));
    ArchiveWriter writer(dir.parent_path() / "w.tar.xz");
    // Stays at -1 until the observer has run, so the final comparison with 0 also fails if the
    // observer was never called.
    int inherited = -1;
    writer.addEntry("data.bin", dir / "data.bin", [&](std::span<unsigned char>) {
        // Only the first block triggers the probe, which is enough because the source is open at
        // that moment.
        if (inherited < 0) inherited = bw::test::descriptorsInheritedTo(dir / "data.bin");
    });
    writer.close();
    EXPECT_EQ(inherited, 0);
}

TEST(ArchiveWriterTest, FailuresCarryTheirTexts) {
    const fs::path dir = makeTempDir("src");
    // The writer does not create missing parent folders.
    EXPECT_THROW(ArchiveWriter(dir / "missing-folder" / "x.tar.xz"), std::runtime_error);
    ArchiveWriter writer(dir / "x.tar.xz");
    // A source that cannot be opened fails this one call only; the writer must still close
    // normally afterwards.
    EXPECT_THROW(writer.addEntry("nope", dir / "does-not-exist"), std::runtime_error);
    writer.close();
    writer.close();  // closing twice is harmless
    // The source named here exists, so the error can only come from the writer being closed.
    // Misuse gives logic_error, while trouble with files gives runtime_error.
    EXPECT_THROW(writer.addEntry("late", dir / "x.tar.xz"), std::logic_error);
}

TEST(ArchiveReaderTest, EmptyArchiveHasNoEntries) {
    const fs::path archive = makeTempDir() / "empty.tar.xz";
    // Closing a writer that got no entries must still produce a valid archive, one the reader
    // opens without an error.
    ArchiveWriter(archive).close();
    ArchiveReader reader(archive);
    EXPECT_TRUE(reader.begin() == reader.end());
}

// An archive holding "a" ("first") and then "b" ("second").
fs::path twoEntryArchive() {
    const fs::path dir = makeTempDir();
    writeFile(dir / "a", "first");
    writeFile(dir / "b", "second");
    ArchiveWriter writer(dir / "x.tar.xz");
    writer.addEntry("a", dir / "a");
    writer.addEntry("b", dir / "b");
    writer.close();
    return dir / "x.tar.xz";
}

TEST(ArchiveReaderTest, ContentIsReadOncePerEntry) {
    ArchiveReader reader(twoEntryArchive());
    auto it = reader.begin();
    EXPECT_EQ(it->readContent(), "first");
    try {
        it->readContent();
        FAIL() << "second read did not throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Archive entry content already read.");
    }
    // The refused second read must not disturb the position: the next entry is still reached and
    // its content is whole.
    ++it;
    EXPECT_EQ(it->path(), "b");
    EXPECT_EQ(it->readContent(), "second");
    ++it;
    EXPECT_TRUE(it == reader.end());
}

TEST(ArchiveReaderTest, ContentIsReadOnceWhateverCopyOfTheEntryAsks) {
    ArchiveReader reader(twoEntryArchive());
    auto it = reader.begin();
    // Both copies are taken before anything is read. The mark that the content was used must
    // therefore be shared between the copies and the iterator, not kept in each of them.
    ArchiveReader::Entry copy = *it;
    const ArchiveReader::Entry unread = *it;
    EXPECT_EQ(copy.readContent(), "first");
    // The data is gone: a second read through another copy must not invent content.
    EXPECT_THROW(it->readContent(), std::logic_error);
    ++it;
    // An entry kept from before the advance must not hand out the next entry's data.
    ArchiveReader::Entry stale = unread;
    EXPECT_THROW(stale.readContent(), std::logic_error);
    EXPECT_EQ(it->readContent(), "second");
    ++it;
    ASSERT_TRUE(it == reader.end());
    // At the end there is no entry left to read, and asking for content must give the same kind of
    // error rather than old data.
    EXPECT_THROW(it->readContent(), std::logic_error);
}

TEST(ArchiveReaderTest, CorruptOrMissingArchivesThrow) {
    const fs::path dir = makeTempDir();
    EXPECT_THROW(ArchiveReader(dir / "missing.tar.xz"), std::runtime_error);
    writeFile(dir / "a", randomBytes(100000, 3));
    {
        ArchiveWriter writer(dir / "x.tar.xz");
        writer.addEntry("a", dir / "a");
        writer.close();
    }
    std::string bytes = readFile(dir / "x.tar.xz");
    // The noise keeps the archive near 100000 bytes, so cutting it in half lands inside the
    // compressed data of the entry, not in trailing padding.
    writeFile(dir / "cut.tar.xz", bytes.substr(0, bytes.size() / 2));
    // Cut short, the archive is said to be so first; the compression library's text follows.
    std::string text;
    // Opening and reading are both inside the try, since the cut may be noticed at either point.
    // If nothing throws, text stays empty and the checks below fail.
    try {
        ArchiveReader reader(dir / "cut.tar.xz");
        for (auto& e : reader) e.readContent();
    } catch (const std::runtime_error& e) {
        text = e.what();
    }
    EXPECT_EQ(text.rfind("The archive is cut short: its compressed data ends before the archive does (", 0), 0u)
        << text;
    EXPECT_NE(text.find("No progress is possible"), std::string::npos) << text;
}

// Gives each test a fresh root with a small session tree below it. Archives go into root, beside
// the tree, so an archive being written is never among its own sources.
class ArchiveJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = makeTempDir("job");
        tree = root / "session";
        writeFile(tree / "Tray/000.bwlog", "tray log\n");
        // Larger than one 131072-byte block, so the job has to copy this file in several steps.
        writeFile(tree / "Tray/001.bwlog", randomBytes(400000, 7));
        writeFile(tree / "UI" / (kUmlaut + " " + kCjk + kEmoji + ".bwlog"), "ui log\n");
        // A folder without files leaves no trace unless it gets an entry of its own.
        fs::create_directories(tree / "empty-folder");
    }
    fs::path root, tree;
};

TEST_F(ArchiveJobTest, FolderBelowBaseIsStoredUnderItsNameAndToolsExtractTheBytes) {
    const fs::path target = root / "session.tar.xz";
    // The base is the parent of the stored folder, so every name starts with "session/".
    ArchiveJob({tree}, root).write(target);

    auto names = tarList(target);
    // Sorted before comparing, because this check is about which names are stored; their order is
    // checked further down.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "session/", "session/Tray/", "session/Tray/000.bwlog", "session/Tray/001.bwlog", "session/UI/",
                         "session/UI/" + kUmlaut + " " + kCjk + kEmoji + ".bwlog", "session/empty-folder/"}));
    const fs::path out = makeTempDir("tarx");
    ASSERT_EQ(runTool({"tar", "-xJf", target.string(), "-C", out.string()}), 0);
    for (const auto& f : {fs::path("Tray/000.bwlog"), fs::path("Tray/001.bwlog"),
                          fs::path("UI") / (kUmlaut + " " + kCjk + kEmoji + ".bwlog")})
        EXPECT_EQ(readFile(out / "session" / f), readFile(tree / f)) << f;

    // Folders come before their contents.
    const auto entries = readAll(target);
    // Gives the index of the entry with this name, or the number of entries if there is none. A
    // missing folder entry would thus also fail the comparison below.
    auto pos = [&](const std::string& n) {
        return std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.path == n; }) - entries.begin();
    };
    // An extractor working front to back can then create the folder before the file that goes into
    // it.
    EXPECT_LT(pos("session/Tray/"), pos("session/Tray/000.bwlog"));
}

TEST_F(ArchiveJobTest, FilesOnlyAndBaseItselfGetRelativeNames) {
    const fs::path target = root / "files.tar.xz";
    // The UI file is passed first but expected last: entries follow the order of the paths, not
    // that of the caller. Files given directly bring no entries for their parent folders.
    ArchiveJob({tree / "UI" / (kUmlaut + " " + kCjk + kEmoji + ".bwlog"), tree / "Tray/000.bwlog"}, tree).write(target);
    EXPECT_EQ(tarList(target),
              (std::vector<std::string>{"Tray/000.bwlog", "UI/" + kUmlaut + " " + kCjk + kEmoji + ".bwlog"}));

    // When the source is the base itself, its relative name is empty and it is stored as "./". The
    // second write also replaces the archive left by the first.
    ArchiveJob({tree / "Tray/"}, tree / "Tray").write(target);
    EXPECT_EQ(tarList(target), (std::vector<std::string>{"./", "000.bwlog", "001.bwlog"}));
}

TEST_F(ArchiveJobTest, LinksAreStoredAsLinksAndNeverFollowed) {
    writeFile(root / "outside-secret", "secret");
    fs::create_symlink(root / "outside-secret", tree / "Tray/link.bwlog");
    const fs::path target = root / "l.tar.xz";
    ArchiveJob({tree}, tree).write(target);
    // Without this flag the test would pass if the job silently left the link out.
    bool sawLink = false;
    for (const auto& e : readAll(target)) {
        if (e.path == "Tray/link.bwlog") {
            sawLink = true;
            EXPECT_EQ(e.type, EntryType::symlink);
            EXPECT_EQ(e.linkTarget, (root / "outside-secret").string());
        }
        // Only the file outside the tree contains this word, so finding it in some entry would
        // mean that the link had been followed.
        EXPECT_EQ(e.content.find("secret"), std::string::npos) << e.path;
    }
    EXPECT_TRUE(sawLink);
}

TEST_F(ArchiveJobTest, FailuresRestoreThePreviousArchiveOrLeaveNothing) {
    struct Case {
        const char* what;
        std::set<fs::path> sources;
        std::string message;
    };
    // Each case puts a good source beside the bad one, so one usable source must not leave a
    // partial archive behind. An empty message means that the wording of the error is not checked.
    const std::vector<Case> cases = {
        {"missing source", {tree / "Tray", tree / "vanished"}, ""},
        {"source outside the base", {tree / "Tray", root / "elsewhere"}, "Unable to determine relative path for file"},
    };
    // The folder must exist, so that the second case fails for lying outside the base and not for
    // being missing.
    fs::create_directories(root / "elsewhere");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool hadArchive : {true, false}) {
            SCOPED_TRACE(hadArchive ? "with previous archive" : "without previous archive");
            const fs::path target = root / "out.tar.xz";
            // Every round uses the same target name, so what the round before left there has to go
            // first.
            fs::remove(target);
            if (hadArchive) writeFile(target, "previous archive");
            try {
                ArchiveJob(c.sources, tree).write(target);
                // This records a failure without throwing, so the checks on the target and its
                // backup still run.
                ADD_FAILURE() << "write did not fail";
            } catch (const std::exception& e) {
                if (!c.message.empty()) {
                    EXPECT_EQ(std::string(e.what()), c.message);
                }
            }
            EXPECT_FALSE(fs::exists(root / "out.tar.xz.bak"));
            if (hadArchive) {
                EXPECT_EQ(readFile(target), "previous archive");
            } else {
                EXPECT_FALSE(fs::exists(target));
            }
        }
    }
}

TEST_F(ArchiveJobTest, SuccessReplacesThePreviousArchiveAndDropsTheBackup) {
    const fs::path target = root / "out.tar.xz";
    writeFile(target, "previous archive");
    ArchiveJob({tree / "Tray/000.bwlog"}, tree).write(target);
    EXPECT_FALSE(fs::exists(root / "out.tar.xz.bak"));
    const auto entries = readAll(target);
    // One entry only: naming a file does not add an entry for the folder it lies in.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].content, "tray log\n");
}

TEST_F(ArchiveJobTest, AFolderAtTheTargetIsSetAsideNeverDeleted) {
    const fs::path target = root / "out.tar.xz";
    writeFile(target / "work" / "kept.txt", "not an archive");
    ArchiveJob({tree / "Tray/000.bwlog"}, tree).write(target);
    EXPECT_EQ(readAll(target).size(), 1u);
    // The old content moves to the ".bak" name and stays there after success. A plain file at the
    // target is treated differently: its backup is dropped once the new archive is in place.
    EXPECT_EQ(readFile(root / "out.tar.xz.bak" / "work" / "kept.txt"), "not an archive");
}

TEST(SafeExtractionTest, EntryNamesMustStayInside) {
    struct Case {
        std::string name;
        const char* expected;  // null: refused
    };
    // Backslashes count as separators, and empty or "." parts drop out: "./a//b/./c" becomes
    // "a/b/c". A ".." part is refused even where it would stay inside, as in "a/..", but "..foo"
    // is an ordinary name. Drive prefixes and embedded NULs are refused too.
    const std::vector<Case> cases = {
        {"a/b.txt", "a/b.txt"},
        {"./a//b/./c", "a/b/c"},
        {"./", "."},
        {"dir/", "dir"},
        {"a\\b", "a/b"},
        {"", nullptr},
        {"/etc/passwd", nullptr},
        {"../x", nullptr},
        {"a/../../x", nullptr},
        {"a/..", nullptr},
        {"..", nullptr},
        {"a\\..\\..\\x", nullptr},
        {"\\server\\x", nullptr},
        {"C:\\x", nullptr},
        {"c:x", nullptr},
        {std::string("a\0b", 3), nullptr},
        {"..foo/x", "..foo/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("name '" + c.name + "'");
        if (c.expected) {
            EXPECT_EQ(checkedEntryPath(c.name), fs::path(c.expected));
            // The root entry needs its own case: joining "/t" and "." gives "/t/.", which does not
            // compare equal to "/t".
            EXPECT_EQ(safeEntryPath("/t", c.name),
                      std::string(c.expected) == "." ? fs::path("/t") : fs::path("/t") / c.expected);
        } else {
            EXPECT_THROW(checkedEntryPath(c.name), UnsafeEntryError);
        }
    }
}

TEST(SafeExtractionTest, LinkTargetsMustStayInside) {
    struct Case {
        const char* name;
        const char* target;
        bool ok;
    };
    // A target may climb only as many levels as the link lies deep: "a/b/link" may use
    // "../../c/d", but "a/link" may not use "../../x". A ".." behind a name is refused even if it
    // seems to land inside, as in "b/../c", because "b" may itself be a link and lead elsewhere.
    const std::vector<Case> cases = {
        {"a/link", "../x", true},  {"a/b/link", "../../c/d", true}, {"link", "sub/file", true},
        {"link", ".", true},       {"link", "../x", false},         {"a/link", "../../x", false},
        {"a/link", "/etc", false}, {"a/link", "b/../../x", false},  {"a/link", "b/../c", false},
        {"link", "", false},       {"link", "C:\\x", false},        {"a/link", "..\\..\\x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " -> " + c.target);
        if (c.ok) {
            EXPECT_NO_THROW(checkSymlinkTarget(c.name, c.target));
        } else {
            EXPECT_THROW(checkSymlinkTarget(c.name, c.target), UnsafeEntryError);
        }
    }
}

TEST(SafeExtractionTest, ExtractsWhatToolsWroteIncludingLinks) {
    const fs::path src = makeTempDir("src");
    writeFile(src / "d/a.bin", randomBytes(300000, 11));
    writeFile(src / "d" / (kUmlaut + kEmoji), "utf8");
    fs::create_symlink("a.bin", src / "d/sym");
    // Two names for one inode; tar stores the content once, and a hard link entry for the name it
    // meets second.
    fs::create_hard_link(src / "d/a.bin", src / "d/hard");
    fs::permissions(src / "d/a.bin", fs::perms(0750));
    const fs::path archive = makeTempDir("arc") / "t.tar.xz";
    // The pax format keeps fractions of a second, which the comparison of write times below needs.
    // The command runs in src, so the names start at "d".
    ASSERT_EQ(runTool({"tar", "--format=pax", "-cJf", archive.string(), "d"}, nullptr, src), 0);

    const fs::path out = makeTempDir("out");
    extractArchive(archive, out);
    EXPECT_EQ(readFile(out / "d/a.bin"), readFile(src / "d/a.bin"));
    EXPECT_EQ(readFile(out / "d/hard"), readFile(src / "d/a.bin"));
    EXPECT_EQ(fs::status(out / "d/hard").type(), fs::file_type::regular);
    // Equal bytes would also come from two separate files; a count of 2 shows that they are linked
    // again.
    EXPECT_EQ(fs::hard_link_count(out / "d/a.bin"), 2u);
    EXPECT_TRUE(fs::is_symlink(out / "d/sym"));
    EXPECT_EQ(fs::read_symlink(out / "d/sym"), "a.bin");
    EXPECT_EQ(readFile(out / "d" / (kUmlaut + kEmoji)), "utf8");
    EXPECT_EQ(fs::last_write_time(out / "d/a.bin"), fs::last_write_time(src / "d/a.bin"));
}

TEST(SafeExtractionTest, HardLinkToALinkIsCheckedWhereItLands) {
    // The symbolic link "a/l" -> "../x" stays inside; the same link hard-linked one level up
    // would point out of the target folder.
    for (const bool escapes : {true, false}) {
        SCOPED_TRACE(escapes ? "hard link one level up" : "hard link at the same depth");
        const fs::path src = makeTempDir("src");
        fs::create_directories(src / "a");
        fs::create_directories(src / "b");
        fs::create_symlink("../x", src / "a/l");
        // The text "../x" is resolved from the folder that holds the link. As "b/h" it leads to x
        // in the target folder, but as "h" it leads to x one level above it.
        const std::string linkName = escapes ? "h" : "b/h";
        // On Linux this links the symbolic link itself and does not follow it, so it works
        // although "../x" does not exist.
        fs::create_hard_link(src / "a/l", src / linkName);
        const fs::path archive = makeTempDir("arc") / "t.tar.xz";
        // "a" comes first so that tar stores "a/l" as the symbolic link and the later name as a
        // hard link to it.
        ASSERT_EQ(runTool({"tar", "--format=pax", "-cJf", archive.string(), "a", "b", linkName}, nullptr, src), 0);
        {
            const auto entries = readAll(archive);
            // Makes sure that tar really stored the name as a hard link to "a/l"; with a second
            // symbolic link the test would prove something else.
            ASSERT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const ReadBack& e) {
                return e.path == linkName && e.type == EntryType::hardlink && e.linkTarget == "a/l";
            }));
        }
        const fs::path out = makeTempDir("out");
        if (escapes) {
            EXPECT_THROW(extractArchive(archive, out), UnsafeEntryError);
            // The refusal must come before the link is made, not after.
            EXPECT_FALSE(fs::is_symlink(out / linkName));
        } else {
            extractArchive(archive, out);
            EXPECT_EQ(fs::read_symlink(out / linkName), "../x");
        }
    }
}

TEST(SafeExtractionTest, HostileArchivesWriteNothingOutside) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> entries;  // name, symlink target ("" = file)
    };
    // The last case stays inside the target throughout, as "l" leads to "sub". It is refused all
    // the same, since an entry may not be written through a link that the archive brought along.
    const std::vector<Case> cases = {
        {"dot-dot name", {{"ok.txt", ""}, {"../escaped.txt", ""}}},
        {"absolute name", {{"ESCAPE_ABS/escaped.txt", ""}}},
        {"link out then write through it", {{"l", "../"}, {"l/escaped.txt", ""}}},
        {"absolute link", {{"l", "ESCAPE_ROOT"}}},
        {"link inside then write through it", {{"sub/x", ""}, {"l", "sub"}, {"l/escaped.txt", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path work = makeTempDir("hostile");
        const fs::path target = work / "target";
        const fs::path files = work / "files";
        writeFile(files / "payload", "payload");
        const fs::path archive = work / "h.tar.xz";
        {
            ArchiveWriter writer(archive);
            int i = 0;
            for (auto [name, link] : c.entries) {
                // The absolute paths depend on the temporary folder, which is known only now, so
                // the table holds marker words that are replaced here.
                if (name.rfind("ESCAPE_ABS", 0) == 0) name = (work / "escaped.txt").string();
                if (link == "ESCAPE_ROOT") link = work.string();
                fs::path source = files / "payload";
                if (!link.empty()) {
                    // The writer takes the entry's type from the source, so a link entry needs a
                    // real link on disk. The number keeps the names of several links apart.
                    source = files / ("link" + std::to_string(i++));
                    fs::create_symlink(link, source);
                }
                writer.addEntry(name, source);
            }
            writer.close();
        }
        EXPECT_THROW(extractArchive(archive, target), UnsafeEntryError);
        // Every escape in the table aims at this one file, directly beside the target folder.
        EXPECT_FALSE(fs::exists(work / "escaped.txt"));
        // This is where the last case would land if its link were followed.
        EXPECT_FALSE(fs::exists(target / "sub/escaped.txt"));
    }
}

namespace {

// A name in Latin-1, as older systems write it: not valid UTF-8.
const std::string kLatin1 = "caf\xE9";

// Uses lstat, so a link is described itself and not what it points to. A failing call is recorded,
// and the zeroed structure is returned.
struct stat statOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

}  // namespace

TEST(SafeExtractionTest, NamesThatAreNotUtf8KeepTheirBytes) {
    const fs::path src = makeTempDir("src");
    writeFile(src / "d" / kLatin1 / ("menu-" + kLatin1 + ".txt"), "latin");
    writeFile(src / "d/plain.txt", "plain");
    const fs::path archive = makeTempDir("arc") / "t.tar.xz";
    ASSERT_EQ(runTool({"tar", "--format=pax", "-cJf", archive.string(), "d"}, nullptr, src), 0);

    std::vector<std::string> names;
    bool warned = false;
    {
        ArchiveReader reader(archive);
        for (auto& entry : reader) {
            names.push_back(entry.path());
            // Only entries with the Latin-1 name count here, and one warning among them is enough.
            if (entry.path().find(kLatin1) != std::string::npos) warned = warned || !entry.warning().empty();
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"d/", "d/" + kLatin1 + "/", "d/" + kLatin1 + "/menu-" + kLatin1 + ".txt",
                                               "d/plain.txt"}));
    EXPECT_TRUE(warned) << "the library's warning about the name is kept for the entry";

    const fs::path out = makeTempDir("out");
    extractArchive(archive, out);
    EXPECT_EQ(readFile(out / "d" / kLatin1 / ("menu-" + kLatin1 + ".txt")), "latin");
    EXPECT_EQ(readFile(out / "d/plain.txt"), "plain");
}

TEST(SafeExtractionTest, FoldersGetTheirStoredPermissionsAndTimesAfterTheirContent) {
    struct Case {
        const char* folder;
        mode_t stored;
        mode_t expected;
    };
    const std::vector<Case> cases = {
        {"d", 0755, 0755},
        {"d/private", 0700, 0700},
        {"d/readonly", 0555, 0555},  // its file is written before the folder turns read-only
        {"d/shared", 0777, 0755},    // never group or other write
        {"d/readonly/inner", 0750, 0750},
    };
    const fs::path src = makeTempDir("src");
    std::int64_t stamp = 1500000000;
    for (const auto& c : cases) writeFile(src / c.folder / "file.txt", c.folder);
    writeFile(src / "d/shared/open.txt", "");
    fs::permissions(src / "d/shared/open.txt", fs::perms(0666));
    // Times and modes from the deepest up, so that setting them does not change the parent's.
    for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
        ASSERT_EQ(::chmod((src / it->folder).c_str(), it->stored), 0);
        // The first value is the access time, the second the modification time. Its quarter second
        // shows whether fractions survive.
        const struct timespec times[2] = {{stamp, 0}, {stamp, 250000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (src / it->folder).c_str(), times, 0), 0);
        // Each folder gets a time of its own, from 1500000000 for the innermost up to 1500004000
        // for "d", so times applied to the wrong folder are noticed.
        stamp += 1000;
    }
    const fs::path archive = makeTempDir("arc") / "t.tar.xz";
    ASSERT_EQ(runTool({"tar", "--format=pax", "-cJf", archive.string(), "d"}, nullptr, src), 0);

    const fs::path out = makeTempDir("out");
    extractArchive(archive, out);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const struct stat got = statOf(out / c.folder);
        const struct stat want = statOf(src / c.folder);
        // The mask keeps the permission bits together with the set-id and sticky bits. For
        // "d/shared", 0777 without the write bits of group and others is 0755.
        EXPECT_EQ(got.st_mode & 07777, c.expected);
        // Creating a file updates the time of its folder, so these match only if folder times are
        // set after everything inside has been written.
        EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
        EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec);
        EXPECT_EQ(readFile(out / c.folder / "file.txt"), c.folder);
    }
    // Files lose the write bits of group and others as well: 0666 becomes 0644.
    EXPECT_EQ(statOf(out / "d/shared/open.txt").st_mode & 07777, 0644u);
}

TEST(SafeExtractionTest, HolesOfSparseFilesStayHoles) {
    const fs::path src = makeTempDir("src");
    const fs::path file = src / "sparse.img";
    constexpr off_t kSize = 64 << 20;
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Six bytes at 16 MiB in a file of 64 MiB leave one hole in front of the data and one
        // behind it.
        ASSERT_EQ(::pwrite(fd, "middle", 6, 16 << 20), 6);
        ASSERT_EQ(::ftruncate(fd, kSize), 0);  // ends in a hole
        ::close(fd);
    }
    // st_blocks counts units of 512 bytes. With holes the file takes far less than 1 MiB; if the
    // source already takes that much, the test can show nothing.
    if (statOf(file).st_blocks * 512 >= (1 << 20)) GTEST_SKIP() << "this file system keeps no holes";
    const fs::path archive = makeTempDir("arc") / "t.tar.xz";
    // With --sparse tar stores a map of the data regions instead of long runs of zeros.
    ASSERT_EQ(runTool({"tar", "--format=pax", "--sparse", "-cJf", archive.string(), "sparse.img"}, nullptr, src), 0);

    const fs::path out = makeTempDir("out");
    extractArchive(archive, out);
    const struct stat st = statOf(out / "sparse.img");
    // Writing only the data would end the file just behind "middle", so the extraction also has to
    // set the full length.
    EXPECT_EQ(st.st_size, kSize);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were written as zeros";
    // Compared as a plain condition, so that a mismatch does not print 64 MiB of content.
    EXPECT_TRUE(readFile(out / "sparse.img") == readFile(file));
}

// A program started while an extraction runs must not inherit a descriptor of the target folder.
// The archive comes through a FIFO, so extraction waits inside an entry until the test goes on.
TEST(SafeExtractionTest, ProgramsStartedDuringExtractionInheritNoFolderDescriptor) {
    const fs::path src = makeTempDir("src");
    // About 4 MiB remain after compression, far more than a pipe holds by default on Linux.
    // Sending half can therefore finish only while the extraction keeps reading.
    writeFile(src / "big.bin", randomBytes(4 << 20, 5));
    const fs::path archive = makeTempDir("arc") / "t.tar.xz";
    {
        ArchiveWriter writer(archive);
        writer.addEntry("big.bin", src / "big.bin");
        writer.close();
    }
    const std::string bytes = readFile(archive);
    const fs::path fifo = makeTempDir("fifo") / "archive";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path out = makeTempDir("out");

    // The extraction needs its own thread because opening a FIFO for reading waits for a writer,
    // and opening it for writing waits for a reader.
    std::thread extraction([&] { EXPECT_NO_THROW(extractArchive(fifo, out)); });
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // returns once the reader has it
    ASSERT_GE(writer, 0);
    std::size_t sent = 0;
    // Sends the archive up to the given offset. A write to a pipe may take only a part, hence the
    // loop, and sent keeps the position between the two calls.
    auto send = [&](std::size_t upTo) {
        while (sent < upTo) {
            const ssize_t n = ::write(writer, bytes.data() + sent, upTo - sent);
            ASSERT_GT(n, 0);
            sent += static_cast<std::size_t>(n);
        }
    };
    send(bytes.size() / 2);
    // Half the data is in: the entry's file exists, and the extraction holds the folder open.
    ASSERT_TRUE(bw::test::waitFor([&] {
        std::error_code ec;
        return fs::file_size(out / "big.bin", ec) > 0;
    }));
    EXPECT_EQ(bw::test::descriptorsInheritedTo(out), 0);
    // Picks up where the first call stopped. The reader sees the end of its input only when the
    // writing end is closed, so the close has to come before the join.
    send(bytes.size());
    ::close(writer);
    extraction.join();
    EXPECT_EQ(readFile(out / "big.bin"), readFile(src / "big.bin"));
}

TEST_F(ArchiveJobTest, NamesThatAreNotUtf8AreStoredAsTheirBytes) {
    writeFile(tree / "Tray" / (kLatin1 + ".bwlog"), "latin");
    const fs::path target = root / "session.tar.xz";
    ArchiveJob({tree}, root).write(target);

    const fs::path out = makeTempDir("tarx");
    ASSERT_EQ(runTool({"tar", "-xJf", target.string(), "-C", out.string()}), 0);
    EXPECT_EQ(readFile(out / "session/Tray" / (kLatin1 + ".bwlog")), "latin");
    // The same archive goes through this library's own extraction too, so both tools must restore
    // the single byte E9 in the name unchanged.
    const fs::path ours = makeTempDir("ours");
    extractArchive(target, ours);
    EXPECT_EQ(readFile(ours / "session/Tray" / (kLatin1 + ".bwlog")), "latin");
}

// Whatever stood next to the target before the job (an archive, a backup of our own or of
// someone else) is still there, byte for byte, after success and after failure.
TEST_F(ArchiveJobTest, NothingThatWasThereBeforeIsLost) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> before;  // name below `dir`, content
        bool fails;
    };
    // The names already taken put the job under pressure: with ".bak" or even ".bak.1" in use, it
    // may not overwrite them when setting the old archive aside.
    const std::vector<Case> cases = {
        {"a backup and no archive", {{"out.tar.xz.bak", "someone's backup"}}, false},
        {"a backup and no archive, failing", {{"out.tar.xz.bak", "someone's backup"}}, true},
        {"archive and backup", {{"out.tar.xz", "previous archive"}, {"out.tar.xz.bak", "someone's backup"}}, false},
        {"archive and backup, failing",
         {{"out.tar.xz", "previous archive"}, {"out.tar.xz.bak", "someone's backup"}},
         true},
        {"archive and two backups, failing",
         {{"out.tar.xz", "previous archive"}, {"out.tar.xz.bak", "b0"}, {"out.tar.xz.bak.1", "b1"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The target gets a folder of its own, away from the sources, so the snapshot holds just
        // the target and its neighbours.
        const fs::path dir = makeTempDir("target");
        for (const auto& [name, content] : c.before) writeFile(dir / name, content);
        const bw::test::Tree before = bw::test::snapshot(dir);
        const fs::path target = dir / "out.tar.xz";
        const std::set<fs::path> sources = c.fails ? std::set<fs::path>{tree / "Tray", tree / "vanished"}
                                                   : std::set<fs::path>{tree / "Tray/000.bwlog"};
        if (c.fails) {
            EXPECT_THROW(ArchiveJob(sources, tree).write(target), std::exception);
            // After a failure the folder must match completely, which also rules out leftover
            // temporary files.
            EXPECT_EQ(bw::test::snapshot(dir), before);
        } else {
            ArchiveJob(sources, tree).write(target);
            bw::test::Tree after = bw::test::snapshot(dir);
            ASSERT_EQ(after.count("out.tar.xz"), 1u);
            // After success only the target may differ, so it is taken out of both sides before
            // comparing. Where no archive existed before, the second erase removes nothing.
            after.erase("out.tar.xz");
            bw::test::Tree expected = before;
            expected.erase("out.tar.xz");
            EXPECT_EQ(after, expected);
            const auto entries = readAll(target);
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].content, "tray log\n");
        }
    }
}
