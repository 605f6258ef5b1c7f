#pragma once
// Paths resolved beneath a folder that the process opened itself, for code that writes with more
// rights than whoever named the path (the root service).
//
// Keeps: what a Windows service gets from acting on paths relative to a handle of an allowed folder
// with reparse points refused: a folder swapped for a link, at any moment, leads nowhere else.
// Differs: a relative path is resolved from the root's descriptor by openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS where the kernel has it, else one element at a time with O_NOFOLLOW; a link
// met at any element, the last one included, gives ELOOP. A NUL, an empty, "." or ".." element and
// an absolute path give EINVAL before any call. Every operation acts on the entry through the
// descriptor of its folder and returns 0 or an errno value, so that callers keep their own error
// forms. Descriptors are close-on-exec.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/UniqueFd.h"

namespace bw::platform {

using bw::bm::utils::UniqueFd;

class BeneathRoot {
public:
    BeneathRoot() = default;
    // Opens `folder` (its own path is the caller's to trust: it names a folder of the system's);
    // 0 or an errno value (ENOTDIR for something else than a folder).
    static int open(const std::filesystem::path& folder, BeneathRoot& out);

    bool valid() const noexcept { return static_cast<bool>(dir_); }
    int fd() const noexcept { return dir_.get(); }
    const std::filesystem::path& path() const noexcept { return path_; }

    // The elements of `relative`; EINVAL when it is absolute or holds a NUL, an empty, "." or ".."
    // element. An empty text has no element: the root itself.
    static int split(const std::string& relative, std::vector<std::string>& elements);

    // The folder at `relative` (the root itself for an empty one), as an O_PATH descriptor.
    int openFolder(const std::filesystem::path& relative, UniqueFd& folder) const;
    // The folder that holds the last element, and that element's name. EINVAL for the root itself.
    int openParent(const std::filesystem::path& relative, UniqueFd& parent, std::string& name) const;
    // The entry itself with `flags` (O_NOFOLLOW and O_CLOEXEC added; O_CREAT makes it, `mode` as
    // for open). Never a link: ELOOP, also for O_PATH.
    int open(const std::filesystem::path& relative, int flags, mode_t mode, UniqueFd& file) const;
    // The entry itself, never what a link at it points to.
    int status(const std::filesystem::path& relative, struct stat& st) const;
    int makeFolder(const std::filesystem::path& relative, mode_t mode) const;
    int removeFile(const std::filesystem::path& relative) const;
    // An empty folder only.
    int removeFolder(const std::filesystem::path& relative) const;
    // To `relative` below `target` (which may be this root). `noReplace`: EEXIST when anything is
    // at the new name; on a file system without that kind of move a hard link stands in (files).
    int rename(const std::filesystem::path& relative, const BeneathRoot& target,
               const std::filesystem::path& targetRelative, bool noReplace) const;

private:
    UniqueFd dir_;
    std::filesystem::path path_;
};

// The folder below `dir` named by `elements`, reached without following a link: openat2 where the
// kernel has it, element by element otherwise. 0 or an errno value.
int openFolderBeneath(int dir, const std::vector<std::string>& elements, UniqueFd& folder);

// Tests: resolve element by element even where the kernel has openat2.
void setBeneathWalkOnlyForTests(bool on) noexcept;

// Owner and mode through a descriptor, an O_PATH one included; never through a path.
int setOwnerOf(int fd, uid_t uid, gid_t gid);
int setModeOf(int fd, mode_t mode);

}  // namespace bw::platform
