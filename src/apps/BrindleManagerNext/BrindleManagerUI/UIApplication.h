#pragma once
// The application object of the user-interface program: one per process, reachable through
// instance(). Its constructor reads the options, builds the configuration the core program handed
// over (or the program's own), picks the log group, starts logging and loads ui.config. It receives
// the core program's messages (the tray channel) and holds what the parts of the program share.
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/future.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrindleManagerNext/BrindleManagerUI/Shortcuts.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/logging/files/LoggingGroup.h"
#include "bmcore/schedule/Timer.h"
#include "ipc/Connection.h"
#include "ipc/messages/Messages.h"
#include "ipc/messages/UIActivationContext.h"

namespace bw::bm {

namespace entities {
class HostAppInstanceSet;
struct SendReport;
}  // namespace entities
namespace jcpp {
template <class T>
class JCppServer;
}
class AppWindow;
class BrowserApp;
class PluginServer;
class WebInterfaceUI;

// The cool-down after the user closed the window, before the program ends.
inline constexpr double kDefaultCooldownSeconds = 300;

class UIApplication : public ipc::Connection::Delegate {
public:
    // `arguments` without the program name. Throws what the options parser, the Base64 check, the
    // INI reader, the UTF-8 check, Configuration::create or makeLoggingGroup throw.
    explicit UIApplication(std::vector<std::string> arguments, double cooldownSeconds = kDefaultCooldownSeconds);
    UIApplication(const UIApplication&) = delete;
    UIApplication& operator=(const UIApplication&) = delete;

    // One message of the core program: decoded, printed and acted on. Throws std::runtime_error
    // "Unknown IPC connection in the UI app" for another connection and the decoder's errors.
    void ConnectionMessageArrived(ipc::Connection* connection, const char* data, unsigned size) override;
    void ConnectionClosed(ipc::Connection* connection) override;

    // Saves ui.config, clears instance(), then releases the servers, the connection and the timer.
    ~UIApplication() override;

    // The whole run of the program after construction; the exit code.
    virtual int run() = 0;
    // Asks the browsers to close; the program ends with 0 whatever the code.
    virtual void requestExit(int exitCode) = 0;
    // Ends the message loop with 0.
    virtual void exitRunLoop() = 0;
    // The application window, null while there is none.
    virtual AppWindow* appWindow() = 0;
    virtual void onTrayConnectionLost();
    // Shows the window for the core program or a plug-in. Without a window the latest context
    // waits until `run` has made one; once `run` has destroyed it, the context is dropped.
    virtual void activateWindow(const uidata::UIActivationContext& context);
    virtual void bringWindowToFront();
    // The user closed the window (it hid itself): ends the loop when the browsers are closing,
    // else starts the cool-down once no showing is left.
    virtual void onWindowClosed();
    virtual void onWindowResized();
    // A browser is about to close: the next closing of the window ends the loop.
    virtual bool onBrowserDoClose();
    // The browser process ended: the run ends, as a failure when nobody had asked the browsers to
    // close and the program was not ending (how it ended is in the log).
    void onBrowserProcessEnded();
    virtual bool isBlockedShortcut(const KeyEvent& event) = 0;
    virtual void onMessageFromTrayAgent(const ipc::messages_uiapp::Message& message);
    // False without a connection or when the send failed.
    virtual bool sendMessageToTrayAgent(const ipc::messages_tray_agent::Message& message);
    // Nothing here; the program's own class starts the core program.
    virtual void launchCoreProcess(bool launch);

    // The process's application object, or null.
    static UIApplication* instance() noexcept;

    std::shared_ptr<Configuration> configuration() const { return configuration_; }
    const loggingutils::LoggingGroup& logGroupFolder() const noexcept { return logGroup_; }
    const std::vector<std::string>& arguments() const noexcept { return arguments_; }
    boost::property_tree::ptree& uiConfig() noexcept { return uiConfig_; }

    // Reads ui.config over uiConfig() (see loadUIConfigFile); saveUIConfig writes it back.
    void loadUIConfig();
    void saveUIConfig();
    // The local open-in-browser setting of ui.config; logs it.
    bool getOpenInBrowserSetting();
    // The cool-down has run out: ends the program unless the window was shown again.
    void onCooldownTimerFired();
    // Makes the bridge server of the page on BrindleManagerBridge.UI (a held one is destroyed first).
    void startJCppServer();
    // [plug-in server]
    // Makes and starts the plug-in server when there is none yet, the window was shown and not
    // closed since, and the page's client is ready: at the later of the two, once per process.
    // UI thread.
    virtual void startPluginServer();
    // A plug-in's message, on the plug-in server's loop thread: a command list left empty by the
    // open-in-browser filter drops it; otherwise the UI thread shows and raises the window and
    // hands it to a ready page as "uiMessageReceived".
    void messageReceivedFromBWCore(const nlohmann::json& message);
    // The page's text to every connected plug-in; UI thread. Without a plug-in server the future
    // fails with "No connected to any BWCore plugin"; what PluginServer::sendMessage throws
    // leaves the call.
    boost::future<entities::SendReport> sendMessageToPlugins(const std::string& text);
    // [/plug-in server]

    void onOpenInBrowserSetting(bool value);
    void onActiveHostApps(const std::string& text);

    jcpp::JCppServer<WebInterfaceUI>* bridgeServer() const noexcept { return bridgeServer_.get(); }
    // The window was shown by an activation and not closed since. Any thread.
    bool windowShown() const noexcept { return windowShown_.load(); }

protected:
    // Releases the plug-in server, then the bridge server, then the connection to the core
    // program: the plug-in server's thread posts to the loop and its sends report through the
    // bridge. Here, where both servers' types are whole.
    void releaseServers();

    bool exitRequested_ = false;
    bool closeAsked_ = false;            // the browsers were asked to close
    bool browserEndedUnasked_ = false;   // set by onBrowserProcessEnded
    bool windowClosedByPerson_ = false;  // hidden by the person's close since it was last shown
    // Read by the browser's pump requests, which may come from another thread.
    std::atomic<bool> windowShown_{false};
    std::vector<std::string> arguments_;
    int openWindowCount_ = 0;
    bool acceptingActivation_ = true;
    double cooldownSeconds_;
    Timer cooldownTimer_;
    std::unique_ptr<ipc::Connection> trayConnection_;
    std::unique_ptr<jcpp::JCppServer<WebInterfaceUI>> bridgeServer_;
    std::shared_ptr<PluginServer> pluginServer_;  // none until the plug-in server exists
    // [plug-in server]
    // Set once on the UI thread before the server starts; the UI thread's work for a plug-in
    // message holds a copy and does nothing once the server (and so the application) is gone.
    std::weak_ptr<PluginServer> pluginServerAlive_;
    // The open-in-browser setting of uiConfig_, written on the UI thread and read on the plug-in
    // server's loop thread.
    std::atomic<bool> openInBrowserForPlugins_{false};
    // [/plug-in server]
    std::shared_ptr<Configuration> configuration_;
    boost::property_tree::ptree uiConfig_;
    boost::promise<std::shared_ptr<entities::HostAppInstanceSet>> hostAppsPromise_;
    bool hostAppsSettled_ = false;
    loggingutils::LoggingGroup logGroup_;

    // The browser application while `run` holds one (not owned).
    BrowserApp* browser_ = nullptr;
    // An activation that came before the window; applied by `run` once the window exists.
    std::optional<uidata::UIActivationContext> pendingActivation_;
    // Set by `run` once it has destroyed the window: waiting activations are then dropped.
    bool windowGone_ = false;
};

}  // namespace bw::bm
