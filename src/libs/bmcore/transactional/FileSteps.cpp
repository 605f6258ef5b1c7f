/*
 * Carries out single file-system changes and flushes for journalled work. A path is first turned
 * by FileRoots into an open descriptor, and the status, removal, rename or creation calls then act
 * on a name relative to it. Steps that may find their work already done go through stepLocate,
 * which turns a missing folder into an empty result, while moving and making need the folder and
 * let the exception out. Most failures are thrown as filesystem_error; the two folder steps return
 * errno values instead, though an exception from locating the path can still leave them. No state
 * is kept between calls.
 */
#include "bmcore/transactional/FileSteps.h"

#include "common/FileIo.h"
#include "common/StillWorking.h"
#include "common/UniqueFd.h"
#include "platform/BeneathRoot.h"

#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bw::bm::transactional {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void stepFail(const char* what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

[[noreturn]] void stepFail(const char* what, const fs::path& a, const fs::path& b, int err) {
    throw fs::filesystem_error(what, a, b, std::error_code(err, std::generic_category()));
}

// The entry's folder, or nothing when a folder on the way is missing: then the entry is too.
std::optional<FileRoots::Entry> stepLocate(const FileRoots& roots, const fs::path& p) {
    try {
        return roots.locate(p);
    } catch (const fs::filesystem_error& e) {
        // A file standing where the path needs a folder counts as missing too, since nothing can
        // lie below it. Other refusals, such as a link on the way or a path outside the roots,
        // must reach the caller and not pass for "nothing there".
        if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory)
            return std::nullopt;
        throw;
    }
}

// The entry at `from` made anew at `staging` in `toFolder`: a link as the same link, a file as a
// copy of its bytes and permission bits. 0 or an errno value.
int stepCopyAcross(const FileRoots::Entry& from, int toFolder, const std::string& staging) {
    struct stat st {};
    if (::fstatat(from.folder.get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
        // readlinkat writes no terminator and returns the length, which then cuts the string: a
        // target of 5 bytes gets a buffer of 6, n is 5, and the spare byte goes.
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t n = ::readlinkat(from.folder.get(), from.name.c_str(), target.data(), target.size());
        if (n < 0) return errno;
        target.resize(static_cast<std::size_t>(n));
        return ::symlinkat(target.c_str(), toFolder, staging.c_str()) == 0 ? 0 : errno;
    }
    // Folders, sockets, devices and the like cannot be moved between volumes; only a plain rename
    // can move those.
    if (!S_ISREG(st.st_mode)) return EINVAL;
    // Should the name have become a link since the status was read, O_NOFOLLOW makes the open fail
    // instead of copying what the link points to.
    const utils::UniqueFd in(::openat(from.folder.get(), from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return errno;
    // O_EXCL insists on a new file, so nothing already at the staging name is written into. Mode
    // 0600 keeps the bytes private until the copy is whole.
    const utils::UniqueFd out(
        ::openat(toFolder, staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return errno;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        if (const int err = utils::writeAll(out.get(), buffer, static_cast<std::size_t>(n))) return err;
        utils::stillWorking("copy");
    }
    // The mode is set after the last write, because writing can clear the set-user-ID and
    // set-group-ID bits. Unlike the mode given to openat, it is not reduced by the umask.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno;
    return 0;
}

}  // namespace

std::optional<struct stat> entryStatus(const FileRoots& roots, const fs::path& p) {
    try {
        // An allowed folder itself is no entry below it, yet it is there.
        if (const utils::UniqueFd root = roots.openRoot(p)) {
            struct stat st {};
            if (::fstat(root.get(), &st) != 0) stepFail("Cannot read the status of a journalled path", p, errno);
            return st;
        }
    } catch (const fs::filesystem_error& e) {
        // The fstat failure thrown inside the try passes through here as well; only "no such file"
        // becomes an empty answer.
        if (e.code() != std::errc::no_such_file_or_directory) throw;
        return std::nullopt;
    }
    const auto entry = stepLocate(roots, p);
    if (!entry) return std::nullopt;
    struct stat st {};
    if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    stepFail("Cannot read the status of a journalled path", p, errno);
}

bool entryExists(const FileRoots& roots, const fs::path& p) { return entryStatus(roots, p).has_value(); }

// The temporary shared_ptr lives until the end of the full expression, so the roots outlast the
// call. The other forms without roots rely on the same.
bool entryExists(const fs::path& p) { return entryExists(*FileRoots::anywhere(), p); }

void removeIfExists(const FileRoots& roots, const fs::path& p) {
    const auto entry = stepLocate(roots, p);
    if (!entry) return;
    struct stat st {};
    if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        stepFail("Cannot read the status of a journalled path", p, errno);
    }
    // unlinkat takes a folder only with AT_REMOVEDIR, and then refuses one that still has entries,
    // which ends in the exception below. An entry that vanished after the status was read counts
    // as removed.
    const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(entry->folder.get(), entry->name.c_str(), flags) != 0 && errno != ENOENT)
        stepFail("Cannot remove a journalled path", p, errno);
}

void removeIfExists(const fs::path& p) { removeIfExists(*FileRoots::anywhere(), p); }

bool removeFileIfExists(const FileRoots& roots, const fs::path& p) {
    const auto entry = stepLocate(roots, p);
    if (!entry) return true;
    struct stat st {};
    if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        stepFail("Cannot read the status of a journalled path", p, errno);
    }
    // The only case that answers false: the entry exists and is left untouched.
    if (!S_ISREG(st.st_mode)) return false;
    if (::unlinkat(entry->folder.get(), entry->name.c_str(), 0) != 0 && errno != ENOENT)
        stepFail("Cannot remove a journalled file", p, errno);
    return true;
}

