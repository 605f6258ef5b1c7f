#include "deployment2/client/Service.h"

#include <utility>

#include "bmcore/logging/Log.h"
#include "deployment2/client/futuristic.h"

namespace bw::bm::deployment2 {

namespace {

void ignoreTransactionProgress(ReportKind, const DeployProgress&) {}

}  // namespace

void ServiceBase::start(std::uint64_t transactionId) {
    CompletionFuture future =
        callAsync(*this, &IService::TransactionStartAsync, transactionId, ProgressFunction(ignoreTransactionProgress));
    if (future.is_ready()) {
        DeploymentCompletion refused = future.get();
        if (refused.status == Status::ServiceBusy && refused.text == immediateErrorText) {
            bw::MutexLock lock(refusedStartsMutex_);
            refusedStarts_.insert(transactionId);
        }
        future = boost::make_ready_future(std::move(refused));
    }
    waitForCompletion(std::move(future));
}

void ServiceBase::commit(std::uint64_t transactionId) {
    runTransactionStep(&IService::TransactionCommitAsync, transactionId, true);
}

void ServiceBase::rollback(std::uint64_t transactionId) {
    {
        bw::MutexLock lock(refusedStartsMutex_);
        if (refusedStarts_.erase(transactionId) != 0) {
            LOG(info) << "[deployment] Transaction " << transactionId
                      << " was never started in the service; nothing to roll back there.";
            return;
        }
    }
    runTransactionStep(&IService::TransactionRollbackAsync, transactionId, true);
}

void ServiceBase::runTransactionStep(TransactionMethod method, std::uint64_t transactionId, bool mayReplace) {
    const ProgressFunction ignore = ignoreTransactionProgress;
    const auto ask = [&](IService& target, Status* started) {
        return detail::callAsyncWith(
            target, ignore,
            [&](IService& s, std::shared_ptr<IClient> client) { return (s.*method)(transactionId, std::move(client)); },
            started);
    };
    // A transaction whose service died under it is finished by a newly started service, which
    // finds the journal the dead one left.
    std::shared_ptr<IService> replacement = mayReplace ? replacementForEndedService() : nullptr;
    Status started = Status::OK;
    CompletionFuture future = ask(replacement ? *replacement : static_cast<IService&>(*this), &started);
    // Only a call that never reached a service is asked again, because the connection has just
    // ended. A call the service took has run, or runs, there: asking another would repeat it.
    if (!replacement && mayReplace && started == Status::ServiceUnavailable &&
        (replacement = replacementForEndedService())) {
        LOG(info) << "[deployment] The service has gone; a new one finishes transaction " << transactionId;
        future = ask(*replacement, &started);
    }
    waitForCompletion(std::move(future));
}

}  // namespace bw::bm::deployment2
