#pragma once
// Windowed runs: Chromium's own top-level window of a browser is found by its process and a marker
// in its title, put inside the application's window (an X11 child over its whole area), and kept
// its size. The start window Chromium opens for itself is withdrawn from the screen.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

struct _XDisplay;

namespace bw::bmcef::detail {

struct X11Embedding {
    X11Embedding() = default;
    X11Embedding(const X11Embedding&) = delete;
    X11Embedding& operator=(const X11Embedding&) = delete;
    ~X11Embedding();

    unsigned long parent = 0;
    int pid = 0;                          // Chromium's browser process: only its windows are candidates
    std::atomic<unsigned long> child{0};  // 0 until found; set by the embedding thread
    std::atomic<bool> done{false};        // the search ended, found or not
    _XDisplay* fitDisplay = nullptr;      // UI thread: one connection for every resize
};

// Looks for a top-level window of `embedding->pid` whose name contains `marker` (for up to 20 s,
// on a thread of its own), reparents it into `embedding->parent`, sized to the parent's area and
// mapped, then sets `done` and calls `onDone` on that thread.
void startX11Embedding(std::shared_ptr<X11Embedding> embedding, std::string marker, std::function<void()> onDone);
// Fits the embedded window to its parent's current size; nothing before it was found.
void fitX11Embedding(X11Embedding& embedding);
// Withdraws the top-level window of `pid` named exactly `name` once it is on the screen (for up to
// 20 s, on a thread of its own).
void withdrawX11Window(int pid, std::string name);

}  // namespace bw::bmcef::detail
