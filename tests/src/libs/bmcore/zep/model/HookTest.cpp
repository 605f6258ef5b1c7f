/*
 * Checks which registered hooks run at a hook point and what happens when one fails. Hooks
 * registered without a name run at each point tried here, while a named hook runs only if the
 * manifest lists its name under that same point. The test hooks append a tag to a shared vector,
 * so its contents show both the selection and the order. The last test ties the hook points to
 * their text names in both directions.
 */
#include "bmcore/zep/model/Hook.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zep = bw::bm::zep;

namespace {

// Hooks receive this as const, so the log is held by pointer: a const Args still lets a hook
// append to the vector of the test.
struct Args {
    std::vector<std::string>* ran;
};

// The tag is captured by copy because the callable outlives this call.
zep::Hook<Args> recording(std::string name, std::string tag) {
    return {std::move(name), [tag](const Args& args) { args.ran->push_back(tag); }};
}

}  // namespace

TEST(Hook, SelectionByManifest) {
    // Registration order: unnamed, "a", "b", unnamed again.
    const zep::HookList<Args> hooks{recording("", "u1"), recording("a", "a"), recording("b", "b"), recording("", "u2")};
    struct Case {
        const char* label;
        zep::ManifestHookLists packageHooks;
        zep::HookPoint point;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no hooks in the manifest", {}, zep::HookPoint::installBefore, {"u1", "u2"}},
        {"named hook listed", {{"install:before", {{"a", {}}}}}, zep::HookPoint::installBefore, {"u1", "a", "u2"}},
        {"listed under install only, create runs",
         {{"install:before", {{"a", {}}}}},
         zep::HookPoint::createBefore,
         {"u1", "u2"}},
        {"listed under install only, remove runs",
         {{"install:before", {{"a", {}}}}},
         zep::HookPoint::removeBefore,
         {"u1", "u2"}},
        {"listed twice runs once",
         {{"install:after", {{"b", {}}, {"b", {{"k", "v"}}}}}},
         zep::HookPoint::installAfter,
         {"u1", "b", "u2"}},
        {"manifest order does not matter, registration order does",
         {{"remove:after", {{"b", {}}, {"a", {}}}}},
         zep::HookPoint::removeAfter,
         {"u1", "a", "b", "u2"}},
        {"unknown name runs nothing extra",
         {{"create:after", {{"zzz", {}}}}},
         zep::HookPoint::createAfter,
         {"u1", "u2"}},
        {"names compare case-sensitively",
         {{"create:before", {{"A", {}}}}},
         zep::HookPoint::createBefore,
         {"u1", "u2"}},
        {"point with an empty list", {{"install:before", {}}}, zep::HookPoint::installBefore, {"u1", "u2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> ran;
        // The hook list is shared by all cases and const; a fresh vector per case keeps the runs
        // apart.
        zep::invokeHooks(c.point, hooks, c.packageHooks, Args{&ran});
        EXPECT_EQ(ran, c.expected);
    }
}

TEST(Hook, FirstFailureStopsThePoint) {
    std::vector<std::string> ran;
    const zep::HookList<Args> hooks{{"",
                                     [](const Args& args) {
                                         args.ran->push_back("first");
                                         throw std::runtime_error("Host app must not be running.");
                                     }},
                                    recording("", "second")};
    try {
        zep::invokeHooks(zep::HookPoint::removeBefore, hooks, {}, Args{&ran});
        FAIL() << "the hook's exception did not arrive";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Host app must not be running.");
    }
    // The hook recorded its tag before it threw, and the second hook, though unnamed and therefore
    // selected, did not run.
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
}

TEST(Hook, EmptyCallableOfASelectedHookThrows) {
    std::vector<std::string> ran;
    // The braces give a hook named "x" with an empty std::function, which throws bad_function_call
    // when it is called.
    const zep::HookList<Args> hooks{{"x", {}}};
    // Not selected: nothing is called.
    EXPECT_NO_THROW(zep::invokeHooks(zep::HookPoint::installBefore, hooks, {}, Args{&ran}));
    EXPECT_THROW(zep::invokeHooks(zep::HookPoint::installBefore, hooks, {{"install:before", {{"x", {}}}}}, Args{&ran}),
                 std::bad_function_call);
}

TEST(Hook, PointNames) {
    const char* names[] = {"create:before", "create:after",  "install:before",
                           "install:after", "remove:before", "remove:after"};
    // The names above must stand in the order of allHookPoints, since both are read with the same
    // index.
    for (std::size_t i = 0; i < zep::allHookPoints.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(zep::hookPointName(zep::allHookPoints[i]), names[i]);
        EXPECT_EQ(zep::hookPointFromName(names[i]), zep::allHookPoints[i]);
    }
    EXPECT_FALSE(zep::hookPointFromName("Install:before"));
    EXPECT_FALSE(zep::hookPointFromName(""));
}
