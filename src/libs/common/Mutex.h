#pragma once
// std::mutex and std::shared_mutex with the capability attributes that libstdc++'s lack, and
// scoped locks for them, so that clang's -Wthread-safety checks the members they guard.
//
//     bw::Mutex mutex_;
//     bool ready_ BM_GUARDED_BY(mutex_) = false;
//     std::condition_variable changed_;
//
//     bw::MutexLock lock(mutex_);
//     while (!ready_) lock.wait(changed_);   // a loop: the analysis sees the lock held
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "common/ThreadAnnotations.h"

namespace bw {

class BM_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() BM_ACQUIRE() { mutex_.lock(); }
    void unlock() BM_RELEASE() { mutex_.unlock(); }
    bool try_lock() BM_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope; may give it back early and take it again. Waits on a
// std::condition_variable release the mutex for the wait and hold it again when they return.
class BM_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) BM_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() BM_RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() BM_RELEASE() { lock_.unlock(); }
    void lock() BM_ACQUIRE() { lock_.lock(); }

    void wait(std::condition_variable& condition) { condition.wait(lock_); }
    // std::cv_status::timeout once `deadline` passed.
    template <class Clock, class Duration>
    std::cv_status waitUntil(std::condition_variable& condition,
                             const std::chrono::time_point<Clock, Duration>& deadline) {
        return condition.wait_until(lock_, deadline);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

class BM_CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() BM_ACQUIRE() { mutex_.lock(); }
    void unlock() BM_RELEASE() { mutex_.unlock(); }
    void lock_shared() BM_ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() BM_RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

// Holds a SharedMutex exclusively for its scope; may give it back early.
class BM_SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mutex) BM_ACQUIRE(mutex) : mutex_(&mutex) { mutex.lock(); }
    ~WriterLock() BM_RELEASE() {
        if (mutex_) mutex_->unlock();
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    void unlock() BM_RELEASE() {
        mutex_->unlock();
        mutex_ = nullptr;
    }

private:
    SharedMutex* mutex_;
};

// Holds a SharedMutex shared for its scope.
class BM_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) BM_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex.lock_shared(); }
    ~ReaderLock() BM_RELEASE() { mutex_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex_;
};

}  // namespace bw
