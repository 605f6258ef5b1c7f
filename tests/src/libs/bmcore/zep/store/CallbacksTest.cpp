/*
 * Exercises the deployment and pre-access callbacks of a package store: registration, running in
 * order, failure and logging. Each test registers lambdas that record into shared vectors, invokes
 * them through the store with the fixture's emitter, then compares the records and the captured
 * log. Empty callbacks are accepted and counted but skipped when invoked, and an exception ends
 * the run and is reported with a prefix.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "StoreTestFixture.h"
#include "bmcore/zep/store/Callbacks.h"
#include "bmcore/zep/store/PackageStore.h"
#include "support/LogCapture.h"

namespace zep = bw::bm::zep;
namespace fs = std::filesystem;

namespace {

// Gives each test a fresh store, emitter and call list, so callbacks registered in one test cannot
// reach another.
class StoreCallbacks : public ::testing::Test {
protected:
    StoreCallbacks() {
        auto source = std::make_shared<zep::EventSource>("A:op", "Remove");
        // The pre-access log line prints this id, so tests can look for "pkg-r" there.
        source->resource_package_id = "pkg-r";
        emitter = std::make_unique<zep::Emitter>(source, [](zep::Event<zep::Progress>) { return true; });
        instance.id = 12;
    }

    zep::PackageStore& store() { return hosted.store(); }

    // Declared before the store so that capture starts before the store is built and ends after it
    // is destroyed.
    bw::test::LogCapture log;
    bw::test::HostedStore hosted;
    std::unique_ptr<zep::Emitter> emitter;
    zep::InstalledPackageInstance instance;
    std::vector<std::string> calls;
};

TEST(DeploymentAction, Names) {
    // Several states share a name: 0 and 5 are installs, while 1, 3 and 4 are updates. Values
    // without a name of their own, here 6, 7 and -1, give "Unknown" rather than failing.
    const std::vector<std::pair<int, std::string>> cases{{0, "Install"}, {1, "Update"},  {2, "Remove"},
                                                         {3, "Update"},  {4, "Update"},  {5, "Install"},
                                                         {6, "Unknown"}, {7, "Unknown"}, {-1, "Unknown"}};
    for (const auto& [value, name] : cases)
        EXPECT_EQ(zep::deploymentActionName(static_cast<zep::DeploymentActionState>(value)), name) << value;
}

TEST_F(StoreCallbacks, DeploymentCallbacksRunInOrderWithTheOperationsObjects) {
    for (const char* name : {"a", "", "b"}) {
        // The empty name stands for an empty callback placed between two real ones, showing that
        // skipping it does not stop "b".
        if (!*name) {
            store().registerDeploymentCallback({});  // kept, skipped
            continue;
        }
        store().registerDeploymentCallback([this, name = std::string(name)](const zep::InstalledPackageInstance& i,
                                                                            zep::DeploymentActionState state,
                                                                            const zep::Emitter& e) {
            // Comparing addresses proves that the callback receives the caller's own instance, not
            // a copy.
            EXPECT_EQ(&i, &instance);
            EXPECT_EQ(e.source(), emitter->source());
            calls.push_back(name + std::to_string(static_cast<int>(state)));
        });
    }
    const auto lines = log.lines();
    // Three lines for two working callbacks: the empty one is logged on registration too.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "info [zep] Registered a deployment callback."), 3);
    store().invokeDeploymentCallbacks(instance, zep::DeploymentActionState::pulled, *emitter);
    // The digit is the numeric state, so pulled, which is 4, gives "a4" then "b4" in registration
    // order.
    EXPECT_EQ(calls, (std::vector<std::string>{"a4", "b4"}));
}

TEST_F(StoreCallbacks, AFailingDeploymentCallbackNamesTheActionAndStopsTheRest) {
    store().registerDeploymentCallback([this](auto&&...) { calls.push_back("first"); });
    store().registerDeploymentCallback([this](auto&&...) {
        calls.push_back("fails");
        throw std::runtime_error("plug-in refused");
    });
    store().registerDeploymentCallback([this](auto&&...) { calls.push_back("late"); });
    const std::vector<std::pair<int, std::string>> cases{{0, "Install"}, {2, "Remove"}, {3, "Update"}, {7, "Unknown"}};
    for (const auto& c : cases) {
        // Kept as an ordinary local because the lambda below captures it, and lambdas cannot
        // capture structured bindings before C++20.
        const auto state = static_cast<zep::DeploymentActionState>(c.first);
        const auto& name = c.second;
        // The callbacks stay registered across cases, so old entries must go or the second case
        // would see four calls.
        calls.clear();
        const auto expected = "Exception during deployment callback (" + name + "): plug-in refused";
        EXPECT_EQ(bw::test::failureOf([&] { store().invokeDeploymentCallbacks(instance, state, *emitter); }), expected);
        // "late" is absent because the exception leaves the loop before the third callback, while
        // "first" has already run and is not undone.
        EXPECT_EQ(calls, (std::vector<std::string>{"first", "fails"}));
        EXPECT_TRUE(log.contains("error [zep] " + expected));
    }
    // The lock was released on the way out: registration still works.
    store().registerPreAccessCallback({});
}

// Each callback takes the set by value and may change it freely. The first clears its copy and the
// second erases an element, yet the third must still see all three paths.
TEST_F(StoreCallbacks, EveryPreAccessCallbackGetsTheWholeSet) {
    const std::set<fs::path> paths{"/home/u/a.txt", "/home/u/b", "/opt/c"};
    std::vector<std::set<fs::path>> received;
    store().registerPreAccessCallback([&](std::set<fs::path> copy, const zep::Emitter& e) {
        EXPECT_EQ(e.source(), emitter->source());
        // Recorded before the clear, so the vector holds what arrived rather than what the
        // callback left behind.
        received.push_back(copy);
        copy.clear();
    });
    store().registerPreAccessCallback({});
    store().registerPreAccessCallback([&](std::set<fs::path> copy, const zep::Emitter&) {
        received.push_back(copy);
        copy.erase(copy.begin());
    });
    store().registerPreAccessCallback([&](std::set<fs::path> copy, const zep::Emitter&) { received.push_back(copy); });
    EXPECT_TRUE(log.contains("info [zep] Registered a pre-access callback."));

    store().invokePreAccessCallbacks(paths, *emitter);
    // Three sets arrive although four callbacks are registered, since the empty one is skipped;
    // the log line below still counts it and says 4.
    ASSERT_EQ(received.size(), 3u);
    for (const auto& r : received) EXPECT_EQ(r, paths);
    EXPECT_TRUE(log.contains("debug [zep] Invoking 4 pre-access callbacks for package: pkg-r"));
}

TEST_F(StoreCallbacks, AFailingPreAccessCallbackStopsTheRest) {
    store().registerPreAccessCallback([&](auto&&...) {
        calls.push_back("fails");
        throw std::runtime_error("Folder is not writable.");
    });
    store().registerPreAccessCallback([&](auto&&...) { calls.push_back("late"); });
    // Unlike the deployment message, this one carries no action name in brackets, only the fixed
    // prefix and the callback's own text.
    EXPECT_EQ(bw::test::failureOf([&] { store().invokePreAccessCallbacks({"/x"}, *emitter); }),
              "Exception during pre-access callback: Folder is not writable.");
    EXPECT_EQ(calls, std::vector<std::string>{"fails"});
    EXPECT_TRUE(log.contains("error [zep] Exception during pre-access callback: Folder is not writable."));
}

TEST_F(StoreCallbacks, WithoutCallbacksNothingRunsButTheCountIsLogged) {
    // With nothing registered this must return normally; an exception here would fail the test.
    store().invokeDeploymentCallbacks(instance, zep::DeploymentActionState::installed, *emitter);
    // This source has no package id set, so the expected log text ends right after the colon and
    // space.
    const zep::Emitter anonymous(std::make_shared<zep::EventSource>("A:y", "Check"), {});
    store().invokePreAccessCallbacks({"/x"}, anonymous);
    EXPECT_TRUE(log.contains("debug [zep] Invoking 0 pre-access callbacks for package: "));
}

}  // namespace
