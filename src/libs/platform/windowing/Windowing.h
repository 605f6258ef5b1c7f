#pragma once
// Top-level windows on a screen: window classes, placement, visibility, monitors and their DPI.
//
// Keeps: the Win32 calls the user-interface window makes (RegisterClassEx, CreateWindowEx with
// WM_GETMINMAXINFO and WM_NCCREATE before it returns, SetWindowPos applying the procedure's
// minimum and maximum track sizes and sending WM_WINDOWPOSCHANGED, ShowWindow, AdjustWindowRectEx,
// MonitorFromPoint/-Window, GetMonitorInfo, GetDpiForMonitor, the screen's logical DPI, MulDiv),
// each with its Win32 result and last error. The windows are MessageQueue.h windows: messages
// posted to them reach the class's procedure through the owner thread's loop.
// Differs: every call is made on the window's own thread. The screen is a backend installed
// once: X11 (Xlib and XRandR) when DISPLAY is set, else a headless one that only records the
// calls and answers from scripted monitors. On X11 the window manager's frame is not known, so
// the frame is empty and the window rectangle is the client area; per-monitor DPI does not exist
// (GetDpiForMonitor fails and the screen's DPI applies: GDK_SCALE and Xft.dpi as
// `toolkitScreenDpi` combines them, taken once at the start when GDK_SCALE is set, else 96); the
// work area is
// _NET_WORKAREA cut to the monitor, else the monitor. The title bar's close button arrives as
// WM_CLOSE (WM_DELETE_WINDOW) and moves and sizes made by others as WM_WINDOWPOSCHANGED
// (ConfigureNotify), once the owner handles the backend's events (`windowingEventHandle`). A
// change of the screen's scale (Xft.dpi in RESOURCE_MANAGER, which desktops write from their
// scale setting) sends every top-level window WM_DPICHANGED with the new DPI in both words of
// wParam and, in lParam, its rectangle with the client size scaled by the change.
// DestroyWindow is `destroyWindowEx` (MessageQueue.h's destroyWindow only forgets the id).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Handle.h"
#include "platform/MessageQueue.h"
#include "platform/icons/IconImages.h"

struct _XDisplay;

