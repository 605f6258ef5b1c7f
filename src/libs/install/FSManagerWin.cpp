/*
 * Carries out file operations, but only below a fixed set of root folders. An operation first
 * gives its path to resolve, which checks the text and yields an open descriptor of the parent
 * folder plus the last name; the system calls then work on that pair, not on the full path. Error
 * numbers become result codes in fromErrno, while refused paths are logged and answered with
 * AccessDenied. The folder lists are filled on construction and not changed afterwards.
 */
#include "install/FSManagerWin.h"

#include "bmcore/config/Configuration.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "common/FileIo.h"
#include "common/QuotedPath.h"
#include "common/UniqueFd.h"
#include "platform/BeneathRoot.h"
#include "platform/KnownFolders.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bw::bm::install {

namespace fs = std::filesystem;
using utils::UniqueFd;

namespace {

constexpr std::size_t kChunk = 65536;
constexpr int kUniqueNameAttempts = 10;
// Planned rights never open a file or folder to writes by others, nor carry set-id bits.
constexpr mode_t kAllowedModeBits = 0755;

// The descriptor stays on the same folder even if its path is renamed or replaced by a link before
// the call.
struct Resolved {
    UniqueFd parent;
    std::string leaf;
};

FSResult refuse(const fs::path& path, const std::string& reason) {
    LOG(warning) << "[install] Access to " << utils::quotedPath(path) << " refused: " << reason;
    return FSResult::AccessDenied;
}

// Compares text alone, so folder must not end in a slash. The character after the prefix decides:
// "/opt/app" holds "/opt/app/x" but not "/opt/apple", where that character is "l".
bool fsmWithin(const fs::path& folder, const fs::path& path) {
    const std::string& f = folder.native();
    const std::string& p = path.native();
    return p.size() >= f.size() && p.compare(0, f.size(), f) == 0 && (p.size() == f.size() || p[f.size()] == '/');
}

// Reaches the folder that holds `path` from the descriptor of the root it lies below, never through
// a link at any element, so that a link planted anywhere on the way, at any moment, leads nowhere.
FSResult resolve(const std::vector<fs::path>& roots, const std::vector<fs::path>& excluded, const fs::path& path,
                 Resolved& out) {
    const std::string& text = path.native();
    if (!path.is_absolute()) return refuse(path, "it is not an absolute path.");
    // The system calls take C strings and would stop at the NUL, acting on a shorter path than the
    // one checked.
    if (text.find('\0') != std::string::npos) return refuse(path, "it holds a NUL character.");
    for (const fs::path& folder : excluded) {
        if (fsmWithin(folder, path)) return refuse(path, "it lies in the system's own program folder.");
    }
    for (const fs::path& root : roots) {
        const std::string& prefix = root.native();
        const std::size_t skip = prefix == "/" ? 1 : prefix.size() + 1;
        // The root itself is not a valid target. For root "/srv/app" skip is 9, so
        // "/srv/app/bin/x" leaves "bin/x".
        if (text.size() <= skip || !fsmWithin(root, path)) continue;
        platform::BeneathRoot beneath;
        if (const int err = platform::BeneathRoot::open(root, beneath)) return FSManagerWin::fromErrno(err);
        const int err = beneath.openParent(text.substr(skip), out.parent, out.leaf);
        if (err == EINVAL) return refuse(path, "it holds an empty, \".\" or \"..\" element.");
        if (err == ELOOP) return refuse(path, "it passes through a symbolic link.");
        // The first root that matches gives the final answer, even a failure; later roots are not
        // tried.
        return FSManagerWin::fromErrno(err);
    }
    return refuse(path, "it lies outside the folders the installer may change.");
}

std::string randomName() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string name = "%%%%-%%%%-%%%%-%%%%";
    std::uniform_int_distribution<int> pick(0, 15);
    // Only the percent signs are replaced, which leaves 16 hex digits in four groups.
    for (char& c : name) {
        if (c == '%') c = digits[pick(generator)];
    }
    return name;
}

