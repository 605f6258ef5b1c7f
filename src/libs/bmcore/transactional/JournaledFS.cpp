#include "bmcore/transactional/JournaledFS.h"

#include "bmcore/config/StandardFolders.h"
#include "bmcore/transactional/FileSteps.h"
#include "common/UniqueFd.h"

#include <cerrno>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bw::bm::transactional {

namespace fs = std::filesystem;

namespace {
std::function<void(const fs::path&)>& parkingCheckedHook() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}
}  // namespace

void setParkingCheckedHookForTests(std::function<void(const fs::path&)> hook) {
    parkingCheckedHook() = std::move(hook);
}

fs::path uniqueTempPath(const FileRoots& roots, const fs::path& folder) {
    static const char digits[] = "0123456789abcdef";
    std::random_device random;
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string name = "%%%%-%%%%-%%%%-%%%%";
        for (char& c : name)
            if (c == '%') c = digits[random() & 0xf];
        fs::path candidate = folder / name;
        if (!entryExists(roots, candidate)) return candidate;
    }
    throw std::runtime_error("Could not obtain a unique path beyond prefix: " + folder.string());
}

fs::path uniqueTempPath(const fs::path& folder) { return uniqueTempPath(*FileRoots::anywhere(), folder); }

void JournaledFS::removeDirectory(const fs::path& dir) {
    // The mode and owner go with the record, so that a rollback gives the folder back as it was.
    std::optional<FolderAttributes> attributes;
    const std::optional<struct stat> st = entryStatus(*roots_, dir);
    if (st && S_ISDIR(st->st_mode))
        attributes = FolderAttributes{static_cast<std::uint32_t>(st->st_mode & 07777), st->st_uid, st->st_gid};
    journal_.recordDirectoryDelete(DirectoryDelete{dir, attributes});
    try {
        // An empty folder only, never a file: a file given here must not vanish without a copy.
        const FileRoots::Entry entry = roots_->locate(dir);
        if (::unlinkat(entry.folder.get(), entry.name.c_str(), AT_REMOVEDIR) != 0) {
            const int err = errno;
            if (err != ENOENT)
                throw fs::filesystem_error("Cannot remove directory", dir,
                                           std::error_code(err, std::generic_category()));
        }
    } catch (const std::exception&) {
        std::throw_with_nested(std::runtime_error("Cannot remove directory in transaction."));
    }
}

void JournaledFS::removeFile(const fs::path& file) {
    // A folder would be moved aside whole, and its copy could never be deleted by the commit.
    const std::optional<struct stat> st = entryStatus(*roots_, file);
    if (st && S_ISDIR(st->st_mode))
        throw fs::filesystem_error("Cannot remove a folder as a file in transaction", file,
                                   std::make_error_code(std::errc::is_a_directory));
    const fs::path temp = tempPathFor(file);
    journal_.recordFileDelete(FileDelete{file, temp});
    moveReplacing(*roots_, file, temp);
}

fs::path JournaledFS::tempFolderFor(const fs::path& file) {
    if (!journalTemp_) return file.parent_path();
    return parkingFolderFor(*this, file, serviceParking_);
}

fs::path JournaledFS::parkingFolderFor(sysinfo::StorageInfo& mounts, const fs::path& file,
                                       const fs::path& serviceParking) {
    const MountPtr mount = mounts.mountFor(boost::filesystem::path(file.native()));
    if (!serviceParking.empty()) {
        // Root writes only to its own folders, on the file's volume so that the move is a rename.
        if (mounts.mountFor(boost::filesystem::path(serviceParking.native())) == mount) return serviceParking;
        return fs::path(mount->path.native()) / ".bwtemp";
    }
    if (mount->is_system_volume) return defaultBaseFolder() / "journal_temp";
    // Only root may make ".bwtemp" at a volume's root. A user who may remove the file may
    // write its folder, which is on the file's volume too: the copy waits there.
    if (::geteuid() != 0) return file.parent_path();
    return fs::path(mount->path.native()) / ".bwtemp";
}

