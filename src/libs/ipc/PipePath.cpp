#include "ipc/PipePath.h"

#include <utf8.h>

#include <iterator>

#include "platform/UnixSocket.h"

namespace bw::bm::ipc {

std::filesystem::path pipePath(const std::string& name) {
    // The same conversion a wide-character system would make, for its errors only.
    std::u16string wide;
    utf8::utf8to16(name.begin(), name.end(), std::back_inserter(wide));
    return bw::platform::socketPathForName(name, bw::platform::SocketNamespace::User, false);
}

}  // namespace bw::bm::ipc
