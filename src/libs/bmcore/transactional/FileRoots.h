#pragma once
// Where the file steps of a journal may act, and how they reach a path. Every step acts on an entry
// through the descriptor of the folder that holds it, never on the path's text:
// - anywhere (the core program, with its user's own rights): the folder is looked up as the
//   system looks up any path of the user's, the entry itself is never followed;
// - beneath (the root service): only paths below one of the given folders, each folder opened by
//   the process itself and every element below it reached without a link, so that a folder
//   swapped for a link at any moment leads nowhere else.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/UniqueFd.h"

namespace bw::bm::transactional {

class FileRoots {
public:
    // The folder holding an entry, and the entry's name in it.
    struct Entry {
        utils::UniqueFd folder;
        std::string name;
    };

    static std::shared_ptr<const FileRoots> anywhere();
    static std::shared_ptr<const FileRoots> beneath(std::vector<std::filesystem::path> folders);

    // Throws std::filesystem::filesystem_error: "... lies outside the folders this transaction may
    // change" (permission denied), "... is reached through a symbolic link" (too many links), a
    // refused element (invalid argument), or the system's error for a missing folder.
    Entry locate(const std::filesystem::path& path) const;
    // The folder at the path itself (one of the roots included), opened O_RDONLY (for listing or
    // flushing).
    utils::UniqueFd openFolder(const std::filesystem::path& path) const;
    // The root folder the path names, opened O_RDONLY; none when it names no root (or when not
    // confined).
    utils::UniqueFd openRoot(const std::filesystem::path& path) const;

    bool confined() const noexcept { return !folders_.empty(); }
    const std::vector<std::filesystem::path>& folders() const noexcept { return folders_; }
    // True when the path lies strictly below one of the folders (always when not confined).
    bool covers(const std::filesystem::path& path) const;

private:
    FileRoots() = default;
    std::vector<std::filesystem::path> folders_;  // lexically normal, absolute
};

}  // namespace bw::bm::transactional
