#include "bmcore/zep/store/Folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bmcore/config/StandardFolders.h"
#include "common/UniqueFd.h"

namespace fs = std::filesystem;

namespace bw::bm::zep {

namespace {

// Nothing when the folder cannot be listed.
std::optional<std::vector<std::string>> entryNames(int dirFd) {
    // fdopendir takes the descriptor over; give it a duplicate.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return std::nullopt;
    }
    // The duplicate shares the position of earlier listings.
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Removes everything below the open folder; failed removals stay and the walk goes on.
std::uint64_t removeContents(int dirFd, const std::string& keep = {}) {
    std::uint64_t removed = 0;
    // A sub-folder that cannot be listed stays; its own removal then fails.
    for (const auto& name : entryNames(dirFd).value_or(std::vector<std::string>{})) {
        if (!keep.empty() && name == keep) continue;
        // O_NOFOLLOW: whatever is a link now (even one swapped in since the listing) fails to
        // open as a folder and is unlinked as a link below.
        const int childFd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (childFd >= 0) {
            utils::UniqueFd child(childFd);
            removed += removeContents(child.get());
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
        } else if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace

void ensureDirectory(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (fs::exists(status) && !fs::is_directory(status) && !fs::is_symlink(status))
        throw std::runtime_error("Path '" + path.string() + "' is not a folder.");
    // Creates missing levels 0700 and refuses links, foreign and shared folders.
    preparePrivateFolder(path);
}

void ensurePermissions(const fs::path& path, fs::perms permissions) {
    const auto wanted = permissions & fs::perms::owner_all;
    const auto current = fs::symlink_status(path).permissions();
    if ((current & wanted) != wanted) fs::permissions(path, wanted, fs::perm_options::add | fs::perm_options::nofollow);
}

std::uint64_t emptyTempFolder(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        ensureDirectory(path);
        const utils::UniqueFd marker(
            ::open((path / tempFolderMarker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (marker.get() < 0)
            throw std::runtime_error("The temporary folder '" + path.string() + "' cannot be marked.");
        return 0;
    }
    preparePrivateFolder(path);

    const utils::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) throw std::runtime_error("The temporary folder '" + path.string() + "' cannot be opened.");
    // The folder opened must be the one checked (not swapped since).
    struct stat opened {};
    if (::fstat(dir.get(), &opened) != 0 || ::lstat(path.c_str(), &info) != 0 || opened.st_dev != info.st_dev ||
        opened.st_ino != info.st_ino || opened.st_uid != ::geteuid())
        throw std::runtime_error("The temporary folder '" + path.string() + "' is not this user's own folder.");

    const auto listed = entryNames(dir.get());
    // Unlisted, an unmarked folder would pass for empty and a marked one for emptied.
    if (!listed) throw std::runtime_error("The temporary folder '" + path.string() + "' cannot be listed.");
    const auto& names = *listed;
    struct stat markerInfo {};
    const bool marked =
        ::fstatat(dir.get(), tempFolderMarker, &markerInfo, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(markerInfo.st_mode);
    if (!marked) {
        if (!names.empty())
            throw std::runtime_error("The temporary folder '" + path.string() +
                                     "' is not empty and was not made by the package store; nothing is removed.");
        const utils::UniqueFd marker(
            ::openat(dir.get(), tempFolderMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (marker.get() < 0)
            throw std::runtime_error("The temporary folder '" + path.string() + "' cannot be marked.");
        return 0;
    }
    return removeContents(dir.get(), tempFolderMarker);
}

}  // namespace bw::bm::zep
