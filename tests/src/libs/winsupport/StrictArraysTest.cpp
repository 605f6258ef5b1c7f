// Arrays the deployment service receives: read whole or refused.
#include <gtest/gtest.h>

#include "platform/ComError.h"
#include "platform/SafeArray.h"
#include "support/TestSupport.h"
#include "winsupport/ComText.h"
#include "winsupport/StrictArrays.h"

namespace BW::Winsupport {
namespace {

namespace bp = bw::platform;

bp::SafeArray arrayOf(const std::vector<std::string>& items) { return bp::SafeArray(toSafeArray(items)); }

TEST(StrictArrays, ListsKeepOrderDuplicatesAndNullElements) {
    EXPECT_TRUE(safeArrayToVector(nullptr).empty());
    EXPECT_TRUE(safeArrayToMap(nullptr).empty());
    const auto list = arrayOf({"b", "a", "b", "\xC3\xA9"});
    EXPECT_EQ(safeArrayToVector(list.get()), (std::vector<std::string>{"b", "a", "b", "\xC3\xA9"}));
    // A null element reads as an empty text; a lower bound other than 0 changes nothing.
    bp::SafeArray holes(bp::safeArrayCreateVector(bp::VT_BSTR, 5, 2));
    ASSERT_TRUE(holes.get());
    EXPECT_EQ(safeArrayToVector(holes.get()), (std::vector<std::string>{"", ""}));
    // The array stays the caller's: it is unlocked again, so it can be destroyed.
    EXPECT_EQ(list.get()->cLocks, 0u);
}

TEST(StrictArrays, MapsTakeTheFirstValueOfARepeatedKeyAndRefuseAnOddCount) {
    const auto pairs = arrayOf({"k", "v1", "a", "x", "k", "v2"});
    EXPECT_EQ(safeArrayToMap(pairs.get()), (std::map<std::string, std::string>{{"a", "x"}, {"k", "v1"}}));
    const auto odd = arrayOf({"a", "b", "c"});
    EXPECT_EQ(bw::test::failureOf([&] { safeArrayToMap(odd.get()); }), "Expected even number of elements");
    // The lenient reader of the client side keeps what it can.
    EXPECT_EQ(mapFromSafeArray(odd.get()).size(), 1u);
}

TEST(StrictArrays, AnArrayThatIsNotOneDimensionalTextIsRefused) {
    auto bad = arrayOf({"a"});
    const struct {
        const char* what;
        void (*spoil)(bp::SAFEARRAY*);
    } cases[] = {{"two dimensions", [](bp::SAFEARRAY* sa) { sa->cDims = 2; }},
                 {"other elements", [](bp::SAFEARRAY* sa) { sa->cbElements = 4; }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sa = arrayOf({"a", "b"});
        const bp::SAFEARRAY saved = *sa.get();
        c.spoil(sa.get());
        EXPECT_EQ(bw::test::failureOf([&] { safeArrayToVector(sa.get()); }), "Failed to access COM array");
        EXPECT_EQ(bw::test::failureOf([&] { safeArrayToMap(sa.get()); }), "Failed to access COM array");
        *sa.get() = saved;
    }
    // Locked for access elsewhere: still readable (access nests), so no failure here.
    void* data = nullptr;
    ASSERT_EQ(bp::safeArrayAccessData(bad.get(), &data), bp::S_OK);
    EXPECT_EQ(safeArrayToVector(bad.get()).size(), 1u);
    bp::safeArrayUnaccessData(bad.get());
}

}  // namespace
}  // namespace BW::Winsupport
