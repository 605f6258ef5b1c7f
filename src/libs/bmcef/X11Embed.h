#pragma once
// Windowed runs: Chromium's own top-level window of a browser is found by its process and a marker
// in its title, put inside the application's window (an X11 child over its whole area), and kept
// its size. The start window Chromium opens for itself is withdrawn from the screen. All of it is
// done on the UI thread over the windows' own X11 connection (platform/windowing): a connection
// opened here could meet the server's end while Xlib sets it up, which Xlib answers by ending the
// process before anything is logged; and a connection shared with another thread is left locked
// for the others once one of them met the server's end.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct _XDisplay;

namespace bw::bmcef::detail {

struct X11Embedding {
    X11Embedding() = default;
    X11Embedding(const X11Embedding&) = delete;
    X11Embedding& operator=(const X11Embedding&) = delete;

    unsigned long parent = 0;
    int pid = 0;                          // Chromium's browser process: only its windows are candidates
    std::atomic<unsigned long> child{0};  // 0 until found
    std::atomic<bool> done{false};        // the search ended, found or not
    // The windows' connection, set when the search starts and used for every fit.
    std::shared_ptr<_XDisplay> display;
};

// Runs a function on the UI thread once the time has passed; one that never runs (the runtime
// stopped first) is dropped. The searches look again through it.
using X11After = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

// On the UI thread: looks for a top-level window of `embedding->pid` whose name contains `marker`
// (now, then again through `after`, for up to 20 s), reparents it into `embedding->parent` once
// it is shown (withdrawn from a window manager first), sized to the parent's area and mapped,
// then sets `done` and calls `onDone`. Without an X11 screen
// nothing is looked for: `done` is set and `onDone` called at once.
void startX11Embedding(std::shared_ptr<X11Embedding> embedding, std::string marker, X11After after,
                       std::function<void()> onDone);
// Fits the embedded window to its parent's current size; nothing before it was found.
void fitX11Embedding(X11Embedding& embedding);
// On the UI thread: withdraws the top-level window of `pid` named exactly `name` once it is on the
// screen (looking now, then again through `after`, for up to 20 s).
void withdrawX11Window(int pid, std::string name, X11After after);

}  // namespace bw::bmcef::detail
