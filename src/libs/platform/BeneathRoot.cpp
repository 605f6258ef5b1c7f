/*
 * Turns a relative path into a call on a single name inside a folder held by descriptor.
 * openParent is the hub: it splits the path, resolves all but the last element through
 * openFolderBeneath and yields a descriptor and a name, on which opening, creating, removing and
 * renaming then act. Folders are resolved by one openat2 call, or by a walk where the kernel does
 * not take that call. A root has to be opened first, since path operations on a default-made one
 * give EBADF.
 */
#include "platform/BeneathRoot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace bw::platform {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> beneathWalkOnly{false};

// ENOSYS (an older kernel), an unknown field, or a filter that forbids the call: the element walk
// answers instead.
bool beneathWalkInstead(int err) { return err == ENOSYS || err == E2BIG || err == EPERM; }

// Sets `out` only on success, so a failed lookup leaves the caller's descriptor as it was and the
// walk can still fill it.
int openat2Beneath(int dir, const std::string& rest, UniqueFd& out) {
#ifdef SYS_openat2
    // Zeroed in full: the kernel refuses non-zero fields it does not know, and a mode given
    // without a creating flag.
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dir, rest.c_str(), &how, sizeof how);
        if (fd >= 0) {
            out.reset(static_cast<int>(fd));
            return 0;
        }
        // EAGAIN: a rename elsewhere raced the lookup; it is safe to look again.
        if (errno != EINTR && errno != EAGAIN) return errno;
    }
    // Reached after sixteen interrupted or raced lookups. EAGAIN does not start the walk, so the
    // caller sees it.
    return EAGAIN;
#else
    (void)dir;
    (void)rest;
    (void)out;
    // The same answer as from a kernel without the call, so openFolderBeneath goes on to the walk.
    return ENOSYS;
#endif
}

// A link met where a folder was expected is ELOOP, whatever the call said.
int beneathLinkOr(int dir, const std::string& name, int err) {
    // O_DIRECTORY with O_NOFOLLOW can give ENOTDIR for a link as well as for a plain file, so the
    // entry itself is examined. `err` is a copy, which matters because fstatat may overwrite
    // errno; if it fails, the first error stands.
    struct stat st {};
    if ((err == ENOTDIR || err == ELOOP) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return ELOOP;
    return err;
}

int beneathSplit(const fs::path& relative, std::vector<std::string>& elements) {
    return BeneathRoot::split(relative.native(), elements);
}

}  // namespace

int openFolderBeneath(int dir, const std::vector<std::string>& elements, UniqueFd& folder) {
    if (elements.empty()) {
        // Opening "." gives the caller a descriptor of its own, which it can close without closing
        // `dir`.
        const int fd = ::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
        folder.reset(fd);
        return 0;
    }
    std::string rest;
    for (const std::string& element : elements) {
        if (!rest.empty()) rest.push_back('/');
        rest += element;
    }
    if (!beneathWalkOnly.load()) {
        const int err = openat2Beneath(dir, rest, folder);
        // Success and final errors such as ENOENT or ELOOP return here; only the codes that say
        // the call itself is unusable lead on to the walk.
        if (!beneathWalkInstead(err)) return err;
    }

    UniqueFd current;
    int at = dir;
    for (const std::string& element : elements) {
        const int fd = ::openat(at, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return beneathLinkOr(at, element, errno);
        // The next folder is already open when reset closes the one it was reached through. `dir`
        // is never put in `current`, so it stays open for its owner.
        current.reset(fd);
        at = current.get();
    }
    folder = std::move(current);
    return 0;
}

void setBeneathWalkOnlyForTests(bool on) noexcept { beneathWalkOnly.store(on); }

// With AT_EMPTY_PATH the empty name stands for the descriptor's own object, so no path is looked
// up.
int setOwnerOf(int fd, uid_t uid, gid_t gid) { return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) == 0 ? 0 : errno; }

int setModeOf(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0) return 0;
    // fchmod gives EBADF for an O_PATH descriptor; other errors are final.
    if (errno != EBADF) return errno;
    // An O_PATH descriptor: its /proc entry names the object itself, never a link.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::chmod(proc, mode) == 0 ? 0 : errno;
}

int BeneathRoot::open(const fs::path& folder, BeneathRoot& out) {
    // No O_NOFOLLOW here: links in the root's own path are followed, unlike those below it. `out`
    // changes only once the open has succeeded.
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    out.dir_.reset(fd);
    out.path_ = folder;
    return 0;
}

