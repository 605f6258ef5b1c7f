#pragma once
// The deployment service as the core program sees it: one object per connection, whose methods
// start the service's operations and return its immediate status; the outcome of an accepted
// call arrives later through the caller's IClient. It is also the journal's actor
// "deployment_module": a transaction starts, commits and rolls back the service's transaction of
// the same identifier.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bmcore/transactional/Actor.h"
#include "bmcore/zep/model/PatternDstSrcEntry.h"
#include "bmcore/zep/model/PatternValue.h"
#include "common/Mutex.h"
#include "deployment2/Status.h"

namespace bw::bm {
class Configuration;
}

namespace bw::bm::zep {
struct InstallationEnvironment;
class DeploymentPlan;
}  // namespace bw::bm::zep

namespace bw::bm::deployment2 {

// Destination pattern to the source file of a new package.
using ZepFileMap = std::map<zep::PatternSingular, zep::PatternDstSrcEntry, zep::PatternLess>;
using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

// The name the journal's loaders use for the service's actor.
inline constexpr const char* serviceActorName = "deployment_module";

class IService : public transactional::Actor {
public:
    ~IService() override = default;

    // Diagnostic: the service's answer; std::runtime_error "Service call failed" when the call fails.
    virtual int ImmediateCall(int a) = 0;
    // Each of the asynchronous calls below returns at once: OK when the call's task started (its
    // outcome then reaches the client's Complete), ServiceBusy when another task runs, and
    // ServiceUnavailable when the call failed (Error for AsyncCall).
    virtual Status AsyncCall(int a, std::shared_ptr<IClient> client) = 0;
    // OK, or Error when the call failed.
    virtual Status MandatorySetup() = 0;
    virtual Status InstallPackage(const std::string& packagePath, const std::string& signatureText,
                                  const StringList& hostAppInstances, const StringMap& variables,
                                  const StringMap& extra, std::shared_ptr<IClient> client) = 0;
    virtual Status UninstallPackage(const std::string& productInstanceId, const StringList& hostAppInstances,
                                    const StringMap& extra, std::shared_ptr<IClient> client) = 0;
    // Create completes with {"manifest": ...} and, for an archive, "path"; execute with {"paths":
    // [...]}; commit and rollback with an empty text.
    virtual Status ZEPCreate(std::uint64_t transactionId, const zep::InstallationEnvironment& environment,
                             const ZepFileMap& files, bool createArchive, std::shared_ptr<IClient> client) = 0;
    virtual Status ZEPExecute(std::uint64_t transactionId, zep::DeploymentPlan&& plan,
                              std::shared_ptr<IClient> client) = 0;
    virtual Status ZEPRollback(std::uint64_t transactionId, std::shared_ptr<IClient> client) = 0;
    virtual Status ZEPCommit(std::uint64_t transactionId, std::shared_ptr<IClient> client) = 0;
    // Sets the caller's journal of the transaction aside unrun, touching none of its files: its
    // client made a newer change of them since. Completes with an empty text; the service refuses a
    // transaction it keeps no journal or marker of for this user. This default has no service to
    // ask: ServiceUnavailable, and no completion.
    virtual Status ZEPSetAside(std::uint64_t transactionId, std::shared_ptr<IClient> client) {
        (void)transactionId;
        (void)client;
        return Status::ServiceUnavailable;
    }
    virtual Status TransactionStartAsync(std::uint64_t transactionId, std::shared_ptr<IClient> client) = 0;
    virtual Status TransactionCommitAsync(std::uint64_t transactionId, std::shared_ptr<IClient> client) = 0;
    virtual Status TransactionRollbackAsync(std::uint64_t transactionId, std::shared_ptr<IClient> client) = 0;
    // Asks the service to leave at once when its last client has gone.
    virtual void SetExpediteExitMode() = 0;

    // Hands a client whose call was accepted to the crash watch: when the service process is found
    // gone while the client waits, the watch completes it with ServiceUnavailable and
    // serviceCrashedText ("The service process has crashed. Try again: ..."). This default drops
    // the client.
    virtual void WatchClient(std::shared_ptr<IClient> client) { (void)client; }
};

// The actor's part: start, commit and rollback run the service's transaction methods and wait for
// their completion; a failure throws utils::UiFriendlyException "Deployment error<Status> text".
class ServiceBase : public IService {
public:
    void start(std::uint64_t transactionId) override;
    void commit(std::uint64_t transactionId) override;
    void rollback(std::uint64_t transactionId) override;

protected:
    // The service to finish a transaction with when this one's process has gone (null: this one).
    virtual std::shared_ptr<IService> replacementForEndedService() { return nullptr; }

private:
    using TransactionMethod = Status (IService::*)(std::uint64_t, std::shared_ptr<IClient>);
    void runTransactionStep(TransactionMethod method, std::uint64_t transactionId, bool mayReplace);

    // --- Starts refused while another task held the service ---
    // The journal records the delegation before the start, so such a transaction is rolled back
    // too: the service started nothing for it, and asking it (still busy) would fail the rollback.
    bw::Mutex refusedStartsMutex_;
    std::set<std::uint64_t> refusedStarts_ BM_GUARDED_BY(refusedStartsMutex_);
};

// Makes a connected, configured service object; throws when the service cannot be reached or
// configured. deployment2::makeService (deployment2/client/win/deployment.h) is the real one.
using ServiceFactory = std::function<std::shared_ptr<IService>(const Configuration& configuration)>;

}  // namespace bw::bm::deployment2