namespace {

[[noreturn]] void parkingRefused(const fs::path& folder, int err) {
    const std::string shown = "'" + folder.string() + "'";
    if (err == ELOOP) throw std::runtime_error("The folder " + shown + " is a symbolic link; it is not used.");
    if (err == ENOTDIR) throw std::runtime_error("Path " + shown + " is not a folder.");
    if (err == EPERM) throw std::runtime_error("The folder " + shown + " belongs to another user; it is not used.");
    if (err == EACCES)
        throw std::runtime_error("The folder " + shown + " can be written by other users; it is not used.");
    throw fs::filesystem_error("Cannot open a parking folder", folder, std::error_code(err, std::generic_category()));
}

std::string parkingRandomName() {
    static const char digits[] = "0123456789abcdef";
    std::random_device random;
    std::string name = ".bwtemp-";
    for (int i = 0; i < 16; ++i) name.push_back(digits[random() & 0xf]);
    return name;
}

// A parking folder of root's that an earlier run made on this open volume, so that they do not
// pile up: only a folder made by this user, 0700, passes (nobody else can make one of root's).
bool parkingReuse(int volume, std::string& name, utils::UniqueFd& folder) {
    const int listFd = ::openat(volume, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return false;
    DIR* list = ::fdopendir(listFd);
    if (!list) {
        ::close(listFd);
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(list)) {
        const std::string candidate = entry->d_name;
        if (candidate == ".bwtemp" || !FileRoots::isParkingName(candidate)) continue;
        utils::UniqueFd fd;
        struct stat st {};
        if (FileRoots::openParkingFolder(volume, candidate, false, fd) != 0 || ::fstat(fd.get(), &st) != 0 ||
            (st.st_mode & 07777) != 0700)
            continue;
        name = candidate;
        folder = std::move(fd);
        found = true;
        break;
    }
    ::closedir(list);
    return found;
}

}  // namespace

fs::path JournaledFS::heldParkingFolder(const fs::path& folder) {
    if (const auto it = parking_.find(folder.native()); it != parking_.end()) return it->second;
    utils::UniqueFd parent, held;
    fs::path chosen = folder;
    if (folder.filename() == ".bwtemp") {
        // The root of another volume, which others may be able to write.
        const fs::path volume = folder.parent_path();
        parent.reset(::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!parent || ::fstat(parent.get(), &st) != 0)
            throw fs::filesystem_error("Cannot open the root of a volume", volume,
                                       std::error_code(errno, std::generic_category()));
        // A root another user owns is theirs to write whatever its mode says.
        if (st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
            if (const int err = FileRoots::openParkingFolder(parent.get(), ".bwtemp", true, held))
                parkingRefused(folder, err);
        } else {
            // Another user could claim or swap a name known in advance: this one they cannot guess,
            // and what they do to it after the check is done to a name, not to the folder held.
            std::string name;
            if (!parkingReuse(parent.get(), name, held)) {
                for (int attempt = 0;; ++attempt) {
                    name = parkingRandomName();
                    if (::mkdirat(parent.get(), name.c_str(), 0700) == 0) break;
                    if (errno != EEXIST || attempt == 9) parkingRefused(volume / name, errno);
                }
                if (const int err = FileRoots::openParkingFolder(parent.get(), name, false, held))
                    parkingRefused(volume / name, err);
            }
            chosen = volume / name;
        }
    } else {
        // A folder of the process's own, below folders only it may write: made and checked by
        // path, then held so that no later step names it again.
        preparePrivateFolder(folder);
        parent.reset(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent)
            throw fs::filesystem_error("Cannot open a folder", folder.parent_path(),
                                       std::error_code(errno, std::generic_category()));
        if (const int err = FileRoots::openParkingFolder(parent.get(), folder.filename().native(), false, held))
            parkingRefused(folder, err);
    }
    roots_->hold(chosen, std::move(held));
    parking_.emplace(folder.native(), chosen);
    return chosen;
}

fs::path JournaledFS::tempPathFor(const fs::path& file) {
    const fs::path folder = tempFolderFor(file);
    if (!journalTemp_ || folder == file.parent_path()) return uniqueTempPath(*roots_, folder);
    if (!roots_->confined()) {
        // The user's own folders, with the user's own rights. Private, never widened; a folder of
        // another user or open to others is refused.
        preparePrivateFolder(folder);
        if (parkingCheckedHook()) parkingCheckedHook()(folder);
        return uniqueTempPath(*roots_, folder);
    }
    const fs::path parking = heldParkingFolder(folder);
    if (parkingCheckedHook()) parkingCheckedHook()(parking);
    return uniqueTempPath(*roots_, parking);
}

}  // namespace bw::bm::transactional
