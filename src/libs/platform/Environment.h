#pragma once
// Environment variables.
//
// Keeps: ExpandEnvironmentStrings' "%NAME%" form (a reference to an unset variable stays as
// written, "%%" is not special), used for REG_EXPAND_SZ values.
// Differs: names are case-sensitive, as on every POSIX system.
#include <optional>
#include <string>
#include <string_view>

namespace bw::platform {

// The variable's value; nullopt when unset. `emptyIsUnset` treats "" as unset (XDG rules).
std::optional<std::string> getEnv(const char* name, bool emptyIsUnset = false);

// Replaces every "%NAME%" whose variable is set with its value.
std::string expandEnvironmentStrings(std::string_view text);

}  // namespace bw::platform
