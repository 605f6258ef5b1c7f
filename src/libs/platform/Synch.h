#pragma once
// Events, mutexes (with the abandoned state), waitable timers and named objects. The waits are in
// Wait.h (included here).
//
// Keeps: CreateEvent/OpenEvent/SetEvent/ResetEvent (auto and manual reset), CreateMutex/OpenMutex/
// ReleaseMutex (recursive, owned by a thread, WAIT_ABANDONED when the owner ended without
// releasing it), CreateWaitableTimer/SetWaitableTimer/CancelWaitableTimer. Names: "Local\name" and
// "name" belong to the user's session, "Global\name" to the machine-wide namespace; creating an
// existing name opens it and sets ERROR_ALREADY_EXISTS; another type under the name gives
// ERROR_INVALID_HANDLE; an object the caller may not open gives ERROR_ACCESS_DENIED. A named object
// lives while a handle to it is open in any process.
// Differs: unnamed events and timers are eventfd/timerfd; a named object is a small file of
// shared memory in the runtime folder (per user) or, for Global\, in the user's own folder of the
// machine namespace (RuntimeDir.h), with the mode its security descriptor gives (Sddl.h). So a
// Global\ name is machine-wide for the user's processes and the root service (MutexOwner.h), and
// no other user can make, take or lock it. Handles hold a shared file lock so that a file left by
// a process that died is known stale. A mutex is a process-shared robust pthread mutex: the kernel
// marks it when its owning thread or process ends, which is the abandoned state. A named mutex so
// marked outlives its last handle until a holder is told that it was abandoned (creating it again
// reports ERROR_ALREADY_EXISTS), so that the next holder learns of the death even when no other
// process had it open. Handles are never inherited.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Handle.h"
#include "platform/Sddl.h"
#include "platform/Types.h"
#include "platform/Wait.h"

namespace bw::platform {

inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;
inline constexpr DWORD TIMER_ALL_ACCESS = 0x1F0003;

// Security attributes as CreateEvent and CreateMutex take them. `lpSecurityDescriptor` points at a
// parsed descriptor (null: default security, owner-only access).
struct SECURITY_ATTRIBUTES {
    DWORD nLength = 12;
    const SecurityDescriptor* lpSecurityDescriptor = nullptr;
    bool bInheritHandle = false;
};

// Each returns a handle, or null with the last error set. After a create the last error is
// ERROR_ALREADY_EXISTS when the name existed (the handle then opens that object), else 0.
HANDLE createEvent(const SECURITY_ATTRIBUTES* sa, bool manualReset, bool initialState, const char* name);
HANDLE openEvent(DWORD access, bool inherit, const char* name);
bool setEvent(HANDLE h);
bool resetEvent(HANDLE h);

HANDLE createMutex(const SECURITY_ATTRIBUTES* sa, bool initialOwner, const char* name);
HANDLE openMutex(DWORD access, bool inherit, const char* name);
// False with ERROR_NOT_OWNER when the calling thread does not own the mutex.
bool releaseMutex(HANDLE h);

HANDLE createWaitableTimer(const SECURITY_ATTRIBUTES* sa, bool manualReset, const char* name);
// `dueTime` in 100 ns units: negative is relative to now, positive an absolute FILETIME (UTC,
// since 1601; a time already past fires at once). `periodMs` > 0 repeats, 0 fires once; a negative
// period fails with ERROR_INVALID_PARAMETER. Setting resets the signalled state.
bool setWaitableTimer(HANDLE h, std::int64_t dueTime, LONG periodMs);
bool cancelWaitableTimer(HANDLE h);

// A waitable handle of a running process, signalled when it ends (OpenProcess with SYNCHRONIZE).
// Null with ERROR_INVALID_PARAMETER when there is no such process.
HANDLE openProcess(int pid);
inline constexpr DWORD STILL_ACTIVE = 259;
// The exit code (128 + signal for a signal) of a child of this process, STILL_ACTIVE while it
// runs. The child is not reaped: Process::wait still works. False with ERROR_ACCESS_DENIED for a
// process that is not a child of this one.
bool getExitCodeProcess(HANDLE h, DWORD* exitCode);

// Test hook: called with the full object name before a named object is created or opened; a
// non-zero result fails the call with that code (for failures a root-run test cannot cause, such
// as ERROR_ACCESS_DENIED). An empty function removes the hook.
void setNamedObjectFaultHook(std::function<DWORD(const std::string& name)> hook);

}  // namespace bw::platform
