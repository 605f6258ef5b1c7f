// The runtime's thread rule: its UI-only members belong to the thread that started it.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "bmcef/CefApp.h"
#include "bmcef/RuntimeInternal.h"

namespace bw::bmcef {
namespace {

TEST(RuntimeDeathTest, AUiOnlyMemberCalledFromAnotherThreadStopsTheProgram) {
#if !defined(BM_THREAD_CHECKS)
    GTEST_SKIP() << "built without thread checks";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    detail::Runtime rt(CefSettings(), nullptr);
    // The UI thread's own calls pass, and bind the runtime's state to it.
    EXPECT_EQ(rt.anyBrowser(), nullptr);
    rt.navigateWhenReady(7);
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"anyBrowser", [&] { rt.anyBrowser(); }},
        {"createBrowser", [&] { rt.createBrowser(CefWindowInfo(), nullptr, "about:blank"); }},
        {"navigateWhenReady", [&] { rt.navigateWhenReady(1); }},
        {"finishClose", [&] { rt.finishClose(1); }},
        {"hostLate", [&] { rt.hostLate(1); }},
        {"userAgent", [&] { rt.userAgent(); }},
        {"work", [&] { rt.work(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(std::thread(c.call).join(),
                     "Runtime.cpp:[0-9]+: thread check failed: called on a thread that does not own this state");
    }
    // Still the UI thread's.
    EXPECT_EQ(rt.anyBrowser(), nullptr);
#endif
}

}  // namespace
}  // namespace bw::bmcef
