#pragma once
// Handles of kernel objects.
//
// Keeps: HANDLE values that name objects process-wide, CloseHandle (false with ERROR_INVALID_HANDLE
// for an unknown handle), DuplicateHandle (a second handle to the same object), and objects that
// live while any handle to them is open (or a wait still uses them).
// Differs: handles are small numbers of a table of this process, never descriptors; they are
// not inherited by child processes.
#include <cstdint>
#include <utility>

#include "platform/Types.h"

namespace bw::platform {

using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t(0));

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
