#pragma once
// Whole-buffer reads and writes on descriptors, and the one way a file is replaced atomically.
//
// Every function here resumes after EINTR and short transfers, opens what it opens close-on-exec and
// reports failure as an errno value (0 for success), so callers in any layer can map it to their own
// error form. Replacement works relative to a folder descriptor: callers that resolved the folder
// beneath a root (or as root) keep that guarantee, and a link at the final name is replaced, never
// followed.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace bw::bm::utils {

// Writes every byte of `data`. Returns 0, or the errno of the write that failed.
int writeAll(int fd, const void* data, std::size_t size) noexcept;
inline int writeAll(int fd, std::string_view data) noexcept { return writeAll(fd, data.data(), data.size()); }

// `text` and a newline with one write(2) (resumed only after a short count), once what std::cout,
// std::cerr and stdio hold is out: a program's line that a service manager or a test reads from a
// file, terminal or pipe others write too cannot have their line in the middle of it. A pipe keeps
// only writes of up to PIPE_BUF bytes (4 KiB) whole, so a longer line to a pipe is cut to fit, at
// a character boundary, and ends with " … [cut: N characters in all]" (the log's own mark): the
// lines that use it are short error lines and log records, whose whole text the log files keep.
// The errno, or 0.
int writeLine(int fd, std::string_view text);

// writeAll for a socket: send(2) with MSG_NOSIGNAL, so a peer that went away is EPIPE, not SIGPIPE.
int sendAll(int fd, std::string_view data) noexcept;

// Writes every byte of `data` at `offset` (pwrite): the descriptor's own offset does not move.
int writeAllAt(int fd, const void* data, std::size_t size, off_t offset) noexcept;

// Appends everything up to the end of the file to `out`. Returns 0, or the errno of the failure.
int readAll(int fd, std::string& out);

struct ReplaceOptions {
    mode_t mode = 0600;
    // fsync the file before the rename and the folder after it.
    bool sync = true;
    // Runs once the temporary file is complete, just before the rename (tests stop a writer there).
    std::function<void()> beforeRename;
};

// Replaces `name` in the folder `dirFd` by a file holding `bytes`: a temporary file beside it
// ("." name ".tmp-" random, made exclusively, never through a link) is written whole, given `mode`
// and synced, then renamed over `name`. A reader sees the old file or the new one, never a part;
// on failure the temporary file is removed and the old file stays. Returns 0 or an errno value.
int replaceFileAt(int dirFd, const std::string& name, std::string_view bytes, const ReplaceOptions& options = {});
// The same with `mode` and the default options otherwise.
int replaceFileAt(int dirFd, const std::string& name, std::string_view bytes, mode_t mode);

// Prefix of the temporary names replaceFileAt uses for `name` (to clean up after writers that died).
std::string replaceTemporaryPrefix(const std::string& name);

}  // namespace bw::bm::utils
