/*
 * Ties a checker to the first thread that checks it, by serial numbers handed out per thread.
 * check() asks calledOnValidSequence() and sends a mismatch to fail(), which aborts; without
 * BM_THREAD_CHECKS it does nothing, so it does not bind either.
 */
#include "common/SequenceChecker.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace bw {

std::uint64_t threadcheck::currentThreadSerial() noexcept {
    static std::atomic<std::uint64_t> lastSequenceCheckerSerial{0};
    // Set once per thread; counting starts at 1, which keeps 0 free for "unbound".
    thread_local const std::uint64_t serial = ++lastSequenceCheckerSerial;
    return serial;
}

bool SequenceChecker::calledOnValidSequence() const noexcept {
    const std::uint64_t self = threadcheck::currentThreadSerial();
    std::uint64_t bound = 0;
    // When the exchange fails, it loads the present owner into bound: with owner 3, thread 3
    // passes and thread 5 does not.
    if (owner_.compare_exchange_strong(bound, self)) return true;
    return bound == self;
}

void SequenceChecker::check(const char* file, int line) const noexcept {
#if defined(BM_THREAD_CHECKS)
    if (!calledOnValidSequence()) threadcheck::fail(file, line, "called on a thread that does not own this state");
#else
    (void)file;
    (void)line;
#endif
}

void threadcheck::fail(const char* file, int line, const char* what) noexcept {
    // No logger: it may be what broke the rule, and the program ends here anyway.
    std::fprintf(stderr, "%s:%d: thread check failed: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace bw
