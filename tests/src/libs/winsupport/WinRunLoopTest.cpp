/*
 * Drives a run loop through its real waits: events, mutexes, process handles, posted calls and
 * window messages, some of them coming from other threads or child processes. The child bodies at
 * the top run in processes of their own and report by exit code, which the tests read with
 * waitChild. A test registers handles with callbacks, makes them signalled, then steps the loop
 * with waitOnce or lets run go on until a quit message ends it. A loop belongs to the thread that
 * made it, so other threads reach it only through a poster or by signalling a handle it watches.
 */
#include "winsupport/WinRunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "platform/Synch.h"
#include "platform/Win32Error.h"

#include "support/TestSupport.h"

namespace bp = bw::platform;

// A second instance: finds the single-instance event existing, signals it and exits 0.
BM_TEST_CHILD(second_instance) {
    // The call gives a handle whether the event is new or was there before; only the last error
    // tells the two apart, so it must be read before another platform call can change it. The exit
    // codes 10, 11 and 12 tell the parent which step went wrong.
    bp::HANDLE e = bp::createEvent(nullptr, false, false, args.at(0).c_str());
    if (!e) return 10;
    if (bp::getLastError() != bp::ERROR_ALREADY_EXISTS) return 11;
    return bp::setEvent(e) ? 0 : 12;
}

// Ends with the exit code args[0].
BM_TEST_CHILD(exit_with) { return std::stoi(args.at(0)); }

// A poster of a loop whose thread ended, asked on a new thread that got the same id: bit 0 when it
// says "current" there, bit 1 when a call posted through it reaches that thread.
BM_TEST_CHILD(poster_of_a_reused_thread_id) {
    // The thread id can be chosen only inside a new pid namespace. Where that cannot be had, the
    // result is kNoPidNamespace, on which the calling test skips itself.
    return bw::test::runInNewPidNamespace([] {
        BW::Winsupport::RunLoopPoster poster;
        long ended = 0;
        std::thread([&] {
            BW::Winsupport::WinRunLoop loop;
            // The poster is copied out and outlives its loop, which is destroyed as this thread
            // ends.
            poster = loop.poster();
            ended = bp::currentThreadId();
        }).join();
        bool current = false, reached = false;
        // The id is free once the ended thread is gone entirely, soon after the join.
        const bool reused = bw::test::waitFor([&] {
            // A false result makes waitFor try again, so one failed attempt to get the old id does
            // no harm; each attempt starts a fresh thread.
            if (!bw::test::setNextPid(ended)) return false;
            bool same = false;
            std::thread([&] {
                // The poster is tried only on a thread that really got the old id; on another id
                // both answers would prove nothing.
                same = bp::currentThreadId() == ended;
                if (!same) return;
                bp::getCurrentThreadId();  // this thread has queues, as a loop's thread has
                current = poster.isCurrent();
                reached = poster.post([] {});
            }).join();
            return same;
        });
        if (!reused) return bw::test::kNoPidNamespace;
        // The two answers share one exit code: a poster that is current but reaches nothing gives
        // 1, one that does both gives 3, and the wanted result is 0.
        return (current ? 1 : 0) | (reached ? 2 : 0);
    });
}

