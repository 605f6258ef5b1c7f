#pragma once
// Handles of kernel objects.
//
// Keeps: HANDLE values that name objects process-wide, CloseHandle (false with ERROR_INVALID_HANDLE
// for an unknown handle), DuplicateHandle (a second handle to the same object), and objects that
// live while any handle to them is open (or a wait still uses them).
// Differs: handles are small numbers of a table of this process, never descriptors; they are
// not inherited by child processes.
#include <memory>
#include <utility>
#include <vector>

#include <poll.h>

#include "platform/Types.h"

namespace bw::platform {

using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t(0));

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
    // True when readiness has no descriptor and a wait must try again now and then.
    virtual bool needsPolling() const noexcept { return false; }
    virtual bool waitable() const noexcept { return true; }
};

// Adds the object to the handle table and returns its new handle.
HANDLE registerHandle(std::shared_ptr<KernelObject> object);
// The object of a handle, or null (the last error is then ERROR_INVALID_HANDLE).
std::shared_ptr<KernelObject> objectFromHandle(HANDLE h);
// Closes a handle; false with ERROR_INVALID_HANDLE when it is not open.
bool closeHandle(HANDLE h) noexcept;
// A second handle to the object of `h`; null with ERROR_INVALID_HANDLE when `h` is not open.
HANDLE duplicateHandle(HANDLE h);

// Owns one handle and closes it.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) noexcept : h_(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() noexcept { return std::exchange(h_, nullptr); }
    void reset(HANDLE h = nullptr) noexcept {
        if (h_ && h_ != INVALID_HANDLE_VALUE) closeHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

}  // namespace bw::platform
