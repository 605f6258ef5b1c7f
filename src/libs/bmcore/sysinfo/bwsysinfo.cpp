/*
 * Answers questions about the machine: its folders, kernel version, processor, proxy settings,
 * identifier, running processes and the versions of files. Several answers come in two halves, one
 * that asks the system and one that works only on the values passed in, as when getOSVersion hands
 * the kernel's release text to osVersionFromRelease. Failure is reported in different ways:
 * folders and the OS version throw, the proxy report turns errors into text, the process list is
 * logged and left empty, and other lookups return none or Unknown. No state is kept here between
 * calls, so they may come in any order.
 */
#include "bmcore/sysinfo/bwsysinfo.h"

#include <iconv.h>
#include <sys/statfs.h>
#include <sys/utsname.h>

#include <utf8.h>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bmcore/logging/Log.h"
#include "bmcore/sysinfo/VersionBlock.h"
#include "platform/Environment.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/Win32Error.h"

namespace bw::bm::sysinfo {
namespace fs = boost::filesystem;

namespace {

// The identifier's constants: never change them, or every machine's identifier changes.
constexpr std::array<std::uint8_t, 256> kSubstitution = {
    0x39, 0x35, 0xB2, 0xF3, 0xD8, 0xE4, 0xB9, 0xAE, 0x04, 0x87, 0x93, 0x12, 0x44, 0xA3, 0xC3, 0xCD, 0xDD, 0x42, 0x18,
    0x95, 0xBD, 0x7C, 0x48, 0x8C, 0xC0, 0x1F, 0xB7, 0xC6, 0x9D, 0xFB, 0x60, 0x74, 0x8B, 0xA0, 0x68, 0xB3, 0x92, 0x43,
    0x4A, 0x02, 0x98, 0xBA, 0x7A, 0x38, 0x8D, 0xE5, 0x84, 0x67, 0xEB, 0xF7, 0xB0, 0x15, 0xBF, 0x3E, 0x7D, 0xF6, 0xDC,
    0xFC, 0x9A, 0x3F, 0x5C, 0x4B, 0xEE, 0x80, 0xCF, 0xF9, 0x10, 0x3B, 0x9F, 0xBC, 0x32, 0xFD, 0x6D, 0x0B, 0x0F, 0x3C,
    0xDA, 0x79, 0xDF, 0x20, 0xBB, 0x14, 0x21, 0xD2, 0x11, 0xA2, 0x4F, 0xB1, 0xA6, 0xA7, 0xB5, 0xEC, 0x47, 0xE8, 0x46,
    0xD7, 0xE9, 0x7E, 0x9E, 0x30, 0xEF, 0x72, 0x05, 0xF1, 0xAB, 0x52, 0xCB, 0xF0, 0x2B, 0x75, 0xCA, 0x5A, 0x17, 0x71,
    0xD0, 0x8E, 0xD1, 0x73, 0x33, 0x23, 0x25, 0x7F, 0xE1, 0xA4, 0x58, 0x1A, 0xAF, 0x3A, 0xAA, 0x1E, 0x19, 0xB8, 0x99,
    0xA1, 0xD9, 0x4D, 0x61, 0xA9, 0x55, 0xD6, 0x22, 0x00, 0x34, 0xED, 0x31, 0x4C, 0x90, 0x28, 0x49, 0x56, 0x94, 0x66,
    0x16, 0xC1, 0x0C, 0xE2, 0x59, 0x6C, 0xAD, 0xDB, 0xFE, 0xA5, 0x9C, 0x5D, 0x36, 0x7B, 0x37, 0x01, 0xF4, 0x8F, 0xF5,
    0x6F, 0xC9, 0x69, 0x2A, 0x96, 0xBE, 0x2F, 0x54, 0xC8, 0xE3, 0x89, 0x45, 0x0E, 0x6A, 0x86, 0xF2, 0xCE, 0xD5, 0xFF,
    0x08, 0xD3, 0x65, 0x2C, 0x0A, 0x26, 0xB4, 0x3D, 0x2D, 0x5B, 0x62, 0x8A, 0xFA, 0x64, 0x27, 0x70, 0x41, 0x13, 0xC4,
    0x1B, 0xE0, 0xC5, 0x9B, 0x07, 0x91, 0x06, 0xC7, 0x83, 0x5E, 0x40, 0x57, 0xDE, 0x0D, 0xB6, 0x51, 0x6B, 0x81, 0x1C,
    0xE6, 0x50, 0x6E, 0xCC, 0xF8, 0xEA, 0x76, 0x09, 0xD4, 0x4E, 0x5F, 0x1D, 0xC2, 0xE7, 0x29, 0x53, 0x78, 0x85, 0x77,
    0x97, 0x88, 0x24, 0x82, 0xA8, 0xAC, 0x63, 0x03, 0x2E,
};
constexpr std::string_view kAlphabet = "X3WY5CTP8FQADVZB";

// Each byte becomes two letters: it is replaced through the table, then each half of the result
// picks a letter. A substituted value of 0x2A gives 'W' (index 2) and 'Q' (index 10).
void encodeByte(std::string& out, std::uint8_t byte) {
    const std::uint8_t s = kSubstitution[byte];
    out.push_back(kAlphabet[s >> 4]);
    out.push_back(kAlphabet[s & 0x0F]);
}

std::optional<utsname> systemName() {
    utsname name{};
    if (::uname(&name) != 0) return std::nullopt;
    return name;
}

// The file-system type of the mount at exactly `mountPoint`; the last listed one is on top.
std::string fileSystemTypeAt(const std::string& mountPoint) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, type;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        if (!(fields >> id >> parent >> device >> root >> point) || point != mountPoint) continue;
        // The number of optional fields varies from line to line, so the type cannot be found by
        // counting; it is the field after the lone "-".
        while (fields >> field && field != "-") {}
        // Overwrites what an earlier line gave instead of stopping at the first match. When no
        // line matches, the result stays empty.
        if (fields >> field) type = field;
    }
    return type;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    // `last` is the index of the last character kept, hence the + 1: for " a b " first is 1, last
    // is 3 and three characters remain.
    return std::string(text.substr(first, last - first + 1));
}

