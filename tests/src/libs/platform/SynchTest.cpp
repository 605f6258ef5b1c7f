#include "platform/Synch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "platform/MessageQueue.h"
#include "platform/MutexOwner.h"
#include "platform/Process.h"
#include "platform/RuntimeDir.h"
#include "platform/ThreadQueues.h"
#include "platform/Win32Error.h"
#include "support/TestSupport.h"
#include "support/ThrowAwayUser.h"

namespace bp = bw::platform;
using namespace std::chrono_literals;

namespace {

std::string childArg(const std::vector<std::string>& args, std::size_t i) { return i < args.size() ? args[i] : ""; }

}  // namespace

// Takes the mutex named by args[0], tells the parent through the event args[1], waits for the
// event args[2] when one is named, then ends without releasing it.
BM_TEST_CHILD(hold_mutex_and_exit) {
    bp::HANDLE m = bp::openMutex(bp::MUTEX_ALL_ACCESS, false, childArg(args, 0).c_str());
    if (!m) return 10;
    if (bp::waitForSingleObject(m, 30000) != bp::WAIT_OBJECT_0) return 11;
    bp::HANDLE ready = bp::openEvent(bp::EVENT_ALL_ACCESS, false, childArg(args, 1).c_str());
    if (!ready || !bp::setEvent(ready)) return 12;
    if (args.size() > 2) {
        bp::HANDLE go = bp::openEvent(bp::EVENT_ALL_ACCESS, false, childArg(args, 2).c_str());
        if (!go || bp::waitForSingleObject(go, 30000) != bp::WAIT_OBJECT_0) return 13;
    }
    return 0;  // the mutex is still owned
}

// Tries to take the mutex args[0] at once; exits 0 when it got it (and released it), 1 when it
// timed out.
BM_TEST_CHILD(try_mutex) {
    bp::HANDLE m = bp::openMutex(bp::MUTEX_ALL_ACCESS, false, childArg(args, 0).c_str());
    if (!m) return 10;
    bp::DWORD r = bp::waitForSingleObject(m, 0);
    if (r == bp::WAIT_TIMEOUT) return 1;
    if (r != bp::WAIT_OBJECT_0) return 20;
    return bp::releaseMutex(m) ? 0 : 21;
}

// Creates the event args[0] and reports whether it already existed (exit 2) or was new (exit 0);
// with args[1] == "set" it signals it.
BM_TEST_CHILD(create_event) {
    bp::HANDLE e = bp::createEvent(nullptr, false, false, childArg(args, 0).c_str());
    if (!e) return 10;
    bool existed = bp::getLastError() == bp::ERROR_ALREADY_EXISTS;
    if (childArg(args, 1) == "set" && !bp::setEvent(e)) return 11;
    return existed ? 2 : 0;
}

