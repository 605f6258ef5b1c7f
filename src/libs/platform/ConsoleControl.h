#pragma once
// Console control handlers (SetConsoleCtrlHandler).
//
// Keeps: handlers are called newest first until one returns TRUE, on a thread of their own, for
// Ctrl+C (SIGINT), Ctrl+Break (SIGQUIT), close (SIGHUP) and shutdown (SIGTERM); when none
// handles an event the process ends.
// Differs: the four signals are blocked and taken by one sigwait thread; nothing runs in a signal
// handler. Signals are blocked in the calling thread and in threads it starts afterwards, so the
// first handler is to be set by the main thread before it starts other threads.
#include "platform/Types.h"

namespace bw::platform {

inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using ConsoleHandlerRoutine = int (*)(DWORD ctrlType);

// Adds (`add` non-zero) or removes `handler`. Returns non-zero on success.
int setConsoleCtrlHandler(ConsoleHandlerRoutine handler, int add);

}  // namespace bw::platform
