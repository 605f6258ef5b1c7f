/*
 * Builds, starts and tears down the application object, and connects its parts through callbacks.
 * The constructor registers the object and then installs the network, fatal-error and
 * package-store callbacks; initialise() follows and brings stored state up; the destructor stops
 * the workers before it takes the registrations back. Slow work such as host-application detection
 * is posted as named jobs, with futures carrying the results. Callbacks that may run late look the
 * application up again, by instance pointer or by identity, instead of relying on a captured
 * object.
 */
#include "bmcore/app/BmCoreApp.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "bmcore/logging/Log.h"
#include "bmcore/logging/LogNoThrow.h"
#include "bmcore/network/Network.h"
#include "bmcore/transactional/FailureReporter.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/store/ApplicationHost.h"
#include "bmcore/zep/store/PackageStore.h"
#include "common/ExceptionText.h"
#include "detector/HostAppConfigUpdateResult.h"
#include "detector/HostAppDetector.h"
#include "detector/HostAppInstance.h"
#include "jsonroller/JsonRoller.h"

namespace bw::bm {

namespace {

std::atomic<BmCoreApp*> coreAppInstancePointer{nullptr};

// Clears the instance pointer when construction fails after it was set.
struct CoreAppInstanceClaim {
    BmCoreApp* app;
    bool kept = false;
    ~CoreAppInstanceClaim() {
        if (kept) return;
        BmCoreApp* expected = app;
        // Clears the pointer only if it still names this object; if another application has stored
        // itself meanwhile, the exchange fails and that one stays registered.
        coreAppInstancePointer.compare_exchange_strong(expected, nullptr);
    }
};

// A transaction that cannot be finished ends the program through the report on the main thread.
transactional::FailureReporter coreAppFailureReporter() {
    // The text is copied into the posted task, because the caller's string may be gone when the
    // main thread gets to it. The application is looked up only then; if there is none any more,
    // the default reporter takes the text.
    return [](const std::string& text) {
        dispatchToUIThread([text] {
            if (auto* app = BmCoreApp::instance()) {
                app->reportError(text, true);
                return;
            }
            transactional::defaultFailureReporter()(text);
        });
    };
}

}  // namespace

// The callbacks given to the members here capture this, so those members must not call them once
// the object is gone. The last browser-setting hook does not apply the value where it is called
// but posts it to the main thread.
BmCoreApp::BmCoreApp(const Configuration& configuration, std::unique_ptr<PackageDelivery> packageDelivery,
                     const loggingutils::LoggingGroup& loggingGroup)
        : mConfig(configuration),
          mLogin(configuration, [this](AuthStatus status) { onLoginStatusChanged(status); }),
          mActionScheduler(std::make_shared<ActionScheduler>()),
          mPackageDelivery(std::shared_ptr<PackageDelivery>(std::move(packageDelivery))),
          mLoggingGroup(loggingGroup),
          mCoordinator(configuration.getPath("application.coordinator-journal-folder"), {}, coreAppFailureReporter()),
          mHostSettings(configuration),
          mOpenInBrowserSetting(OpenInBrowserSetting::Hooks{
              [this] { return getAppURL(); }, [this] { return closing(); },
              [this] { return getLocalOpenInBrowserSetting(); },
              [this](bool value) { postToMainThread([this, value] { applyOpenInBrowserSetting(value); }); }}) {
    // A null delivery is replaced by the offline one, so the member holds an object before the
    // application is registered.
    if (!mPackageDelivery.load()) mPackageDelivery.store(std::make_shared<PackageDeliveryOffline>());
    coreAppInstancePointer.store(this);
    CoreAppInstanceClaim claim{this};
    setInstance(this);
    try {
        // Captures a Ref rather than this: the identity is checked first, and the pointer inside
        // is followed only while that same application is still registered. Otherwise the request
        // goes without an account.
        Network::setup(mConfig, [app = ref()]() -> std::optional<Account> {
            if (!isInstance(app.identity)) return std::nullopt;
            return app.app->account();
        });
        // The earlier hook is kept so that teardown can put it back. The new one finds the
        // application through instance() and does nothing once that pointer is cleared.
        mPreviousFatalErrorHook = setFatalErrorHook([](const std::string& message) {
            if (auto* app = BmCoreApp::instance()) app->reportError(message, true);
        });

        zep::ApplicationHost host([this] { return startTransaction(); },
                                  [this](const zep::Requirements& requirements) {
                                      std::map<std::string, std::string> variables;
                                      // The first instance that gives a name keeps it.
                                      for (auto& [name, value] : hostAppVariables(requirements))
                                          variables.emplace(name, value);
                                      return variables;
                                  },
                                  [this](functional::unique_function<void()> task) {
                                      // Store tasks run as scheduler jobs under one job name.
                                      // After teardown has released the scheduler,
                                      // actionScheduler() throws here instead of queueing the
                                      // task.
                                      actionScheduler().scheduleAction(std::move(task), coreapp_jobs::storeTask);
                                  });
        mPackageStore = std::make_shared<zep::PackageStore>(mConfig, std::move(host));
        registerZEPHooks();
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the hook and the
        // registration are taken back here. The claim clears the instance pointer as the exception
        // leaves.
        setFatalErrorHook(std::move(mPreviousFatalErrorHook));
        setInstance(nullptr);
        throw;
    }
    // Set only after the last step that must succeed; any throw before this leaves the claim to
    // clear the pointer.
    claim.kept = true;
    LOG(trace) << "[app] BmCoreApp created.";
}

BmCoreApp::~BmCoreApp() {
    // Comes first, while instance() still answers, so that work just finishing can still find the
    // application.
    stopWorkers();
    coreAppInstancePointer.store(nullptr);
    setInstance(nullptr);
    // Requests made from now on carry no token.
    Network::setup(mConfig, [] { return std::optional<Account>(); });
    // The hook that was there before this application goes back (none when there was none).
    setFatalErrorHook(std::move(mPreviousFatalErrorHook));
    // An exception leaving a destructor would end the program, so a failed save is only logged.
    try {
        writeTrayConfig();
    } catch (const std::exception& e) {
        LOG_NOTHROW(error, "[app] Cannot save the tray settings: " << utils::describeException(e));
    }
}

void BmCoreApp::stopWorkers() {
    // Before anything can see the application closing: a job that ends when it sees that must
    // not let the next queued job start.
    if (mActionScheduler) mActionScheduler->stopTakingJobs();
    mClosing.exchange(true);
    mLogin.stop();
    // Teardown runs on the thread that owns the object, which takes the main thread's state over
    // now that no job can reach it.
    mMainSequence.unbind();
    BM_CHECK_SEQUENCE(mMainSequence);
    mSchedules.clear();
    // From here actionScheduler() throws, and weak pointers handed out earlier no longer lock
    // unless someone else still holds the scheduler.
    mActionScheduler.reset();
    waitForRequests();
}

// The order matters: uncommitted transactions are rolled back before the package store is
// initialised and the schedule is set up, so neither starts on half-finished changes. The
// host-application settings are loaded by a posted job and may not be there yet when this returns.
void BmCoreApp::initialise() {
    rollbackUncommitedTransactions();
    readTrayConfig();
    postAction(coreapp_jobs::loadHostAppSettings, [this] { loadHostAppSettings(); });
    mPackageStore->initialise();
    setupInitialSchedule();
    LOG(trace) << "[app] Initialised BmCoreApp.";
}

BmCoreApp* BmCoreApp::instance() noexcept { return coreAppInstancePointer.load(); }

bool BmCoreApp::isCurrent(const Ref& app) noexcept {
    // The order of the tests protects the last one: closing() is called on the object only after
    // the identity has shown that it is still registered. A null or outdated reference gives
    // false.
    return app.app != nullptr && isInstance(app.identity) && !app.app->closing();
}

ActionScheduler& BmCoreApp::actionScheduler() {
    if (!mActionScheduler) throw std::logic_error("The action scheduler was released.");
    return *mActionScheduler;
}

std::weak_ptr<ActionScheduler> BmCoreApp::actionSchedulerWeak() const { return mActionScheduler; }

void BmCoreApp::applyOpenInBrowserSetting(bool) {}

// --- The open-in-browser setting's part ---

void BmCoreApp::syncOpenInBrowserSetting() { mOpenInBrowserSetting.sync(); }

boost::future<bool> BmCoreApp::getOpenInBrowserSetting() {
    return postFunction(coreapp_jobs::getOpenInBrowserSetting, [this] { return getOpenInBrowserSettingImpl(); });
}

bool BmCoreApp::getOpenInBrowserSettingImpl() { return mOpenInBrowserSetting.fetch(); }

boost::future<void> BmCoreApp::setOpenInBrowserSetting(bool value) {
    // Dropped unrun by teardown, the promise goes with the job and the future holds broken_promise.
    auto promise = std::make_shared<boost::promise<void>>();
    auto future = promise->get_future();
    postAction(coreapp_jobs::setOpenInBrowserSetting, [this, value, promise] {
        setOpenInBrowserSettingImpl(value);
        // Reached only after the store call has returned, so a future that holds a value means the
        // setting was handed over.
        promise->set_value();
    });
    return future;
}

void BmCoreApp::setOpenInBrowserSettingImpl(bool value) { mOpenInBrowserSetting.store(value); }

bool BmCoreApp::openInBrowser(const std::string& url) { return OpenInBrowserSetting::open(url); }

// --- The host-application settings' part ---

std::shared_ptr<entities::HostAppInstanceSet> BmCoreApp::configuredHostAppInstances() const {
    return mHostSettings.configured();
}

std::shared_ptr<entities::HostAppInstanceSet> BmCoreApp::detectHostAppInstances() { return mHostSettings.detect(); }

boost::future<std::shared_ptr<entities::HostAppInstanceSet>> BmCoreApp::detectHostAppInstancesAsync() {
    return postFunction(coreapp_jobs::detectHostAppInstancesAsync, [this] { return detectHostAppInstances(); });
}

void BmCoreApp::publishHostAppInstances(std::shared_ptr<entities::HostAppInstanceSet> set) {
    mHostSettings.publish(std::move(set));
}

void BmCoreApp::loadHostAppSettings() { mHostSettings.load(); }

void BmCoreApp::saveHostAppSettings(std::shared_ptr<entities::HostAppInstanceSet> set) {
    mHostSettings.save(std::move(set));
}

entities::HostAppConfigUpdateResult BmCoreApp::updateConfiguredHostAppInstances(
    std::shared_ptr<entities::HostAppInstanceSet> incoming) {
    return mHostSettings.update(std::move(incoming));
}

boost::future<entities::HostAppConfigUpdateResult> BmCoreApp::updateConfiguredHostAppInstancesAsync(
    std::shared_ptr<entities::HostAppInstanceSet> incoming) {
    // The closure owns a share of the incoming set, which keeps it alive until the job has run
    // even if the caller lets go of it.
    return postFunction(coreapp_jobs::updateConfiguredHostAppInstancesAsync,
                        [this, incoming = std::move(incoming)] { return updateConfiguredHostAppInstances(incoming); });
}

std::shared_ptr<const detector::HostAppDetector> BmCoreApp::makeHostAppDetector() {
    return mHostSettings.makeDetector();
}

void BmCoreApp::setHostAppDetectorClock(std::function<std::int64_t()> clock) {
    mHostSettings.setDetectorClock(std::move(clock));
}

std::vector<std::pair<std::string, std::string>> BmCoreApp::hostAppVariables(const zep::Requirements& requirements) {
    // Checked before detection, so requirements without a host id do not pay for a search.
    if (!requirements.lookup("host.id")) return {};
    const auto detected = detectHostAppInstances();
    if (!detected) return {};
    return hostAppVariablesOf(requirements, *detected);
}

// Collects variables from the detected instances that match. The family id must be equal; instance
// id and locale narrow the choice only when the requirements name them. Names can repeat: two
// matches in /opt/a and /opt/b give app_install twice, and the package store's callback then keeps
// /opt/a.
std::vector<std::pair<std::string, std::string>> BmCoreApp::hostAppVariablesOf(
    const zep::Requirements& requirements, const entities::HostAppInstanceSet& detected) {
    std::vector<std::pair<std::string, std::string>> variables;
    const auto hostId = requirements.lookup("host.id");
    if (!hostId) return variables;
    const auto instanceId = requirements.lookup("host.instance_id");
    const auto locale = requirements.lookup("host.locale");
    for (const auto& instance : detected.instances()) {
        if (!instance || instance->familyId() != *hostId) continue;
        if (instanceId && *instanceId != instance->neutralInstanceId()) continue;
        if (locale) {
            const auto& locales = instance->foundLocales();
            if (std::find(locales.begin(), locales.end(), *locale) == locales.end()) continue;
        }
        // Added ahead of the instance's own paths, so where the first value of a name wins, this
        // folder beats a path also called app_install.
        if (auto folder = hostAppInstallFolder(*instance)) variables.emplace_back("app_install", *folder);
        for (const auto& variable : instance->paths()) variables.push_back(variable);
    }
    return variables;
}

// Prefers the parent of the plug-ins folder and falls back to the executable's folder.
// "/opt/App/Plug-ins/" loses its trailing slash, its last part is recognised, and "/opt/App" is
// returned. A bare "Plug-ins" has no parent, so the executable decides; without a usable folder
// there either, the result is empty.
std::optional<std::string> BmCoreApp::hostAppInstallFolder(const entities::HostAppInstance& instance) {
    if (const auto& plugins = instance.pluginPath()) {
        std::filesystem::path path(*plugins);
        // "…/Plug-ins/" names the same folder as "…/Plug-ins".
        if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
        if (isPluginsFolderName(path.filename().string()) && !path.parent_path().empty())
            return path.parent_path().string();
    }
    if (const auto& executable = instance.mainExecutablePath()) {
        if (!executable->parent_path().empty()) return executable->parent_path().string();
    }
    return std::nullopt;
}

// Ignores case, so "Plug-Ins" matches too. The lambda takes unsigned char because std::tolower is
// undefined for negative values, which the bytes of a non-ASCII name can be.
bool BmCoreApp::isPluginsFolderName(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "plug-ins" || lower == "plug-ins.localized" || lower == "plugins";
}

}  // namespace bw::bm
