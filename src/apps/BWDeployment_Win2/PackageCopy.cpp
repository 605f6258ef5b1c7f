#include "PackageCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "common/UniqueFd.h"
#include "platform/FsIdentity.h"

namespace bw::bm::deployment_service {

namespace fs = std::filesystem;
using bw::bm::utils::UniqueFd;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

PackageCopy::PackageCopy(const fs::path& source, uid_t uid, gid_t gid, const fs::path& servicePrefix) {
    UniqueFd in;
    {
        bw::platform::ScopedFsIdentity as(uid, gid);
        in = UniqueFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (in.get() < 0) fail("Cannot read the package " + source.string());
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail("Cannot read the package " + source.string());
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("The package " + source.string() + " is not a file");

    const fs::path folder = servicePrefix / "incoming";
    fs::create_directories(folder);
    if (::chmod(folder.c_str(), 0700) != 0) fail("Cannot prepare " + folder.string());
    std::string name = (folder / "package-XXXXXX").string();
    UniqueFd out(::mkstemp(name.data()));
    if (out.get() < 0) fail("Cannot create a copy in " + folder.string());
    path_ = name;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::unlink(path_.c_str());
            fail("Cannot read the package " + source.string());
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                ::unlink(path_.c_str());
                fail("Cannot write the copy of " + source.string());
            }
            done += w;
        }
    }
}

PackageCopy::~PackageCopy() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
}

}  // namespace bw::bm::deployment_service
