#pragma once
// A waitable handle that is signalled while a descriptor is readable (or at its end), so that a
// WinRunLoop can watch a pipe, a socket or a process descriptor beside its other handles.
// Level-triggered: it stays signalled until the data is read. The descriptor stays the caller's.
#include <string_view>

#include "platform/Handle.h"

namespace bw::bmcef::detail {

// Throws Win32Error when the handle cannot be made.
bw::platform::UniqueHandle makeReadableHandle(int fd);

// Call on each wake-up of such a handle: takes what it reported, so that it is signalled again
// only while the descriptor is still readable. Without it the handle stays signalled for good and
// a run loop never gets to the handles after it.
void settleReadable(bw::platform::HANDLE handle);

// Writes all of `data` to a stream socket, waiting while it is full; false when the peer is gone.
bool sendAll(int fd, std::string_view data);

}  // namespace bw::bmcef::detail
