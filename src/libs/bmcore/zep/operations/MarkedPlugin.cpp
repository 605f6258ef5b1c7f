#include "bmcore/zep/operations/MarkedPlugin.h"

#include <exception>
#include <map>
#include <set>
#include <system_error>

#include "bmcore/logging/Log.h"
#include "bmcore/zep/deploy/FolderCheck.h"
#include "bmcore/zep/deploy/PluginBytes.h"
#include "bmcore/zep/model/Varparse.h"
#include "common/QuotedPath.h"

namespace fs = std::filesystem;

namespace bw::bm::zep {

namespace {

// A few are enough to show where to look.
constexpr std::size_t kMarkedPathsShown = 5;

// A file a mark's revision names is the plug-in's to look at or remove only inside the folder the
// row (the record the last kept change wrote) gives its pattern's variable: a mark's record that
// places the variable elsewhere names nobody's plug-in folder there.
bool withinRowFolder(const InstalledPackageInstance& row, const InstallationEnvironment& environment,
                     const PatternSingular& pattern) {
    const fs::path path = environment.resolvePath(pattern);
    const fs::path folder = revisionFolderOf(environment, pattern);
    if (!liesInFolder(folder, path)) return false;
    const auto mapped = environment.file_patterns.find(pattern);
    const PatternSingular& chosen = mapped == environment.file_patterns.end() ? pattern : mapped->second;
    const std::string variable = chosen.tokens().front().text;
    if (row.environment.variables.count(variable) == 0) return true;
    return liesInFolder(row.environment.resolvePath(PatternSingular(Varparse::makeReference(variable))), path) ||
           row.environment.resolvePath(PatternSingular(Varparse::makeReference(variable))) == folder;
}

// The manifest without the files outside the row's folders.
Manifest withinRowFolders(const InstalledPackageInstance& row, const InstallationEnvironment& environment,
                          Manifest manifest) {
    for (auto it = manifest.files.begin(); it != manifest.files.end();) {
        bool within = false;
        try {
            within = withinRowFolder(row, environment, it->first);
        } catch (const std::exception&) {}
        if (within) {
            ++it;
            continue;
        }
        LOG(warning) << "[zep] A recorded file of instance " << row.id
                     << " lies outside its plug-in folder; it is left as it is: " << it->first.text();
        it = manifest.files.erase(it);
    }
    return manifest;
}

// The row's revision and the revisions the mark recorded.
std::vector<const InstalledPackageInstance*> recordedOf(const DamagedPlugin& mark,
                                                        const InstalledPackageInstance& row) {
    return {&row, mark.before ? &*mark.before : nullptr, mark.after ? &*mark.after : nullptr};
}

// Each recorded path not named by `keep` where something is, with what is there and whether it is
// the person's (see markedPersonsFilesLeft), in path order. Throws when a path does not resolve.
struct MarkedLeft {
    PriorEntry there;
    bool persons = false;
};
std::map<fs::path, MarkedLeft> markedPathsLeft(const DamagedPlugin& mark, const InstalledPackageInstance& row,
                                               const InstalledPackageInstance* keep) {
    std::set<fs::path> kept;
    if (keep != nullptr)
        for (const auto& [pattern, entry] : keep->manifest.files) kept.insert(keep->environment.resolvePath(pattern));
    // Every hash a recorded revision gives each path, and the folder it is reached from.
    std::map<fs::path, std::pair<fs::path, std::set<std::string>>> recorded;
    for (const auto* record : recordedOf(mark, row)) {
        if (record == nullptr) continue;
        for (const auto& [pattern, entry] : record->manifest.files) {
            fs::path path;
            fs::path folder;
            // A path that leaves its folder (or does not resolve: a ".." in it) was never the
            // plug-in's: never looked at, never removed.
            try {
                path = record->environment.resolvePath(pattern);
                folder = revisionFolderOf(record->environment, pattern);
                if (kept.count(path) != 0 || !withinRowFolder(row, record->environment, pattern)) continue;
            } catch (const std::exception&) {
                continue;
            }
            auto& known = recorded[path];
            if (known.first.empty()) known.first = folder;
            known.second.insert(entry.hash);
        }
    }
    std::map<fs::path, MarkedLeft> left;
    for (const auto& [path, known] : recorded) {
        MarkedLeft found{entryAt(known.first, path), false};
        if (found.there.kind == PriorEntry::Kind::none) continue;
        if (found.there.kind == PriorEntry::Kind::file) {
            const auto before = mark.prior ? mark.prior->find(path) : PriorRecord::const_iterator();
            // Where the record cannot tell, the file may be the person's.
            const bool layThere = mark.prior && before != mark.prior->end() &&
                                  priorBack(before->second, found.there) != PriorBack::changed;
            found.persons = layThere || !holdsPluginBytes(found.there.hash, known.second);
        }
        left.emplace(path, std::move(found));
    }
    return left;
}

// The recorded files not named by `keep` that are there as anything and are not the person's.
std::vector<fs::path> markedFilesLeft(const DamagedPlugin& mark, const InstalledPackageInstance& row,
                                      const InstalledPackageInstance* keep) {
    std::vector<fs::path> left;
    try {
        for (const auto& [path, found] : markedPathsLeft(mark, row, keep))
            if (!found.persons) left.push_back(path);
    } catch (const std::exception&) {}
    return left;
}

}  // namespace

std::optional<DamagedPlugin> damageMarkOf(PackageStore& store, std::int64_t instanceId) {
    for (DamagedPlugin& mark : store.damagedPlugins())
        if (mark.instance_id == instanceId) return std::move(mark);
    return std::nullopt;
}

std::vector<InstalledPackageInstance> markedRevisionsOf(const DamagedPlugin& mark) {
    std::vector<InstalledPackageInstance> revisions;
    if (mark.before) revisions.push_back(*mark.before);
    if (mark.after) revisions.push_back(*mark.after);
    return revisions;
}

std::set<fs::path> pathsOfOtherRows(const std::map<std::int64_t, InstalledPackageInstance>& rows, std::int64_t except) {
    std::set<fs::path> paths;
    for (const auto& [id, other] : rows) {
        if (id == except) continue;
        for (const auto& [pattern, entry] : other.manifest.files) {
            try {
                paths.insert(other.environment.resolvePath(pattern));
            } catch (const std::exception&) {}
        }
    }
    return paths;
}

std::vector<fs::path> filesAddedIn(const std::set<fs::path>& folders, const std::set<fs::path>& named) {
    std::set<fs::path> added;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) continue;
        // Links are not followed: what they lead to is not in the folder.
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code status;
            const auto type = it->symlink_status(status).type();
            if (status || type == fs::file_type::directory) continue;
            if (named.count(it->path()) == 0) added.insert(it->path());
        }
    }
    return {added.begin(), added.end()};
}

