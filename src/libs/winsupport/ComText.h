#pragma once
// Text across the object-RPC boundary: UTF-8 strings to and from automation strings (BSTR) and
// arrays of them (SAFEARRAY). Text received that is not well-formed UTF-16 (an unpaired surrogate)
// is an error, never changed silently; so is text to send that is not valid UTF-8.
#include <map>
#include <string>
#include <vector>

#include "platform/Bstr.h"
#include "platform/SafeArray.h"

namespace BW::Winsupport {

// The UTF-8 text of the string's SysStringLen code units; a null string gives "". The caller
// keeps its string. ComError(E_INVALIDARG) for code units that are not well-formed UTF-16.
std::string fromBSTR(bw::platform::BSTR s);
// A new string in a shared holder; ComError(E_OUTOFMEMORY) when it cannot be allocated.
// Text that is not well-formed UTF-8 (overlong forms and encoded surrogates included) is refused
// with std::invalid_argument naming it, its bad bytes escaped (utils::requireValidUtf8ToSend).
bw::platform::Bstr toBSTR(const std::string& text);
// A new vector of strings (lower bound 0), or null for an empty input; the caller owns it.
// Throws std::runtime_error "Failed to allocate COM array" or "Failed to access COM array".
bw::platform::SAFEARRAY* toSafeArray(const std::vector<std::string>& strings);
// Key, value, key, value, ... in key order; null for an empty map.
bw::platform::SAFEARRAY* toSafeArray(const std::map<std::string, std::string>& map);
// The receiving side: the strings of an array (empty for null); as fromBSTR for each.
std::vector<std::string> fromSafeArray(bw::platform::SAFEARRAY* sa);
// Pairs back into a map; an odd last element is ignored.
std::map<std::string, std::string> mapFromSafeArray(bw::platform::SAFEARRAY* sa);

}  // namespace BW::Winsupport
