#include "bmcore/sqlite/SetAside.h"

#include "bmcore/logging/Log.h"
#include "common/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bw::bm::sqlite {

namespace fs = std::filesystem;

namespace {

fs::path setAsideSidePath(const fs::path& file, const char* suffix) {
    fs::path side = file;
    side += suffix;
    return side;
}

// lstat: a dangling link is taken too. A name the system refuses (too long) is not taken here;
// the move to it fails and says why.
bool setAsideNameExists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || (errno != ENOENT && errno != ENAMETOOLONG);
}

// 0, or the errno of a move that replaces nothing.
int setAsideMoveWithoutReplacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // A file system without the no-replace move: a link is just as exclusive.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        const int unlinkErr = errno;
        ::unlink(to.c_str());
        return unlinkErr;
    }
    return 0;
}

void setAsideSyncFolder(const fs::path& folder) {
    const utils::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        LOG(warning) << "[sqlite] Cannot sync the folder " << folder.string() << ": " << std::strerror(errno);
}

}  // namespace

bool databaseNameTaken(const fs::path& file) {
    if (setAsideNameExists(file)) return true;
    for (const char* suffix : kSideFileSuffixes)
        if (setAsideNameExists(setAsideSidePath(file, suffix))) return true;
    return false;
}

fs::path setDatabaseAside(const fs::path& file, const std::function<fs::path(int attempt)>& candidate, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const fs::path aside = candidate(attempt);
        if (databaseNameTaken(aside)) continue;
        // Side files whose file is gone (removed or moved without them) go alone; a file that
        // appears meanwhile is a new one and stays.
        const bool withFile = setAsideNameExists(file);
        // The side files go first: a side file left behind would be read with a new file of the name.
        std::vector<const char*> moved;
        int err = 0;
        fs::path failedFrom, failedTo;
        for (const char* suffix : kSideFileSuffixes) {
            const fs::path side = setAsideSidePath(file, suffix);
            if (!setAsideNameExists(side)) continue;
            err = setAsideMoveWithoutReplacing(side, setAsideSidePath(aside, suffix));
            if (err != 0) {
                failedFrom = side;
                failedTo = setAsideSidePath(aside, suffix);
                break;
            }
            moved.push_back(suffix);
        }
        if (err == 0 && (withFile || moved.empty())) {
            err = setAsideMoveWithoutReplacing(file, aside);
            if (err != 0) {
                failedFrom = file;
                failedTo = aside;
            }
        }
        if (err == 0) {
            setAsideSyncFolder(file.has_parent_path() ? file.parent_path() : fs::path("."));
            return aside;
        }
        // Undone in reverse, so that the file keeps its side files where they were.
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            const fs::path back = setAsideSidePath(file, *it);
            if (const int undoErr = setAsideMoveWithoutReplacing(setAsideSidePath(aside, *it), back); undoErr != 0)
                LOG(error) << "[sqlite] Cannot move " << setAsideSidePath(aside, *it).string() << " back to "
                           << back.string() << ": " << std::strerror(undoErr);
        }
        if (!moved.empty()) setAsideSyncFolder(file.has_parent_path() ? file.parent_path() : fs::path("."));
        // Taken meanwhile: the next name.
        if (err == EEXIST) continue;
        throw fs::filesystem_error("Cannot set " + file.filename().string() + " aside", failedFrom, failedTo,
                                   std::error_code(err, std::generic_category()));
    }
    throw fs::filesystem_error("Cannot find a free name to set " + file.filename().string() + " aside", file,
                               std::make_error_code(std::errc::file_exists));
}

}  // namespace bw::bm::sqlite
