#pragma once
// The per-user folder of the secret stand-ins (credentials and the data-protection key):
// `$XDG_DATA_HOME/brindle-manager`. Folders must be the user's, 0700 and no link; files regular and
// the user's, opened without following a link. Anything else is ERROR_ACCESS_DENIED, and nothing is
// read or written. Internal to the platform layer.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/UniqueFd.h"
#include "platform/Types.h"

namespace bw::platform::secretfiles {

// Files larger than this are not secrets of this system; reading stops with an error.
inline constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

// The descriptor of a checked folder, or an error code (ERROR_PATH_NOT_FOUND when missing and not
// to be made).
struct Folder {
    bm::utils::UniqueFd fd;
    DWORD error = 0;
};

// `$XDG_DATA_HOME/brindle-manager`, made 0700 when `create` and missing.
Folder openBase(bool create);
// A sub-folder of `parent`, made 0700 when `create` and missing.
Folder openSub(int parent, const char* name, bool create);

// Reads the whole of `name` in `folder`: 0, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED (a link, not
// a regular file, another owner) or the failure's code.
DWORD readFile(int folder, const std::string& name, std::string* content);
// ERROR_FILE_NOT_FOUND when absent, ERROR_ACCESS_DENIED when present and not safe, else 0.
DWORD checkExisting(int folder, const std::string& name);
// Writes `content` to a new 0600 temporary file in `folder` and syncs it; its name in `tempName`.
DWORD writeTemporary(int folder, std::string_view content, std::string* tempName);
// Syncs the folder after a rename or link.
void syncFolder(int folder) noexcept;

}  // namespace bw::platform::secretfiles
