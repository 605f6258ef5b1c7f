#pragma once
// A waitable handle that is signalled while a descriptor is readable (or at its end), so that a
// WinRunLoop can watch a pipe or socket beside its other handles. Level-triggered: it stays
// signalled until the data is read. The descriptor stays owned by the caller.
#include "platform/Handle.h"

namespace bw::bmcef::detail {

bw::platform::UniqueHandle makeReadableHandle(int fd);

}  // namespace bw::bmcef::detail
