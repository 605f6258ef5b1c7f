#pragma once
// The schedule list and the package delivery have no lock: they change on the main loop's thread
// only, which builds with thread checks (BM_THREAD_CHECKS, the ci preset) check.
#include "common/SequenceChecker.h"

namespace bw::bm::coreapp_detail {

// With thread checks on, ends the program when the caller is not on the main loop's thread, or,
// while no main loop is marked, not on the thread that `sequence` is bound to.
void checkOnMainThread(const SequenceChecker& sequence, const char* file, int line) noexcept
    BM_ASSERT_CAPABILITY(sequence);

}  // namespace bw::bm::coreapp_detail

#define BM_CHECK_MAIN_THREAD(sequence) ::bw::bm::coreapp_detail::checkOnMainThread(sequence, __FILE__, __LINE__)
