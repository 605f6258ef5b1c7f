/*
 * Creates a named event and keeps it set while the object lives; the destructor resets it before
 * closing, so others that hold the event see it cleared.
 */
#include "uvcomms/ServerFlag.h"

#include "bmcore/logging/Log.h"
#include "platform/Synch.h"
#include "platform/Win32Error.h"

namespace bw::bm::uvcomms {

namespace bp = bw::platform;

ServerFlag::ServerFlag(const std::string& name) {
    event_ = bp::createEvent(nullptr, true, false, name.c_str());
    if (!event_) {
        LOG(error) << "Failed to create an Event object (ServerFlag); error code " << bp::getLastError();
        return;
    }
    bp::setEvent(event_);
}

ServerFlag::~ServerFlag() {
    if (!event_) return;
    bp::resetEvent(event_);
    bp::closeHandle(event_);
}

}  // namespace bw::bm::uvcomms
