/*
 * Every wait here is checked for its special rules and passed to waitEngine, which returns a
 * Win32-style result and sets the last error on failure. The engine resolves the handles, then
 * alternates between trying to acquire each object and sleeping in poll. A poll wake-up is only a
 * hint: the result comes from the next pass over objects, asynchronous calls and input, in that
 * order.
 */
#include "platform/Wait.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/KernelObject.h"
#include "platform/MutexObject.h"
#include "platform/ThreadQueues.h"
#include "platform/Win32Error.h"

namespace bw::platform {

// ---------------------------------------------------------------------------------------------
// The wait

namespace detail {

DWORD waitEngine(DWORD count, const HANDLE* handles, DWORD timeoutMs, bool alertable, bool messages) {
    using clock = std::chrono::steady_clock;
    // With messages the limit is 63, because the result `count` stands for input and must stay
    // below 64. A null array is accepted only with a count of 0, which sleepEx uses.
    if (count > (messages ? MAXIMUM_WAIT_OBJECTS - 1 : MAXIMUM_WAIT_OBJECTS) || (count > 0 && !handles)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // These references keep the objects alive for the whole wait, even if a handle is closed
    // meanwhile.
    std::vector<std::shared_ptr<KernelObject>> objects;
    objects.reserve(count);
    bool anyPolling = false;
    for (DWORD i = 0; i < count; ++i) {
        auto o = objectFromHandle(handles[i]);
        if (!o || !o->waitable()) {
            setLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        anyPolling = anyPolling || o->needsPolling();
        objects.push_back(std::move(o));
    }
    // Null for a plain wait; the checks in the loop test the flags first, so they never
    // dereference it then.
    ThreadQueues* queues = (alertable || messages) ? &ThreadQueues::current() : nullptr;
    const bool infinite = timeoutMs == INFINITE;
    const auto deadline = clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);

    // A mutex alone blocks in the kernel: no descriptor is needed and the wake-up is exact.
    if (count == 1 && !queues && objects[0]->type() == ObjectType::Mutex) {
        auto* m = static_cast<MutexObject*>(objects[0].get());
        Acquire r;
        if (infinite) {
            r = m->lockUntil(nullptr);
        } else {
            // lockUntil takes an absolute monotonic time, so the nanoseconds must carry into the
            // seconds: 2500 ms from 10.7 s gives ns = 1200000000, hence 13 s and 200000000 ns.
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long ns = now.tv_nsec + static_cast<long long>(timeoutMs % 1000) * 1000000LL;
            timespec dl{now.tv_sec + static_cast<time_t>(timeoutMs / 1000) + static_cast<time_t>(ns / 1000000000LL),
                        static_cast<long>(ns % 1000000000LL)};
            r = m->lockUntil(&dl);
        }
        if (r == Acquire::Signalled) return WAIT_OBJECT_0;
        if (r == Acquire::Abandoned) return WAIT_ABANDONED_0;
        return WAIT_TIMEOUT;
    }

    // One token per object, in the same order, taken before the first try and handed back on every
    // later one.
    std::vector<std::uint64_t> tokens;
    tokens.reserve(count);
    for (const auto& o : objects) tokens.push_back(o->beginWait());

    std::vector<pollfd> fds;
    auto slice = std::chrono::milliseconds(1);
    // The wake counter is drained only when the queues turn out empty, and they are looked at
    // again after the drain: a call that woke the wait runs without a read on its way.
    bool wakePending = false;
    for (;;) {
        // Returning at the first success leaves objects at higher indexes unconsumed. This pass
        // also runs before the deadline check, so a time-out of 0 still tests everything once.
        for (DWORD i = 0; i < count; ++i) {
            switch (objects[i]->tryAcquireSince(tokens[i])) {
                case Acquire::Signalled: return WAIT_OBJECT_0 + i;
                case Acquire::Abandoned: return WAIT_ABANDONED_0 + i;
                case Acquire::None: break;
            }
        }
        if (alertable && queues->runApcs()) return WAIT_IO_COMPLETION;
        if (messages && queues->hasInput()) return count;
        if (wakePending) {
            queues->drainWake();
            wakePending = false;
            continue;
        }

        int waitMs = -1;
        if (!infinite) {
            // Rounded up, so 0.4 ms left sleeps 1 ms instead of timing out early. Waits beyond
            // INT_MAX are slept in pieces.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) return WAIT_TIMEOUT;
            waitMs = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        // Sleeps grow 1, 2, 4, then 8 ms, and are cut to the time left.
        if (anyPolling) {
            waitMs =
                waitMs < 0 ? static_cast<int>(slice.count()) : std::min<int>(waitMs, static_cast<int>(slice.count()));
            slice = std::min(slice * 2, std::chrono::milliseconds(8));
        }
        fds.clear();
        for (const auto& o : objects) o->pollFds(fds);
        if (queues) fds.push_back({queues->wakeFd(), POLLIN, 0});
        // An interrupted poll just starts another pass, with the remaining time computed afresh.
        if (::poll(fds.data(), fds.size(), waitMs) < 0 && errno != EINTR) {
            setLastError(win32FromErrno(errno));
            return WAIT_FAILED;
        }
        // The wake descriptor was pushed last, so back() is its entry.
        if (queues && (fds.back().revents & POLLIN)) wakePending = true;
    }
}

}  // namespace detail

DWORD waitForSingleObject(HANDLE h, DWORD timeoutMs) { return detail::waitEngine(1, &h, timeoutMs, false, false); }

DWORD waitForSingleObjectEx(HANDLE h, DWORD timeoutMs, bool alertable) {
    return detail::waitEngine(1, &h, timeoutMs, alertable, false);
}

DWORD waitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs) {
    return waitForMultipleObjectsEx(count, handles, waitAll, timeoutMs, false);
}

DWORD waitForMultipleObjectsEx(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs, bool alertable) {
    if (waitAll) {
        setLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    // The engine would treat zero handles as a sleep, so they are refused here.
    if (count == 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return detail::waitEngine(count, handles, timeoutMs, alertable, false);
}

// Any result other than WAIT_IO_COMPLETION, the time-out included, becomes 0.
DWORD sleepEx(DWORD timeoutMs, bool alertable) {
    DWORD r = detail::waitEngine(0, nullptr, timeoutMs, alertable, false);
    return r == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

// The wake mask is not consulted: hasInput alone decides whether there is input.
DWORD msgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD timeoutMs, DWORD, DWORD flags) {
    if (flags & MWMO_WAITALL) {
        setLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    return detail::waitEngine(count, handles, timeoutMs, (flags & MWMO_ALERTABLE) != 0, true);
}

}  // namespace bw::platform
