// Transactions on the application's journal coordinator, and the rollback of those an earlier run
// left unfinished. The coordinator has actor loaders only while a transaction is opened or the
// journals are reopened, both under one lock, so a start on another thread never finds another
// caller's table or none.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bmcore/app/BmCoreApp.h"
#include "bmcore/logging/Log.h"
#include "bmcore/update/TransactionalDownloader.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/StoreRowActor.h"
#include "common/QuotedPath.h"
#include "deployment2/client/Service.h"
#include "deployment2/client/win/deployment.h"

namespace bw::bm {

namespace {

// Clears the loaders however the opening ends.
struct CoreAppLoaderReset {
    transactional::Coordinator& coordinator;
    ~CoreAppLoaderReset() { coordinator.clearActorLoaders(); }
};

}  // namespace

transactional::ActorLoaderList BmCoreApp::actorLoaders() {
    // The deployment service gets its own copy, naming this run's log folder, so that its records
    // join the core program's session even when it rolls back a journal of an earlier run.
    auto serviceConfiguration = std::make_shared<Configuration>(mConfig);
    serviceConfiguration->putPath("log.group-folder", mLoggingGroup.path);
    BmCoreApp* const app = this;
    transactional::ActorLoaderList loaders;
    loaders.emplace_back(
        deployment2::serviceActorName, transactional::ActorLoader([serviceConfiguration] {
            return std::shared_ptr<transactional::Actor>(deployment2::makeService(*serviceConfiguration));
        }));
    loaders.emplace_back(
        "package_downloader", transactional::ActorLoader([app] {
            return std::shared_ptr<transactional::Actor>(std::make_shared<TransactionalDownloader>(app->mConfig));
        }));
    loaders.emplace_back(zep::deploymentActorName, transactional::ActorLoader([app] {
                             return std::shared_ptr<transactional::Actor>(
                                 std::make_shared<zep::DeploymentActor>(app->mConfig, app->mLoggingGroup.path));
                         }));
    // The store writes an instance's row inside the transaction that moves its files; this actor
    // keeps or undoes that row with them.
    loaders.emplace_back(zep::storeRowActorName, transactional::ActorLoader([app] {
                             return std::shared_ptr<transactional::Actor>(std::make_shared<zep::StoreRowActor>(
                                 app->mConfig.getPath("zep.root_dir") / "zep.sqlite", app->mPackageStore.get()));
                         }));
    return loaders;
}

transactional::Transaction BmCoreApp::startTransaction() {
    std::lock_guard lock(mCoordinatorMutex);
    auto loaders = actorLoaders();
    mCoordinator.setActorLoaders(loaders);
    CoreAppLoaderReset reset{mCoordinator};
    return mCoordinator.startTransaction();
}

void BmCoreApp::rollbackUncommitedTransactions() {
    std::vector<transactional::Transaction> pending;
    std::vector<transactional::SetAsideJournal> setAside;
    {
        std::lock_guard lock(mCoordinatorMutex);
        auto loaders = actorLoaders();
        mCoordinator.setActorLoaders(loaders);
        CoreAppLoaderReset reset{mCoordinator};
        // Newest first: undoing an older change before a newer one over the same file would
        // leave the newer one's state.
        pending = mCoordinator.rollbackPending();
        setAside = mCoordinator.setAside();
    }
    for (auto& transaction : pending) {
        BmCoreApp* const app = this;
        postAction(coreapp_jobs::rollbackUncommitedTransactions, [app, found = std::move(transaction)]() mutable {
            app->rollbackFoundTransaction(std::move(found));
        });
    }
    // After the journals that can be read: those leave no deployment journal of theirs behind.
    BmCoreApp* const app = this;
    postAction(coreapp_jobs::rollbackTransactionsWithoutJournal, [app, aside = std::move(setAside)]() mutable {
        app->rollbackTransactionsWithoutJournal(std::move(aside));
    });
}

namespace {

std::shared_ptr<transactional::Actor> coreAppLoadActor(const transactional::ActorLoaderList& loaders,
                                                       const std::string& name) {
    for (const auto& [loaderName, loader] : loaders) {
        if (loaderName != name) continue;
        transactional::ActorLoader copy = loader;
        return copy.actor(name);
    }
    return nullptr;
}

// The journal set aside, and SQLite's side files with it.
void coreAppRemoveSetAside(const std::filesystem::path& aside) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::filesystem::path file = aside;
        file += suffix;
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
}

}  // namespace

