/*
 * Builds a tar.xz file entry by entry with two libarchive handles, one writing the archive and one
 * reading the sources' metadata from disk. addEntry() takes a header from the disk handle, renames
 * it, writes it, and then streams the data if the source is a regular file. close() and release()
 * both finish the archive and free the handles, but only close() reports a failure.
 */
#include "common/tarxzer/ArchiveWriter.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

#include "common/tarxzer/LibarchiveSupport.h"

namespace bw::bm::tarxzer {

namespace {

struct EntryDeleter {
    void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};

}  // namespace

ArchiveWriter::ArchiveWriter(const std::filesystem::path& target) {
    detail::Utf8ConversionScope utf8;
    archive_ = archive_write_new();
    if (!archive_) throw std::bad_alloc();
    try {
        detail::openTarXzWriter(archive_, target.c_str(),
                                {"Unable to add archive filter xz.", "Unable to set archive format.",
                                 "Unable to set archive options.", "Unable to open archive for writing."});
    } catch (...) {
        // The destructor does not run when the constructor throws, so the handle is freed here.
        release();
        throw;
    }
}

ArchiveWriter::~ArchiveWriter() { release(); }

void ArchiveWriter::release() noexcept {
    if (disk_) {
        archive_read_close(disk_);
        archive_read_free(disk_);
        disk_ = nullptr;
    }
    if (archive_) {
        archive_write_close(archive_);
        archive_write_free(archive_);
        archive_ = nullptr;
    }
}

void ArchiveWriter::close() {
    detail::Utf8ConversionScope utf8;
    if (disk_) {
        archive_read_close(disk_);
        archive_read_free(disk_);
        disk_ = nullptr;
    }
    if (!archive_) return;
    archive* a = archive_;
    // Cleared before anything can throw, so a second close() or the destructor finds nothing left
    // to free.
    archive_ = nullptr;
    const int closed = archive_write_close(a);
    std::string error = closed == ARCHIVE_OK ? std::string() : detail::errorText(a, "Unable to close archive.");
    archive_write_free(a);
    if (closed != ARCHIVE_OK) throw std::runtime_error(error);
}

void ArchiveWriter::addEntry(const std::string& name, const std::filesystem::path& source, const Observer& observer) {
    if (!archive_) throw std::logic_error("Archive is closed.");
    detail::Utf8ConversionScope utf8;
    // The disk reader is kept between entries, but it has to be closed before it can open another
    // source.
    if (disk_)
        archive_read_close(disk_);
    else
        disk_ = detail::newDiskReader();

    if (archive_read_disk_open(disk_, source.c_str()) != ARCHIVE_OK)
        detail::throwArchiveError(disk_, "Unable to read disk.");
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    if (!entry) throw std::bad_alloc();
    // Only the first header is taken, so a folder adds an entry for itself and none for its
    // content.
    if (archive_read_next_header2(disk_, entry.get()) != ARCHIVE_OK)
        detail::throwArchiveError(disk_, "Unable to read entry header.");

    // The header arrives carrying the path on disk; the caller's name replaces it.
    archive_entry_copy_pathname(entry.get(), name.c_str());
    if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK)
        detail::throwArchiveError(archive_, "Unable to write entry header to archive.");

    // Only regular files carry data; a link is stored as a link and never read through.
    if (archive_entry_filetype(entry.get()) != AE_IFREG) return;

    detail::writeFileData(archive_, source, archive_entry_size(entry.get()), observer,
                          "Unable to write file data to archive.", "Unable to read entire source file.");
}

}  // namespace bw::bm::tarxzer
