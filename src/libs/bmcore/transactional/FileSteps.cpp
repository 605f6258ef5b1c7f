#include "bmcore/transactional/FileSteps.h"

#include "common/UniqueFd.h"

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

bool entryExists(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec && st.type() != fs::file_type::not_found)
        throw fs::filesystem_error("Cannot read the status of a journalled path", p, ec);
    return fs::exists(st);
}

void removeIfExists(const fs::path& p) {
    if (entryExists(p)) fs::remove(p);
}

void moveReplacing(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("Cannot move a journalled file", from, to, ec);

    fs::path staging = to;
    staging += ".bwpart";
    // What an interrupted move left goes first: copying over it could follow a link planted there.
    std::error_code ignored;
    fs::remove(staging, ignored);
    // A link moves as the link itself, as a rename would move it, never as a copy of its target.
    if (fs::is_symlink(fs::symlink_status(from)))
        fs::create_symlink(fs::read_symlink(from), staging);
    else
        fs::copy_file(from, staging);
    try {
        fs::rename(staging, to);
    } catch (...) {
        std::error_code ignored;
        fs::remove(staging, ignored);
        throw;
    }
    fs::remove(from);
}

void syncFolder(const fs::path& folder) {
    const utils::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        throw fs::filesystem_error("Cannot open a folder to flush it", folder,
                                   std::error_code(err, std::generic_category()));
    }
    if (::fsync(fd.get()) != 0) {
        const int err = errno;
        throw fs::filesystem_error("Cannot flush a folder to disk", folder,
                                   std::error_code(err, std::generic_category()));
    }
}

void syncFileSystems(const std::vector<fs::path>& folders) {
    std::set<dev_t> done;
    // A transaction names the same few folders once per file: each is looked at once.
    std::unordered_set<std::string> seen;
    for (const fs::path& folder : folders) {
        if (!seen.insert(folder.native()).second) continue;
        const utils::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && done.insert(st.st_dev).second && ::syncfs(fd.get()) != 0) {
            const int err = errno;
            throw fs::filesystem_error("Cannot flush the file system to disk", folder,
                                       std::error_code(err, std::generic_category()));
        }
    }
}

}  // namespace bw::bm::transactional
