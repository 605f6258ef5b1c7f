#pragma once
// Work for the main thread, from any thread:
//
//     dispatchToUIThread([this] { refreshTray(); });
//
// The work is queued to the main run loop (WinRunLoop::postToMain) and runs there inside the
// loop's next wait, one item at a time, in the order the items were queued; an item posted from
// the main thread runs after the current handler returns. With no main loop the work is dropped
// with a warning.
//
// An exception that escapes the work is logged at error with the top-level error text and handed
// to the fatal-error hook (which the core application sets to its fatal error report); without a
// hook it is only logged and the main thread carries on.
#include "common/UniqueFunction.h"

#include <concepts>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace bw::bm {

// Receives the report text on the main thread. Must not return normally if the program is to
// end; an exception from it is logged and dropped.
using FatalErrorHook = std::function<void(const std::string& message)>;

// Installs the process-wide hook (an empty function removes it) and returns the one it replaced,
// for its owner to put back when it goes. Any thread.
FatalErrorHook setFatalErrorHook(FatalErrorHook hook);

void dispatchToUIThread(std::function<void()> work);
// For work that owns what cannot be copied (a promise, a continuation): nothing copies it.
void dispatchToUIThread(functional::unique_function<void()> work);

// Any other callable (a lambda) goes to the move-only form.
template <typename F>
requires(std::invocable<std::decay_t<F>&> && !std::same_as<std::decay_t<F>, std::function<void()>> &&
         !std::same_as<std::decay_t<F>, functional::unique_function<void()>>) void dispatchToUIThread(F&& work) {
    dispatchToUIThread(functional::unique_function<void()>(std::forward<F>(work)));
}

// Runs one posted item on the main thread and handles what escapes it, then destroys the callable.
// A null item does nothing. An empty callable is reported like a standard exception.
void uiThreadAPCFun(functional::unique_function<void()>* work) noexcept;

}  // namespace bw::bm