// Moves an entry without replacing an existing one. The kernel checks and renames in one step, so
// no other process can create the target in between.
FSResult renameNoReplace(const Resolved& from, const Resolved& to) {
    if (::renameat2(from.parent.get(), from.leaf.c_str(), to.parent.get(), to.leaf.c_str(), RENAME_NOREPLACE) == 0)
        return FSResult::Ok;
    if (errno != EINVAL) return FSManagerWin::fromErrno(errno);
    // A file system without the flag: a hard link refuses an existing target just the same.
    if (::linkat(from.parent.get(), from.leaf.c_str(), to.parent.get(), to.leaf.c_str(), 0) != 0)
        return FSManagerWin::fromErrno(errno);
    // Until the old name is gone the file has two names. If that removal fails, the new name is
    // taken back; the error is saved first because the second unlinkat may overwrite errno.
    if (::unlinkat(from.parent.get(), from.leaf.c_str(), 0) != 0) {
        const int error = errno;
        ::unlinkat(to.parent.get(), to.leaf.c_str(), 0);
        return FSManagerWin::fromErrno(error);
    }
    return FSResult::Ok;
}

}  // namespace

const char* fsResultName(FSResult result) noexcept {
    switch (result) {
        case FSResult::Ok: return "Ok";
        case FSResult::Failed: return "Failed";
        case FSResult::AccessDenied: return "AccessDenied";
        case FSResult::Locked: return "Locked";
        case FSResult::NotFound: return "NotFound";
        case FSResult::NotEmpty: return "NotEmpty";
        case FSResult::AlreadyExists: return "AlreadyExists";
        case FSResult::DiskFull: return "DiskFull";
        case FSResult::TooLarge: return "TooLarge";
    }
    return "Unknown";
}

FSManagerWin::FSManagerWin()
        : FSManagerWin({platform::knownFolderPath(platform::KnownFolder::ProgramFiles), defaultDeploymentFolder()},
                       {platform::knownFolderPath(platform::KnownFolder::ProgramFiles) / "Brindle Works"}) {}

