// The store's read-only questions about where files are.
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bmcore/logging/Log.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/model/VariableResolver.h"
#include "bmcore/zep/model/Varparse.h"
#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

// Takes over the caller's map: the values are moved out and must not be relied on afterwards,
// while the names are copied, since map keys are const.
std::map<std::string, InstallationEnvironment::Variable> makeEnvironmentVariables(
    std::map<std::string, std::string>&& values) {
    std::map<std::string, InstallationEnvironment::Variable> variables;
    for (auto& [name, value] : values)
        variables.emplace(name, InstallationEnvironment::Variable{std::move(value), false});
    return variables;
}

// A target counts only when the manifest names its pattern and both size and hash agree. With a
// matching target of 10 bytes, one of 20 with another hash and one the manifest lacks, the size is
// 10 and one pattern is listed.
FileMatch PackageStore::collectMatchingFiles(const Manifest& manifest, const TargetFiles& targetFiles) {
    FileMatch match;
    for (const auto& [pattern, target] : targetFiles) {
        const auto found = manifest.files.find(pattern);
        if (found == manifest.files.end()) continue;
        if (found->second.size != target.size || found->second.hash != target.hash) continue;
        match.size += target.size;
        match.patterns.push_back(pattern);
    }
    return match;
}

std::set<std::filesystem::path> PackageStore::pathsFromInstalledInstance(const InstalledPackageInstance& instance) {
    std::set<std::filesystem::path> paths;
    for (const auto& [pattern, entry] : instance.manifest.files) {
        try {
            auto path = instance.environment.resolvePath(pattern);
            std::error_code ec;
            // symlink_status does not follow links, so a link to a file stays as its own path. A
            // regular file is replaced by its folder, and the set merges files of one folder. A
            // missing path or a failed query keeps the path as resolved.
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) path = path.parent_path();
            paths.insert(std::move(path));
        } catch (const std::exception& e) {
            LOG(warning) << "[zep] PathsFromInstalledInstance: failed to resolve path for pattern '" << pattern.text()
                         << "': " << e.what();
        }
    }
    return paths;
}

ResolvedPaths PackageStore::resolvePaths(const std::map<std::string, std::string>& requirements,
                                         const VariableSources& variables,
                                         const std::vector<std::string>& patterns) const {
    // Each step feeds the next: requirements joined with the platform's variables, then the path
    // patterns, the variable values, and the lookup that expands each text. Results are keyed by
    // the text as given, so a repeated one yields a single entry.
    const Requirements resolvedRequirements(requirements, *currentPlatformVariables(false));
    const auto values = resolveVariables(getPathPatterns(resolvedRequirements, variables), resolvedRequirements);
    const auto lookup = Varparse::makeDictionarySourceAdaptor(values);
    ResolvedPaths resolved;
    for (const auto& text : patterns) {
        const PatternSingular pattern(text);
        resolved[text] = std::filesystem::path(Varparse::expand(pattern.tokens(), lookup));
    }
    return resolved;
}

// Returns a copy made under the shared lock, so the caller can go on reading it after the lock is
// released.
InstalledPackageInstance PackageStore::installedInstance(std::int64_t instanceId) const {
    std::shared_lock lock(installedMutex_);
    const auto found = installed_.find(instanceId);
    if (found == installed_.end()) throw PackageException("Install instance doesnt exist.", instanceId);
    return found->second;
}

// Uses the environment kept with the instance, where resolvePaths works the values out anew. Here
// an exception from one pattern ends the whole call.
ResolvedPaths PackageStore::resolveInstancePaths(std::int64_t instanceId,
                                                 const std::vector<std::string>& patterns) const {
    const auto instance = installedInstance(instanceId);
    ResolvedPaths resolved;
    for (const auto& text : patterns) resolved[text] = instance.environment.resolvePath(PatternSingular(text));
    return resolved;
}

}  // namespace bw::bm::zep
