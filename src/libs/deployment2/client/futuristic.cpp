#include "deployment2/client/futuristic.h"

#include <exception>
#include <string>
#include <string_view>

#include "bmcore/logging/Log.h"
#include "common/UiFriendlyException.h"

namespace bw::bm::deployment2 {

namespace detail {

ServiceClient::ServiceClient(ProgressFunction progress) : progress_(std::move(progress)) {}

void ServiceClient::reportProgress(ReportKind kind, const DeployProgress& progress) {
    if (!progress_) throw std::bad_function_call();
    progress_(kind, DeployProgress(progress));
}

void ServiceClient::Complete(Status status, const std::string& text) {
    try {
        promise_.set_value(DeploymentCompletion{status, text});
    } catch (const std::exception& e) {
        LOG(warning) << "[deployment] Possible sync error in service callback: " << e.what();
    }
}

CompletionFuture callAsyncWith(IService& service, const ProgressFunction& progress, const StartCall& start,
                               Status* started) {
    auto client = std::make_shared<ServiceClient>(progress);
    CompletionFuture future = client->future();
    const Status status = start(service, client);
    if (started) *started = status;
    if (status != Status::OK) {
        boost::promise<DeploymentCompletion> refused;
        refused.set_value(DeploymentCompletion{status, immediateErrorText});
        return refused.get_future();
    }
    service.WatchClient(std::move(client));
    return future;
}

}  // namespace detail

namespace {

constexpr std::string_view silentTextStart = "The deployment service stopped answering: ";

}  // namespace

std::string serviceSilentText(long long seconds) {
    return std::string(silentTextStart) + "it sent nothing for " + std::to_string(seconds) +
           " s, so the operation was ended. Try again: the change is undone, or, if it was being committed, "
           "finished, when the service answers again or at the next start of Brindle Manager";
}

bool serviceWentSilent(const DeploymentCompletion& completion) {
    return completion.status == Status::ServiceUnavailable && completion.text.starts_with(silentTextStart);
}

void waitForCompletion(CompletionFuture future) {
    const DeploymentCompletion completion = future.get();
    if (completion.status == Status::OK) return;
    const std::string message = "Deployment error<" + toString(completion.status) + "> " + completion.text;
    throw utils::UiFriendlyException(message, message);
}

}  // namespace bw::bm::deployment2
