#pragma once
// The file work of one journal transaction, done in this process (DirectBundleDeployment, journal
// in "direct_transactions") or by the deployment service (ServiceBundleDeployment, journal in
// "service_transactions" on the service's side). Made and kept by the DeploymentActor.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bmcore/config/Configuration.h"
#include "bmcore/zep/deploy/BundleDeploymentImpl.h"
#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/model/InstallationEnvironment.h"
#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/store/Operation.h"
#include "deployment2/Status.h"
#include "deployment2/client/Service.h"

namespace bw::bm::zep {

inline constexpr const char* directTransactionsFolder = "direct_transactions";
inline constexpr const char* serviceTransactionsFolder = "service_transactions";

class BundleDeployment {
public:
    BundleDeployment(const Configuration& configuration, std::uint64_t transactionId, Emitter emitter);
    virtual ~BundleDeployment();
    BundleDeployment(const BundleDeployment&) = delete;
    BundleDeployment& operator=(const BundleDeployment&) = delete;

    virtual std::pair<Manifest, std::filesystem::path> createArchive(const InstallationEnvironment& environment,
                                                                     const ManifestSourceEntries& files) = 0;
    virtual Manifest createManifest(const InstallationEnvironment& environment, const ManifestSourceEntries& files) = 0;
    virtual std::vector<std::filesystem::path> execute(DeploymentPlan plan) = 0;
    // True when the deployment's commit had begun, so that it was finished forward instead.
    virtual bool rollback() = 0;
    virtual void commit() = 0;
    // After a rollback that ended without error: true when nothing was left to undo but the undo
    // before it is not known to have been exact (the service's own rollback met a damaged journal),
    // or when an earlier walk of the journal stopped at a link (either way it ended), so that only
    // what the folders hold can tell which side the change left.
    bool undoUncertain() const noexcept { return undoUncertain_; }

    std::uint64_t transactionId() const noexcept { return transactionId_; }
    const Configuration& configuration() const noexcept { return configuration_; }
    const Emitter& emitter() const noexcept { return emitter_; }

protected:
    Configuration configuration_;
    std::uint64_t transactionId_;
    Emitter emitter_;
    bool undoUncertain_ = false;
};

class DirectBundleDeployment : public BundleDeployment {
public:
    // Opens the transaction's journal in "direct_transactions" when an earlier run left it there,
    // else creates it. One left there that is damaged (an empty file too) is set aside (".damaged",
    // never deleted) and the error names the folder that may be incomplete; one that cannot be
    // opened now for another reason is kept, and the error says so. An emitter
    // without a listener drops what the deployment reports.
    DirectBundleDeployment(const Configuration& configuration, std::uint64_t transactionId, Emitter emitter);

    std::pair<Manifest, std::filesystem::path> createArchive(const InstallationEnvironment& environment,
                                                             const ManifestSourceEntries& files) override;
    Manifest createManifest(const InstallationEnvironment& environment, const ManifestSourceEntries& files) override;
    std::vector<std::filesystem::path> execute(DeploymentPlan plan) override;
    bool rollback() override;
    void commit() override;

private:
    BundleDeploymentImpl& implementation();

    // Dropped once committed or rolled back, so that the journal file goes with its transaction
    // even while the caller still holds this deployment.
    std::optional<BundleDeploymentImpl> implementation_;
    bool committed_ = false;
};

// The receiver of one service call: the completion becomes the value of a future, and progress
// goes to the reporter.
class ZEPServiceClient : public deployment2::IClient {
public:
    using Reporter = std::function<void(deployment2::ReportKind, const deployment2::DeployProgress&)>;

    explicit ZEPServiceClient(Reporter reporter);

    void reportProgress(deployment2::ReportKind kind, const deployment2::DeployProgress& progress) override;
    // A second completion is logged and ignored; the first stands.
    void Complete(deployment2::Status status, const std::string& text) override;

    // Taken once, by the caller that waits.
    std::future<deployment2::DeploymentCompletion> future() { return promise_.get_future(); }

private:
    std::promise<deployment2::DeploymentCompletion> promise_;
    Reporter reporter_;
};

class ServiceBundleDeployment : public BundleDeployment {
public:
    // Makes "service_transactions" and gives it the owner's read, write and search bits; the
    // service is not contacted. Each operation gets its service object from `serviceFactory`.
    ServiceBundleDeployment(const Configuration& configuration, std::uint64_t transactionId, Emitter emitter,
                            deployment2::ServiceFactory serviceFactory);

    std::pair<Manifest, std::filesystem::path> createArchive(const InstallationEnvironment& environment,
                                                             const ManifestSourceEntries& files) override;
    Manifest createManifest(const InstallationEnvironment& environment, const ManifestSourceEntries& files) override;
    std::vector<std::filesystem::path> execute(DeploymentPlan plan) override;
    bool rollback() override;
    void commit() override;
    // Asks the service to set its journal of the transaction aside unrun (a newer change was made
    // since), touching none of its files; the service removes the marker. Without a marker it does
    // not ask. Its refusal or failure throws, as the other calls' do.
    void setAside();

private:
    using Call = std::function<deployment2::Status(deployment2::IService&, std::shared_ptr<deployment2::IClient>)>;

    // A service object and a client for one call. The client turns each report of kind 1 into an
    // event of the emitter; other kinds, and every report of a deployment without a listener, are
    // dropped.
    std::pair<std::shared_ptr<deployment2::IService>, std::shared_ptr<ZEPServiceClient>> connect();
    // One call: refused → "Unable to connect to deployment service." (a busy service says so too);
    // completed with an error → "Error communicating with deployment service. " + text. Returns
    // the completion text. A rollback the service had done on its own already is done. A commit or
    // rollback whose service died under it, or could not be reached, is asked of a new service once.
    std::string call(const char* operation, const Call& start);
    // One attempt of a call on a service of its own: its completion, whatever the status.
    deployment2::DeploymentCompletion callOnce(const char* operation, const Call& start);
    static bool serviceEndedDuring(const deployment2::DeploymentCompletion& result);
    // Whether the service made the transaction's journal. Without one (no creating call got that
    // far) commit and rollback have nothing to finish and do not ask the service, which could only
    // fail to open it.
    bool journalPresent() const;

    deployment2::ServiceFactory serviceFactory_;
    // A call of this deployment ended by the service's silence: the service may still hold the
    // transaction (and its socket), so its commit or rollback is left to when it answers again or to
    // the next start, where the journal settles it.
    bool serviceSilent_ = false;
};

}  // namespace bw::bm::zep
