/*
 * Turns the operating system, processor, version and locale into text under two sets of keys, one
 * plain and one prefixed with "platform.". Both maps are filled from the same helpers, so a value
 * such as the architecture is spelled alike in each. Nothing is cached here: the version,
 * processor and locale are queried again on every call.
 */
#include "bmcore/zep/store/PlatformInfo.h"

#include <array>
#include <stdexcept>

#include "bmcore/sysinfo/bwsysinfo.h"
#include "bmcore/zep/fscompat/SystemQueries.h"

namespace bw::bm::zep {

std::string architectureName(Architecture value) {
    // The enumerator's number is the index, so the order must follow the enum: x64 is 2 and
    // selects the third name.
    static constexpr std::array<const char*, 4> names{"Unknown", "x86", "x64", "arm64"};
    const auto index = static_cast<int>(value);
    // The signed index lets a negative value be caught before the cast to an unsigned type.
    if (index < 0 || index >= static_cast<int>(names.size()))
        throw std::invalid_argument("Value is not in Architecture enumeration range.");
    return names[static_cast<std::size_t>(index)];
}

std::string operatingSystemName(OperatingSystem value) {
    static constexpr std::array<const char*, 3> names{"Linux", "OSX", "Windows"};
    const auto index = static_cast<int>(value);
    if (index < 0 || index >= static_cast<int>(names.size()))
        throw std::invalid_argument("Value is not in OperatingSystem enumeration range.");
    return names[static_cast<std::size_t>(index)];
}

OperatingSystem currentOperatingSystem() noexcept { return OperatingSystem::Linux; }

Architecture currentArchitecture() {
    switch (sysinfo::getArchitecture()) {
        case sysinfo::Architecture::X86: return Architecture::x86;
        case sysinfo::Architecture::X64: return Architecture::x64;
        case sysinfo::Architecture::Arm64: return Architecture::arm64;
        // Listed in place of a default label, so compilers that check switches can point out a new
        // enumerator.
        case sysinfo::Architecture::Unknown: break;
    }
    return Architecture::Unknown;
}

namespace {

std::string versionText() {
    const auto version = sysinfo::getOSVersion();
    // Only two parts are kept: major 6 and minor 8 give "6.8".
    return std::to_string(version.majorPart()) + "." + std::to_string(version.minorPart());
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        // Changes only A to Z, whatever the C locale: "OSX" becomes "osx", and other bytes pass
        // through.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::map<std::string, std::string> getPlatformInfo() {
    return {
        {"name", operatingSystemName(currentOperatingSystem())},
        {"version", versionText()},
        {"arch", architectureName(currentArchitecture())},
        {"locale", userLocaleName()},
    };
}

PlatformVariables platformVariables() {
    const std::string prefix = "platform." + lowerAscii(operatingSystemName(currentOperatingSystem()));
    return {
        {prefix + ".version", versionText()},
        {prefix + ".arch", architectureName(currentArchitecture())},
        {"platform.locale", userLocaleName()},
    };
}

}  // namespace bw::bm::zep
