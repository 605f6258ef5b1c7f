#pragma once
// Threads that outlive whatever started them, owned by the process instead of being detached:
//
//     utils::startOwnedThread([state] { state->finishLostCall(); });
//
// Each thread is joined once it has ended (by the next start, or at exit). At exit, after main
// returns or exit() is called, the owner waits up to a bounded time for the threads still running;
// one that does not end by then (a call to a peer that never answers) is left to end with the
// process, still owned: it is neither joined for ever nor detached. A thread that itself ends the
// process is not waited for.
#include <chrono>
#include <cstddef>

#include "common/UniqueFunction.h"

namespace bw::bm::utils {

// Runs `work` on a new thread of the process's owner. Throws std::system_error when no thread can
// be made. After the exit began, the work is dropped unrun and false is returned. Either way the
// caller still owns what the work was to finish: it must undo or report it itself.
bool startOwnedThread(functional::unique_function<void()> work);

// Owned threads that have not ended yet.
std::size_t runningOwnedThreads();

// How long the exit waits for owned threads still running (5 s unless set; tests set less).
void setOwnedThreadsExitWait(std::chrono::milliseconds wait);

// For tests: the next `count` starts fail as they can in a real process. `Refused` drops the work
// and returns false, as after the exit began; `NoThread` throws std::system_error (EAGAIN), as when
// the system makes no more threads.
enum class OwnedThreadStartFailure { Refused, NoThread };
void failNextOwnedThreadStartsForTests(int count, OwnedThreadStartFailure how);

}  // namespace bw::bm::utils
