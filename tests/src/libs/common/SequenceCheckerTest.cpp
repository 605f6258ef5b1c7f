#include "common/SequenceChecker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "common/Mutex.h"

namespace bw {
namespace {

bool checkedOnAnotherThread(const SequenceChecker& checker) {
    bool valid = true;
    std::thread([&] { valid = checker.calledOnValidSequence(); }).join();
    return valid;
}

// Whether another thread can take `mutex` now (it gives it back at once).
bool takenOnAnotherThread(Mutex& mutex) BM_NO_THREAD_SAFETY_ANALYSIS {
    bool taken = false;
    std::thread([&]() BM_NO_THREAD_SAFETY_ANALYSIS {
        taken = mutex.try_lock();
        if (taken) mutex.unlock();
    }).join();
    return taken;
}

TEST(SequenceChecker, BindsToTheFirstThreadThatChecksUntilDetached) {
    SequenceChecker checker;
    // Unbound: another thread may take it.
    EXPECT_TRUE(checkedOnAnotherThread(checker));
    // That thread has ended and still owns it.
    EXPECT_FALSE(checker.calledOnValidSequence());
    checker.unbind();
    EXPECT_TRUE(checker.calledOnValidSequence());
    EXPECT_TRUE(checker.calledOnValidSequence());
    EXPECT_FALSE(checkedOnAnotherThread(checker));
}

TEST(SequenceChecker, ANewThreadThatGetsAnEndedOwnersIdDoesNotPass) {
    SequenceChecker checker;
    std::thread::id ownerId;
    std::thread([&] {
        ownerId = std::this_thread::get_id();
        EXPECT_TRUE(checker.calledOnValidSequence());
    }).join();
    // The system hands an ended thread's id out again, usually to the next thread made.
    bool reused = false;
    for (int attempt = 0; attempt < 100 && !reused; ++attempt) {
        std::thread([&] {
            if (std::this_thread::get_id() != ownerId) return;
            reused = true;
            EXPECT_FALSE(checker.calledOnValidSequence()) << "a new thread passed with the ended owner's id";
        }).join();
    }
    if (!reused) GTEST_SKIP() << "no new thread got the ended owner's id";
}

TEST(SequenceCheckerDeathTest, ACheckOnAThreadThatDoesNotOwnTheStateStopsTheProgram) {
#if !defined(BM_THREAD_CHECKS)
    GTEST_SKIP() << "built without thread checks";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SequenceChecker checker;
    BM_CHECK_SEQUENCE(checker);
    EXPECT_DEATH(
        std::thread([&] { BM_CHECK_SEQUENCE(checker); }).join(),
        "SequenceCheckerTest.cpp:[0-9]+: thread check failed: called on a thread that does not own this state");
    // The owner's own checks pass.
    BM_CHECK_SEQUENCE(checker);
#endif
}

TEST(MutexLock, AWaitGivesTheMutexBackAndHoldsItAgainWhenItReturns) {
    Mutex mutex;
    std::condition_variable changed;
    int stage = 0;
    std::thread other([&] {
        MutexLock lock(mutex);
        while (stage != 1) lock.wait(changed);
        stage = 2;
        changed.notify_all();
    });
    {
        MutexLock lock(mutex);
        stage = 1;
        changed.notify_all();
        // The other thread can only move on while this one waits.
        while (stage != 2) lock.wait(changed);
        // Given back early, another thread takes it; taken again, this one holds it.
        lock.unlock();
        std::thread([&] {
            MutexLock inner(mutex);
            stage = 3;
        }).join();
        lock.lock();
        EXPECT_EQ(stage, 3);
        EXPECT_FALSE(takenOnAnotherThread(mutex));
    }
    other.join();
    EXPECT_TRUE(takenOnAnotherThread(mutex));
}

}  // namespace
}  // namespace bw
