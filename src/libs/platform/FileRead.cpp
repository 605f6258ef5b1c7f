#include "platform/FileRead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/UniqueFd.h"

namespace bw::platform {

int readWholeFile(const std::filesystem::path& path, std::string& out) {
    out.clear();
    bw::bm::utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace bw::platform
