#include "deployment2/client/win/WinService.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bmcore/config/Configuration.h"
#include "bmcore/logging/Log.h"
#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/model/InstallationEnvironment.h"
#include "deployment2/ServiceMutex.h"
#include "deployment2/bundle/DeploymentPlanJson.h"
#include "deployment2/bundle/ServiceArguments.h"
#include "deployment2/client/futuristic.h"
#include "deployment2/client/win/ClientStub.h"
#include "deployment2/client/win/CoQueue.h"
#include "deployment2/client/win/ServiceMutexWatchdog.h"
#include "platform/ComError.h"
#include "platform/KnownFolders.h"
#include "platform/Sid.h"
#include "platform/Synch.h"
#include "platform/Win32Error.h"
#include "platform/com/Com.h"
#include "winsupport/ComText.h"
#include "winsupport/SecurityDescriptor.h"

namespace bw::bm::deployment2 {

static_assert(maxExecuteArgumentsBytes + 64 * 1024 <= bw::platform::com::maxFrameBytes,
              "the execute call's text and the rest of its frame must fit the object RPC's frame");

namespace detail {

// Forwards one call's reports to the caller's client and records that it completed, so that the
// end of the connection completes only the calls still waiting.
class WinServiceCallTracker final : public IClient {
public:
    explicit WinServiceCallTracker(std::shared_ptr<IClient> target) : target_(std::move(target)) {}