namespace BW::Winsupport {
namespace {

// Gives the text of a std::runtime_error thrown by f, or an empty string when nothing is thrown.
// Other exception types pass through and fail the test.
template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Owns the events a test makes, while the loop gets plain handles that stay valid when the vector
// grows. Tests declare it after the loop, so the events are closed first at the end of the test,
// and the loop must not wait again after that. The default is an auto-reset event, which one
// successful wait resets.
struct Events {
    std::vector<bp::UniqueHandle> owned;
    HANDLE make(bool manual = false) {
        owned.emplace_back(bp::createEvent(nullptr, manual, false, nullptr));
        return owned.back().get();
    }
};

// The refused second loop must leave the slot pointing at the first one, and the destructor must
// empty it, or the loop made at the end would be refused as well.
TEST(WinRunLoop, OneLoopPerThreadReachedThroughTheCurrentSlot) {
    EXPECT_EQ(WinRunLoop::currentOrNull(), nullptr);
    EXPECT_EQ(errorOf([] { WinRunLoop::current(); }), "The current thread has no WinRunLoop object associated with it");
    {
        WinRunLoop loop;
        EXPECT_EQ(&WinRunLoop::current(), &loop);
        EXPECT_EQ(errorOf([] { WinRunLoop second; }), "A thread may only have one WinRunLoop object");
        EXPECT_EQ(&WinRunLoop::current(), &loop);
        std::thread([] { EXPECT_EQ(WinRunLoop::currentOrNull(), nullptr); }).join();
    }
    EXPECT_EQ(WinRunLoop::currentOrNull(), nullptr);
    WinRunLoop again;
    EXPECT_EQ(WinRunLoop::currentOrNull(), &again);
}

TEST(WinRunLoop, CallPostedFromAnotherThreadRunsInsideTheWait) {
    WinRunLoop loop;
    auto poster = loop.poster();
    std::atomic<long> ranOn{0};
    std::thread t([&] {
        // The call runs on the loop's thread, so the quit message lands in that thread's queue and
        // run returns its code, 7. Posted from the helper thread directly, it would go to the
        // wrong queue.
        EXPECT_TRUE(poster.post([&] {
            ranOn = static_cast<long>(bp::getCurrentThreadId());
            bp::postQuitMessage(7);
        }));
    });
    EXPECT_EQ(loop.run(), 7);  // no handles registered: the wait still takes calls and messages
    t.join();
    EXPECT_EQ(ranOn.load(), static_cast<long>(loop.ownerThread()));

    loop.makeMain();
    // The thread is joined before run starts, so the call already waits in the queue and must not
    // be lost.
    std::thread([] { EXPECT_TRUE(WinRunLoop::postToMain([] { bp::postQuitMessage(9); })); }).join();
    EXPECT_EQ(loop.run(), 9);

    DWORD ended = 0;
    // Takes the id of a loop whose thread is gone; posting to it, or through a poster that never
    // had a loop, must return false.
    std::thread([&] {
        WinRunLoop other;
        ended = other.ownerThread();
    }).join();
    EXPECT_FALSE(RunLoopPoster(ended).post([] {}));
    EXPECT_FALSE(RunLoopPoster().post([] {}));
}

TEST(WinRunLoop, APosterOfAnEndedThreadMissesANewThreadThatGotItsId) {
    // The check needs a process of its own, because it moves into another pid namespace and sets
    // the next thread id.
    const int code = bw::test::waitChild(bw::test::spawnChild("poster_of_a_reused_thread_id"));
    if (code == bw::test::kNoPidNamespace) GTEST_SKIP() << "thread ids cannot be made to come again here (not root)";
    EXPECT_EQ(code & 1, 0) << "the poster took the new thread for its own";
    EXPECT_EQ(code & 2, 0) << "a call posted through the poster reached the new thread";
    // Catches exit codes that mean neither answer: 8, for example, has bits 0 and 1 clear and
    // would pass both checks above.
    EXPECT_EQ(code & ~3, 0) << code;
}

TEST(WinRunLoop, LowestSignalledHandleWinsAndOnlyItIsConsumed) {
    WinRunLoop loop;
    Events ev;
    HANDLE a = ev.make(), b = ev.make();
    std::vector<std::pair<HANDLE, bool>> calls;
    auto record = [&](HANDLE h, bool abandoned) { calls.emplace_back(h, abandoned); };
    // The order of registration sets the priority: a comes before b. Below, b is signalled first,
    // so a can win only by its place.
    loop.addHandle(a, record);
    loop.addHandle(b, record);
    bp::setEvent(b);
    bp::setEvent(a);
    EXPECT_TRUE(loop.waitOnce());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, a);
    // This wait takes the signal of b, as it is an auto-reset event, so b has to be set again for
    // the next step.
    EXPECT_EQ(bp::waitForSingleObject(b, 0), bp::WAIT_OBJECT_0);  // still signalled for us to take
    bp::setEvent(b);
    EXPECT_TRUE(loop.waitOnce());
    EXPECT_EQ(calls.back().first, b);

    // A set from another thread wakes the loop.
    std::thread t([&] { bp::setEvent(a); });
    // It does not matter whether the set comes before or during the wait, since the event stays
    // signalled until a wait takes it.
    EXPECT_TRUE(loop.waitOnce());
    t.join();
    EXPECT_EQ(calls.back(), std::make_pair(a, false));

    EXPECT_EQ(errorOf([&] { loop.addHandle(a, record); }), "WinRunLoop is already monitoring the supplied handle");
    loop.removeHandle(reinterpret_cast<HANDLE>(0x12345));  // not registered: nothing happens
    loop.removeHandle(a);
    // Were a still registered it would win again, so a call for b proves the removal.
    bp::setEvent(a);
    bp::setEvent(b);
    EXPECT_TRUE(loop.waitOnce());
    EXPECT_EQ(calls.back().first, b);

