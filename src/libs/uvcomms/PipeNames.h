#pragma once
// Names of the plug-in pipes and of the events that say a server listens.
#include <string>

namespace bw::bm::uvcomms {

// The socket path of pipe `name` under `prefix`: "<runtime dir>/<prefix>/<name>", through the
// shared endpoint mapping: the sub-folder is made 0700 when missing and checked when present.
// Throws bw::platform::Win32Error for an unsafe folder (ERROR_ACCESS_DENIED), an empty, "." or
// ".." element or a '/' (ERROR_INVALID_NAME) and a path too long for a socket address
// (ERROR_FILENAME_EXCED_RANGE).
std::string makePipeName(const std::string& prefix, const std::string& name);

// prefix + "-" + name, e.g. "com.bw.core-tray.socket".
std::string makeEventName(const std::string& prefix, const std::string& name);

}  // namespace bw::bm::uvcomms
