// Remove: takes an installed instance's files off the disk and forgets the instance, both in one
// journal transaction.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "bmcore/logging/Log.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/deployment/BundleDeployment.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/model/InstallationEnvironment.h"
#include "bmcore/zep/operations/ChangeIntentGuard.h"
#include "bmcore/zep/revision/DeploymentModeResolution.h"
#include "bmcore/zep/store/PackageStore.h"
#include "common/QuotedPath.h"

namespace bw::bm::zep {

namespace {

// A folder that an interrupted change left neither before nor after it may hold files of another
// revision that no manifest knows: they go with the plug-in, so that a later install makes the
// folder exactly its revision. Only inside the plug-in's own folder, and never through a link.
void removeOperationAddUnknownFiles(DeploymentPlan& plan, PackageStore& store,
                                    const InstalledPackageInstance& instance) {
    const std::vector<std::filesystem::path> known = resolveAllFilePatterns(instance);
    const std::filesystem::path folder = transactional::deepestCommonFolder(known);
    if (folder.empty()) return;
    const auto damaged = store.damagedPlugins();
    if (std::none_of(damaged.begin(), damaged.end(),
                     [&](const DamagedPlugin& p) { return p.instance_id == instance.id; }))
        return;
    const std::set<std::filesystem::path> knownSet(known.begin(), known.end());
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::file_status status = it->symlink_status(ec);
        if (ec) break;
        DeploymentPlan::Step step;
        step.path = it->path();
        if (std::filesystem::is_regular_file(status) && knownSet.count(it->path()) == 0) {
            step.operation = DeploymentPlan::RemoveFile{};
            plan.addStep(step);
            LOG(info) << "[zep] The damaged plug-in folder holds a file no manifest knows; it is removed: "
                      << utils::quotedPath(it->path());
        } else if (std::filesystem::is_directory(status)) {
            folders.push_back(it->path());
        }
    }
    if (ec)
        LOG(warning) << "[zep] The damaged plug-in folder " << utils::quotedPath(folder)
                     << " cannot be listed: " << ec.message();
    // Emptied folders go too; one that still holds something stays.
    for (const std::filesystem::path& path : folders) {
        if (plan.steps.count(path) != 0) continue;
        DeploymentPlan::Step step;
        step.path = path;
        step.operation = DeploymentPlan::RemoveDirectory{};
        plan.addStep(step);
    }
}

}  // namespace

AsyncHandle<InstalledPackageInstance> PackageStore::operator()(Remove&& request, Listener&& listener) {
    return queueOperation(std::move(request), std::move(listener), &PackageStore::executeRemove);
}

InstalledPackageInstance PackageStore::executeRemove(PackageStore& store, const Emitter& emitter, Remove&& request) {
    const OperationGuard guard(store, emitter.source());
    const auto instance = store.installedInstance(request.instance_id);
    const auto paths = pathsFromInstalledInstance(instance);
    store.invokePreAccessCallbacks(paths, emitter);
    store.invokeRemoveBeforeHooks(instance.manifest.hooks, OnBeforeRemove::Args{request, instance.requirements});

    InstalledPackageInstance removed;
    if (request.keep_files) {
        removed = store.erase(instance);
    } else {
        ChangeIntent planned;
        planned.instance_id = instance.id;
        planned.before = instance;
        ChangeIntentGuard intent(store, std::move(planned));
        // The rows' actor first, so that it finishes last: the row follows the files.
        auto transaction = store.rowTransactionStarter({})();
        auto actor = transaction.getDeploymentActor();
        const auto requested =
            request.deployment_options ? request.deployment_options->mode : instance.deployment_options.mode;
        const auto mode = resolveDeploymentMode(requested, paths);
        auto deployment = actor->make(transaction.id(), emitter, mode);
        DeploymentPlan plan([&store, &emitter](std::set<std::filesystem::path> touched) {
            store.invokePreAccessCallbacks(std::move(touched), emitter);
        });
        plan.addRemovals(instance.environment, instance.manifest);
        removeOperationAddUnknownFiles(plan, store, instance);
        intent.record(transaction.id(), transaction.journal().path());
        deployment->execute(std::move(plan));
        // The row goes with the files: the transaction's rollback puts it back, also after a crash.
        removed = store.erase(instance, transaction.id());
        transaction.commit();
        intent.committed();
    }

    store.invokeRemoveAfterHooks(removed.manifest.hooks, OnAfterRemove::Args{request, removed});
    store.invokeDeploymentCallbacks(removed, DeploymentActionState::removed, emitter);
    return removed;
}

}  // namespace bw::bm::zep
