#include "BrindleManagerNext/BrindleManager/TrayAgentApp.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "bmcore/config/MtDispatch.h"
#include "bmcore/config/UsageReporting.h"
#include "bmcore/logging/Log.h"

namespace bw::bm::tray_agent {

namespace {

const char* const kTrayOpenInBrowserKey = "open-in-browser";
const char* const kTrayDisableGpuKey = "webengine.disable-gpu";

const Configuration& trayAgentConfigurationOf(const TrayAppInitContext& context) {
    if (!context.configuration) throw std::invalid_argument("The tray agent needs a configuration.");
    return *context.configuration;
}

}  // namespace

TrayAgentApp::TrayAgentApp(const TrayAppInitContext& context, std::unique_ptr<PackageDelivery> packageDelivery)
        : BmCoreApp(trayAgentConfigurationOf(context), std::move(packageDelivery), context.logGroup),
          initContext(context) {
    LOG(trace) << "TrayAgentApp created.";
}

TrayAgentApp::~TrayAgentApp() {
    // Closes the pipe's instances before the core application's teardown.
    uiConnection = nullptr;
    uiListener.reset();
}

bool TrayAgentApp::ListenerConnectionAccepted(ipc::Listener*, ipc::Connection*) {
    LOG(info) << "A client connected to " << kTrayAgentEndpoint << "; no user-interface program is served yet.";
    return false;
}

void TrayAgentApp::ListenerClosed(ipc::Listener*, ipc::Connection* connection) {
    if (connection == uiConnection) uiConnection = nullptr;
}

void TrayAgentApp::ConnectionMessageArrived(ipc::Connection*, const char*, unsigned size) {
    LOG(debug) << "Ignored a message of " << size << " bytes from the user-interface pipe.";
}

void TrayAgentApp::ConnectionClosed(ipc::Connection*) {}

void TrayAgentApp::activateUIOnLaunch() {
    if (initContext.activateUIOnLaunch) activateUI(uidata::UIActivationContext{});
}

// The package-update checker comes with the plug-in server; nothing to re-arm without it.
void TrayAgentApp::onUIActivated() {}

bool TrayAgentApp::sendMessageToUI(const ipc::messages_uiapp::Message& message) {
    if (!uiConnection) return false;
    const auto bytes = ipc::messages_uiapp::encode(message);
    return uiConnection->send(bytes.data(), static_cast<unsigned>(bytes.size()));
}

bool TrayAgentApp::sendMessageToPlugins(const nlohmann::json& message) {
    LOG(warning) << "No plug-in server to send to: " << message.dump();
    return false;
}

void TrayAgentApp::setPackageUpdateCount(std::uint32_t count) {
    postToMainThread([this, count] {
        std::lock_guard lock(stateMutex);
        lastPackageUpdateCount = count;
        iconState.setPackageUpdateCount(count);
    });
}

std::uint32_t TrayAgentApp::packageUpdateCount() const {
    std::lock_guard lock(stateMutex);
    return lastPackageUpdateCount;
}

// The plug-ins hear of it once the plug-in server exists.
void TrayAgentApp::cppAuthenticatedAccessDenied() { LOG(warning) << "The server refused the account token."; }

void TrayAgentApp::productUpdateAvailable(bool available) {
    postToMainThread([this, available] {
        std::lock_guard lock(stateMutex);
        iconState.setFlag(TrayIconState::UpdatesAvailable, available);
    });
}

void TrayAgentApp::sendMessageToPlugins(bool /*flag*/, const nlohmann::json& message) { sendMessageToPlugins(message); }

bool TrayAgentApp::getLocalOpenInBrowserSetting() { return traySettings().getFlag(kTrayOpenInBrowserKey, false); }

void TrayAgentApp::applyOpenInBrowserSetting(bool value) {
    traySettings().putString(kTrayOpenInBrowserKey, value ? "1" : "0");
    sendMessageToUI(ipc::messages_uiapp::open_in_browser{value});
}

void TrayAgentApp::onLoginStatusChanged(AuthStatus status) {
    // The account is read on the main thread: the caller holds the status lock.
    postToMainThread([this, status] {
        bool loggedOut = status == AuthStatus::LoggedOut;
        if (status == AuthStatus::Indeterminate) loggedOut = !account().has_value();
        std::lock_guard lock(stateMutex);
        iconState.setFlag(TrayIconState::LoggedOut, loggedOut);
    });
}

void TrayAgentApp::clearUpdatesAvailable() {
    std::lock_guard lock(stateMutex);
    iconState.clearFlag(TrayIconState::UpdatesAvailable);
}

bool TrayAgentApp::isGpuDisabled() const { return traySettings().getFlag(kTrayDisableGpuKey, false); }

void TrayAgentApp::toggleGpuDisabled() {
    traySettings().putString(kTrayDisableGpuKey, isGpuDisabled() ? "0" : "1");
    relaunchUI();
}

bool TrayAgentApp::setUsageReporting(bool on) {
    if (on == UsageReporting::isUsageReportingEnabled(configuration())) return on;
    UsageReporting::enableUsageReporting(configuration(), on);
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
    std::lock_guard lock(stateMutex);
    TrayIconState copy;
    copy.flags = iconState.flags;
    copy.themeText = iconState.themeText;
    copy.packageUpdateCount = iconState.packageUpdateCount;
    return copy;
}

}  // namespace bw::bm::tray_agent
