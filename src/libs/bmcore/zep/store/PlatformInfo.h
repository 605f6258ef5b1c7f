#pragma once
// How the store names the machine it runs on: operating system, processor and locale.
#include <cstdint>
#include <map>
#include <string>

#include "bmcore/zep/model/EnumFlags.h"

namespace bw::bm::zep {

enum class Architecture : int { Unknown = 0, x86 = 1, x64 = 2, arm64 = 3 };
enum class OperatingSystem : int { Linux = 0, OSX = 1, Windows = 2 };

// "Unknown", "x86", "x64", "arm64"; std::invalid_argument
// "Value is not in Architecture enumeration range." outside them.
std::string architectureName(Architecture value);
// "Linux", "OSX", "Windows"; std::invalid_argument
// "Value is not in OperatingSystem enumeration range." outside them.
std::string operatingSystemName(OperatingSystem value);

// The operating systems a package's file names must suit.
enum class OSCompatibility : std::uint8_t { windows = 1, osx = 2 };
using OSCompatibilityFlags = EnumFlags<OSCompatibility>;
constexpr OSCompatibilityFlags operator|(OSCompatibility a, OSCompatibility b) noexcept {
    return OSCompatibilityFlags(a) | b;
}

// The running system: Linux, its processor, its version as major.minor.
OperatingSystem currentOperatingSystem() noexcept;
Architecture currentArchitecture();

using PlatformVariables = std::map<std::string, std::string>;

// "name", "version", "arch" and "locale" of the running system. Throws when the version cannot be read.
std::map<std::string, std::string> getPlatformInfo();

// "platform.<os>.version", "platform.<os>.arch" and "platform.locale", <os> being the system's name in
// lower case ("platform.linux.version").
PlatformVariables platformVariables();

}  // namespace bw::bm::zep
