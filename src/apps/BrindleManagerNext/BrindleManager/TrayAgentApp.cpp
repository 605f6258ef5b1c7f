/*
 * Keeps the icon state, the stored tray settings and the user interface in step with events from
 * the core application. Notifications carry their value in a task posted to the main thread, while
 * a changed setting is first stored and then sent to the user interface or applied by restarting
 * it. The constructor sets up the plug-in server and the deployment hooks, and the destructor
 * releases the parts that could still call into this object.
 */
#include "BrindleManagerNext/BrindleManager/TrayAgentApp.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "BrindleManagerNext/BrindleManager/PluginServer.h"
#include "bmcore/config/MtDispatch.h"
#include "bmcore/config/UsageReporting.h"
#include "bmcore/jobs/PackageUpdateAvailability.h"
#include "bmcore/logging/Log.h"
#include "common/Mutex.h"

namespace bw::bm::tray_agent {

namespace {

const char* const kTrayOpenInBrowserKey = "open-in-browser";
const char* const kTrayDisableGpuKey = "webengine.disable-gpu";

const Configuration& trayAgentConfigurationOf(const TrayAppInitContext& context) {
    // Runs while the base class is being initialized, so a missing configuration stops
    // construction before anything is set up.
    if (!context.configuration) throw std::invalid_argument("The tray agent needs a configuration.");
    return *context.configuration;
}

}  // namespace

TrayAgentApp::TrayAgentApp(const TrayAppInitContext& context, std::unique_ptr<PackageDelivery> packageDelivery)
        : BmCoreApp(trayAgentConfigurationOf(context), std::move(packageDelivery), context.logGroup),
          initContext(context) {
    setupPluginServer();
    setupDeploymentInfoRefiner();
    setupExtensionInstaller();
    setupTCCTestCallback();
    LOG(trace) << "[TRAY] TrayAgentApp created.";
}

TrayAgentApp::~TrayAgentApp() {
    // The parts go in this order: the plug-in server, the page's bridge, then the pipe's
    // instances, all before the core application's teardown.
    pluginServer.reset();
    setBridgeServer(nullptr);
    // A plain pointer, cleared before the listener goes so that nothing running during the
    // listener's end can use it.
    uiConnection = nullptr;
    uiListener.reset();
}

void TrayAgentApp::setPackageUpdateCount(std::uint32_t count) {
    postToMainThread([this, count] {
        bw::MutexLock lock(stateMutex);
        // Kept beside the icon's own count for packageUpdateCount, which returns the old number
        // until this task has run.
        lastPackageUpdateCount = count;
        iconState.setPackageUpdateCount(count);
    });
}

std::uint32_t TrayAgentApp::packageUpdateCount() const {
    bw::MutexLock lock(stateMutex);
    return lastPackageUpdateCount;
}

void TrayAgentApp::productUpdateAvailable(bool available) {
    postToMainThread([this, available] {
        bw::MutexLock lock(stateMutex);
        iconState.setFlag(TrayIconState::UpdatesAvailable, available);
    });
}

bool TrayAgentApp::getLocalOpenInBrowserSetting() { return traySettings().getFlag(kTrayOpenInBrowserKey, false); }

void TrayAgentApp::applyOpenInBrowserSetting(bool value) {
    // Stored before the message is sent, so the choice is kept even when no user interface is
    // connected.
    traySettings().putString(kTrayOpenInBrowserKey, value ? "1" : "0");
    sendMessageToUI(ipc::messages_uiapp::open_in_browser{value});
}

void TrayAgentApp::onLoginStatusChanged(AuthStatus status) {
    // The account is read on the main thread: the caller holds the status lock.
    postToMainThread([this, status] {
        bool loggedOut = status == AuthStatus::LoggedOut;
        // An indeterminate status counts as logged out only when there is no account; a status
        // other than these two clears the flag.
        if (status == AuthStatus::Indeterminate) loggedOut = !account().has_value();
        bw::MutexLock lock(stateMutex);
        iconState.setFlag(TrayIconState::LoggedOut, loggedOut);
    });
}

void TrayAgentApp::clearUpdatesAvailable() {
    bw::MutexLock lock(stateMutex);
    iconState.clearFlag(TrayIconState::UpdatesAvailable);
}

bool TrayAgentApp::isGpuDisabled() const { return isGpuDisabledIn(traySettings()); }

bool TrayAgentApp::isGpuDisabledIn(const Configuration& traySettings) {
    return traySettings.getFlag(kTrayDisableGpuKey, false);
}

void TrayAgentApp::toggleGpuDisabled() {
    // A missing key reads as false, so the first toggle writes "1". The value is written before
    // the restart so the new process can find it.
    traySettings().putString(kTrayDisableGpuKey, isGpuDisabled() ? "0" : "1");
    relaunchUI();
}

bool TrayAgentApp::setUsageReporting(bool on) {
    // Asking for the current state ends here, so a repeated "off" does not clear data or refresh
    // the login state again.
    if (on == UsageReporting::isUsageReportingEnabled(configuration())) return on;
    UsageReporting::enableUsageReporting(configuration(), on);
    if (on) connectJsonRoller();
    if (!on) disconnectJsonRoller();
    // Comes after the disconnect, so the plug-ins' route is already gone when the data is cleared.
    if (!on) UsageReporting::clearUsageData(configuration());
    refreshLoginState();
    return on;
}

void TrayAgentApp::resizeWindow(std::int32_t width, std::int32_t height, std::uint32_t value) {
    sendMessageToUI(ipc::messages_uiapp::resize_window{width, height, value});
}

void TrayAgentApp::setWindowSizeLimit(std::int32_t width, std::int32_t height, std::uint32_t kind) {
    sendMessageToUI(ipc::messages_uiapp::window_size_limit{width, height, kind});
}

TrayIconState TrayAgentApp::iconStateSnapshot() const {
    bw::MutexLock lock(stateMutex);
    // Copied field by field, so a field added to TrayIconState appears in the snapshot only when
    // it is added here too.
    TrayIconState copy;
    copy.flags = iconState.flags;
    copy.themeText = iconState.themeText;
    copy.packageUpdateCount = iconState.packageUpdateCount;
    return copy;
}

}  // namespace bw::bm::tray_agent
