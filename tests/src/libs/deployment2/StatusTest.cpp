// The text forms of deployment statuses, and the interface identities both programs agree on.
#include <gtest/gtest.h>

#include "deployment2/Interfaces.h"
#include "deployment2/Status.h"

namespace bw::bm::deployment2 {
namespace {

TEST(DeploymentStatus, EveryNumberHasItsTextAndOthersAreUndefined) {
    // The rows for 4 and 7 are gaps between named numbers, so a bounds check against 9 alone would
    // not pass; 255 and 0xFFFFFFFF lie above the last name.
    const struct {
        std::uint32_t value;
        const char* text;
    } cases[] = {{0, "OK"},
                 {1, "ServiceUnavailable"},
                 {2, "ServiceTimeout"},
                 {3, "InvalidHostInstanceList"},
                 {4, "UNDEFINED Status"},
                 {5, "ServiceBusy"},
                 {6, "Error"},
                 {7, "UNDEFINED Status"},
                 {8, "RolledBackAlready"},
                 {9, "RolledBackInPart"},
                 {255, "UNDEFINED Status"},
                 {0xFFFFFFFFu, "UNDEFINED Status"}};
    // Four rows share the undefined text, so the number is printed to tell which one failed.
    for (const auto& c : cases) EXPECT_EQ(toString(static_cast<Status>(c.value)), c.text) << c.value;
}

TEST(DeploymentStatus, CompletionKeepsAnyNumberAndAnEmptyText) {
    // 42 has no row in the table above; the copy must still carry it unchanged.
    DeploymentCompletion c{static_cast<Status>(42), ""};
    const DeploymentCompletion copy = c;
    EXPECT_EQ(static_cast<std::uint32_t>(copy.status), 42u);
    EXPECT_TRUE(copy.text.empty());
    // 2^33 + 1 needs more than 32 bits: a narrower field would keep only 1.
    DeployProgress p{(std::uint64_t{1} << 33) + 1, 100, "x"};
    EXPECT_EQ(p.current, 8589934593ull);
}

TEST(DeploymentInterfaces, IdentifiersAreTheFixedOnes) {
    // The texts are spelled out, not derived from the constants, so an edit to any of these four
    // identifiers fails here.
    EXPECT_EQ(bw::platform::com::toString(CLSID_BWDeploymentService2), "{ab17f411-e431-4322-a371-d115f3b660cf}");
    EXPECT_EQ(bw::platform::com::toString(IID_IDeploymentSession2), "{84356870-b34c-45be-a457-d033057c4709}");
    EXPECT_EQ(bw::platform::com::toString(IID_IDeploymentClient2), "{fcde13b3-c1a6-4b9c-a8c5-0c26272cf4a6}");
    EXPECT_EQ(bw::platform::com::toString(LIBID_BWDeployment2), "{2b8a353e-b66a-4826-ab40-9438584862d2}");
}

}  // namespace
}  // namespace bw::bm::deployment2
