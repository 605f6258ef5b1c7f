/*
 * Checks the SHA-256 hashing of files on disk, archive entries and planned file nodes against the
 * sha256sum tool. Patterned data is written out, read back through fromFile, a stream adapter or
 * an archive stream, and the digests are compared as text. The other tests fix how trouble shows:
 * fromFile and computeHash throw, FSHash::from gives an empty optional and a warning, and a bare
 * adapter simply reads nothing. Since zero bytes have a valid digest too, an unreadable file must
 * not end up looking like an empty one.
 */
#include "install/FSHash.h"
#include "install/LNodes.h"
#include "install/SourceArchive.h"

#include "TestZip.h"
#include "common/StillWorking.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>

using namespace bw::bm::install;
namespace fs = std::filesystem;
using bw::test::writeZip;

namespace {

// What any reader that delivers no bytes ends up with, so this value alone cannot tell an empty
// file from one that was never read.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The tool prints 64 hex digits and then the file name; only the digits are kept. If the tool
// fails, the expectation is recorded but a short or empty string still comes back, so callers
// check the length.
std::string sha256sum(const fs::path& path) {
    std::string out;
    EXPECT_EQ(bw::test::runTool({"sha256sum", path.string()}, &out), 0);
    return out.substr(0, 64);
}

// Byte 1 is 131 and byte 7 is (917 + 1) & 0xff = 150. Without the i / 7 term the data would repeat
// every 256 bytes, all 16384-byte blocks would be alike, and hashing one block twice in place of
// the next would go unnoticed.
std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return data;
}

using bw::test::failureOf;

// The life sink is handed over as a bare function address with no state of its own, so the count
// has to live at namespace scope and be reset before each case.
std::atomic<int> g_signs{0};
void countSign() noexcept { ++g_signs; }

}  // namespace

TEST(FSHash, FilesAndArchiveEntriesHashLikeSha256sum) {
    const auto dir = bw::test::makeTempDir();
    // Sizes around the 16384-byte block: nothing, part of one, exactly one, and five blocks plus
    // 17 bytes (81937), so the data ends both on a block edge and inside a block.
    const struct {
        const char* name;
        std::size_t size;
    } cases[] = {{"empty", 0}, {"one-block", 1000}, {"exact-block", 16384}, {"multi-block", 16384 * 5 + 17}};
    std::vector<bw::test::ZipEntry> entries;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        bw::test::writeFile(path, patterned(c.size));
        const std::string expected = sha256sum(path);
        ASSERT_EQ(expected.size(), 64u);
        const FSHash hash = FSHash::fromFile(path);
        EXPECT_EQ(hash.kind(), FSHash::Kind::Sha256);
        EXPECT_EQ(hash.value(), std::optional<std::string>(expected));
        // hashStream reads to the end and leaves the adapter closed, so a second hash needs a new
        // adapter. An archive stream differs: it can be opened again.
        auto adapter = StreamAdapter::create(path);
        EXPECT_EQ(hashStream(*adapter), std::optional<std::string>(expected));
        EXPECT_EQ(hashStream(*adapter), std::optional<std::string>(kEmptyDigest)) << "a closed adapter reads empty";
        // The entry gets the same bytes as the file on disk, so the file's sha256sum also serves
        // as the expected value for the entry.
        entries.push_back({std::string("sub/") + c.name, patterned(c.size)});
    }
    EXPECT_EQ(FSHash::fromFile(dir / "empty").value(), std::optional<std::string>(kEmptyDigest));

    writeZip(dir / "p.zip", entries);
    auto archive = openSourceArchive(dir / "p.zip");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = archive->openStream(std::string("sub/") + c.name);
        const auto hash = FSHash::from(*stream);
        // from gives an optional, unlike fromFile, so a missing hash has to stop the test before
        // it is dereferenced.
        ASSERT_TRUE(hash);
        EXPECT_EQ(hash->value(), std::optional<std::string>(sha256sum(dir / c.name)));
        l_nodes::File node("n");
        node.computeHash(*stream);  // the stream opens again after it was closed
        // equals throws when either side is empty, so this also shows that computeHash stored a
        // hash in the node.
        EXPECT_TRUE(node.hash().equals(*hash));
    }
}

