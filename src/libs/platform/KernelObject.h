#pragma once
// Internal to bm_platform: the objects behind handles, as the handle table keeps them and the waits
// look at them.
#include <cstdint>
#include <memory>
#include <vector>

#include <poll.h>

#include "platform/Handle.h"

namespace bw::platform::detail {

enum class ObjectType { Event, Mutex, WaitableTimer, Process, Other };

// The result of trying to take a waitable object for the calling thread.
enum class Acquire { None, Signalled, Abandoned };

class KernelObject {
public:
    virtual ~KernelObject() = default;
    virtual ObjectType type() const noexcept = 0;
    // Waitable objects add the descriptors that become readable when the object may be signalled
    // (readiness may be spurious: the wait then tries again).
    virtual void pollFds(std::vector<pollfd>& out) const { (void)out; }
    // Takes the object for the calling thread when it is signalled (consuming an auto-reset
    // signal). Never blocks.
    virtual Acquire tryAcquire() { return Acquire::None; }
    // Called once as a wait begins; the token it returns comes back to every tryAcquireSince of
    // that wait, so that an object can release waiters for what happened after they began.
    virtual std::uint64_t beginWait() { return 0; }
    virtual Acquire tryAcquireSince(std::uint64_t token) {
        (void)token;
        return tryAcquire();
    }
    // True when readiness has no descriptor and a wait must try again now and then.
    virtual bool needsPolling() const noexcept { return false; }
    virtual bool waitable() const noexcept { return true; }
};

// Adds the object to the handle table and returns its new handle.
HANDLE registerHandle(std::shared_ptr<KernelObject> object);
// The object of a handle, or null (the last error is then ERROR_INVALID_HANDLE).
std::shared_ptr<KernelObject> objectFromHandle(HANDLE h);

}  // namespace bw::platform::detail
