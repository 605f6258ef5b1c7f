/*
 * Links package events and the page: progress goes out through a listener that looks the bridge
 * server up for each event, and an event handed to the application sets the update check up again
 * on the main thread. The server pointer is read and swapped under its mutex, while senders work
 * on their own copy of it.
 */
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Notifications.h"

#include <exception>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManager/TrayAgentApp.h"
#include "bmcore/jobs/PackageUpdateAvailability.h"
#include "bmcore/logging/Log.h"
#include "bmcore/zep/store/ResultJson.h"
#include "jcpp/JCppServer.h"

namespace bw::bm::tray_agent {

std::shared_ptr<MainBridgeServer> TrayAgentApp::bridgeServerCopy() const {
    std::lock_guard lock(bridgeServerMutex);
    return bridgeServer;
}

void TrayAgentApp::setBridgeServer(std::shared_ptr<MainBridgeServer> server) {
    {
        std::lock_guard lock(bridgeServerMutex);
        bridgeServer.swap(server);
    }
    // The previous one goes here, outside the lock (or later, with a sender's last copy).
}

void TrayAgentApp::onPackageUpdateEvent(nlohmann::json /*event*/) {
    // The checker is tested and used inside the posted job, so on the main thread, whichever
    // thread delivered the event.
    postToMainThread([this] {
        if (!packageUpdateChecker) {
            LOG(debug) << "[TRAY] A package event came while no package update check is set up.";
            return;
        }
        LOG(debug) << "[TRAY] A package event sets the package update check up again.";
        packageUpdateChecker->setup(false);
    });
}

std::shared_ptr<MainBridgeServer> currentBridgeServer() {
    // The cast gives null for no application and for one of another type, so both cases yield no
    // server.
    auto* app = dynamic_cast<TrayAgentApp*>(BmCoreApp::instance());
    return app ? app->bridgeServerCopy() : nullptr;
}

zep::Listener makeDefaultZEPListener() {
    return [](zep::Event<zep::Progress> event) {
        if (const auto server = currentBridgeServer()) {
            try {
                server->emitNotification("ZEPEvent", event);
            } catch (const std::exception& e) {
                LOG(warning) << "[WebUI] A package event was not sent to the page: " << e.what();
            }
        }
        return true;
    };
}

}  // namespace bw::bm::tray_agent