    // A handle closed while still registered makes the wait itself fail.
    HANDLE closed = bp::createEvent(nullptr, false, true, nullptr);
    // The event was created signalled, so the false result comes from the closed handle and not
    // from a lack of signals.
    loop.addHandle(closed, record);
    bp::closeHandle(closed);
    auto before = calls.size();
    EXPECT_FALSE(loop.waitOnce());
    EXPECT_EQ(calls.size(), before);
}

TEST(WinRunLoop, NamedEventSignalledByAnotherProcessWakesTheLoop) {
    const std::string name = "Global\\BrindleManagerTestTrayEvt";
    bp::UniqueHandle event(bp::createEvent(nullptr, false, false, name.c_str()));
    ASSERT_TRUE(event);
    // Shows that the name was new. An event left by someone else could be signalled from outside
    // and spoil the count.
    ASSERT_EQ(bp::getLastError(), bp::ERROR_SUCCESS);
    // Reports each activation back to the starter thread. Two sets of an auto-reset event with no
    // wait between them count as one, so the second child may start only after the first signal
    // was handled.
    bp::UniqueHandle seen(bp::createEvent(nullptr, false, false, nullptr));
    WinRunLoop loop;
    int activations = 0;
    loop.addHandle(event.get(), [&](HANDLE, bool abandoned) {
        EXPECT_FALSE(abandoned);
        ++activations;
        bp::setEvent(seen.get());
    });
    std::thread starter([&, poster = loop.poster()] {
        // Each later start signals the running instance, which wakes once per start.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("second_instance", {name})), 0);
            EXPECT_EQ(bp::waitForSingleObject(seen.get(), 30000), bp::WAIT_OBJECT_0);
        }
        // Posted after both activations were seen, so run cannot end early; the quit message has
        // to be queued on the loop's own thread.
        poster.post([] { bp::postQuitMessage(0); });
    });
    EXPECT_EQ(loop.run(), 0);
    starter.join();
    EXPECT_EQ(activations, 2);
}

TEST(WinRunLoop, AtMostSixtyThreeHandles) {
    WinRunLoop loop;
    Events ev;
    for (int i = 0; i < 63; ++i) loop.addHandle(ev.make(), [](HANDLE, bool) {});
    HANDLE extra = ev.make();
    EXPECT_EQ(errorOf([&] { loop.addHandle(extra, [](HANDLE, bool) {}); }),
              "WinRunLoop exceeded the limit on waitable handles");
    // The last of the 63 is still served.
    bool called = false;
    HANDLE last = ev.owned[62].get();
    // Removing one entry brings the count from 63 to 62, so the handle can be added again with a
    // callback that records the call.
    loop.removeHandle(last);
    loop.addHandle(last, [&](HANDLE, bool) { called = true; });
    bp::setEvent(last);
    EXPECT_TRUE(loop.waitOnce());
    EXPECT_TRUE(called);
}

TEST(WinRunLoop, CallbacksMayChangeTheEntriesAndSeeAbandonedMutexes) {
    WinRunLoop loop;
    Events ev;
    // Signalled below before it is registered; the signal is kept until the loop first waits on
    // it.
    HANDLE first = ev.make(), later = ev.make();
    int laterCalls = 0;
    // The entry is erased while its callable is still running, and the captured references are
    // used after that, so the loop must keep the callable alive until it returns.
    loop.addHandle(first, [&](HANDLE h, bool) {
        // Removes itself (its callable must survive) and registers another handle.
        WinRunLoop::current().removeHandle(h);
        WinRunLoop::current().addHandle(later, [&](HANDLE, bool) { ++laterCalls; });
    });
    bp::setEvent(first);
    bp::setEvent(later);
    EXPECT_TRUE(loop.waitOnce());
    // One waitOnce serves one handle, so the newly added entry has its turn in the next call.
    EXPECT_EQ(laterCalls, 0);
    EXPECT_TRUE(loop.waitOnce());
    EXPECT_EQ(laterCalls, 1);

    bp::UniqueHandle m(bp::createMutex(nullptr, false, nullptr));
    // The thread takes the mutex and ends without releasing it, which leaves it abandoned. The
    // next wait still gets ownership, but is told of the abandonment.
    std::thread([&] { EXPECT_EQ(bp::waitForSingleObject(m.get(), 0), bp::WAIT_OBJECT_0); }).join();
    bool abandonedSeen = false;
    loop.addHandle(m.get(), [&](HANDLE, bool abandoned) {
        abandonedSeen = abandoned;
        // The wait made the loop's thread the owner, so this thread must release it. A free mutex
        // counts as signalled, so its entry has to go too, or it would be served again by later
        // waits.
        bp::releaseMutex(m.get());
        WinRunLoop::current().removeHandle(m.get());
    });
    EXPECT_TRUE(loop.waitOnce());
    EXPECT_TRUE(abandonedSeen);

    // A throwing callback leaves the loop usable; an entry without a callback throws bad_function_call.
    HANDLE thrower = ev.make();
    loop.addHandle(thrower, [](HANDLE, bool) { throw std::logic_error("boom"); });
    bp::setEvent(thrower);
    EXPECT_THROW(loop.waitOnce(), std::logic_error);
    loop.removeHandle(thrower);
    HANDLE empty = ev.make();
    loop.addHandle(empty, {});
    bp::setEvent(empty);
    EXPECT_THROW(loop.waitOnce(), std::bad_function_call);
}