namespace {

// Strips trailing slashes because fsmWithin expects a slash right after the folder's text:
// "/srv/./app/" becomes "/srv/app".
fs::path fsmFolderText(const fs::path& folder) {
    std::string text = folder.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

FSManagerWin::FSManagerWin(std::vector<fs::path> roots, std::vector<fs::path> excluded) {
    for (fs::path& root : roots) roots_.push_back(fsmFolderText(root));
    for (fs::path& folder : excluded) excluded_.push_back(fsmFolderText(folder));
}

// Zero maps to Ok, so a returned error number can be passed in untested. Numbers without a case,
// such as EIO, end as Failed.
FSResult FSManagerWin::fromErrno(int error) noexcept {
    switch (error) {
        case 0: return FSResult::Ok;
        case ENOENT:
        case ENOTDIR: return FSResult::NotFound;
        case EACCES:
        case EPERM:
        case EROFS: return FSResult::AccessDenied;
        case EEXIST: return FSResult::AlreadyExists;
        case ENOTEMPTY: return FSResult::NotEmpty;
        case ENOSPC:
        case EDQUOT: return FSResult::DiskFull;
        case EBUSY:
        case ETXTBSY: return FSResult::Locked;
        default: return FSResult::Failed;
    }
}

FSResult FSManagerWin::createDirectory(const fs::path& path, const FSPermissions& permissions) {
    Resolved at;
    if (const FSResult r = resolve(roots_, excluded_, path, at); r != FSResult::Ok) return r;
    // Private until it has its planned rights.
    if (::mkdirat(at.parent.get(), at.leaf.c_str(), 0700) != 0) return fromErrno(errno);
    // Opening without following links makes fchmod change the folder itself, not the target of a
    // link put in its place. Unlike the mode given to mkdirat, the one given to fchmod is not cut
    // by the umask.
    const UniqueFd dir(::openat(at.parent.get(), at.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fromErrno(errno);
    // The mask drops bits that are not allowed: 0775 becomes 0755.
    if (::fchmod(dir.get(), static_cast<mode_t>(permissions.rights) & kAllowedModeBits) != 0) return fromErrno(errno);
    return FSResult::Ok;
}

FSResult FSManagerWin::removeDirectory(const fs::path& path) {
    Resolved at;
    if (const FSResult r = resolve(roots_, excluded_, path, at); r != FSResult::Ok) return r;
    if (::unlinkat(at.parent.get(), at.leaf.c_str(), AT_REMOVEDIR) == 0) return FSResult::Ok;
    // POSIX lets a folder with entries be reported as EEXIST or ENOTEMPTY; fromErrno alone would
    // turn the first into AlreadyExists.
    return errno == EEXIST ? FSResult::NotEmpty : fromErrno(errno);
}

// Creates a new file and fills it from the stream; an error or exception after the creation
// unlinks the partial file. The stream is opened before the path is checked, so the early return
// has to close it too.
FSResult FSManagerWin::writeFile(const fs::path& path, IDataStream& stream, const FSPermissions& permissions,
                                 const Progress& progress) {
    stream.open();
    Resolved at;
    FSResult result = resolve(roots_, excluded_, path, at);
    UniqueFd file;
    if (result == FSResult::Ok) {
        // O_EXCL makes an existing entry fail with AlreadyExists. That return comes before discard
        // can run, so a file that was already there is not deleted.
        file.reset(
            ::openat(at.parent.get(), at.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) result = fromErrno(errno);
    }
    if (result != FSResult::Ok) {
        stream.close();
        return result;
    }
    const auto discard = [&] {
        file.reset();
        ::unlinkat(at.parent.get(), at.leaf.c_str(), 0);
    };
    try {
        if (::fchmod(file.get(), static_cast<mode_t>(permissions.rights) & kAllowedModeBits) != 0)
            result = fromErrno(errno);
        std::vector<char> buffer(kChunk);
        // A read of 0 bytes ends the stream. If every read fills the buffer, 150000 bytes arrive
        // as 65536, 65536 and 18928, and progress gets each of these sizes, not a running total.
        while (result == FSResult::Ok) {
            const std::uint64_t n = stream.read(buffer.data(), buffer.size());
            if (n == 0) break;
            if (const int error = bm::utils::writeAll(file.get(), buffer.data(), static_cast<std::size_t>(n))) {
                result = fromErrno(error);
                break;
            }
            if (progress) progress(n);
        }
    } catch (...) {
        discard();
        stream.close();
        throw;
    }
    // Some file systems report a failed write only at close, so its result counts. Calling release
    // first keeps file from closing the descriptor a second time.
    if (result == FSResult::Ok && ::close(file.release()) != 0) result = fromErrno(errno);
    if (result != FSResult::Ok) discard();
    stream.close();
    return result;
}

FSResult FSManagerWin::moveFile(const fs::path& from, const fs::path& to) {
    Resolved source, target;
    if (const FSResult r = resolve(roots_, excluded_, from, source); r != FSResult::Ok) return r;
    if (const FSResult r = resolve(roots_, excluded_, to, target); r != FSResult::Ok) return r;
    return renameNoReplace(source, target);
}

// Renames an entry to a random name in the same folder. newPath is filled only on success, while
// beforeMove, when given, gets the full candidate path before the rename.
FSResult FSManagerWin::moveToUniqueName(const fs::path& path, fs::path& newPath, const BeforeMove& beforeMove) {
    newPath.clear();
    Resolved source;
    if (const FSResult r = resolve(roots_, excluded_, path, source); r != FSResult::Ok) return r;
    struct stat st {};
    if (::fstatat(source.parent.get(), source.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fromErrno(errno);
    for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
        const std::string name = randomName();
        // A name already taken is skipped before it is announced. One can still appear after this
        // test, and then renameNoReplace gives AlreadyExists.
        if (::fstatat(source.parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (errno != ENOENT) return fromErrno(errno);
        const fs::path candidate = path.parent_path() / name;
        if (beforeMove) beforeMove(candidate);
        // Resolved owns its descriptor, so the target needs a duplicate; sharing one would close
        // it twice.
        Resolved target{UniqueFd(::fcntl(source.parent.get(), F_DUPFD_CLOEXEC, 0)), name};
        if (!target.parent) return fromErrno(errno);
        const FSResult r = renameNoReplace(source, target);
        // Once the name is announced, another may not be tried in its place: the caller learns
        // that the name it holds is someone else's.
        if (r == FSResult::AlreadyExists && !beforeMove) continue;
        if (r != FSResult::Ok) return r;
        newPath = candidate;
        return FSResult::Ok;
    }
    return FSResult::Failed;
}

FSResult FSManagerWin::deleteFile(const fs::path& path) {
    Resolved at;
    if (const FSResult r = resolve(roots_, excluded_, path, at); r != FSResult::Ok) return r;
    if (::unlinkat(at.parent.get(), at.leaf.c_str(), 0) != 0) return fromErrno(errno);
    return FSResult::Ok;
}

FSResult FSManagerWin::readFile(const fs::path& path, std::string& content) {
    content.clear();
    Resolved at;
    if (const FSResult r = resolve(roots_, excluded_, path, at); r != FSResult::Ok) return r;
    // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO; the
    // S_ISREG test then turns it away.
    const UniqueFd file(::openat(at.parent.get(), at.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ELOOP) return refuse(path, "it is a symbolic link.");
        return fromErrno(errno);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fromErrno(errno);
    if (!S_ISREG(st.st_mode)) return FSResult::Failed;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxReadFileSize) return FSResult::TooLarge;
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::read(file.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            content.clear();
            return fromErrno(error);
        }
        // End of file before the expected size means the file shrank after fstat. With 100 bytes
        // expected and 60 read, the final resize leaves 60.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    return FSResult::Ok;
}

namespace {

fs::file_type fsmTypeOf(mode_t mode) {
    if (S_ISREG(mode)) return fs::file_type::regular;
    if (S_ISDIR(mode)) return fs::file_type::directory;
    if (S_ISLNK(mode)) return fs::file_type::symlink;
    if (S_ISFIFO(mode)) return fs::file_type::fifo;
    if (S_ISSOCK(mode)) return fs::file_type::socket;
    if (S_ISBLK(mode)) return fs::file_type::block;
    if (S_ISCHR(mode)) return fs::file_type::character;
    return fs::file_type::unknown;
}

}  // namespace

FSResult FSManagerWin::entryType(const fs::path& path, fs::file_type& type) {
    // Any failure leaves not_found in type, so only the result code tells a missing entry from a
    // refused one.
    type = fs::file_type::not_found;
    Resolved at;
    if (const FSResult r = resolve(roots_, excluded_, path, at); r != FSResult::Ok) return r;
    struct stat st {};
    if (::fstatat(at.parent.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fromErrno(errno);
    type = fsmTypeOf(st.st_mode);
    return FSResult::Ok;
}

// Lists names and types in the order readdir gives, unsorted. An error midway clears entries, so
// no partial list is returned.
FSResult FSManagerWin::listDirectory(const fs::path& path, FolderEntries& entries) {
    entries.clear();
    Resolved at;
    if (const FSResult r = resolve(roots_, excluded_, path, at); r != FSResult::Ok) return r;
    const int fd = ::openat(at.parent.get(), at.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        // With O_DIRECTORY and O_NOFOLLOW together, a link can fail with the same ENOTDIR as a
        // plain file; the second look tells them apart.
        if (error == ENOTDIR && ::fstatat(at.parent.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return refuse(path, "it is a symbolic link.");
        return fromErrno(error);
    }
    // On success the listing owns fd and closedir closes it; only after a failure must fd be
    // closed by hand.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        const int error = errno;
        ::close(fd);
        return fromErrno(error);
    }
    FSResult result = FSResult::Ok;
    for (;;) {
        // readdir returns null both at the end and on error; only errno, cleared beforehand, tells
        // them apart.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) result = fromErrno(errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry deleted between readdir and this call makes the whole listing fail with
        // NotFound.
        if (::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = fromErrno(errno);
            break;
        }
        entries.emplace_back(name, fsmTypeOf(st.st_mode));
    }
    ::closedir(listing);
    if (result != FSResult::Ok) entries.clear();
    return result;
}

std::shared_ptr<FSManager> makeFSManager() { return std::make_shared<FSManagerWin>(); }

fs::path transactionsPath(const Configuration& configuration) {
    return configuration.getPath("deployment.transactions-path");
}

// The id becomes the last path element in decimal, so 42 gives an entry named "42".
fs::path transactionJournalPath(const Configuration& configuration, std::uint64_t transactionId) {
    return transactionsPath(configuration) / std::to_string(transactionId);
}

}  // namespace bw::bm::install
