/*
 * Checks how operations are queued, run and reported. queueOperation gives a handle with an id and
 * a future at once; the host's worker later runs the body, which reports progress through an
 * emitter to the listener, and the body's result or exception ends in the future. Most tests hold
 * the worker while they look at the state before the run, then release it and wait on the future.
 * The guard tests check the list of running operations and that guarded bodies exclude each other;
 * the last test uses an emitter without a queue.
 */
#include <gtest/gtest.h>

#include <boost/thread/future.hpp>

#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "StoreTestFixture.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/store/AsyncId.h"
#include "bmcore/zep/store/Operation.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/Requests.h"
#include "common/UniqueFunction.h"
#include "support/LogCapture.h"

namespace zep = bw::bm::zep;

namespace {

// An upper bound that keeps a stuck operation from hanging the wait; a passing test goes on as
// soon as the future is ready. It is a Boost duration because the operation futures are Boost's.
constexpr auto patience = boost::chrono::seconds(30);

// Events a listener took, with the thread it took them on.
struct Recorder {
    // Listeners run on the worker while the test may read from its own thread, so both vectors
    // change under this lock.
    std::mutex mutex;
    std::vector<zep::Event<zep::Progress>> events;
    std::vector<std::thread::id> threads;

    // The listener holds a pointer to this recorder, so the recorder must live until the last
    // event was emitted. `result` is the answer the listener gives to each event.
    zep::Listener listener(bool result = true) {
        return [this, result](zep::Event<zep::Progress> event) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
            threads.push_back(std::this_thread::get_id());
            return result;
        };
    }
};

template <class T>
T getWithin(boost::future<T>& future) {
    // get() empties the future and rethrows a stored exception, so this works once per future and
    // a failed operation fails the calling test.
    EXPECT_EQ(future.wait_for(patience), boost::future_status::ready);
    return future.get();
}

zep::Make makeRequest(const std::string& packageId) {
    zep::Make request;
    request.package_id = packageId;
    request.paths = {{"${appdata}/a.txt", {"/src/a.txt"}}};
    return request;
}

TEST(OperationQueue, HandleComesBeforeTheUnitRunsAndItsIdNamesEveryEvent) {
    bw::test::HostedStore hosted;
    Recorder recorder;
    std::thread::id bodyThread;
    // Held before queueing, so that the checks on the handle cannot race with the body.
    hosted.host().hold();

    // The listener's false answer does not stop the operation.
    auto handle =
        hosted.store().queueOperation(makeRequest("pkg-1"), recorder.listener(false),
                                      [&](zep::PackageStore& store, const zep::Emitter& emitter, zep::Make&& request) {
                                          EXPECT_EQ(&store, &hosted.store());
                                          bodyThread = std::this_thread::get_id();
                                          emitter.emit({"Collecting", 0, 2});
                                          emitter.emit({"Uploading", 1, 2});
                                          emitter.emit({"Done", 2, 2});
                                          // Returns a part of the request, which shows that the
                                          // request reached the body whole. The return type also
                                          // sets the type of the future.
                                          return request.paths.begin()->first;
                                      });

    EXPECT_EQ(handle.async_id.size(), 32u);
    // The last 7 of the 32 characters are the CRC-32 of the package id in base 36. Seven digits
    // are needed: 36^6 is 2176782336, less than the largest 32-bit value 4294967295, while 36^7 is
    // above it.
    EXPECT_EQ(handle.async_id.substr(25), zep::toBase36(zep::crc32("pkg-1"), 7));
    EXPECT_TRUE(hosted.host().waitQueued(1));
    EXPECT_FALSE(handle.future.is_ready());
    // Read without the lock, which is fine while the worker is held and no listener can run.
    EXPECT_TRUE(recorder.events.empty());

    hosted.host().release();
    EXPECT_EQ(getWithin(handle.future), "${appdata}/a.txt");
    EXPECT_EQ(bodyThread, hosted.host().workerId());

    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.events.size(), 3u);
    const std::vector<zep::Progress> expected{{"Collecting", 0, 2}, {"Uploading", 1, 2}, {"Done", 2, 2}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& event = recorder.events[i];
        EXPECT_EQ(event.value, expected[i]);
        // Stops the test on a null source, since the next lines dereference it.
        ASSERT_TRUE(event.source);
        EXPECT_EQ(event.source->async_id, handle.async_id);
        EXPECT_EQ(event.source->trigger, "Make");
        EXPECT_EQ(event.source->resource_package_id, "pkg-1");
        EXPECT_FALSE(event.source->instance_id);
        // Compares the pointers, not the content: all events of an operation share a single source
        // object.
        EXPECT_EQ(event.source, recorder.events[0].source);  // one shared source
        EXPECT_EQ(recorder.threads[i], hosted.host().workerId());
    }
}

