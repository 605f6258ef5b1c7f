#include "bmcef/FdReadiness.h"

#include "platform/SocketReadiness.h"
#include "platform/Win32Error.h"

namespace bw::bmcef::detail {

namespace bp = bw::platform;

bp::UniqueHandle makeReadableHandle(int fd) {
    auto [handle, set] = bp::SocketReadiness::create();
    bp::UniqueHandle owned(handle);
    if (!set->add(fd, bp::SocketReadiness::Readable, 0))
        bp::throwWin32("Cannot watch a descriptor", bp::getLastError());
    return owned;
}

}  // namespace bw::bmcef::detail
