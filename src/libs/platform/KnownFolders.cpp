/*
 * Turns each KnownFolder value into an absolute path taken from an environment variable, the
 * user's user-dirs.dirs file, the home folder or the system root. Per-user folders without a
 * usable setting fall back to a place under homeFolder(), machine-wide ones hang under
 * systemRoot(). Nothing is cached here, so a changed setting shows in the next call.
 */
#include "platform/KnownFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "platform/FileRead.h"
#include "platform/Win32Error.h"

namespace fs = std::filesystem;

namespace bw::platform {

namespace {

// XDG variables must hold absolute paths; relative ones are ignored by the standard.
std::optional<fs::path> absoluteEnv(const char* name) {
    auto v = getEnv(name, true);
    // A relative value such as "data" counts as unset, so callers get either an absolute path or
    // their fallback.
    if (!v || (*v)[0] != '/') return std::nullopt;
    return fs::path(*v);
}

// With HOME=/home/u, an unset XDG_DATA_HOME gives /home/u/.local/share. The home folder is looked
// up, and can throw, only when the variable gives nothing.
fs::path xdgOr(const char* name, const char* relativeToHome) {
    if (auto p = absoluteEnv(name)) return *p;
    return homeFolder() / relativeToHome;
}

// Reads XDG_<key>_DIR from user-dirs.dirs: lines of the form XDG_DESKTOP_DIR="$HOME/Desktop".
std::optional<fs::path> userDir(const char* key) {
    std::string text;
    if (readWholeFile(xdgOr("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs", text) != 0) return std::nullopt;
    std::istringstream in(text);
    const std::string prefix = std::string("XDG_") + key + "_DIR=";
    std::string line;
    while (std::getline(in, line)) {
        // Matches at the start of the line only, which passes over comment lines. The first match
        // decides the result.
        if (line.rfind(prefix, 0) != 0) continue;
        std::string value = line.substr(prefix.size());
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
        value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            std::string rest = value.substr(5);
            // "$HOME/Desktop" leaves "/Desktop" here. The slash has to go, because joining an
            // absolute path with operator/ would drop the home folder.
            if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
            // "$HOME/" alone means the folder is disabled; the fallback applies.
            if (rest.empty()) return std::nullopt;
            return homeFolder() / rest;
        }
        if (!value.empty() && value[0] == '/') return fs::path(value);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

fs::path homeFolder() {
    if (auto h = absoluteEnv("HOME")) return *h;
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
    // pw_dir points into buf and is copied into the path before buf goes away.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/') {
        return fs::path(result->pw_dir);
    }
    throwWin32("Cannot determine the home folder", ERROR_PATH_NOT_FOUND);
}

fs::path systemRoot() {
    if (auto r = absoluteEnv("BM_SYSTEM_ROOT")) return *r;
    return fs::path("/");
}

fs::path knownFolderPath(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::LocalAppData: return xdgOr("XDG_DATA_HOME", ".local/share");
        case KnownFolder::RoamingAppData: return xdgOr("XDG_CONFIG_HOME", ".config");
        case KnownFolder::Profile: return homeFolder();
        // The argument of value_or is evaluated in either case, so homeFolder() must succeed even
        // when the file names an absolute folder. The same holds for the next two.
        case KnownFolder::Desktop: return userDir("DESKTOP").value_or(homeFolder() / "Desktop");
        case KnownFolder::Documents: return userDir("DOCUMENTS").value_or(homeFolder() / "Documents");
        case KnownFolder::Downloads: return userDir("DOWNLOAD").value_or(homeFolder() / "Downloads");
        case KnownFolder::Startup: return xdgOr("XDG_CONFIG_HOME", ".config") / "autostart";
        // With BM_SYSTEM_ROOT=/srv/t this is /srv/t/var/lib; the right-hand side must stay
        // relative to remain under the root.
        case KnownFolder::ProgramData: return systemRoot() / "var/lib";
        case KnownFolder::ProgramFiles: return systemRoot() / "opt";
        case KnownFolder::Windows: return systemRoot();
        case KnownFolder::Temp:
            if (auto t = absoluteEnv("TMPDIR")) return *t;
            return fs::path("/tmp");
        case KnownFolder::LocalState: return xdgOr("XDG_STATE_HOME", ".local/state");
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    throwWin32("Unknown known folder", ERROR_INVALID_PARAMETER);
}

std::string_view knownFolderName(KnownFolder folder) noexcept {
    switch (folder) {
        case KnownFolder::LocalAppData: return "LocalAppData";
        case KnownFolder::RoamingAppData: return "RoamingAppData";
        case KnownFolder::Profile: return "Profile";
        case KnownFolder::Desktop: return "Desktop";
        case KnownFolder::Documents: return "Documents";
        case KnownFolder::Downloads: return "Downloads";
        case KnownFolder::Startup: return "Startup";
        case KnownFolder::ProgramData: return "ProgramData";
        case KnownFolder::ProgramFiles: return "ProgramFiles";
        case KnownFolder::Windows: return "Windows";
        case KnownFolder::Temp: return "Temp";
        case KnownFolder::LocalState: return "LocalState";
    }
    return "unknown";
}

}  // namespace bw::platform
