#pragma once
// Where the file steps of a journal may act, and how they reach a path. Every step acts on an entry
// through the descriptor of the folder that holds it, never on the path's text:
// - anywhere (the core program, with its user's own rights): the folder is looked up as the
//   system looks up any path of the user's, the entry itself is never followed;
// - beneath (the root service): only paths below one of the given folders, each folder opened by
//   the process itself and every element below it reached without a link, so that a folder
//   swapped for a link at any moment leads nowhere else.
// Root's parking folders (where files moved aside wait) may lie at the root of a volume others can
// write: each is opened once without following a link, checked through that descriptor, and held;
// every path below it is then reached from the descriptor, never by its name again.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/UniqueFd.h"

namespace bw::platform {
class BeneathRoot;
}

namespace bw::bm::transactional {

class FileRoots {
public:
    // The folder holding an entry, and the entry's name in it.
    struct Entry {
        utils::UniqueFd folder;
        std::string name;
    };

    static std::shared_ptr<const FileRoots> anywhere();
    // Folders named as a parking folder (see isParkingName) are opened checked, as the parking
    // folders of `parkingVolumes` are: any folder with such a name directly at their root.
    // Those of `folders` also in `linkFree` are themselves reached from "/" without a link: a
    // folder named by a journal of an earlier run, whose path had none when it was named.
    static std::shared_ptr<const FileRoots> beneath(std::vector<std::filesystem::path> folders,
                                                    std::vector<std::filesystem::path> parkingVolumes = {},
                                                    const std::vector<std::filesystem::path>& linkFree = {});

    // ".bwtemp" (also that of earlier versions) or ".bwtemp-" and 16 lowercase hexadecimal digits.
    static bool isParkingName(const std::string& name);
    // `name` in the folder `volume` without following a link (made 0700 first when `make` and it
    // is missing), checked through its own descriptor: a folder of this process's user that no
    // one else may write. 0 or an errno value: ELOOP (a link), ENOTDIR, EPERM (another owner),
    // EACCES (open to others).
    static int openParkingFolder(int volume, const std::string& name, bool make, utils::UniqueFd& out);
    // From now on every path below `folder` (absolute) is reached from `fd`, a folder the caller
    // opened and checked itself; the folder becomes one of the roots.
    void hold(const std::filesystem::path& folder, utils::UniqueFd fd) const;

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

    bool confined() const noexcept { return !folders_.empty() || !parkingVolumes_.empty(); }
    const std::vector<std::filesystem::path>& folders() const noexcept { return folders_; }
    const std::vector<std::filesystem::path>& parkingVolumes() const noexcept { return parkingVolumes_; }
    bool linkFree(const std::filesystem::path& folder) const;
    // True when the path lies strictly below one of the folders (always when not confined).
    bool covers(const std::filesystem::path& path) const;

private:
    using HeldFd = std::shared_ptr<const utils::UniqueFd>;
    FileRoots() = default;
    // The held or checked folder that holds `path`, and the text below it; none when none does.
    HeldFd heldFor(const std::string& path, std::string& folder, std::string& rest) const;
    // Opened once, checked and held; below `base` (an allowed folder, or none) its folder is
    // reached without a link. `holdsEntry`: a path inside it is asked for, so it must be there.
    HeldFd openChecked(const std::string& folder, const std::string& base, bool holdsEntry = false) const;
    // An allowed folder as `root`, with the text that leads from it to the folder ("" when `root`
    // is the folder itself); 0 or an errno value.
    int openAllowed(const std::string& folder, platform::BeneathRoot& root, std::string& lead) const;

    std::vector<std::filesystem::path> folders_;         // lexically normal, absolute
    std::vector<std::filesystem::path> checked_;         // parking folders named among them
    std::vector<std::filesystem::path> parkingVolumes_;  // lexically normal, absolute
    std::vector<std::filesystem::path> linkFree_;        // among folders_
    mutable std::mutex heldMutex_;
    mutable std::map<std::string, HeldFd> held_;
};

}  // namespace bw::bm::transactional
