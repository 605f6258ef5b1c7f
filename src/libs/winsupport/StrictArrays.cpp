/*
 * Converts a received array into strings, and a flat key and value array into a map, refusing
 * unexpected shapes. safeArrayToMap builds on safeArrayToVector, so the same shape checks apply to
 * both.
 */
#include "winsupport/StrictArrays.h"

#include <stdexcept>

#include "platform/ComError.h"
#include "winsupport/ComText.h"

namespace BW::Winsupport {

namespace bp = bw::platform;

std::vector<std::string> safeArrayToVector(bp::SAFEARRAY* sa) {
    std::vector<std::string> out;
    if (!sa) return out;
    bp::LONG lower = 0;
    bp::LONG upper = 0;
    if (bp::failed(bp::safeArrayGetLBound(sa, 1, &lower)) || bp::failed(bp::safeArrayGetUBound(sa, 1, &upper)) ||
        sa->cDims != 1 || sa->cbElements != sizeof(bp::BSTR))
        throw std::runtime_error("Failed to access COM array");
    void* data = nullptr;
    if (bp::failed(bp::safeArrayAccessData(sa, &data))) throw std::runtime_error("Failed to access COM array");
    auto* elements = static_cast<bp::BSTR*>(data);
    try {
        // Bounds are inclusive and the data starts at index 0 whatever the lower bound: 3 to 5
        // reads elements 0 to 2, and 0 to -1 reads none. The 64-bit type keeps the subtraction
        // from overflowing.
        for (long long i = 0; i <= static_cast<long long>(upper) - lower; ++i) out.push_back(fromBSTR(elements[i]));
    } catch (...) {
        bp::safeArrayUnaccessData(sa);
        throw;
    }
    bp::safeArrayUnaccessData(sa);
    return out;
}

std::map<std::string, std::string> safeArrayToMap(bp::SAFEARRAY* sa) {
    std::map<std::string, std::string> out;
    if (!sa) return out;
    const std::vector<std::string> flat = safeArrayToVector(sa);
    if (flat.size() % 2 != 0) throw std::runtime_error("Expected even number of elements");
    // The even count checked above keeps i + 1 in range. emplace does not overwrite an existing
    // key.
    for (std::size_t i = 0; i < flat.size(); i += 2) out.emplace(flat[i], flat[i + 1]);
    return out;
}

}  // namespace BW::Winsupport
