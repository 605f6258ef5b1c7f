#include "bmcore/zep/operations/MarkedPlugin.h"

#include <exception>
#include <set>
#include <system_error>

#include "bmcore/zep/deploy/FolderCheck.h"
#include "common/QuotedPath.h"

namespace fs = std::filesystem;

namespace bw::bm::zep {

namespace {

// A few are enough to show where to look.
constexpr std::size_t kMarkedPathsShown = 5;

// The row's revision and the revisions the mark recorded.
std::vector<const InstalledPackageInstance*> recordedOf(const DamagedPlugin& mark,
                                                        const InstalledPackageInstance& row) {
    return {&row, mark.before ? &*mark.before : nullptr, mark.after ? &*mark.after : nullptr};
}

// The recorded files not named by `keep` that are there as anything, in path order.
std::vector<fs::path> markedFilesLeft(const DamagedPlugin& mark, const InstalledPackageInstance& row,
                                      const InstalledPackageInstance* keep) {
    std::set<fs::path> kept;
    std::set<fs::path> left;
    try {
        if (keep != nullptr)
            for (const auto& [pattern, entry] : keep->manifest.files)
                kept.insert(keep->environment.resolvePath(pattern));
        for (const auto* record : recordedOf(mark, row)) {
            if (record == nullptr) continue;
            for (const auto& [pattern, entry] : record->manifest.files) {
                const fs::path path = record->environment.resolvePath(pattern);
                std::error_code ec;
                if (kept.count(path) == 0 && fs::symlink_status(path, ec).type() != fs::file_type::not_found)
                    left.insert(path);
            }
        }
    } catch (const std::exception&) {}
    return {left.begin(), left.end()};
}

}  // namespace

std::optional<DamagedPlugin> damageMarkOf(PackageStore& store, std::int64_t instanceId) {
    for (DamagedPlugin& mark : store.damagedPlugins())
        if (mark.instance_id == instanceId) return std::move(mark);
    return std::nullopt;
}

std::vector<std::pair<InstallationEnvironment, Manifest>> recordedRevisionsOf(const DamagedPlugin& mark,
                                                                              const InstalledPackageInstance& row) {
    // A path two of them name is removed once (DeploymentPlan::addRecordedRemovals).
    std::vector<std::pair<InstallationEnvironment, Manifest>> revisions{{row.environment, row.manifest}};
    if (mark.before) revisions.emplace_back(mark.before->environment, mark.before->manifest);
    if (mark.after) revisions.emplace_back(mark.after->environment, mark.after->manifest);
    return revisions;
}

bool markedFoldersSettled(const DamagedPlugin& mark, const InstalledPackageInstance& row,
                          const InstalledPackageInstance* chosen) {
    if (chosen != nullptr && !holdsRevisionFiles(*chosen)) return false;
    for (const auto* record : recordedOf(mark, row))
        if (record != nullptr && !holdsNoneOfRevisionFiles(*record, chosen)) return false;
    return true;
}

std::string markedFoldersLeftText(const DamagedPlugin& mark, const InstalledPackageInstance& row,
                                  const InstalledPackageInstance* chosen) {
    const std::vector<fs::path> left = markedFilesLeft(mark, row, chosen);
    if (left.empty())
        return chosen != nullptr ? "Some files of revision " + chosen->package_revision_id +
                                       " are not as recorded; install it over the plug-in again."
                                 : "The plug-in's folders could not be checked; remove it again.";
    std::string text = "These paths still hold something the plug-in's records name";
    text += chosen != nullptr ? " and revision " + chosen->package_revision_id + " does not: " : ": ";
    for (std::size_t i = 0; i < left.size() && i < kMarkedPathsShown; ++i)
        text += (i == 0 ? "" : ", ") + utils::quotedPath(left[i]);
    if (left.size() > kMarkedPathsShown) text += " and " + std::to_string(left.size() - kMarkedPathsShown) + " more";
    return text + ". Move away what is yours there (a link is left as it is), then try again.";
}

}  // namespace bw::bm::zep
