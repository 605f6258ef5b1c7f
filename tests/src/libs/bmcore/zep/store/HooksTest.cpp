/*
 * Checks which hooks the package store runs at its six points, before and after create, install
 * and remove, and what it hands them. The fixture holds a store, the objects the arguments refer
 * to and a log of labels. A test registers hooks in the store's lists, calls invoke with a point's
 * name and the package's own hook lists, and compares the log with the expected order. Registered
 * hooks stay in place between calls, so a test that invokes repeatedly clears the log each time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "StoreTestFixture.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/StoreHooks.h"

namespace zep = bw::bm::zep;

namespace {

// Objects the hook arguments refer to.
struct Subjects {
    zep::Make make{.package_id = "pkg"};
    zep::Push push{.instance_id = 3};
    zep::Install install{.package_id = "pkg"};
    zep::Pull pull{.instance_id = 3};
    zep::Remove remove{.instance_id = 3, .keep_files = true};
    zep::Requirements requirements{{{"host.id", "app"}}, {}};
    zep::InstalledPackageInstance instance;
    zep::RemotePackageInstance remote{"pkg", "rev-2"};
};

// GoogleTest builds a new fixture for each test, so hooks registered in one test are not there in
// the next.
class StoreHooks : public ::testing::Test {
protected:
    // On every point: an unnamed hook, one named "h", another unnamed one and one named "x".
    void registerEverywhere() {
        addAll(store().createBeforeHooks, "create:before");
        addAll(store().createAfterHooks, "create:after");
        addAll(store().installBeforeHooks, "install:before");
        addAll(store().installAfterHooks, "install:after");
        addAll(store().removeBeforeHooks, "remove:before");
        addAll(store().removeAfterHooks, "remove:after");
    }

    template <class Args>
    void addAll(zep::HookList<Args>& list, const std::string& point) {
        for (const char* name : {"", "h", "", "x"}) {
            // The list's size before the insertion is the hook's position, which tells the two
            // unnamed hooks apart: "create:before:unnamed:0", then "h:1", "unnamed:2" and "x:3"
            // after the same prefix.
            const auto label = point + ":" + (*name ? name : "unnamed") + ":" + std::to_string(list.size());
            list.push_back({name, [this, label](const Args&) { calls.push_back(label); }});
        }
    }

    // Runs the wrapper of `point` with arguments over `subjects`.
    void invoke(const std::string& point, const zep::ManifestHookLists& packageHooks) {
        // Create and install take one of two request types, so the request goes in as a reference
        // wrapper that selects the alternative; remove has a single type and takes it directly. An
        // unknown point fails the test, since doing nothing would look like a run without hooks.
        auto& s = subjects;
        if (point == "create:before")
            store().invokeCreateBeforeHooks(packageHooks, {std::cref(s.make), s.requirements});
        else if (point == "create:after")
            store().invokeCreateAfterHooks(packageHooks, {std::cref(s.push), std::cref(s.remote)});
        else if (point == "install:before")
            store().invokeInstallBeforeHooks(packageHooks, {std::cref(s.install), s.requirements});
        else if (point == "install:after")
            store().invokeInstallAfterHooks(packageHooks, {std::cref(s.pull), s.instance});
        else if (point == "remove:before")
            store().invokeRemoveBeforeHooks(packageHooks, {s.remove, s.requirements});
        else if (point == "remove:after")
            store().invokeRemoveAfterHooks(packageHooks, {s.remove, s.instance});
        else
            FAIL() << point;
    }

    zep::PackageStore& store() { return hosted.store(); }

    bw::test::HostedStore hosted;
    Subjects subjects;
    std::vector<std::string> calls;
};

TEST_F(StoreHooks, EachPointRunsItsUnnamedHooksAndTheNamesThePackageListsThere) {
    registerEverywhere();
    const std::vector<std::string> points{"create:before", "create:after",  "install:before",
                                          "install:after", "remove:before", "remove:after"};
    for (const auto& point : points) {
        SCOPED_TRACE(point);
        // Listed twice under its own point, in another case, and under every other point.
        zep::ManifestHookLists own{{point, {{"h", {}}, {"h", {{"a", "1"}}}, {"H", {}}}}};
        calls.clear();
        invoke(point, own);
        // The order is that of registration. "h" runs once though listed twice, "H" does not match
        // it, and "x" is left out because the package does not list it.
        EXPECT_EQ(calls, (std::vector<std::string>{point + ":unnamed:0", point + ":h:1", point + ":unnamed:2"}));

        // Names both named hooks under the five other points; none of that may count at this one,
        // so only the unnamed hooks run.
        zep::ManifestHookLists elsewhere;
        for (const auto& other : points)
            if (other != point) elsewhere[other] = {{"h", {}}, {"x", {}}};
        calls.clear();
        invoke(point, elsewhere);
        EXPECT_EQ(calls, (std::vector<std::string>{point + ":unnamed:0", point + ":unnamed:2"}));

        calls.clear();
        // A listed name that no hook bears is passed over without an error.
        invoke(point, {{point, {{"nobody", {}}}}});
        EXPECT_EQ(calls, (std::vector<std::string>{point + ":unnamed:0", point + ":unnamed:2"}));
    }
}

TEST_F(StoreHooks, ArgumentsReferToTheOperationsObjects) {
    std::vector<std::string> seen;
    // A failed ASSERT leaves only this lambda, not the test; the entry then missing from `seen`
    // makes the last comparison fail as well.
    store().createAfterHooks.push_back({"", [&](const zep::OnAfterCreate::Args& args) {
                                            ASSERT_EQ(args.request.index(), 1u);
                                            ASSERT_EQ(args.result.index(), 1u);
                                            // Compares addresses, so a copy of the request would
                                            // fail even with equal content.
                                            EXPECT_EQ(&std::get<1>(args.request).get(), &subjects.push);
                                            seen.push_back(std::get<1>(args.result).get().package_revision_id);
                                        }});
    store().removeBeforeHooks.push_back({"", [&](const zep::OnBeforeRemove::Args& args) {
                                             EXPECT_EQ(&args.request, &subjects.remove);
                                             seen.push_back(args.request.keep_files ? "keep" : "delete");
                                             seen.push_back(*args.requirements.lookup("host.id"));
                                         }});
    store().installAfterHooks.push_back({"", [&](const zep::OnAfterInstall::Args& args) {
                                             EXPECT_EQ(&args.instance, &subjects.instance);
                                             seen.push_back(args.request.index() == 1 ? "pull" : "install");
                                         }});
    // The package lists no hooks, which is enough here because unnamed hooks run anyway.
    invoke("create:after", {});
    invoke("remove:before", {});
    invoke("install:after", {});
    // One entry from create, two from remove and one from install. The last is "pull" because
    // invoke passes a Pull, the second alternative of the request.
    EXPECT_EQ(seen, (std::vector<std::string>{"rev-2", "keep", "app", "pull"}));
}

TEST_F(StoreHooks, AThrowingHookStopsTheLaterOnes) {
    store().installBeforeHooks.push_back({"", [&](const zep::OnBeforeInstall::Args&) { calls.push_back("first"); }});
    store().installBeforeHooks.push_back({"disallow-running-host-app", [&](const zep::OnBeforeInstall::Args&) {
                                              calls.push_back("refuses");
                                              throw std::runtime_error("Host app must not be running.");
                                          }});
    store().installBeforeHooks.push_back({"", [&](const zep::OnBeforeInstall::Args&) { calls.push_back("late"); }});
    const zep::ManifestHookLists hooks{{"install:before", {{"disallow-running-host-app", {}}}}};
    // The hook's exception leaves the wrapper with its own message, which is how a hook can refuse
    // an operation. The log then ends at the hook that threw.
    EXPECT_EQ(bw::test::failureOf([&] { invoke("install:before", hooks); }), "Host app must not be running.");
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "refuses"}));

    // An empty callable that is selected fails the run.
    calls.clear();
    store().removeAfterHooks.push_back({"", {}});
    EXPECT_THROW(invoke("remove:after", {}), std::bad_function_call);
}

}  // namespace