bool isScheme(std::string_view text) {
    // The cast is needed because isalpha and isalnum are undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

fs::path getSpecialFolderPath(SpecialFolder folder) {
    using platform::KnownFolder;
    KnownFolder known{};
    switch (folder) {
        case SpecialFolder::LocalAppData: known = KnownFolder::LocalAppData; break;
        case SpecialFolder::ProgramData: known = KnownFolder::ProgramData; break;
        case SpecialFolder::UserHome: known = KnownFolder::Profile; break;
        // These two values share one folder, so whatever is stored under either must not clash by
        // name.
        case SpecialFolder::AppData:
        case SpecialFolder::UserPrefs: known = KnownFolder::RoamingAppData; break;
        case SpecialFolder::Desktop: known = KnownFolder::Desktop; break;
        case SpecialFolder::Documents: known = KnownFolder::Documents; break;
        case SpecialFolder::Downloads: known = KnownFolder::Downloads; break;
        default:
            // Thrown outside the try block below, so callers get invalid_argument itself and not
            // the wrapped runtime_error.
            throw std::invalid_argument("No special folder mapping to integral value: " +
                                        std::to_string(static_cast<int>(folder)));
    }
    try {
        return fs::path(platform::knownFolderPath(known).string());
    } catch (const std::exception&) {
        // The first cause travels inside the new exception and can be reached with
        // std::rethrow_if_nested.
        std::throw_with_nested(std::runtime_error("Cannot get a path for the requested special folder"));
    }
}

std::optional<BW::Deft::Data::Version> osVersionFromRelease(std::string_view release) {
    // "6.1.0-18-amd64": the first two numbers.
    unsigned major = 0, minor = 0;
    const char* p = release.data();
    const char* end = p + release.size();
    auto [afterMajor, e1] = std::from_chars(p, end, major);
    // from_chars takes neither leading blanks nor a sign, so the text must begin with a digit. The
    // test for the end has to come before the character is read.
    if (e1 != std::errc() || afterMajor == end || *afterMajor != '.') return std::nullopt;
    auto [afterMinor, e2] = std::from_chars(afterMajor + 1, end, minor);
    // "6." fails here because no digit follows the dot. What comes after the second number is
    // ignored.
    if (e2 != std::errc()) return std::nullopt;
    return BW::Deft::Data::Version(major, minor);
}

BW::Deft::Data::Version getOSVersion() {
    const auto name = systemName();
    const auto version = name ? osVersionFromRelease(name->release) : std::nullopt;
    // The same exception covers a failed uname and a release that does not start with two numbers.
    if (!version) throw std::logic_error("Cannot retrieve 'RtlGetVersion' function.");
    return *version;
}

Architecture architectureFromMachine(std::string_view machine) {
    if (machine == "x86_64" || machine == "amd64") return Architecture::X64;
    // Matches i386 to i686. The length is tested first, so the indexing stays within the text.
    if (machine.size() == 4 && machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' && machine.substr(2) == "86")
        return Architecture::X86;
    if (machine == "aarch64" || machine == "arm64") return Architecture::Arm64;
    return Architecture::Unknown;
}

// Goes by the machine name that uname reports, not by the pointer size of this process;
// isWow64Process relies on that difference.
Architecture getArchitecture() {
    const auto name = systemName();
    return name ? architectureFromMachine(name->machine) : Architecture::Unknown;
}

// Converts to UTF-8 first and, for other code pages, from there with iconv one character at a
// time. Damaged input or a character without a counterpart leads to a replacement mark; only a
// code page that iconv does not know throws.
std::string narrow(std::u16string_view wide, unsigned codePage) {
    if (wide.empty()) return {};
    std::string utf8;
    try {
        utf8::utf16to8(wide.begin(), wide.end(), std::back_inserter(utf8));
    } catch (const utf8::exception&) {
        // Lone surrogates: convert what is valid and mark the rest, as the system does.
        utf8.clear();
        std::u16string repaired;
        for (std::size_t i = 0; i < wide.size(); ++i) {
            const char16_t c = wide[i];
            // A proper pair is copied whole, and ++i steps over its second half so that it is not
            // seen as a lone one. D83D DE00 stays as it is, while D83D 0041 becomes FFFD 0041.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
                repaired.push_back(c);
                repaired.push_back(wide[++i]);
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                repaired.push_back(u'\uFFFD');
            } else {
                repaired.push_back(c);
            }
        }
        // No lone surrogate is left in `repaired`, so the checked conversion that threw above
        // succeeds now.
        utf8::utf16to8(repaired.begin(), repaired.end(), std::back_inserter(utf8));
    }
    // All of these code pages are treated as UTF-8, so the text is done without iconv.
    if (codePage == CP_ACP || codePage == CP_OEMCP || codePage == 3 || codePage == CP_UTF8) return utf8;

    const std::string target = "CP" + std::to_string(codePage);
    iconv_t cd = ::iconv_open(target.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("Narrowing string conversion failed");
    std::string out;
    auto it = utf8.begin();
    while (it != utf8.end()) {
        auto next = it;
        // The unchecked step relies on `utf8` being well formed, which holds because utf16to8
        // produced it.
        utf8::unchecked::next(next);
        char* in = &*it;
        std::size_t inLeft = static_cast<std::size_t>(next - it);
        char buffer[8];
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        // Because each character is converted by itself, one that fails costs a single '?' and the
        // rest still goes through. Whatever a failed call left in the buffer is dropped.
        if (::iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1))
            out.push_back('?');
        else
            out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        it = next;
    }
    ::iconv_close(cd);
    return out;
}

// The order of the steps matters: scheme, then credentials, then path. "user:p/w@host:8080/x"
// becomes "host:8080". `rest` is a view into `text`, so `text` must stay alive and unchanged until
// the result is built.
std::string proxyWithoutCredentials(std::string_view url) {
    const std::string text = trimmed(url);
    std::string scheme;
    std::string_view rest = text;
    // Only a real scheme (a letter, then letters, digits, '+', '-', '.') is kept: a "://" inside
    // the credentials of a value without one must not carry them into the report.
    if (const auto sep = rest.find("://"); sep != std::string_view::npos && isScheme(rest.substr(0, sep))) {
        scheme = std::string(rest.substr(0, sep + 3));
        rest.remove_prefix(sep + 3);
    }
    // A password may hold '/', '?' or '#' unescaped: everything up to the last '@' goes.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // Must come after the '@' step: cutting "user:p/w@host" at its first '/' would leave "user:p",
    // the start of the password, in the report.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    return scheme + std::string(rest);
}

std::string proxyReport(const EnvironmentLookup& lookup) {
    try {
        auto value = [&](const char* lower, const char* upper) -> std::string {
            // The lower-case name wins. A variable that is set but blank counts as unset, so the
            // upper-case one still gets its turn.
            if (auto v = lookup(lower); v && !trimmed(*v).empty()) return trimmed(*v);
            if (auto v = lookup(upper); v && !trimmed(*v).empty()) return trimmed(*v);
            return {};
        };
        struct Scheme {
            const char* label;
            const char* lower;
            const char* upper;
        };
        const Scheme schemes[] = {{"http", "http_proxy", "HTTP_PROXY"},
                                  {"https", "https_proxy", "HTTPS_PROXY"},
                                  {"ftp", "ftp_proxy", "FTP_PROXY"},
                                  {"all", "all_proxy", "ALL_PROXY"}};
        std::string servers;
        for (const auto& s : schemes) {
            const std::string v = value(s.lower, s.upper);
            if (v.empty()) continue;
            if (!servers.empty()) servers += ";";
            // The entries are joined as in "http=a:1;https=b:2". Each value passes through
            // proxyWithoutCredentials before it reaches the text.
            servers += std::string(s.label) + "=" + proxyWithoutCredentials(v);
        }
        std::string bypass = value("no_proxy", "NO_PROXY");
        // The environment separates hosts with commas; the report uses ';' here as it does in the
        // server list.
        for (char& c : bypass)
            if (c == ',') c = ';';

        std::string report = "Current proxy settings (from the environment):\n\n";
        // Without a server the bypass list has no effect, so it is left out even when it is set.
        if (servers.empty()) return report + "    Direct access (no proxy server).\n";
        report += "    Proxy Server(s) :  " + servers + "\n";
        report += "    Bypass List     :  " + (bypass.empty() ? std::string("(none)") : bypass) + "\n";
        return report;
    } catch (const std::exception& e) {
        return std::string("Proxy settings retrieval failed: system_error - ") + e.what();
    }
}

// proxyReport already turns a std::exception into text. The handlers here also cover what is
// thrown outside its try block or is of another type, so that the caller gets a line to show.
std::string getProxySettings() {
    try {
        return proxyReport([](const char* name) { return platform::getEnv(name, true); });
    } catch (const std::exception& e) {
        return std::string("Proxy settings retrieval failed: system_error - ") + e.what();
    } catch (...) {
        return "Proxy settings retrieval failed: system_error - unknown error";
    }
}

// The result has two letters per input byte: the root, four bytes of serial number, then the file
// system's name. Root "/" with "ext4" makes 1 + 4 + 4 = 9 bytes, so 18 letters. Without a volume
// only the root is encoded.
std::string machineIdentifierFor(std::string_view root, const std::optional<VolumeInformation>& volume) {
    std::string out;
    for (char c : root) encodeByte(out, static_cast<std::uint8_t>(c));
    if (volume) {
        // Lowest byte first by shifting, so the identifier does not depend on the host's byte
        // order.
        for (int i = 0; i < 4; ++i) encodeByte(out, static_cast<std::uint8_t>(volume->serialNumber >> (8 * i)));
        for (char c : volume->fileSystemName) encodeByte(out, static_cast<std::uint8_t>(c));
    }
    return out;
}

std::string getMachineIdentifier() {
    // The root of the volume that holds the system folder, and what that volume says of itself.
    std::string root = "/";
    // If the folder cannot be found, `root` keeps its "/" and an identifier is still made.
    try {
        root = platform::knownFolderPath(platform::KnownFolder::Windows).root_path().string();
    } catch (const std::exception&) {}
    std::optional<VolumeInformation> volume;
    struct statfs st {};
    // When statfs fails, `volume` stays empty and the identifier is the shorter one made from the
    // root alone.
    if (::statfs(root.c_str(), &st) == 0) {
        int id[2];
        static_assert(sizeof id == sizeof st.f_fsid);
        // The members of f_fsid have no portable name, so its bytes are copied out; the assertion
        // above stops the build should the sizes ever differ.
        std::memcpy(id, &st.f_fsid, sizeof id);
        // XOR folds the two 32-bit halves into the single serial number that machineIdentifierFor
        // expects.
        volume = VolumeInformation{static_cast<std::uint32_t>(id[0]) ^ static_cast<std::uint32_t>(id[1]),
                                   fileSystemTypeAt(root)};
    }
    return machineIdentifierFor(root, volume);
}

std::vector<std::uint32_t> getRunningPIDs() {
    // Both handlers log and fall through to the empty list, so a caller cannot tell a failure from
    // an empty result. The second has no code of its own to report and logs the general one.
    try {
        std::vector<std::uint32_t> pids;
        for (const auto& p : platform::enumerateProcesses()) pids.push_back(static_cast<std::uint32_t>(p.pid));
        return pids;
    } catch (const platform::Win32Error& e) {
        LOG(error) << "[sysinfo] Failed to enumerate running processes; system error code: " << e.code();
    } catch (const std::exception&) {
        LOG(error) << "[sysinfo] Failed to enumerate running processes; system error code: "
                   << platform::ERROR_GEN_FAILURE;
    }
    return {};
}

std::optional<fs::path> pathByPID(std::uint32_t pid) {
    // A process that ended or belongs to a user we may not examine has no readable image: none.
    if (auto path = platform::processImagePath(static_cast<int>(pid))) return fs::path(path->string());
    return std::nullopt;
}

bool isProcessRunning(const fs::path& executable) {
    const std::filesystem::path wanted(executable.string());
    // The list is a snapshot: a process that ends before its path is asked for yields none and is
    // skipped. If the list cannot be read, it is empty and the answer is false.
    for (const auto pid : getRunningPIDs()) {
        const auto path = pathByPID(pid);
        // The files are compared through sameFile rather than by path text. The detour through
        // strings is needed because boost and std paths are unrelated types.
        if (path && platform::sameFile(std::filesystem::path(path->string()), wanted)) return true;
    }
    return false;
}

bool isWow64Process() {
    // A 64-bit build settles this while compiling. A 32-bit build has to ask which machine the
    // kernel reports.
    if constexpr (sizeof(void*) >= 8) {
        return false;
    } else {
        return getArchitecture() == Architecture::X64 || getArchitecture() == Architecture::Arm64;
    }
}

std::optional<BW::Deft::Data::Version> getFileVersion(const fs::path& file) {
    const auto block = readVersionBlock(file);
    if (!block) return std::nullopt;
    // A block may exist without a usable "FileVersion"; that gives none as well, just like a file
    // without a block.
    const auto parts = block->fileVersion();
    if (!parts) return std::nullopt;
    return BW::Deft::Data::Version((*parts)[0], (*parts)[1], (*parts)[2], (*parts)[3]);
}

}  // namespace bw::bm::sysinfo
