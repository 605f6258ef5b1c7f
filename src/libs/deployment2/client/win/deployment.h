#pragma once
// Object-RPC start-up of the core program's threads and the making of the service proxy.
#include <memory>
#include <string>

#include "deployment2/client/Service.h"
#include "platform/Types.h"

namespace bw::bm {
class Configuration;
}

namespace bw::bm::deployment2 {

// Apartment-threaded start-up of the calling thread (a second call first undoes the first), then
// the process-wide security (authentication none); failures are logged, never thrown.
void Startup();
// Undoes Startup on the calling thread; nothing when it did not start.
void Shutdown();

// Writes "[deployment] ERROR: <callText> failed: 0x<hex>" for a failure code; nothing otherwise.
void logComInitializeFailure(const std::string& callText, bw::platform::HRESULT result);

// A new connected and configured WinService. Throws std::runtime_error "Failed to create security
// descriptor", "ERROR: Can't create or open the service mutex", "Failed to connect/configure the
// service" or the watchdog's errors; nothing is left running then. The proxy copies what it needs.
std::shared_ptr<IService> makeService(const Configuration& configuration);

namespace detail {

// Multithreaded start-up of the calling thread (no security call), and its undoing.
void coInitializeMultithreaded();
void coUninitializeMultithreaded();

}  // namespace detail

}  // namespace bw::bm::deployment2
