#pragma once
// The core program's application object: for the program's life it owns the login state (the
// account access and the status), the one-thread action scheduler, the journal coordinator, the
// package store, the host-application settings (with the detector cache), the open-in-browser
// setting, the tray settings and the periodic jobs. The tray
// agent derives from it; there is one per process, reachable through `instance()`. The object
// made is always a `FinalCoreApp<T>` (below): a class derived from this one stays abstract until
// wrapped in it, so every application's workers stop while all its overrides still exist.
//
// Threads: construction, `initialise` and destruction run on the main thread. Every job and every
// package-store operation runs on the scheduler's single worker, one at a time in posting order.
// Deferred work keeps a `Ref` to the object and acts only while `isCurrent(ref)` holds.
//
// Teardown (FinalCoreApp's destructor, then this class's): the scheduler stops taking jobs, closing
// is set, the login state stops (every wait for a status ends), the periodic jobs go, the scheduler
// ends (a running job finishes, queued ones are dropped, their futures hold broken_promise), the
// threads of in-flight requests are joined, `instance()` becomes null, then tray.config is written
// and the members go.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/thread/future.hpp>
#include <nlohmann/json_fwd.hpp>

#include "bmcore/app/HostAppSettings.h"
#include "bmcore/app/LoginState.h"
#include "bmcore/app/OpenInBrowserSetting.h"
#include "bmcore/app/PackageDelivery.h"
#include "bmcore/app/context/AuthStatus.h"
#include "bmcore/app/context/CoreAppContext.h"
#include "bmcore/auth/Auth.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/MtDispatch.h"
#include "bmcore/logging/files/LoggingGroup.h"
#include "bmcore/network/Account.h"
#include "bmcore/schedule/ActionScheduler.h"
#include "bmcore/schedule/Schedule.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/Transaction.h"
#include "common/Mutex.h"
#include "common/OwnedThreads.h"
#include "common/SequenceChecker.h"
#include "common/ThreadAnnotations.h"

namespace bw::bm {

class JsonRoller;

namespace detector {
class HostAppDetector;
class InstallDetector;
}  // namespace detector
namespace entities {
class HostAppInstance;
class HostAppInstanceSet;
class ProductSet;
struct HostAppConfigUpdateResult;
}  // namespace entities
namespace zep {
class PackageStore;
class Requirements;
}  // namespace zep

// The names of the jobs the application posts; they appear in the scheduler's log records.
namespace coreapp_jobs {
inline constexpr const char* loadHostAppSettings = "BmCoreApp::loadHostAppSettingsAsync";
inline constexpr const char* rollbackUncommitedTransactions = "BmCoreApp::rollbackUncommitedTransactions";
inline constexpr const char* rollbackTransactionsWithoutJournal = "BmCoreApp::rollbackTransactionsWithoutJournal";
inline constexpr const char* onLoggedInOpenInBrowser = "BmCoreApp::onLoggedIn - get and setOpenInBrowserSetting";
inline constexpr const char* getOpenInBrowserSetting = "BmCoreApp::getOpenInBrowserSetting";
inline constexpr const char* setOpenInBrowserSetting = "BmCoreApp::setOpenInBrowserSetting";
inline constexpr const char* detectHostAppInstancesAsync = "BmCoreApp::detectHostAppInstancesAsync";
inline constexpr const char* detectInstalledProductsAsync = "BmCoreApp::detectInstalledProductsAsync";
inline constexpr const char* updateConfiguredHostAppInstancesAsync = "BmCoreApp::updateConfiguredHostAppInstancesAsync";
inline constexpr const char* storeTask = "zep::ApplicationHost::mDispatchTask";
}  // namespace coreapp_jobs

// "Indeterminate", "LoggedIn", "LoggedOut"; "unknown" for any other value.
const char* toString(AuthStatus status) noexcept;

class BmCoreApp : public CoreAppContext {
public:
    // Builds the members in declaration order, becomes `instance()`, binds the web-service
    // requests to this account, makes the package store (on the scheduler) with its hooks and the
    // detector cache, and logs "BmCoreApp created.". Posts nothing and sends no request. A failure
    // propagates and leaves `instance()` null. `configuration` must outlive the object.
    BmCoreApp(const Configuration& configuration, std::unique_ptr<PackageDelivery> packageDelivery,
              const loggingutils::LoggingGroup& loggingGroup);
    ~BmCoreApp() override;

