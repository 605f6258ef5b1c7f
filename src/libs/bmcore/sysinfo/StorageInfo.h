#pragma once
// The mounted volumes of the machine and the mount a path lies on, so that temporary copies can
// stay on the volume of the file they stand for (a rename never crosses a mount).
#include <boost/filesystem/path.hpp>

#include <iosfwd>
#include <memory>
#include <vector>

namespace bw::bm::sysinfo {

class StorageInfo {
public:
    struct Mount {
        boost::filesystem::path path;   // the mount point, always ending in "/"
        bool is_system_volume = false;  // the mount that holds the system folder
        bool is_listed = false;         // found by load(); false for mounts made on demand
    };
    using MountPtr = std::shared_ptr<Mount>;

    // Most specific first: a mount inside another comes before it.
    std::vector<MountPtr> mounts;
    // Roots that the mount table did not list, made by mountFor and sorted the same way.
    std::vector<MountPtr> extra_mounts;

    // Forgets every mount and reads them again from /proc/self/mountinfo; the system volume is
    // the one holding the platform's system folder.
    void load();
    // Same from an injected table in the format of /proc/<pid>/mountinfo.
    void load(std::istream& mountinfo, const boost::filesystem::path& systemFolder);

    // The mount the path lies on. Throws boost::filesystem::filesystem_error
    // "Unable to determine mount for path." when there is none (an empty path).
    MountPtr mountFor(const boost::filesystem::path& path);
};

}  // namespace bw::bm::sysinfo
