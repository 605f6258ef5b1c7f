// Install and Pull: a revision from the package service deployed under one journal transaction,
// the instance's row written inside that transaction so that both stay or both go.
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bmcore/config/Configuration.h"
#include "bmcore/logging/Log.h"
#include "bmcore/zep/model/ManifestFormat.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/model/VariableResolver.h"
#include "bmcore/zep/operations/ChangeIntentGuard.h"
#include "bmcore/zep/operations/MarkedPlugin.h"
#include "bmcore/zep/revision/PackageService.h"
#include "bmcore/zep/revision/RevisionContentAdaptor.h"
#include "bmcore/zep/store/EnvironmentBuilder.h"
#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

namespace {

using InstallRequirementList = std::vector<std::pair<std::string, std::string>>;

// Flattened to plain pairs so that two sets of requirements can be compared with ==. Both sides
// are built by the same iteration, so names, values and order all have to agree.
InstallRequirementList installRequirementList(const Requirements& requirements) {
    InstallRequirementList list;
    for (const auto& entry : requirements) list.emplace_back(entry.first, entry.second);
    return list;
}

// The variables of the revision's template resolved for the requirements, then made fit around
// what is already on disk.
// Without `options` only the variables are resolved (a Preview that places nothing).
// `recorded`: of a damaged instance, the revisions its mark recorded, whose files are its own too.
InstallationEnvironment installEnvironment(const PackageStore& store, const Requirements& requirements,
                                           const Manifest& manifest, const std::optional<InstallOptions>& options,
                                           std::int64_t replacedId,
                                           const std::optional<VariableSources>& overrides = std::nullopt,
                                           std::vector<InstalledPackageInstance> recorded = {}) {
    // Overrides take part in choosing the patterns, before anything is resolved, so a path that
    // depends on an overridden variable follows it as well.
    const auto resolver = store.getPathPatterns(requirements, manifest.templ.variables, overrides);
    InstallationEnvironment environment;
    environment.variables = makeEnvironmentVariables(resolveVariables(resolver, requirements));
    if (!options) return environment;
    return EnvironmentBuilder(store)
        .alsoReplacing(std::move(recorded))
        .build(manifest.files, environment, *options, replacedId);
}

// Pure path arithmetic: each file pattern is resolved in the environment without asking whether
// anything lies there. That is why Preview can use it for files it does not place.
std::map<PatternSingular, std::filesystem::path, PatternLess> detachedPaths(
    const Manifest& manifest, const InstallationEnvironment& environment) {
    std::map<PatternSingular, std::filesystem::path, PatternLess> paths;
    for (const auto& [pattern, entry] : manifest.files) paths.emplace(pattern, environment.resolvePath(pattern));
    return paths;
}

// Takes its argument by value, so the caller's manifest keeps the format it was received with
// while the one bound for a row is upgraded.
Manifest installUpgradedManifest(Manifest manifest) {
    upgradeManifestFormat(manifest.format);
    return manifest;
}

}  // namespace

std::string PackageStore::serverOrigin() const { return configuration_.getString("serverorigin.zep"); }

RemoteRevision PackageStore::getRemoteRevision(const std::string& packageId, const Requirements& requirements,
                                               const std::optional<std::string>& revisionId) const {
    // No revision id means the newest one is wanted. The distinction is needed again in the
    // handler, where the first throw leaves the function, so the optional is dereferenced only
    // when it holds a value.
    const bool latest = !revisionId;
    try {
        auto reply = readRemoteRevision(RevisionReadRequest{serverOrigin(), packageId, requirements, revisionId});
        return RemoteRevision{std::move(reply.revisionId), std::move(reply.manifest), reply.format,
                              std::move(reply.timestamp)};
    } catch (const std::exception& e) {
        LOG(warning) << "[zep] Unable to get package revision. " << e.what();
        if (latest)
            std::throw_with_nested(
                PackageException("Unable to get latest package revision.", PackageException::Resource{packageId, ""}));
        std::throw_with_nested(
            PackageException("Unable to get package revision.", PackageException::Resource{packageId, *revisionId}));
    }
}

