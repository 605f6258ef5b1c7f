/*
 * Holds a registry key handle, closes it if owned, and reads values through it. A move leaves the
 * source with a null key, so that one handle is not closed twice. Both reads give an empty
 * optional for a missing key or value but differ on other failures: readDword gives 0, while
 * readValue throws.
 */
#include "winsupport/RegKey.h"

#include <stdexcept>

#include "platform/Win32Error.h"

namespace BW::Winsupport {

namespace bp = bw::platform;

RegKey& RegKey::operator=(RegKey&& o) noexcept {
    // Without this test, a self-move would close an owned key and leave the object with null.
    if (this != &o) {
        if (owned_ && key_) bp::regCloseKey(key_);
        key_ = o.key_;
        owned_ = o.owned_;
        o.key_ = nullptr;
    }
    return *this;
}

RegKey::~RegKey() {
    if (owned_ && key_) bp::regCloseKey(key_);
}

RegKey RegKey::open(const std::string& subKey, bp::DWORD access) const {
    HKEY result = nullptr;
    if (bp::regOpenKeyEx(key_, subKey.c_str(), 0, access, &result) != bp::ERROR_SUCCESS) {
        throw std::runtime_error("Failed to access registry key");
    }
    return RegKey(result, true);
}

std::optional<bp::DWORD> RegKey::readDword(const char* subKey, const char* valueName) const noexcept {
    bp::RegValue v;
    bp::LONG r;
    try {
        r = bp::regGetValue(key_, subKey, valueName, bp::RRF_RT_REG_DWORD, &v);
    } catch (...) {
        // The method is noexcept, so an escaping exception would end the program; this code makes
        // it read as 0 instead.
        r = bp::ERROR_GEN_FAILURE;
    }
    if (r == bp::ERROR_FILE_NOT_FOUND || r == bp::ERROR_PATH_NOT_FOUND) return std::nullopt;
    return r == bp::ERROR_SUCCESS ? static_cast<bp::DWORD>(v.number) : 0u;
}

std::optional<std::string> RegKey::readValue(const char* subKey, const char* valueName) const {
    bp::RegValue v;
    bp::LONG r = bp::regGetValue(key_, subKey, valueName, bp::RRF_RT_ANY, &v);
    if (r == bp::ERROR_FILE_NOT_FOUND || r == bp::ERROR_PATH_NOT_FOUND) return std::nullopt;
    if (r != bp::ERROR_SUCCESS && r != bp::ERROR_MORE_DATA) throw std::runtime_error("Failed to access registry key");
    if (v.type != bp::REG_SZ && v.type != bp::REG_EXPAND_SZ)
        throw std::runtime_error("Registry key type not supported");
    std::string s = std::move(v.text);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

}  // namespace BW::Winsupport
