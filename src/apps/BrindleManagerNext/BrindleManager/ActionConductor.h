#pragma once
// Carries out the steps of one transaction of product-instance actions: downloads a product
// instance's package and installs it into host-application instances, or removes one, through the
// deployment service inside the caller's journal transaction, and turns the download's and the
// service's progress into ActionProgress reports numbered by phase across the whole transaction.
//
//     ActionConductor conductor(app, 3);  // an install (2 phases) and a removal (1)
//     conductor.installProductInstance(p1, progress, transaction);
//     conductor.removeProductInstance(p0, {}, progress, transaction);
//
// The steps run on one thread (the action scheduler's worker); the progress callback is also
// called from the download's thread and the service client's call-back threads.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "deployment2/Status.h"
#include "detector/TransactionRecords.h"

namespace bw::bm {

class BmCoreApp;
struct PackageTransferProgress;

namespace entities {
class HostAppInstanceSet;
}
namespace transactional {
class Transaction;
}

using ActionProgressCallback = std::function<void(const entities::ActionProgress&)>;

// A phase's place in the transaction, taken when the phase starts.
struct PhaseTracker {
    std::uint32_t index = 0;
    std::uint32_t count = 0;
};

class ActionConductor {
public:
    // One step of a conducted transaction; it reports failure by throwing.
    using Step = std::function<void(ActionConductor&, const ActionProgressCallback&, transactional::Transaction&)>;

    ActionConductor(BmCoreApp& application, std::uint32_t phaseCount);

    // Phases "Download" and "Install". Throws utils::UiFriendlyException without host instances
    // (before anything else), the delivery's exception when the download fails, "Host
    // application ... is not configured" after the download, and the service's errors
    // (checkDeploymentStatus). `progress` must not be empty.
    void installProductInstance(const entities::ProductInstanceComponents& components,
                                const ActionProgressCallback& progress, transactional::Transaction& transaction);
    // Phase "Remove". `extra` goes to the service unchanged ("verb", "mode").
    void removeProductInstance(const entities::ProductInstanceComponents& components,
                               const std::map<std::string, std::string>& extra, const ActionProgressCallback& progress,
                               transactional::Transaction& transaction);

    std::uint32_t phaseIndex() const noexcept { return phaseIndex_; }
    std::uint32_t phaseCount() const noexcept { return phaseCount_; }

private:
    PhaseTracker startPhase() noexcept { return PhaseTracker{phaseIndex_++, phaseCount_}; }

    BmCoreApp& application_;
    std::uint32_t phaseIndex_ = 0;  // the steps' thread only
    std::uint32_t phaseCount_;
};

// Returns for OK; throws utils::UiFriendlyException "Deployment error<Name> text" for the listed
// failures and "Unexpected deployment error status: N." for any other value (4 included).
void checkDeploymentStatus(const deployment2::DeploymentCompletion& completion);

// ("<id>_PluginPath", plug-ins folder) of the first configured instance with that id; throws
// utils::UiFriendlyException when there is none or it has no plug-ins folder.
std::pair<std::string, std::string> hostPluginsFolder(const entities::HostAppInstanceSet& configured,
                                                      const std::string& hostInstanceId);

// "Installing product instance <id> for host instance[s]: a, b" (or "Removing").
std::string conductorTraceLine(const char* verb, const entities::ProductInstanceComponents& components);

// The download's progress as a "Download" report: "<received/1024>kB / <total/1024>kB" and the
// rounded-down percentage (clamped to 0..100), or "- / -" and 0 while the total is unknown.
// Negative counts count as 0.
void onDownloadProgress(const PackageTransferProgress& transfer, const ActionProgressCallback& progress,
                        const entities::ProductInstanceComponents& components, PhaseTracker tracker);
// The service's report as one of `phaseName`: its text and the low 32 bits of its current value.
void onDeploymentProgress(deployment2::ReportKind kind, const deployment2::DeployProgress& report,
                          const ActionProgressCallback& progress, const entities::ProductInstanceComponents& components,
                          const std::string& phaseName, PhaseTracker tracker);

}  // namespace bw::bm
