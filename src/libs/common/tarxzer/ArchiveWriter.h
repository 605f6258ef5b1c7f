#pragma once
// Writes a tar archive (restricted POSIX pax) inside an xz stream, one entry at a time.
#include <filesystem>
#include <functional>
#include <span>
#include <string>

struct archive;

namespace bw::bm::tarxzer {

class ArchiveWriter {
public:
    // Sees every data block of an entry, in order, before it is written.
    using Observer = std::function<void(std::span<unsigned char>)>;

    // Creates (or truncates) `target` and opens it for writing.
    explicit ArchiveWriter(const std::filesystem::path& target);
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;
    // Closes like close() but ignores its errors.
    virtual ~ArchiveWriter();

    // Writes one entry named `name` (bytes stored unchanged) with the metadata and content of
    // `source`. Links are stored as links, never followed.
    void addEntry(const std::string& name, const std::filesystem::path& source, const Observer& observer = {});

    // Ends the tar stream and flushes the xz stream; the archive is complete only after this.
    // Throws when the end cannot be written (the file on disk is then incomplete). Idempotent.
    void close();

private:
    void release() noexcept;

    archive* archive_ = nullptr;
    archive* disk_ = nullptr;  // reads the metadata of sources; made on the first entry
};

}  // namespace bw::bm::tarxzer
