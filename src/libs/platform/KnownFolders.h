#pragma once
// Known folders (SHGetKnownFolderPath) and the machine's system root.
//
// Keeps: one path per known folder; callers create the folders they write into.
// Differs: per-user folders follow the XDG base directories and user dirs; machine-wide folders
// live under the system root `$BM_SYSTEM_ROOT` (default "/"), so tests can move every one of them.
//   LocalAppData   $XDG_DATA_HOME            (~/.local/share)
//   RoamingAppData $XDG_CONFIG_HOME          (~/.config)
//   LocalState     $XDG_STATE_HOME           (~/.local/state)
//   Profile        $HOME
//   Desktop, Documents, Downloads: XDG user dirs ($XDG_CONFIG_HOME/user-dirs.dirs), else ~/Desktop, ...
//   Startup        $XDG_CONFIG_HOME/autostart
//   ProgramData    <root>/var/lib
//   ProgramFiles   <root>/opt
//   Windows        <root>/
//   Temp           $TMPDIR, else /tmp
#include <filesystem>
#include <string_view>

namespace bw::platform {

enum class KnownFolder {
    LocalAppData,
    RoamingAppData,
    Profile,
    Desktop,
    Documents,
    Downloads,
    Startup,
    ProgramData,
    ProgramFiles,
    Windows,
    Temp,
    LocalState,
};

// The folder's absolute path. Throws Win32Error (ERROR_PATH_NOT_FOUND) when HOME is needed and
// neither HOME nor the password database gives it.
std::filesystem::path knownFolderPath(KnownFolder folder);

// `$BM_SYSTEM_ROOT`, else "/". Always absolute.
std::filesystem::path systemRoot();

// The user's home folder: $HOME, else the password database.
std::filesystem::path homeFolder();

// Stable name for messages ("LocalAppData", ...).
std::string_view knownFolderName(KnownFolder folder) noexcept;

}  // namespace bw::platform
