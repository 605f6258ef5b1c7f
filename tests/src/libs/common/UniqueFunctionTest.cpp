/*
 * Follows callables through unique_function: taken in, called, moved to another holder, dropped,
 * or missing altogether. Captured smart pointers and promises show whether ownership travels with
 * the callable and ends with its last holder.
 */
#include "common/UniqueFunction.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>

using bw::bm::functional::unique_function;

TEST(UniqueFunction, HoldsMoveOnlyCallableAndMovesWithIt) {
    auto owned = std::make_unique<int>(41);
    unique_function<int(int)> f = [p = std::move(owned)](int add) { return *p + add; };
    ASSERT_TRUE(f);
    EXPECT_EQ(f(1), 42);

    unique_function<int(int)> g = std::move(f);
    EXPECT_FALSE(f);  // NOLINT(bugprone-use-after-move): moved-from is empty by design
    EXPECT_EQ(g(2), 43);
}

TEST(UniqueFunction, OwnsPromiseOfQueuedCall) {
    std::promise<std::string> promise;
    auto future = promise.get_future();
    // Setting a promise changes it, so the lambda is mutable and the holder has to call it as a
    // non-const object.
    unique_function<void()> task = [p = std::move(promise)]() mutable { p.set_value("done"); };
    task();
    EXPECT_EQ(future.get(), "done");
}

TEST(UniqueFunction, DestroysCallableOnceWhenDropped) {
    auto counter = std::make_shared<int>(0);
    std::weak_ptr<int> watch = counter;
    {
        // The lambda takes over the last strong reference, so watch expires exactly when the
        // callable is destroyed.
        unique_function<void()> f = [c = std::move(counter)] { ++*c; };
        f();
        unique_function<void()> g;
        g = std::move(f);
        g();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

TEST(UniqueFunction, EmptyCallThrowsBadFunctionCall) {
    unique_function<void()> empty;
    EXPECT_FALSE(empty);
    EXPECT_THROW(empty(), std::bad_function_call);

    unique_function<void(int)> fromNull = nullptr;
    EXPECT_THROW(fromNull(1), std::bad_function_call);

    std::function<void()> emptyStd;
    // An empty std::function is itself an object that could be wrapped; its emptiness has to carry
    // over, or the new holder would test as true.
    unique_function<void()> fromEmptyStd = emptyStd;
    EXPECT_FALSE(fromEmptyStd);
    EXPECT_THROW(fromEmptyStd(), std::bad_function_call);

    unique_function<void()> reset = [] {};
    reset = nullptr;
    EXPECT_THROW(reset(), std::bad_function_call);
}

TEST(UniqueFunction, CopyableHolderMayOnlyBeMoved) {
    auto owned = std::make_unique<int>(7);
    unique_function<int()> f = [p = std::move(owned)] { return *p; };
    // A copyable wrapper accepts it by move; copying the wrapper then throws.
    std::function<int()> holder = std::move(f);
    EXPECT_EQ(holder(), 7);
    // std::function demands a copy constructor at compile time, so the refusal to copy can only
    // show at run time.
    EXPECT_THROW({ std::function<int()> copy = holder; }, std::logic_error);
    std::function<int()> moved = std::move(holder);
    EXPECT_EQ(moved(), 7);
}

TEST(UniqueFunction, PassesArgumentsAndReferences) {
    unique_function<void(std::string&, std::unique_ptr<int>)> f = [](std::string& out, std::unique_ptr<int> v) {
        out = std::to_string(*v);
    };
    std::string out;
    // The unique_ptr goes by value and must be forwarded by move, while out must stay a reference.
    f(out, std::make_unique<int>(5));
    EXPECT_EQ(out, "5");
}
