#pragma once
// The per-thread message queue, window procedures, and queued asynchronous calls (APCs).
//
// Keeps: PostMessage / PostThreadMessage / PostQuitMessage / PeekMessage / GetMessage /
// DispatchMessage / TranslateMessage, with WM_QUIT delivered once the queue holds no other
// posted message; QueueUserAPC, whose calls run on the target thread inside its next alertable
// wait, in the order queued. MsgWaitForMultipleObjectsEx is in Wait.h.
// Differs: a window is only a registered procedure with an id (there is no screen), owned by the
// thread that registered it. A thread has a queue once it called any function of this module or
// waited alertably (a WinRunLoop makes it); posting to a thread without one fails with
// ERROR_INVALID_THREAD_ID. Thread ids are kernel thread ids. Cross-thread SendMessage is not offered.
#include <cstdint>
#include <functional>

#include "common/UniqueFunction.h"
#include "platform/Types.h"

namespace bw::platform {

using HWND = void*;
using LRESULT = std::intptr_t;

struct POINT {
    LONG x = 0;
    LONG y = 0;
};

struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
    POINT pt;
};

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUERYENDSESSION = 0x0011;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_ENDSESSION = 0x0016;
// lParam: a C string naming the setting (for example "ImmersiveColorSet"), or 0.
inline constexpr UINT WM_SETTINGCHANGE = 0x001A;
inline constexpr UINT WM_CONTEXTMENU = 0x007B;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;
// Events of a notification-area icon (TrayShell.h).
inline constexpr UINT NIN_SELECT = WM_USER + 0;
inline constexpr UINT NIN_KEYSELECT = WM_USER + 1;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

using WindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;
// Move-only: a queued call may own what cannot be copied.
using ApcFunction = bw::bm::functional::unique_function<void()>;

// The calling thread's id, and makes sure the thread has its queues.
DWORD getCurrentThreadId();

HWND createWindow(WindowProc proc);
bool destroyWindow(HWND hwnd);
bool isWindow(HWND hwnd);
// The thread that owns the window, or 0.
DWORD getWindowThreadId(HWND hwnd);

// A null hwnd posts to the calling thread (as PostThreadMessage to itself).
bool postMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
bool postThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
void postQuitMessage(int exitCode);
// Filters: a non-null hwnd takes only that window's messages; min/max 0/0 take every message.
bool peekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// Blocks for a message: 1 for a message, 0 for WM_QUIT, -1 for bad arguments.
int getMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
// Calls the procedure of the message's window (same thread only); 0 without one.
LRESULT dispatchMessage(const MSG* msg);
// There are no keyboard messages to translate: always false.
bool translateMessage(const MSG* msg);

// Queues `fn` to run on `threadId` during its next alertable wait. False with
// ERROR_INVALID_THREAD_ID when that thread has no queue (never made one, or ended).
bool queueUserApc(ApcFunction fn, DWORD threadId);
// The same for the very thread whose currentThreadSerial() (Process.h) is `threadSerial`: false as
// well once that thread ended, even when a new thread got its id.
bool queueUserApc(ApcFunction fn, DWORD threadId, std::uint64_t threadSerial);

}  // namespace bw::platform
