#pragma once
// A package the caller names, read through a descriptor opened with the caller's rights, verified
// there, and only then copied, up to the size it had when opened, into a root-only folder of the
// service, so that the engine verifies again and installs the very bytes of the copy. A package
// that fails the first check costs the service's disk nothing. The copy is removed on destruction.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>

namespace bw::bm::deployment_service {

class PackageCopy {
public:
    // Whether the first `size` bytes of the open package carry its signature.
    using Verify = std::function<bool(int fd, std::uint64_t size)>;

    // Reads `source` as `uid`/`gid` (a regular file), writes the copy below `servicePrefix`.
    // Throws std::runtime_error ("Package verification failed" when `verify` says no) or
    // std::system_error.
    PackageCopy(const std::filesystem::path& source, uid_t uid, gid_t gid, const std::filesystem::path& servicePrefix,
                const Verify& verify);
    PackageCopy(const PackageCopy&) = delete;
    PackageCopy& operator=(const PackageCopy&) = delete;
    ~PackageCopy();
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace bw::bm::deployment_service