void moveReplacing(const FileRoots& roots, const fs::path& from, const fs::path& to) {
    const FileRoots::Entry source = roots.locate(from);
    const FileRoots::Entry target = roots.locate(to);
    // Only a file of the transaction's may be replaced: a folder or a link at the name is not.
    struct stat st {};
    // A failed status call, usually because the target is missing, is no reason to stop: the
    // rename then succeeds or reports its own error.
    if (::fstatat(target.folder.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        stepFail("Cannot move a journalled file back over something that is not a file", from, to, EEXIST);
    if (::renameat(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str()) == 0) return;
    const int err = errno;
    // Only EXDEV, a rename between file systems, leads to the copy; for other errors copying is
    // not tried.
    if (err != EXDEV) stepFail("Cannot move a journalled file", from, to, err);

    // The staging file shares the target's folder, so the final rename stays within one file
    // system: "a.txt" is built as "a.txt.bwpart".
    const std::string staging = target.name + ".bwpart";
    // What an interrupted move left goes first: copying over it could follow a link planted there.
    ::unlinkat(target.folder.get(), staging.c_str(), 0);
    if (const int copied = stepCopyAcross(source, target.folder.get(), staging)) {
        ::unlinkat(target.folder.get(), staging.c_str(), 0);
        stepFail("Cannot move a journalled file", from, to, copied);
    }
    if (::renameat(target.folder.get(), staging.c_str(), target.folder.get(), target.name.c_str()) != 0) {
        // Kept before the clean-up, whose unlinkat may overwrite errno.
        const int renamed = errno;
        ::unlinkat(target.folder.get(), staging.c_str(), 0);
        stepFail("Cannot move a journalled file", from, to, renamed);
    }
    // Comes after the rename, so that the content has a complete copy under one of the two names
    // at each moment. If this fails, the exception is thrown with the target already in place.
    if (::unlinkat(source.folder.get(), source.name.c_str(), 0) != 0 && errno != ENOENT)
        stepFail("Cannot remove a moved journalled file", from, errno);
}

void moveReplacing(const fs::path& from, const fs::path& to) { moveReplacing(*FileRoots::anywhere(), from, to); }

int makeFolder(const FileRoots& roots, const fs::path& p, const FolderMode& attributes) {
    const FileRoots::Entry entry = roots.locate(p);
    // An existing entry of any kind gives EEXIST here, so its owner and mode are never changed.
    if (::mkdirat(entry.folder.get(), entry.name.c_str(), 0700) != 0) return errno;
    const utils::UniqueFd made(
        ::openat(entry.folder.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made) return errno;
    struct stat st {};
    if (::fstat(made.get(), &st) != 0) return errno;
    // An attribute that is not given keeps what mkdirat produced. With uid 1000 asked for, no gid,
    // and a new folder owned by 0:0, the owner becomes 1000:0; when neither differs, no change of
    // owner is attempted.
    const uid_t uid = attributes.uid.value_or(st.st_uid);
    const gid_t gid = attributes.gid.value_or(st.st_gid);
    if ((uid != st.st_uid || gid != st.st_gid) && platform::setOwnerOf(made.get(), uid, gid) != 0) return errno;
    // The mode follows the owner: a change of owner can clear the set-ID bits, and the folder
    // stays at 0700 until it belongs to the right user.
    return platform::setModeOf(made.get(), attributes.mode);
}

int removeEmptyFolder(const FileRoots& roots, const fs::path& p) {
    const auto entry = stepLocate(roots, p);
    // Unlike removeIfExists, a missing folder is reported, and the caller decides whether that
    // matters. A folder with entries in it comes back as the error of unlinkat.
    if (!entry) return ENOENT;
    struct stat st {};
    if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return ::unlinkat(entry->folder.get(), entry->name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

void syncFolder(const FileRoots& roots, const fs::path& folder) {
    const utils::UniqueFd fd = roots.openFolder(folder);
    // fsync may block for long and cannot report meanwhile, so the sign of life is given on both
    // sides of it.
    utils::stillWorking("sync");
    if (::fsync(fd.get()) != 0) stepFail("Cannot flush a folder to disk", folder, errno);
    utils::stillWorking("sync");
}

void syncFolder(const fs::path& folder) {
    const utils::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) stepFail("Cannot open a folder to flush it", folder, errno);
    utils::stillWorking("sync");
    if (::fsync(fd.get()) != 0) stepFail("Cannot flush a folder to disk", folder, errno);
    utils::stillWorking("sync");
}

void syncFileSystems(const FileRoots& roots, const std::vector<fs::path>& folders) {
    std::set<dev_t> done;
    // A transaction names the same few folders once per file: each is looked at once.
    std::unordered_set<std::string> seen;
    for (const fs::path& folder : folders) {
        // Compares the text only, to spare opening the folder again; two spellings of one folder
        // both pass and are caught by the device number below.
        if (!seen.insert(folder.native()).second) continue;
        utils::UniqueFd fd;
        try {
            fd = roots.openFolder(folder);
        } catch (const fs::filesystem_error&) {
            continue;  // gone, or no longer reachable: nothing of ours to flush there
        }
        struct stat st {};
        // The device is noted only once fstat has succeeded, so a failed call cannot mark one as
        // done. Folders on devices 1, 1 and 2 lead to two flushes, the second folder being
        // skipped.
        if (::fstat(fd.get(), &st) != 0 || !done.insert(st.st_dev).second) continue;
        // A flush of much written data to a slow disk may take minutes: it shows life while it writes.
        if (const int err = utils::syncFileSystemShowingLife(fd.get()))
            stepFail("Cannot flush the file system to disk", folder, err);
    }
}

void syncFileSystems(const std::vector<fs::path>& folders) { syncFileSystems(*FileRoots::anywhere(), folders); }

}  // namespace bw::bm::transactional