    void reportProgress(ReportKind kind, const DeployProgress& progress) override {
        target_->reportProgress(kind, progress);
    }
    // The first completion stands: the end of the connection and the crash watch may both see a
    // service that died, and the caller's client takes one completion only.
    void Complete(Status status, const std::string& text) override {
        if (done_.exchange(true)) return;
        if (onDone_) onDone_(this);
        target_->Complete(status, text);
    }
    // True when this call made the completion (it had not completed before).
    bool completeIfWaiting(Status status, const std::string& text) {
        if (done_.exchange(true)) return false;
        target_->Complete(status, text);
        return true;
    }
    const std::shared_ptr<IClient>& target() const { return target_; }
    bool completed() const { return done_.load(); }
    std::function<void(WinServiceCallTracker*)> onDone_;
    // The call was sent: from then on the service owes its answer, then reports (or its beat) and a
    // completion. Guarded by the proxy's call list lock.
    bool accepted_ = false;

private:
    std::shared_ptr<IClient> target_;
    std::atomic<bool> done_{false};
};

}  // namespace detail

namespace {

namespace wsp = bw::platform;
namespace wscom = bw::platform::com;

std::string winServiceHex(wsp::HRESULT hr) {
    std::ostringstream text;
    text << "0x" << std::hex << static_cast<std::uint32_t>(hr);
    return text.str();
}

// "0x80070161 (The maximum number of sessions has been reached.)": the code, with its text when
// it is a system error whose text is known.
std::string winServiceHresultText(wsp::HRESULT hr) {
    const auto code = static_cast<std::uint32_t>(hr);
    if ((code & 0xFFFF0000u) == 0x80070000u)
        if (const auto text = wsp::errorText(code & 0xFFFFu))
            return winServiceHex(hr) + " (" + std::string(*text) + ")";
    return winServiceHex(hr);
}

std::string winServiceErrorText(wsp::DWORD error) {
    const auto text = wsp::errorText(error);
    return "error " + std::to_string(error) + (text ? " (" + std::string(*text) + ")" : "");
}

// How long a call sent may go without a word from the service (its answer, a report, its beat or
// its completion) before the service counts as gone; 0 or less: for ever. Above the service's wait
// for a call's turn (30 s), which sends nothing.
constexpr const char* winServiceSilenceKey = "deployment.service-silence-seconds";
constexpr std::int64_t winServiceDefaultSilenceSeconds = 60;

std::chrono::seconds winServiceSilenceBound(const Configuration& configuration) {
    if (!configuration.contains(winServiceSilenceKey)) return std::chrono::seconds(winServiceDefaultSilenceSeconds);
    return std::chrono::seconds(std::max<std::int64_t>(0, configuration.getInteger(winServiceSilenceKey)));
}

// Connections tried before a proxy gives up on a service that keeps ending before it answers.
constexpr int winServiceConnectAttempts = 3;

// The server ended the connection before it answered (or was gone when the call was sent).
bool winServiceEndedUnanswered(wsp::HRESULT hr) {
    return hr == wsp::RPC_E_DISCONNECTED || hr == wsp::RPC_S_SERVER_UNAVAILABLE_HR;
}

// systemd runs on this computer (its own test: the folder run/systemd/system under the system root).
bool winServiceSystemdRuns() {
    std::error_code ec;
    return std::filesystem::is_directory(wsp::systemRoot() / "run" / "systemd" / "system", ec);
}

// What the box says after "Failed to connect/configure the service" when no service could be
// reached: what is missing and what to do about it. Empty for a service that answered.
std::string winServiceUnreachableCause(wsp::HRESULT hr) {
    if (hr == wsp::REGDB_E_CLASSNOTREG)
        return ": the deployment service is not installed (it is not registered on this computer). Install the "
               "brindle-manager package again, or ask your administrator to.";
    if ((hr == wsp::CO_E_SERVER_EXEC_FAILURE || winServiceEndedUnanswered(hr)) && winServiceSystemdRuns())
        return ": the deployment service is not running (nothing answers on its socket). An administrator can start "
               "it with \"systemctl enable --now brindle-deployment.socket\".";
    if (hr == wsp::CO_E_SERVER_EXEC_FAILURE || winServiceEndedUnanswered(hr))
        return ": the deployment service is not running (nothing answers on its socket), and this computer does not "
               "run systemd, which would start it. An administrator can run \"/opt/Brindle Works/Brindle "
               "Manager/BWDeployment2\" as root from the computer's own service manager, handing it its socket as "
               "brindle-deployment.socket in /lib/systemd/system describes.";
    if (hr == wsp::RPC_E_TIMEOUT && winServiceSystemdRuns())
        return ": the deployment service does not answer: it took the connection but sent nothing back (it is "
               "stopped or stuck). Try again in a moment; if it still does not answer, an administrator can restart "
               "it with \"systemctl restart brindle-deployment.service\".";
    if (hr == wsp::RPC_E_TIMEOUT)
        return ": the deployment service does not answer: it took the connection but sent nothing back (it is "
               "stopped or stuck). An administrator can end it and start it again.";
    if (hr == wsp::E_ACCESSDENIED && winServiceSystemdRuns())
        return ": the deployment service's socket is held by another user's program, not by the service. An "
               "administrator can restart it with \"systemctl restart brindle-deployment.socket\".";
    if (hr == wsp::E_ACCESSDENIED)
        return ": the deployment service's socket is held by another user's program, not by the service. An "
               "administrator can end that program and start the service again.";
    return {};
}

// A call on a connection that has ended fails with ComError (an interface cannot be sent on it):
// that is a failed call like any other.
template <typename Call>
wsp::HRESULT winServiceInvoke(Call&& call) {
    try {
        return call();
    } catch (const wsp::ComError& e) {
        return e.error();
    }
}

}  // namespace

// The calls accepted on this proxy's connection and still waiting, and the connection's end.
struct WinService::Calls {
    std::mutex lock;
    std::vector<std::shared_ptr<detail::WinServiceCallTracker>> waiting;
    bool ended = false;
    bool closing = false;
    // When the service last said anything about an accepted call; whether it was left for its
    // silence since; the silence watch is to end. The watch waits on `changed`.
    std::chrono::steady_clock::time_point lastHeard = std::chrono::steady_clock::now();
    bool silent = false;
    bool stopWatch = false;
    std::condition_variable changed;

    void heard() {
        {
            std::lock_guard guard(lock);
            lastHeard = std::chrono::steady_clock::now();
        }
        changed.notify_all();
    }

    void sent(const std::shared_ptr<detail::WinServiceCallTracker>& tracker) {
        {
            std::lock_guard guard(lock);
            waiting.push_back(tracker);
            tracker->accepted_ = true;
            lastHeard = std::chrono::steady_clock::now();
        }
        changed.notify_all();
    }