TEST(OperationQueue, FailuresReachTheFutureWithTheirType) {
    struct Case {
        const char* name;
        std::function<void(const zep::Emitter&)> body;
        zep::Listener listener;
        // Each check takes the exception out with get(), which a future allows once, so the loop
        // below looks only at has_exception() beforehand.
        std::function<void(boost::future<int>&)> check;
    };
    const std::vector<Case> cases{
        {"body throws a package exception",
         [](const zep::Emitter&) { throw zep::PackageException("Install instance doesnt exist.", 42); },
         [](zep::Event<zep::Progress>) { return true; },
         [](boost::future<int>& f) {
             try {
                 f.get();
                 ADD_FAILURE() << "no exception";
             } catch (const zep::PackageException& e) {
                 // Catching the derived type shows that the exception was not flattened on its way
                 // through the future; the number 42 given to it comes back as its JSON "id".
                 EXPECT_STREQ(e.what(), "Install instance doesnt exist.");
                 EXPECT_EQ(e.additionalJSON(), (nlohmann::json{{"id", 42}}));
             }
         }},
        {"listener throws",
         [](const zep::Emitter& emitter) {
             // The listener's exception passes through emit into the body, which does not catch
             // it, and so ends in the future. A listener that merely answers false has no such
             // effect.
             emitter.emit({"step", 1, 1});
         },
         [](zep::Event<zep::Progress>) -> bool { throw std::runtime_error("page gone"); },
         [](boost::future<int>& f) { EXPECT_EQ(bw::test::failureOf([&] { f.get(); }), "page gone"); }},
        {"empty listener",
         [](const zep::Emitter& emitter) {
             emitter.emit({"step", 1, 1});
         },
         zep::Listener{}, [](boost::future<int>& f) { EXPECT_THROW(f.get(), std::bad_function_call); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bw::test::HostedStore hosted;
        // The table is const, so the listener is copied before it can be moved into the queue.
        auto listener = c.listener;
        auto handle = hosted.store().queueOperation(makeRequest("pkg"), std::move(listener),
                                                    [&c](zep::PackageStore&, const zep::Emitter& emitter, zep::Make&&) {
                                                        c.body(emitter);
                                                        return 1;
                                                    });
        // Must be ready before the check, whose get() would otherwise block without a limit.
        ASSERT_EQ(handle.future.wait_for(patience), boost::future_status::ready);
        ASSERT_TRUE(handle.future.has_exception());
        c.check(handle.future);
    }
}

TEST(OperationQueue, DroppedUnitLeavesBrokenPromise) {
    bw::test::HostedStore hosted;
    Recorder recorder;
    bool ran = false;
    hosted.host().hold();
    auto handle = hosted.store().queueOperation(makeRequest("pkg"), recorder.listener(),
                                                [&](zep::PackageStore&, const zep::Emitter& emitter, zep::Make&&) {
                                                    ran = true;
                                                    emitter.emit({"never", 0, 0});
                                                });
    ASSERT_TRUE(hosted.host().waitQueued(1));
    // Dropping the unit destroys the promise inside it, so the future is ready at once with
    // broken_promise and no waiter hangs on work that will not come.
    EXPECT_EQ(hosted.host().dropQueued(), 1u);
    ASSERT_TRUE(handle.future.is_ready());
    EXPECT_THROW(handle.future.get(), boost::broken_promise);
    hosted.host().release();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(recorder.events.empty());
}

TEST(OperationQueue, OperationsRunInQueueOrderAndContinuationsFollow) {
    bw::test::HostedStore hosted;
    std::vector<int> order;  // written on the worker only
    // Keeps the first body from starting until all five operations are queued and have their
    // continuations.
    hosted.host().hold();
    std::vector<boost::future<int>> continued;
    for (int i = 0; i < 5; ++i) {
        auto handle = hosted.store().queueOperation(makeRequest("pkg"), zep::Listener{},
                                                    [&order, i](zep::PackageStore&, const zep::Emitter&, zep::Make&&) {
                                                        order.push_back(i);
                                                        return i;
                                                    });
        // then() consumes the handle's future, so the continuation's future is kept instead.
        // Operation 3, for example, returns 3 and its continuation gives 30.
        continued.push_back(handle.future.then([](boost::future<int> f) { return f.get() * 10; }));
    }
    hosted.host().release();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(getWithin(continued[i]), i * 10);
    // Waits for the worker to finish before the vector it wrote is read here.
    ASSERT_TRUE(hosted.host().waitIdle());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(OperationQueue, WithoutAQueueNothingIsQueued) {
    const auto base = bw::test::makeTempDir("noqueue");
    bw::bm::Configuration configuration;
    configuration.putPath("zep.root_dir", base / "root");
    configuration.putPath("zep.temp_dir", base / "temp");
    zep::PackageStore store(configuration, zep::ApplicationHost{});
    bool ran = false;
    // A host built without a queue function makes the call itself throw on this thread, so there
    // is no handle whose future could carry the error.
    EXPECT_THROW(store.queueOperation(makeRequest("pkg"), zep::Listener{},
                                      [&](zep::PackageStore&, const zep::Emitter&, zep::Make&&) { ran = true; }),
                 std::bad_function_call);
    EXPECT_FALSE(ran);
}

TEST(OperationQueue, AUnitRunsItsBodyOnce) {
    // The host's queue function only stores the units, so the test plays the worker and decides
    // when, and how often, each one runs.
    std::vector<bw::bm::functional::unique_function<void()>> units;
    zep::ApplicationHost host(
        {}, {}, [&](bw::bm::functional::unique_function<void()> unit) { units.push_back(std::move(unit)); });
    int calls = 0;
    auto future = host.pushTask([&] { return ++calls; });
    ASSERT_EQ(units.size(), 1u);
    EXPECT_FALSE(future.is_ready());
    units[0]();
    EXPECT_EQ(future.get(), 1);
    // A second run is refused before the body is entered, so the counter stays at 1 and the result
    // already taken is not replaced.
    EXPECT_THROW(units[0](), boost::task_already_started);
    EXPECT_EQ(calls, 1);

    // A body owning what cannot be copied.
    auto owned = std::make_unique<int>(7);
    // The lambda owns a unique_ptr and can only be moved, so the whole path into the queue must do
    // without copies; std::function could not hold it.
    auto moved = host.pushTask([p = std::move(owned)] { return *p; });
    units[1]();
    EXPECT_EQ(moved.get(), 7);
}

// A guarded body that waits on the test: the test sees it listed while it waits.
TEST(OperationGuard, RunningOperationIsListedAtOnceAndNotAfterItEnds) {
    bw::test::LogCapture log;
    bw::test::HostedStore hosted;
    // The two promises form a handshake: `entered` tells the test that the body is inside its
    // guard, and `proceed` lets the body leave it.
    std::promise<void> entered;
    std::promise<void> proceed;
    auto proceedSignal = proceed.get_future().share();
    std::vector<zep::EventSource> seenInside;
    std::vector<zep::EventSource> seenByListener;

    zep::Install request;
    request.package_id = "pkg-g";
    request.package_revision_id = "rev";
    auto handle = hosted.store().queueOperation(
        std::move(request),
        [&](zep::Event<zep::Progress>) {
            seenByListener = hosted.store().currentOperations();  // must not wait on the body
            return true;
        },
        [&](zep::PackageStore& store, const zep::Emitter& emitter, zep::Install&&) {
            // The operation is listed from here until the guard is destroyed. The list can be read
            // meanwhile, by this body, by the listener and by the test's thread.
            zep::OperationGuard guard(store, emitter.source());
            seenInside = store.currentOperations();
            emitter.emit({"waiting", 0, 1});
            // Set only after both snapshots were taken, so the test may read them once this future
            // is ready.
            entered.set_value();
            proceedSignal.wait();
            return 5;
        });

    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto listed = hosted.store().currentOperations();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].async_id, handle.async_id);
    EXPECT_EQ(listed[0].trigger, "Install");
    EXPECT_EQ(listed[0].resource_package_id, "pkg-g");
    EXPECT_EQ(seenInside, listed);
    EXPECT_EQ(seenByListener, listed);

    proceed.set_value();
    EXPECT_EQ(getWithin(handle.future), 5);
    // The guard is a local of the body and ends before the result reaches the future, so whoever
    // has the result finds the operation gone from the list.
    EXPECT_TRUE(hosted.store().currentOperations().empty());
    EXPECT_TRUE(log.contains("trace [zep] Starting operation: " + handle.async_id + " - Install"));
    EXPECT_TRUE(log.contains("trace [zep] Ending operation: " + handle.async_id));
    EXPECT_FALSE(log.contains("Unable to remove non-existing operation."));
}

TEST(OperationGuard, ThrowingBodyLeavesTheListAsItWasAndFreesTheLock) {
    bw::test::HostedStore hosted;
    auto& store = hosted.store();
    // An operation of another thread is running throughout.
    auto outside = std::make_shared<zep::EventSource>("A:outside", "Remove");
    // Kept in an optional so that the test can end the guard in the middle of its scope with
    // reset().
    std::optional<zep::OperationGuard> outsideGuard(std::in_place, store, outside);
    ASSERT_EQ(store.currentOperations(), std::vector<zep::EventSource>{*outside});

    std::vector<zep::EventSource> seenInside;
    zep::Remove request;
    request.instance_id = 9;
    auto failing = store.queueOperation(std::move(request), zep::Listener{},
                                        [&](zep::PackageStore& s, const zep::Emitter& emitter, zep::Remove&&) {
                                            zep::OperationGuard guard(s, emitter.source());
                                            seenInside = s.currentOperations();
                                            throw std::runtime_error("Host app must not be running.");
                                        });
    // The body waits for the outside guard; the list still holds that one alone.
    EXPECT_FALSE(failing.future.is_ready());
    EXPECT_EQ(store.currentOperations(), std::vector<zep::EventSource>{*outside});
    // Frees the lock the queued body is waiting for; only now can it enter its guard, list itself
    // and throw.
    outsideGuard.reset();

    ASSERT_EQ(failing.future.wait_for(patience), boost::future_status::ready);
    EXPECT_EQ(bw::test::failureOf([&] { failing.future.get(); }), "Host app must not be running.");
    ASSERT_EQ(seenInside.size(), 1u);  // the outside one had ended before the body's guard began
    EXPECT_EQ(seenInside[0].async_id, failing.async_id);
    // For a Remove the source takes the instance id from the request, where a Make leaves it
    // unset.
    EXPECT_EQ(seenInside[0].instance_id, 9);
    EXPECT_TRUE(store.currentOperations().empty());

    // The lock was released: the next guarded operation runs.
    auto next = store.queueOperation(zep::Remove{}, zep::Listener{},
                                     [](zep::PackageStore& s, const zep::Emitter& emitter, zep::Remove&&) {
                                         zep::OperationGuard guard(s, emitter.source());
                                         return s.currentOperations().size();
                                     });
    EXPECT_EQ(getWithin(next.future), 1u);
    EXPECT_TRUE(store.currentOperations().empty());
}

TEST(Emitter, EmitsACopyOnTheCallingThreadAndFailsWhenEmpty) {
    auto source = std::make_shared<zep::EventSource>("A:x", "Fetch");
    Recorder recorder;
    const zep::Emitter emitter(source, recorder.listener());
    const zep::Emitter copy = emitter;  // copies share the source
    // The total is 2^53 + 1, which a double cannot hold: a detour through one would turn it into
    // 9007199254740992 and fail the comparison below. The step number of -1 must come through
    // unchanged too.
    zep::Progress progress{"s", -1, 9007199254740993};
    copy.emit(progress);
    // Changed after the emit: the recorded event still says "s", so it holds a copy of its own.
    progress.step = "changed";
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].source, source);
    EXPECT_EQ(recorder.events[0].value, (zep::Progress{"s", -1, 9007199254740993}));
    // No queue is involved: emit calls the listener directly, and the event is there when it
    // returns.
    EXPECT_EQ(recorder.threads[0], std::this_thread::get_id());

    const zep::Emitter silent(source, zep::Listener{});
    // An emitter without a listener throws on emit and does not drop the event quietly.
    EXPECT_THROW(silent.emit(progress), std::bad_function_call);
}

}  // namespace