namespace bw::platform {

using HMONITOR = void*;
using LONG_PTR = std::intptr_t;

struct MONITORINFO {
    DWORD cbSize = sizeof(MONITORINFO);
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags = 0;
};
inline constexpr DWORD MONITORINFOF_PRIMARY = 1;

struct MINMAXINFO {
    POINT ptReserved;
    POINT ptMaxSize;
    POINT ptMaxPosition;
    POINT ptMinTrackSize;
    POINT ptMaxTrackSize;
};

struct WINDOWPOS {
    HWND hwnd = nullptr;
    HWND hwndInsertAfter = nullptr;
    int x = 0;
    int y = 0;
    int cx = 0;
    int cy = 0;
    UINT flags = 0;
};

struct CREATESTRUCT {
    void* lpCreateParams = nullptr;
    HWND hwndParent = nullptr;
    int cy = 0;
    int cx = 0;
    int y = 0;
    int x = 0;
    DWORD style = 0;
    std::string lpszName;
    std::string lpszClass;
    DWORD dwExStyle = 0;
};

struct WNDCLASSEX {
    UINT cbSize = 48;
    UINT style = 0;
    // Called with the window's messages; a plain function as on Windows.
    LRESULT (*lpfnWndProc)(HWND, UINT, WPARAM, LPARAM) = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;
    std::string lpszClassName;
};

inline constexpr UINT WM_GETMINMAXINFO = 0x0024;
inline constexpr UINT WM_WINDOWPOSCHANGED = 0x0047;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_SIZING = 0x0214;
inline constexpr UINT WM_DPICHANGED = 0x02E0;

inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
inline constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_EX_APPWINDOW = 0x00040000;
inline constexpr UINT CS_DBLCLKS = 0x0008;
inline constexpr UINT CS_OWNDC = 0x0020;

inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;
inline HWND const HWND_TOP = nullptr;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOW = 5;

inline constexpr int GWLP_USERDATA = -21;

inline constexpr DWORD MONITOR_DEFAULTTONULL = 0;
inline constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
inline constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;
inline constexpr int MDT_EFFECTIVE_DPI = 0;

inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;

// Class names are per process; false (0) with ERROR_CLASS_ALREADY_EXISTS for a second
// registration, ERROR_INVALID_PARAMETER without a procedure or name.
bool registerClassEx(const WNDCLASSEX& windowClass);
bool unregisterClass(const std::string& className);

// Sends WM_GETMINMAXINFO (the size is clamped to its track sizes) and WM_NCCREATE (whose
// CREATESTRUCT carries `param`; FALSE fails the creation), then makes the screen's window.
// Null with the last error set: ERROR_CANNOT_FIND_WND_CLASS, ERROR_INVALID_WINDOW_HANDLE for a
// bad parent, ERROR_NOT_READY when the screen cannot be reached.
HWND createWindowEx(DWORD exStyle, const std::string& className, const std::string& windowName, DWORD style, int x,
                    int y, int width, int height, HWND parent, void* param);
// Sends WM_DESTROY, then removes the window from the screen and the id.
bool destroyWindowEx(HWND hwnd);

// Calls the window's procedure now (the window's own thread only); 0 for another window.
LRESULT sendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// WM_NCCREATE takes the title from the CREATESTRUCT and answers TRUE; WM_GETMINMAXINFO leaves the
// record; WM_CLOSE destroys the window; everything else answers 0.
LRESULT defWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// GWLP_USERDATA only; the previous value (0 with ERROR_INVALID_PARAMETER for another index).
LONG_PTR setWindowLongPtr(HWND hwnd, int index, LONG_PTR value);
LONG_PTR getWindowLongPtr(HWND hwnd, int index);
bool setWindowText(HWND hwnd, const std::string& text);
// WM_SETICON for both sizes at once: every image of the icon, for the task bar, the window list
// and the title bar to choose from (_NET_WM_ICON on X11). False for an unknown window.
bool setWindowIcon(HWND hwnd, const std::vector<IconImage>& images);
std::string getWindowText(HWND hwnd);
HWND getParent(HWND hwnd);

bool setWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
// The previous visibility.
bool showWindow(HWND hwnd, int command);
bool isWindowVisible(HWND hwnd);
// SetForegroundWindow and GetForegroundWindow for the windows of this module (TrayShell.h's
// setForegroundWindow serves the tray's message window).
bool activateTopLevelWindow(HWND hwnd);
HWND activeTopLevelWindow();
// Screen coordinates of the whole window; the client area from 0, 0.
bool getWindowRect(HWND hwnd, RECT* rect);
bool getClientRect(HWND hwnd, RECT* rect);
// Asks the screen to repaint; nothing else to do here.
bool redrawWindow(HWND hwnd);
// Grows a client rectangle by the frame of a window of that style (a child has none).
bool adjustWindowRectEx(RECT* rect, DWORD style, bool menu, DWORD exStyle);

HMONITOR monitorFromPoint(POINT point, DWORD flags);
// The monitor that holds most of the window; an unknown window gets what `flags` says.
HMONITOR monitorFromWindow(HWND hwnd, DWORD flags);
bool getMonitorInfo(HMONITOR monitor, MONITORINFO* info);
// S_OK with the monitor's own DPI; E_NOTIMPL when the screen has no per-monitor DPI,
// E_INVALIDARG for an unknown monitor.
HRESULT getDpiForMonitor(HMONITOR monitor, int kind, UINT* dpiX, UINT* dpiY);
// The screen's logical DPI (LOGPIXELSX and LOGPIXELSY of the screen's context); false when there
// is no screen.
bool getScreenDpi(UINT* dpiX, UINT* dpiY);
// The screen's DPI as the desktop's toolkit settings give it. GDK_SCALE (`gdkScale`, read as GTK
// reads it: a whole number, 0 or none counting as 1) is the scale of whole windows, and Xft.dpi,
// which desktops write for their whole scale, counts text inside it: with GDK_SCALE set the result
// is the larger of 96 x GDK_SCALE and Xft.dpi (so 2 and 192 give 192, not 384). Without GDK_SCALE,
// Xft.dpi alone; none when neither is set.
std::optional<UINT> toolkitScreenDpi(std::optional<UINT> xftDpi, const char* gdkScale);
// a * b / c rounded to the nearest integer, halves away from zero; -1 when c is 0 or the result
// does not fit.
int mulDiv(int a, int b, int c);

// The X11 window of a window, 0 on the headless screen or for an unknown window.
unsigned long x11WindowOf(HWND hwnd);
// The screen's X11 connection, open for as long as the pointer lives; null on the headless screen.
// For the windows' thread only: once one thread met a lost server, Xlib leaves the connection
// locked for every other. A lost server never ends the process inside Xlib: the windows learn of
// it on that thread's loop. A connection of one's own is no safe alternative: a server that goes
// away while Xlib sets a connection up ends the process there and then.
std::shared_ptr<_XDisplay> x11Display();
// After calls on x11Display() made outside the windows' own event handling: sends what was asked
// and has the loop handle the events Xlib read meanwhile (its queue leaves no trace on the
// connection's descriptor, and they would otherwise wait for the next one).
void x11DisplayUsed();

// The screen's events (the X11 connection) as a waitable handle that the owner thread's loop
// watches, and the call that handles them; a null handle when the screen has no events.
HANDLE windowingEventHandle();
void processWindowingEvents();

// The screen a backend gives. Coordinates are screen pixels; sizes of outer windows.
class WindowingBackend {
public:
    struct Monitor {
        RECT monitor;
        RECT work;
        std::optional<UINT> dpi;  // none: the screen's DPI applies
        bool primary = false;
        bool readable = true;  // false: GetMonitorInfo fails for it
    };