    // Second start-up step, once, on the main thread before the message loop: queues the
    // rollback of journals left by an earlier run, reads tray.config, queues the host-settings
    // load, initialises the package store, sets up the login-retry schedule, logs
    // "Initialised BmCoreApp.". Failures propagate.
    void initialise();

    // The process's application; null outside its life (and after a failed construction).
    static BmCoreApp* instance() noexcept;
    // What deferred work keeps of the application instead of its bare address: an application
    // made later at the same address is another one.
    struct Ref {
        BmCoreApp* app = nullptr;
        std::uint64_t identity = 0;  // 0: none
    };
    Ref ref() noexcept { return Ref{this, identity()}; }
    // The guard of deferred work: `app` is still the instance and not closing. Reads nothing of
    // the object unless it is the instance.
    static bool isCurrent(const Ref& app) noexcept;

    // --- Accessors ---
    const Configuration& configuration() const noexcept override { return mConfig; }
    bool closing() const noexcept override { return mClosing.load(); }
    // The tray agent's own settings, kept in tray.config (locked, any thread).
    Configuration& traySettings() noexcept { return mTrayConfig; }
    const Configuration& traySettings() const noexcept { return mTrayConfig; }
    // The current delivery, held by the caller for the whole call (a logout may swap it meanwhile).
    std::shared_ptr<PackageDelivery> packageDelivery() const { return mPackageDelivery.load(); }
    void setPackageDelivery(std::shared_ptr<PackageDelivery> delivery) { mPackageDelivery.store(std::move(delivery)); }
    std::shared_ptr<zep::PackageStore> packageStore() const { return mPackageStore; }
    std::weak_ptr<zep::PackageStore> packageStoreWeak() const override { return mPackageStore; }
    // Throws std::logic_error once the destructor released the scheduler.
    ActionScheduler& actionScheduler();
    std::weak_ptr<ActionScheduler> actionSchedulerWeak() const override;
    loggingutils::LoggingGroup loggingGroup() const { return mLoggingGroup; }
    std::weak_ptr<JsonRoller> jsonRoller() const;
    // The previous roller is released.
    void setJsonRoller(std::shared_ptr<JsonRoller> roller);

    // --- Executors of deferred work ---
    // An action job on the worker; its exception is logged with the name and dropped.
    template <typename F>
    void postAction(std::string name, F&& job) {
        if (name != coreapp_jobs::rollbackUncommitedTransactions &&
            name != coreapp_jobs::rollbackTransactionsWithoutJournal) {
            actionScheduler().scheduleAction(std::forward<F>(job), std::move(name));
            return;
        }
        // Counted from its posting until it ran or was dropped: the page hears why Brindle
        // Manager is slow to answer meanwhile (getAppVersionInfo).
        actionScheduler().scheduleAction(
            [counted = InterruptedChangeJob(mInterruptedChangeJobs), job = std::forward<F>(job)]() mutable { job(); },
            std::move(name));
    }
    // A function job on the worker; its value or exception reaches the future (broken_promise
    // when teardown drops it unrun).
    template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
    boost::future<R> postFunction(std::string name, F&& job) {
        return actionScheduler().scheduleFunction(std::forward<F>(job), std::move(name));
    }
    // Work on a thread of its own, registered as an in-flight request: teardown waits for it
    // (after the scheduler stopped), so it must end within a request's time-out. While closing
    // nothing starts and the future holds std::runtime_error "The application is closing.".
    // Continuations added with boost::launch::sync run on that thread before it is released.
    template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
    boost::future<R> launchThread(F&& work);
    // Queues `work` to the main thread; it runs only while this object is current.
    template <typename F>
    void postToMainThread(F&& work) {
        dispatchToUIThread([app = ref(), w = std::forward<F>(work)]() mutable {
            if (isCurrent(app)) w();
        });
    }

