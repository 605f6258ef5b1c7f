#include "bmcore/zep/deploy/FolderCheck.h"

#include <exception>
#include <filesystem>
#include <set>
#include <system_error>

#include "bmcore/logging/Log.h"
#include "bmcore/zep/deploy/Hash.h"
#include "common/QuotedPath.h"

namespace fs = std::filesystem;

namespace bw::bm::zep {

bool holdsRevisionFiles(const InstalledPackageInstance& revision) {
    Hash hash("sha256");
    for (const auto& [pattern, entry] : revision.manifest.files) {
        fs::path path;
        try {
            path = revision.environment.resolvePath(pattern);
        } catch (const std::exception& e) {
            LOG(warning) << "[zep] A file of " << revision.package_id << " has no path: " << e.what();
            return false;
        }
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(path, ec);
        if (ec || !fs::is_regular_file(status)) return false;
        if (fs::file_size(path, ec) != entry.size || ec) return false;
        try {
            if (hashFile(hash, path).hash != entry.hash) return false;
        } catch (const std::exception& e) {
            LOG(warning) << "[zep] The file " << utils::quotedPath(path) << " cannot be read: " << e.what();
            return false;
        }
    }
    return true;
}

bool holdsNoneOfRevisionFiles(const InstalledPackageInstance& revision, const InstalledPackageInstance* keep) {
    std::set<fs::path> kept;
    try {
        if (keep != nullptr)
            for (const auto& [pattern, entry] : keep->manifest.files)
                kept.insert(keep->environment.resolvePath(pattern));
        for (const auto& [pattern, entry] : revision.manifest.files) {
            const fs::path path = revision.environment.resolvePath(pattern);
            if (kept.count(path) != 0) continue;
            std::error_code ec;
            if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return false;
        }
    } catch (const std::exception& e) {
        LOG(warning) << "[zep] A file of " << revision.package_id << " has no path: " << e.what();
        return false;
    }
    return true;
}

bool holdsExactly(const InstalledPackageInstance& revision, const InstalledPackageInstance* other) {
    return holdsRevisionFiles(revision) && (other == nullptr || holdsNoneOfRevisionFiles(*other, &revision));
}

std::optional<PackageStore::IntentSide> settledSide(const std::optional<InstalledPackageInstance>& before,
                                                    const std::optional<InstalledPackageInstance>& after) {
    const auto holds = [](const std::optional<InstalledPackageInstance>& side,
                          const std::optional<InstalledPackageInstance>& other) {
        if (side) return holdsExactly(*side, other ? &*other : nullptr);
        return !other || holdsNoneOfRevisionFiles(*other);
    };
    if (holds(after, before)) return PackageStore::IntentSide::after;
    if (holds(before, after)) return PackageStore::IntentSide::before;
    return std::nullopt;
}

}  // namespace bw::bm::zep
