/*
 * Moves whole buffers through descriptors, and replaces a file by renaming a finished temporary
 * one over it. The write and send functions share one transfer loop and differ only in the system
 * call they hand it; readAll has its own loop because a count of zero means success there.
 * Failures travel as errno values, read before another call can change them. In replaceFileAt the
 * order matters: create, write, set the mode, sync, close, rename, sync the folder. Once the
 * temporary file is open, the first error skips the remaining steps and leads to the cleanup.
 */
#include "common/FileIo.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <iostream>
#include <string>

#include "common/UniqueFd.h"
#include "common/Utf8.h"

namespace bw::bm::utils {

namespace {

// Calls `transfer` until every byte is through: EINTR and short counts resume, no progress is EIO.
template <typename Transfer>
int fileIoTransferAll(const void* data, std::size_t size, Transfer transfer) noexcept {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = transfer(p, size);
        if (n < 0) {
            // An interrupted call moved no bytes, so p and size still describe what is left and
            // the same range is tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;  // no progress and no error: never spin
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

int writeAll(int fd, const void* data, std::size_t size) noexcept {
    return fileIoTransferAll(data, size, [fd](const char* p, std::size_t n) { return ::write(fd, p, n); });
}

int writeLine(int fd, std::string_view text) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // A pipe keeps a write whole only up to PIPE_BUF bytes; past it another process's line may
    // land inside this one, so a longer line is cut to fit. Terminals and files take any line whole.
    struct stat st {};
    // If fstat fails the text is kept whole, and the write below reports a bad descriptor.
    const bool pipe = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    // One byte is kept for the newline: with a PIPE_BUF of 4096, a text of 4095 bytes still goes
    // out whole, while one of 4096 is cut with a limit of 4095 less the length of the mark.
    std::string line = pipe && text.size() >= PIPE_BUF ? cutAtCharacter(text, PIPE_BUF - 1 - cutMarkOf(text).size())
                                                       : std::string(text);
    line.push_back('\n');
    return writeAll(fd, line);
}

int sendAll(int fd, std::string_view data) noexcept {
    return fileIoTransferAll(data.data(), data.size(),
                             [fd](const char* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

int writeAllAt(int fd, const void* data, std::size_t size, off_t offset) noexcept {
    return fileIoTransferAll(data, size, [fd, &offset](const char* p, std::size_t n) {
        // The shared loop advances only the pointer and the size, so the file offset must move
        // here: after 100 bytes written at 500, the next call starts at 600. An error leaves it
        // alone for the retry.
        const ssize_t done = ::pwrite(fd, p, n, offset);
        if (done > 0) offset += done;
        return done;
    });
}

int readAll(int fd, std::string& out) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // What was read before the failure stays in `out`.
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::string replaceTemporaryPrefix(const std::string& name) { return "." + name + ".tmp-"; }

namespace {

int fileIoTemporaryName(const std::string& name, std::string& temp) {
    unsigned char random[8];
    std::size_t got = 0;
    while (got < sizeof random) {
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        got += static_cast<std::size_t>(n);
    }
    temp = replaceTemporaryPrefix(name);
    for (unsigned char c : random) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        temp += hex;
    }
    return 0;
}

}  // namespace

int replaceFileAt(int dirFd, const std::string& name, std::string_view bytes, const ReplaceOptions& options) {
    // The name must be a single entry of the folder; a slash would reach into another one.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return EINVAL;
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; !fd; ++attempt) {
        if (int e = fileIoTemporaryName(name, temp)) return e;
        fd.reset(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
        // Only a name already taken is worth another draw, 17 tries at most; any other error ends
        // the call before there is anything to clean up.
        if (!fd && (errno != EEXIST || attempt >= 16)) return errno;
    }
    // fchmod: the umask must not narrow or the caller's mode widen what was asked for.
    int error = writeAll(fd.get(), bytes);
    if (error == 0 && ::fchmod(fd.get(), options.mode) != 0) error = errno;
    if (error == 0 && options.sync && ::fsync(fd.get()) != 0) error = errno;
    // close reports late write errors.
    if (error == 0 && ::close(fd.release()) != 0) error = errno;
    if (error == 0 && options.beforeRename) options.beforeRename();
    if (error == 0 && ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) error = errno;
    if (error != 0) {
        fd.reset();
        ::unlinkat(dirFd, temp.c_str(), 0);
        // `error` was saved at the step that failed, so an errno set by the cleanup is not
        // returned.
        return error;
    }
    // The rename is a change to the folder, so the folder is synced for it to survive a crash. The
    // new file is already in place, and the result is 0 either way.
    if (options.sync) ::fsync(dirFd);
    return 0;
}

int replaceFileAt(int dirFd, const std::string& name, std::string_view bytes, mode_t mode) {
    ReplaceOptions options;
    options.mode = mode;
    return replaceFileAt(dirFd, name, bytes, options);
}

}  // namespace bw::bm::utils
