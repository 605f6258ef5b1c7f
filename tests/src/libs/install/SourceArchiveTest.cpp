/*
 * Checks how a package ZIP is opened, listed as a tree and read entry by entry. The tests write
 * their archives with writeZip, open them through openSourceArchive, then walk the tree from
 * readContents or pull bytes through openStream. Where a damaged archive is needed, a good one is
 * written first and bytes are patched in the file before it is opened. Failures are mostly
 * compared by exact text, so rewording a message in the library breaks these tests. One archive
 * serves one open stream at a time, which makes the order of open and close matter.
 */
#include "install/InstallException.h"
#include "install/SourceArchive.h"

#include "TestZip.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>

using namespace bw::bm::install;
using bw::test::writeZip;
using bw::test::ZipEntry;
namespace fs = std::filesystem;

namespace {

using bw::test::failureOf;

// Returns the path and not an open archive, because several tests patch bytes in the file before
// they open it.
fs::path zipOf(const std::vector<ZipEntry>& entries, const std::string& name = "p.zip") {
    const auto path = bw::test::makeTempDir() / name;
    writeZip(path, entries);
    return path;
}

// Needs an open stream and stops at the first read that returns 0. It leaves the closing to the
// caller, because damage to an entry is reported by close and the tests check that separately.
std::string readAll(IDataStream& stream) {
    std::string out;
    char buffer[7];  // small on purpose: many reads per entry
    while (const auto n = stream.read(buffer, sizeof buffer)) out.append(buffer, n);
    return out;
}

// Without compression the data stands in the file byte for byte, so a test can search for it and
// alter it.
ZipEntry stored(std::string name, std::string data) {
    ZipEntry entry{std::move(name), std::move(data)};
    entry.deflate = false;
    return entry;
}

// Writes the lowest byte first, as ZIP headers do: 6 becomes 06 00 00 00. The string must already
// hold four bytes from `at`, since nothing here checks or grows it.
void putU32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

// Rights come from the upper 16 bits of the external attributes, and count only if the high byte
// of versionMadeBy is 3 or 19. With the MS-DOS and NTFS values the same attribute bits are ignored
// and the rights are 0.
TEST(SourceArchive, UnixModeBitsDependOnTheMakingSystem) {
    const struct {
        const char* label;
        std::uint16_t versionMadeBy;
        Rights expected;
    } cases[] = {
        {"Unix", 3 << 8 | 30, 0751},
        {"Mac OS X", 19 << 8 | 20, 0751},
        {"MS-DOS", 20, 0},
        {"NTFS", 11 << 8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ZipEntry entry{"bin/tool", "x"};
        entry.versionMadeBy = c.versionMadeBy;
        entry.externalAttributes = 0104751u << 16;  // set-uid bit and type bits beside the nine
        // The archive pointer is a temporary that ends with this statement, so the tree has to
        // stay usable although the caller keeps no archive.
        auto root = openSourceArchive(zipOf({entry}))->readContents();
        const auto node = root->findPath("bin/tool");
        ASSERT_TRUE(node);
        EXPECT_EQ(node->permissions(), c.expected);
        EXPECT_EQ(node->size(), 1u);
        EXPECT_FALSE(node->isDirectory());
        EXPECT_EQ(node->entryName(), std::optional<std::string>("bin/tool"));
    }
}

// The first two archives hold the same name bytes and differ only in the UTF-8 flag. With the flag
// the name is kept unchanged; without it the bytes above ASCII make the listing fail.
TEST(SourceArchive, NamesAreUtf8OnlyWhenFlagged) {
    const std::string name = "caf\xc3\xa9/\xe6\x97\xa5.txt";
    ZipEntry flagged{name, "data"};
    flagged.utf8Name = true;
    auto root = openSourceArchive(zipOf({flagged}))->readContents();
    ASSERT_TRUE(root->findPath(name));
    EXPECT_EQ(root->children().front()->name(), "caf\xc3\xa9");

    // Opened outside the checked call: opening has to succeed, and it is the listing that refuses
    // the name.
    auto unflagged = openSourceArchive(zipOf({ZipEntry{name, "data"}}));
    EXPECT_EQ(failureOf([&] { unflagged->readContents(); }),
              "Only ASCII characters allowed in the archive file names unless encoded as utf-8");
    // The byte 0xff never occurs in valid UTF-8, so the flag alone does not get a name accepted.
    // The wording of this failure is left open; the test asks only that there is one.
    ZipEntry broken{"bad\xff", "data"};
    broken.utf8Name = true;
    EXPECT_NE(failureOf([&] { openSourceArchive(zipOf({broken}))->readContents(); }), "no failure");
}

// Each row describes the folder d with the file f in another way, and all must give the same tree.
// A folder entry that comes again, even after its file, joins the existing node and adds no second
// child.
TEST(SourceArchive, FoldersByAttributeOrTrailingSeparator) {
    // The name has no trailing separator, so the MS-DOS directory bit 0x10 is the only sign that
    // this entry is a folder.
    ZipEntry byAttribute{"d", ""};
    byAttribute.externalAttributes = 0x10;
    const struct {
        const char* label;
        std::vector<ZipEntry> entries;
    } cases[] = {
        {"MS-DOS attribute alone", {byAttribute, ZipEntry{"d/f", "1"}}},
        {"trailing separator alone", {ZipEntry{"d/", ""}, ZipEntry{"d/f", "1"}}},
        {"backslash separator", {ZipEntry{"d\\", ""}, ZipEntry{"d\\f", "1"}}},
        {"folder implied by the file", {ZipEntry{"d/f", "1"}}},
        {"folder repeated", {ZipEntry::folder("d"), ZipEntry{"d/f", "1"}, ZipEntry::folder("d")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto root = openSourceArchive(zipOf(c.entries))->readContents();
        ASSERT_EQ(root->children().size(), 1u);
        const auto d = root->children().front();
        EXPECT_EQ(d->name(), "d");
        EXPECT_TRUE(d->isDirectory());
        ASSERT_EQ(d->children().size(), 1u);
        EXPECT_EQ(d->children().front()->name(), "f");
        EXPECT_FALSE(d->children().front()->isDirectory());
        // The separator is chosen by the caller, whichever one the archive used, and the root adds
        // nothing in front.
        EXPECT_EQ(d->children().front()->fullPath('\\'), "d\\f");
    }
}

// These archives all open, since openSourceArchive runs outside the checked call; the refusal must
// come from readContents.
TEST(SourceArchive, RefusedListings) {
    // One element of 4096 bytes is refused, and the message quotes just its first 4095 bytes.
    const std::string longName = std::string(4096, 'n');
    // The type bits in the mode make these two entries a symbolic link (0120000) and a character
    // device (0020000). Names and data are ordinary, so the refusal rests on the type.
    ZipEntry link = ZipEntry::unixFile("link", "/etc/passwd", 0120777);
    ZipEntry device = ZipEntry::unixFile("dev", "", 0020644);
    // Entry order decides the message in the rows with clashing kinds: it names the kind requested
    // second and the kind already in the tree. Both separators lead to the same node, so "a/b" and
    // "a\b" count as two files at one path.
    const struct {
        const char* label;
        std::vector<ZipEntry> entries;
        std::string message;
    } cases[] = {
        {"parent element", {ZipEntry{"..", "x"}}, "Malformed path: \"..\""},
        {"climbing out", {ZipEntry{"a/../../x", "x"}}, "Malformed path: \"a/../../x\""},
        {"parent element at the end", {ZipEntry{"a/../", ""}}, "Malformed path: \"a/../\""},
        {"absolute", {ZipEntry{"/etc/x", "x"}}, "Malformed path: \"/etc/x\""},
        {"backslash root", {ZipEntry{"\\x", "x"}}, "Malformed path: \"\\x\""},
        {"drive", {ZipEntry{"C:/x", "x"}}, "Malformed path: \"C:/x\""},
        {"drive-relative", {ZipEntry{"c:x", "x"}}, "Malformed path: \"c:x\""},
        {"empty element", {ZipEntry{"a//b", "x"}}, "Malformed path: \"a//b\""},
        {"too long", {ZipEntry{longName, "x"}}, "Malformed path: \"" + longName.substr(0, 4095) + "\""},
        {"file then folder of its name",
         {ZipEntry{"a", "x"}, ZipEntry{"a/b", "y"}},
         "FSNode kind mismatch: stem node requested, but a leaf node \"a\" already exists"},
        {"file then folder entry",
         {ZipEntry{"a", "x"}, ZipEntry::folder("a")},
         "FSNode kind mismatch: stem node requested, but a leaf node \"a\" already exists"},
        {"folder then file",
         {ZipEntry::folder("a"), ZipEntry{"a", "x"}},
         "FSNode kind mismatch: leaf node requested, but a stem node \"a\" already exists"},
        {"two files", {ZipEntry{"a/b", "1"}, ZipEntry{"a/b", "2"}}, "The archive holds two files at the path \"a/b\""},
        {"two files by separators",
         {ZipEntry{"a/b", "1"}, ZipEntry{"a\\b", "2"}},
         "The archive holds two files at the path \"a/b\""},
        {"symbolic link", {link}, "Only files and folders are allowed in the archive: \"link\""},
        {"device", {device}, "Only files and folders are allowed in the archive: \"dev\""},
        {"empty archive", {}, "Failed to read archive contents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto archive = openSourceArchive(zipOf(c.entries));
        EXPECT_EQ(failureOf([&] { archive->readContents(); }), c.message);
    }
}

// A ZIP stores each name twice, in a local header before the data and in the central directory at
// the end. Changing just the local copy must fail the listing, or the name that was checked could
// differ from that of the entry being read.
TEST(SourceArchive, LocalAndCentralNamesMustAgree) {
    const auto path = zipOf({ZipEntry{"ok/first", "1"}, ZipEntry{"ok/inner", "2"}});
    std::string bytes = bw::test::readFile(path);
    // Searching from offset 1 steps over the first entry's header, which starts at offset 0.
    const auto local = bytes.find("PK\x03\x04", 1);  // the second entry's local header
    ASSERT_NE(local, std::string::npos);
    // The fixed part of a local header is 30 bytes long and the name follows it. This check makes
    // sure the patch below hits the name.
    ASSERT_EQ(bytes.compare(local + 30, 8, "ok/inner"), 0);
    // Both names are 8 bytes long, so no length field or later offset becomes wrong.
    bytes.replace(local + 30, 8, "../inner");
    bw::test::writeFile(path, bytes);
    EXPECT_EQ(failureOf([&] { openSourceArchive(path)->readContents(); }),
              "The archive entry \"ok/inner\" has another name in its local header");
}

// Headers and data far apart, entries larger than the reader's windows, and a name check past the
// first window: every entry reads back whole in any order, and a changed local name is still seen.
TEST(SourceArchive, EntriesReadBackWholeAcrossTheReadersWindows) {
    std::vector<ZipEntry> entries;
    std::vector<std::pair<std::string, std::string>> expected;
    for (int i = 0; i < 300; ++i) {
        // Entries 7, 107 and 207 get 150000 bytes, the others between 700 and 1599. Entry 10, for
        // example, gets 700 + 130 = 830.
        const std::size_t size = i % 100 == 7 ? 150000 : 700 + static_cast<std::size_t>(i) * 13 % 900;
        std::string data(size, '\0');
        // The pattern repeats every 251 bytes, which fits no power-of-two buffer size, so a block
        // skipped or delivered twice shows up as a mismatch. Adding i shifts the pattern between
        // neighbouring entries.
        for (std::size_t k = 0; k < size; ++k)
            data[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(i)) % 251);
        const std::string name = "d" + std::to_string(i % 7) + "/entry-" + std::to_string(i);
        // Odd entries are stored and even ones deflated, so both kinds alternate. The three large
        // entries have odd numbers and therefore keep their full 150000 bytes in the file.
        entries.push_back(i % 2 ? stored(name, data) : ZipEntry{name, data});
        expected.emplace_back(name, data);
    }
    const auto path = zipOf(entries);
    auto archive = openSourceArchive(path);
    archive->readContents();
    // Going backwards makes each open move to an earlier place in the file than the one just read.
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
        SCOPED_TRACE(it->first);
        auto stream = archive->openStream(it->first);
        stream->open();
        std::string out;
        // 150000 is divisible by 3, so the large entries are read with the 100000-byte buffer and
        // need more than one read.
        std::vector<char> buffer(it->second.size() % 3 ? 4096 : 100000);
        while (const auto n = stream->read(buffer.data(), buffer.size())) out.append(buffer.data(), n);
        // Comparing inside EXPECT_TRUE keeps the binary contents out of the failure output.
        EXPECT_TRUE(out == it->second) << out.size() << " bytes read";
        EXPECT_NO_THROW(stream->close());
    }

    std::string bytes = bw::test::readFile(path);
    const std::string last = expected.back().first;
    // Central directory records have another signature, so the last match is the local header of
    // the last entry. The two checks below confirm its distance from the start and its name.
    const auto local = bytes.rfind("PK\x03\x04");
    ASSERT_GT(local, 65536u * 2);
    ASSERT_EQ(bytes.compare(local + 30, last.size(), last), 0);
    // Turns the leading "d" into "e". The length stays the same, so the difference can be found
    // only by comparing the name bytes.
    bytes[local + 30] = 'e';
    bw::test::writeFile(path, bytes);
    EXPECT_EQ(failureOf([&] { openSourceArchive(path)->readContents(); }),
              "The archive entry \"" + last + "\" has another name in its local header");
}

// The link points to a well-formed archive, so it is the link itself that is refused.
TEST(SourceArchive, OnlyRegularZipFilesOpen) {
    const auto dir = bw::test::makeTempDir();
    bw::test::writeFile(dir / "text.zip", "this is not a zip archive at all");
    writeZip(dir / "good.zip", {ZipEntry{"a", "1"}});
    fs::create_symlink(dir / "good.zip", dir / "link.zip");
    for (const char* name : {"text.zip", "missing.zip", "link.zip", ""}) {
        SCOPED_TRACE(name);
        const fs::path path = dir / name;
        EXPECT_EQ(failureOf([&] { openSourceArchive(path); }), "Failed to open archive \"" + path.string() + "\"");
    }
    // A bad descriptor gives the same message, built from the path passed along with it.
    EXPECT_EQ(failureOf([&] { openSourceArchive(-1, "pkg"); }), "Failed to open archive \"pkg\"");
}

// Opening a FIFO for reading normally blocks until a writer arrives. The call therefore runs in
// another thread, where the test can notice a hang instead of hanging too.
TEST(SourceArchive, PipeAtThePackagePathFailsWithoutWaitingForAWriter) {
    const auto path = bw::test::makeTempDir() / "pipe.zip";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto attempt = std::async(std::launch::async, [&] { return failureOf([&] { openSourceArchive(path); }); });
    if (attempt.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "opening a pipe waits for a writer";
        // Give the blocked open its writer so that the task can end.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // With O_NONBLOCK, opening for writing fails at once when nobody has the pipe open for
        // reading, so the descriptor may be negative here.
        if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(attempt.get(), "Failed to open archive \"" + path.string() + "\"");
}

TEST(SourceArchive, DescriptorFormReadsTheBytesItWasGiven) {
    const auto dir = bw::test::makeTempDir();
    writeZip(dir / "p.zip", {ZipEntry{"a.txt", "original"}});
    const int fd = ::open((dir / "p.zip").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 5, SEEK_SET);  // the caller's offset does not matter
    // The path is passed too, yet the bytes must come from the descriptor. The caller closes its
    // own descriptor right afterwards, so the archive needs a hold on the file that does not
    // depend on it.
    auto archive = openSourceArchive(fd, dir / "p.zip");
    ::close(fd);
    // Whatever now lies at the path, the archive reads the file it was opened on.
    fs::remove(dir / "p.zip");
    // The old file was removed first, so this creates a separate file. Writing over the old one
    // would change the very bytes the archive still reads.
    writeZip(dir / "p.zip", {ZipEntry{"a.txt", "replaced"}});
    auto stream = archive->openStream("a.txt");
    stream->open();
    EXPECT_EQ(readAll(*stream), "original");
    stream->close();
}

// Making a stream takes no hold on the archive; open does, and close gives it back. In between,
// open and close on another stream and the listing all fail without disturbing the holder.
TEST(ArchiveStream, OneHolderAtATime) {
    auto archive = openSourceArchive(zipOf({ZipEntry{"a", "first data"}, ZipEntry{"b", "second"}}));
    auto first = archive->openStream("a");
    auto second = archive->openStream("b");
    // The size is known only while the stream is open: 0 before, 10 for "first data", and 0 again
    // after close.
    EXPECT_EQ(first->size(), 0u);
    first->open();
    EXPECT_EQ(first->size(), 10u);
    EXPECT_EQ(failureOf([&] { second->open(); }), "Logic error: archive backend already acquired");
    // The open of this stream failed, so it holds nothing, and its close must not release what
    // `first` holds.
    EXPECT_EQ(failureOf([&] { second->close(); }), "Logic error: archive backend released by a different holder");
    EXPECT_EQ(failureOf([&] { archive->readContents(); }), "Logic error: archive backend already acquired");
    EXPECT_EQ(readAll(*first), "first data");  // the holder's entry is untouched by the others
    EXPECT_NO_THROW(first->close());
    EXPECT_EQ(first->size(), 0u);

    second->open();
    EXPECT_EQ(readAll(*second), "second");
    second->close();
    first->open();  // any number of cycles
    EXPECT_EQ(readAll(*first), "first data");
    first->close();
    EXPECT_EQ(failureOf([&] { first->close(); }), "Logic error: archive backend released by a different holder");

    {
        // Leaves scope without a close, so the destructor has to release the archive for the open
        // that follows.
        auto forgotten = archive->openStream("a");
        forgotten->open();
    }
    EXPECT_NO_THROW(second->open()) << "a stream dropped while open frees the archive";
    second->close();
}

// Names match by exact case and with either separator, and only files can be opened. A folder
// fails like an unknown name, whether it has its own entry or is implied by a file below it.
TEST(ArchiveStream, EntriesOpenByTheirOwnNames) {
    auto archive =
        openSourceArchive(zipOf({ZipEntry::folder("Dir"), ZipEntry{"Dir/a.txt", "lower"}, stored("Dir/A.txt", "upper"),
                                 ZipEntry{"Dir/sub/deep.bin", "deep"}, ZipEntry{"top", ""}}));
    const struct {
        const char* name;
        const char* data;
    } cases[] = {
        {"Dir/a.txt", "lower"},       {"Dir/A.txt", "upper"},         {"Dir\\a.txt", "lower"},
        {"Dir/sub/deep.bin", "deep"}, {"Dir\\sub\\deep.bin", "deep"}, {"top", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = archive->openStream(c.name);
        stream->open();
        EXPECT_EQ(stream->size(), std::strlen(c.data));
        EXPECT_EQ(readAll(*stream), c.data);
        EXPECT_NO_THROW(stream->close());
    }
    for (const char* name : {"dir/a.txt", "Dir", "Dir/", "missing", "Dir/sub", "../top"}) {
        SCOPED_TRACE(name);
        // Making the stream succeeds even for a name that does not exist; the lookup happens in
        // open.
        auto stream = archive->openStream(name);
        EXPECT_EQ(failureOf([&] { stream->open(); }),
                  std::string("Failed to locate/extract the requested file: \"") + name + "\"");
    }
    auto after = archive->openStream("top");
    EXPECT_NO_THROW(after->open()) << "a failed open leaves the archive free";
    after->close();
}

// Reading 0 bytes returns 0, which otherwise means the end of the entry. It must not be remembered
// as the end: the next read still delivers the first 4 of the 11 bytes.
TEST(ArchiveStream, EmptyReadDoesNotEndTheEntry) {
    auto archive = openSourceArchive(zipOf({ZipEntry{"a", "whole entry"}}));
    auto stream = archive->openStream("a");
    stream->open();
    char buffer[4];
    EXPECT_EQ(stream->read(buffer, 0), 0u);
    ASSERT_EQ(stream->read(buffer, sizeof buffer), sizeof buffer);
    EXPECT_NO_THROW(stream->close()) << "an entry left part-read is not short of data";
}

// The checksum can be judged only after the last byte, so altered data is still handed out and the
// error comes from close. Callers must not rely on what they read until close has succeeded.
TEST(ArchiveStream, AlteredDataFailsAtClose) {
    const std::string data = "stored data that the test alters";
    const auto path = zipOf({stored("e.bin", data), ZipEntry{"other", "fine"}});
    std::string bytes = bw::test::readFile(path);
    const auto at = bytes.find(data);
    ASSERT_NE(at, std::string::npos);
    // Flips one bit of the "d" in "stored", making it "D". The length stays right and just the
    // checksum no longer fits.
    bytes[at + 5] ^= 0x20;
    bw::test::writeFile(path, bytes);

    auto archive = openSourceArchive(path);
    auto stream = archive->openStream("e.bin");
    stream->open();
    const std::string read = readAll(*stream);
    EXPECT_EQ(read.size(), data.size());
    EXPECT_NE(read, data);
    EXPECT_EQ(failureOf([&] { stream->close(); }), "Error closing file \"e.bin\"");
    // A close that reports an error still releases the archive, so another entry can be opened.
    auto other = archive->openStream("other");
    other->open();
    EXPECT_EQ(readAll(*other), "fine");
    other->close();
}

TEST(ArchiveStream, DataShorterThanItsDeclaredSizeFailsAtClose) {
    const auto path = zipOf({stored("e.bin", "hello")});
    std::string bytes = bw::test::readFile(path);
    // Claim six bytes where five are stored, in the local header and in the central directory.
    ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
    // The uncompressed size is at offset 22 of a local header and at offset 24 of a central one.
    // The compressed size stays 5, so the layout of the file still holds.
    putU32(bytes, 22, 6);
    const auto central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    putU32(bytes, central + 24, 6);
    bw::test::writeFile(path, bytes);

    auto archive = openSourceArchive(path);
    // The listing reports the declared size, so the mismatch does not show before the entry is
    // read.
    EXPECT_EQ(archive->readContents()->findPath("e.bin")->size(), 6u);
    auto stream = archive->openStream("e.bin");
    stream->open();
    // The checksum of these five bytes is still correct, so it is the missing sixth byte that has
    // to make close fail.
    EXPECT_EQ(readAll(*stream), "hello");
    EXPECT_EQ(failureOf([&] { stream->close(); }), "Error closing file \"e.bin\"");
}
