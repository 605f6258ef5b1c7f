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

// Set once to end the searches that share it at their next look (the runtime's stop sets it): an
// exit waits for the searches' threads, and a search runs for up to 20 s.
using X11SearchCancel = std::shared_ptr<std::atomic<bool>>;

// Looks for a top-level window of `embedding->pid` whose name contains `marker` (for up to 20 s,
// on a thread of its own, until `cancel` is set), reparents it into `embedding->parent`, sized to
// the parent's area and mapped, then sets `done` and calls `onDone` on that thread. Without a
// thread for the search, nothing is looked for: `done` is set and `onDone` called on this thread.
void startX11Embedding(std::shared_ptr<X11Embedding> embedding, std::string marker, X11SearchCancel cancel,
                       std::function<void()> onDone);
// Fits the embedded window to its parent's current size; nothing before it was found.
void fitX11Embedding(X11Embedding& embedding);
// Withdraws the top-level window of `pid` named exactly `name` once it is on the screen (for up to
// 20 s, on a thread of its own, until `cancel` is set).
void withdrawX11Window(int pid, std::string name, X11SearchCancel cancel);

}  // namespace bw::bmcef::detail
