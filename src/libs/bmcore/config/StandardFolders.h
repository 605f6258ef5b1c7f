#pragma once
// The folders the system lives in. They only compute paths and create nothing, except
// preparePrivateFolder, which is the one check every user of a private folder goes through.
//
// Per-user here (each user of the machine has their own journals, markers, downloads and
// packages, so no user can plant files that another user's program acts on):
//   defaultCompanyFolder    $XDG_STATE_HOME/Brindle Works          (~/.local/state/...)
//   defaultBaseFolder       defaultCompanyFolder/Brindle Manager
//   localCompanyFolder      $XDG_DATA_HOME/Brindle Works
//   localAppFolder          localCompanyFolder/Brindle Manager
//   cefCacheFolder          $XDG_DATA_HOME/Temp/Brindle Works/cache
//   defaultLogGroupFolder   $HOME/Brindle Manager
//   configurationOverridePath $HOME/com.bw.bmconfig             (never read)
// Machine-wide, root-owned and made by the deployment service only:
//   defaultDeploymentFolder <system root>/var/lib/Brindle Works/Brindle Manager/deployment
#include "platform/KnownFolders.h"

#include <filesystem>
#include <string>

namespace bw::bm {

// The known folder's path. Throws std::runtime_error "Could not retrieve known folder from ID"
// (with the platform's error nested) when it cannot be determined. Call it as
// bm::knownFolderPath: argument lookup also finds the platform's function of the same name.
std::filesystem::path knownFolderPath(platform::KnownFolder folder);

// <system root>/var/lib.
std::filesystem::path programDataFolder();
// $XDG_DATA_HOME. Throws std::runtime_error "Could not retrieve LocalAppData folder".
std::filesystem::path localAppDataFolder();

// "Brindle Works"; one instance for the whole process.
const std::string& companyFolderName();
// "Brindle Manager".
std::string productFolderName();

std::filesystem::path defaultCompanyFolder();
std::filesystem::path defaultBaseFolder();
std::filesystem::path localCompanyFolder();
std::filesystem::path localAppFolder();
std::filesystem::path cefCacheFolder();
std::filesystem::path defaultLogGroupFolder();
std::filesystem::path configurationOverridePath();

// The deployment service's own root. The service takes its folders from here, never from a
// client's configuration text.
std::filesystem::path defaultDeploymentFolder();

// Creates the folder and its missing parents 0700 when it is missing and checks it: it must be
// a folder (not a symbolic link to one), owned by this user or by root, and writable by nobody
// else. The owner's own bits are completed to rwx, no other bit is ever added. Throws
// std::runtime_error (the check) or std::filesystem::filesystem_error (the creation).
void preparePrivateFolder(const std::filesystem::path& folder);

}  // namespace bw::bm