std::vector<std::pair<InstallationEnvironment, Manifest>> recordedRevisionsOf(const DamagedPlugin& mark,
                                                                              const InstalledPackageInstance& row) {
    // A path two of them name is removed once (DeploymentPlan::addRecordedRemovals).
    std::vector<std::pair<InstallationEnvironment, Manifest>> revisions{
        {row.environment, withinRowFolders(row, row.environment, row.manifest)}};
    if (mark.before)
        revisions.emplace_back(mark.before->environment,
                               withinRowFolders(row, mark.before->environment, mark.before->manifest));
    if (mark.after)
        revisions.emplace_back(mark.after->environment,
                               withinRowFolders(row, mark.after->environment, mark.after->manifest));
    return revisions;
}

bool markedFoldersSettled(const DamagedPlugin& mark, const InstalledPackageInstance& row,
                          const InstalledPackageInstance* chosen) {
    if (chosen != nullptr && !holdsRevisionFiles(*chosen)) return false;
    try {
        for (const auto& [path, found] : markedPathsLeft(mark, row, chosen))
            if (!found.persons) return false;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::vector<fs::path> markedPersonsFilesLeft(const DamagedPlugin& mark, const InstalledPackageInstance& row,
                                             const InstalledPackageInstance* chosen) {
    std::vector<fs::path> left;
    try {
        for (const auto& [path, found] : markedPathsLeft(mark, row, chosen))
            if (found.persons) left.push_back(path);
    } catch (const std::exception&) {}
    return left;
}

void keepPriorFiles(const DamagedPlugin& mark, DeploymentPlan& plan) {
    if (mark.prior) plan.keepPriorFiles(*mark.prior);
}

std::string personsFilesLeftText(const std::vector<fs::path>& left) {
    if (left.empty()) return {};
    std::string text = "These files were left as they are, since they are not as the plug-in put them there: ";
    for (std::size_t i = 0; i < left.size() && i < kMarkedPathsShown; ++i)
        text += (i == 0 ? "" : ", ") + utils::quotedPath(left[i]);
    if (left.size() > kMarkedPathsShown) text += " and " + std::to_string(left.size() - kMarkedPathsShown) + " more";
    return text + ".";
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
