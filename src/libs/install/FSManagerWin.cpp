#include "install/FSManagerWin.h"

#include "bmcore/config/Configuration.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "common/QuotedPath.h"
#include "common/UniqueFd.h"
#include "platform/KnownFolders.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bw::bm::install {

namespace fs = std::filesystem;
using utils::UniqueFd;

namespace {

constexpr std::size_t kChunk = 65536;
constexpr int kUniqueNameAttempts = 10;
// Planned rights never open a file or folder to writes by others, nor carry set-id bits.
constexpr mode_t kAllowedModeBits = 0755;

struct Resolved {
    UniqueFd parent;
    std::string leaf;
};

FSResult refuse(const fs::path& path, const std::string& reason) {
    LOG(warning) << "[install] Access to " << utils::quotedPath(path) << " refused: " << reason;
    return FSResult::AccessDenied;
}

std::vector<std::string> elementsOf(const fs::path& path) {
    std::vector<std::string> elements;
    for (const fs::path& element : path.relative_path()) elements.push_back(element.string());
    return elements;
}

// The folder at `rest` below the folder `root`, reached in one call that follows no link at any
// element; no descriptor when that fails for any reason (a link, a missing element, or a kernel
// without the call), and the walk element by element then gives its own answer.
UniqueFd openBelowFollowingNoLink(int root, const std::string& rest) {
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, root, rest.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
#else
    (void)root;
    (void)rest;
    return UniqueFd();
#endif
}

// Reaches the folder that holds `path` from the root it lies below, never through a link, so that
// a link planted anywhere on the way cannot lead root elsewhere.
FSResult resolve(const std::vector<fs::path>& roots, const fs::path& path, Resolved& out) {
    const std::string text = path.string();
    if (!path.is_absolute()) return refuse(path, "it is not an absolute path.");
    if (text.find('\0') != std::string::npos) return refuse(path, "it holds a NUL character.");
    const std::vector<std::string> elements = elementsOf(path);
    for (const std::string& element : elements) {
        if (element.empty() || element == "." || element == "..")
            return refuse(path, "it holds an empty, \".\" or \"..\" element.");
    }
    for (const fs::path& root : roots) {
        const std::vector<std::string> rootElements = elementsOf(root);
        if (elements.size() <= rootElements.size() ||
            !std::equal(rootElements.begin(), rootElements.end(), elements.begin()))
            continue;
        UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return FSManagerWin::fromErrno(errno);
        if (elements.size() > rootElements.size() + 1) {
            // All elements at once first; the walk below explains a failure.
            std::string rest;
            for (std::size_t i = rootElements.size(); i + 1 < elements.size(); ++i) {
                if (!rest.empty()) rest.push_back('/');
                rest += elements[i];
            }
            if (UniqueFd reached = openBelowFollowingNoLink(dir.get(), rest)) {
                out.parent = std::move(reached);
                out.leaf = elements.back();
                return FSResult::Ok;
            }
        }
        fs::path reached = root;
        for (std::size_t i = rootElements.size(); i + 1 < elements.size(); ++i) {
            const std::string& element = elements[i];
            reached /= element;
            UniqueFd next(::openat(dir.get(), element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) {
                const int error = errno;
                struct stat st {};
                if ((error == ENOTDIR || error == ELOOP) &&
                    ::fstatat(dir.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    return refuse(path, "it passes through the symbolic link " + utils::quotedPath(reached) + ".");
                return FSManagerWin::fromErrno(error);
            }
            dir = std::move(next);
        }
        out.parent = std::move(dir);
        out.leaf = elements.back();
        return FSResult::Ok;
    }
    return refuse(path, "it lies outside the folders the installer may change.");
}

std::string randomName() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string name = "%%%%-%%%%-%%%%-%%%%";
    std::uniform_int_distribution<int> pick(0, 15);
    for (char& c : name) {
        if (c == '%') c = digits[pick(generator)];
    }
    return name;
}

bool writeAll(int fd, const char* data, std::size_t size, int& error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

FSResult renameNoReplace(const Resolved& from, const Resolved& to) {
    if (::renameat2(from.parent.get(), from.leaf.c_str(), to.parent.get(), to.leaf.c_str(), RENAME_NOREPLACE) == 0)
        return FSResult::Ok;
    if (errno != EINVAL) return FSManagerWin::fromErrno(errno);
    // A file system without the flag: a hard link refuses an existing target just the same.
    if (::linkat(from.parent.get(), from.leaf.c_str(), to.parent.get(), to.leaf.c_str(), 0) != 0)
        return FSManagerWin::fromErrno(errno);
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
        : FSManagerWin({platform::knownFolderPath(platform::KnownFolder::ProgramFiles), defaultDeploymentFolder()}) {}

FSManagerWin::FSManagerWin(std::vector<fs::path> roots) {
    for (fs::path& root : roots) roots_.push_back(root.lexically_normal());
}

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
    if (const FSResult r = resolve(roots_, path, at); r != FSResult::Ok) return r;
    // Private until it has its planned rights.
    if (::mkdirat(at.parent.get(), at.leaf.c_str(), 0700) != 0) return fromErrno(errno);
    const UniqueFd dir(::openat(at.parent.get(), at.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fromErrno(errno);
    if (::fchmod(dir.get(), static_cast<mode_t>(permissions.rights) & kAllowedModeBits) != 0) return fromErrno(errno);
    return FSResult::Ok;
}

FSResult FSManagerWin::removeDirectory(const fs::path& path) {
    Resolved at;
    if (const FSResult r = resolve(roots_, path, at); r != FSResult::Ok) return r;
    if (::unlinkat(at.parent.get(), at.leaf.c_str(), AT_REMOVEDIR) == 0) return FSResult::Ok;
    return errno == EEXIST ? FSResult::NotEmpty : fromErrno(errno);
}

FSResult FSManagerWin::writeFile(const fs::path& path, IDataStream& stream, const FSPermissions& permissions,
                                 const Progress& progress) {
    stream.open();
    Resolved at;
    FSResult result = resolve(roots_, path, at);
    UniqueFd file;
    if (result == FSResult::Ok) {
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
        while (result == FSResult::Ok) {
            const std::uint64_t n = stream.read(buffer.data(), buffer.size());
            if (n == 0) break;
            int error = 0;
            if (!writeAll(file.get(), buffer.data(), static_cast<std::size_t>(n), error)) {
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
    if (result == FSResult::Ok && ::close(file.release()) != 0) result = fromErrno(errno);
    if (result != FSResult::Ok) discard();
    stream.close();
    return result;
}

FSResult FSManagerWin::moveFile(const fs::path& from, const fs::path& to) {
    Resolved source, target;
    if (const FSResult r = resolve(roots_, from, source); r != FSResult::Ok) return r;
    if (const FSResult r = resolve(roots_, to, target); r != FSResult::Ok) return r;
    return renameNoReplace(source, target);
}

FSResult FSManagerWin::moveToUniqueName(const fs::path& path, fs::path& newPath, const BeforeMove& beforeMove) {
    newPath.clear();
    Resolved source;
    if (const FSResult r = resolve(roots_, path, source); r != FSResult::Ok) return r;
    struct stat st {};
    if (::fstatat(source.parent.get(), source.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fromErrno(errno);
    for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
        const std::string name = randomName();
        if (::fstatat(source.parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (errno != ENOENT) return fromErrno(errno);
        const fs::path candidate = path.parent_path() / name;
        if (beforeMove) beforeMove(candidate);
        Resolved target{UniqueFd(::fcntl(source.parent.get(), F_DUPFD_CLOEXEC, 0)), name};
        if (!target.parent) return fromErrno(errno);
        const FSResult r = renameNoReplace(source, target);
        // Once the name is announced, another may not be tried in its place.
        if (r == FSResult::AlreadyExists && !beforeMove) continue;
        if (r != FSResult::Ok) return r == FSResult::AlreadyExists ? FSResult::Failed : r;
        newPath = candidate;
        return FSResult::Ok;
    }
    return FSResult::Failed;
}

FSResult FSManagerWin::deleteFile(const fs::path& path) {
    Resolved at;
    if (const FSResult r = resolve(roots_, path, at); r != FSResult::Ok) return r;
    if (::unlinkat(at.parent.get(), at.leaf.c_str(), 0) != 0) return fromErrno(errno);
    return FSResult::Ok;
}

FSResult FSManagerWin::readFile(const fs::path& path, std::string& content) {
    content.clear();
    Resolved at;
    if (const FSResult r = resolve(roots_, path, at); r != FSResult::Ok) return r;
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
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    return FSResult::Ok;
}

std::shared_ptr<FSManager> makeFSManager() { return std::make_shared<FSManagerWin>(); }

fs::path transactionsPath(const Configuration& configuration) {
    return configuration.getPath("deployment.transactions-path");
}

fs::path transactionJournalPath(const Configuration& configuration, std::uint64_t transactionId) {
    return transactionsPath(configuration) / std::to_string(transactionId);
}

}  // namespace bw::bm::install
