#pragma once
// A named manual-reset event in the user's namespace, set while a pipe server listens. The
// object goes with the process that holds it, so a server that dies leaves no flag behind.
#include <string>

#include "platform/Handle.h"

namespace bw::bm::uvcomms {

class ServerFlag {
public:
    // Creates the event and sets it. A failure writes "Failed to create an Event object
    // (ServerFlag); error code <code>" to standard error and leaves the object without an event;
    // nothing is thrown.
    explicit ServerFlag(const std::string& name);
    ~ServerFlag();
    ServerFlag(const ServerFlag&) = delete;
    ServerFlag& operator=(const ServerFlag&) = delete;

    bool valid() const noexcept { return event_ != nullptr; }

private:
    bw::platform::HANDLE event_ = nullptr;
};

}  // namespace bw::bm::uvcomms