    // --- Application information and error reporting ---
    // serverorigin.default.
    std::string getAppURL() const;
    // {"version": application.version, "commit_hash": <build's short hash>,
    //  "deployment_environment": <build's environment>, "finishing_interrupted_change": whether a
    //  start-up job that finishes an earlier, interrupted change of plug-ins is still to run or
    //  running (the work queued behind it waits)}.
    nlohmann::json getAppVersionInfo() const;
    bool isClientUpdateReady() const;
    // Logs "BmCoreApp::reportError: <message>" at error, flushes the log and shows the warning box:
    // without `endProcess` the call returns at once, the box left up; with it, once the box is
    // closed (or ended) the process ends with exit code 1 (std::_Exit after flushing).
    void reportError(const std::string& message, bool endProcess);
    // <application.local-app-folder>/tray.config; makes the folder when missing.
    std::filesystem::path trayConfigPath() const;
    // Fills the tray settings from tray.config; a missing or malformed file is ignored. Always
    // leaves "webengine.disable-gpu" set ("0" unless the file said otherwise).
    void readTrayConfig();

    // --- Login state (filled beside this class) ---
    virtual std::optional<Account> account() const;
    void setLoginStatus(AuthStatus status);
    AuthStatus loginStatusWaitForKnown();
    boost::future<bool> cppAuthenticatedAsync();
    void handleAlreadyLoggedIn() override;
    void onAlreadyLoggedInResult(boost::future<void> result);
    void successfulLogin(const std::string& token);
    void onLoggedIn();
    void logout();
    void emitCppAuthenticatedAccessDenied() override;
    AuthStatus checkLoginStatus() override;
    void refreshLoginState();

    // --- Schedules (filled beside this class) ---
    void setupInitialSchedule();
    void setupPeriodicChecks();
    void notifyProductUpdateAvailable(bool available) override;
    void notifyPlugins(bool flag, const nlohmann::json& message) override;

    // --- Transactions (filled beside this class) ---
    transactional::Transaction startTransaction() override;
    void rollbackUncommitedTransactions();
    // The body of one rollback job: finishing `transaction` rolls it back (or forward). When it
    // cannot be finished, the person is told, the program goes on, and false is returned.
    bool rollbackFoundTransaction(transactional::Transaction transaction);
    // Finishes a transaction found on disk; the failures that kept its journal (none when finished).
    std::vector<std::exception_ptr> finishFoundTransaction(transactional::Transaction transaction);
    // The body of the job after those: transactions that no journal of the coordinator knows any
    // more (it was damaged and set aside, or is gone) are rolled back through the deployment's
    // journal and the store's rows. Then each change of `earlierIntents` (transactions whose
    // intent an earlier run left) still recorded is settled by what its folders hold, or its
    // plug-in marked damaged; the person is told of every mark.
    void rollbackTransactionsWithoutJournal(std::vector<transactional::SetAsideJournal> setAside,
                                            std::set<std::uint64_t> earlierIntents);
    // Before a change, under mCoordinatorMutex: finishes each of mWaitingDeployments first, or throws
    // in words naming its plug-in while one still cannot be finished.
    void finishWaitingDeployments(const transactional::ActorLoaderList& loaders);
    // Logs `text` and shows it to the person, once a run however many paths of the start find it;
    // the program goes on.
    void reportRecoveryProblem(const std::string& text);

    // --- Open-in-browser setting (filled beside this class) ---
    // The body of the job that BmCoreApp::onLoggedIn posts.
    void syncOpenInBrowserSetting();
    // getOpenInBrowserSettingImpl as a function job on the worker (broken_promise when teardown
    // drops it unrun).
    boost::future<bool> getOpenInBrowserSetting();
    // The server's value (remembered), else the fallback: the remembered value while closing,
    // otherwise getLocalOpenInBrowserSetting. Throws no std::exception.
    bool getOpenInBrowserSettingImpl();
    // setOpenInBrowserSettingImpl as an action job on the worker; the future completes after it.
    boost::future<void> setOpenInBrowserSetting(bool value);
    // Remembers `value`, posts it to the server and then applies it on the main thread
    // (applyOpenInBrowserSetting) whatever the server answered. Throws no std::exception.
    void setOpenInBrowserSettingImpl(bool value);
    // Hands an "http://" or "https://" address (exact prefixes) to the desktop's handler. False
    // for any other address and when the launch failed. Any thread.
    bool openInBrowser(const std::string& url);