std::unique_ptr<RevisionContentAdaptor> PackageStore::makeRevisionContentAdaptor(
    RevisionFormat format, const Emitter& emitter, ApplicationHost::StartTransaction start) const {
    // Install and Pull pass their own starter to learn the transaction's id for writing their row.
    // Without one, as for Fetch, Make and Push, the host's is used.
    if (!start) start = host_.startTransaction;
    // The callback keeps a copy of the emitter but a bare pointer to the store, so an adaptor must
    // not be used after the store is gone.
    PackageStoreRevisionContentAdaptorBase::PreAccess preAccess =
        [this, emitter](std::set<std::filesystem::path> paths) { invokePreAccessCallbacks(std::move(paths), emitter); };
    switch (format) {
        case RevisionFormat::archive:
            return std::make_unique<RevisionContentArchiveAdaptor>(configuration_, std::move(start), emitter,
                                                                   std::move(preAccess));
        case RevisionFormat::fileReference:
            return std::make_unique<RevisionContentFileRefAdaptor>(configuration_, std::move(start), emitter,
                                                                   std::move(preAccess));
    }
    // Reached when the format holds a value that neither case names, for instance one cast from a
    // number.
    throw std::logic_error("Cannot create adaptor - unknown revision format.");
}

AsyncHandle<DetachedPackageInstance> PackageStore::operator()(Fetch&& request, Listener&& listener) {
    return queueOperation(std::move(request), std::move(listener), &PackageStore::executeFetch);
}

AsyncHandle<DetachedPackageInstance> PackageStore::operator()(Preview&& request, Listener&& listener) {
    return queueOperation(std::move(request), std::move(listener), &PackageStore::executePreview);
}

// No guard, hooks or callbacks: nothing is recorded.
DetachedPackageInstance PackageStore::executeFetch(PackageStore& store, const Emitter& emitter, Fetch&& request) {
    const Requirements requirements(request.requirements, *store.currentPlatformVariables());
    const auto remote = store.getRemoteRevision(request.package_id, requirements, request.package_revision_id);
    auto adaptor = store.makeRevisionContentAdaptor(remote.revision_format, emitter);
    // The replaced id is 0 because a fetched package has no row that could own files already on
    // disk.
    const auto environment = installEnvironment(store, requirements, remote.manifest, request.install_options, 0,
                                                request.install_overrides.variables);

    RevisionContentAdaptor::DeployContext context;
    context.packageId = request.package_id;
    context.revisionId = remote.id;
    context.manifest = remote.manifest;
    context.environment = environment;
    context.installOverrides = request.install_overrides;
    context.deploymentOptions = request.deployment_options;
    if (request.deployment_options.reuse_local_files)
        context.knownFiles = store.findKnownFiles(request.package_id, remote.id, remote.manifest.files);
    std::optional<DetachedPackageInstance> result;
    context.onDeployed = [&](RevisionContentAdaptor::ContentResult content) {
        DetachedPackageInstance detached;
        detached.resource_package_id = request.package_id;
        detached.resource_package_revision_id = remote.id;
        // The paths must be taken before the next line moves the manifest away; in the other order
        // they would be read from a moved-from manifest.
        detached.paths = detachedPaths(content.manifest, environment);
        detached.manifest = std::move(content.manifest);
        result = std::move(detached);
    };
    adaptor->deploy(std::move(context));
    // The result is set only by the callback, so a deployment that returns without calling it is
    // reported here instead of dereferencing an empty optional.
    if (!result) throw std::logic_error("Detached instance not set.");
    return std::move(*result);
}

