#pragma once
// Asynchronous service calls as futures: callAsync makes the receiver of one call, starts the call
// and returns a future of its completion; waitForCompletion turns a failed completion into an
// exception. Also the words a card shows when the service died under a change.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include <boost/thread/future.hpp>

#include "bmcore/transactional/Transaction.h"
#include "deployment2/Status.h"
#include "deployment2/client/Service.h"

namespace bw::bm::deployment2 {

using ProgressFunction = std::function<void(ReportKind kind, const DeployProgress& progress)>;
using CompletionFuture = boost::future<DeploymentCompletion>;

inline constexpr const char* immediateErrorText = "Error immediately returned by asynchronous call";
// What a card says when the service died during a call: what happened, then what to do. The
// transaction's journal settles the change: undone, or finished once its commit had begun, by a new
// service at once or, where none answers, at the next start.
inline constexpr const char* serviceCrashedText =
    "The service process has crashed. Try again: the change was undone, or, if it was being committed, finished; "
    "where that could not be done now, it is done at the next start of Brindle Manager";
// The same for a service that sent nothing, not even its beat, for `seconds` while a call waited.
std::string serviceSilentText(long long seconds);

// Which way a change the service died under went once its transaction ended: undone, finished (its
// commit had begun), undone but not known to be exactly (its folders decide), or its journal kept
// for the next start.
enum class ServiceCrashSettlement { undone, finished, uncertain, kept };
// `text` with serviceCrashedText in it replaced by what the card says of a change settled so.
std::string serviceCrashSettledText(std::string text, ServiceCrashSettlement settlement);
// For a handler of a change's failure while its transaction is still open. When `failure` holds
// serviceCrashedText, the transaction is ended here and the failure thrown again with that text
// replaced by how the change went (serviceCrashSettledText), so that the person learns which way it
// went rather than what it might be; a UiFriendlyException stays one, anything else becomes a
// std::runtime_error. `undoUncertain` (asked once the transaction has ended) says whether the undo
// is not known to be exact. Any other failure returns at once, the transaction left open.
void settleServiceCrash(transactional::Transaction& transaction, const std::exception& failure,
                        const std::function<bool()>& undoUncertain = {});
// The call ended so, by the client's bound on silence.
bool serviceWentSilent(const DeploymentCompletion& completion);

namespace detail {

// The receiver of one call: progress goes to the progress function, the first completion becomes
// the future's value; a later one is logged as a warning and ignored.
class ServiceClient : public IClient {
public:
    explicit ServiceClient(ProgressFunction progress);

    void reportProgress(ReportKind kind, const DeployProgress& progress) override;
    void Complete(Status status, const std::string& text) override;

    // Taken once.
    CompletionFuture future() { return promise_.get_future(); }

private:
    boost::promise<DeploymentCompletion> promise_;
    ProgressFunction progress_;
};

using StartCall = std::function<Status(IService& service, std::shared_ptr<IClient> client)>;
// `started` gets the status the service answered the call with (OK: it took the call).
CompletionFuture callAsyncWith(IService& service, const ProgressFunction& progress, const StartCall& start,
                               Status* started = nullptr);

template <typename Method, typename Tuple, std::size_t... I>
Status invokeLeading(IService& service, Method method, Tuple& all, std::shared_ptr<IClient> client,
                     std::index_sequence<I...>) {
    return (service.*method)(std::get<I>(all)..., std::move(client));
}

}  // namespace detail

// callAsync(service, &IService::Method, arguments..., progress): the arguments of the method but
// its client, then the progress function. The future is ready at once with {status, "Error
// immediately returned by asynchronous call"} when the service did not accept the call; otherwise
// the client is handed to the crash watch and the future completes with the service's completion,
// or with {ServiceUnavailable, serviceCrashedText} (serviceSilentText for a service that went
// silent). Exceptions of the method call pass through.
template <typename... MethodArgs, typename... Args>
CompletionFuture callAsync(IService& service, Status (IService::*method)(MethodArgs...), Args&&... args) {
    static_assert(sizeof...(Args) == sizeof...(MethodArgs), "the method's arguments but the client, then progress");
    auto all = std::forward_as_tuple(std::forward<Args>(args)...);
    const ProgressFunction progress = std::get<sizeof...(Args) - 1>(all);
    return detail::callAsyncWith(service, progress, [&](IService& s, std::shared_ptr<IClient> client) {
        return detail::invokeLeading(s, method, all, std::move(client),
                                     std::make_index_sequence<sizeof...(Args) - 1>{});
    });
}

template <typename... MethodArgs, typename... Args>
CompletionFuture callAsync(const std::shared_ptr<IService>& service, Status (IService::*method)(MethodArgs...),
                           Args&&... args) {
    return callAsync(*service, method, std::forward<Args>(args)...);
}

// Waits for the completion. Returns for OK; any other status (a number outside the list too)
// throws utils::UiFriendlyException "Deployment error<" + toString(status) + "> " + text.
void waitForCompletion(CompletionFuture future);

}  // namespace bw::bm::deployment2
