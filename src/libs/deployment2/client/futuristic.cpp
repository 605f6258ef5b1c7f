/*
 * Joins the service's callback interface to futures and words the errors that come out of it. A
 * call gets its own ServiceClient, whose promise is filled by the first completion; a refused call
 * gets a ready future instead. waitForCompletion then turns any status but OK into an exception,
 * and settleServiceCrash, run while the transaction is still open, rewrites a crash message once
 * the outcome is known. The fixed texts double as markers that code here searches for, so their
 * wording is part of the logic.
 */
#include "deployment2/client/futuristic.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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
        // A second completion makes set_value throw because the promise is already satisfied. The
        // catch keeps that from reaching the caller, and the first outcome stands.
        promise_.set_value(DeploymentCompletion{status, text});
    } catch (const std::exception& e) {
        LOG(warning) << "[deployment] Possible sync error in service callback: " << e.what();
    }
}

CompletionFuture callAsyncWith(IService& service, const ProgressFunction& progress, const StartCall& start,
                               Status* started) {
    auto client = std::make_shared<ServiceClient>(progress);
    // Taken before the client is moved away below. A completion that arrives while the start call
    // is still running is kept in the shared state, so it is not lost.
    CompletionFuture future = client->future();
    const Status status = start(service, client);
    if (started) *started = status;
    if (status != Status::OK) {
        // A refused call is answered from a separate promise, so the returned future is ready at
        // once. ServiceBase::start relies on this readiness and on the exact text to recognise a
        // start refused as busy.
        boost::promise<DeploymentCompletion> refused;
        refused.set_value(DeploymentCompletion{status, immediateErrorText});
        return refused.get_future();
    }
    // Only an accepted call is watched; a refused one has returned above with its outcome already
    // set.
    service.WatchClient(std::move(client));
    return future;
}

}  // namespace detail

namespace {

// Shared by serviceSilentText, which begins with it, and serviceWentSilent, which tests for it, so
// the two cannot drift apart.
constexpr std::string_view silentTextStart = "The deployment service stopped answering: ";

}  // namespace

std::string serviceSilentText(long long seconds) {
    return std::string(silentTextStart) + "it sent nothing for " + std::to_string(seconds) +
           " s, so the operation was ended. Try again: the change is undone, or, if it was being committed, "
           "finished, when the service answers again or at the next start of Brindle Manager";
}

std::string serviceCrashSettledText(std::string text, ServiceCrashSettlement settlement) {
    std::string_view settled;
    switch (settlement) {
        case ServiceCrashSettlement::undone:
            settled = "The service process has crashed. The change was undone; try again.";
            break;
        case ServiceCrashSettlement::finished:
            settled =
                "The service process has crashed while the change was being committed; it was finished, so nothing "
                "needs to be done again.";
            break;
        case ServiceCrashSettlement::uncertain:
            settled =
                "The service process has crashed, and it is not known whether the change was undone exactly: the "
                "plug-in's files are checked, and its card shows what they hold.";
            break;
        case ServiceCrashSettlement::kept:
            settled =
                "The service process has crashed, and the change could not be settled now: it is undone, or, if it "
                "was being committed, finished, at the next start of Brindle Manager. Try again after that.";
            break;
    }
    // Only the first occurrence is replaced and the words around it stay, such as a leading
    // "Deployment error<...> ". A text without the crash words comes back unchanged.
    const std::size_t at = text.find(serviceCrashedText);
    if (at != std::string::npos) text.replace(at, std::string_view(serviceCrashedText).size(), settled);
    return text;
}

void settleServiceCrash(transactional::Transaction& transaction, const std::exception& failure,
                        const std::function<bool()>& undoUncertain) {
    if (std::string_view(failure.what()).find(serviceCrashedText) == std::string_view::npos) return;
    // Ended before the person hears of the crash, so that the words can say which way it went.
    const bool forward = transaction.journal().commitMarked();
    // Copied now, like the commit mark above, because the next statement moves the transaction
    // away and ends it at the closing brace.
    const std::filesystem::path journal = transaction.journal().path();
    { const transactional::Transaction ending = std::move(transaction); }
    // The error code overload keeps a failed query from throwing. Such a failure gives a type
    // other than not_found, so a journal that cannot be examined counts as kept, not as settled.
    std::error_code ec;
    const bool kept = !journal.empty() &&
                      std::filesystem::symlink_status(journal, ec).type() != std::filesystem::file_type::not_found;
    // An undo not known to be exact is never told as undone (nor as the crash's "undone, or finished").
    const bool uncertain = !kept && !forward && undoUncertain && undoUncertain();
    if (uncertain) LOG(warning) << "[deployment] After the service's crash the change's undo is not known to be exact.";
    // The order matters: a journal still on disk outranks the commit mark, so a commit that was
    // begun but whose journal remains is told as kept, not finished.
    const ServiceCrashSettlement settlement = kept        ? ServiceCrashSettlement::kept
                                              : forward   ? ServiceCrashSettlement::finished
                                              : uncertain ? ServiceCrashSettlement::uncertain
                                                          : ServiceCrashSettlement::undone;
    // what() and the user message are rewritten separately, since they may differ and either may
    // hold the crash words.
    if (const auto* friendly = dynamic_cast<const utils::UiFriendlyException*>(&failure))
        throw utils::UiFriendlyException(serviceCrashSettledText(friendly->what(), settlement),
                                         serviceCrashSettledText(friendly->userMessage(), settlement));
    throw std::runtime_error(serviceCrashSettledText(failure.what(), settlement));
}

bool serviceWentSilent(const DeploymentCompletion& completion) {
    // The status alone is not enough: a crashed service completes with ServiceUnavailable too, but
    // its text begins differently.
    return completion.status == Status::ServiceUnavailable && completion.text.starts_with(silentTextStart);
}

void waitForCompletion(CompletionFuture future) {
    // Blocks until the outcome is there. An exception held by the future, such as a broken
    // promise, is thrown from here as it is.
    const DeploymentCompletion completion = future.get();
    if (completion.status == Status::OK) return;
    const std::string message = "Deployment error<" + toString(completion.status) + "> " + completion.text;
    throw utils::UiFriendlyException(message, message);
}

}  // namespace bw::bm::deployment2
