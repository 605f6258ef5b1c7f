#pragma once
// Attributes for clang's -Wthread-safety: which lock guards a member, which locks a function needs,
// takes or gives back. Other compilers see nothing. libstdc++'s std::mutex carries none of them,
// so annotated members are guarded by bw::Mutex or bw::SharedMutex (common/Mutex.h).
//
//     bw::Mutex mutex_;
//     std::deque<Item> queue_ BM_GUARDED_BY(mutex_);
//     void drainLocked() BM_REQUIRES(mutex_);

#if defined(__clang__)
#define BM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BM_THREAD_ANNOTATION(x)
#endif

#define BM_CAPABILITY(x) BM_THREAD_ANNOTATION(capability(x))
#define BM_SCOPED_CAPABILITY BM_THREAD_ANNOTATION(scoped_lockable)
#define BM_GUARDED_BY(x) BM_THREAD_ANNOTATION(guarded_by(x))
#define BM_PT_GUARDED_BY(x) BM_THREAD_ANNOTATION(pt_guarded_by(x))
#define BM_ACQUIRED_BEFORE(...) BM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define BM_ACQUIRED_AFTER(...) BM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define BM_REQUIRES(...) BM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define BM_REQUIRES_SHARED(...) BM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define BM_ACQUIRE(...) BM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define BM_ACQUIRE_SHARED(...) BM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define BM_RELEASE(...) BM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define BM_RELEASE_SHARED(...) BM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define BM_RELEASE_GENERIC(...) BM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define BM_TRY_ACQUIRE(...) BM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define BM_EXCLUDES(...) BM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define BM_ASSERT_CAPABILITY(x) BM_THREAD_ANNOTATION(assert_capability(x))
#define BM_RETURN_CAPABILITY(x) BM_THREAD_ANNOTATION(lock_returned(x))
#define BM_NO_THREAD_SAFETY_ANALYSIS BM_THREAD_ANNOTATION(no_thread_safety_analysis)
