/*
 * Opens client connections by constructing a ConnectionWin and turning its APIException into an
 * error code, which the retrying variant uses to decide whether to try again.
 */
#include "ipc/Connect.h"

#include <chrono>
#include <thread>

#include "bmcore/logging/Log.h"
#include "ipc/ConnectionWin.h"
#include "winsupport/APIException.h"

namespace bw::bm::ipc {

namespace {
// Not locked, so it must not be replaced while another thread is connecting.
std::function<void(int, bw::platform::DWORD)> g_retryHook;  // set by tests before connecting
}  // namespace

void setConnectRetryHook(std::function<void(int, bw::platform::DWORD)> hook) { g_retryHook = std::move(hook); }

ConnectResult tryConnect(const std::string& name, Connection::Delegate* delegate) {
    try {
        return {0, std::make_unique<ConnectionWin>(name, delegate)};
    } catch (const BW::Winsupport::APIException& e) {
        return {e.errorCode(), nullptr};
    }
}

ConnectResult connect(const std::string& name, Connection::Delegate* delegate) {
    ConnectResult result = tryConnect(name, delegate);
    if (result.connection) return result;
    // Every error code is retried alike; the pauses block the calling thread, and so its run loop,
    // for at least 15 * 50 = 750 ms before giving up.
    for (int attempt = 1; attempt <= 15; ++attempt) {
        if (g_retryHook) g_retryHook(attempt, result.errorCode);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        result = tryConnect(name, delegate);
        if (result.connection) {
            LOG(debug) << "Connection succeeded at attempt " << attempt;
            return result;
        }
    }
    // Carries the last attempt's code and a null connection.
    return result;
}

}  // namespace bw::bm::ipc