    // --- Host applications (filled beside this class) ---
    std::shared_ptr<entities::HostAppInstanceSet> configuredHostAppInstances() const;
    // The instances found now, through the cached detector.
    std::shared_ptr<entities::HostAppInstanceSet> detectHostAppInstances();
    boost::future<std::shared_ptr<entities::HostAppInstanceSet>> detectHostAppInstancesAsync();
    void loadHostAppSettings();
    // Writes the settings file (0600, through a temporary file renamed over it), then publishes
    // `set`. Throws utils::UiFriendlyException "Cannot write ..." and keeps the old file and set.
    void saveHostAppSettings(std::shared_ptr<entities::HostAppInstanceSet> set);
    // Applies the page's settings to what is detected now; saves and publishes only on success.
    entities::HostAppConfigUpdateResult updateConfiguredHostAppInstances(
        std::shared_ptr<entities::HostAppInstanceSet> incoming);
    boost::future<entities::HostAppConfigUpdateResult> updateConfiguredHostAppInstancesAsync(
        std::shared_ptr<entities::HostAppInstanceSet> incoming);

    // --- Installed products ---
    std::shared_ptr<detector::InstallDetector> makeInstallDetector() const;
    std::shared_ptr<entities::ProductSet> installedProducts() override;
    // {<product id>: {<host-app instance id>: {"product-instance": {"instanceid", "version",
    // "title"}}}}; throws what the install detector throws.
    nlohmann::json detectInstalledProducts() const;
    boost::future<nlohmann::json> detectInstalledProductsAsync();

    // --- Uploads ---
    // Sends the log sessions that `extent` selects ("current", "previous", "allpast"), one form
    // each, to serverorigin.default + "/logs". False for an unknown extent, an archive that could
    // not be made or a refusal by the service. A network failure (a stalled upload, no connection)
    // throws what the person reads once every session was tried. Any thread but the main one (it
    // blocks on the network).
    bool uploadLogs(const std::string& comment, const std::string& extent, const std::string& action);
    // {"application", "configuration", "platform"}: what the log header and the log upload
    // describe the installation with (unredacted; callers redact).
    static nlohmann::json uploaderContext(const Configuration& configuration);
    // One usage upload pass when usage reporting is on; main thread.
    void triggerUsageDataUpload() override;
    // Worker thread; never throws for network errors.
    void attemptAutomatedLogUpload() override;

    // --- What the tray agent implements ---
    // The server refused the account token; tell the page.
    virtual void cppAuthenticatedAccessDenied() = 0;
    virtual void requestUIActivation() = 0;
    // Main thread.
    virtual void productUpdateAvailable(bool available) = 0;
    virtual void sendMessageToPlugins(bool flag, const nlohmann::json& message) = 0;
    virtual bool getLocalOpenInBrowserSetting() = 0;
    virtual void applyOpenInBrowserSetting(bool value);
    // Runs while the status lock is held: must not store or wait for a status.
    virtual void onLoginStatusChanged(AuthStatus status) = 0;

    // The store's host variables for `requirements` (see hostAppVariablesOf), detecting only when
    // "host.id" is asked for.
    std::vector<std::pair<std::string, std::string>> hostAppVariables(const zep::Requirements& requirements);
    // The variables the instances of `detected` that match "host.id", "host.instance_id" and
    // "host.locale" give, in detection order: ("app_install", folder) when hostAppInstallFolder
    // has one, then the instance's path variables. Empty without "host.id".
    static std::vector<std::pair<std::string, std::string>> hostAppVariablesOf(
        const zep::Requirements& requirements, const entities::HostAppInstanceSet& detected);
    // The folder above a plug-ins folder, else the main executable's folder, else none (UTF-8).
    static std::optional<std::string> hostAppInstallFolder(const entities::HostAppInstance& instance);
    // "plug-ins", "plug-ins.localized" or "plugins" in any letter case.
    static bool isPluginsFolderName(const std::string& name);

protected:
    // The first half of teardown: the scheduler stops taking jobs, closing is set, the periodic
    // jobs go, the scheduler ends and the in-flight requests are joined. FinalCoreApp's destructor
    // runs it while every override still exists; running it again does nothing.
    void stopWorkers();

    // Saves the tray settings to tray.config (0600, through a temporary file renamed into place);
    // a failure keeps the old file and is logged.
    void writeTrayConfig();

    // The actor loaders of the application's transactions.
    transactional::ActorLoaderList actorLoaders();

    // Steps of the constructor and the host-settings code, filled beside this class.
    void registerZEPHooks();
    // Throws std::runtime_error "Host app must not be running." while a detected instance that
    // `requirements` name runs.
    void disallowRunningHostApp(const zep::Requirements& requirements);
    std::shared_ptr<const detector::HostAppDetector> makeHostAppDetector();
    // Replaces the configured set that configuredHostAppInstances returns.
    void publishHostAppInstances(std::shared_ptr<entities::HostAppInstanceSet> set);
    // A new, empty detector cache reading time (nanoseconds, steady) from `clock`: lets tests
    // move time instead of waiting.
    void setHostAppDetectorClock(std::function<std::int64_t()> clock);

