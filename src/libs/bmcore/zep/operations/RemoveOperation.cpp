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
#include "bmcore/zep/revision/DeploymentModeResolution.h"
#include "bmcore/zep/store/PackageStore.h"
#include "common/QuotedPath.h"

namespace bw::bm::zep {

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
        auto transaction = store.host_.startTransaction();
        auto actor = transaction.getDeploymentActor();
        const auto requested =
            request.deployment_options ? request.deployment_options->mode : instance.deployment_options.mode;
        const auto mode = resolveDeploymentMode(requested, paths);
        auto deployment = actor->make(transaction.id(), emitter, mode);
        DeploymentPlan plan([&store, &emitter](std::set<std::filesystem::path> touched) {
            store.invokePreAccessCallbacks(std::move(touched), emitter);
        });
        plan.addRemovals(instance.environment, instance.manifest);
        deployment->execute(std::move(plan));
        // The row goes with the files: the transaction's rollback puts it back, also after a crash.
        removed = store.erase(instance, transaction);
        transaction.commit();
    }

    store.invokeRemoveAfterHooks(removed.manifest.hooks, OnAfterRemove::Args{request, removed});
    store.invokeDeploymentCallbacks(removed, DeploymentActionState::removed, emitter);
    return removed;
}

}  // namespace bw::bm::zep