    virtual ~WindowingBackend() = default;
    virtual std::vector<Monitor> monitors() = 0;
    virtual std::optional<UINT> screenDpi() = 0;
    // What AdjustWindowRectEx adds to each side of a framed window's client area.
    virtual RECT frame() = 0;
    // False with the last error set.
    virtual bool create(HWND hwnd, HWND parent, const RECT& outer, bool child) = 0;
    virtual void destroy(HWND hwnd) = 0;
    virtual void place(HWND hwnd, const RECT& outer, bool raise) = 0;
    virtual void setVisible(HWND hwnd, bool visible) = 0;
    virtual void setTitle(HWND hwnd, const std::string& title) = 0;
    virtual void setIcon(HWND hwnd, const std::vector<IconImage>& images) {
        (void)hwnd;
        (void)images;
    }
    // Client sizes the window may take (window-manager hints).
    virtual void setSizeHints(HWND hwnd, POINT minimum, POINT maximum) = 0;
    virtual void activate(HWND hwnd) = 0;
    virtual void redraw(HWND hwnd) { (void)hwnd; }
    virtual unsigned long nativeId(HWND hwnd) {
        (void)hwnd;
        return 0;
    }
    virtual HANDLE eventHandle() { return nullptr; }
    virtual void processEvents() {}
    // The X11 connection, which lives as long as the backend.
    virtual _XDisplay* nativeDisplay() { return nullptr; }
    // Sends what was asked on the connection and wakes the loop for events already read.
    virtual void flushDisplay() {}
};

// Records every call as a line ("create 0 0 1296 799", "place 312 140 1296 799 raise",
// "show", "hide", "title Brindle Manager", "hints 1280 768 32767 32767", "activate", "redraw",
// "destroy") and answers from its monitors: by default one 1920 x 1080 primary monitor with a
// 1920 x 1040 work area at 96 DPI, a frame of 8, 31, 8, 8 and a screen of 96 DPI.
class HeadlessWindowing final : public WindowingBackend {
public:
    HeadlessWindowing();
    void setMonitors(std::vector<Monitor> monitors);
    void setScreenDpi(std::optional<UINT> dpi);
    void setFrame(RECT frame);
    std::vector<std::string> calls() const;
    void clearCalls();

    std::vector<Monitor> monitors() override;
    std::optional<UINT> screenDpi() override;
    RECT frame() override;
    bool create(HWND hwnd, HWND parent, const RECT& outer, bool child) override;
    void destroy(HWND hwnd) override;
    void place(HWND hwnd, const RECT& outer, bool raise) override;
    void setVisible(HWND hwnd, bool visible) override;
    void setTitle(HWND hwnd, const std::string& title) override;
    void setSizeHints(HWND hwnd, POINT minimum, POINT maximum) override;
    void activate(HWND hwnd) override;
    void redraw(HWND hwnd) override;

private:
    void record(std::string line);

    std::vector<Monitor> monitors_;
    std::optional<UINT> screenDpi_ = 96;
    RECT frame_{8, 31, 8, 8};
    std::vector<std::string> calls_;
};

// The X11 screen of DISPLAY; null when it cannot be opened.
std::shared_ptr<WindowingBackend> openX11Windowing();

// Replaces the process's screen (tests install a HeadlessWindowing before making windows).
void setWindowingBackend(std::shared_ptr<WindowingBackend> backend);
// The installed screen; on first use X11 when DISPLAY is set (null when it cannot be opened),
// else a HeadlessWindowing.
std::shared_ptr<WindowingBackend> windowingBackend();

// For backends, on the window's thread: the user asked to close the window (WM_CLOSE is sent),
// and the window now lies at `outer` (WM_WINDOWPOSCHANGED is sent when that is new).
void deliverCloseRequest(HWND hwnd);
void deliverNativeGeometry(HWND hwnd, const RECT& outer);
// For backends, on the windows' thread: the screen's DPI changed from `before` to `after`.
void deliverDpiChange(UINT before, UINT after);
// For backends, on the windows' thread: the connection to the screen is gone. Every top-level
// window gets WM_ENDSESSION (its session has ended with the screen) and `screenLost` is true from
// then on; the backend's calls do nothing afterwards.
void deliverScreenLost();
bool screenLost();

}  // namespace bw::platform
