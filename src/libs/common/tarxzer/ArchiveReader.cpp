/*
 * Streams the entries of a tar.xz file through one libarchive handle. begin() and ++ both go
 * through nextEntry(), which reads the next header, and the iterator's Entry points back to the
 * reader and to the entry object libarchive filled. A header number kept in both reader and Entry
 * shows whether that Entry is still the current one. The string form of readContent() runs on the
 * sink form, which in turn runs on readBlocks(), where the checks for a stale entry and for a
 * second read are made.
 */
#include "common/tarxzer/ArchiveReader.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <stdexcept>

#include "common/tarxzer/LibarchiveSupport.h"

namespace bw::bm::tarxzer {

namespace {

constexpr std::size_t kBlockSize = 131072;

// Hands over `count` zeros in pieces of at most `zerosSize`: 10000 with a 4096-byte buffer gives
// 4096, 4096 and 1808. A count of zero or less calls the sink not at all, so callers need no check
// of their own for a missing gap.
void fillZeros(const std::function<void(std::span<const unsigned char>)>& sink, la_int64_t count,
               const unsigned char* zeros, std::size_t zerosSize) {
    while (count > 0) {
        const auto n = static_cast<std::size_t>(std::min<la_int64_t>(count, static_cast<la_int64_t>(zerosSize)));
        sink(std::span<const unsigned char>(zeros, n));
        count -= static_cast<la_int64_t>(n);
    }
}

}  // namespace

ArchiveReader::ArchiveReader(const std::filesystem::path& archivePath) {
    detail::Utf8ConversionScope utf8;
    archive_ = archive_read_new();
    if (!archive_) throw std::bad_alloc();
    // A filter or format that is missing shows up as a failure to open.
    (void)archive_read_support_filter_xz(archive_);
    (void)archive_read_support_format_tar(archive_);
    if (archive_read_open_filename(archive_, archivePath.c_str(), kBlockSize) != ARCHIVE_OK) {
        // The text belongs to the handle, so it is copied before the handle is freed. The handle
        // must be freed here because the destructor does not run for a constructor that throws.
        std::string error = detail::readErrorText(archive_, "Unable to open archive for reading.");
        archive_read_free(archive_);
        archive_ = nullptr;
        throw std::runtime_error(error);
    }
}

ArchiveReader::~ArchiveReader() {
    if (archive_) {
        archive_read_close(archive_);
        archive_read_free(archive_);
    }
}

archive_entry* ArchiveReader::nextEntry() {
    detail::Utf8ConversionScope utf8;
    // Counted before the read, so entries handed out earlier turn stale even when this call
    // reaches the end or throws.
    ++headerNumber_;
    contentRead_ = false;
    warning_.clear();
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(archive_, &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    // A name that is not valid UTF-8 is only a warning: the entry carries the name's bytes.
    if (r == ARCHIVE_WARN && entry) {
        warning_ = detail::errorText(archive_, "Warning while reading archive entry.");
        return entry;
    }
    if (r != ARCHIVE_OK) detail::throwReadError(archive_, "Unable to read archive entry.");
    return entry;
}

ArchiveReader::Iterator ArchiveReader::begin() {
    Iterator it;
    it.entry_.reader_ = this;
    it.entry_.entry_ = nextEntry();
    it.entry_.headerNumber_ = headerNumber_;
    return it;
}

// The end iterator keeps a null entry. Iterators compare by entry pointer alone, so one equals
// end() as soon as nextEntry() has returned null.
ArchiveReader::Iterator ArchiveReader::end() {
    Iterator it;
    it.entry_.reader_ = this;
    return it;
}

ArchiveReader::Iterator& ArchiveReader::Iterator::operator++() {
    entry_.entry_ = entry_.reader_->nextEntry();
    entry_.headerNumber_ = entry_.reader_->headerNumber_;
    return *this;
}

std::string ArchiveReader::Entry::path() const {
    detail::Utf8ConversionScope utf8;
    const char* p = archive_entry_pathname(entry_);
    return p ? std::string(p) : std::string();
}

const std::string& ArchiveReader::Entry::warning() const {
    static const std::string none;
    // The reader keeps only the current header's warning, so a stale entry gets the empty text
    // rather than the warning of a later entry.
    if (!reader_ || !entry_ || headerNumber_ != reader_->headerNumber_) return none;
    return reader_->warning_;
}

EntryType ArchiveReader::Entry::type() const {
    // Tested first because a hard link's file type can also read as a regular file, and the switch
    // below would then hide the link.
    if (archive_entry_hardlink(entry_)) return EntryType::hardlink;
    switch (archive_entry_filetype(entry_)) {
        case AE_IFREG: return EntryType::regular;
        case AE_IFDIR: return EntryType::directory;
        case AE_IFLNK: return EntryType::symlink;
        default: return EntryType::other;
    }
}

std::int64_t ArchiveReader::Entry::size() const { return archive_entry_size(entry_); }

unsigned ArchiveReader::Entry::permissions() const { return archive_entry_perm(entry_) & 07777u; }

std::int64_t ArchiveReader::Entry::mtime() const { return archive_entry_mtime(entry_); }

long ArchiveReader::Entry::mtimeNanoseconds() const { return archive_entry_mtime_nsec(entry_); }

std::string ArchiveReader::Entry::linkTarget() const {
    detail::Utf8ConversionScope utf8;
    const char* t = archive_entry_hardlink(entry_);
    if (!t) t = archive_entry_symlink(entry_);
    return t ? std::string(t) : std::string();
}

std::string ArchiveReader::Entry::readContent() {
    std::string data;
    readContent([&](std::span<const unsigned char> block) {
        data.append(reinterpret_cast<const char*>(block.data()), block.size());
    });
    return data;
}

// Tracks the end of the last block in `position` and fills up to the next offset. With size 6000
// and blocks of 100 bytes at 0 and 200 bytes at 5000, the sink gets 100 bytes, 4900 zeros in two
// calls, 200 bytes, then 800 zeros from the step after the loop.
void ArchiveReader::Entry::readContent(const std::function<void(std::span<const unsigned char>)>& sink) {
    static const unsigned char zeros[4096] = {};
    std::int64_t position = 0;
    // Holes of sparse entries read as zeros so that the content keeps its offsets.
    readBlocks([&](std::int64_t offset, std::span<const unsigned char> block) {
        fillZeros(sink, offset - position, zeros, sizeof zeros);
        if (!block.empty()) sink(block);
        position = offset + static_cast<std::int64_t>(block.size());
    });
    if (archive_entry_filetype(entry_) == AE_IFREG && !archive_entry_hardlink(entry_))
        fillZeros(sink, archive_entry_size(entry_) - position, zeros, sizeof zeros);
}

void ArchiveReader::Entry::readBlocks(
    const std::function<void(std::int64_t offset, std::span<const unsigned char>)>& sink) {
    if (!entry_ || !reader_ || headerNumber_ != reader_->headerNumber_)
        throw std::logic_error("Archive entry is not the reader's current entry.");
    if (reader_->contentRead_) throw std::logic_error("Archive entry content already read.");
    // Set before the first block, so a read that fails or a sink that throws still uses up the
    // entry's one read; the stream cannot go back to the start of the data.
    reader_->contentRead_ = true;
    archive* a = reader_->archive_;
    for (;;) {
        const void* buffer = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a, &buffer, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) detail::throwReadError(a, "Unable to read entry data.");
        // The span points into libarchive's own buffer, which the next read may reuse, so a sink
        // that needs the bytes later must copy them.
        sink(offset, std::span<const unsigned char>(static_cast<const unsigned char*>(buffer), size));
    }
}

}  // namespace bw::bm::tarxzer