DetachedPackageInstance PackageStore::executePreview(PackageStore& store, const Emitter&, Preview&& request) {
    const Requirements requirements(request.requirements, *store.currentPlatformVariables());
    const auto remote = store.getRemoteRevision(request.package_id, requirements, request.package_revision_id);
    // The environment is made the same way as for a Fetch, so the paths shown follow the same
    // rules, but no adaptor is made and no content deployed. When the request has no install
    // options, the paths are not fitted around files on disk.
    const auto environment = installEnvironment(store, requirements, remote.manifest, request.install_options, 0,
                                                request.install_overrides.variables);
    DetachedPackageInstance detached;
    detached.resource_package_id = request.package_id;
    detached.resource_package_revision_id = remote.id;
    detached.manifest = remote.manifest;
    detached.paths = detachedPaths(remote.manifest, environment);
    return detached;
}

AsyncHandle<InstalledPackageInstance> PackageStore::operator()(Install&& request, Listener&& listener) {
    return queueOperation(std::move(request), std::move(listener), &PackageStore::executeInstall);
}

AsyncHandle<InstalledPackageInstance> PackageStore::operator()(Pull&& request, Listener&& listener) {
    return queueOperation(std::move(request), std::move(listener), &PackageStore::executePull);
}

InstalledPackageInstance PackageStore::executeInstall(PackageStore& store, const Emitter& emitter, Install&& request) {
    const OperationGuard guard(store, emitter.source());
    const Requirements requirements(request.requirements, *store.currentPlatformVariables());
    const auto remote = store.getRemoteRevision(request.package_id, requirements, request.package_revision_id);

    // Filled in by the starter below once the transaction begins, and read in onDeployed to write
    // the row under that same transaction. It is captured by reference, so it has to outlive the
    // deployment.
    std::uint64_t transactionId = 0;
    auto adaptor = store.makeRevisionContentAdaptor(
        remote.revision_format, emitter,
        store.rowTransactionStarter([&transactionId](std::uint64_t id) { transactionId = id; }));
    store.invokeInstallBeforeHooks(remote.manifest.hooks, OnBeforeInstall::Args{std::cref(request), requirements});

    {
        // The comparison uses the id of the revision the service returned, so a request for the
        // latest one is also matched against an installed copy. The same revision under other
        // requirements is no duplicate.
        const auto wanted = installRequirementList(requirements);
        // Shared, as the rows are only read, and confined to this block, so the lock is released
        // before the environment is built and the files are deployed.
        std::shared_lock lock(store.installedMutex_);
        for (const auto& [id, instance] : store.installed_) {
            if (instance.package_id != request.package_id || instance.package_revision_id != remote.id) continue;
            if (installRequirementList(instance.requirements) != wanted) continue;
            if (!request.install_options.allow_duplicate_install)
                throw PackageException(
                    "Specified package revision has already been installed with identical requirements.",
                    PackageException::Resource{request.package_id, remote.id});
        }
    }

    // Built once and used for the deployment, for the intent and for the final row, so that all
    // three agree on where the files go.
    const auto environment = installEnvironment(store, requirements, remote.manifest, request.install_options, 0);

    RevisionContentAdaptor::DeployContext context;
    context.packageId = request.package_id;
    context.revisionId = remote.id;
    context.manifest = remote.manifest;
    context.environment = environment;
    context.deploymentOptions = request.deployment_options;
    if (request.deployment_options.reuse_local_files)
        context.knownFiles = store.findKnownFiles(request.package_id, remote.id, remote.manifest.files);
    std::optional<InstalledPackageInstance> result;
    // Used twice: for the planned "after" side, from the manifest the service gave, and for the
    // stored row, from the content actually deployed. Sharing it keeps the two alike in their
    // remaining fields.
    const auto makeInstance = [&](std::string revisionId, Manifest manifest) {
        InstalledPackageInstance instance;
        instance.package_id = request.package_id;
        instance.package_revision_id = std::move(revisionId);
        instance.requirements = requirements;
        instance.environment = environment;
        instance.install_options = request.install_options;
        instance.manifest = installUpgradedManifest(std::move(manifest));
        // A request without meta (absent or null) leaves the instance without one.
        if (!request.remote_meta.is_null()) instance.remote_meta = request.remote_meta;
        instance.deployment_options = request.deployment_options;
        return instance;
    };
    ChangeIntent planned;
    // The id is reserved before a row exists, because the intent needs one to name the instance
    // by. The row takes over the same id in onDeployed, which ties it to its intent.
    planned.instance_id = store.reserveInstanceId();
    planned.after = makeInstance(remote.id, remote.manifest);
    planned.after->id = planned.instance_id;
    // Made before the deployment runs, so that it is still there when the transaction ends,
    // whichever way. If an exception leaves this function after the intent was recorded and before
    // `committed`, its destructor takes care of the change.
    ChangeIntentGuard intent(store, std::move(planned));
    // Recording waits until the transaction's id and journal are known. If it throws, the change
    // ends before its first file is written.
    context.beforeFirstFile = [&](std::uint64_t id, const std::filesystem::path& journal) {
        intent.record(id, journal);
    };
    // Passes on which way the transaction will go, and the question to ask once it has ended. The
    // guard keeps both and uses them only in its destructor.
    context.onFailure = [&](bool commitMarked, std::function<bool()> undoUncertain) {
        intent.failed(commitMarked, std::move(undoUncertain));
    };
    context.onDeployed = [&](RevisionContentAdaptor::ContentResult content) {
        InstalledPackageInstance instance = makeInstance(content.revisionId, std::move(content.manifest));
        instance.id = intent.intent().instance_id;
        // The row is written while the transaction is still open, so a failure later in the
        // deployment takes back files and row together.
        result = store.store(std::move(instance), transactionId);
    };
    adaptor->deploy(std::move(context));
    if (!result) throw std::logic_error("Installed instance not set.");
    // Must come before the hooks and callbacks: were one of them to throw with the intent still
    // recorded, the guard would settle an install that has in fact been completed.
    intent.committed();

    store.invokeInstallAfterHooks(result->manifest.hooks, OnAfterInstall::Args{std::cref(request), *result});
    store.invokeDeploymentCallbacks(*result, DeploymentActionState::installed, emitter);
    return *result;
}

