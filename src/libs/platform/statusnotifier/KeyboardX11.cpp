// Shift on the X server, for the notification-area menu: its protocol carries no modifier state.
#include <cstdlib>

#include "platform/statusnotifier/StatusNotifierShell.h"

// Last: Xlib's macros would break the project's headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace bw::platform {

bool x11ShiftDown() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return false;
    Display* display = XOpenDisplay(name);
    if (display == nullptr) return false;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    bool down = false;
    for (const KeySym symbol : {XK_Shift_L, XK_Shift_R}) {
        const KeyCode code = XKeysymToKeycode(display, symbol);
        if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) down = true;
    }
    XCloseDisplay(display);
    return down;
}

}  // namespace bw::platform