// Hashing a large file (a strict uninstall) or an archive entry (an install, before it writes)
// reports nothing to the client: each block is a sign of life instead, so a slow disk is not taken
// for a stopped worker.
TEST(FSHash, HashingAFileOrAnEntryShowsLifeForEachBlock) {
    const auto dir = bw::test::makeTempDir();
    // 64 blocks of 16384 bytes make 1 MiB, so each case owes at least 64 signs of life.
    constexpr std::size_t kBlocks = 64;
    const std::string data = patterned(16384 * kBlocks);
    bw::test::writeFile(dir / "large", data);
    writeZip(dir / "p.zip", {{"large", data}});
    auto archive = openSourceArchive(dir / "p.zip");
    const struct {
        const char* what;
        std::function<void()> hash;
    } cases[] = {
        {"a file on disk", [&] { EXPECT_TRUE(FSHash::fromFile(dir / "large").value()); }},
        {"an archive entry",
         [&] {
             l_nodes::File node("n");
             node.computeHash(*archive->openStream("large"));
         }},
    };
    bw::bm::utils::setLifeSink(&countSign);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_signs = 0;
        c.hash();
        // A lower bound leaves room for signs beyond one per block. It is an EXPECT so that a low
        // count still lets the loop end and the sink be removed, or later tests would go on
        // counting here.
        EXPECT_GE(g_signs.load(), static_cast<int>(kBlocks));
    }
    bw::bm::utils::setLifeSink(nullptr);
}

