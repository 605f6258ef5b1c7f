#include "bmcore/transactional/JournaledFS.h"

#include "bmcore/config/StandardFolders.h"
#include "bmcore/transactional/FileSteps.h"

#include <cerrno>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bw::bm::transactional {

namespace fs = std::filesystem;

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

fs::path JournaledFS::tempPathFor(const fs::path& file) {
    const fs::path folder = tempFolderFor(file);
    if (!journalTemp_ || folder == file.parent_path()) return uniqueTempPath(*roots_, folder);
    // Private, never widened; a folder of another user or open to others is refused.
    preparePrivateFolder(folder);
    return uniqueTempPath(*roots_, folder);
}

}  // namespace bw::bm::transactional
