// The service's record of the transactions it rolled back on its own: kept across its restarts
// (a new object reads what an earlier one wrote), bounded to the newest, and never misread.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "install/zep/RolledBackTransactions.h"
#include "support/TestSupport.h"

namespace bw::bm::install {
namespace {

namespace fs = std::filesystem;

TEST(RolledBackTransactions, KeepsTheNewestAcrossObjectsAndForgetsOnlyWhatIsRemoved) {
    const fs::path file = bw::test::sandbox() / "rolled-back";
    const std::uint64_t kept = RolledBackTransactions::kKept;
    for (std::uint64_t id = 1; id <= kept + 1; ++id)
        RolledBackTransactions(file).add(id, id == 2 ? "its client had gone" : "it was stopping");
    const RolledBackTransactions later(file);
    EXPECT_EQ(later.find(1), std::nullopt);  // the oldest went past the bound
    EXPECT_EQ(later.find(2), "its client had gone");
    EXPECT_EQ(later.find(kept + 1), "it was stopping");
    EXPECT_EQ(later.find(kept + 2), std::nullopt);
    // Added again, a number moves to the newest end instead of being kept twice.
    RolledBackTransactions(file).add(2, "it was stopping");
    RolledBackTransactions(file).add(kept + 2, "its client had gone");
    EXPECT_EQ(RolledBackTransactions(file).find(2), "it was stopping");
    EXPECT_EQ(RolledBackTransactions(file).find(3), std::nullopt);
    RolledBackTransactions(file).remove(2);
    EXPECT_EQ(RolledBackTransactions(file).find(2), std::nullopt);
    EXPECT_EQ(RolledBackTransactions(file).find(4), "it was stopping");
}

TEST(RolledBackTransactions, ALineThatIsNotARecordIsPassedOverAndAMissingFileHoldsNone) {
    const fs::path file = bw::test::sandbox() / "damaged-list";
    EXPECT_EQ(RolledBackTransactions(file).find(7), std::nullopt);
    // The last line's end is missing: "8" may be what is left of "85 ...", so it names nothing.
    bw::test::writeFile(file,
                        "7 its client had gone\nx7 it was stopping\n70000000000000000000000 it was stopping\n"
                        "6\n 5 it was stopping\n4 ! The journal cannot be read\n8");
    EXPECT_EQ(RolledBackTransactions(file).find(7), "its client had gone");
    for (const std::uint64_t none : {0, 5, 6, 8}) {
        SCOPED_TRACE(none);
        EXPECT_EQ(RolledBackTransactions(file).find(none), std::nullopt);
        EXPECT_EQ(RolledBackTransactions(file).failure(none), std::nullopt);
    }
    // A rollback that failed is never one that was done.
    EXPECT_EQ(RolledBackTransactions(file).find(4), std::nullopt);
    EXPECT_EQ(RolledBackTransactions(file).failure(4), "The journal cannot be read");
    RolledBackTransactions(file).add(9, "it was\nstopping");
    EXPECT_EQ(RolledBackTransactions(file).find(9), "it was stopping");
    EXPECT_EQ(RolledBackTransactions(file).find(7), "its client had gone");
    RolledBackTransactions(file).addFailure(9, "cannot be read");
    EXPECT_EQ(RolledBackTransactions(file).find(9), std::nullopt);
    EXPECT_EQ(RolledBackTransactions(file).failure(9), "cannot be read");
}

// Something other than a plain file where the list belongs (a link, a FIFO) is never read through
// nor waited on: it holds no record, and the next record replaces it, leaving what a link named as
// it was.
TEST(RolledBackTransactions, AnythingButAPlainFileInItsPlaceHoldsNoneAndIsReplaced) {
    const fs::path target = bw::test::sandbox() / "elsewhere";
    bw::test::writeFile(target, "7 its client had gone\n");
    const struct {
        const char* name;
        bool link;
    } cases[] = {{"linked-list", true}, {"fifo-list", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = bw::test::sandbox() / c.name;
        if (c.link)
            fs::create_symlink(target, file);
        else
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        EXPECT_EQ(RolledBackTransactions(file).find(7), std::nullopt);
        RolledBackTransactions(file).add(8, "it was stopping");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(RolledBackTransactions(file).find(8), "it was stopping");
        EXPECT_EQ(RolledBackTransactions(file).find(7), std::nullopt);
    }
    EXPECT_EQ(bw::test::readFile(target), "7 its client had gone\n");
}

}  // namespace
}  // namespace bw::bm::install
