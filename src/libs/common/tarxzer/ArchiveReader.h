#pragma once
// Reads a tar archive inside an xz stream, forward, one entry at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <span>
#include <string>

struct archive;
struct archive_entry;

namespace bw::bm::tarxzer {

enum class EntryType { regular, directory, symlink, hardlink, other };

class ArchiveReader {
public:
    // The entry an iterator stands on; valid until the iterator advances.
    class Entry {
    public:
        // The path name as stored (UTF-8 bytes for archives written by this library; the bytes as
        // they are for a name that is not valid UTF-8).
        std::string path() const;
        // The library's warning about this entry's header (a name it could not convert, say);
        // empty when there was none. A warning never stops reading.
        const std::string& warning() const;
        EntryType type() const;
        std::int64_t size() const;
        // Permission bits of the entry (no file-type bits).
        unsigned permissions() const;
        // Modification time in seconds since 1970-01-01 UTC, and its nanoseconds.
        std::int64_t mtime() const;
        long mtimeNanoseconds() const;
        // Target of a symbolic link, or the entry name that a hard link refers to; empty otherwise.
        std::string linkTarget() const;

        // The whole data of the entry. Allowed once per entry, through whichever copy of it, and
        // only while it is the reader's current entry (std::logic_error otherwise).
        std::string readContent();
        // Hands the data to `sink` block by block, in order. Counts as reading the content.
        void readContent(const std::function<void(std::span<const unsigned char>)>& sink);
        // Hands the data to `sink` with the offset of each block in the entry; the gaps between
        // blocks (holes of a sparse entry, and up to size()) are zeros that are not handed over.
        // Counts as reading the content.
        void readBlocks(const std::function<void(std::int64_t offset, std::span<const unsigned char>)>& sink);

    private:
        friend class ArchiveReader;
        ArchiveReader* reader_ = nullptr;
        archive_entry* entry_ = nullptr;
        std::uint64_t headerNumber_ = 0;  // the reader's header this entry stands for
    };

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = Entry*;
        using reference = Entry&;

        Iterator() = default;
        Entry& operator*() { return entry_; }
        Entry* operator->() { return &entry_; }
        Iterator& operator++();
        bool operator==(const Iterator& other) const { return entry_.entry_ == other.entry_.entry_; }

    private:
        friend class ArchiveReader;
        Entry entry_;
    };

    explicit ArchiveReader(const std::filesystem::path& archivePath);
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;
    virtual ~ArchiveReader();

    // The reader can be iterated once: begin() reads the first header.
    Iterator begin();
    Iterator end();

    // The next header, or null at the end of the archive. A warning is kept for the entry; a
    // failure throws.
    archive_entry* nextEntry();

private:
    archive* archive_ = nullptr;
    // libarchive reuses one entry object and streams the data once, so whether the current
    // entry's data was taken is kept here, not in the (copyable) entries.
    std::uint64_t headerNumber_ = 0;  // counts nextEntry calls
    bool contentRead_ = false;        // for header number headerNumber_
    std::string warning_;             // of header number headerNumber_
};

}  // namespace bw::bm::tarxzer
