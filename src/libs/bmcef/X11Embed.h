#pragma once
// Windowed runs: Chromium's own top-level window of a browser is found by a marker in its title and
// put inside the application's window (an X11 child over its whole area), and kept its size.
#include <atomic>
#include <memory>
#include <string>

namespace bw::bmcef::detail {

struct X11Embedding {
    unsigned long parent = 0;
    std::atomic<unsigned long> child{0};  // 0 until found; set by the embedding thread
};

// Looks for a top-level window whose name contains `marker` (for up to 20 s, on a thread of its
// own) and reparents it into `embedding->parent`, sized to the parent's area and mapped.
void startX11Embedding(std::shared_ptr<X11Embedding> embedding, std::string marker);
// Fits the embedded window to its parent's current size; nothing before it was found.
void fitX11Embedding(const X11Embedding& embedding);

}  // namespace bw::bmcef::detail
