#pragma once
// What the core program pushes to the page: the bridge server that senders reach through the
// application, and the listener that forwards a package operation's progress as "ZEPEvent".
//
// Any thread may send: the server reads the page's export under its lock, makes the text on the
// sender's thread and queues the write to the main thread (true once queued). Nothing is sent
// while no application or no server exists, or the page did not export the name.
#include <memory>

#include "BrindleManagerNext/BrindleManager/WebInterfaceMain2.h"
#include "bmcore/zep/store/Operation.h"

namespace bw::bm::tray_agent {

// The application's bridge server, or none.
std::shared_ptr<MainBridgeServer> currentBridgeServer();

// For each event: "ZEPEvent" with the event's JSON form when a server exists. Returns true
// whatever happened; a text that cannot be sent (a file name that is not UTF-8) is logged as a
// warning and dropped, so the operation goes on.
zep::Listener makeDefaultZEPListener();

}  // namespace bw::bm::tray_agent
