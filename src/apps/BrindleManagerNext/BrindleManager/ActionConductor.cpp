/*
 * Carries out one install or removal step by calling the deployment service and blocking until it
 * answers, while progress goes to the caller's callback. An install first fetches the package,
 * then collects a plug-ins folder for each host instance and hands both to the service; a removal
 * goes straight to the service. Both take the service from the caller's transaction and draw phase
 * numbers from the conductor's one counter, so the order of calls decides the numbers in the
 * reports. Failures leave as exceptions, and the service's status becomes one in
 * checkDeploymentStatus.
 */
#include "BrindleManagerNext/BrindleManager/ActionConductor.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include <boost/thread/future.hpp>

#include "bmcore/app/BmCoreApp.h"
#include "bmcore/app/PackageDelivery.h"
#include "bmcore/logging/Log.h"
#include "bmcore/transactional/Transaction.h"
#include "common/UiFriendlyException.h"
#include "deployment2/client/Service.h"
#include "deployment2/client/futuristic.h"
#include "detector/HostAppInstance.h"

namespace bw::bm {

namespace {

// Throws rather than returning null, so both steps can dereference the result at once.
std::shared_ptr<deployment2::IService> serviceOf(transactional::Transaction& transaction) {
    auto service = transaction.delegateAs<deployment2::IService>(deployment2::serviceActorName);
    if (!service) throw std::logic_error("The transaction's deployment actor is not the deployment service.");
    return service;
}

// Runs `progress` on whichever thread calls it; an empty std::function would throw
// std::bad_function_call here.
void report(const ActionProgressCallback& progress, const entities::ProductInstanceComponents& components,
            const std::string& phaseName, PhaseTracker tracker, std::string text, std::uint32_t percentage) {
    progress(
        entities::ActionProgress{components, phaseName, tracker.index, tracker.count, std::move(text), percentage});
}

// The service's completion; blocks until the service or its crash watch completes the call.
void awaitCompletion(deployment2::CompletionFuture future) { checkDeploymentStatus(future.get()); }

}  // namespace

// `phaseCount` is taken on trust and only copied into the reports. The caller counts two phases
// for an install and one for a removal: with 3, an install takes indexes 0 and 1 and a following
// removal takes 2.
ActionConductor::ActionConductor(BmCoreApp& application, std::uint32_t phaseCount)
        : application_(application), phaseCount_(phaseCount) {}

void ActionConductor::installProductInstance(const entities::ProductInstanceComponents& components,
                                             const ActionProgressCallback& progress,
                                             transactional::Transaction& transaction) {
    // The download below uses front(), which is undefined on an empty list.
    if (components.mHostInstanceIds.empty())
        throw utils::UiFriendlyException("Host instances cannot be empty when installing a product instance.");
    LOG(trace) << "[TRAY] " << conductorTraceLine("Installing", components);

    const PhaseTracker download = startPhase();
    // Held for the whole download: a logout may swap the application's delivery meanwhile.
    const auto delivery = application_.packageDelivery();
    if (!delivery) throw std::logic_error("The application has no package delivery.");
    // Only the first host instance is named to the delivery, though the package is then installed
    // into all of them. The callback holds `progress` by reference, so it must not be called after
    // this method has returned.
    const Package package = delivery->getPackage(
        components.mProductInstanceId, components.mHostInstanceIds.front(),
        [&progress, components, download](const PackageTransferProgress& transfer) {
            onDownloadProgress(transfer, progress, components, download);
        },
        transaction);

    // Only configured folders, which the host settings accepted, become install variables.
    const auto configured = application_.configuredHostAppInstances();
    if (!configured) throw std::logic_error("The application has no configured host applications.");
    // Keyed by "<id>_PluginPath", so an id listed twice still gives one entry. A host without a
    // folder throws here, before the service has been asked to change anything.
    std::map<std::string, std::string> variables;
    for (const auto& hostInstanceId : components.mHostInstanceIds)
        variables.insert(hostPluginsFolder(*configured, hostInstanceId));

    const auto service = serviceOf(transaction);
    // Taken after the folder and service lookups, so a failure in those uses up no "Install"
    // index.
    const PhaseTracker install = startPhase();
    // The reporter holds its own copies: the service's client may outlive this call.
    awaitCompletion(deployment2::callAsync(
        *service, &deployment2::IService::InstallPackage, package.path.string(), package.signature,
        components.mHostInstanceIds, variables, deployment2::StringMap{},
        deployment2::ProgressFunction(
            [progress, components, install](deployment2::ReportKind kind, const deployment2::DeployProgress& report) {
                onDeploymentProgress(kind, report, progress, components, "Install", install);
            })));
}

void ActionConductor::removeProductInstance(const entities::ProductInstanceComponents& components,
                                            const std::map<std::string, std::string>& extra,
                                            const ActionProgressCallback& progress,
                                            transactional::Transaction& transaction) {
    LOG(trace) << "[TRAY] " << conductorTraceLine("Removing", components);
    const auto service = serviceOf(transaction);
    const PhaseTracker removal = startPhase();
    // Unlike an install, a removal does not check for an empty host list; the list reaches the
    // service as it is.
    awaitCompletion(deployment2::callAsync(
        *service, &deployment2::IService::UninstallPackage, components.mProductInstanceId, components.mHostInstanceIds,
        extra,
        deployment2::ProgressFunction(
            [progress, components, removal](deployment2::ReportKind kind, const deployment2::DeployProgress& report) {
                onDeploymentProgress(kind, report, progress, components, "Remove", removal);
            })));
}

void checkDeploymentStatus(const deployment2::DeploymentCompletion& completion) {
    using deployment2::Status;
    // There is no default case: a status outside the enumerators named here leaves the switch and
    // is reported by its number below.
    switch (completion.status) {
        case Status::OK: return;
        case Status::ServiceUnavailable:
        case Status::ServiceTimeout:
        case Status::InvalidHostInstanceList:
        case Status::ServiceBusy:
        case Status::RolledBackAlready:  // an answer to a package rollback only, never to these calls
        case Status::RolledBackInPart:
        case Status::Error:
            throw utils::UiFriendlyException("Deployment error<" + deployment2::toString(completion.status) + "> " +
                                             completion.text);
    }
    throw utils::UiFriendlyException(
        "Unexpected deployment error status: " + std::to_string(static_cast<std::uint32_t>(completion.status)) + ".");
}

std::pair<std::string, std::string> hostPluginsFolder(const entities::HostAppInstanceSet& configured,
                                                      const std::string& hostInstanceId) {
    const auto& instances = configured.instances();
    // Null entries in the set are skipped, and the first match wins.
    const auto found = std::find_if(instances.begin(), instances.end(), [&](const auto& instance) {
        return instance && instance->instanceId() == hostInstanceId;
    });
    if (found == instances.end())
        throw utils::UiFriendlyException("Host application with identifier " + hostInstanceId + " is not configured");
    const auto& folder = (*found)->pluginPath();
    if (!folder)
        throw utils::UiFriendlyException("Host application " + (*found)->instanceName() +
                                         " is not configured (no Plugins path)");
    return {hostInstanceId + "_PluginPath", *folder};
}

std::string conductorTraceLine(const char* verb, const entities::ProductInstanceComponents& components) {
    std::string line = std::string(verb) + " product instance " + components.mProductInstanceId + " for host instance";
    // An empty list keeps the singular and leaves nothing after the colon.
    if (components.mHostInstanceIds.size() >= 2) line += "s";
    line += ": ";
    for (std::size_t n = 0; n < components.mHostInstanceIds.size(); ++n) {
        if (n > 0) line += ", ";
        line += components.mHostInstanceIds[n];
    }
    return line;
}

void onDownloadProgress(const PackageTransferProgress& transfer, const ActionProgressCallback& progress,
                        const entities::ProductInstanceComponents& components, PhaseTracker tracker) {
    // Negative counts are raised to 0 before the cast, since -1 would otherwise become the largest
    // unsigned value.
    const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(transfer.total, 0));
    const auto received = static_cast<std::uint64_t>(std::max<std::int64_t>(transfer.received, 0));
    // Also keeps the division below from dividing by zero.
    if (total == 0) {
        report(progress, components, "Download", tracker, "- / -", 0);
        return;
    }
    // Whole kilobytes for the text only; the percentage uses the bytes. 1536 of 4096 reads "1kB /
    // 4kB" and gives 37 (37.5 rounded down).
    const std::string text = std::to_string(received / 1024) + "kB / " + std::to_string(total / 1024) + "kB";
    // In double and clamped first: a transfer reporting more than its total must not overflow.
    const double share = std::floor(static_cast<double>(received) / static_cast<double>(total) * 100.0);
    // 5000 of 4096 gives 122 and is reported as 100.
    const auto percentage = static_cast<std::uint32_t>(std::clamp(share, 0.0, 100.0));
    report(progress, components, "Download", tracker, text, percentage);
}

// The report kind is ignored: each kind is passed on in the same way.
void onDeploymentProgress(deployment2::ReportKind, const deployment2::DeployProgress& deployProgress,
                          const ActionProgressCallback& progress, const entities::ProductInstanceComponents& components,
                          const std::string& phaseName, PhaseTracker tracker) {
    // Not clamped to 100 as the download's share is. The mask keeps the low 32 bits, so 4294967301
    // would be passed on as 5.
    report(progress, components, phaseName, tracker, deployProgress.text,
           static_cast<std::uint32_t>(deployProgress.current & 0xffffffffu));
}

}  // namespace bw::bm
