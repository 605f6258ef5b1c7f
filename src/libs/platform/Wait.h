#pragma once
// Waits on handles, with or without the thread's message queue.
//
// Keeps: WaitForSingleObject(Ex)/WaitForMultipleObjects(Ex)/SleepEx and MsgWaitForMultipleObjectsEx
// with their results: the lowest signalled index wins, an auto-reset object is consumed only when
// the wait chose it, WAIT_IO_COMPLETION after queued asynchronous calls ran in an alertable wait.
// Differs: waits that combine a mutex with other objects look at the mutex again every few
// milliseconds (a mutex has no descriptor); a wait on a mutex alone blocks in the kernel. Waiting
// for all objects at once (bWaitAll, MWMO_WAITALL) is not offered.
#include "platform/Handle.h"
#include "platform/Types.h"

namespace bw::platform {

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_IO_COMPLETION = 0xC0;
inline constexpr DWORD WAIT_TIMEOUT = 0x102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

inline constexpr DWORD QS_ALLINPUT = 0x04FF;
inline constexpr DWORD QS_TOUCH = 0x0800;
inline constexpr DWORD QS_POINTER = 0x1000;
inline constexpr DWORD MWMO_WAITALL = 0x0001;
inline constexpr DWORD MWMO_ALERTABLE = 0x0002;
inline constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

DWORD waitForSingleObject(HANDLE h, DWORD timeoutMs);
DWORD waitForSingleObjectEx(HANDLE h, DWORD timeoutMs, bool alertable);
DWORD waitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs);
DWORD waitForMultipleObjectsEx(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs, bool alertable);
// Alertable sleep: returns WAIT_IO_COMPLETION when asynchronous calls ran, else 0.
DWORD sleepEx(DWORD timeoutMs, bool alertable);

// Waits for one of the handles (index), input in the queue (count), asynchronous calls having
// run (WAIT_IO_COMPLETION, with MWMO_ALERTABLE), or the time-out. At most 63 handles.
DWORD msgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD timeoutMs, DWORD wakeMask, DWORD flags);

}  // namespace bw::platform
