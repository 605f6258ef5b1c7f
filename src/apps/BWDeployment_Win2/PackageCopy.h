#pragma once
// A package the caller names, copied with the caller's rights into a root-only folder of the
// service, so that the engine verifies and reads the very bytes it installs. Removed on
// destruction.
#include <sys/types.h>

#include <filesystem>

namespace bw::bm::deployment_service {

class PackageCopy {
public:
    // Reads `source` as `uid`/`gid` (a regular file), writes the copy below `servicePrefix`.
    // Throws std::runtime_error or std::system_error.
    PackageCopy(const std::filesystem::path& source, uid_t uid, gid_t gid, const std::filesystem::path& servicePrefix);
    PackageCopy(const PackageCopy&) = delete;
    PackageCopy& operator=(const PackageCopy&) = delete;
    ~PackageCopy();
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace bw::bm::deployment_service
