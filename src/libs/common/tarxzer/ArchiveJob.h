#pragma once
// Packs whole files and folder trees into one tar.xz file, keeping any earlier archive of that
// name safe until the new one is complete.
#include <filesystem>
#include <set>

namespace bw::bm::tarxzer {

class ArchiveJob {
public:
    // Every source is a file or a folder below `base`; entry names are the sources' paths
    // relative to `base`, "/" between elements ("." for `base` itself).
    ArchiveJob(std::set<std::filesystem::path> sources, std::filesystem::path base);

    // Writes the archive to `target`. An existing entry at `target` is first moved to the first
    // free name of "<target>.bak", "<target>.bak.1", ... (a backup that was there before is never
    // replaced), deleted after success and moved back after any failure; without one, a failure
    // leaves nothing at `target`. The archive is created 0600 (never through a link). Names that are
    // not valid UTF-8 are stored as their bytes.
    void write(const std::filesystem::path& target) const;

    const std::set<std::filesystem::path>& sources() const { return sources_; }
    const std::filesystem::path& base() const { return base_; }

private:
    std::set<std::filesystem::path> sources_;
    std::filesystem::path base_;
};

}  // namespace bw::bm::tarxzer