TEST(FSHash, EqualsComparesKindAndExactText) {
    const FSHash a = FSHash::fromText(std::string("abc1"));
    // The text is compared as it stands, without folding case, and equal texts of different kinds
    // are still different hashes. Both directions are tried below because equals must be
    // symmetric.
    const struct {
        const char* label;
        FSHash left, right;
        bool equal;
    } cases[] = {
        {"same text", a, FSHash::fromText(std::string("abc1")), true},
        {"other text", a, FSHash::fromText(std::string("abc2")), false},
        {"upper case", a, FSHash::fromText(std::string("ABC1")), false},
        {"other kind", a, FSHash(FSHash::Kind::None, std::string("abc1")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.left.equals(c.right), c.equal);
        EXPECT_EQ(c.right.equals(c.left), c.equal);
    }
    // A hash made from no text still has the kind Sha256: being empty means that the text is
    // missing, not that the kind is None.
    const FSHash empty = FSHash::fromText(std::nullopt);
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(a.isEmpty());
    EXPECT_EQ(empty.kind(), FSHash::Kind::Sha256);
    // The right-hand side is checked first, which is why two empty hashes give the message about
    // the other one.
    const struct {
        const char* label;
        FSHash left, right;
        const char* message;
    } errors[] = {
        {"other empty", a, empty, "Unable to compare. Other hash value not initialized."},
        {"this empty", empty, a, "Unable to compare. Hash value not initialized."},
        {"both empty", empty, FSHash(), "Unable to compare. Other hash value not initialized."},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(failureOf([&] { c.left.equals(c.right); }), c.message);
    }
}

TEST(FSHash, MissingPathsAndFoldersAreErrorsAndAdaptersReadEmpty) {
    const auto dir = bw::test::makeTempDir();
    EXPECT_EQ(failureOf([&] { FSHash::fromFile(dir / "missing"); }), "File does not exist. Cannot calculate hash.");
    bw::test::writeFile(dir / "file", "x");
    // A path that runs through a regular file is reported by the system as ENOTDIR, not ENOENT,
    // yet must give the same message as a missing file.
    EXPECT_EQ(failureOf([&] { FSHash::fromFile(dir / "file/below"); }), "File does not exist. Cannot calculate hash.");
    EXPECT_EQ(failureOf([&] { FSHash::fromFile(dir); }), "Cannot calculate hash.");
    // Creating an adapter for a missing file does not fail and its first read gives 0 bytes, so a
    // zero read through an adapter does not prove that the file exists.
    auto adapter = StreamAdapter::create(dir / "missing");
    EXPECT_EQ(failureOf([&] { adapter->size(); }), "Not implemented for stream adapters");
    char buffer[8];
    EXPECT_EQ(adapter->read(buffer, sizeof buffer), 0u);
}

// Hashes args[0] as another user, so that a root-run test still meets a file it may not open:
// 0 when it fails with "Cannot calculate hash.", 1 when it hashes, 2 when it cannot switch users.
BM_TEST_CHILD(hashUnreadable) {
    // Groups go first and the user id last, because a process that has given up root may no longer
    // change its groups. This cannot be undone, hence the child process. A process that is not
    // root skips all three calls and goes on as itself.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    return bw::test::failureOf([&] { FSHash::fromFile(args.at(0)); }) == "Cannot calculate hash." ? 0 : 1;
}

TEST(FSHash, AFileThatCannotBeReadIsAnErrorNotAnEmptyFile) {
    const auto dir = bw::test::makeTempDir();
    ::chmod(dir.c_str(), 0755);
    // The other user must reach the file to find it unreadable; only the sandbox is opened up.
    for (fs::path up = dir.parent_path(); up.string().rfind(bw::test::sandbox().string(), 0) == 0;
         up = up.parent_path())
        ::chmod(up.c_str(), 0755);
    const auto path = dir / "secret";
    bw::test::writeFile(path, "");  // its digest would be the empty one
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // An owner without root could still read a 0600 file, so its own rights are taken away too.
    // For root, mode bits would not help at all; there the child becomes another user, whom 0600
    // shuts out.
    if (::geteuid() != 0) ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
    const int result = bw::test::waitChild(bw::test::spawnChild("hashUnreadable", {path.string()}));
    if (result == 2) GTEST_SKIP() << "this process cannot switch to another user to meet an unreadable file";
    EXPECT_EQ(result, 0);
}

TEST(FSHash, APipeIsAnErrorWithoutWaitingForAWriter) {
    // Someone who can write next to an installed file can put a pipe in its place.
    const auto path = bw::test::makeTempDir() / "installed.bin";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Runs on its own thread because opening a pipe for reading normally blocks until a writer
    // comes. The future also waits for its task when destroyed, so a stuck open would hang the
    // whole test program unless it is released below.
    auto attempt = std::async(std::launch::async, [&] { return failureOf([&] { FSHash::fromFile(path); }); });
    if (attempt.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "hashing a pipe waits for a writer";
        // Give the blocked open its writer so that the task can end.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // A non-blocking open for writing fails when nobody has the pipe open for reading, so
        // there may be no descriptor to close.
        if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(attempt.get(), "Cannot calculate hash.");
}

TEST(FSHash, CorruptedEntryGivesNoHashAndAWarningAndAPlannedFileAnError) {
    const auto dir = bw::test::makeTempDir();
    const std::string data = "payload that will be altered";
    bw::test::ZipEntry entry{"e.bin", data};
    // Stored without compression, the payload appears byte for byte in the archive, so the search
    // below can find it.
    entry.deflate = false;
    writeZip(dir / "p.zip", {entry});
    std::string bytes = bw::test::readFile(dir / "p.zip");
    const auto at = bytes.find(data);
    ASSERT_NE(at, std::string::npos);
    // Flips the lowest bit of the fourth payload byte, turning "payload" into "paymoad". Lengths
    // and the archive's directory stay intact, so the archive and the entry still open; only the
    // entry's checksum no longer fits, which shows when the stream is closed.
    bytes[at + 3] ^= 0x01;
    bw::test::writeFile(dir / "p.zip", bytes);

    bw::test::LogCapture log;
    auto archive = openSourceArchive(dir / "p.zip");
    auto stream = archive->openStream("e.bin");
    EXPECT_EQ(FSHash::from(*stream), std::nullopt);
    EXPECT_TRUE(log.contains("warning [install] Could not calculate hash."));
    // A planned file refuses the entry outright.
    l_nodes::File node("e.bin");
    node.setEntryName("e.bin");
    // The outer text names the node's entry and the inner one carries the cause. No partial hash
    // may stay behind in the node, as it would later be written into an install record.
    EXPECT_EQ(failureOf([&] { node.computeHash(*stream); }),
              R"(Could not calculate hash of "e.bin": Error closing file "e.bin")");
    EXPECT_FALSE(node.hasHash());
}
