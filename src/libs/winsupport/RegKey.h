#pragma once
// An open registry key with the reads the callers need.
#include <optional>
#include <string>

#include "platform/Registry.h"

namespace BW::Winsupport {

using bw::platform::HKEY;

class RegKey {
public:
    // Wraps `key`; an owned key is closed by the destructor. Predefined roots are not owned.
    RegKey(HKEY key, bool owned) noexcept : key_(key), owned_(owned) {}
    RegKey(RegKey&& o) noexcept : key_(o.key_), owned_(o.owned_) { o.key_ = nullptr; }
    RegKey& operator=(RegKey&& o) noexcept;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey();

    HKEY key() const noexcept { return key_; }
    bool owned() const noexcept { return owned_; }

    // Opens `subKey` (a '\' path, UTF-8) with `access`; throws std::runtime_error "Failed to access
    // registry key" for any failure.
    RegKey open(const std::string& subKey, bw::platform::DWORD access) const;
    // A REG_DWORD value of `subKey` (null: this key). Empty for a missing key or value; 0 for any
    // other failure, a value of another type included. Never throws.
    std::optional<bw::platform::DWORD> readDword(const char* subKey, const char* valueName) const noexcept;
    // A REG_SZ or REG_EXPAND_SZ value (expanded) without its trailing NUL characters. Empty for a
    // missing key or value; throws std::runtime_error "Registry key type not supported" for other
    // types and "Failed to access registry key" for other failures.
    std::optional<std::string> readValue(const char* subKey, const char* valueName) const;

private:
    HKEY key_;
    bool owned_;
};

}  // namespace BW::Winsupport
