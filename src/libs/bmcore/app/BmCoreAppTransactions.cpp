// Transactions on the application's journal coordinator, and the rollback of those an earlier run
// left unfinished. The coordinator has actor loaders only while a transaction is opened or the
// journals are reopened, both under one lock, so a start on another thread never finds another
// caller's table or none.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/statvfs.h>

#include "bmcore/app/BmCoreApp.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "bmcore/sqlite/SetAside.h"
#include "bmcore/sysinfo/StorageInfo.h"
#include "bmcore/transactional/FailureReporter.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/Records.h"
#include "bmcore/transactional/StepHook.h"
#include "bmcore/update/TransactionalDownloader.h"
#include "bmcore/zep/deploy/ChangeSettle.h"
#include "bmcore/zep/deploy/FolderCheck.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/ResultJson.h"
#include "bmcore/zep/store/StoreRowActor.h"
#include "common/ExceptionText.h"
#include "common/QuotedPath.h"
#include "common/UniqueFd.h"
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

namespace {

// Whether an earlier run's transaction of this id still waits for its recovery: its deployment's
// journal or its rows. A new transaction under that id would take them for its own.
bool coreAppIdAwaitsRecovery(const transactional::ActorLoaderList& loaders, const std::filesystem::path& database,
                             std::uint64_t id) {
    for (const auto& [name, loader] : loaders) {
        if (name != zep::deploymentActorName) continue;
        transactional::ActorLoader copy = loader;
        const auto deployment = std::dynamic_pointer_cast<zep::DeploymentActor>(copy.actor(name));
        if (deployment && deployment->journaled(id)) return true;
    }
    try {
        const std::vector<std::uint64_t> pending = zep::PackageStore::transactionsWithPendingRowsInFile(database);
        if (std::find(pending.begin(), pending.end(), id) != pending.end()) return true;
        const std::vector<zep::ChangeIntent> intents = zep::PackageStore::intentsInFile(database);
        if (std::any_of(intents.begin(), intents.end(),
                        [id](const zep::ChangeIntent& intent) { return intent.transaction_id == id; }))
            return true;
        // A journal of it found later must be known for the old one it is.
        const auto superseded = zep::PackageStore::supersededChangesInFile(database);
        return std::any_of(
            superseded.begin(), superseded.end(),
            [id](const zep::PackageStore::SupersededChange& change) { return change.transaction_id == id; });
    } catch (const std::exception& e) {
        LOG(warning) << "[app] The unfinished row changes cannot be read: " << e.what();
        return false;
    }
}

// The plug-in by its name and, in a few words however many folders it has, where it lies: the same
// words in the box at start and in the refusal of a change that waits for it.
std::string coreAppPluginText(const std::string& name, const std::vector<std::filesystem::path>& folders) {
    return "the plug-in \"" + name + "\"" + (folders.empty() ? std::string() : " in " + zep::pluginPlaceText(folders));
}

// What the change of transaction `id` was changing, by the intents recorded for it: "the plug-in
// "X" in the folder "…"". Empty when none is recorded.
std::string coreAppChangeSubject(const std::vector<zep::ChangeIntent>& intents, std::uint64_t id) {
    std::string text;
    for (const zep::ChangeIntent& intent : intents) {
        if (intent.transaction_id != id) continue;
        if (!text.empty()) text += " and ";
        text +=
            coreAppPluginText(intent.display_name.empty() ? intent.package_id : intent.display_name, intent.folders);
    }
    return text;
}

std::vector<zep::ChangeIntent> coreAppReadIntents(const std::filesystem::path& database) {
    try {
        return zep::PackageStore::intentsInFile(database);
    } catch (const std::exception& e) {
        LOG(error) << "[app] The recorded changes cannot be read: " << e.what();
        return {};
    }
}

// What transaction `id` was changing, as the person knows it ("the plug-in "…" in the folder "…""):
// by its recorded intents, else by the rows it changed; empty when neither names one.
std::string coreAppChangeName(const std::filesystem::path& database, std::uint64_t id) {
    std::string text = coreAppChangeSubject(coreAppReadIntents(database), id);
    if (!text.empty()) return text;
    try {
        for (const zep::DamagedPlugin& plugin : zep::PackageStore::pluginsChangedByInFile(database, id)) {
            if (!text.empty()) text += " and ";
            text +=
                plugin.name().empty() ? std::string("the plug-in") : coreAppPluginText(plugin.name(), plugin.folders);
        }
    } catch (const std::exception& e) {
        LOG(warning) << "[app] The plug-ins that transaction " << id << " changed cannot be read: " << e.what();
    }
    return text;
}

// Below this a volume counts as full: SQLite needs a few pages, a move aside a little more.
constexpr unsigned long long kCoreAppNearlyFull = 1024 * 1024;

// The first of `folders` (or its nearest existing parent) on a volume with (almost) no space left,
// named by the volume's mount point; empty when none is.
std::string coreAppFullVolume(const std::vector<std::filesystem::path>& folders) {
    for (std::filesystem::path folder : folders) {
        std::error_code ec;
        while (folder.has_relative_path() && !std::filesystem::exists(folder, ec)) folder = folder.parent_path();
        struct statvfs volume {};
        if (folder.empty() || ::statvfs(folder.c_str(), &volume) != 0) continue;
        if (static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize >= kCoreAppNearlyFull) continue;
        std::string mount;
        try {
            sysinfo::StorageInfo storage;
            storage.load();
            mount = storage.mountFor(folder.string())->path.string();
        } catch (const std::exception& e) {
            LOG(warning) << "[app] The volume of " << utils::quotedPath(folder) << " cannot be told: " << e.what();
        }
        if (mount.size() > 1 && mount.back() == '/') mount.pop_back();
        if (mount.empty()) return "the volume that holds " + utils::quotedPath(folder);
        return "the volume mounted at " + utils::quotedPath(mount) + " (which holds " + utils::quotedPath(folder) + ")";
    }
    return {};
}

// "A disk is full: free some space on <volume>." when one of the volumes that finishing transaction
// `id` writes to has (almost) no space left, else empty. By the volumes themselves: a full disk
// often reaches SQLite as an I/O error.
std::string coreAppFullDiskAdvice(const Configuration& config, const std::filesystem::path& journals,
                                  std::uint64_t id) {
    const std::filesystem::path database = config.getPath("zep.root_dir") / "zep.sqlite";
    std::vector<std::filesystem::path> folders{defaultDeploymentFolder() / "service_transactions", journals,
                                               config.getPath("zep.root_dir")};
    for (const zep::ChangeIntent& intent : coreAppReadIntents(database))
        if (intent.transaction_id == id) folders.insert(folders.end(), intent.folders.begin(), intent.folders.end());
    try {
        for (const zep::DamagedPlugin& plugin : zep::PackageStore::pluginsChangedByInFile(database, id))
            folders.insert(folders.end(), plugin.folders.begin(), plugin.folders.end());
    } catch (const std::exception&) {
        // Named in the text when they can be read.
    }
    const std::string volume = coreAppFullVolume(folders);
    return volume.empty() ? std::string() : "A disk is full: free some space on " + volume + ".";
}

// " A disk is full: free some space on <volume>." after a failure at start when a volume the change
// writes to is full, else empty.
std::string coreAppFullDiskSentence(const Configuration& config, const std::filesystem::path& journals,
                                    std::uint64_t id) {
    try {
        const std::string full = coreAppFullDiskAdvice(config, journals, id);
        return full.empty() ? full : " " + full;
    } catch (const std::exception& e) {
        LOG(warning) << "[app] Whether a disk is full cannot be told: " << e.what();
        return {};
    }
}

// What the person reads when a change an earlier run left could not be finished yet: which plug-in
// and folder, why, and what to do (on a full disk, which volume to free space on).
std::string coreAppUnfinishedText(const Configuration& config, const std::filesystem::path& journals, std::uint64_t id,
                                  const std::vector<std::exception_ptr>& failures) {
    const std::filesystem::path database = config.getPath("zep.root_dir") / "zep.sqlite";
    const std::string name = coreAppChangeName(database, id);
    std::string causes;
    for (const std::exception_ptr& failure : failures) {
        if (!causes.empty()) causes += "; ";
        causes += utils::describeException(failure);
    }
    std::string text = "A change of " + (name.empty() ? "plug-ins (transaction " + std::to_string(id) + ")" : name) +
                       " was interrupted, and it could not be finished yet (" + causes + "). ";
    const std::string full = coreAppFullDiskAdvice(config, journals, id);
    if (!full.empty())
        text += full.substr(0, full.size() - 1) + ", then try again.";
    else if (transactional::failedForLackOfSpace(causes))
        text += "Free some disk space, then try again.";
    else
        text += "Try again.";
    text +=
        " Until it is finished, plug-ins cannot be changed and that folder may be incomplete; Brindle Manager tries "
        "again before each change of plug-ins and at each start.";
    return text;
}

// What each of the store's tables holds, for the person told that it was lost.
std::string coreAppStoreTableText(const std::string& name) {
    if (name == "installed_packages") return "which plug-ins are installed";
    if (name == "change_intents") return "the changes of plug-ins under way";
    if (name == "damaged_instances") return "which plug-ins were left damaged";
    if (name == "pending_row_undo") return "how to undo the records of a change under way";
    if (name == "user_variables") return "your plug-in variables";
    if (name == "superseded_changes") return "which interrupted changes newer ones overtook";
    return "records of plug-ins";
}

// The store makes a lost table of its own anew and notes it; here every plug-in it still records is
// checked by hash, and one whose files are not those of its recorded revision is marked damaged
// with a reason naming the table, so that it is told at every start until mended. The note goes
// once all is checked and told; cut short, the next start does it again.
std::vector<std::string> coreAppMendLostTables(zep::StoreRowActor& rows, const std::filesystem::path& databasePath) {
    std::vector<std::string> told;
    const std::vector<std::string> lost = zep::PackageStore::lostTablesInFile(databasePath);
    if (lost.empty()) return told;
    std::string names;
    for (std::size_t i = 0; i < lost.size(); ++i)
        names += std::string(i == 0                 ? ""
                             : i + 1 == lost.size() ? " and "
                                                    : ", ") +
                 "'" + lost[i] + "' (" + coreAppStoreTableText(lost[i]) + ")";
    const std::string lostText =
        "The package database had lost its table" + std::string(lost.size() > 1 ? "s " : " ") + names;
    std::set<std::int64_t> marked;
    const std::map<std::int64_t, zep::InstalledPackageInstance> rowsBefore =
        zep::PackageStore::rowsInFile(databasePath);
    for (const zep::DamagedPlugin& mark : rows.damaged()) {
        marked.insert(mark.instance_id);
        // Its card offers the mending, and a card needs a row: the mark keeps the record it had.
        if (rowsBefore.count(mark.instance_id) != 0 || (!mark.before && !mark.after)) continue;
        zep::ChangeIntent intent;
        intent.instance_id = mark.instance_id;
        intent.package_id = mark.package_id;
        intent.display_name = mark.display_name;
        intent.folders = mark.folders;
        intent.before = mark.before;
        intent.after = mark.after;
        rows.markDamaged(intent, mark.reason);
        LOG(warning) << "[app] The row of damaged instance " << mark.instance_id << " is written again from its mark.";
    }
    std::vector<std::string> notWhole;
    std::size_t checked = 0;
    for (const auto& [id, row] : zep::PackageStore::rowsInFile(databasePath)) {
        if (marked.count(id) != 0) continue;
        ++checked;
        if (zep::holdsRevisionFiles(row)) continue;
        zep::ChangeIntent intent;
        intent.instance_id = id;
        intent.package_id = row.package_id;
        intent.display_name = zep::displayNameOf(row);
        intent.folders = zep::instanceFolders({&row});
        intent.before = row;
        const zep::DamagedPlugin mark =
            rows.markDamaged(intent, lostText + "; its files are not those of its revision " + row.package_revision_id +
                                         " as recorded.");
        LOG(error) << "[app] Instance " << id << " is not as recorded after the loss of a table; it is marked damaged.";
        notWhole.push_back(coreAppPluginText(mark.name(), mark.folders));
    }
    // Only plug-ins with a row can be checked: the words claim no more than that.
    std::string text = lostText + "; it was made anew";
    if (checked == 0 && notWhole.empty()) {
        text += ", and no plug-in with a record was left to check by hash.";
    } else if (notWhole.empty()) {
        text +=
            " and the plug-ins it still records were checked by hash: " +
            (checked == 1 ? std::string("the one recorded is") : "all " + std::to_string(checked) + " recorded are") +
            " as recorded.";
    } else {
        text += " and the plug-ins it still records were checked by hash: ";
        for (std::size_t i = 0; i < notWhole.size(); ++i) text += (i == 0 ? "" : ", ") + notWhole[i];
        text += std::string(notWhole.size() > 1 ? " are" : " is") +
                " not as recorded and marked damaged: install a revision over it from its card (or remove it) to "
                "mend it.";
    }
    // An install cut short before its row is known only by its intent or its damage mark: with those
    // gone, its files are where no check looks.
    if (std::find(lost.begin(), lost.end(), "change_intents") != lost.end() ||
        std::find(lost.begin(), lost.end(), "damaged_instances") != lost.end())
        text +=
            " Changes of plug-ins under way or left damaged when it was lost cannot be checked: a plug-in being "
            "installed then may have left files that no record names. Look in the plug-ins folder of each host: a "
            "plug-in that does not work and has a card is mended by \"Install over it\" or Remove from its card; one "
            "without a card, by installing it again or removing its folder.";
    if (std::find(lost.begin(), lost.end(), "installed_packages") != lost.end())
        text +=
            " Plug-ins installed before are no longer recorded: their files stay in their folders; install again "
            "those you use.";
    if (std::find(lost.begin(), lost.end(), "user_variables") != lost.end())
        text += " Your plug-in variables were lost: set them again.";
    told.push_back(text);
    zep::PackageStore::forgetLostTablesInFile(databasePath, lost);
    return told;
}

// Settles each intent of transaction `id` once its journals are finished, by their verdict, or by
// what its folders hold when they cannot tell (below); what the person must learn is returned.
std::vector<std::string> coreAppSettleChange(zep::StoreRowActor& rows, std::uint64_t id, zep::ChangeVerdict verdict);
std::vector<std::string> coreAppSettleFinishedChange(const transactional::ActorLoaderList& loaders, std::uint64_t id);

// Transaction `id`'s changes that newer ones overtook (below): never to be run.
std::vector<zep::PackageStore::SupersededChange> coreAppSupersededOf(const std::filesystem::path& database,
                                                                     std::uint64_t id, bool deploys = true);

// Every identifier an earlier run used, as the store and the deployment's journals know it, is
// behind the coordinator's next one: a journal found later is then told older by its id alone.
void coreAppReserveKnownIds(transactional::Coordinator& coordinator, const transactional::ActorLoaderList& loaders,
                            const std::filesystem::path& database) {
    std::uint64_t highest = 0;
    try {
        highest = zep::PackageStore::highestTransactionIdInFile(database);
    } catch (const std::exception& e) {
        LOG(warning) << "[app] The transactions the package database knows cannot be read: " << e.what();
    }
    for (const auto& [name, loader] : loaders) {
        if (name != zep::deploymentActorName) continue;
        transactional::ActorLoader copy = loader;
        if (const auto deployment = std::dynamic_pointer_cast<zep::DeploymentActor>(copy.actor(name)))
            for (const std::uint64_t id : deployment->journaledTransactions()) highest = std::max(highest, id);
    }
    coordinator.reserveAbove(highest);
}
std::vector<std::string> coreAppSetSupersededAside(zep::DeploymentActor& deployment, zep::StoreRowActor& rows,
                                                   const std::filesystem::path& database, std::uint64_t id,
                                                   const std::vector<zep::PackageStore::SupersededChange>& changes,
                                                   const std::optional<std::filesystem::path>& coreJournal);

}  // namespace

