#pragma once
// COM start-up, security, activation of local servers and connection control.
//
// Keeps: CoInitializeEx (S_OK, then S_FALSE on the same thread, RPC_E_CHANGED_MODE for the other
// model) / CoUninitialize; CoInitializeSecurity once per process (RPC_E_TOO_LATE after that, or
// after the first activation or registration); CoCreateInstance for CLSCTX_LOCAL_SERVER;
// CoRegisterClassObject / CoRevokeClassObject; CoDisconnectObject; IExternalConnection on server
// objects (AddConnection(EXTCONN_STRONG, 0) when first handed out on a connection,
// ReleaseConnection(EXTCONN_STRONG, 0, TRUE) then Release when the last reference of that
// connection goes, when the connection ends, or on CoDisconnectObject); the HRESULTs callers
// test (REGDB_E_CLASSNOTREG, CO_E_SERVER_EXEC_FAILURE, CO_E_OBJISREG, CO_E_SERVER_STOPPING,
// RPC_E_DISCONNECTED for calls under way when the peer goes, RPC_S_SERVER_UNAVAILABLE after).
//
// Differs:
// - One AF_UNIX stream connection per activation, with length-prefixed frames (at most 16 MiB;
//   a larger one ends the connection) multiplexed by call id. Call-backs travel on the client's
//   own connection: a client never listens. Calls have no time-out; the connection's end ends
//   them. Incoming calls run on a pool of threads that grows while callees block; apartments are
//   recorded but every incoming call runs on the pool (no single-threaded message pumping).
// - A server accepts at most 16 connections of one uid at a time; a further one is refused with
//   RPC_S_SERVER_TOO_BUSY (0x800706BB), and other uids are not affected.
// - A peer dead by any means releases what it held at once (no ping time-out).
// - Registration lives in the registry stand-in: HKCU, then HKLM, key
//   `Software\Classes\CLSID\{clsid}` with the sub-key `LocalServer32` (default value: the program,
//   REG_SZ, or its argv as REG_MULTI_SZ; started as the caller, in a new session, its output
//   appended to "<endpoint>.log") or the value `LocalService` (the service's name; never started
//   by a client: the init system's socket starts it). The endpoint is the class id in lower case
//   with braces, in the machine runtime folder (HKLM) or the user's runtime folder (HKCU).
// - Peers are read with SO_PEERCRED. A server accepts only its own uid unless its
//   CoInitializeSecurity descriptor allows interactive, authenticated users or everyone (then
//   any uid; `callerCredentials` tells the caller's); a client accepts a server of root or its own
//   uid only (E_ACCESSDENIED). Objects exported on a connection are reachable from it only.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/Sddl.h"
#include "platform/UnixSocket.h"
#include "platform/com/Marshal.h"
#include "platform/com/Unknown.h"

namespace bw::platform::com {

inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;

inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD EOAC_NONE = 0;
inline constexpr DWORD COM_RIGHTS_EXECUTE = 0x1;

// The largest frame (a call with its arguments, a reply with its results) a connection carries;
// a peer that sends a larger one loses the connection.
inline constexpr std::uint32_t maxFrameBytes = 16u * 1024 * 1024;

HRESULT coInitializeEx(void* reserved, DWORD coInit);
void coUninitialize();

// `descriptor` null: only the process's own uid may call it. Authentication arguments are
// accepted and not used (the socket's peer credentials are the authentication).
HRESULT coInitializeSecurity(const SecurityDescriptor* descriptor, LONG authnServices, void* authnService,
                             void* reserved1, DWORD authnLevel, DWORD impLevel, void* authList, DWORD capabilities,
                             void* reserved3);

HRESULT coCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** out);
template <class I>
HRESULT coCreateInstance(const CLSID& clsid, ComPtr<I>* out) {
    return coCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, I::iid(), out->putVoid());
}

// Binds the class's endpoint (a stale socket of this uid is replaced under the endpoint's lock; a
// live one gives CO_E_OBJISREG) or adopts the listening socket the init system passed for it.
HRESULT coRegisterClassObject(const CLSID& clsid, IUnknown* classObject, DWORD context, DWORD flags, DWORD* cookie);
// Stops accepting; unlinks the endpoint only when this process bound it. Live connections stay.
HRESULT coRevokeClassObject(DWORD cookie);

// Releases every connection's hold on `object` (ReleaseConnection and Release as when its
// client goes); later calls on it from those clients fail with RPC_E_DISCONNECTED.
HRESULT coDisconnectObject(IUnknown* object, DWORD reserved);

using PeerCredentials = bw::platform::PeerCredentials;  // from the socket module
// The peer of the connection whose call (CreateInstance included) runs on this thread.
std::optional<PeerCredentials> callerCredentials();
// The peer process of a proxy; nullopt when `object` is not a proxy.
std::optional<PeerCredentials> proxyPeerCredentials(IUnknown* object);
// Calls `onEnd` once, on a pool thread, when the connection that `proxy` uses ends (at once when
// it has already ended). When no pool thread can be started it runs on the thread that saw the end
// (the caller's, when it had ended already), and once the exit began not at all. E_INVALIDARG when
// `proxy` is not a proxy.
HRESULT coAdviseDisconnect(IUnknown* proxy, std::function<void()> onEnd);

// Ends the connection that `proxy` uses now, as if its peer had gone: calls in flight on it fail and
// its end listeners run. For a peer that stopped answering. E_INVALIDARG when `proxy` is not a proxy.
HRESULT coDisconnectProxy(IUnknown* proxy);

// How long coCreateInstance waits for a server to answer (default 60 s); a server that took the
// connection and answered nothing by then fails it with RPC_E_TIMEOUT.
void coSetActivationTimeout(std::chrono::milliseconds timeout);

// The endpoint a class registered under `machineWide` (HKLM) or the user's hive uses.
std::filesystem::path classEndpoint(const CLSID& clsid, bool machineWide);

}  // namespace bw::platform::com
