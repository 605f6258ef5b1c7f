#pragma once
// The core program's application object: the core application plus what the notification-area
// agent adds (the icon's state, the user-interface pipe, the tray settings). Abstract: the message
// loop, quitting and the user-interface program come from TrayAgentAppWin.
//
// Threads: the notification handlers may be called from any thread; they only post to the main
// thread, where iconState and lastPackageUpdateCount change under stateMutex (the main thread
// alone reads iconState without it).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/core/noncopyable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "BrindleManagerNext/BrindleManager/TrayIconState.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/logging/files/LoggingGroup.h"
#include "bmcore/zep/IllexDeployment.h"
#include "bmcore/zep/store/Callbacks.h"
#include "common/Mutex.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"
#include "ipc/messages/Messages.h"
#include "ipc/messages/UIActivationContext.h"
#include "platform/Handle.h"

namespace bw::bm {
class PackageUpdateAvailability;
}

namespace bw::bm::zep {
class DeploymentInfoRefiner;
class PackageStore;
}  // namespace bw::bm::zep

namespace bw::bm::jcpp {
template <class T>
class JCppServer;
}

namespace bw::bm::tray_agent {

class PluginServer;
class WebInterfaceMain2;
using MainBridgeServer = jcpp::JCppServer<WebInterfaceMain2>;

// What the entry hands to the application.
struct TrayAppInitContext {
    platform::HANDLE singleInstanceEvent = nullptr;  // watched by the run loop; never closed
    bool activateUIOnLaunch = true;
    const Configuration* configuration = nullptr;  // outlives the application
    loggingutils::LoggingGroup logGroup;
};

// The endpoint of the user-interface program's pipe.
inline constexpr const char* kTrayAgentEndpoint = "BrindleManager.TrayAgent";

class TrayAgentApp : public ipc::Listener::Delegate,
                     public ipc::Connection::Delegate,
                     public BmCoreApp,
                     private boost::noncopyable {
public:
    TrayAgentApp(const TrayAppInitContext& context, std::unique_ptr<PackageDelivery> packageDelivery);
    ~TrayAgentApp() override;

    // --- The user-interface program. Main thread only. The first accepted connection that is
    // still open is the user interface; later clients are kept but not listened to.
    bool ListenerConnectionAccepted(ipc::Listener* listener, ipc::Connection* connection) override;
    void ListenerClosed(ipc::Listener* listener, ipc::Connection* connection) override;
    // Drops messages of any other connection unread; bytes that do not decode close the connection.
    void ConnectionMessageArrived(ipc::Connection* connection, const char* data, unsigned size) override;
    void ConnectionClosed(ipc::Connection* connection) override;
    // Prints "[TRAY] MESSAGE received: <name> {}" and acts on it; other connections are ignored.
    virtual void onMessageFromUI(ipc::Connection* connection, const ipc::messages_tray_agent::Message& message);
    // navigate_to_page to a connected user interface, else activateUI with the request.
    bool navigateToPage(const nlohmann::json& pageRequest);
    // A plug-in's navigation request: records its time for the message body's "hostInstanceId"
    // (when a plain name), clears the updates flag and shows the body's page.
    void onNavigationRequest(const nlohmann::json& message);

    // --- The program's life (TrayAgentAppWin).
    virtual int run() = 0;
    virtual void requestExit(int exitCode) = 0;
    virtual bool activateUI(const uidata::UIActivationContext& context) = 0;
    virtual void relaunchUI() = 0;
    // Opens the user interface at start-up unless started at log-on.
    virtual void activateUIOnLaunch();
    virtual void onUIProcessFinished() {}
    // False without a connected user-interface program.
    virtual bool sendMessageToUI(const ipc::messages_uiapp::Message& message);
    virtual void setPackageUpdateCount(std::uint32_t count);
    virtual std::uint32_t packageUpdateCount() const;

    // --- BmCoreApp.
    void productUpdateAvailable(bool available) override;
    bool getLocalOpenInBrowserSetting() override;
    void applyOpenInBrowserSetting(bool value) override;
    void onLoginStatusChanged(AuthStatus status) override;

    // --- Tray settings and small requests.
    // Main thread, at the end of an activation.
    void clearUpdatesAvailable();
    bool isGpuDisabled() const;
    // Whether `traySettings` ask for the browser without the GPU (webengine.disable-gpu).
    static bool isGpuDisabledIn(const Configuration& traySettings);
    // Flips webengine.disable-gpu and restarts a running user interface.
    void toggleGpuDisabled();
    // Returns `on`; nothing changes when it is already the state.
    bool setUsageReporting(bool on);
    void resizeWindow(std::int32_t width, std::int32_t height, std::uint32_t value);
    void setWindowSizeLimit(std::int32_t width, std::int32_t height, std::uint32_t kind);

    // A copy of the icon's state, under the lock (for tests and the tip).
    TrayIconState iconStateSnapshot() const;
    const TrayAppInitContext& initContextRef() const noexcept { return initContext; }

protected:
    std::unique_ptr<ipc::Listener> uiListener;
    ipc::Connection* uiConnection = nullptr;
    TrayIconState iconState;
    TrayAppInitContext initContext;
    mutable bw::Mutex stateMutex;
    std::uint32_t lastPackageUpdateCount BM_GUARDED_BY(stateMutex) = 0;

    // --- Plug-ins (TrayAgentAppPlugins.cpp). The plug-in server's callbacks only post; the
    // handlers run on the main thread, which alone makes, sets up and drops the checker.
public:
    // Hands `message` as compact JSON to every connected plug-in: true once handed to the server
    // (the send's report is logged when it comes); false without a server or for a message that
    // cannot be sent. Any thread.
    virtual bool sendMessageToPlugins(const nlohmann::json& message);
    void sendMessageToPlugins(bool flag, const nlohmann::json& message) override;
    // serverorigin.kiosk + "/permalink/" + the article id the account site gives for the
    // message's body.command[0].reference ("unknown" without a reference, "unknown-article-id"
    // when the lookup fails). Blocks for the request: never on the main thread.
    std::string kioskUrlFor(const nlohmann::json& message);
    // Logs; tells the page once the bridge server exists.
    void cppAuthenticatedAccessDenied() override;
    // At the end of an activation: sets the checker up again when there is one (main thread).
    virtual void onUIActivated();

    // For tests: the checker now, null when none (main thread).
    PackageUpdateAvailability* packageUpdateCheckerForTest() const noexcept { return packageUpdateChecker.get(); }
    PluginServer* pluginServerForTest() const noexcept { return pluginServer.get(); }

protected:
    // Makes (replacing one there before), wires and starts the plug-in server.
    void setupPluginServer();
    // Makes the usage-record roller when missing, opens it on usage.prefix and routes the plug-ins'
    // other tray messages to it.
    void connectJsonRoller();
    // Clears the usage-record route when usage reporting goes off.
    void disconnectJsonRoller();

    // The handlers, on the main thread.
    void onPluginUiLaunch(const nlohmann::json& message);
    void onPluginUiShutdown(const nlohmann::json& message);
    void onPluginUiMessage(const nlohmann::json& message);
    void onPluginNavigationRequest(const nlohmann::json& message);
    void onPluginConnected();
    void onPluginsDisconnected();
    void onPluginAssetUpdateCheck();
    void onPluginTrayMessage(const nlohmann::json& message);
    // Makes the checker when there is none and sets it up.
    void resetPackageUpdateChecker();

    std::unique_ptr<PluginServer> pluginServer;
    std::unique_ptr<PackageUpdateAvailability> packageUpdateChecker;
    // --- The page's bridge.
public:
    // The bridge server the senders use, copied under the lock; none before one is installed and
    // after it is released. Any thread.
    std::shared_ptr<MainBridgeServer> bridgeServerCopy() const;
    // Installs the server (null releases it); on the main thread, whose loop serves it. Also how
    // tests install one.
    void setBridgeServer(std::shared_ptr<MainBridgeServer> server);
    // A package event from the page: on the main thread, sets the package update check up again
    // (without checking at once) when there is one. Any thread; the event itself is not read.
    void onPackageUpdateEvent(nlohmann::json event);

private:
    mutable std::mutex bridgeServerMutex;
    std::shared_ptr<MainBridgeServer> bridgeServer;

    // --- Deployment hooks: the refiner job, the ZXP phase, the folder access test
    // (TrayAgentAppExtensions.cpp). Set up once by the constructor; the hooks run on the store's
    // operation thread (the scheduler's worker), which reads both members after construction.
public:
    // The ZXP phase itself: installs or removes the .zxp files of an extension package of the host
    // application; throws std::runtime_error listing every file that failed.
    void runZxpPhase(const zep::InstalledPackageInstance& instance, zep::DeploymentActionState state,
                     const zep::Emitter& emitter);
    // The refiner hook's deployment callback over `refiner`; a null one logs and schedules nothing.
    zep::DeploymentCallback makeDeploymentInfoRefinerCallback(std::shared_ptr<zep::DeploymentInfoRefiner> refiner);
    // The job "DeploymentInfoRefiner::handleDeploymentOrRemoval"; nothing escapes it.
    static void runDeploymentInfoRefinerAction(const std::shared_ptr<zep::DeploymentInfoRefiner>& refiner,
                                               const zep::InstalledPackageInstance& instance,
                                               zep::DeploymentActionState state) noexcept;
    // The application's extension deployer, null when it could not be set up (web-interface members).
    zep::IllexDeployment* extensionDeployerPtr() const noexcept { return extensionDeployer.get(); }
    std::shared_ptr<zep::DeploymentInfoRefiner> deploymentInfoRefinerForTest() const { return deploymentInfoRefiner; }
    // Tests: the three set-up steps again against `store` (null: no store); the deployer replaced.
    // Main thread, while no job runs.
    void rerunDeploymentHookSetupForTest(const std::shared_ptr<zep::PackageStore>& store);
    void replaceExtensionDeployerForTest(std::unique_ptr<zep::IllexDeployment> deployer);

protected:
    void setupDeploymentInfoRefiner();
    void setupExtensionInstaller();
    void setupTCCTestCallback();

    std::shared_ptr<zep::DeploymentInfoRefiner> deploymentInfoRefiner;
    std::unique_ptr<zep::IllexDeployment> extensionDeployer;

private:
    void setupDeploymentInfoRefiner(const std::shared_ptr<zep::PackageStore>& store);
    void setupExtensionInstaller(const std::shared_ptr<zep::PackageStore>& store);
    void setupTCCTestCallback(const std::shared_ptr<zep::PackageStore>& store);
};

// The host ids of the host application's extension packages begin with this (case-sensitive).
inline constexpr std::string_view kZxpHostPrefix = "Adobe.Illustrator.CEP";

// "Install", "Update", "Remove", "Update", "Update", "Install" for 0 to 5; "Unknown" otherwise.
std::string deploymentActionName(zep::DeploymentActionState state);

}  // namespace bw::bm::tray_agent
