#include "common/tarxzer/ArchiveJob.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "common/tarxzer/LibarchiveSupport.h"

namespace bw::bm::tarxzer {

namespace {

namespace fs = std::filesystem;

struct JobEntryDeleter {
    void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};

struct DiskReaderDeleter {
    void operator()(archive* a) const noexcept {
        archive_read_close(a);
        archive_read_free(a);
    }
};

fs::path absoluteNormal(const fs::path& p) {
    fs::path n = fs::absolute(p).lexically_normal();
    // "dir/" and "dir" name the same source.
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

// The entry name of `source` below `base`, compared element by element without the file system.
std::string entryName(const fs::path& source, const fs::path& base) {
    const fs::path rel = source.lexically_relative(base);
    // A source outside the base would need ".." in its name, which no extractor may accept.
    if (rel.empty() || *rel.begin() == "..") throw std::runtime_error("Unable to determine relative path for file");
    return rel.generic_string();
}

void addTree(const fs::path& source, archive* a, const fs::path& base) {
    std::unique_ptr<archive, DiskReaderDeleter> disk(detail::newDiskReader());
    if (archive_read_disk_open(disk.get(), source.c_str()) != ARCHIVE_OK)
        detail::throwArchiveError(disk.get(), "Unable to open source for reading");
    for (;;) {
        std::unique_ptr<archive_entry, JobEntryDeleter> entry(archive_entry_new());
        if (!entry) throw std::bad_alloc();
        const int r = archive_read_next_header2(disk.get(), entry.get());
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) detail::throwArchiveError(disk.get(), "Unable to read source entry");
        if (archive_read_disk_can_descend(disk.get()) && archive_read_disk_descend(disk.get()) != ARCHIVE_OK)
            detail::throwArchiveError(disk.get(), "Unable to descend into directory");

        const char* sourcePath = archive_entry_sourcepath(entry.get());
        const fs::path entrySource = sourcePath ? fs::path(sourcePath) : fs::path(archive_entry_pathname(entry.get()));
        archive_entry_copy_pathname(entry.get(), entryName(entrySource.lexically_normal(), base).c_str());
        if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
            detail::throwArchiveError(a, "Unable to write file header to archive");
        if (archive_entry_filetype(entry.get()) == AE_IFREG)
            detail::writeFileData(a, entrySource, archive_entry_size(entry.get()), {},
                                  "Unable to write file data to archive",
                                  "Unable to read entire source file " + entrySource.string());
    }
}

// Moves what stands at `target` to the first free name of "<target>.bak", "<target>.bak.1", ...
// The move never replaces anything: a backup that was there before the job is not ours to lose.
fs::path moveToFreeBackup(const fs::path& target) {
    for (int n = 0; n < 1000; ++n) {
        fs::path backup = target;
        backup += n == 0 ? std::string(".bak") : ".bak." + std::to_string(n);
        if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) return backup;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) break;
        // A file system without the no-replace move: a link is just as exclusive for files.
        if (::link(target.c_str(), backup.c_str()) == 0) {
            if (::unlink(target.c_str()) == 0) return backup;
            ::unlink(backup.c_str());
            break;
        }
        if (errno == EEXIST) continue;
        break;
    }
    throw std::runtime_error("Unable to rename existing archive file.");
}

}  // namespace

ArchiveJob::ArchiveJob(std::set<std::filesystem::path> sources, std::filesystem::path base)
        : sources_(std::move(sources)), base_(std::move(base)) {}

void ArchiveJob::write(const std::filesystem::path& targetIn) const {
    detail::Utf8ConversionScope utf8;
    const fs::path target = fs::absolute(targetIn);
    const fs::path base = absoluteNormal(base_);

    archive* a = archive_write_new();
    if (!a) throw std::bad_alloc();

    std::error_code ec;
    fs::path backup;
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) {
        try {
            backup = moveToFreeBackup(target);
        } catch (...) {
            archive_write_free(a);
            throw;
        }
    }

    bool opened = false;
    std::exception_ptr failure;
    try {
        // What is packed is often private (logs, usage records): the archive is the owner's alone
        // from the moment it exists; libarchive then reopens the file and keeps its mode.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "Unable to open archive file.");
        const bool owned = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
        const int chmodError = errno;
        ::close(fd);
        if (!owned) throw std::system_error(chmodError, std::generic_category(), "Unable to open archive file.");
        detail::openTarXzWriter(a, target.c_str(),
                                {"Unable to add filter xz", "Unable to set format.", "Unable to set options.",
                                 "Unable to open archive file."});
        opened = true;
        for (const auto& source : sources_) addTree(absoluteNormal(source), a, base);
    } catch (...) {
        failure = std::current_exception();
    }

    // Closing writes the end of the tar stream and flushes xz: an archive that cannot be closed
    // is incomplete and counts as a failure.
    if (opened && archive_write_close(a) != ARCHIVE_OK) {
        std::cerr << "Unable to close archive file." << std::endl;
        if (!failure) failure = std::make_exception_ptr(std::runtime_error("Unable to close archive file."));
    }
    if (archive_write_free(a) != ARCHIVE_OK) std::cerr << "Unable to free archive file." << std::endl;

    if (!failure) {
        if (!backup.empty()) {
            // Not recursive: a folder that stood at the target is set aside, never deleted with
            // its content.
            fs::remove(backup, ec);
            if (ec) std::cerr << "Unable to process backup files." << std::endl;
        }
        return;
    }
    // Put back what was there before, or remove the partial archive.
    fs::remove(target, ec);
    if (!backup.empty()) fs::rename(backup, target, ec);
    if (ec) std::cerr << "Unable to process backup files." << std::endl;
    std::rethrow_exception(failure);
}

}  // namespace bw::bm::tarxzer