TEST(WinRunLoop, MessageFilterResults) {
    WinRunLoop loop;
    std::vector<bp::UINT> dispatched;
    bp::HWND w = bp::createWindow([&](bp::HWND, bp::UINT m, bp::WPARAM, bp::LPARAM) -> bp::LRESULT {
        dispatched.push_back(m);
        return 0;
    });
    // Both filter results end the loop and make run return the message's wParam, here 42. With 3
    // the message is dropped, with 2 it is still dispatched first.
    struct Case {
        unsigned filterResult;
        bool dispatchedIt;
    } cases[] = {{3, false}, {2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filterResult);
        dispatched.clear();
        // Holds a reference to the current case, so it is set anew in each round and replaced
        // after the loop.
        loop.messageFilter = [&](MSG* m) -> unsigned {
            if (m->message == bp::WM_USER + 5) return c.filterResult;
            return m->message == bp::WM_USER + 1 ? 1u : 0u;  // handled: not dispatched, loop goes on
        };
        bp::postMessage(w, bp::WM_USER + 1, 0, 0);
        bp::postMessage(w, bp::WM_USER + 2, 0, 0);
        bp::postMessage(w, bp::WM_USER + 5, 42, 0);
        EXPECT_EQ(loop.run(), 42);
        // The first message is swallowed by result 1 and the second passes with 0, so the window
        // sees WM_USER + 2, followed by WM_USER + 5 only in the case with result 2.
        std::vector<bp::UINT> expected{bp::WM_USER + 2};
        if (c.dispatchedIt) expected.push_back(bp::WM_USER + 5);
        EXPECT_EQ(dispatched, expected);
    }
    // WM_QUIT passes the filter and dispatch like any other message, then ends the loop.
    std::vector<bp::UINT> filtered;
    loop.messageFilter = [&](MSG* m) -> unsigned {
        filtered.push_back(m->message);
        return 0;
    };
    bp::postQuitMessage(5);
    EXPECT_EQ(loop.run(), 5);
    EXPECT_EQ(filtered, std::vector<bp::UINT>{bp::WM_QUIT});
    bp::destroyWindow(w);
}

TEST(WinRunLoop, AnEndedChildProcessCallsBackOnceAndItsExitCodeIsRead) {
    // As the user-interface program is watched: its process handle on the loop, removed by the
    // callback, which reads the exit code.
    WinRunLoop loop;
    // The child is collected only at the very end, so its pid cannot pass to another process
    // before the handle is opened, even if it exits at once.
    auto child = bw::test::spawnChild("exit_with", {"7"});
    bp::UniqueHandle process(bp::openProcess(child.pid));
    ASSERT_TRUE(process);
    int calls = 0;
    bp::DWORD code = 0;
    loop.addHandle(process.get(), [&](HANDLE h, bool) {
        ++calls;
        // A process handle stays signalled once the process has ended, so without the removal a
        // later wait would call back again. Removing only stops the watching: the handle remains
        // open and can still give the exit code.
        loop.removeHandle(h);
        EXPECT_TRUE(bp::getExitCodeProcess(h, &code));
        bp::postQuitMessage(0);
    });
    EXPECT_EQ(errorOf([&] { loop.addHandle(process.get(), [](HANDLE, bool) {}); }),
              "WinRunLoop is already monitoring the supplied handle");
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(bw::test::waitChild(child), 7);
}

}  // namespace
}  // namespace BW::Winsupport
