/*
 * Checks the ownership rules of the string and array holders against the plain functions beneath
 * them. A Bstr may share its string with copies, and gives it up through release() only as the
 * last holder. An array refuses to be destroyed while its data is accessed.
 */
#include "platform/Bstr.h"

#include <gtest/gtest.h>

#include "platform/ComError.h"
#include "platform/SafeArray.h"

namespace bw::platform {
namespace {

TEST(Bstr, NullAndEmptyStayDistinctAndSharingGuardsDetach) {
    Bstr null;
    Bstr empty = Bstr::copyOf(u"");
    EXPECT_TRUE(null.isNull());
    EXPECT_FALSE(empty.isNull());
    EXPECT_EQ(null.length(), 0u);
    EXPECT_EQ(empty.length(), 0u);

    Bstr withNul = Bstr::copyOf(std::u16string_view(u"a\0b", 3));
    EXPECT_EQ(withNul.length(), 3u);
    EXPECT_EQ(withNul.view(), std::u16string_view(u"a\0b", 3));
    EXPECT_EQ(sysStringLen(sysAllocString(nullptr)), 0u);

    Bstr shared = withNul;
    try {
        shared.release();
        ADD_FAILURE() << "detached a shared string";
    } catch (const ComError& e) {
        EXPECT_EQ(e.error(), E_POINTER);
    }
    // Dropping the other holder leaves shared as the only one, so release() now succeeds and raw
    // must be freed by hand.
    withNul = Bstr();
    BSTR raw = shared.release();
    EXPECT_TRUE(shared.isNull());
    EXPECT_EQ(sysStringLen(raw), 3u);
    sysFreeString(raw);
}

TEST(SafeArray, BoundsLocksAndOwnedElements) {
    SafeArray a(safeArrayCreateVector(VT_BSTR, 0, 2));
    ASSERT_NE(a.get(), nullptr);
    EXPECT_EQ(safeArrayCreateVector(3, 0, 1), nullptr);
    void* data = nullptr;
    ASSERT_EQ(safeArrayAccessData(a.get(), &data), S_OK);
    static_cast<BSTR*>(data)[0] = sysAllocString(u"x");
    // The refused call leaves the array intact, so the calls below may go on using it.
    EXPECT_EQ(safeArrayDestroy(a.get()), E_UNEXPECTED);  // still accessed
    ASSERT_EQ(safeArrayUnaccessData(a.get()), S_OK);
    LONG lo = -1, hi = -1;
    EXPECT_EQ(safeArrayGetLBound(a.get(), 1, &lo), S_OK);
    EXPECT_EQ(safeArrayGetUBound(a.get(), 1, &hi), S_OK);
    EXPECT_EQ(lo, 0);
    // The upper bound is inclusive: 0 + 2 elements - 1 = 1.
    EXPECT_EQ(hi, 1);
    EXPECT_EQ(safeArrayGetUBound(a.get(), 2, &hi), E_INVALIDARG);
    // The holder destroys the array with its string (leak checking proves it).
}

}  // namespace
}  // namespace bw::platform
