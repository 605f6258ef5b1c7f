/*
 * Opens a per-user folder for secrets and reads, checks and creates files in it. A caller gets a
 * folder descriptor from openBase, may go a level deeper with openSub, and passes the descriptor
 * to the file functions, which look names up relative to it. Failures come back as Win32 codes,
 * with 0 for success. writeTemporary only creates the new file: the caller renames or links it
 * into place and then calls syncFolder.
 */
#include "platform/SecretFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/FileIo.h"
#include "platform/KnownFolders.h"
#include "platform/Win32Error.h"

namespace bw::platform::secretfiles {
namespace {

using bm::utils::UniqueFd;
namespace fs = std::filesystem;

DWORD codeOf(int err) {
    // A link where a file or folder must be is a refusal, not a missing file.
    if (err == ELOOP || err == ENOTDIR) return ERROR_ACCESS_DENIED;
    if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
    return win32FromErrno(err);
}

// Asks the open descriptor, not the path, so the folder checked is the one used afterwards even if
// its name is replaced meanwhile.
DWORD checkFolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return codeOf(errno);
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison: 02700 is refused
    // just as 0750 is.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) return ERROR_ACCESS_DENIED;
    return 0;
}

Folder openChecked(int parent, const char* name, bool create) {
    Folder f;
    // EEXIST is no failure here: a folder already present goes through the same open and check as
    // a new one.
    if (create && ::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        f.error = codeOf(errno);
        return f;
    }
    f.fd.reset(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!f.fd) {
        const int err = errno;
        f.error = err == ENOENT ? ERROR_PATH_NOT_FOUND : codeOf(err);
        return f;
    }
    // A folder that fails the check gives up its descriptor, so a result never carries both an
    // error and an open folder.
    if ((f.error = checkFolder(f.fd.get())) != 0) f.fd.reset();
    return f;
}

}  // namespace

Folder openBase(bool create) {
    Folder f;
    fs::path data;
    try {
        data = knownFolderPath(KnownFolder::LocalAppData);
    } catch (const Win32Error& e) {
        f.error = e.code();
        return f;
    }
    if (create) {
        std::error_code ec;
        fs::create_directories(data, ec);
        if (ec) {
            f.error = codeOf(ec.value());
            return f;
        }
    }
    UniqueFd parent(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        f.error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32FromErrno(errno);
        return f;
    }
    return openChecked(parent.get(), "brindle-manager", create);
}

Folder openSub(int parent, const char* name, bool create) { return openChecked(parent, name, create); }

DWORD checkExisting(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return codeOf(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
    return 0;
}

DWORD readFile(int folder, const std::string& name, std::string* content) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test then
    // refuses it.
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return codeOf(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return codeOf(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
    if (st.st_size > kMaxFileSize) return ERROR_FILE_TOO_LARGE;
    std::string out;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return codeOf(errno);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        // The file may grow after fstat, so the limit is applied again to the bytes really read.
        // The caller's string is set only after a complete read.
        if (out.size() > static_cast<std::size_t>(kMaxFileSize)) return ERROR_FILE_TOO_LARGE;
    }
    *content = std::move(out);
    return 0;
}

DWORD writeTemporary(int folder, std::string_view content, std::string* tempName) {
    // What readFile would refuse is not written: it would replace a readable value with a lost one.
    if (content.size() > static_cast<std::size_t>(kMaxFileSize)) return ERROR_FILE_TOO_LARGE;
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) return ERROR_GEN_FAILURE;
    std::string name = ".tmp-";
    for (unsigned char c : random) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        name += hex;
    }
    // With O_EXCL a name already taken fails with EEXIST instead of overwriting that file.
    UniqueFd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return codeOf(errno);
    DWORD error = 0;
    if (const int e = bm::utils::writeAll(fd.get(), content)) error = codeOf(e);
    if (error == 0 && ::fsync(fd.get()) != 0) error = codeOf(errno);
    // release() gives up ownership first, so close's own error can be seen and the destructor does
    // not close the descriptor again.
    if (error == 0 && ::close(fd.release()) != 0) error = codeOf(errno);
    if (error != 0) {
        ::unlinkat(folder, name.c_str(), 0);
        return error;
    }
    *tempName = std::move(name);
    return 0;
}

void syncFolder(int folder) noexcept { ::fsync(folder); }

}  // namespace bw::platform::secretfiles
