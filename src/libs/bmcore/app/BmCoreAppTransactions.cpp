// Transactions on the application's journal coordinator, and the rollback of those an earlier run
// left unfinished. The coordinator has actor loaders only while a transaction is opened or the
// journals are reopened, both under one lock, so a start on another thread never finds another
// caller's table or none.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bmcore/app/BmCoreApp.h"
#include "bmcore/logging/Log.h"
#include "bmcore/update/TransactionalDownloader.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/StoreRowActor.h"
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
    {
        std::lock_guard lock(mCoordinatorMutex);
        auto loaders = actorLoaders();
        mCoordinator.setActorLoaders(loaders);
        CoreAppLoaderReset reset{mCoordinator};
        // Newest first: undoing an older change before a newer one over the same file would
        // leave the newer one's state.
        pending = mCoordinator.rollbackPending();
    }
    for (auto& transaction : pending) {
        BmCoreApp* const app = this;
        postAction(coreapp_jobs::rollbackUncommitedTransactions, [app, found = std::move(transaction)]() mutable {
            app->rollbackFoundTransaction(std::move(found));
        });
    }
}

void BmCoreApp::rollbackFoundTransaction(transactional::Transaction transaction) {
    LOG(info) << "[app] Rolling back transaction " << transaction.id() << " found uncommited on disk.";
    // Destroyed uncommitted at the end of this job: its records are undone newest first through
    // actors made anew, and its journal goes.
}

}  // namespace bw::bm
