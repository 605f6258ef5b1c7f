#pragma once
// State that one thread owns and no lock guards: a SequenceChecker beside it binds to the first
// thread that checks it, and with thread checks on (BM_THREAD_CHECKS, the ci preset) a check on
// any other thread ends the program with a message naming the place. clang's -Wthread-safety
// also sees the checker as a capability, so members marked BM_GUARDED_BY(checker) may only be
// touched after a check.
//
//     bw::SequenceChecker mainSequence_;
//     std::vector<Job> jobs_ BM_GUARDED_BY(mainSequence_);
//
//     void add(Job job) {
//         BM_CHECK_SEQUENCE(mainSequence_);
//         jobs_.push_back(std::move(job));
//     }
#include <atomic>
#include <cstdint>

#include "common/ThreadAnnotations.h"

namespace bw {

class BM_CAPABILITY("sequence") SequenceChecker {
public:
    SequenceChecker() = default;
    SequenceChecker(const SequenceChecker&) = delete;
    SequenceChecker& operator=(const SequenceChecker&) = delete;

    // True on the bound thread; an unbound checker binds to the caller. Any thread.
    bool calledOnValidSequence() const noexcept;
    // Unbinds: the next check binds again (the state moved to another thread on purpose).
    void unbind() noexcept { owner_.store(0); }

    // What BM_CHECK_SEQUENCE calls: the check itself when thread checks are on.
    void check(const char* file, int line) const noexcept BM_ASSERT_CAPABILITY(this);

private:
    // The bound thread's serial (threadcheck::currentThreadSerial), 0 when unbound: a thread id
    // comes back once its thread ended, and a later thread with it must not pass.
    mutable std::atomic<std::uint64_t> owner_{0};
};

namespace threadcheck {
// A number of the calling thread that no other thread of the process ever gets. Never 0.
std::uint64_t currentThreadSerial() noexcept;
// Ends the program after writing "<file>:<line>: <what>" to standard error.
[[noreturn]] void fail(const char* file, int line, const char* what) noexcept;
}  // namespace threadcheck

}  // namespace bw

#define BM_CHECK_SEQUENCE(checker) (checker).check(__FILE__, __LINE__)