Requirements PackageStore::requirementsWithHost(InstalledPackageInstance& instance,
                                                const std::map<std::string, std::string>& pageHost) {
    // A record whose host cannot be read is mended under the host the page shows its card with. Only
    // that host's two names are taken from the page: whatever else it sends could bring in folders
    // beyond that host's own.
    if (!instance.requirements.lookup("host.instance_id") && !recordedRequirementsReadable(instance.id)) {
        // Both names are needed, and an empty value counts as missing. The refusal comes before
        // either is written, so the requirements are not left with half a host.
        const auto family = pageHost.find("host.id");
        const auto host = pageHost.find("host.instance_id");
        if (family == pageHost.end() || host == pageHost.end() || family->second.empty() || host->second.empty())
            throw PackageException(
                "The host of this plug-in cannot be read from its record; choose the host to install it in.",
                instance.id);
        // This changes the caller's instance, not just the returned requirements. In a Pull the
        // host therefore shows up in the "before" side of the intent too.
        instance.requirements.user["host.id"] = family->second;
        instance.requirements.user["host.instance_id"] = host->second;
    }
    return currentRequirements(instance);
}

InstalledPackageInstance PackageStore::instanceWithFiles(const InstalledPackageInstance& instance,
                                                         const std::map<std::string, std::string>& pageHost) {
    if (recordedFilesReadable(instance.id)) return instance;
    // Where its record cannot say, its files lie where an install of its revision under that host
    // puts them: the same place an install over it writes to.
    InstalledPackageInstance found = instance;
    const std::string cannot = "The files of the plug-in cannot be found: its record cannot say where they lie";
    try {
        // Works on the copy, so the host taken from the page does not reach the caller's instance
        // when a later step of the search fails.
        found.requirements = requirementsWithHost(found, pageHost);
    } catch (const PackageException&) {
        throw PackageException(cannot + ", nor which host it belongs to. Choose its host and try again.", instance.id);
    }
    try {
        // Asks for the revision the row names, not the newest one, because what is sought is where
        // the files already installed lie.
        const auto remote = getRemoteRevision(instance.package_id, found.requirements, instance.package_revision_id);
        found.manifest = installUpgradedManifest(remote.manifest);
        // Only the variables: fitted around what is on disk, the paths would go past its own files.
        found.environment = installEnvironment(*this, found.requirements, remote.manifest, std::nullopt, instance.id);
    } catch (const std::exception& e) {
        throw PackageException(cannot + ", and the list of files of its revision " +
                                   recordText(instance.package_revision_id) + " could not be had (" +
                                   recordText(e.what()) + "). It is left as it is; try again later.",
                               instance.id);
    }
    // Where another plug-in's record places its files, they are that one's: a host the page names is
    // no licence to take another installed plug-in's files, byte for byte the same though they be.
    const std::set<std::filesystem::path> others = pathsOfOtherRows(list(), instance.id);
    for (const auto& [pattern, entry] : found.manifest.files) {
        // A single shared path is enough to refuse the whole search. Two plug-ins of which one
        // places /p/x and this one /p/x and /p/y would otherwise both lay claim to /p/x.
        if (others.count(found.environment.resolvePath(pattern)) != 0)
            throw PackageException(cannot +
                                       ", and where its revision lies under the host given, another "
                                       "installed plug-in's files lie. It is left as it is.",
                                   instance.id);
    }
    LOG(info) << "[zep] The files of instance " << instance.id << " are looked for where revision "
              << instance.package_revision_id << " places them under its host.";
    return found;
}

