/*
 * Makes a private copy of a package that a user names, checking it before a byte is written. The
 * constructor opens the source under the user's identity, then verifies and copies through that
 * same descriptor, so a path that is swapped meanwhile does not change which file is read. A
 * failed or short transfer removes the partial copy and throws.
 */
#include "PackageCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "common/FileIo.h"
#include "common/StillWorking.h"
#include "common/UniqueFd.h"
#include "platform/FsIdentity.h"

namespace bw::bm::deployment_service {

namespace fs = std::filesystem;
using bw::bm::utils::UniqueFd;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

PackageCopy::PackageCopy(const fs::path& source, uid_t uid, gid_t gid, const fs::path& servicePrefix,
                         const Verify& verify) {
    UniqueFd in;
    {
        // The identity covers the open alone; the folder and the copy are made with the service's
        // own rights. O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG check
        // then refuses.
        bw::platform::ScopedFsIdentity as(uid, gid);
        in = UniqueFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (in.get() < 0) fail("Cannot read the package " + source.string());
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail("Cannot read the package " + source.string());
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("The package " + source.string() + " is not a file");
    // What the file holds now is what is checked and copied, however it grows meanwhile.
    const auto declared = static_cast<std::uint64_t>(st.st_size);
    if (!verify(in.get(), declared)) throw std::runtime_error("Package verification failed");

    const fs::path folder = servicePrefix / "incoming";
    fs::create_directories(folder);
    if (::chmod(folder.c_str(), 0700) != 0) fail("Cannot prepare " + folder.string());
    std::string name = (folder / "package-XXXXXX").string();
    // mkostemp writes the unique suffix into `name` itself, so path_ can be taken from it only
    // afterwards.
    UniqueFd out(::mkostemp(name.data(), O_CLOEXEC));
    if (out.get() < 0) fail("Cannot create a copy in " + folder.string());
    path_ = name;
    char buf[65536];
    for (std::uint64_t done = 0; done < declared;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, declared - done));
        // The explicit offset makes the copy independent of where `verify` left the file position.
        // 150000 bytes take reads of 65536, 65536 and 18928 when none falls short.
        const ssize_t n = ::pread(in.get(), buf, want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first because unlink may overwrite errno. The file is removed by hand because
            // a constructor that throws runs no destructor. Zero bytes read means that the file
            // ended before `declared`.
            const int err = n < 0 ? errno : 0;
            ::unlink(path_.c_str());
            path_.clear();
            if (err == 0) throw std::runtime_error("The package " + source.string() + " changed while it was read");
            errno = err;
            fail("Cannot read the package " + source.string());
        }
        if (const int err = bw::bm::utils::writeAll(out.get(), buf, static_cast<std::size_t>(n)); err != 0) {
            ::unlink(path_.c_str());
            path_.clear();
            errno = err;
            fail("Cannot write the copy of " + source.string());
        }
        done += static_cast<std::uint64_t>(n);
        bw::bm::utils::stillWorking("copy");
    }
}

PackageCopy::~PackageCopy() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
}

}  // namespace bw::bm::deployment_service
