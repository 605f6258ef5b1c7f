#pragma once
// The client side: connecting to a listener's endpoint.
#include <functional>
#include <memory>
#include <string>

#include "ipc/Connection.h"
#include "platform/Types.h"

namespace bw::bm::ipc {

struct ConnectResult {
    bw::platform::DWORD errorCode = 0;  // Win32 code of the attempt that decided; 0 when connected
    std::unique_ptr<Connection> connection;
};

// One attempt on the calling thread's run loop: {0, connection} or {error code, none}. Only the
// errors of the connect become codes; others (a name that is not UTF-8, no run loop) throw.
ConnectResult tryConnect(const std::string& name, Connection::Delegate* delegate);

// Up to 16 attempts 50 ms apart; a success after a retry writes "Connection succeeded at attempt "
// and the retry number to the standard output.
ConnectResult connect(const std::string& name, Connection::Delegate* delegate);

// For tests: called before each pause of `connect` with the number of the coming retry and the
// last attempt's error code, so that a test can act between two attempts. Empty by default.
void setConnectRetryHook(std::function<void(int retry, bw::platform::DWORD lastError)> hook);

}  // namespace bw::bm::ipc
