/*
 * Calls raiseOwnershipConflict with maps from owner id to a number and checks the message and id
 * of the exception it throws.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/operations/OwnershipConflict.h"

namespace {

namespace zep = bw::bm::zep;

TEST(OwnershipConflict, NamesTheLargestOwnerAndTheLowestIdOnATie) {
    struct Case {
        std::map<std::int64_t, std::uint64_t> owners;
        std::int64_t expected;
    };
    // Owners 2, 4 and 8 tied at 6 give the lowest id, 2; no owners give 0, yet a sole owner 1 with
    // value 0 still gives 1.
    const Case cases[] = {
        {{}, 0}, {{{7, 1}}, 7}, {{{3, 2}, {5, 9}, {9, 4}}, 5}, {{{4, 6}, {2, 6}, {8, 6}}, 2}, {{{1, 0}}, 0},
    };
    for (const auto& c : cases) {
        try {
            zep::raiseOwnershipConflict(c.owners);
            // Without this, a call that returned normally would pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const zep::OwnershipConflictException& e) {
            EXPECT_STREQ(e.what(), "Package cannot be created due to files being owned by another package.");
            EXPECT_EQ(e.ownerId(), c.expected);
        }
    }
}

}  // namespace
