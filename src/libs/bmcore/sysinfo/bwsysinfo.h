#pragma once
// Questions about the machine and the running system: special folders, the operating system
// and processor, proxy settings, a stable machine identifier, running processes and the version
// stamped into an executable. Free functions without state; any thread may call them.
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Version.h"

namespace bw::bm::sysinfo {

enum class SpecialFolder : int {
    LocalAppData = 1,  // $XDG_DATA_HOME
    ProgramData = 2,   // <system root>/var/lib
    UserHome = 3,      // $HOME
    AppData = 4,       // $XDG_CONFIG_HOME
    UserPrefs = 5,     // the same folder as AppData
    Desktop = 6,
    Documents = 7,
    Downloads = 8,
};

enum class Architecture : int { Unknown = 0, X86 = 1, X64 = 2, Arm64 = 3 };

// Throws std::invalid_argument "No special folder mapping to integral value: <n>" outside 1 to 8
// and std::runtime_error "Cannot get a path for the requested special folder" (cause nested).
boost::filesystem::path getSpecialFolderPath(SpecialFolder folder);

// The kernel's version as major.minor (two parts). Throws std::logic_error
// "Cannot retrieve 'RtlGetVersion' function." when the system does not report one.
BW::Deft::Data::Version getOSVersion();
std::optional<BW::Deft::Data::Version> osVersionFromRelease(std::string_view release);

// The machine's processor: x86_64 is X64, i386 to i686 X86, aarch64 Arm64, anything else Unknown.
Architecture getArchitecture();
Architecture architectureFromMachine(std::string_view machine);

// Code page numbers as Windows names them; 0 (ANSI), 1 (OEM), 3 (thread ANSI) and 65001 are UTF-8.
inline constexpr unsigned CP_ACP = 0;
inline constexpr unsigned CP_OEMCP = 1;
inline constexpr unsigned CP_UTF8 = 65001;
// UTF-16 text in the code page; characters the code page lacks become '?', invalid UTF-16
// becomes U+FFFD. Throws std::runtime_error "Narrowing string conversion failed" for a code page
// this system cannot convert to.
std::string narrow(std::u16string_view wide, unsigned codePage);

// A report of the proxy environment variables (http_proxy, https_proxy, ftp_proxy, all_proxy,
// no_proxy and their upper-case forms) without any user name or password. Never throws.
std::string getProxySettings();
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::string proxyReport(const EnvironmentLookup& lookup);
// "scheme://host:port" of a proxy URL: credentials, path, query and fragment dropped.
std::string proxyWithoutCredentials(std::string_view url);

// Upper-case letters and digits, two per byte of the system volume's root text, serial number
// (lowest byte first) and file-system name; the same on every call on one machine.
std::string getMachineIdentifier();
struct VolumeInformation {
    std::uint32_t serialNumber = 0;
    std::string fileSystemName;
};
// The encoding on its own; without volume information only the root is encoded.
std::string machineIdentifierFor(std::string_view root, const std::optional<VolumeInformation>& volume);

// Every process this process can see; empty (after an error record) when they cannot be listed.
std::vector<std::uint32_t> getRunningPIDs();
// The executable of a process; none when it has ended or belongs to a user we cannot examine.
std::optional<boost::filesystem::path> pathByPID(std::uint32_t pid);
// True when a running process's executable is the same file as `executable` (file identity, so
// another spelling or a symbolic link to it counts).
bool isProcessRunning(const boost::filesystem::path& executable);

// True for a 32-bit build of this program on a 64-bit system.
bool isWow64Process();

// The "FileVersion" of the file's version block (appended or beside it); none without one.
std::optional<BW::Deft::Data::Version> getFileVersion(const boost::filesystem::path& file);

}  // namespace bw::bm::sysinfo
