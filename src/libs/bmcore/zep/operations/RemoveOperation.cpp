// Remove: takes an installed instance's files off the disk and forgets the instance, both in one
// journal transaction. Of an instance marked damaged, only the files its records name are taken.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "bmcore/logging/Log.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/deployment/BundleDeployment.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/model/InstallationEnvironment.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/operations/ChangeIntentGuard.h"
#include "bmcore/zep/operations/MarkedPlugin.h"
#include "bmcore/zep/revision/DeploymentModeResolution.h"
#include "bmcore/zep/store/PackageStore.h"
#include "common/QuotedPath.h"
#include "deployment2/client/futuristic.h"

namespace bw::bm::zep {

AsyncHandle<InstalledPackageInstance> PackageStore::operator()(Remove&& request, Listener&& listener) {
    return queueOperation(std::move(request), std::move(listener), &PackageStore::executeRemove);
}

InstalledPackageInstance PackageStore::executeRemove(PackageStore& store, const Emitter& emitter, Remove&& request) {
    const OperationGuard guard(store, emitter.source());
    // A plug-in marked damaged loses the files its records name, and nothing else.
    const std::optional<DamagedPlugin> mark =
        request.keep_files ? std::nullopt : damageMarkOf(store, request.instance_id);
    // Of a record that cannot say where its files lie, they are looked for where an install over it
    // puts them; short of that the removal stops here, and the row and its mark stay.
    const auto instance =
        mark ? store.instanceWithFiles(store.installedInstance(request.instance_id), request.requirements)
             : store.installedInstance(request.instance_id);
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
        if (mark) {
            for (const auto& [environment, manifest] : recordedRevisionsOf(*mark, instance))
                plan.addRecordedRemovals(environment, manifest);
            keepPriorFiles(*mark, plan);
        } else {
            plan.addRemovals(instance.environment, instance.manifest);
        }
        std::set<std::filesystem::path> toRemove;
        // The folders it takes, and every path it names: what else is left in them is the person's.
        std::set<std::filesystem::path> folders;
        std::set<std::filesystem::path> named;
        for (const auto& [path, queue] : plan.steps) {
            named.insert(path);
            if (!queue.empty() && queue.back().isFile()) toRemove.insert(path);
            if (!queue.empty() && std::holds_alternative<DeploymentPlan::RemoveDirectory>(queue.back().operation))
                folders.insert(path);
        }
        intent.record(transaction.id(), transaction.journal().path());
        try {
            for (const auto& path : deployment->execute(std::move(plan))) toRemove.erase(path);
            if (mark && !markedFoldersSettled(*mark, instance, nullptr)) {
                // What could go is gone; the row and the mark stay so that its card still offers the mending.
                // That is the settled outcome: its intent goes, or it would be settled as a removal.
                transaction.commit();
                intent.committed();
                const std::string text = "The plug-in \"" + mark->name() +
                                         "\" was removed only in part and stays marked damaged. " +
                                         markedFoldersLeftText(*mark, instance, nullptr);
                LOG(error) << "[zep] " << text;
                throw PackageException(text, instance.id);
            }
            // The row goes with the files: the transaction's rollback puts it back, also after a crash.
            // Its damage mark goes with it, at the commit.
            removed = store.erase(instance, transaction.id());
            transaction.commit();
        } catch (const std::exception& e) {
            // Which way the transaction goes as it ends settles the intent (ChangeIntentGuard).
            const auto undoUncertain = [deployment] { return deployment->undoUncertain(); };
            intent.failed(transaction.journal().commitMarked(), undoUncertain);
            deployment2::settleServiceCrash(transaction, e, undoUncertain);
            throw;
        } catch (...) {
            intent.failed(transaction.journal().commitMarked(), [deployment] { return deployment->undoUncertain(); });
            throw;
        }
        intent.committed();
        // What the removal left is the person's: said, not a failure.
        std::vector<std::filesystem::path> left;
        if (mark) {
            left = markedPersonsFilesLeft(*mark, instance, nullptr);
        } else {
            for (const auto& path : toRemove) {
                std::error_code ec;
                if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular)
                    left.push_back(path);
            }
        }
        // Kept too: the files the person added to its folders (another plug-in's are not told).
        std::vector<std::filesystem::path> added = filesAddedIn(folders, named);
        if (!added.empty()) {
            const std::set<std::filesystem::path> others = pathsOfOtherRows(store.list(), instance.id);
            std::erase_if(added, [&](const std::filesystem::path& path) { return others.count(path) != 0; });
            left.insert(left.end(), added.begin(), added.end());
            std::sort(left.begin(), left.end());
            left.erase(std::unique(left.begin(), left.end()), left.end());
        }
        if (!left.empty())
            LOG(warning) << "[zep] The plug-in of instance " << instance.id << " was removed. "
                         << personsFilesLeftText(left);
        // The page names them on the card.
        removed.left_files = std::move(left);
        if (mark && !mark->before && !mark->after && !mark->record_only)
            LOG(warning) << "[zep] Instance " << instance.id << " was removed as far as its row names its files; "
                         << "what the interrupted change wrote beside them is not recorded and stays.";
    }

    store.invokeRemoveAfterHooks(removed.manifest.hooks, OnAfterRemove::Args{request, removed});
    store.invokeDeploymentCallbacks(removed, DeploymentActionState::removed, emitter);
    return removed;
}

}  // namespace bw::bm::zep
