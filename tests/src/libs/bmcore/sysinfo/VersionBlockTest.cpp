/*
 * Checks how a version block is written to, read from and removed from a file, using small fake
 * programs in temporary folders. Most checks go through versionText, which turns an empty result
 * of getFileVersion into "none", so a refused block must end as no version and not as an
 * exception. A block can sit at the end of the file or in a ".bmversion" file beside it, and the
 * appended one wins. The last test needs POSIX pipes and a second thread.
 */
#include "bmcore/sysinfo/VersionBlock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <future>

#include "VersionFixtures.h"
#include "bmcore/sysinfo/bwsysinfo.h"
#include "support/TestSupport.h"

namespace fs = boost::filesystem;
using namespace bw::bm::sysinfo;
using namespace bw::test::sysinfo;

namespace {}  // namespace

TEST(VersionBlockTest, AppendedBlockGivesTheFileVersionAndKeepsTheFile) {
    const fs::path exe = fileWith("host.exe", kProgram);
    EXPECT_EQ(versionText(exe), "none") << "a file without a block has no version";

    VersionBlock block;
    // 65535 is the largest value a part may have; the malformed cases below show 65536 refused.
    block.setFileVersion({24, 3, 1, 65535});
    block.set("ProductVersion", "24.3 beta");
    writeVersionBlock(exe, block, VersionBlockPlacement::appended);
    EXPECT_EQ(versionText(exe), "24.3.1.65535");
    EXPECT_EQ(getFileVersion(exe)->count(), 4u);
    EXPECT_EQ(bw::test::readFile(exe.string()).substr(0, kProgram.size()), kProgram);
    EXPECT_EQ(readVersionBlock(exe)->get("ProductVersion"), "24.3 beta");

    // Writing again replaces the block instead of stacking a second one.
    const auto size = fs::file_size(exe);
    block.setFileVersion({25, 3, 1, 65534});
    writeVersionBlock(exe, block, VersionBlockPlacement::appended);
    EXPECT_EQ(versionText(exe), "25.3.1.65534");
    // Equal sizes prove the replacement only because "24.3.1.65535" and "25.3.1.65534" are both 12
    // characters long; keep the lengths equal when changing these numbers.
    EXPECT_EQ(fs::file_size(exe), size);

    EXPECT_TRUE(removeVersionBlock(exe));
    EXPECT_EQ(bw::test::readFile(exe.string()), kProgram);
    EXPECT_EQ(versionText(exe), "none");
}

TEST(VersionBlockTest, BlockBesideTheFileCountsWhenNoneIsAppended) {
    const fs::path exe = fileWith("tool.exe", kProgram);
    VersionBlock beside;
    beside.setFileVersion({1, 2, 3, 4});
    writeVersionBlock(exe, beside, VersionBlockPlacement::beside);
    EXPECT_EQ(bw::test::readFile(exe.string()), kProgram);
    EXPECT_TRUE(fs::exists(exe.string() + ".bmversion"));
    EXPECT_EQ(versionText(exe), "1.2.3.4");
    EXPECT_FALSE(readAppendedVersionBlock(exe)) << "the appended-only read ignores the block beside";

    VersionBlock appended;
    appended.setFileVersion({9, 9, 9, 9});
    writeVersionBlock(exe, appended, VersionBlockPlacement::appended);
    EXPECT_EQ(versionText(exe), "9.9.9.9");
    // ASSERT, not EXPECT: the next line dereferences the result, which must not be empty.
    ASSERT_TRUE(readAppendedVersionBlock(exe));
    EXPECT_EQ(readAppendedVersionBlock(exe)->get("FileVersion"), "9.9.9.9");
    EXPECT_FALSE(readAppendedVersionBlock(exe.parent_path() / "missing.exe"));
    EXPECT_FALSE(readAppendedVersionBlock(exe.parent_path())) << "a folder holds no block";
    EXPECT_EQ(versionText(exe.parent_path() / "missing.exe"), "none");

    // A block left beside a file that is gone gives no version.
    const fs::path gone = fileWith("gone.exe", kProgram);
    // The block itself is valid here, so "none" can only come from the missing program file.
    writeVersionBlock(gone, beside, VersionBlockPlacement::beside);
    fs::remove(gone);
    EXPECT_EQ(versionText(gone), "none");
}

TEST(VersionBlockTest, DamagedOrMalformedBlocksGiveNoVersion) {
    VersionBlock good;
    good.setFileVersion({1, 2, 3, 4});
    const std::string bytes = good.encode();

    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"changed payload",
         [&] {
             auto b = kProgram + bytes;
             // The index is the first byte after the program, so one bit of the block changes
             // while its length and the program stay as they were.
             b[kProgram.size()] ^= 1;
             return b;
         }()},
        {"length beyond file",
         [&] {
             auto b = bytes;
             b[b.size() - 8] = '\x7F';
             return b.substr(10);
         }()},
        {"magic only", std::string("BMVERBLK") + std::string(8, '\0')},
        {"trailing garbage", kProgram + bytes + "x"},
        {"three parts",
         [] {
             VersionBlock b;
             b.set("FileVersion", "1.2.3");
             return kProgram + b.encode();
         }()},
        {"part above 65535",
         [] {
             VersionBlock b;
             // set() takes this text without complaint; the range is enforced when the version is
             // read.
             b.set("FileVersion", "1.2.3.65536");
             return b.encode();
         }()},
        {"no FileVersion",
         [] {
             VersionBlock b;
             b.set("ProductVersion", "1.2.3.4");
             return b.encode();
         }()},
        {"short file", "BMV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(versionText(fileWith("f.exe", c.content)), "none");
    }
    EXPECT_THROW(good.set("bad name", "x"), std::invalid_argument);
    EXPECT_THROW(good.set("Name", "two\nlines"), std::invalid_argument);
}

// A planted pipe (in place of the file or beside it) is no block: reading it must not wait for a
// writer that never comes.
TEST(VersionBlockTest, PipesAreNoBlockAndNeverBlockTheReader) {
    const fs::path dir = bw::test::makeTempDir("fifo").string();
    const fs::path plain = dir / "plain.exe";
    bw::test::writeFile(plain.string(), kProgram);
    const fs::path pipeFile = dir / "pipe.exe";
    ASSERT_EQ(::mkfifo(pipeFile.c_str(), 0600), 0);
    // plain.exe is a regular file with no appended block, so its lookup goes on to the name beside
    // it, which is this pipe.
    ASSERT_EQ(::mkfifo((plain.string() + ".bmversion").c_str(), 0600), 0);

    for (const auto& target : {pipeFile, plain}) {
        SCOPED_TRACE(target.string());
        // Opening a pipe for reading normally waits for a writer, so the read runs on its own
        // thread, where the test can time it.
        auto reading = std::async(std::launch::async, [target] { return versionText(target); });
        const bool finished = reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!finished) {
            // Let the stuck reader go before failing: a writer that opens and closes at once.
            const fs::path pipe = target == plain ? fs::path(plain.string() + ".bmversion") : target;
            ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
        }
        // Checked only after the reader was released: a failed ASSERT returns, and the destructor
        // of a future from std::async waits for its thread, so a stuck reader would hang the whole
        // test.
        ASSERT_TRUE(finished) << "the reader waited on a pipe";
        EXPECT_EQ(reading.get(), "none");
    }
}
