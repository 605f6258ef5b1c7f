#pragma once
// ZIP packages read with minizip. The reader has one current entry per archive, so one stream
// at a time may have an entry open: the holder slot turns a second open or a forgotten close into
// an error instead of a mixed-up read.
#include "common/UniqueFd.h"
#include "install/SourceArchive.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

namespace bw::bm::install {

class ArchiveStreamMZ;

class SourceArchiveMZ : public ISourceArchive, public std::enable_shared_from_this<SourceArchiveMZ> {
public:
    // Takes ownership of `fd`, a regular file open for reading.
    static std::shared_ptr<SourceArchiveMZ> create(utils::UniqueFd fd, const std::filesystem::path& name);
    ~SourceArchiveMZ() override;
    SourceArchiveMZ(const SourceArchiveMZ&) = delete;
    SourceArchiveMZ& operator=(const SourceArchiveMZ&) = delete;

    // Refuses names that would leave the destination (".." elements, leading separators, drive
    // prefixes, empty elements, more than 4,095 bytes, NUL), entries that are neither files nor
    // folders, two entries of different kinds or two files at one path, and names that differ
    // between an entry's local header and the central directory.
    std::shared_ptr<data::ANode> readContents() override;
    std::shared_ptr<IDataStream> openStream(const std::string& name) override;

private:
    friend class ArchiveStreamMZ;
    struct Reader;
    struct EntryRef {
        std::uint64_t directoryOffset;
        std::uint64_t fileNumber;
    };

    SourceArchiveMZ(utils::UniqueFd fd, const std::filesystem::path& name);

    bool claim(ArchiveStreamMZ* stream) noexcept;
    bool release(ArchiveStreamMZ* stream) noexcept;
    bool isHolder(const ArchiveStreamMZ* stream) const noexcept { return holder_.load() == stream; }
    const EntryRef* findFile(const std::string& name);
    // The entry's name in its local header must be its name in the central directory.
    void checkLocalName(const std::string& name);

    std::filesystem::path name_;
    std::unique_ptr<Reader> reader_;
    void* zip_ = nullptr;  // the reader's handle; only the holder of the slot or the listing uses it
    std::atomic<ArchiveStreamMZ*> holder_{nullptr};
    bool listed_ = false;
    // File entries by their path with '/' separators and no "." elements.
    std::unordered_map<std::string, EntryRef> files_;
};

class ArchiveStreamMZ : public IDataStream {
public:
    ArchiveStreamMZ(std::shared_ptr<SourceArchiveMZ> archive, std::string name);
    // Releases the archive when the stream is still open: a forgotten close must not block it.
    ~ArchiveStreamMZ() override;

    void open() override;
    // Fails with "Error closing file %1%" when the data did not match its checksum or its size.
    void close() override;
    std::uint64_t size() override { return size_; }
    std::uint64_t read(char* buffer, std::uint64_t n) override;

private:
    std::shared_ptr<SourceArchiveMZ> archive_;
    std::string name_;
    std::uint64_t size_ = 0;
    std::uint64_t declared_ = 0;
    std::uint64_t delivered_ = 0;
    bool atEnd_ = false;
};

}  // namespace bw::bm::install
