#include "bmcore/transactional/JournaledFS.h"

#include "bmcore/config/StandardFolders.h"
#include "bmcore/transactional/FileSteps.h"

#include <cerrno>
#include <random>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace bw::bm::transactional {

namespace fs = std::filesystem;

fs::path uniqueTempPath(const fs::path& folder) {
    static const char digits[] = "0123456789abcdef";
    std::random_device random;
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string name = "%%%%-%%%%-%%%%-%%%%";
        for (char& c : name)
            if (c == '%') c = digits[random() & 0xf];
        fs::path candidate = folder / name;
        if (!entryExists(candidate)) return candidate;
    }
    throw std::runtime_error("Could not obtain a unique path beyond prefix: " + folder.string());
}

void JournaledFS::removeDirectory(const fs::path& dir) {
    // The mode and owner go with the record, so that a rollback gives the folder back as it was.
    std::optional<FolderAttributes> attributes;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        attributes = FolderAttributes{static_cast<std::uint32_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
    journal_.recordDirectoryDelete(DirectoryDelete{dir, attributes});
    try {
        // rmdir, not a general removal: a file given here must not vanish without a copy.
        if (::rmdir(dir.c_str()) != 0) {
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
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(file, ec)))
        throw fs::filesystem_error("Cannot remove a folder as a file in transaction", file,
                                   std::make_error_code(std::errc::is_a_directory));
    const fs::path temp = tempPathFor(file);
    journal_.recordFileDelete(FileDelete{file, temp});
    moveReplacing(file, temp);
}

fs::path JournaledFS::tempPathFor(const fs::path& file) {
    if (!journalTemp_) return uniqueTempPath(file.parent_path());

    fs::path folder = defaultBaseFolder() / "journal_temp";
    const MountPtr mount = mountFor(boost::filesystem::path(file.native()));
    if (!mount->is_system_volume) {
        // Only root may make ".bwtemp" at a volume's root. A user who may remove the file may
        // write its folder, which is on the file's volume too: the copy waits there.
        if (::geteuid() != 0) return uniqueTempPath(file.parent_path());
        folder = fs::path(mount->path.native()) / ".bwtemp";
    }
    // Private, never widened; a folder of another user or open to others is refused.
    preparePrivateFolder(folder);
    return uniqueTempPath(folder);
}

}  // namespace bw::bm::transactional
