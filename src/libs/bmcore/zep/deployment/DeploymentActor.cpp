/*
 * Keeps a table from transaction identifier to live deployment and passes each commit or rollback
 * to the matching entry. When the table has no entry, the journal folders under "zep.root_dir"
 * decide: a file named by the identifier tells whether the direct or the service kind must be
 * built to finish the work. An entry enters the table through make() and leaves it once its
 * commit, rollback or setting aside has succeeded, so a call that throws leaves it in place. The
 * two set-aside methods retire a journal without running it. The accessor at the end gives a
 * Transaction its way to this actor.
 */
#include "bmcore/zep/deployment/DeploymentActor.h"

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "bmcore/logging/Log.h"
#include "bmcore/sqlite/SetAside.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/store/AsyncId.h"
#include "common/QuotedPath.h"
#include "common/UniqueFd.h"
#include "deployment2/client/win/deployment.h"

namespace bw::bm::zep {

namespace {

// The emitter of a deployment made only to finish a journal: nobody listens.
Emitter deploymentRecoveryEmitter() {
    auto source = std::make_shared<EventSource>(makeAsyncId(crc32("Rollback")), "Rollback");
    return Emitter(std::move(source), Listener{});
}

// Does not follow links, so a dangling link counts as present. An entry that cannot be examined,
// for instance for lack of permission, has a type other than not_found and counts as present too;
// only a path known to be absent gives false.
bool deploymentJournalPresent(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

// An empty factory falls back to deployment2::makeService, so construct() can pass serviceFactory_
// on without testing it.
DeploymentActor::DeploymentActor(const Configuration& configuration, std::filesystem::path logGroupFolder,
                                 deployment2::ServiceFactory serviceFactory)
        : configuration_(configuration),
          logGroupFolder_(std::move(logGroupFolder)),
          serviceFactory_(serviceFactory ? std::move(serviceFactory)
                                         : deployment2::ServiceFactory(deployment2::makeService)) {
    // Read here for the log line alone; construct() reads the flag again for each deployment made
    // in default mode.
    const bool direct = configuration_.getFlag("zep.use-direct-deployment", false);
    LOG(info) << "[zep.deploy] DeploymentActor created with " << (direct ? "direct" : "service") << " deployment: ";
}

// Builds a deployment without entering it in the table, which is left to make(). An explicit mode
// overrides the configured flag; in default mode a missing flag means the service. The log folder
// is put into a copy, so configuration_ stays as it was given.
std::shared_ptr<BundleDeployment> DeploymentActor::construct(std::uint64_t transactionId, const Emitter& emitter,
                                                             DeploymentMode mode) const {
    Configuration copy(configuration_);
    copy.putPath("log.group-folder", logGroupFolder_);
    bool direct = false;
    switch (mode) {
        case DeploymentMode::default_: direct = copy.getFlag("zep.use-direct-deployment", false); break;
        case DeploymentMode::direct:
            LOG(info) << "[zep.deploy] DeploymentActor direct deployment requested for transaction: " << transactionId;
            direct = true;
            break;
        case DeploymentMode::service:
            LOG(info) << "[zep.deploy] DeploymentActor service deployment requested for transaction: " << transactionId;
            direct = false;
            break;
        // make() has turned unknown values away already, so this is reached only if a mode is
        // added there and not here.
        default: throw std::logic_error("Unknown deployment mode.");
    }
    if (direct) return std::make_shared<DirectBundleDeployment>(copy, transactionId, emitter);
    return std::make_shared<ServiceBundleDeployment>(copy, transactionId, emitter, serviceFactory_);
}

std::shared_ptr<BundleDeployment> DeploymentActor::make(std::uint64_t transactionId, const Emitter& emitter,
                                                        DeploymentMode mode) {
    // Checked before anything is made: a second direct deployment would open the live one's journal.
    if (mode != DeploymentMode::default_ && mode != DeploymentMode::direct && mode != DeploymentMode::service) {
        throw std::logic_error("Unknown deployment mode.");
    }
    if (deployments_.count(transactionId) != 0) {
        throw std::logic_error("Transaction already exists from ZEP deployment: " + std::to_string(transactionId));
    }
    // Built before the table is touched: if the constructor throws, for example over a damaged
    // journal, no entry is left and the identifier can be used again.
    std::shared_ptr<BundleDeployment> deployment = construct(transactionId, emitter, mode);
    deployments_.emplace(transactionId, deployment);
    return deployment;
}

// Makes nothing and registers nothing; it checks that the identifier is free. The deployment
// itself comes from make().
void DeploymentActor::start(std::uint64_t transactionId) {
    if (deployments_.count(transactionId) != 0) {
        throw std::logic_error("Transaction already started for ZEP deployment: " + std::to_string(transactionId));
    }
}

// The mode follows the folder the journal lies in, not the present setting: one left by a direct
// run is finished directly even if the flag now selects the service. The direct folder is looked
// at first and wins if both hold the identifier. The result is registered through make(), which
// throws for a live identifier, so openOrRecover() searches the table before coming here.
std::shared_ptr<BundleDeployment> DeploymentActor::recover(std::uint64_t transactionId) {
    const std::filesystem::path root = configuration_.getPath("zep.root_dir");
    const std::string name = std::to_string(transactionId);
    if (deploymentJournalPresent(root / directTransactionsFolder / name)) {
        return make(transactionId, deploymentRecoveryEmitter(), DeploymentMode::direct);
    }
    // The service keeps the journal; the folder here only tells that there is one to ask for.
    if (deploymentJournalPresent(root / serviceTransactionsFolder / name)) {
        return make(transactionId, deploymentRecoveryEmitter(), DeploymentMode::service);
    }
    return nullptr;
}

std::shared_ptr<BundleDeployment> DeploymentActor::openOrRecover(std::uint64_t transactionId) {
    if (auto it = deployments_.find(transactionId); it != deployments_.end()) return it->second;
    return recover(transactionId);
}

// Direct identifiers come first, unsorted, and one present in both folders is listed twice. A
// missing folder sets the error code and adds nothing; an error midway ends that folder's scan and
// keeps what was found.
std::vector<std::uint64_t> DeploymentActor::journaledTransactions() const {
    const std::filesystem::path root = configuration_.getPath("zep.root_dir");
    std::vector<std::uint64_t> ids;
    for (const char* folder : {directTransactionsFolder, serviceTransactionsFolder}) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(root / folder, ec), end; !ec && it != end; it.increment(ec)) {
            // Journals and markers are named by the identifier in decimal; anything else is not one.
            const std::string name = it->path().filename().string();
            // The largest 64-bit value, 18446744073709551615, has 20 digits. A name such as
            // 99999999999999999999 passes this test, but stoull throws out_of_range and it is
            // skipped below. Names set aside, such as "42.superseded", fail on the dot.
            if (name.empty() || name.size() > 20 || name.find_first_not_of("0123456789") != std::string::npos) continue;
            try {
                ids.push_back(std::stoull(name));
            } catch (const std::exception&) {}
        }
    }
    return ids;
}

void DeploymentActor::commit(std::uint64_t transactionId) {
    LOG(trace) << "[zep.deploy] DeploymentActor::commit() " << transactionId;
    // A commit cut short by a crash is rolled forward at the next start: finish its journal.
    const std::shared_ptr<BundleDeployment> deployment = openOrRecover(transactionId);
    // With neither a live deployment nor a journal there is nothing to finish, so the caller gets
    // a warning in the log and no exception.
    if (!deployment) {
        LOG(warning) << "[zep.deploy] ZEP deployment commit attempted but unable to find journal, " << transactionId;
        return;
    }
    deployment->commit();
    // Reached only when the commit did not throw; after a failure the entry stays, and a later
    // commit or rollback finds the same deployment.
    deployments_.erase(transactionId);
}

void DeploymentActor::rollback(std::uint64_t transactionId) {
    if (rollbackOrFinish(transactionId))
        LOG(warning) << "[zep.deploy] The deployment of transaction " << transactionId
                     << " had begun its commit; it was finished instead of rolled back.";
}

// Returns true when the change was finished forward, so the caller must then treat the transaction
// as committed. A missing journal gives false, as a completed undo does.
bool DeploymentActor::rollbackOrFinish(std::uint64_t transactionId) {
    LOG(trace) << "[zep.deploy] DeploymentActor::rollback() " << transactionId;
    const std::shared_ptr<BundleDeployment> deployment = openOrRecover(transactionId);
    bool forward = false;
    if (deployment) {
        forward = deployment->rollback();
        // Noted here because the deployment that knows it is dropped from the table just below.
        if (deployment->undoUncertain()) uncertainUndos_.insert(transactionId);
    } else {
        LOG(warning) << "[zep.deploy] ZEP deployment rollback attempted but unable to find journal, " << transactionId;
    }
    deployments_.erase(transactionId);
    return forward;
}

// Looks at the disk and not at the table, so a live deployment whose journal does not exist yet
// gives false.
bool DeploymentActor::journaled(std::uint64_t transactionId) const {
    const std::filesystem::path root = configuration_.getPath("zep.root_dir");
    const std::string name = std::to_string(transactionId);
    return deploymentJournalPresent(root / directTransactionsFolder / name) ||
           deploymentJournalPresent(root / serviceTransactionsFolder / name);
}

// Returns the journal's new path. An empty result means either that there was no journal or that
// moving it failed; the failure is logged as an error, not thrown.
std::optional<std::filesystem::path> DeploymentActor::setDirectJournalAside(std::uint64_t transactionId) {
    const std::filesystem::path journal =
        configuration_.getPath("zep.root_dir") / directTransactionsFolder / std::to_string(transactionId);
    if (!deploymentJournalPresent(journal)) return std::nullopt;
    try {
        // Only under its lock: another run may be finishing it right now.
        std::error_code ec;
        // The lock is held until the try block is left, so it covers the move as well. A link or a
        // folder under the journal's name is moved without a lock.
        const utils::UniqueFd lock = std::filesystem::is_regular_file(std::filesystem::symlink_status(journal, ec))
                                         ? transactional::lockPendingJournal(journal)
                                         : utils::UniqueFd();
        // The callback offers names by number: for transaction 42, first "42.superseded", then
        // "42.superseded.1". None equals the bare identifier, so recover() and
        // journaledTransactions() no longer find the journal.
        const std::filesystem::path aside = sqlite::setDatabaseAside(journal, [&journal](int n) {
            std::filesystem::path name = journal;
            name += n == 0 ? std::string(".superseded") : ".superseded." + std::to_string(n);
            return name;
        });
        deployments_.erase(transactionId);
        LOG(warning) << "[zep.deploy] The deployment journal of transaction " << transactionId << " was set aside as "
                     << utils::quotedPath(aside) << " without being run.";
        return aside;
    } catch (const std::exception& e) {
        LOG(error) << "[zep.deploy] The deployment journal " << utils::quotedPath(journal)
                   << " could not be set aside: " << e.what();
        return std::nullopt;
    }
}

// Returns true only when a marker was there and is gone afterwards. False covers no marker, a
// failed request and a marker still in place.
bool DeploymentActor::setServiceJournalAside(std::uint64_t transactionId) {
    const std::filesystem::path marker =
        configuration_.getPath("zep.root_dir") / serviceTransactionsFolder / std::to_string(transactionId);
    if (!deploymentJournalPresent(marker)) return false;
    try {
        Configuration copy(configuration_);
        copy.putPath("log.group-folder", logGroupFolder_);
        // A temporary deployment is used instead of make(), which would throw if the identifier
        // were still in the table.
        ServiceBundleDeployment(copy, transactionId, deploymentRecoveryEmitter(), serviceFactory_).setAside();
        deployments_.erase(transactionId);
        LOG(warning) << "[zep.deploy] The deployment service set its journal of transaction " << transactionId
                     << " aside without running it.";
        // The service removes the marker itself, so its absence is checked here as confirmation.
        return !deploymentJournalPresent(marker);
    } catch (const std::exception& e) {
        // Not an error: the journal is never run meanwhile, and a service that cannot be reached now
        // (or for long) would have it logged as one at every start.
        LOG(warning) << "[zep.deploy] The deployment service could not set its journal of transaction " << transactionId
                     << " aside; it is asked again at the next start: " << e.what();
        return false;
    }
}

}  // namespace bw::bm::zep

namespace bw::bm::transactional {

// Defined here so that the journal library needs nothing of the package code.
std::shared_ptr<zep::DeploymentActor> Transaction::getDeploymentActor() {
    // An actor of another type under this name is reported by the exception below, so callers
    // never receive a null pointer.
    std::shared_ptr<zep::DeploymentActor> actor = delegateAs<zep::DeploymentActor>(zep::deploymentActorName);
    if (!actor) {
        throw std::logic_error(std::string("The actor \"") + zep::deploymentActorName +
                               "\" is not a package deployment actor.");
    }
    return actor;
}

}  // namespace bw::bm::transactional
