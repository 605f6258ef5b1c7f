/*
 * Queues work to the main run loop and keeps exceptions from escaping into it. The dispatch forms
 * end in the move-only one, whose posted closure owns the callable until uiThreadAPCFun() runs it.
 * What escapes becomes a text that is logged first and then given to the hook.
 */
#include "bmcore/config/MtDispatch.h"

#include "bmcore/logging/Log.h"
#include "bmcore/logging/LogNoThrow.h"
#include "common/ExceptionText.h"
#include "common/FormatException.h"
#include "common/UiFriendlyException.h"
#include "winsupport/WinRunLoop.h"

#include <memory>
#include <mutex>
#include <stdexcept>

namespace bw::bm {

namespace {

std::mutex g_hookLock;  // guards g_hook
FatalErrorHook g_hook;

// Returns a copy, so the hook runs without the lock held and may itself call setFatalErrorHook().
FatalErrorHook currentHook() {
    std::lock_guard lock(g_hookLock);
    return g_hook;
}

}  // namespace

FatalErrorHook setFatalErrorHook(FatalErrorHook hook) {
    std::lock_guard lock(g_hookLock);
    std::swap(g_hook, hook);
    return hook;
}

void dispatchToUIThread(std::function<void()> work) {
    dispatchToUIThread(functional::unique_function<void()>(std::move(work)));
}

void dispatchToUIThread(functional::unique_function<void()> work) {
    // The closure is mutable because uiThreadAPCFun() needs a non-const pointer, to call the item
    // and to clear it.
    const bool posted =
        BW::Winsupport::WinRunLoop::postToMain([item = std::move(work)]() mutable { uiThreadAPCFun(&item); });
    if (!posted) LOG(warning) << "[dispatch] There is no main run loop; work for the main thread is dropped.";
}

void uiThreadAPCFun(functional::unique_function<void()>* work) noexcept {
    if (!work) return;
    // Stays empty when the work ends normally, which is how the code below tells success from
    // failure.
    std::string message;
    try {
        (*work)();
    } catch (const utils::UiFriendlyException& e) {
        message = utils::formatUiFriendlyException(e);
    } catch (const std::exception& e) {
        message = utils::formatException(e);
    } catch (...) {
        message = utils::formatException(std::runtime_error("unknown exception"));
    }
    if (!message.empty()) {
        LOG_NOTHROW(error, message);
        if (FatalErrorHook hook = currentHook()) {
            try {
                hook(message);
            } catch (const std::exception& e) {
                LOG_NOTHROW(error, "[dispatch] The fatal error report failed: " << utils::describeException(e));
            } catch (...) {
                LOG_NOTHROW(error, "[dispatch] The fatal error report failed.");
            }
        }
    }
    *work = nullptr;
}

}  // namespace bw::bm