transactional::Transaction BmCoreApp::startTransaction() {
    std::lock_guard lock(mCoordinatorMutex);
    auto loaders = actorLoaders();
    mCoordinator.setActorLoaders(loaders);
    CoreAppLoaderReset reset{mCoordinator};
    // A journal kept for later is finished as the start-up finishes one (the deployment first, the
    // rows following it), and a change that waits for it names the plug-in.
    const std::filesystem::path database = mConfig.getPath("zep.root_dir") / "zep.sqlite";
    mCoordinator.setChangeNamer([database](std::uint64_t id) { return coreAppChangeName(database, id); });
    coreAppReserveKnownIds(mCoordinator, loaders, database);
    mCoordinator.setKeptJournalFinisher([this](transactional::Transaction kept) {
        const std::uint64_t id = kept.id();
        const std::vector<std::exception_ptr> failures = finishFoundTransaction(std::move(kept));
        if (!failures.empty())
            throw std::runtime_error(coreAppUnfinishedText(mConfig, mCoordinator.folder(), id, failures));
        // Settled now, as the start settles one: left for the next start, it would be checked
        // against folders that the change about to start has changed since.
        for (const std::string& text : coreAppSettleFinishedChange(actorLoaders(), id)) reportRecoveryProblem(text);
    });
    for (;;) {
        std::optional<transactional::Transaction> started;
        try {
            started.emplace(mCoordinator.startTransaction());
        } catch (const transactional::ChangeWaitsForKeptJournal& e) {
            // A journal that cannot be opened for want of space: which volume to free.
            std::string text = e.what();
            for (const transactional::KeptJournal& journal : e.kept) {
                const std::string full = coreAppFullDiskAdvice(mConfig, mCoordinator.folder(), journal.id);
                if (full.empty()) continue;
                text += " " + full;
                break;
            }
            throw transactional::ChangeWaitsForKeptJournal(text, e.kept);
        }
        transactional::Transaction transaction = std::move(*started);
        // After the coordinator's kept journals: a deployment's journal that the start could not
        // finish would otherwise run over this change once it opens.
        finishWaitingDeployments(loaders);
        if (!coreAppIdAwaitsRecovery(loaders, mConfig.getPath("zep.root_dir") / "zep.sqlite", transaction.id()))
            return transaction;
        // Dropped unused (its empty journal goes); the next identifier is taken.
        LOG(warning) << "[app] Transaction " << transaction.id()
                     << " of an earlier run still awaits its recovery; the next identifier is taken.";
    }
}

