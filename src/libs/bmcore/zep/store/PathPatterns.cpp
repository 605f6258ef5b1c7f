/*
 * Builds the list of variable definitions that path patterns are resolved with, and merges the
 * running platform's variables into an installed instance's requirements. The definitions are
 * appended in a fixed order: system folders, host locale, host variables, user variables, then the
 * caller's sources and the optional extra ones. A new resolver is built for each call, while the
 * user variables are state shared through the store and are read under its mutex.
 */
#include <mutex>
#include <shared_mutex>

#include "bmcore/sysinfo/bwsysinfo.h"
#include "bmcore/zep/fscompat/SystemQueries.h"
#include "bmcore/zep/model/Varparse.h"
#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {
namespace {

// Escaping makes the folder's own characters literal, so a path that happens to contain pattern
// syntax is not read as a pattern.
PatternSingular folderPattern(const boost::filesystem::path& folder) {
    return PatternSingular(Varparse::escape(folder.string()));
}

}  // namespace

std::shared_ptr<const PlatformVariables> PackageStore::currentPlatformVariables(bool allowStale) const {
    return platformVariables_.get(allowStale);
}

Requirements PackageStore::currentRequirements(const InstalledPackageInstance& instance) const {
    // Works on a copy, so the instance's recorded requirements stay as they are.
    Requirements requirements = instance.requirements;
    // Assignment by name lets the current platform value replace a recorded one, while entries
    // under other names are kept.
    for (const auto& [name, value] : *currentPlatformVariables(false)) requirements.base[name] = value;
    return requirements;
}

VariableResolver PackageStore::getPathPatterns(const Requirements& requirements, const VariableSources& variables,
                                               const std::optional<VariableSources>& extra) const {
    using sysinfo::SpecialFolder;
    VariableResolver resolver;
    resolver.push_back(
        VariableDefinition::always("appdata", folderPattern(sysinfo::getSpecialFolderPath(SpecialFolder::AppData))));
    resolver.push_back(VariableDefinition::always(
        "userprefs", folderPattern(sysinfo::getSpecialFolderPath(SpecialFolder::UserPrefs))));
    resolver.push_back(
        VariableDefinition::always("user_home", folderPattern(sysinfo::getSpecialFolderPath(SpecialFolder::UserHome))));
    resolver.push_back(VariableDefinition::always(
        "user_desktop", folderPattern(sysinfo::getSpecialFolderPath(SpecialFolder::Desktop))));
    resolver.push_back(VariableDefinition::always(
        "user_documents", folderPattern(sysinfo::getSpecialFolderPath(SpecialFolder::Documents))));
    resolver.push_back(VariableDefinition::always(
        "user_downloads", folderPattern(sysinfo::getSpecialFolderPath(SpecialFolder::Downloads))));
    resolver.push_back(VariableDefinition::always("applications", folderPattern(programFilesFolder())));
    // The locale is looked up in the requirements handed to the callback, not in this method's
    // argument. Without a host.locale entry the variable has no value.
    resolver.push_back(
        {"host_locale", [](const Requirements& r, const VariableValues&) -> std::optional<PatternSingular> {
             if (const auto locale = r.lookup("host.locale")) {
                 return PatternSingular(Varparse::escape(*locale));
             }
             return std::nullopt;
         }});

    // This text goes in unescaped, unlike the folders and the locale, so it must already be valid
    // pattern text.
    for (const auto& [name, text] : host_.hostVariables(requirements))
        resolver.push_back(VariableDefinition::always(name, PatternSingular(text)));

    {
        // The inner scope releases the lock before the caller's sources are added.
        std::shared_lock lock(userVariablesMutex_);
        for (const auto& variable : userVariables_) {
            // A single key returned by the constraint check is enough to leave the variable out.
            if (collectRequirementKeys(variable.constraints, requirements, RequireConstrainedKeys).empty())
                resolver.push_back(VariableDefinition::always(variable.name, PatternSingular(variable.value)));
        }
    }

    for (const auto& [name, source] : variables) resolver.push_back(VariableDefinition::fromSource(name, source));
    if (extra) {
        for (const auto& [name, source] : *extra) resolver.push_back(VariableDefinition::fromSource(name, source));
    }
    return resolver;
}

}  // namespace bw::bm::zep
