#pragma once
// The three ways a member of WebInterfaceImpl2 makes its future. Each returns at once; the bridge
// replies when the future is ready (a handle is answered at once and settles later).
//
//     return scheduledJob("ZEPList", [] { return storeOf(currentApp()).list(); });
//     return ownThreadJob([] { return WebInterfaceImpl2::platformDescription(); });
//     return storeOperation<zep::Install>(request);
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/thread/future.hpp>
#include <nlohmann/json_fwd.hpp>

#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Notifications.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/zep/operations/Operations.h"
#include "bmcore/zep/store/Operation.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/RequestJson.h"

namespace bw::bm::tray_agent::web_jobs {

// The running application; std::logic_error "The application is not running." without one.
BmCoreApp& currentApp();
// The application's package store; std::logic_error "The package store is not available." without one.
std::shared_ptr<zep::PackageStore> storeOf(const BmCoreApp& app);
// "WebInterfaceImpl2::" and the member's page name: the job's name in the scheduler's records.
std::string jobName(std::string_view exportedName);

// A named job on the action scheduler's worker, queued behind every job posted before it (never run
// on the calling thread). The scheduler records its start, completion or failure; the future holds
// the body's value or exception. `body` owns everything it uses.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
boost::future<R> scheduledJob(std::string_view exportedName, F&& body) {
    return currentApp().actionScheduler().scheduleFunction(std::forward<F>(body), jobName(exportedName));
}

// A thread of its own for this call, started at once and left to end by itself; nothing is logged.
// The application's teardown waits for it, so the body must end within a request's time-out.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
boost::future<R> ownThreadJob(F&& body) {
    return currentApp().launchThread(std::forward<F>(body));
}

// An operation of the package store: the request is read from its JSON form here (its errors
// leave at once, nothing is queued), then the store queues the work with a listener that forwards
// each progress event to the page as "ZEPEvent". The store's handle is returned unchanged.
template <class Request>
auto storeOperation(const nlohmann::json& requestJson) {
    const auto store = storeOf(currentApp());
    Request request;
    zep::from_json(requestJson, request);
    return (*store)(std::move(request), makeDefaultZEPListener());
}

}  // namespace bw::bm::tray_agent::web_jobs