void BmCoreApp::rollbackTransactionsWithoutJournal(std::vector<transactional::SetAsideJournal> setAside) {
    const transactional::ActorLoaderList loaders = actorLoaders();
    const auto deployment =
        std::dynamic_pointer_cast<zep::DeploymentActor>(coreAppLoadActor(loaders, zep::deploymentActorName));
    const std::shared_ptr<transactional::Actor> rows = coreAppLoadActor(loaders, zep::storeRowActorName);
    if (!deployment || !rows) return;
    std::set<std::uint64_t> journaled;
    for (const std::uint64_t id : deployment->journaledTransactions()) journaled.insert(id);
    std::set<std::uint64_t> ids = journaled;
    for (const auto& damaged : setAside) ids.insert(damaged.id);

    const std::filesystem::path folder = mCoordinator.folder();
    for (const std::uint64_t id : ids) {
        // A journal of the coordinator (an earlier one's rollback failed, or a transaction of this
        // run) finishes it.
        std::error_code ec;
        if (std::filesystem::symlink_status(folder / std::to_string(id), ec).type() !=
            std::filesystem::file_type::not_found)
            continue;
        const auto damaged = std::find_if(setAside.begin(), setAside.end(),
                                          [id](const transactional::SetAsideJournal& j) { return j.id == id; });
        const bool wasDamaged = damaged != setAside.end();
        if (wasDamaged)
            LOG(error) << "[app] Transaction " << id << " cannot be finished from its journal, which was set aside as "
                       << utils::quotedPath(damaged->aside) << "; it is rolled back from what else recorded it.";
        else
            LOG(warning) << "[app] Transaction " << id
                         << " is known only to the journal of its deployment; it is rolled back.";
        try {
            if (journaled.count(id) != 0) deployment->rollback(id);
            rows->rollback(id);
        } catch (const std::exception& e) {
            // What recorded the change could not undo it either (its own journal is damaged, or
            // the service failed): the person must know, and the program goes on.
            LOG(error) << "[app] Transaction " << id << " could not be rolled back: " << e.what();
            reportRecoveryProblem(std::string("A change of plug-ins was interrupted and could not be undone. ") +
                                  e.what());
            continue;
        }
        if (journaled.count(id) != 0) {
            if (wasDamaged) coreAppRemoveSetAside(damaged->aside);
            continue;
        }
        // Damaged, and nothing else recorded what the transaction changed.
        std::string text = "A change of plug-ins was interrupted (transaction " + std::to_string(id) +
                           ") and its journal cannot be read (" + damaged->reason + "); it was set aside as " +
                           utils::quotedPath(damaged->aside) + ". ";
        text +=
            "The plug-in folder it was changing may be incomplete: reinstall the plug-in that was being "
            "installed, updated or removed.";
        reportRecoveryProblem(text);
    }
    LOG(info) << "[app] Transactions without a journal of their own are finished.";
}

void BmCoreApp::reportRecoveryProblem(const std::string& text) {
    LOG(error) << "[app] " << text;
    postToMainThread([this, text] { reportError(text, false); });
}

void BmCoreApp::rollbackFoundTransaction(transactional::Transaction transaction) {
    LOG(info) << "[app] Rolling back transaction " << transaction.id() << " found uncommited on disk.";
    // Destroyed uncommitted at the end of this job: its records are undone newest first through
    // actors made anew, and its journal goes.
}

}  // namespace bw::bm