void BmCoreApp::rollbackUncommitedTransactions() {
    // A test hook: a recovery that takes this many seconds, as a large one on a slow disk does, ahead
    // of everything else the worker is given (the page's first calls wait behind it).
    if (const char* slow = std::getenv("BM_TEST_RECOVERY_SECONDS"); slow != nullptr && std::atoi(slow) > 0) {
        const std::chrono::seconds pause(std::min(std::atoi(slow), 3600));
        LOG(warning) << "[app] The recovery is held " << pause.count() << " s (BM_TEST_RECOVERY_SECONDS).";
        postAction(coreapp_jobs::rollbackUncommitedTransactions, [pause] {
            std::this_thread::sleep_for(pause);
            LOG(warning) << "[app] The held recovery ends.";
        });
    }
    std::vector<transactional::Transaction> pending;
    std::vector<transactional::SetAsideJournal> setAside;
    std::vector<transactional::KeptJournal> kept;
    {
        std::lock_guard lock(mCoordinatorMutex);
        auto loaders = actorLoaders();
        mCoordinator.setActorLoaders(loaders);
        CoreAppLoaderReset reset{mCoordinator};
        coreAppReserveKnownIds(mCoordinator, loaders, mConfig.getPath("zep.root_dir") / "zep.sqlite");
        // Newest first: undoing an older change before a newer one over the same file would
        // leave the newer one's state.
        pending = mCoordinator.rollbackPending();
        setAside = mCoordinator.setAside();
        kept = mCoordinator.keptForLater();
    }
    // Read before any change of this run can record one: only these are settled by the check.
    const std::vector<zep::ChangeIntent> intents = coreAppReadIntents(mConfig.getPath("zep.root_dir") / "zep.sqlite");
    std::set<std::uint64_t> earlierIntents;
    for (const zep::ChangeIntent& intent : intents) earlierIntents.insert(intent.transaction_id);
    // A journal that cannot be opened now stays for the next start; until then the change it
    // recorded is neither finished nor undone, which the person hears at every start.
    const std::filesystem::path database = mConfig.getPath("zep.root_dir") / "zep.sqlite";
    for (const transactional::KeptJournal& journal : kept) {
        const std::string name = coreAppChangeName(database, journal.id);
        const std::string full = coreAppFullDiskAdvice(mConfig, mCoordinator.folder(), journal.id);
        reportRecoveryProblem("A change of " + (name.empty() ? std::string("plug-ins") : name) +
                              " was interrupted (transaction " + std::to_string(journal.id) + ") and its journal " +
                              utils::quotedPath(journal.file) + " cannot be opened now (" + journal.reason +
                              "). It is kept, and Brindle Manager tries to finish the change at its next start; "
                              "until then the plug-in folder it was changing may be incomplete. " +
                              (journal.mend.empty() ? std::string("If this is shown again, free some disk space or "
                                                                  "close other programs")
                                                    : journal.mend) +
                              ", then start Brindle Manager again." + (full.empty() ? full : " " + full));
    }
    // Once one of them could not be finished, the older ones wait for it: finished now, they would
    // be overwritten by its undo later.
    auto waiting = std::make_shared<bool>(false);
    for (auto& transaction : pending) {
        BmCoreApp* const app = this;
        postAction(coreapp_jobs::rollbackUncommitedTransactions,
                   [app, waiting, found = std::move(transaction)]() mutable {
                       if (*waiting) {
                           LOG(warning) << "[app] Transaction " << found.id()
                                        << " waits for a newer one that could not be finished.";
                           // Closed unfinished: the journal stays for the next change or start.
                           const std::filesystem::path folder = found.journal().path().parent_path();
                           const transactional::Journal kept = std::move(found.journal());
                           transactional::noteUnfinishedTransaction(folder);
                           return;
                       }
                       *waiting = !app->rollbackFoundTransaction(std::move(found));
                   });
    }
    // After the journals that can be read: those leave no deployment journal of theirs behind.
    BmCoreApp* const app = this;
    postAction(coreapp_jobs::rollbackTransactionsWithoutJournal,
               [app, aside = std::move(setAside), earlier = std::move(earlierIntents)]() mutable {
                   app->rollbackTransactionsWithoutJournal(std::move(aside), std::move(earlier));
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

// How far the recovery of one transaction's files and rows got.
struct CoreAppRecovery {
    bool finished = false;          // files and rows agree now (or the damage is recorded)
    std::vector<std::string> told;  // what the person must learn now
    std::exception_ptr failure;     // why the deployment is not finished, with its journal kept
};

// Where no journal can tell which way a change's files went: with an intent recorded, the check
// after all journals settles it by its folders; without one (an older version's change), its rows
// go back and each plug-in they name is marked damaged, and told.
void coreAppLeaveToCheck(zep::StoreRowActor& rows, std::uint64_t id, const std::string& subject,
                         const std::string& reason) {
    if (!subject.empty()) {
        LOG(warning) << "[app] " << reason << " Its folders decide: " << subject << ".";
        // Undecided rows refuse their undo; the check rewrites them in any case.
        rows.setUndecided(id, false);
        return;
    }
    if (rows.markDamaged(id, reason).empty())
        LOG(error) << "[app] " << reason << " No plug-in is recorded for it; nothing is marked.";
}

// Finishes the deployment journal an earlier run left and makes the rows follow it: forward when
// the deployment's commit had begun, else back. When the deployment fails and its journal is still
// there, nothing else is touched, so that the next start tries both again; when no journal is left
// to finish the files, the folders decide (coreAppLeaveToCheck).
CoreAppRecovery coreAppFinishDeployment(zep::DeploymentActor& deployment, zep::StoreRowActor& rows, std::uint64_t id,
                                        const std::string& subject) {
    CoreAppRecovery result;
    bool forward = false;
    bool decided = false;    // the deployment's journal finished it, one way or the other
    bool uncertain = false;  // nothing was left to undo after an undo not known to be exact
    if (!deployment.journaled(id) && rows.undecided(id)) {
        // An earlier recovery finished the deployment and stopped before its rows followed.
        coreAppLeaveToCheck(rows, id, subject,
                            "The program stopped while it finished transaction " + std::to_string(id) +
                                ", before its rows followed its files.");
        result.finished = true;
        return result;
    }
    if (deployment.journaled(id)) {
        // Recorded first: once the deployment is finished its journal goes, and with it the word
        // of which way it went.
        rows.setUndecided(id, true);
        try {
            forward = deployment.rollbackOrFinish(id);
            uncertain = deployment.undoUncertain(id);
            decided = !uncertain;
            transactional::callStepHook("deployment-finished");
        } catch (const std::exception& e) {
            if (deployment.journaled(id)) {
                LOG(error) << "[app] Transaction " << id << " could not be finished now; it is tried again at the next "
                           << "start: " << e.what();
                result.told.push_back("A change of " + (subject.empty() ? std::string("plug-ins") : subject) +
                                      " was interrupted and could not be undone yet; it is tried again at the next "
                                      "start. " +
                                      std::string(e.what()));
                result.failure = std::current_exception();
                return result;
            }
            coreAppLeaveToCheck(
                rows, id, subject,
                "Transaction " + std::to_string(id) + " cannot be finished by any journal: " + e.what());
            result.finished = true;
            return result;
        }
    }
    // The journal finished the files one way: its intents follow that with the rows, in one SQLite
    // transaction, whatever the folders hold (a file of the person's put back by the undo is
    // "before"). An undo of the service's that met a damaged journal left what it left: the rows go
    // back and the folders decide now. Intents that cannot be read are marked below.
    if (forward) {
        LOG(warning) << "[app] Transaction " << id << " had begun its commit; its rows are kept with its files.";
        if (decided)
            rows.finishSettled(id, zep::PackageStore::IntentSide::after);
        else
            rows.commit(id);
    } else {
        // Back: rows undone are then right whether or not this is cut short.
        rows.setUndecided(id, false);
        if (decided)
            rows.finishSettled(id, zep::PackageStore::IntentSide::before);
        else
            rows.rollback(id);
    }
    if (decided || uncertain)
        for (std::string& text : coreAppSettleChange(rows, id,
                                                     uncertain ? zep::ChangeVerdict::unknown
                                                     : forward ? zep::ChangeVerdict::committed
                                                               : zep::ChangeVerdict::undone))
            result.told.push_back(std::move(text));
    result.finished = true;
    return result;
}

// The box for a plug-in that stays damaged until a change mends it.
std::string coreAppDamagedPluginText(const zep::DamagedPlugin& plugin) {
    // Nothing was under way: only its record is damaged.
    if (plugin.record_only)
        return "The record of " + coreAppPluginText(plugin.name(), plugin.folders) +
               " in the package database is damaged; no change of it was interrupted. " +
               zep::damagedPluginAdvice(plugin) + " Until then this is shown at every start. (" + plugin.reason + ")";
    return "A change of plug-ins was interrupted and could neither be finished nor undone: " +
           coreAppPluginText(plugin.name(), plugin.folders) + " may be incomplete. " +
           (plugin.before || plugin.after ? std::string("Install a revision over it from its card (or remove it) to "
                                                        "mend it.")
                                          : zep::damagedPluginAdvice(plugin)) +
           " Until then this is shown at every start. (" + plugin.reason + ")";
}

zep::ChangeSettleTarget coreAppSettleTarget(zep::StoreRowActor& rows) {
    return {[&rows](const zep::ChangeIntent& intent, zep::PackageStore::IntentSide side) { rows.settle(intent, side); },
            [&rows](const zep::ChangeIntent& intent, const std::string& reason) {
                return rows.markDamaged(intent, reason);
            }};
}

constexpr const char* kCoreAppNeitherSide = "Its files were left neither as before nor as after the change.";

std::vector<std::string> coreAppSettleChange(zep::StoreRowActor& rows, std::uint64_t id, zep::ChangeVerdict verdict) {
    std::vector<std::string> told;
    try {
        for (const zep::ChangeIntent& intent : rows.intents()) {
            if (intent.transaction_id != id) continue;
            if (const auto mark =
                    zep::settleInterruptedChange(coreAppSettleTarget(rows), intent, verdict, kCoreAppNeitherSide))
                told.push_back(coreAppDamagedPluginText(*mark));
        }
    } catch (const std::exception& e) {
        // Still recorded: the next start settles it.
        LOG(error) << "[app] The finished change of transaction " << id << " could not be settled: " << e.what();
    }
    return told;
}

std::vector<std::string> coreAppSettleFinishedChange(const transactional::ActorLoaderList& loaders, std::uint64_t id) {
    const auto rows = std::dynamic_pointer_cast<zep::StoreRowActor>(coreAppLoadActor(loaders, zep::storeRowActorName));
    if (!rows) return {};
    return coreAppSettleChange(*rows, id, zep::ChangeVerdict::unknown);
}

// Its changes recorded as overtaken, else those of the plug-ins whose rows a newer transaction
// wrote (with or without that record, which may be lost): of the plug-ins whose changes it still
// keeps, or, keeping none and moving files (`deploys`), of any plug-in.
std::vector<zep::PackageStore::SupersededChange> coreAppSupersededOf(const std::filesystem::path& database,
                                                                     std::uint64_t id, bool deploys) {
    std::vector<zep::PackageStore::SupersededChange> of;
    try {
        for (zep::PackageStore::SupersededChange& change : zep::PackageStore::supersededChangesInFile(database))
            if (change.transaction_id == id) of.push_back(std::move(change));
    } catch (const std::exception& e) {
        LOG(error) << "[app] The changes settled without their journals cannot be read: " << e.what();
    }
    if (!of.empty()) return of;
    try {
        const std::set<std::int64_t> kept = zep::PackageStore::instancesOfTransactionInFile(database, id);
        if (kept.empty() && !deploys) return of;
        for (const auto& [instance, writer] : zep::PackageStore::rowWritersInFile(database)) {
            if (!kept.empty() && kept.count(instance) == 0) continue;
            if (zep::decideChangeEnd(id, nullptr, {zep::ChangeVerdict::unknown, false, writer}) !=
                zep::ChangeEnd::setAside)
                continue;
            LOG(warning) << "[app] The row of instance " << instance << " was written by transaction " << writer
                         << ", newer than transaction " << id << ": its journals are older and never run.";
            of.push_back({id, instance, {}});
        }
    } catch (const std::exception& e) {
        LOG(error) << "[app] The transactions that wrote the rows cannot be read: " << e.what();
    }
    return of;
}

// The core program's journal of a superseded transaction, closed already, moved aside as
// "<id>.superseded" under its lock; none when it cannot be (logged).
std::optional<std::filesystem::path> coreAppSetCoreJournalAside(const std::filesystem::path& file) {
    try {
        const utils::UniqueFd lock = transactional::lockPendingJournal(file);
        const std::filesystem::path aside = sqlite::setDatabaseAside(file, [&file](int n) {
            std::filesystem::path name = file;
            name += n == 0 ? std::string(".superseded") : ".superseded." + std::to_string(n);
            return name;
        });
        LOG(warning) << "[app] The journal " << utils::quotedPath(file) << " was set aside as "
                     << utils::quotedPath(aside) << " without being run.";
        return aside;
    } catch (const std::exception& e) {
        LOG(error) << "[app] The journal " << utils::quotedPath(file) << " could not be set aside: " << e.what();
        return std::nullopt;
    }
}

// A journal of transaction `id` found after a newer change of its plug-ins was made: run, its undo
// would put back what that change replaced. Its journals are set aside instead (the core
// program's, at `coreJournal` when it was found, the direct deployment's and the service's), its
// row undo is dropped, and each plug-in is checked by hash against its row as it is now: exactly
// that, nothing is said; else it is marked damaged. The record is kept.
std::vector<std::string> coreAppSetSupersededAside(zep::DeploymentActor& deployment, zep::StoreRowActor& rows,
                                                   const std::filesystem::path& database, std::uint64_t id,
                                                   const std::vector<zep::PackageStore::SupersededChange>& changes,
                                                   const std::optional<std::filesystem::path>& coreJournal) {
    LOG(warning) << "[app] Transaction " << id << " was settled while its journal was out of sight, and a newer "
                 << "change may have been made since: its journals are set aside, not run.";
    const bool coreAside = coreJournal && coreAppSetCoreJournalAside(*coreJournal);
    const bool directAside = deployment.setDirectJournalAside(id).has_value();
    const bool serviceAside = deployment.setServiceJournalAside(id);
    const bool deploymentLeft = deployment.journaled(id);
    if (deploymentLeft)
        LOG(warning) << "[app] The deployment journal of transaction " << id
                     << " could not be set aside; it is not run, and it is tried again at the next start.";
    rows.setUndecided(id, false);
    rows.commit(id);
    std::vector<std::string> told;
    const std::map<std::int64_t, zep::InstalledPackageInstance> current = zep::PackageStore::rowsInFile(database);
    const std::vector<zep::ChangeIntent> open = rows.intents();
    for (const zep::PackageStore::SupersededChange& change : changes) {
        // Stopped before its intent was settled: the intent, not the row, says what the folder may hold.
        const auto intent = std::find_if(open.begin(), open.end(), [&](const zep::ChangeIntent& i) {
            return i.transaction_id == id && i.instance_id == change.instance_id;
        });
        if (intent != open.end()) {
            if (const auto mark = zep::settleInterruptedChange(coreAppSettleTarget(rows), *intent,
                                                               zep::ChangeVerdict::unknown, kCoreAppNeitherSide))
                told.push_back(coreAppDamagedPluginText(*mark));
            continue;
        }
        const auto row = current.find(change.instance_id);
        if (row == current.end()) {
            LOG(info) << "[app] Instance " << change.instance_id << " of transaction " << id
                      << " is no longer installed; nothing of it is checked.";
            continue;
        }
        zep::ChangeIntent check;
        check.transaction_id = id;
        check.instance_id = change.instance_id;
        check.package_id = row->second.package_id;
        check.display_name = zep::displayNameOf(row->second);
        check.folders = zep::instanceFolders({&row->second});
        check.before = row->second;
        check.after = row->second;
        if (const auto mark = zep::settleInterruptedChange(
                coreAppSettleTarget(rows), check, zep::ChangeVerdict::unknown,
                "An older change of it (transaction " + std::to_string(id) +
                    ") was found unfinished after a newer one; it was not run, and its files are not those of "
                    "revision " +
                    row->second.package_revision_id + " as recorded."))
            told.push_back(coreAppDamagedPluginText(*mark));
    }
    if (!coreAside && !directAside && !serviceAside && !deploymentLeft)
        LOG(info) << "[app] No journal of transaction " << id << " was found to set aside.";
    // The record stays: another journal of it (the deployment's, or one not moved now) may show at
    // a later start, and its id must stay taken until then; a row and one skipped id are cheap.
    return told;
}

}  // namespace

void BmCoreApp::rollbackTransactionsWithoutJournal(std::vector<transactional::SetAsideJournal> setAside,
                                                   std::set<std::uint64_t> earlierIntents) {
    const transactional::ActorLoaderList loaders = actorLoaders();
    const auto deployment =
        std::dynamic_pointer_cast<zep::DeploymentActor>(coreAppLoadActor(loaders, zep::deploymentActorName));
    const auto rows = std::dynamic_pointer_cast<zep::StoreRowActor>(coreAppLoadActor(loaders, zep::storeRowActorName));
    if (!deployment || !rows) return;
    const std::filesystem::path databasePath = mConfig.getPath("zep.root_dir") / "zep.sqlite";
    const std::vector<zep::ChangeIntent> intents = coreAppReadIntents(databasePath);
    std::set<std::uint64_t> ids;
    for (const std::uint64_t id : deployment->journaledTransactions()) ids.insert(id);
    for (const auto& damaged : setAside) ids.insert(damaged.id);
    // Rows whose transaction left no journal at all (their finishing failed in an earlier run).
    try {
        for (const std::uint64_t id : zep::PackageStore::transactionsWithPendingRowsInFile(databasePath))
            ids.insert(id);
    } catch (const std::exception& e) {
        LOG(error) << "[app] The unfinished row changes cannot be read: " << e.what();
    }

    const std::filesystem::path folder = mCoordinator.folder();
    const auto coordinatorHas = [&folder](std::uint64_t id) {
        std::error_code ec;
        return std::filesystem::symlink_status(folder / std::to_string(id), ec).type() !=
               std::filesystem::file_type::not_found;
    };
    for (const std::uint64_t id : ids) {
        // A journal of the coordinator (an earlier one's rollback failed, or a transaction of this
        // run) finishes it.
        if (coordinatorHas(id)) continue;
        if (const auto superseded = coreAppSupersededOf(databasePath, id); !superseded.empty()) {
            try {
                for (const std::string& text :
                     coreAppSetSupersededAside(*deployment, *rows, databasePath, id, superseded, std::nullopt))
                    reportRecoveryProblem(text);
            } catch (const std::exception& e) {
                LOG(error) << "[app] Transaction " << id << ", superseded, could not be set aside: " << e.what();
            }
            continue;
        }
        const auto damaged = std::find_if(setAside.begin(), setAside.end(),
                                          [id](const transactional::SetAsideJournal& j) { return j.id == id; });
        const bool wasDamaged = damaged != setAside.end();
        const bool journaled = deployment->journaled(id);
        if (!wasDamaged && !journaled) {
            // A transaction of this run whose rows were read above may have ended since.
            std::vector<std::uint64_t> pending;
            try {
                pending = zep::PackageStore::transactionsWithPendingRowsInFile(databasePath);
            } catch (const std::exception& e) {
                LOG(error) << "[app] The unfinished row changes cannot be read: " << e.what();
            }
            if (std::find(pending.begin(), pending.end(), id) == pending.end()) continue;
        }
        const std::string subject = earlierIntents.count(id) != 0 ? coreAppChangeSubject(intents, id) : "";
        if (wasDamaged)
            LOG(error) << "[app] Transaction " << id << " cannot be finished from its journal, which was set aside as "
                       << utils::quotedPath(damaged->aside) << "; it is finished from what else recorded it.";
        else if (journaled)
            LOG(warning) << "[app] Transaction " << id
                         << " is known only to the journal of its deployment; it is finished from that.";
        try {
            if (!journaled) {
                // Nothing left recorded what the transaction changed on disk: its journal is damaged,
                // or an earlier start set it aside and could not record the outcome (a full disk).
                coreAppLeaveToCheck(*rows, id, subject,
                                    wasDamaged ? "The journal of transaction " + std::to_string(id) +
                                                     " cannot be read (" + damaged->reason + "); it was set aside as " +
                                                     utils::quotedPath(damaged->aside) + "."
                                               : "No journal of transaction " + std::to_string(id) +
                                                     " is left to tell how far its files were changed.");
                continue;
            }
            // Each part on its own: what fails stays pending for the next start, and each change of
            // this run waits for it.
            const CoreAppRecovery recovery = coreAppFinishDeployment(*deployment, *rows, id, subject);
            for (const std::string& text : recovery.told) reportRecoveryProblem(text);
            if (recovery.failure) {
                std::lock_guard lock(mCoordinatorMutex);
                mWaitingDeployments.insert(id);
            }
        } catch (const std::exception& e) {
            LOG(error) << "[app] Transaction " << id << " could not be finished: " << e.what();
            reportRecoveryProblem("A change of " + (subject.empty() ? std::string("plug-ins") : subject) +
                                  " was interrupted and could not be undone. " + e.what() +
                                  coreAppFullDiskSentence(mConfig, folder, id));
        }
    }

    // Every change an earlier run recorded and no journal is left to finish is settled by what
    // its folders hold: exactly as before or as after it, the row follows silently; anything
    // else marks the plug-in damaged.
    // As recorded now: a journal finished above settled its own, which its verdict decided.
    std::vector<zep::ChangeIntent> open;
    try {
        open = rows->intents();
    } catch (const std::exception& e) {
        LOG(error) << "[app] The recorded changes cannot be read: " << e.what();
    }
    for (const zep::ChangeIntent& intent : open) {
        const std::uint64_t id = intent.transaction_id;
        if (earlierIntents.count(id) == 0) continue;
        if (coordinatorHas(id) || deployment->journaled(id)) {
            LOG(warning) << "[app] The change of instance " << intent.instance_id << " in transaction " << id
                         << " waits for its journal, which is tried again at the next start.";
            continue;
        }
        const std::string subject =
            coreAppPluginText(intent.display_name.empty() ? intent.package_id : intent.display_name, intent.folders);
        try {
            // Its journal may only be out of sight: found later, it is set aside, not run over what
            // comes after.
            zep::PackageStore::recordSupersededChangeInFile(databasePath, id, intent.instance_id,
                                                            folder / std::to_string(id));
            // No journal is left to tell: the folders decide. A mark is told below with the others.
            zep::settleInterruptedChange(coreAppSettleTarget(*rows), intent, zep::ChangeVerdict::unknown,
                                         kCoreAppNeitherSide);
        } catch (const std::exception& e) {
            LOG(error) << "[app] The change of instance " << intent.instance_id
                       << " could not be settled: " << e.what();
            reportRecoveryProblem("A change of " + subject +
                                  " was interrupted and what its folder holds could not be recorded; it is tried "
                                  "again at the next start. " +
                                  e.what() + coreAppFullDiskSentence(mConfig, folder, id));
        }
    }

    try {
        for (const std::string& text : coreAppMendLostTables(*rows, databasePath)) reportRecoveryProblem(text);
    } catch (const std::exception& e) {
        LOG(error) << "[app] The plug-ins could not be checked after the loss of a table: " << e.what();
        reportRecoveryProblem(
            "The package database had lost a table of its own, and the plug-ins could not be "
            "checked against their records; this is tried again at the next start. " +
            std::string(e.what()));
    }

    // At every start until mended: a plug-in that no journal could make whole.
    try {
        for (const zep::DamagedPlugin& plugin : rows->damaged())
            reportRecoveryProblem(coreAppDamagedPluginText(plugin));
    } catch (const std::exception& e) {
        LOG(error) << "[app] The damaged plug-ins cannot be read: " << e.what();
    }
    LOG(info) << "[app] Transactions without a journal of their own are finished.";
}

void BmCoreApp::finishWaitingDeployments(const transactional::ActorLoaderList& loaders) {
    if (mWaitingDeployments.empty()) return;
    const auto deployment =
        std::dynamic_pointer_cast<zep::DeploymentActor>(coreAppLoadActor(loaders, zep::deploymentActorName));
    const auto rows = std::dynamic_pointer_cast<zep::StoreRowActor>(coreAppLoadActor(loaders, zep::storeRowActorName));
    if (!deployment || !rows) return;
    const std::filesystem::path database = mConfig.getPath("zep.root_dir") / "zep.sqlite";
    // Newest first, as at start.
    for (auto it = mWaitingDeployments.rbegin(); it != mWaitingDeployments.rend();) {
        const std::uint64_t id = *it;
        CoreAppRecovery recovery;
        try {
            if (const auto superseded = coreAppSupersededOf(database, id); !superseded.empty())
                recovery.told = coreAppSetSupersededAside(*deployment, *rows, database, id, superseded, std::nullopt);
            else if (deployment->journaled(id) || rows->undecided(id))
                recovery = coreAppFinishDeployment(*deployment, *rows, id,
                                                   coreAppChangeSubject(coreAppReadIntents(database), id));
        } catch (const std::exception&) {
            recovery.failure = std::current_exception();
        }
        if (recovery.failure)
            throw std::runtime_error(coreAppUnfinishedText(mConfig, mCoordinator.folder(), id, {recovery.failure}));
        for (const std::string& text : recovery.told) reportRecoveryProblem(text);
        // Where its journal could not tell (set aside meanwhile), the folders decide now, not over
        // the change about to start. One only out of sight is set aside once it shows again.
        if (!deployment->journaled(id))
            for (const zep::ChangeIntent& intent : rows->intents())
                if (intent.transaction_id == id)
                    zep::PackageStore::recordSupersededChangeInFile(database, id, intent.instance_id,
                                                                    mCoordinator.folder() / std::to_string(id));
        for (const std::string& text : coreAppSettleChange(*rows, id, zep::ChangeVerdict::unknown))
            reportRecoveryProblem(text);
        it = std::make_reverse_iterator(mWaitingDeployments.erase(std::next(it).base()));
    }
}

void BmCoreApp::reportRecoveryProblem(const std::string& text) {
    {
        // The start that marks a plug-in tells it, and so does the telling of every mark after it.
        std::lock_guard lock(mToldLock);
        if (!mTold.insert(text).second) return;
    }
    LOG(error) << "[app] " << text;
    postToMainThread([this, text] { reportError(text, false); });
}

std::vector<std::exception_ptr> BmCoreApp::finishFoundTransaction(transactional::Transaction transaction) {
    const std::uint64_t id = transaction.id();
    const std::filesystem::path database = mConfig.getPath("zep.root_dir") / "zep.sqlite";
    const transactional::Journal::RecordList& records = transaction.journal().records();
    const bool deploys = std::any_of(records.begin(), records.end(), [](const auto& record) {
        const auto* delegation = dynamic_cast<const transactional::Delegation*>(record.get());
        return delegation != nullptr && delegation->name == zep::deploymentActorName;
    });
    if (const auto superseded = coreAppSupersededOf(database, id, deploys); !superseded.empty()) {
        const std::filesystem::path file = transaction.journal().path();
        { const transactional::Journal closed = std::move(transaction.journal()); }
        const transactional::ActorLoaderList loaders = actorLoaders();
        const auto deployment =
            std::dynamic_pointer_cast<zep::DeploymentActor>(coreAppLoadActor(loaders, zep::deploymentActorName));
        const auto rows =
            std::dynamic_pointer_cast<zep::StoreRowActor>(coreAppLoadActor(loaders, zep::storeRowActorName));
        if (deployment && rows) {
            try {
                for (const std::string& text :
                     coreAppSetSupersededAside(*deployment, *rows, database, id, superseded, file))
                    reportRecoveryProblem(text);
            } catch (const std::exception& e) {
                LOG(error) << "[app] Transaction " << id << ", superseded, could not be set aside: " << e.what();
            }
        }
        return {};
    }
    LOG(info) << "[app] Rolling back transaction " << transaction.id() << " found uncommited on disk.";
    std::exception_ptr deploymentFailure;
    bool committedForward = false;  // its deployment's journal finished its begun commit
    const bool commitMarked = transaction.journal().commitMarked();
    if (!commitMarked) {
        // The deployment first, and the rows after it, so that they follow where its files went
        // (forward when its commit had begun; marked damaged when no journal can finish them).
        const transactional::ActorLoaderList loaders = actorLoaders();
        const auto deployment =
            std::dynamic_pointer_cast<zep::DeploymentActor>(coreAppLoadActor(loaders, zep::deploymentActorName));
        const auto rows =
            std::dynamic_pointer_cast<zep::StoreRowActor>(coreAppLoadActor(loaders, zep::storeRowActorName));
        if (deployment && rows && (deployment->journaled(transaction.id()) || rows->undecided(transaction.id()))) {
            try {
                const CoreAppRecovery recovery = coreAppFinishDeployment(
                    *deployment, *rows, transaction.id(),
                    coreAppChangeSubject(coreAppReadIntents(mConfig.getPath("zep.root_dir") / "zep.sqlite"),
                                         transaction.id()));
                // Not finished: the transaction's own rollback below meets the same failure and keeps its journal.
                if (recovery.finished)
                    for (const std::string& text : recovery.told) reportRecoveryProblem(text);
                deploymentFailure = recovery.failure;
            } catch (const std::exception& e) {
                LOG(error) << "[app] Transaction " << transaction.id() << " could not be finished: " << e.what();
            }
        }
    } else {
        // Its commit had begun: the deployment goes forward first. When no journal of it is left to
        // do so, the folders decide afterwards, and the transaction's own commit keeps the rows.
        const auto deployment =
            std::dynamic_pointer_cast<zep::DeploymentActor>(coreAppLoadActor(actorLoaders(), zep::deploymentActorName));
        if (deployment && deployment->journaled(transaction.id())) {
            try {
                deployment->commit(transaction.id());
                committedForward = true;
            } catch (const std::exception& e) {
                // Still journaled: the transaction's own commit below meets the same failure and keeps its journal.
                LOG(error) << "[app] The deployment of transaction " << transaction.id()
                           << " could not be finished: " << e.what();
            }
        }
    }
    // Its records are undone newest first through actors made anew, and its journal goes; what
    // keeps it from that (a full disk) keeps the journal and is handed back, not left to end the program.
    transactional::UnfinishedTransactions unfinished;
    { const transactional::Transaction finishing = std::move(transaction); }
    // The deployment's own failure says why; the rows then only refuse to go back without it.
    if (deploymentFailure && !unfinished.failures().empty()) return {deploymentFailure};
    if (commitMarked && unfinished.failures().empty()) {
        // Its journal took it forward: the intents follow, whatever the folders hold. With no
        // deployment journal left, its commit had begun all the same: never "before".
        const auto rows =
            std::dynamic_pointer_cast<zep::StoreRowActor>(coreAppLoadActor(actorLoaders(), zep::storeRowActorName));
        if (rows)
            for (const std::string& text : coreAppSettleChange(
                     *rows, id, committedForward ? zep::ChangeVerdict::committed : zep::ChangeVerdict::commitBegun))
                reportRecoveryProblem(text);
    }
    return unfinished.failures();
}

bool BmCoreApp::rollbackFoundTransaction(transactional::Transaction transaction) {
    const std::uint64_t id = transaction.id();
    const std::vector<std::exception_ptr> failures = finishFoundTransaction(std::move(transaction));
    if (failures.empty()) return true;
    // Kept: the next change waits for it and tries it again first, and so does the next start.
    reportRecoveryProblem(coreAppUnfinishedText(mConfig, mCoordinator.folder(), id, failures));
    return false;
}

}  // namespace bw::bm
