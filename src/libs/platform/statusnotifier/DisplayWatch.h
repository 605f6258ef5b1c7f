#pragma once
// The end of the X display a program was started on: when its server goes, the desktop session it
// belongs to is over, whether or not the program has a window there.
#include <functional>
#include <memory>
#include <string>

namespace bw::platform {

class X11DisplayWatch {
public:
    virtual ~X11DisplayWatch() = default;
};

// Connects to `display` and calls `onGone` once, on a thread of the watch's own, when the server
// closes the connection; not when the watch is destroyed. Null with the reason in `whyNot` when the
// display cannot be opened.
std::unique_ptr<X11DisplayWatch> watchX11Display(const std::string& display, std::function<void()> onGone,
                                                 std::string* whyNot);

}  // namespace bw::platform