int BeneathRoot::split(const std::string& relative, std::vector<std::string>& elements) {
    elements.clear();
    if (relative.empty()) return 0;
    if (relative.front() == '/' || relative.find('\0') != std::string::npos) return EINVAL;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = relative.find('/', start);
        // "a/b" yields "a" and "b". For "a/" the second round starts at the end of the text and
        // finds an empty element, so a trailing slash is EINVAL, as is "a//b". Elements found
        // before the bad one remain in `elements`.
        std::string element = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (element.empty() || element == "." || element == "..") return EINVAL;
        elements.push_back(std::move(element));
        if (end == std::string::npos) return 0;
        start = end + 1;
    }
}

int BeneathRoot::openFolder(const fs::path& relative, UniqueFd& folder) const {
    if (!dir_) return EBADF;
    std::vector<std::string> elements;
    if (const int err = beneathSplit(relative, elements)) return err;
    return openFolderBeneath(dir_.get(), elements, folder);
}

int BeneathRoot::openParent(const fs::path& relative, UniqueFd& parent, std::string& name) const {
    if (!dir_) return EBADF;
    std::vector<std::string> elements;
    if (const int err = beneathSplit(relative, elements)) return err;
    // The root has no parent below itself, and back() on an empty vector would be undefined.
    if (elements.empty()) return EINVAL;
    name = std::move(elements.back());
    elements.pop_back();
    return openFolderBeneath(dir_.get(), elements, parent);
}

int BeneathRoot::open(const fs::path& relative, int flags, mode_t mode, UniqueFd& file) const {
    UniqueFd parent;
    std::string name;
    if (const int err = openParent(relative, parent, name)) return err;
    const int fd = ::openat(parent.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return beneathLinkOr(parent.get(), name, errno);
    // Owned from here on, so the early returns below close it and `file` is replaced only on
    // success.
    UniqueFd opened(fd);
    if (flags & O_PATH) {
        // O_PATH with O_NOFOLLOW gives the link itself.
        struct stat st {};
        if (::fstat(fd, &st) != 0) return errno;
        if (S_ISLNK(st.st_mode)) return ELOOP;
    }
    file = std::move(opened);
    return 0;
}

int BeneathRoot::status(const fs::path& relative, struct stat& st) const {
    if (!dir_) return EBADF;
    // The root is answered from its own descriptor, because openParent refuses an empty path.
    if (relative.empty()) return ::fstat(dir_.get(), &st) == 0 ? 0 : errno;
    UniqueFd parent;
    std::string name;
    if (const int err = openParent(relative, parent, name)) return err;
    return ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int BeneathRoot::makeFolder(const fs::path& relative, mode_t mode) const {
    UniqueFd parent;
    std::string name;
    if (const int err = openParent(relative, parent, name)) return err;
    return ::mkdirat(parent.get(), name.c_str(), mode) == 0 ? 0 : errno;
}

int BeneathRoot::removeFile(const fs::path& relative) const {
    UniqueFd parent;
    std::string name;
    if (const int err = openParent(relative, parent, name)) return err;
    return ::unlinkat(parent.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

int BeneathRoot::removeFolder(const fs::path& relative) const {
    UniqueFd parent;
    std::string name;
    if (const int err = openParent(relative, parent, name)) return err;
    return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int BeneathRoot::rename(const fs::path& relative, const BeneathRoot& target, const fs::path& targetRelative,
                        bool noReplace) const {
    // Both parents are resolved before anything moves, so a bad target path leaves the source
    // untouched.
    UniqueFd from, to;
    std::string fromName, toName;
    if (const int err = openParent(relative, from, fromName)) return err;
    if (const int err = target.openParent(targetRelative, to, toName)) return err;
    if (!noReplace) return ::renameat(from.get(), fromName.c_str(), to.get(), toName.c_str()) == 0 ? 0 : errno;
    if (::renameat2(from.get(), fromName.c_str(), to.get(), toName.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EEXIST and other errors are the answer; only EINVAL leads to the link.
    if (errno != EINVAL) return errno;
    // A file system without the flag: a hard link refuses a taken name just the same.
    if (::linkat(from.get(), fromName.c_str(), to.get(), toName.c_str(), 0) != 0) return errno;
    if (::unlinkat(from.get(), fromName.c_str(), 0) != 0) {
        // Kept before the undo below, which may change errno. Taking the new name away again
        // leaves the file under its old name alone.
        const int err = errno;
        ::unlinkat(to.get(), toName.c_str(), 0);
        return err;
    }
    return 0;
}

}  // namespace bw::platform
