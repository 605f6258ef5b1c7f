#pragma once
// The service side of the Service Control Manager: dispatcher, control handler, status reports.
//
// Keeps: StartServiceCtrlDispatcher runs the service's main function on a thread of its own and
// returns when it has returned; controls reach the handler registered with
// RegisterServiceCtrlHandlerEx on the dispatcher's thread (the calling thread), and their results
// go back to the manager; SetServiceStatus reports states, exit codes, check points and wait
// hints. Without a manager the dispatcher fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063).
// Differs: the manager is one of two:
// - the stand-in manager (tools/servicemanager): a stream socket whose descriptor number is in
//   BM_SERVICE_MANAGER_FD. Lines: from the service "REGISTER <name>", "STATUS <state> <accepted>
//   <win32 exit> <specific exit> <check point> <wait hint>", "RESULT <seq> <code>"; to the service
//   "CONTROL <seq> <code>".
// - systemd, when NOTIFY_SOCKET is set and LISTEN_PID is this process: RUNNING sends READY=1,
//   STOP_PENDING STOPPING=1; SIGTERM is SERVICE_CONTROL_STOP; a STOPPED report with a non-zero
//   Win32 exit code makes the process end with a non-zero status when the dispatcher returns.
// Only the first entry of the table is run (a service in its own process).
#include <string>

#include "platform/Types.h"

namespace bw::platform {

using BOOL = int;

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 15;

struct SERVICE_STATUS {
    DWORD dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    DWORD dwCurrentState = SERVICE_STOPPED;
    DWORD dwControlsAccepted = 0;
    DWORD dwWin32ExitCode = 0;
    DWORD dwServiceSpecificExitCode = 0;
    DWORD dwCheckPoint = 0;
    DWORD dwWaitHint = 0;
};

using ServiceMainFunction = void (*)(DWORD argc, char** argv);
using HandlerFunctionEx = DWORD (*)(DWORD control, DWORD eventType, void* eventData, void* context);

struct SERVICE_TABLE_ENTRY {
    const char* serviceName = nullptr;
    ServiceMainFunction serviceProc = nullptr;
};

struct ServiceStatusHandleObject;
using SERVICE_STATUS_HANDLE = ServiceStatusHandleObject*;

// Blocks until the service's main function returns. FALSE with the last error set on failure.
BOOL startServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);
// Null (last error ERROR_SERVICE_DOES_NOT_EXIST, 1060) outside a dispatched service or for
// another name.
SERVICE_STATUS_HANDLE registerServiceCtrlHandlerEx(const char* serviceName, HandlerFunctionEx handler, void* context);
BOOL setServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);
// Sends one message ("WATCHDOG=1", say) to systemd's NOTIFY_SOCKET; false without one or when it
// cannot be sent.
bool notifySystemd(const std::string& message);

}  // namespace bw::platform