    bool wentSilent() {
        std::lock_guard guard(lock);
        return silent;
    }

    void remove(detail::WinServiceCallTracker* tracker) {
        std::lock_guard guard(lock);
        std::erase_if(waiting, [&](const auto& t) { return t.get() == tracker; });
    }

    void connectionEnded() {
        std::vector<std::shared_ptr<detail::WinServiceCallTracker>> left;
        {
            std::lock_guard guard(lock);
            ended = true;
            if (closing) return;
            left.swap(waiting);
        }
        changed.notify_all();
        for (const auto& tracker : left) tracker->completeIfWaiting(Status::ServiceUnavailable, serviceCrashedText);
    }

    // Until stopped: when an accepted call has heard nothing for `bound`, its service (stopped, or
    // stuck whole) is left as a crashed one is: the waiting calls end with what happened and what to
    // do, and the connection is dropped, so that the service, should it go on, finds its client
    // gone and stops what it did for it (the transaction's journal settles the change).
    void watchSilence(std::chrono::seconds bound, wscom::IUnknown* session) {
        std::unique_lock guard(lock);
        for (;;) {
            if (stopWatch || ended) return;
            const bool owed =
                std::any_of(waiting.begin(), waiting.end(), [](const auto& tracker) { return tracker->accepted_; });
            if (!owed) {
                changed.wait(guard);
                continue;
            }
            const auto due = lastHeard + bound;
            if (std::chrono::steady_clock::now() < due) {
                changed.wait_until(guard, due);
                continue;
            }
            silent = true;
            std::vector<std::shared_ptr<detail::WinServiceCallTracker>> left;
            left.swap(waiting);
            guard.unlock();
            LOG(error) << "[deployment] ERROR: The service sent nothing for " << bound.count()
                       << " s while a call waited; it is left as a crashed one";
            const std::string text = serviceSilentText(bound.count());
            for (const auto& tracker : left) tracker->completeIfWaiting(Status::ServiceUnavailable, text);
            (void)wscom::coDisconnectProxy(session);
            return;
        }
    }
};

WinService::WinService(const Configuration& configuration)
        : queue_(std::make_unique<detail::CoQueue>()),
          calls_(std::make_shared<Calls>()),
          configuration_(std::make_unique<Configuration>(configuration)) {
    registerDeploymentInterfaces();
    std::weak_ptr<Calls> calls = calls_;
    wsp::HRESULT unreachable = wsp::S_OK;
    session_ = queue_
                   ->enqueue([&configuration, calls, &unreachable]() -> wscom::ComPtr<IDeploymentSession2> {
                       // A server on its way out (its idle time over, or killed) may take the connection
                       // and end before it answers; a new one, started on demand or by its socket, serves
                       // the request then.
                       for (int attempt = 1;; ++attempt) {
                           const bool mayRetry = attempt < winServiceConnectAttempts;
                           wscom::ComPtr<IDeploymentSession2> session;
                           const wsp::HRESULT created =
                               wscom::coCreateInstance(CLSID_BWDeploymentService2, nullptr, wscom::CLSCTX_LOCAL_SERVER,
                                                       IID_IDeploymentSession2, session.putVoid());
                           if (winServiceEndedUnanswered(created) && mayRetry) {
                               LOG(info) << "[deployment] The service ended before it answered; asking again";
                               continue;
                           }
                           if (wsp::failed(created) || !session) {
                               LOG(error) << "[deployment] ERROR: Failed to connect to the service: "
                                          << winServiceHresultText(created);
                               unreachable = created;
                               return nullptr;
                           }
                           const wsp::Bstr ini = BW::Winsupport::toBSTR(configuration.toIniText());
                           const wsp::Bstr fsParams = BW::Winsupport::toBSTR(
                               writeFileSystemParameters(wsp::Sid::forUser(::geteuid()).toString()));
                           unsigned status = 0;
                           const wsp::HRESULT configured = session->Configure(ini.get(), fsParams.get(), &status);
                           if (wsp::failed(configured)) {
                               session.reset();
                               if (winServiceEndedUnanswered(configured) && mayRetry) {
                                   LOG(info) << "[deployment] The service ended before it was configured; asking again";
                                   continue;
                               }
                               LOG(error) << "[deployment] ERROR: Service configuration failed: "
                                          << winServiceHresultText(configured);
                               return nullptr;
                           }
                           wscom::coAdviseDisconnect(session.get(), [calls] {
                               if (auto c = calls.lock()) c->connectionEnded();
                           });
                           return session;
                       }
                   })
                   .get();
    if (!session_)
        throw std::runtime_error("Failed to connect/configure the service" + winServiceUnreachableCause(unreachable));

    // The mutex lives in this user's folder of machine-wide objects, which the service makes for
    // the user when it first serves it: so it is made only once connected.
    BW::Winsupport::SecurityDescriptor descriptor(kServiceMutexSddl);
    wsp::SECURITY_ATTRIBUTES attributes;
    attributes.lpSecurityDescriptor = descriptor.descriptor();
    attributes.bInheritHandle = false;
    serviceMutex_.reset(wsp::createMutex(&attributes, false, serviceMutexName(::geteuid()).c_str()));
    if (!serviceMutex_) {
        LOG(error) << "[deployment] ERROR: The service mutex cannot be made: "
                   << winServiceErrorText(wsp::getLastError());
        session_.reset();
        throw std::runtime_error("ERROR: Can't create or open the service mutex");
    }
    watchdog_ = std::make_unique<ServiceMutexWatchdog>(serviceMutex_.get());
    const std::chrono::seconds silence = winServiceSilenceBound(configuration);
    if (silence.count() > 0)
        silenceWatch_ =
            std::thread([calls = calls_, silence, session = session_.get()] { calls->watchSilence(silence, session); });
}

WinService::~WinService() {
    {
        std::lock_guard guard(calls_->lock);
        calls_->stopWatch = true;
    }
    calls_->changed.notify_all();
    if (silenceWatch_.joinable()) silenceWatch_.join();
    std::unique_ptr<ServiceMutexWatchdog> watchdog = std::move(watchdog_);
    if (watchdog) watchdog->stop();
    watchdog.reset();
    {
        std::lock_guard guard(calls_->lock);
        calls_->closing = true;
        calls_->waiting.clear();
    }
    session_.reset();
    serviceMutex_.reset();
    queue_->stop();
}

template <typename Build>
Status WinService::callAsync(const char* logText, std::shared_ptr<IClient> client, ReportKind kind, Status onFailure,
                             Build build) {
    auto tracker = std::make_shared<detail::WinServiceCallTracker>(std::move(client));
    std::weak_ptr<Calls> calls = calls_;
    tracker->onDone_ = [calls](detail::WinServiceCallTracker* done) {
        if (auto c = calls.lock()) c->remove(done);
    };
    auto stub = wscom::ComPtr<ClientStub>::attach(new ClientStub(tracker, kind, [calls] {
        if (auto c = calls.lock()) c->heard();
    }));
    if (logText) LOG(info) << logText;
    // Owed from here: a service that stops while it holds the call itself (its turn may take a while)
    // is bound by the same silence as one that stops during its task.
    calls_->sent(tracker);
    Status status = onFailure;
    wsp::HRESULT hr = wsp::S_OK;
    try {
        status = queue_
                     ->enqueue([&]() -> Status {
                         unsigned returned = 0;
                         hr = winServiceInvoke([&] { return build(stub.get(), &returned); });
                         stub.reset();
                         return wsp::failed(hr) ? onFailure : static_cast<Status>(returned);
                     })
                     .get();
    } catch (...) {
        calls_->remove(tracker.get());
        throw;
    }
    // Left for its silence while the service held the call: the call's client has its completion,
    // which says so; the caller takes it as a call the service took.
    if (status != Status::OK && calls_->wentSilent() && tracker->completed()) return Status::OK;
    if (status != Status::OK)
        calls_->remove(tracker.get());
    else
        calls_->heard();
    // The call found the connection gone before the notice of its end arrived.
    if (hr == wsp::RPC_E_DISCONNECTED || hr == wsp::RPC_S_SERVER_UNAVAILABLE_HR) calls_->connectionEnded();
    return status;
}

int WinService::ImmediateCall(int a) {
    return queue_
        ->enqueue([&]() -> int {
            int b = 0;
            if (wsp::failed(winServiceInvoke([&] { return session_->ImmediateCall(a, &b); })))
                throw std::runtime_error("Service call failed");
            return b;
        })
        .get();
}

Status WinService::AsyncCall(int a, std::shared_ptr<IClient> client) {
    return callAsync(nullptr, std::move(client), ReportKind::Progress, Status::Error,
                     [&](IDeploymentClient2* stub, unsigned* rc) { return session_->AsyncCall(a, stub, rc); });
}

Status WinService::MandatorySetup() {
    return queue_
        ->enqueue([&]() -> Status {
            return wsp::failed(winServiceInvoke([&] { return session_->MandatorySetup(); })) ? Status::Error
                                                                                             : Status::OK;
        })
        .get();
}

Status WinService::InstallPackage(const std::string& packagePath, const std::string& signatureText,
                                  const StringList& hostAppInstances, const StringMap& variables,
                                  const StringMap& extra, std::shared_ptr<IClient> client) {
    const std::string text = "[deployment] Service proxy: InstallPackage " + packagePath;
    return callAsync(text.c_str(), std::move(client), ReportKind::Progress, Status::ServiceUnavailable,
                     [&](IDeploymentClient2* stub, unsigned* rc) {
                         const wsp::Bstr path = BW::Winsupport::toBSTR(packagePath);
                         const wsp::Bstr signature = BW::Winsupport::toBSTR(signatureText);
                         const wsp::SafeArray hosts(BW::Winsupport::toSafeArray(hostAppInstances));
                         const wsp::SafeArray vars(BW::Winsupport::toSafeArray(variables));
                         const wsp::SafeArray extras(BW::Winsupport::toSafeArray(extra));
                         return session_->InstallPackage(path.get(), signature.get(), hosts.get(), vars.get(),
                                                         extras.get(), stub, rc);
                     });
}

Status WinService::UninstallPackage(const std::string& productInstanceId, const StringList& hostAppInstances,
                                    const StringMap& extra, std::shared_ptr<IClient> client) {
    const std::string text = "[deployment] Service proxy: UninstallPackage " + productInstanceId;
    return callAsync(text.c_str(), std::move(client), ReportKind::Progress, Status::ServiceUnavailable,
                     [&](IDeploymentClient2* stub, unsigned* rc) {
                         const wsp::Bstr id = BW::Winsupport::toBSTR(productInstanceId);
                         const wsp::SafeArray hosts(BW::Winsupport::toSafeArray(hostAppInstances));
                         const wsp::SafeArray extras(BW::Winsupport::toSafeArray(extra));
                         return session_->UninstallPackage(id.get(), hosts.get(), extras.get(), stub, rc);
                     });
}

// Bundle reports reach the caller as kind 1: the package deployment shows only those.
Status WinService::ZEPCreate(std::uint64_t transactionId, const zep::InstallationEnvironment& environment,
                             const ZepFileMap& files, bool createArchive, std::shared_ptr<IClient> client) {
    return callAsync("[deployment] Service Proxy: ZEPCreate", std::move(client), ReportKind::Bundle,
                     Status::ServiceUnavailable, [&](IDeploymentClient2* stub, unsigned* rc) {
                         CreateArguments arguments;
                         arguments.environment = environment;
                         arguments.paths = files;
                         arguments.createArchive = createArchive;
                         const wsp::Bstr text = BW::Winsupport::toBSTR(writeCreateArguments(arguments));
                         return session_->ZEPCreate(static_cast<std::int64_t>(transactionId), text.get(), stub, rc);
                     });
}

Status WinService::ZEPExecute(std::uint64_t transactionId, zep::DeploymentPlan&& plan,
                              std::shared_ptr<IClient> client) {
    zep::DeploymentPlan owned = std::move(plan);
    return callAsync("[deployment] Service Proxy: ZEPExecute", std::move(client), ReportKind::Bundle,
                     Status::ServiceUnavailable, [&](IDeploymentClient2* stub, unsigned* rc) {
                         // Written straight into the string that is sent: a plan the pipe cannot
                         // carry is refused in words before anything is allocated for it.
                         const std::size_t units = executeArgumentsUnits(owned);
                         const wsp::Bstr text =
                             wsp::Bstr::attach(wsp::sysAllocStringLen(nullptr, static_cast<wsp::UINT>(units)));
                         if (text.isNull()) throw wsp::ComError(wsp::E_OUTOFMEMORY);
                         writeExecuteArgumentsUtf16(owned, text.get(), units);
                         // The text is the plan from here on: its steps need not be held through the call.
                         owned = zep::DeploymentPlan{};
                         return session_->ZEPExecute(static_cast<std::int64_t>(transactionId), text.get(), stub, rc);
                     });
}

#define BM_WINSERVICE_ID_CALL(method, logPrefix, kind)                                                    \
    Status WinService::method(std::uint64_t transactionId, std::shared_ptr<IClient> client) {             \
        const std::string text = std::string(logPrefix) + std::to_string(transactionId);                  \
        return callAsync(text.c_str(), std::move(client), kind, Status::ServiceUnavailable,               \
                         [&](IDeploymentClient2* stub, unsigned* rc) {                                    \
                             return session_->method(static_cast<std::int64_t>(transactionId), stub, rc); \
                         });                                                                              \
    }

// A bundle's rollback reports how far its undo is, which the package deployment shows.
BM_WINSERVICE_ID_CALL(ZEPRollback, "[deployment] Service proxy: ZEPRollback: ", ReportKind::Bundle)
BM_WINSERVICE_ID_CALL(ZEPCommit, "[deployment] Service proxy: ZEPCommit: ", ReportKind::Progress)
BM_WINSERVICE_ID_CALL(ZEPSetAside, "[deployment] Service proxy: ZEPSetAside: ", ReportKind::Progress)
BM_WINSERVICE_ID_CALL(TransactionStartAsync, "[deployment] Service proxy: Transaction start: ", ReportKind::Progress)
BM_WINSERVICE_ID_CALL(TransactionCommitAsync, "[deployment] Service proxy: Transaction commit: ", ReportKind::Progress)
BM_WINSERVICE_ID_CALL(TransactionRollbackAsync,
                      "[deployment] Service proxy: Transaction rollback: ", ReportKind::Progress)

#undef BM_WINSERVICE_ID_CALL

void WinService::SetExpediteExitMode() {
    LOG(info) << "[deployment] Service requested to exit immediately after being released";
    queue_->enqueue([&] { (void)winServiceInvoke([&] { return session_->SetExpediteExit(); }); }).get();
}

void WinService::WatchClient(std::shared_ptr<IClient> client) {
    if (!watchdog_) return;
    // Watched through the call's tracker where it still waits, so that a death seen both by the
    // watch and by the end of the connection completes the caller once.
    {
        std::lock_guard guard(calls_->lock);
        for (const auto& tracker : calls_->waiting)
            if (tracker->target() == client) {
                client = tracker;
                break;
            }
    }
    watchdog_->watch(std::move(client));
}

std::optional<pid_t> WinService::servicePid() const {
    if (auto peer = wscom::proxyPeerCredentials(session_.get())) return peer->pid;
    return std::nullopt;
}

bool WinService::connectionEnded() const {
    std::lock_guard guard(calls_->lock);
    return calls_->ended;
}

std::size_t WinService::watchCount() const { return watchdog_ ? watchdog_->watchCount() : 0; }

std::size_t WinService::activeWatchCount() const { return watchdog_ ? watchdog_->activeWatchCount() : 0; }

std::shared_ptr<IService> WinService::replacementForEndedService() {
    if (!connectionEnded()) return nullptr;
    {
        // A silent service may still hold its socket, so a new connection would wait on it too.
        std::lock_guard guard(calls_->lock);
        if (calls_->silent) {
            LOG(warning) << "[deployment] The service stopped answering; what it had begun is settled when it "
                            "answers again or at the next start";
            return nullptr;
        }
    }
    return std::make_shared<WinService>(*configuration_);
}

}  // namespace bw::bm::deployment2
