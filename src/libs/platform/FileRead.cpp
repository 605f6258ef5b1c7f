/*
 * Opens a file close-on-exec and reads it whole; the output is cleared first, so a failed open
 * leaves it empty.
 */
#include "platform/FileRead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/FileIo.h"
#include "common/UniqueFd.h"

namespace bw::platform {

int readWholeFile(const std::filesystem::path& path, std::string& out) {
    out.clear();
    bw::bm::utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    return bm::utils::readAll(fd.get(), out);
}

}  // namespace bw::platform
