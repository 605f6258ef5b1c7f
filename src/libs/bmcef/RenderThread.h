#pragma once
// The render process's main thread (TID_RENDERER) for the layer's task posting.
#include <functional>

namespace bw::bmcef::detail {

// False when no render loop runs in this process.
bool postToRenderer(std::function<void()> fn);
bool onRendererThread();

}  // namespace bw::bmcef::detail
