/*
 * Builds the text of a COM exception once, at construction, and keeps the numeric code beside it
 * for callers that compare.
 */
#include "platform/ComError.h"

#include <cstdio>
#include <string>

namespace bw::platform {

namespace {
// E_POINTER gives "COM error 0x80004003 (E_POINTER)"; a code outside the switch gets the number
// alone. The cast to unsigned matches %X, since failure codes are negative as HRESULT.
std::string describe(HRESULT hr) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "COM error 0x%08X", static_cast<unsigned>(hr));
    std::string s = buf;
    switch (hr) {
        case E_POINTER: s += " (E_POINTER)"; break;
        case E_OUTOFMEMORY: s += " (E_OUTOFMEMORY)"; break;
        case E_INVALIDARG: s += " (E_INVALIDARG)"; break;
        case E_FAIL: s += " (E_FAIL)"; break;
        case E_ACCESSDENIED: s += " (E_ACCESSDENIED)"; break;
        case E_NOINTERFACE: s += " (E_NOINTERFACE)"; break;
        case REGDB_E_CLASSNOTREG: s += " (REGDB_E_CLASSNOTREG)"; break;
        case CO_E_SERVER_EXEC_FAILURE: s += " (CO_E_SERVER_EXEC_FAILURE)"; break;
        case CO_E_SERVER_STOPPING: s += " (CO_E_SERVER_STOPPING)"; break;
        case CO_E_OBJISREG: s += " (CO_E_OBJISREG)"; break;
        case RPC_E_DISCONNECTED: s += " (RPC_E_DISCONNECTED)"; break;
        case RPC_S_SERVER_UNAVAILABLE_HR: s += " (RPC_S_SERVER_UNAVAILABLE)"; break;
        case RPC_S_SERVER_TOO_BUSY_HR: s += " (RPC_S_SERVER_TOO_BUSY)"; break;
        default: break;
    }
    return s;
}
}  // namespace

// The base class stores its own copy of the text, so the temporary string may go.
ComError::ComError(HRESULT hr) : std::runtime_error(describe(hr)), hr_(hr) {}

}  // namespace bw::platform
