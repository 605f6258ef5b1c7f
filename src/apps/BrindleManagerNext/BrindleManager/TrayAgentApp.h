#pragma once
// The core program's application object: the core application plus what the notification-area
// agent adds (the icon's state, the user-interface pipe, the tray settings). Abstract: the message
// loop, quitting and the user-interface program come from TrayAgentAppWin.
//
// Threads: the notification handlers may be called from any thread; they only post to the main
// thread, where iconState and lastPackageUpdateCount change under stateMutex.
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/core/noncopyable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "BrindleManagerNext/BrindleManager/TrayIconState.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/logging/files/LoggingGroup.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"
#include "ipc/Messages.h"
#include "ipc/UIActivationContext.h"
#include "platform/Handle.h"

namespace bw::bm::tray_agent {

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

    // --- The pipe's delegates. The user-interface program's side comes with that program: until
    // then a client is turned away.
    bool ListenerConnectionAccepted(ipc::Listener* listener, ipc::Connection* connection) override;
    void ListenerClosed(ipc::Listener* listener, ipc::Connection* connection) override;
    void ConnectionMessageArrived(ipc::Connection* connection, const char* data, unsigned size) override;
    void ConnectionClosed(ipc::Connection* connection) override;

    // --- The program's life (TrayAgentAppWin).
    virtual int run() = 0;
    virtual void requestExit(int exitCode) = 0;
    virtual bool activateUI(const uidata::UIActivationContext& context) = 0;
    virtual void relaunchUI() = 0;
    // Opens the user interface at start-up unless started at log-on.
    virtual void activateUIOnLaunch();
    virtual void onUIActivated();
    virtual void onUIProcessFinished() {}
    // False without a connected user-interface program.
    virtual bool sendMessageToUI(const ipc::messages_uiapp::Message& message);
    // There is no plug-in server yet: warns and returns false.
    virtual bool sendMessageToPlugins(const nlohmann::json& message);
    virtual void setPackageUpdateCount(std::uint32_t count);
    virtual std::uint32_t packageUpdateCount() const;

    // --- BmCoreApp.
    void cppAuthenticatedAccessDenied() override;
    void productUpdateAvailable(bool available) override;
    void sendMessageToPlugins(bool flag, const nlohmann::json& message) override;
    bool getLocalOpenInBrowserSetting() override;
    void applyOpenInBrowserSetting(bool value) override;
    void onLoginStatusChanged(AuthStatus status) override;

    // --- Tray settings and small requests.
    // Main thread, at the end of an activation.
    void clearUpdatesAvailable();
    bool isGpuDisabled() const;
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
    mutable std::mutex stateMutex;
    std::uint32_t lastPackageUpdateCount = 0;
};

}  // namespace bw::bm::tray_agent
