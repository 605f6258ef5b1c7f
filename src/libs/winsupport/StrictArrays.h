#pragma once
// Arrays received by the deployment service, read strictly: an array that is not a
// one-dimensional array of BSTR, or a map array with an odd number of elements, is an error
// (unlike fromSafeArray / mapFromSafeArray, which skip what they cannot use).
#include <map>
#include <string>
#include <vector>

#include "platform/SafeArray.h"

namespace BW::Winsupport {

// Each element as UTF-8 (a null element gives ""); null gives an empty list. Throws
// std::runtime_error "Failed to access COM array". The array stays the caller's.
std::vector<std::string> safeArrayToVector(bw::platform::SAFEARRAY* sa);
// Elements 2i and 2i + 1 as key and value; the first value of a repeated key stays. Throws as
// safeArrayToVector, and std::runtime_error "Expected even number of elements".
std::map<std::string, std::string> safeArrayToMap(bw::platform::SAFEARRAY* sa);

}  // namespace BW::Winsupport
