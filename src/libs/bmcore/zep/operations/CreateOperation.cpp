// Make and Push: a new revision uploaded from files on this machine, then, when asked and
// possible, those files recorded as an installed instance of it.
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bmcore/logging/Log.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/model/VariableResolver.h"
#include "bmcore/zep/operations/OwnershipConflict.h"
#include "bmcore/zep/revision/RevisionContentAdaptor.h"
#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

namespace {

// The request's pattern texts parsed; nothing when a text does not parse or the map breaks the
// pairing rules.
std::optional<PatternMap> parseCreatePatterns(const PathPatterns& paths) {
    // Collected as a list first, because the pairing rules are checked by makePatternMap over the
    // whole set. Sources that compare equal collapse into one, while destinations are handed on as
    // given.
    std::vector<std::pair<PatternValue, std::set<PatternValue, PatternLess>>> entries;
    try {
        for (const auto& [destination, sources] : paths) {
            std::set<PatternValue, PatternLess> parsed;
            for (const auto& source : sources) parsed.emplace(source);
            entries.emplace_back(PatternValue(destination), std::move(parsed));
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return makePatternMap(entries);
}

// Turns both kinds of failure, unreadable text and broken pairing, into one exception with one
// message, so Make and Push stop before anything is uploaded.
PatternMap requireCreatePatterns(const PathPatterns& paths) {
    auto parsed = parseCreatePatterns(paths);
    if (!parsed) throw std::runtime_error("Path patterns invalid format.");
    return std::move(*parsed);
}

// The destinations of the patterns, as a manifest template keeps them.
std::set<PatternValue, PatternLess> normalisedTemplatePaths(const PatternMap& patterns) {
    // Only destinations survive into the template; where the files were read from is dropped. That
    // works only if each source ends in the same expression as its destination, hence the throw on
    // the first pair that differs.
    std::set<PatternValue, PatternLess> paths;
    for (const auto& [destination, sources] : patterns) {
        for (const auto& source : sources)
            if (!sameTrailingExpression(destination, source))
                throw std::runtime_error("Incompatible patterns cannot be normalised.");
        paths.insert(destination);
    }
    return paths;
}

// The owner is 0 for Make, which has no instance yet, and the installed instance's id for Push.
// Ignoring file ownership turns the owner lookup off altogether.
DiscoveryOptions createDiscoveryOptions(const Constraints& constraints, std::int64_t owner,
                                        const CreateOptions& create) {
    DiscoveryOptions options;
    options.compatibility = PackageStore::compatibilityFromConstraints(constraints);
    options.instanceId = owner;
    options.skipOwnerLookup = create.ignore_file_ownership;
    return options;
}

std::map<std::string, std::string> createConstraintValues(const Constraints& constraints) {
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : constraints) values.emplace(name, value);
    return values;
}

// Both conditions must hold: an entry with inherited owner but an explicit access list does not
// count as default, nor does one with no list but another owner.
bool hasDefaultPermissions(const FilePermissions& permissions) {
    return !permissions.access && permissions.owner == FileOwner::inherit;
}

// Entries the installed revision left without explicit permissions stay without.
void keepDefaultPermissions(Manifest& manifest, const Manifest& installed) {
    // Files are searched before directories, and a path in neither gives false. A file that is new
    // in this revision therefore keeps the permissions read from disk, while one the installed
    // revision held with defaults is reset to them.
    auto installedDefault = [&](const PatternSingular& path) {
        if (const auto file = installed.files.find(path); file != installed.files.end())
            return hasDefaultPermissions(file->second.permissions);
        if (const auto folder = installed.directories.find(path); folder != installed.directories.end())
            return hasDefaultPermissions(folder->second);
        return false;
    };
    for (auto& [path, entry] : manifest.files)
        if (installedDefault(path)) entry.permissions = FilePermissions{};
    for (auto& [path, permissions] : manifest.directories)
        if (installedDefault(path)) permissions = FilePermissions{};
}

// The end of a Make or Push once the revision exists: the after-create hooks and, for an instance
// recorded here, its deployment callbacks; otherwise the revision as it stands on the server.
template <class Request>
CreateResult finishCreatedRevision(PackageStore& store, const Emitter& emitter, const Request& request,
                                   const std::optional<InstalledPackageInstance>& recorded,
                                   const ManifestHookLists& hooks, DeploymentActionState state,
                                   const std::string& packageId, const std::string& revisionId) {
    // Whether an instance was recorded picks the path. With one, the after-create hooks run first
    // and the deployment callbacks follow, with the given state; without one, only the hooks run
    // and the state goes unused.
    if (recorded) {
        store.invokeCreateAfterHooks(hooks, OnAfterCreate::Args{std::cref(request), std::cref(*recorded)});
        store.invokeDeploymentCallbacks(*recorded, state, emitter);
        return *recorded;
    }
    // Kept as a named local because the hook arguments hold a reference to it, which has to stay
    // valid for the whole call.
    const RemotePackageInstance remote{packageId, revisionId};
    store.invokeCreateAfterHooks(hooks, OnAfterCreate::Args{std::cref(request), std::cref(remote)});
    return remote;
}

}  // namespace

AsyncHandle<CreateResult> PackageStore::operator()(Make&& request, Listener&& listener) {
    return queueOperation(std::move(request), std::move(listener), &PackageStore::executeMake);
}

AsyncHandle<CreateResult> PackageStore::operator()(Push&& request, Listener&& listener) {
    return queueOperation(std::move(request), std::move(listener), &PackageStore::executePush);
}

CreateResult PackageStore::executeMake(PackageStore& store, const Emitter& emitter, Make&& request) {
    if (request.paths.empty()) throw std::runtime_error("Invalid revision, files cannot be empty.");
    const auto patterns = requireCreatePatterns(request.paths);

    // Held until the function returns, so discovery, upload, relocation, hooks and callbacks all
    // run under the same guard.
    const OperationGuard guard(store, emitter.source());
    auto adaptor = store.makeRevisionContentAdaptor(request.create_options.revision_format, emitter);
    const Requirements requirements(request.requirements, *store.currentPlatformVariables());
    // The hooks run before the environment is made and before any file is looked for, so one that
    // throws ends the Make with no revision uploaded.
    store.invokeCreateBeforeHooks(request.hooks, OnBeforeCreate::Args{std::cref(request), requirements});

    // This may come back incomplete without throwing, when an unresolved variable is not used by a
    // source pattern. The upload still goes ahead then, and only the recording of an instance
    // further down is refused.
    const auto creation = store.makeCreationEnvironment(requirements, request.variables, patterns);
    const auto found = store.discoverFiles(
        patterns, creation.environment, createDiscoveryOptions(request.constraints, 0, request.create_options),
        [&store, &emitter](const std::filesystem::path& path) { store.invokePreAccessCallbacks({path}, emitter); });
    // An empty result has two causes and they are told apart: when other owners hold the matching
    // files, the conflict is raised with them; otherwise the patterns simply matched nothing.
    if (found.files.empty()) {
        if (!found.foreignOwners.empty()) raiseOwnershipConflict(found.foreignOwners);
        throw std::runtime_error("Package contains no files.");
    }

    RevisionContentAdaptor::UploadContext context{{request.package_id, createConstraintValues(request.constraints)},
                                                  request.deployment_options.mode};
    // There is no installed instance to build on, hence the null pointer. The callback adds what
    // the files cannot tell: the variables, the template paths and the hooks of the request.
    const auto uploaded =
        adaptor->upload(std::move(context), creation.environment, found, nullptr, [&](Manifest& manifest) {
            manifest.templ.variables = request.variables;
            manifest.templ.paths = normalisedTemplatePaths(patterns);
            manifest.hooks = request.hooks;
        });

    // From here on the revision exists remotely, so a failure is wrapped in an exception that
    // names its package and revision ids. The upload stays outside this block: its own failure
    // passes through unwrapped, as there is no revision id to report.
    try {
        std::optional<InstalledPackageInstance> recorded;
        if (request.create_options.install_preference != InstallPreference::Never) {
            // The new row is written inside the relocation's transaction, so that it follows the files.
            const RecordRelocated record = [&](const InstallationEnvironment& environment,
                                               transactional::Transaction* transaction) {
                InstalledPackageInstance instance;
                instance.package_id = request.package_id;
                instance.package_revision_id = uploaded.revisionId;
                instance.requirements = requirements;
                instance.environment = environment;
                instance.install_options = request.install_options;
                instance.manifest = uploaded.manifest;
                // A request without meta (absent or null) leaves the instance without one.
                if (!request.remote_meta.is_null()) instance.remote_meta = request.remote_meta;
                instance.deployment_options = request.deployment_options;
                // The transaction is null when no file had to be moved or copied, and the row is
                // then stored by itself. The stored instance, not the local draft, is kept in
                // `recorded`, which later decides what the operation returns.
                recorded =
                    transaction ? store.store(std::move(instance), *transaction) : store.store(std::move(instance));
            };
            // An incomplete environment is logged rather than thrown: the Make still succeeds and
            // returns the remote revision. A relocation that yields nothing ends the same way,
            // whether it was not wanted, met a conflict or failed.
            if (!creation.complete)
                LOG(error) << "[zep] Cannot install package using incomplete environment.";
            else if (!store.tryRelocateAfterCreate(
                         creation.environment,
                         {request.create_options, request.install_options, request.deployment_options}, found.files,
                         uploaded.manifest, emitter, 0, record))
                recorded.reset();  // rolled back with the files
        }
        return finishCreatedRevision(store, emitter, request, recorded, uploaded.manifest.hooks,
                                     DeploymentActionState::installed, request.package_id, uploaded.revisionId);
    } catch (const std::exception& e) {
        LOG(error) << "[zep] uncaught exception after remote revision created: " << e.what();
        std::throw_with_nested(
            PackageException("Make error.", PackageException::Resource{request.package_id, uploaded.revisionId}));
    }
}

CreateResult PackageStore::executePush(PackageStore& store, const Emitter& emitter, Push&& request) {
    // Either both are given or neither: the paths are written in terms of the variables, so taking
    // one from the request and the other from the installed template could mix two unrelated sets.
    if (request.variables.has_value() != request.paths.has_value())
        throw std::runtime_error("Variables and paths must be set together.");

    const OperationGuard guard(store, emitter.source());
    // A copy of the row as it stands now. The fallbacks below, the base of the upload and the
    // updated row are all taken from it.
    const auto copy = store.installedInstance(request.instance_id);
    auto adaptor = store.makeRevisionContentAdaptor(request.create_options.revision_format, emitter);
    const VariableSources variables = request.variables ? *request.variables : copy.manifest.templ.variables;

    PathPatterns paths;
    if (request.paths) {
        paths = *request.paths;
    } else {
        // Without paths in the request, each template path of the installed manifest serves as its
        // own source, so the same places are read again.
        for (const auto& pattern : copy.manifest.templ.paths) paths[pattern.text()] = {pattern.text()};
    }
    const auto patterns = requireCreatePatterns(paths);
    // Tested after parsing, since the paths may come from the installed template instead of the
    // request, and that template may hold none.
    if (patterns.empty()) throw std::runtime_error("Path patterns cannot be empty.");

    // What counts is whether the request carries hook lists at all: lists that are present but
    // empty replace the installed ones, so a Push can drop every hook.
    const ManifestHookLists hooks = request.hooks ? *request.hooks : copy.manifest.hooks;
    store.invokeCreateBeforeHooks(hooks, OnBeforeCreate::Args{std::cref(request), copy.requirements});

    const auto requirements = store.currentRequirements(copy);
    InstallationEnvironment environment = copy.environment;
    // Values the instance already has win, and only new names are added. If the row holds DIR as
    // /a while resolving gives DIR as /b and NEW as /c, DIR stays /a and NEW becomes /c. Its files
    // are thus looked for where they were installed.
    for (auto& [name, value] : resolveVariables(store.getPathPatterns(requirements, variables), requirements))
        environment.variables.try_emplace(name, InstallationEnvironment::Variable{std::move(value), false});

    // The instance's own id goes in as the owner, where Make passes 0, so the lookup knows on
    // whose behalf the files are collected.
    const auto found = store.discoverFiles(
        patterns, environment, createDiscoveryOptions(request.constraints, copy.id, request.create_options),
        [&store, &emitter](const std::filesystem::path& path) { store.invokePreAccessCallbacks({path}, emitter); });
    if (found.files.empty()) {
        if (!found.foreignOwners.empty()) raiseOwnershipConflict(found.foreignOwners);
        throw PackageException("Package contains no files.", copy.id);
    }

    const auto deploymentOptions = request.deployment_options ? *request.deployment_options : copy.deployment_options;
    RevisionContentAdaptor::UploadContext context{{copy.package_id, createConstraintValues(request.constraints)},
                                                  deploymentOptions.mode};
    // The installed instance is handed over as the base of the new revision. Permissions are
    // brought back to default before the manifest is complete, since reading files from disk can
    // yield explicit ones that the installed revision never stated.
    const auto uploaded = adaptor->upload(std::move(context), environment, found, &copy, [&](Manifest& manifest) {
        keepDefaultPermissions(manifest, copy.manifest);
        manifest.templ.variables = variables;
        manifest.templ.paths = normalisedTemplatePaths(patterns);
        manifest.hooks = hooks;
    });

    try {
        std::optional<InstalledPackageInstance> recorded;
        if (request.create_options.install_preference != InstallPreference::Never) {
            // The row update is written inside the relocation's transaction, so that it follows the files.
            const RecordRelocated record = [&](const InstallationEnvironment& relocated,
                                               transactional::Transaction* transaction) {
                // Starting from the old row carries over what a Push does not change, such as its
                // id, its install options and its meta. Only the revision, requirements,
                // environment, manifest and deployment options are replaced.
                auto updated = copy;
                updated.package_revision_id = uploaded.revisionId;
                updated.requirements = requirements;
                updated.environment = relocated;
                updated.manifest = uploaded.manifest;
                updated.deployment_options = deploymentOptions;
                recorded =
                    transaction ? store.update(std::move(updated), *transaction) : store.update(std::move(updated));
            };
            // The install options come from the installed row, as a Push has none of its own here.
            // Passing the instance id lets the environment builder know which instance is being
            // replaced.
            if (!store.tryRelocateAfterCreate(environment,
                                              {request.create_options, copy.install_options, deploymentOptions},
                                              found.files, uploaded.manifest, emitter, copy.id, record))
                recorded.reset();  // rolled back with the files
        }
        return finishCreatedRevision(store, emitter, request, recorded, uploaded.manifest.hooks,
                                     DeploymentActionState::pushed, copy.package_id, uploaded.revisionId);
    } catch (const std::exception& e) {
        LOG(error) << "[zep] uncaught exception after remote revision created: " << e.what();
        // Unlike the error of a Make, this one also carries the instance id, because an installed
        // instance exists whatever became of the new revision.
        std::throw_with_nested(
            PackageException("Push error.", copy.id, PackageException::Resource{copy.package_id, uploaded.revisionId}));
    }
}

}  // namespace bw::bm::zep
