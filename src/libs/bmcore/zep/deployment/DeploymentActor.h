#pragma once
// The journal's actor "zep_deployment": makes the bundle deployment of a transaction, in this
// process or through the deployment service, and commits or rolls it back with the transaction,
// also for deployments that an earlier run left unfinished.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "bmcore/config/Configuration.h"
#include "bmcore/transactional/Actor.h"
#include "bmcore/zep/deployment/BundleDeployment.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/store/Operation.h"
#include "deployment2/client/Service.h"

namespace bw::bm::zep {

inline constexpr const char* deploymentActorName = "zep_deployment";

// Used by one thread at a time (the transactions' thread); takes no locks.
class DeploymentActor : public transactional::Actor {
public:
    // `configuration` must outlive the actor. Service deployments get their service object from
    // `serviceFactory`; without one, from deployment2::makeService (the real service).
    DeploymentActor(const Configuration& configuration, std::filesystem::path logGroupFolder,
                    deployment2::ServiceFactory serviceFactory = {});

    // The deployment of the transaction: mode default (the configuration's choice), direct or
    // service. std::logic_error "Unknown deployment mode." for any other mode, "Transaction already
    // exists from ZEP deployment: <id>" when the transaction has one.
    std::shared_ptr<BundleDeployment> make(std::uint64_t transactionId, const Emitter& emitter, DeploymentMode mode);

    // std::logic_error "Transaction already started for ZEP deployment: <id>" when the transaction
    // has a deployment.
    void start(std::uint64_t transactionId) override;
    // Without a live deployment, finishes the journal an earlier run left (the direct one first,
    // else asks the service), or logs a warning when there is none.
    void commit(std::uint64_t transactionId) override;
    // As commit, the other way; a deployment whose commit had begun is finished forward.
    void rollback(std::uint64_t transactionId) override;
    // The same, true when the deployment went forward (its commit had begun): whoever keeps
    // records beside the files must then keep the transaction's changes, not undo them.
    bool rollbackOrFinish(std::uint64_t transactionId);
    // Whether a rollback of the transaction by this actor ended with its undo not known to be exact
    // (BundleDeployment::undoUncertain): whoever settles its records must let the folders decide.
    bool undoUncertain(std::uint64_t transactionId) const { return uncertainUndos_.count(transactionId) != 0; }
    // Whether a deployment journal of an earlier run (direct, or the service's marker) is left.
    bool journaled(std::uint64_t transactionId) const;

    // The transactions whose deployment journal (direct, or the service's marker) an earlier run
    // left, in no order: what this actor can still finish without the transaction's own journal.
    std::vector<std::uint64_t> journaledTransactions() const;

    // Sets the direct journal an earlier run left for the transaction aside unrun, under its lock,
    // as "<id>.superseded" (never deleted): a newer change was made since, and its undo would run
    // over that. Its new path; none when there is none or it cannot be moved (logged).
    std::optional<std::filesystem::path> setDirectJournalAside(std::uint64_t transactionId);
    // The same for the service's journal of the transaction, which only the service may move: it is
    // asked to set it aside unrun (in its own folder, touching none of the files it names) and removes
    // the marker here. True once it did; false without a marker, or when the service could not
    // (logged; the marker stays for a later try).
    bool setServiceJournalAside(std::uint64_t transactionId);

private:
    std::shared_ptr<BundleDeployment> construct(std::uint64_t transactionId, const Emitter& emitter,
                                                DeploymentMode mode) const;
    // The deployment that finishes a journal of an earlier run, recorded as live; null without one.
    std::shared_ptr<BundleDeployment> recover(std::uint64_t transactionId);
    // The deployment of this run, or the one a journal left by an earlier run describes; null if neither.
    std::shared_ptr<BundleDeployment> openOrRecover(std::uint64_t transactionId);

    std::map<std::uint64_t, std::shared_ptr<BundleDeployment>> deployments_;
    std::set<std::uint64_t> uncertainUndos_;
    const Configuration& configuration_;
    std::filesystem::path logGroupFolder_;
    deployment2::ServiceFactory serviceFactory_;
};

}  // namespace bw::bm::zep