    // Members, in construction order.
    const Configuration& mConfig;
    Configuration mTrayConfig;
    // The main thread's state: with a main loop marked, its thread; else the first that uses it.
    SequenceChecker mMainSequence;
    LoginState mLogin;
    std::vector<Schedule> mSchedules BM_GUARDED_BY(mMainSequence);
    std::shared_ptr<ActionScheduler> mActionScheduler;
    std::atomic<std::shared_ptr<PackageDelivery>> mPackageDelivery;
    loggingutils::LoggingGroup mLoggingGroup;
    // Actor loaders are installed, used and cleared under this lock only.
    std::mutex mCoordinatorMutex;
    std::mutex mToldLock;
    std::set<std::string> mTold;  // guarded by mToldLock: what reportRecoveryProblem showed this run
    transactional::Coordinator mCoordinator;
    // Transactions of an earlier run known only to their deployment's journal, which the start could
    // not finish (it cannot be opened now): each change waits for them and finishes them first, as
    // for a kept journal of the coordinator. Under mCoordinatorMutex.
    std::set<std::uint64_t> mWaitingDeployments;
    std::atomic<std::shared_ptr<JsonRoller>> mJsonRoller;
    HostAppSettings mHostSettings;
    std::shared_ptr<zep::PackageStore> mPackageStore;
    OpenInBrowserSetting mOpenInBrowserSetting;
    std::atomic<bool> mClosing{false};
    // The start-up jobs that finish interrupted changes, posted and not yet run or dropped.
    class InterruptedChangeJob {
    public:
        explicit InterruptedChangeJob(const std::shared_ptr<std::atomic<int>>& count) : count_(count) { ++*count_; }
        InterruptedChangeJob(InterruptedChangeJob&& other) noexcept : count_(std::move(other.count_)) {}
        InterruptedChangeJob(const InterruptedChangeJob&) = delete;
        InterruptedChangeJob& operator=(const InterruptedChangeJob&) = delete;
        InterruptedChangeJob& operator=(InterruptedChangeJob&&) = delete;
        ~InterruptedChangeJob() {
            if (count_) --*count_;
        }

    private:
        std::shared_ptr<std::atomic<int>> count_;
    };
    std::shared_ptr<std::atomic<int>> mInterruptedChangeJobs = std::make_shared<std::atomic<int>>(0);
    // The fatal-error hook this application replaced; put back when it goes.
    FatalErrorHook mPreviousFatalErrorHook;

private:
    template <class App>
    friend class FinalCoreApp;
    // Only FinalCoreApp implements it, so nothing else derived from this class can be made.
    struct FinalKey {
        explicit FinalKey() = default;
    };
    virtual void madeFinal(FinalKey) = 0;
};

// The most-derived class of every application (`FinalCoreApp<TrayAgentAppWin>`): its destructor
// stops the workers before any override goes, so that a job finishing during teardown still finds
// the whole object. No class in between has to remember to.
template <class App>
class FinalCoreApp final : public App {
public:
    using App::App;
    ~FinalCoreApp() override { this->stopWorkers(); }

private:
    void madeFinal(BmCoreApp::FinalKey) override {}
};

template <typename F, typename R>
boost::future<R> BmCoreApp::launchThread(F&& work) {
    boost::promise<R> promise;
    auto future = promise.get_future();
    auto registration = registerRequest();
    if (!registration) {
        // Boost wraps only the exception being handled, whatever pointer it is given.
        try {
            throw std::runtime_error("The application is closing.");
        } catch (...) {
            promise.set_exception(boost::exception_ptr(std::current_exception()));
        }
        return future;
    }
    // The registration is released only after the promise (and its synchronous continuations).
    bw::bm::utils::startOwnedThread([registration = std::move(*registration), promise = std::move(promise),
                                     work = std::decay_t<F>(std::forward<F>(work))]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                promise.set_value();
            } else {
                promise.set_value(work());
            }
        } catch (...) {
            promise.set_exception(boost::exception_ptr(std::current_exception()));
        }
    });
    return future;
}

}  // namespace bw::bm