// As the throw-away user args[0] (folders in args[1]): makes its own event and mutex under the
// names args[2] and args[3] (exit 10 + the last error of a failure; 2 when the event existed),
// tries to reach the object files args[4...] of another user (exit 3 when one opens), then holds
// the mutex and the lock of its own object folder, says "holding" and waits for the event.
BM_TEST_CHILD(user_objects_apart) {
    if (!bw::test::ThrowAwayUser::become(childArg(args, 0), childArg(args, 1))) return 100;
    bp::HANDLE e = bp::createEvent(nullptr, false, false, childArg(args, 2).c_str());
    if (!e) return 10 + static_cast<int>(bp::getLastError());
    if (bp::getLastError() == bp::ERROR_ALREADY_EXISTS) return 2;
    bp::HANDLE m = bp::createMutex(nullptr, true, childArg(args, 3).c_str());
    if (!m) return 10 + static_cast<int>(bp::getLastError());
    for (std::size_t i = 4; i < args.size(); ++i) {
        const int fd = ::open(args[i].c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EACCES) return 3;
    }
    const int lock =
        ::open((bp::userObjectDir(::geteuid(), ::getegid(), false) / ".objects.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return 4;
    std::cout << "holding" << std::endl;
    return bp::waitForSingleObject(e, 30000) == bp::WAIT_OBJECT_0 ? 0 : 5;
}

// As the throw-away user args[0] (folders in args[1]): the last error of making the event args[2].
BM_TEST_CHILD(user_object_without_folder) {
    if (!bw::test::ThrowAwayUser::become(childArg(args, 0), childArg(args, 1))) return 100;
    if (bp::createEvent(nullptr, false, false, childArg(args, 2).c_str())) return 0;
    return static_cast<int>(bp::getLastError());
}

namespace bw::platform {
namespace {

struct Handles {
    std::vector<UniqueHandle> owned;
    HANDLE add(HANDLE h) {
        EXPECT_NE(h, nullptr) << "last error " << getLastError();
        owned.emplace_back(h);
        return h;
    }
};

TEST(Synch, LowestSignalledIndexWinsAndOnlyTheChosenAutoEventIsConsumed) {
    Handles hs;
    HANDLE e[3] = {hs.add(createEvent(nullptr, false, false, nullptr)),
                   hs.add(createEvent(nullptr, false, false, nullptr)),
                   hs.add(createEvent(nullptr, true, false, nullptr))};
    EXPECT_EQ(waitForMultipleObjects(3, e, false, 0), WAIT_TIMEOUT);
    setEvent(e[2]);
    setEvent(e[1]);
    setEvent(e[1]);  // two sets, one release
    EXPECT_EQ(waitForMultipleObjects(3, e, false, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(waitForMultipleObjects(3, e, false, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(waitForMultipleObjects(3, e, false, 0), WAIT_OBJECT_0 + 2);  // manual: stays set
    setEvent(e[0]);
    setEvent(e[1]);
    EXPECT_EQ(waitForMultipleObjects(3, e, false, 0), WAIT_OBJECT_0);
    EXPECT_EQ(waitForSingleObject(e[1], 0), WAIT_OBJECT_0);  // not consumed by the earlier wait
    resetEvent(e[2]);
    EXPECT_EQ(waitForMultipleObjects(3, e, false, 0), WAIT_TIMEOUT);

    // A set from another thread wakes a blocked waiter.
    std::thread t([&] { setEvent(e[1]); });
    EXPECT_EQ(waitForMultipleObjects(3, e, false, 30000), WAIT_OBJECT_0 + 1);
    t.join();

    EXPECT_EQ(waitForMultipleObjects(3, e, true, 0), WAIT_FAILED);
    EXPECT_EQ(getLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(waitForMultipleObjects(0, e, false, INFINITE), WAIT_FAILED);
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
    HANDLE bogus = reinterpret_cast<HANDLE>(0x7777770);
    EXPECT_EQ(waitForSingleObject(bogus, 0), WAIT_FAILED);
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(closeHandle(bogus));
}

TEST(Synch, AsynchronousCallsRunOnlyInAlertableWaits) {
    DWORD self = getCurrentThreadId();
    Handles hs;
    HANDLE never = hs.add(createEvent(nullptr, true, false, nullptr));
    std::atomic<int> ran{0};
    std::thread([&] {
        ASSERT_TRUE(queueUserApc([&] { ran = 1; }, self));
        ASSERT_TRUE(queueUserApc([&] { ran = ran * 10 + 2; }, self));
    }).join();
    EXPECT_EQ(waitForSingleObject(never, 0), WAIT_TIMEOUT);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(waitForSingleObjectEx(never, INFINITE, true), WAIT_IO_COMPLETION);
    EXPECT_EQ(ran.load(), 12);  // both, in order

    // Queued while blocked: the wait wakes, runs it and returns.
    std::thread t([&] { queueUserApc([&] { ran = 3; }, self); });
    EXPECT_EQ(sleepEx(INFINITE, true), WAIT_IO_COMPLETION);
    t.join();
    EXPECT_EQ(ran.load(), 3);

    std::thread ended([] { getCurrentThreadId(); });
    ended.join();
    EXPECT_FALSE(queueUserApc([] {}, 0x7ffffff0));
    EXPECT_EQ(getLastError(), ERROR_INVALID_THREAD_ID);
}

// A post writes the thread's wake-up counter and then its waiter may take the work before the
// poster's own bookkeeping catches up. The next wait must still consume that wake-up and block,
// not find the counter set at every poll and spin until someone drains it.
TEST(Synch, AWakeUpWhoseWorkIsGoneIsConsumedByTheNextWait) {
    Handles hs;
    HANDLE never = hs.add(createEvent(nullptr, true, false, nullptr));
    struct Case {
        const char* what;
        std::function<DWORD()> wait;
        DWORD expected;
    } cases[] = {
        {"alertable sleep", [] { return sleepEx(20, true); }, 0},
        {"queue and an event", [&] { return msgWaitForMultipleObjectsEx(1, &never, 20, QS_ALLINPUT, MWMO_ALERTABLE); },
         WAIT_TIMEOUT},
    };
    auto& queues = detail::ThreadQueues::current();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(queues.wakeFd(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
        EXPECT_EQ(c.wait(), c.expected);
        pollfd p{queues.wakeFd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "the wait left its wake-up counter set";
    }
}

TEST(Synch, MutexIsRecursiveAndOwnedByItsThread) {
    Handles hs;
    HANDLE m = hs.add(createMutex(nullptr, true, nullptr));
    EXPECT_EQ(waitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion
    DWORD other = 0;
    std::thread([&] {
        other = waitForSingleObject(m, 20);
        EXPECT_FALSE(releaseMutex(m));
        EXPECT_EQ(getLastError(), ERROR_NOT_OWNER);
    }).join();
    EXPECT_EQ(other, WAIT_TIMEOUT);
    EXPECT_TRUE(releaseMutex(m));
    EXPECT_TRUE(releaseMutex(m));
    EXPECT_FALSE(releaseMutex(m));

    // A thread that ends while owning it abandons it, also in a wait on several objects.
    std::thread([&] { EXPECT_EQ(waitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    HANDLE ev = hs.add(createEvent(nullptr, true, false, nullptr));
    HANDLE both[2] = {ev, m};
    EXPECT_EQ(waitForMultipleObjects(2, both, false, 30000), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(releaseMutex(m));
    EXPECT_EQ(waitForMultipleObjects(2, both, false, 0), WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(releaseMutex(m));

    // Closing the only handle of a mutex this thread owns leaves later robust mutexes working.
    HANDLE named = createMutex(nullptr, true, "Local\\closed-while-owned");
    ASSERT_NE(named, nullptr);
    EXPECT_TRUE(closeHandle(named));
    UniqueHandle next(createMutex(nullptr, false, nullptr));
    EXPECT_EQ(waitForSingleObject(next.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(releaseMutex(next.get()));
}

TEST(Synch, NamedMutexHeldByAnEndedProcessIsAbandonedToTheNextWaiter) {
    const std::string name = "Global\\com.example.test.servicemutex";
    const std::string readyName = "Local\\ready";
    Handles hs;
    HANDLE m = hs.add(createMutex(nullptr, false, name.c_str()));
    EXPECT_EQ(getLastError(), ERROR_SUCCESS);
    HANDLE ready = hs.add(createEvent(nullptr, true, false, readyName.c_str()));
    HANDLE cancel = hs.add(createEvent(nullptr, true, false, nullptr));

    auto child = bw::test::spawnChild("hold_mutex_and_exit", {name, readyName});
    ASSERT_EQ(waitForSingleObject(ready, 30000), WAIT_OBJECT_0);
    // The watchdog's wait: the service mutex or the cancel event.
    HANDLE watch[2] = {m, cancel};
    EXPECT_EQ(waitForMultipleObjects(2, watch, false, 30000), WAIT_ABANDONED_0);
    EXPECT_EQ(bw::test::waitChild(child), 0);

    // This process owns it now: another process cannot take it ...
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("try_mutex", {name})), 1);
    EXPECT_TRUE(releaseMutex(m));
    // ... until it is released, and then it is no longer abandoned.
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("try_mutex", {name})), 0);
    EXPECT_EQ(waitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(releaseMutex(m));
}

// The process that dies holding the mutex had the last handle, or the last other one is closed
// after the death by a process that did not wait for it: the next holder is still told.
TEST(Synch, AMutexWhoseHolderDiedIsToldAbandonedAlsoAfterItsLastHandleClosed) {
    for (const bool closedBeforeTheDeath : {true, false}) {
        SCOPED_TRACE(closedBeforeTheDeath ? "the dead holder had the last handle"
                                          : "the last one closed after the death");
        const std::string name =
            std::string("Global\\com.example.test.lasthandle") + (closedBeforeTheDeath ? "1" : "2");
        Handles hs;
        HANDLE ready = hs.add(createEvent(nullptr, true, false, "Local\\held"));
        HANDLE go = hs.add(createEvent(nullptr, true, false, "Local\\go"));
        UniqueHandle m(createMutex(nullptr, false, name.c_str()));
        ASSERT_TRUE(m);
        auto child = bw::test::spawnChild("hold_mutex_and_exit", {name, "Local\\held", "Local\\go"});
        ASSERT_EQ(waitForSingleObject(ready, 30000), WAIT_OBJECT_0);
        if (closedBeforeTheDeath) m.reset();
        ASSERT_TRUE(setEvent(go));
        ASSERT_EQ(bw::test::waitChild(child), 0);
        m.reset();  // after the death, not having waited since

        UniqueHandle next(createMutex(nullptr, true, name.c_str()));
        ASSERT_TRUE(next);
        EXPECT_EQ(getLastError(), ERROR_ALREADY_EXISTS);
        EXPECT_EQ(waitForSingleObject(next.get(), 0), WAIT_ABANDONED_0);
        EXPECT_TRUE(releaseMutex(next.get()));
        EXPECT_FALSE(releaseMutex(next.get())) << "the initial-owner request of an existing mutex is ignored";
        // Told once: after that it ends with its last handle as any other.
        next.reset();
        UniqueHandle fresh(createMutex(nullptr, false, name.c_str()));
        EXPECT_EQ(getLastError(), ERROR_SUCCESS);
        EXPECT_EQ(waitForSingleObject(fresh.get(), 0), WAIT_OBJECT_0);
        EXPECT_TRUE(releaseMutex(fresh.get()));
    }
}

// The board that contenders for one named mutex share: written only by the process holding the
// mutex, so each holder reads what the one before it left.
struct MutexBoard {
    std::int32_t mark;  // pid of a holder that has not released the mutex (0: released)
    std::int32_t acquisitions;
    std::int32_t abandonedTold;
    std::int32_t missed;  // acquisitions told plain although the holder before had died
    std::int32_t missedMark;
};

MutexBoard* mapMutexBoard(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    void* p = ::ftruncate(fd, sizeof(MutexBoard)) == 0
                  ? ::mmap(nullptr, sizeof(MutexBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<MutexBoard*>(p);
}

// Takes the mutex args[0] again and again until the board args[1] counts args[2] acquisitions,
// each time checking that a mark left on the board by a holder that died was told as abandoned.
// At random it ends itself while holding the mutex (after marking the board) instead of
// releasing it. Waits alone and among other objects in turn.
BM_TEST_CHILD(contend_for_mutex) {
    MutexBoard* board = mapMutexBoard(childArg(args, 1));
    const int target = std::stoi(childArg(args, 2));
    UniqueHandle m(createMutex(nullptr, false, childArg(args, 0).c_str()));
    UniqueHandle never(createEvent(nullptr, true, false, nullptr));
    if (!board || !m || !never) return 10;
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    for (int round = 0;; ++round) {
        HANDLE both[2] = {never.get(), m.get()};
        const DWORD r =
            round % 2 ? waitForSingleObject(m.get(), 60000) : waitForMultipleObjects(2, both, false, 60000) - 1;
        if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED_0) return 11;
        if (r == WAIT_ABANDONED_0) {
            ++board->abandonedTold;
        } else if (board->mark != 0) {
            ++board->missed;
            board->missedMark = board->mark;
        }
        const bool done = ++board->acquisitions >= target;
        board->mark = ::getpid();
        if (!done && random() % 3 == 0) ::kill(::getpid(), SIGKILL);
        board->mark = 0;
        if (!releaseMutex(m.get())) return 12;
        if (done) return 0;
    }
}

// Spins until it is ended, as other work on a busy machine.
BM_TEST_CHILD(spin_until_killed) {
    for (volatile unsigned long i = 0;; i = i + 1) {}
}

// Processes that die holding a named mutex, by their own hand after marking a board or by a
// killer at any point, while others wait for it on a loaded machine and no process outside them
// keeps it open: every next holder is told that the mutex was abandoned whenever the holder
// before it died holding it (its mark is still on the board).
TEST(Synch, EveryNextHolderOfAMutexWhoseHolderDiedIsToldAbandonedUnderLoad) {
    const std::string name = "Global\\com.example.test.contended";
    const std::string boardPath = (bw::test::sandbox() / "mutex-board").string();
    MutexBoard* board = mapMutexBoard(boardPath);
    ASSERT_NE(board, nullptr);
    const int target = 100;
    const int contenders = 6;
    std::vector<int> hogs;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency() / 2); ++i)
        hogs.push_back(bw::test::spawnChild("spin_until_killed").pid);

    std::mutex lock;
    std::vector<int> live;
    auto spawnContender = [&] {
        std::lock_guard g(lock);
        live.push_back(bw::test::spawnChild("contend_for_mutex", {name, boardPath, std::to_string(target)}).pid);
    };
    for (int i = 0; i < contenders; ++i) spawnContender();
    // Kills a contender at a random moment after every other acquisition, whatever it is doing then.
    std::atomic<bool> stop{false};
    std::thread killer([&] {
        std::mt19937 random(12345);
        int seen = 0;
        while (!stop) {
            if (__atomic_load_n(&board->acquisitions, __ATOMIC_RELAXED) == seen) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            seen = __atomic_load_n(&board->acquisitions, __ATOMIC_RELAXED);
            if (random() % 2) continue;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
            std::lock_guard g(lock);
            if (!live.empty()) ::kill(live[random() % live.size()], SIGKILL);
        }
    });
    // Reaps contenders (looking before reaping, so that the killer never hits a reused pid) and
    // starts new ones in place of the killed until the count is reached.
    std::vector<int> failures;
    for (;;) {
        {
            std::lock_guard g(lock);
            if (live.empty()) break;
        }
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
            ADD_FAILURE() << "waitid failed with errno " << errno;
            break;
        }
        bool contender = false;
        {
            std::lock_guard g(lock);
            auto it = std::find(live.begin(), live.end(), info.si_pid);
            contender = it != live.end();
            if (contender) live.erase(it);
        }
        const int code = bw::test::waitChild({info.si_pid});
        if (!contender) continue;
        if (code == 128 + SIGKILL) {
            if (__atomic_load_n(&board->acquisitions, __ATOMIC_RELAXED) < target) spawnContender();
        } else if (code != 0) {
            failures.push_back(code);
        }
    }
    stop = true;
    killer.join();
    for (int pid : live) ::kill(pid, SIGKILL);  // only after a failure
    for (int pid : live) bw::test::waitChild({pid});
    for (int pid : hogs) {
        ::kill(pid, SIGKILL);
        bw::test::waitChild({pid});
    }
    EXPECT_EQ(failures, std::vector<int>{}) << "exit codes of contenders that failed";
    EXPECT_GE(board->acquisitions, target);
    EXPECT_GT(board->abandonedTold, 0);
    EXPECT_EQ(board->missed, 0) << "the death of " << board->missedMark << " was not told; abandoned told "
                                << board->abandonedTold << " times in " << board->acquisitions << " acquisitions";
    ::munmap(board, sizeof(MutexBoard));
}

TEST(Synch, NamedObjectsExistAcrossProcessesAndEndWithTheirLastHandle) {
    const char* name = "Global\\BrindleTestEvt";
    Handles hs;
    HANDLE e = hs.add(createEvent(nullptr, false, false, name));
    EXPECT_EQ(getLastError(), ERROR_SUCCESS);
    // A second process finds it existing and signals it; this process's wait sees the signal.
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("create_event", {name, "set"})), 2);
    EXPECT_EQ(waitForSingleObject(e, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(waitForSingleObject(e, 0), WAIT_TIMEOUT);  // auto-reset

    // Blocked waits wake for a set made in another process.
    std::thread t([&] { bw::test::waitChild(bw::test::spawnChild("create_event", {name, "set"})); });
    EXPECT_EQ(waitForSingleObject(e, 30000), WAIT_OBJECT_0);
    t.join();

    HANDLE again = hs.add(createEvent(nullptr, true, true, name));
    EXPECT_EQ(getLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(waitForSingleObject(again, 0), WAIT_TIMEOUT);  // the existing object's state

    EXPECT_EQ(createMutex(nullptr, false, name), nullptr);
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(openEvent(EVENT_ALL_ACCESS, false, "Global\\NoSuchEvent"), nullptr);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(createEvent(nullptr, false, false, "Global\\a\\b"), nullptr);
    EXPECT_EQ(getLastError(), ERROR_BAD_PATHNAME);

    // A process that created the object and ended leaves nothing behind: the next creator is first.
    hs.owned.clear();
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("create_event", {name})), 0);
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("create_event", {name})), 0);
}

TEST(Synch, EverySetOfANamedAutoEventReleasesExactlyOneWaiter) {
    const char* name = "Local\\handoff";
    Handles hs;
    HANDLE setter = hs.add(createEvent(nullptr, false, false, name));
    HANDLE stop = hs.add(createEvent(nullptr, true, false, nullptr));
    HANDLE ack = hs.add(createEvent(nullptr, false, false, nullptr));
    std::atomic<int> consumed{0};
    auto consumer = [&] {
        UniqueHandle own(openEvent(EVENT_ALL_ACCESS, false, name));  // its own handle and watcher
        HANDLE both[2] = {own.get(), stop};
        while (waitForMultipleObjects(2, both, false, INFINITE) == WAIT_OBJECT_0) {
            ++consumed;
            setEvent(ack);
        }
    };
    std::thread a(consumer), b(consumer);
    const int n = 300;
    for (int i = 0; i < n; ++i) {
        setEvent(setter);
        ASSERT_EQ(waitForSingleObject(ack, 30000), WAIT_OBJECT_0) << "set " << i << " was lost";
    }
    setEvent(stop);
    a.join();
    b.join();
    EXPECT_EQ(consumed.load(), n);
}

// Waits up to 30 s on the manual-reset event args[0]: exit 0 when released, 1 on the time-out.
BM_TEST_CHILD(wait_manual_event) {
    bp::HANDLE e = bp::createEvent(nullptr, true, false, childArg(args, 0).c_str());
    if (!e) return 10;
    bp::DWORD r = bp::waitForSingleObject(e, 30000);
    return r == bp::WAIT_OBJECT_0 ? 0 : r == bp::WAIT_TIMEOUT ? 1 : 20;
}

namespace {

// Whether the thread `tid` of `pid` is blocked in poll, which is where a wait on an event sleeps
// once it has begun (the kernel shows the system call a sleeping thread is in).
bool blockedInPoll(int pid, long tid) {
    std::string text;
    try {
        text = bw::test::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    } catch (const std::exception&) {
        return false;
    }
    long nr = -1;
    try {
        nr = std::stol(text);
    } catch (const std::exception&) {
        return false;  // "running"
    }
#ifdef SYS_poll
    if (nr == SYS_poll) return true;
#endif
    return nr == SYS_ppoll;
}

}  // namespace

TEST(Synch, ANamedManualEventSetAndResetAtOnceReleasesEveryWaitThatHadBegun) {
    const char* name = "com.bw.core-tray.socket";
    Handles hs;
    HANDLE flag = hs.add(createEvent(nullptr, true, false, name));
    ASSERT_NE(flag, nullptr);
    // Two other processes, and two threads here sharing one handle of their own.
    auto first = bw::test::spawnChild("wait_manual_event", {name});
    auto second = bw::test::spawnChild("wait_manual_event", {name});
    UniqueHandle shared(openEvent(EVENT_ALL_ACCESS, false, name));
    ASSERT_TRUE(shared);
    std::atomic<long> tids[2] = {0, 0};
    std::atomic<DWORD> results[2] = {WAIT_FAILED, WAIT_FAILED};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            tids[i] = bp::currentThreadId();
            results[i] = waitForSingleObject(shared.get(), 30000);
        });
    }
    // A wait that has begun stays in its loop until released or timed out, so each waiter is
    // checked until it has been seen sleeping once: on a loaded machine all four are rarely
    // asleep at the same instant.
    bool begun[4] = {false, false, false, false};
    ASSERT_TRUE(bw::test::waitFor([&] {
        begun[0] = begun[0] || blockedInPoll(first.pid, first.pid);
        begun[1] = begun[1] || blockedInPoll(second.pid, second.pid);
        begun[2] = begun[2] || (tids[0] && blockedInPoll(::getpid(), tids[0]));
        begun[3] = begun[3] || (tids[1] && blockedInPoll(::getpid(), tids[1]));
        return begun[0] && begun[1] && begun[2] && begun[3];
    }));

    ASSERT_TRUE(setEvent(flag));
    ASSERT_TRUE(resetEvent(flag));

    EXPECT_EQ(bw::test::waitChild(first), 0);
    EXPECT_EQ(bw::test::waitChild(second), 0);
    for (auto& t : threads) t.join();
    EXPECT_EQ(results[0].load(), WAIT_OBJECT_0);
    EXPECT_EQ(results[1].load(), WAIT_OBJECT_0);
    // Nobody finds it signalled later.
    EXPECT_EQ(waitForSingleObject(flag, 200), WAIT_TIMEOUT);
}

TEST(Synch, NamedObjectModesComeFromTheDescriptorAndDeniedAccessIsReported) {
    struct Case {
        const char* sddl;
        mode_t mode;
    } cases[] = {
        {"D:(A;;GA;;;CO)(A;;0x00100000;;;SY)(A;;0x00100000;;;IU)", 0700},
        {"D:(A;;GA;;;CO)(A;;GA;;;AU)", 0755},
        {"D:(A;;GR;;;WD)", 0644},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl);
        auto sd = parseSddl(c.sddl);
        ASSERT_TRUE(sd);
        SECURITY_ATTRIBUTES sa;
        sa.lpSecurityDescriptor = &*sd;
        std::string name = "Global\\moded" + std::to_string(i++);
        UniqueHandle m(createMutex(&sa, false, name.c_str()));
        ASSERT_TRUE(m);
        struct stat st {};
        ASSERT_EQ(::stat((userObjectDir(::geteuid(), ::getegid()) / ("obj." + name.substr(7))).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
    UniqueHandle def(createEvent(nullptr, false, false, "Global\\defaultsec"));
    struct stat st {};
    ASSERT_EQ(::stat((userObjectDir(::geteuid(), ::getegid()) / "obj.defaultsec").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    setNamedObjectFaultHook([](const std::string& n) { return n == "Global\\denied" ? ERROR_ACCESS_DENIED : 0u; });
    EXPECT_EQ(createEvent(nullptr, false, false, "Global\\denied"), nullptr);
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(openMutex(MUTEX_ALL_ACCESS, false, "Global\\denied"), nullptr);
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    setNamedObjectFaultHook({});
}

// Global names are machine-wide for one user's processes and the root service: another user's
// objects of the same names are its own, and nothing of ours is within its reach, not even the
// lock of our object folder. Root reaches the other user's mutex without waiting on that lock.
TEST(Synch, EachUsersGlobalObjectsAreItsOwnAndOutOfOtherUsersReach) {
    BM_NEED_THROW_AWAY_USERS();
    const bw::test::ThrowAwayUser user, folderless;
    const char* eventName = "Global\\BrindleTestTrayEvt";
    const char* mutexName = "Global\\com.example.servicemutex";
    Handles hs;
    HANDLE ours = hs.add(createEvent(nullptr, false, false, eventName));
    const std::filesystem::path mine = userObjectDir(::geteuid(), ::getegid());
    EXPECT_EQ(mine, machineNamespaceDir() / std::to_string(::geteuid()));
    // The service makes a user's folder when it first serves the user.
    const std::filesystem::path theirs = userObjectDir(user.uid(), user.gid());
    struct stat st {};
    ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    SpawnOptions o;
    o.argv = {bw::test::selfExe().string(),
              "--bm-test-child=user_objects_apart",
              user.name(),
              user.base().string(),
              eventName,
              mutexName,
              (mine / "obj.BrindleTestTrayEvt").string(),
              (mine / ".objects.lock").string(),
              (machineNamespaceDir() / ".objects.lock").string(),
              (machineNamespaceDir() / "planted").string()};
    o.stdoutMode = StdioMode::Pipe;
    Process other = Process::spawn(o);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(other.stdoutFd(), &c, 1) == 1) line += c;
    ASSERT_EQ(line, "holding\n") << "the other user's child ended with " << other.wait();
    // Its event is not ours.
    EXPECT_EQ(waitForSingleObject(ours, 0), WAIT_TIMEOUT);
    // Root opens the user's mutex, held by the user, while the user holds its folder's lock.
    UniqueHandle held(openMutexOfUser(user.uid(), mutexName));
    ASSERT_TRUE(held) << "last error " << getLastError();
    uid_t owner = 0;
    ASSERT_TRUE(getNamedMutexOwner(held.get(), &owner));
    EXPECT_EQ(owner, user.uid());
    EXPECT_EQ(waitForSingleObject(held.get(), 0), WAIT_TIMEOUT);
    // A user's name that nobody holds is no object; a user without a folder has none at all.
    EXPECT_EQ(openMutexOfUser(user.uid(), "Global\\NoSuchMutex"), nullptr);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(openMutexOfUser(folderless.uid(), mutexName), nullptr);
    EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("user_object_without_folder",
                                                       {folderless.name(), folderless.base().string(), eventName})),
              static_cast<int>(ERROR_PATH_NOT_FOUND));

    // The user's event of that name lives in the user's folder.
    EXPECT_TRUE(std::filesystem::exists(theirs / "obj.BrindleTestTrayEvt"));
    ::kill(other.pid(), SIGKILL);
    other.wait();
    EXPECT_FALSE(std::filesystem::exists(machineNamespaceDir() / "planted"));
}

TEST(Synch, WaitableTimersFireOnTimeAndKeepTheirResetMode) {
    Handles hs;
    HANDLE autoT = hs.add(createWaitableTimer(nullptr, false, nullptr));
    HANDLE manualT = hs.add(createWaitableTimer(nullptr, true, nullptr));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(setWaitableTimer(autoT, -10 * 10000, 0));
    EXPECT_EQ(waitForSingleObject(autoT, 30000), WAIT_OBJECT_0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
    EXPECT_EQ(waitForSingleObject(autoT, 0), WAIT_TIMEOUT);

    ASSERT_TRUE(setWaitableTimer(manualT, -1, 0));
    EXPECT_EQ(waitForSingleObject(manualT, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(waitForSingleObject(manualT, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(setWaitableTimer(manualT, -3600LL * 10000000, 0));  // re-set: not signalled
    EXPECT_EQ(waitForSingleObject(manualT, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(cancelWaitableTimer(manualT));

    // Periodic: fires again.
    ASSERT_TRUE(setWaitableTimer(autoT, -1, 5));
    EXPECT_EQ(waitForSingleObject(autoT, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(waitForSingleObject(autoT, 30000), WAIT_OBJECT_0);
    EXPECT_FALSE(
        setWaitableTimer(manualT == autoT ? nullptr : hs.add(createEvent(nullptr, false, false, nullptr)), -1, 0));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
}

TEST(Synch, WaitableTimerDueTimesAtTheEdgesAndNegativePeriods) {
    Handles hs;
    HANDLE t = hs.add(createWaitableTimer(nullptr, false, nullptr));
    struct Case {
        std::int64_t dueTime;
        LONG periodMs;
        bool accepted;
        bool firesAtOnce;
    };
    const Case cases[] = {
        {0, 0, true, true},  // 1601: long past
        {1, 0, true, true},
        {std::numeric_limits<std::int64_t>::min(), 0, true, false},  // far ahead, relative
        {std::numeric_limits<std::int64_t>::max(), 0, true, false},  // far ahead, absolute
        {-1, -1, false, false},                                      // refused as the system does
        {-10000, std::numeric_limits<LONG>::min(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dueTime << " / " << c.periodMs);
        setLastError(0);
        EXPECT_EQ(setWaitableTimer(t, c.dueTime, c.periodMs), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
            continue;
        }
        EXPECT_EQ(waitForSingleObject(t, c.firesAtOnce ? 30000 : 0), c.firesAtOnce ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        EXPECT_TRUE(cancelWaitableTimer(t));
    }
}

TEST(Synch, ProcessHandlesSignalTheEndAndReadTheExitCode) {
    auto child = bw::test::spawnChild("create_event", {"Local\\proc-evt"});  // exits 0 at once
    UniqueHandle h(openProcess(child.pid));
    ASSERT_TRUE(h);
    HANDLE never = createEvent(nullptr, true, false, nullptr);
    UniqueHandle neverOwned(never);
    HANDLE both[2] = {never, h.get()};
    EXPECT_EQ(waitForMultipleObjects(2, both, false, 30000), WAIT_OBJECT_0 + 1);
    DWORD code = 77;
    ASSERT_TRUE(getExitCodeProcess(h.get(), &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(waitForSingleObject(h.get(), 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_EQ(bw::test::waitChild(child), 0);                   // not reaped by the handle

    SpawnOptions o;
    o.argv = {"cat"};
    o.searchPath = true;
    o.stdinMode = StdioMode::Pipe;
    o.stdoutMode = StdioMode::Null;
    Process cat = Process::spawn(o);
    UniqueHandle running(openProcess(cat.pid()));
    ASSERT_TRUE(getExitCodeProcess(running.get(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    cat.closeStdin();
    EXPECT_EQ(waitForSingleObject(running.get(), 30000), WAIT_OBJECT_0);
    EXPECT_EQ(cat.wait(), 0);

    UniqueHandle self(openProcess(::getpid()));
    EXPECT_EQ(waitForSingleObject(self.get(), 0), WAIT_TIMEOUT);
    EXPECT_FALSE(getExitCodeProcess(self.get(), &code));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(openProcess(0x3fffffff), nullptr);
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
}

TEST(MessageQueue, PostedMessagesQuitAndWindowProcedures) {
    std::vector<UINT> seen;
    HWND w = createWindow([&](HWND, UINT m, WPARAM wp, LPARAM) -> LRESULT {
        seen.push_back(m);
        return static_cast<LRESULT>(wp);
    });
    DWORD self = getCurrentThreadId();
    EXPECT_EQ(getWindowThreadId(w), self);
    std::thread([&] {
        postQuitMessage(99);  // the other thread's own queue: not ours
        EXPECT_TRUE(postMessage(w, WM_USER + 1, 5, 0));
        EXPECT_TRUE(postThreadMessage(self, WM_APP, 0, 0));
    }).join();
    postQuitMessage(3);
    EXPECT_TRUE(postMessage(w, WM_USER + 2, 6, 0));

    MSG m;
    ASSERT_TRUE(peekMessage(&m, nullptr, WM_APP, WM_APP, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_APP);
    ASSERT_TRUE(peekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER + 1u);
    EXPECT_EQ(dispatchMessage(&m), 5);
    ASSERT_EQ(getMessage(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.message, WM_APP);
    ASSERT_EQ(getMessage(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(dispatchMessage(&m), 6);
    EXPECT_EQ(getMessage(&m, nullptr, 0, 0), 0);  // quit comes last
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_FALSE(peekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
    EXPECT_TRUE(destroyWindow(w));
    EXPECT_FALSE(postMessage(w, WM_USER, 0, 0));
    EXPECT_EQ(getLastError(), ERROR_INVALID_WINDOW_HANDLE);

    // A filtered wait sleeps while other messages stay queued and takes the one it wants.
    EXPECT_TRUE(postThreadMessage(self, WM_USER + 7, 0, 0));
    std::thread later([&] { postThreadMessage(self, WM_APP + 1, 11, 0); });
    ASSERT_EQ(getMessage(&m, nullptr, WM_APP, WM_APP + 10), 1);
    EXPECT_EQ(m.wParam, 11u);
    later.join();
    ASSERT_EQ(getMessage(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.message, WM_USER + 7u);

    HANDLE none[1];
    std::thread([&] { postThreadMessage(self, WM_USER, 0, 0); }).join();
    EXPECT_EQ(msgWaitForMultipleObjectsEx(0, none, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE), 0u);
}

}  // namespace
}  // namespace bw::platform
