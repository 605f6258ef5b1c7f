/*
 * Starts and ends COM on the calling thread and builds the service proxy. Each start leaves a
 * thread-local record, one for the apartment mode and one for the multithreaded mode, and the
 * matching end reads that record to decide whether there is anything to undo. Start and end must
 * therefore run on the same thread. Failures to initialise are logged and the caller goes on.
 */
#include "deployment2/client/win/deployment.h"

#include <cstdint>

#include "bmcore/logging/Log.h"
#include "deployment2/client/win/WinService.h"
#include "platform/com/Com.h"

namespace bw::bm::deployment2 {

namespace {

namespace depcom = bw::platform::com;

// One thread's start-up in one mode.
struct ComStartRecord {
    bw::platform::HRESULT result = bw::platform::E_FAIL;
    bool initialised = false;
    // Set after a failed attempt too, while `initialised` tells whether there is a successful call
    // to balance.
    bool started = false;
};

thread_local ComStartRecord tlsApartmentStart;
thread_local ComStartRecord tlsMultithreadedStart;

void endComStart(ComStartRecord& record) {
    if (!record.started) return;
    // COM wants one uninitialise for each successful initialise, and none for a failed one.
    if (record.initialised) depcom::coUninitialize();
    record.initialised = false;
    record.started = false;
}

void beginComStart(ComStartRecord& record, bw::platform::DWORD model, const char* callText) {
    // Undoing the earlier start first keeps the count at one per record, however often a start is
    // repeated.
    endComStart(record);
    record.result = bw::platform::E_FAIL;
    record.initialised = false;
    record.result = depcom::coInitializeEx(nullptr, model);
    // S_FALSE (1, already initialised on this thread) is a success as well and needs its own
    // uninitialise.
    record.initialised = record.result >= 0;
    record.started = true;
    logComInitializeFailure(callText, record.result);
}

}  // namespace

void logComInitializeFailure(const std::string& callText, bw::platform::HRESULT result) {
    if (result >= 0) return;
    LOG(error) << "[deployment] ERROR: " << callText << " failed: 0x" << std::hex << static_cast<std::uint32_t>(result);
}

void Startup() {
    beginComStart(tlsApartmentStart, depcom::COINIT_APARTMENTTHREADED, "CoInitializeEx(COINIT_APARTMENTTHREADED)");
    // Authentication none lets the elevated service call back into this process. Here call-backs
    // only ever come on the proxy's own connection, so this opens nothing to anyone else.
    const bw::platform::HRESULT hr =
        depcom::coInitializeSecurity(nullptr, -1, nullptr, nullptr, depcom::RPC_C_AUTHN_LEVEL_NONE,
                                     depcom::RPC_C_IMP_LEVEL_IDENTIFY, nullptr, depcom::EOAC_NONE, nullptr);
    // COM takes this setting once per process, so a repeated Startup can end here; the thread's
    // apartment stays initialised.
    if (hr < 0) {
        LOG(warning) << "[deployment] WARNING: CoInitializeSecurity failed: 0x" << std::hex
                     << static_cast<std::uint32_t>(hr)
                     << ". COM security may already be initialized; deployment service callbacks may be blocked by "
                        "default COM security.";
    }
}

void Shutdown() { endComStart(tlsApartmentStart); }

std::shared_ptr<IService> makeService(const Configuration& configuration) {
    return std::make_shared<WinService>(configuration);
}

namespace detail {

void coInitializeMultithreaded() {
    beginComStart(tlsMultithreadedStart, depcom::COINIT_MULTITHREADED, "CoInitializeEx(COINIT_MULTITHREADED)");
}

void coUninitializeMultithreaded() { endComStart(tlsMultithreadedStart); }

}  // namespace detail

}  // namespace bw::bm::deployment2
