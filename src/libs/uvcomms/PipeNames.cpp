/*
 * Joins prefix and name into a socket path or an event name; only the path goes through the
 * platform mapping.
 */
#include "uvcomms/PipeNames.h"

#include "platform/UnixSocket.h"

namespace bw::bm::uvcomms {

std::string makePipeName(const std::string& prefix, const std::string& name) {
    return bw::platform::socketPathForName(prefix + "\\" + name).string();
}

std::string makeEventName(const std::string& prefix, const std::string& name) { return prefix + "-" + name; }

}  // namespace bw::bm::uvcomms
