#pragma once
// The only way the executive and the journal replays change the disk: plain operations that give a
// result code instead of throwing.
#include "install/DataStream.h"
#include "install/Permissions.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bw::bm {
class Configuration;
}

namespace bw::bm::install {

enum class FSResult {
    Ok = 0,
    Failed = 1,
    AccessDenied = 2,
    Locked = 3,
    NotFound = 4,
    NotEmpty = 5,
    AlreadyExists = 6,
    DiskFull = 7,
    TooLarge = 8,
};

const char* fsResultName(FSResult result) noexcept;

// The owner and rights planned for a new file or folder.
struct FSPermissions {
    Owner owner = Owner::Root;
    Rights rights = 0755;
};

// Files read whole by readFile may be at most this large.
constexpr std::uint64_t kMaxReadFileSize = 16u * 1024u * 1024u;

class FSManager {
public:
    using Progress = std::function<void(std::uint64_t bytes)>;
    // Told the name a file is about to be moved to, before it moves; an exception stops the move.
    using BeforeMove = std::function<void(const std::filesystem::path& newPath)>;

    virtual ~FSManager() = default;
    // AlreadyExists when anything is at the path.
    virtual FSResult createDirectory(const std::filesystem::path& path, const FSPermissions& permissions) = 0;
    // NotEmpty for a folder with contents.
    virtual FSResult removeDirectory(const std::filesystem::path& path) = 0;
    // A new file only (AlreadyExists when the path is taken), written in chunks of 64 KiB; progress
    // gets each chunk's size. A partly written file is removed, also when the stream throws (the
    // exception then passes on).
    virtual FSResult writeFile(const std::filesystem::path& path, IDataStream& stream, const FSPermissions& permissions,
                               const Progress& progress) = 0;
    // Never replaces `to` (AlreadyExists).
    virtual FSResult moveFile(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Moves what is at the path to a new name of the form xxxx-xxxx-xxxx-xxxx (lower-case
    // hexadecimal) in the same folder; NotFound when nothing is there. `beforeMove` hears the chosen
    // name first, so that a journal can hold it before the file moves; when that name is taken by
    // the time of the move, nothing moves and the answer is AlreadyExists (the name announced is
    // not this move's).
    virtual FSResult moveToUniqueName(const std::filesystem::path& path, std::filesystem::path& newPath,
                                      const BeforeMove& beforeMove = {}) = 0;
    virtual FSResult deleteFile(const std::filesystem::path& path) = 0;
    // What is at the path itself, never what a link there points to; NotFound when nothing is.
    virtual FSResult entryType(const std::filesystem::path& path, std::filesystem::file_type& type) = 0;
    // The entries of a folder (names and kinds, links as links), in no particular order.
    using FolderEntries = std::vector<std::pair<std::string, std::filesystem::file_type>>;
    virtual FSResult listDirectory(const std::filesystem::path& path, FolderEntries& entries) = 0;
    // The whole file; TooLarge above kMaxReadFileSize, without reading.
    virtual FSResult readFile(const std::filesystem::path& path, std::string& content) = 0;
};

std::shared_ptr<FSManager> makeFSManager();

// The folder of the service's transaction journals ("deployment.transactions-path").
std::filesystem::path transactionsPath(const Configuration& configuration);
// The journal file of one transaction: its identifier in decimal inside transactionsPath.
std::filesystem::path transactionJournalPath(const Configuration& configuration, std::uint64_t transactionId);

}  // namespace bw::bm::install