InstalledPackageInstance PackageStore::executePull(PackageStore& store, const Emitter& emitter, Pull&& request) {
    const OperationGuard guard(store, emitter.source());
    auto instance = store.installedInstance(request.instance_id);
    // May add the host to `instance` when its record cannot be read, so it has to run before the
    // instance is copied into `located` and into the intent.
    const auto requirements = store.requirementsWithHost(instance, request.requirements);
    const auto remote = store.getRemoteRevision(instance.package_id, requirements, request.package_revision_id);

    std::uint64_t transactionId = 0;
    auto adaptor = store.makeRevisionContentAdaptor(
        remote.revision_format, emitter,
        store.rowTransactionStarter([&transactionId](std::uint64_t id) { transactionId = id; }));
    store.invokeInstallBeforeHooks(remote.manifest.hooks,
                                   OnBeforeInstall::Args{std::cref(request), instance.requirements});

    // Decides between two ways of finding the old files: without a mark the installed row tells
    // which they are, with one the revisions the mark recorded do. Most branches below turn on it.
    const std::optional<DamagedPlugin> mark = damageMarkOf(store, instance.id);
    // The files of a record that cannot say where they lie are found as a removal finds them; short
    // of that, only the chosen revision's are written.
    InstalledPackageInstance located = instance;
    // Stays empty for an instance without a mark, and the environment builder then has just the
    // replaced id to tell the instance's own files by.
    std::vector<InstalledPackageInstance> recorded;
    if (mark) {
        recorded = markedRevisionsOf(*mark);
        try {
            // A failure here is logged and does not stop the Pull: `located` then stays the row as
            // read. When the search succeeds because the record was unreadable, the place found is
            // added, so that its files count as the instance's own.
            located = store.instanceWithFiles(instance, request.requirements);
            if (!store.recordedFilesReadable(instance.id)) recorded.push_back(located);
        } catch (const PackageException& e) {
            LOG(warning) << "[zep] " << e.what();
        }
    }
    // The install options are those of the installed row, while the deployment options may be
    // replaced by the request. `recorded` is moved from here and must not be read afterwards.
    const auto environment = installEnvironment(store, requirements, remote.manifest, instance.install_options,
                                                instance.id, std::nullopt, std::move(recorded));
    const auto options = request.deployment_options ? *request.deployment_options : instance.deployment_options;

    RevisionContentAdaptor::DeployContext context;
    context.packageId = instance.package_id;
    context.revisionId = remote.id;
    context.manifest = remote.manifest;
    context.environment = environment;
    context.deploymentOptions = options;
    // Over a plug-in marked damaged: every file of the revisions it recorded that the chosen one does
    // not name goes, found by the recorded paths only.
    if (mark) {
        // The adaptor gets either the recorded revisions with their prior files or a pointer to
        // the installed instance, not both. In the second case `instance` has to stay alive and
        // unchanged until deploy returns.
        context.recordedRevisions = recordedRevisionsOf(*mark, located);
        context.priorFiles = mark->prior;
    } else {
        context.installedInstance = &instance;
    }
    if (options.reuse_local_files)
        context.knownFiles = store.findKnownFiles(instance.package_id, remote.id, remote.manifest.files);
    std::optional<InstalledPackageInstance> result;
    // Begins with the old row, so the id, install options and meta carry over. It serves both the
    // planned "after" side and the final update, which therefore differ only in what the deployed
    // content brings.
    const auto makeUpdated = [&](std::string revisionId, Manifest manifest) {
        auto updated = instance;
        updated.requirements = requirements;
        updated.package_revision_id = std::move(revisionId);
        updated.environment = environment;
        updated.manifest = installUpgradedManifest(std::move(manifest));
        updated.deployment_options = options;
        return updated;
    };
    ChangeIntent planned;
    planned.instance_id = instance.id;
    // A Pull knows both sides of the change, where an Install has no "before". Should the change
    // fail, either revision can be the one left in the folders.
    planned.before = instance;
    planned.after = makeUpdated(remote.id, remote.manifest);
    ChangeIntentGuard intent(store, std::move(planned));
    context.beforeFirstFile = [&](std::uint64_t id, const std::filesystem::path& journal) {
        intent.record(id, journal);
    };
    context.onFailure = [&](bool commitMarked, std::function<bool()> undoUncertain) {
        intent.failed(commitMarked, std::move(undoUncertain));
    };
    context.onDeployed = [&](RevisionContentAdaptor::ContentResult content) {
        // Updates the existing row under the deployment's transaction, so that a rollback restores
        // the old row along with the old files.
        result = store.update(makeUpdated(content.revisionId, std::move(content.manifest)), transactionId);
    };
    adaptor->deploy(std::move(context));
    if (!result) throw std::logic_error("Installed instance not set.");
    // From here the new revision stands. Whatever throws below, including the error about a
    // remaining damage mark, reports a problem but does not bring the old revision back.
    intent.committed();

    store.invokeInstallAfterHooks(result->manifest.hooks, OnAfterInstall::Args{std::cref(request), *result});
    store.invokeDeploymentCallbacks(*result, DeploymentActionState::pulled, emitter);
    if (mark) {
        // Mended only when verified; short of that the person is told, and the card still offers it.
        if (!markedFoldersSettled(*mark, located, &*result)) {
            // By now the hooks and callbacks have run and the row names the new revision. The
            // exception only keeps the caller from taking the repair for complete, and its text
            // says what is left in the folders.
            const std::string text = "The plug-in \"" + mark->name() + "\" now has revision " +
                                     result->package_revision_id + ", but it stays marked damaged. " +
                                     markedFoldersLeftText(*mark, located, &*result);
            LOG(error) << "[zep] " << text;
            throw PackageException(text, result->id);
        }
        // Reached only when the folders were found settled; leaving by the throw above keeps the
        // mark, so a later Pull takes the same path for damaged plug-ins again.
        store.clearDamageMark(result->id);
    }
    return *result;
}

}  // namespace bw::bm::zep
