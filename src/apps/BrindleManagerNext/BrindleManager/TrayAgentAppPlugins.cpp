// The tray agent's side of the plug-in conversation: the plug-in server's set-up, the handlers of
// the plug-ins' messages, the broadcast to the plug-ins, the help-article address and the usage
// records.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <utility>

#include "BrindleManagerNext/BrindleManager/PluginServer.h"
#include "BrindleManagerNext/BrindleManager/TrayAgentApp.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceMain2.h"
#include "bmcore/config/UsageReporting.h"
#include "bmcore/jobs/PackageUpdateAvailability.h"
#include "bmcore/logging/Log.h"
#include "bmcore/network/Network.h"
#include "bmcore/zep/update/PackageUpdateNotification.h"
#include "common/ExceptionText.h"
#include "common/JsonParse.h"
#include "jcpp/JCppServer.h"
#include "jsonroller/JsonRoller.h"

namespace bw::bm::tray_agent {

namespace {

// `text` as one path segment: all but the unreserved characters encoded, and a segment of dots
// alone encoded too, so that "." or ".." cannot climb out of the article path.
std::string pluginArticleSegment(const std::string& text) {
    std::string segment = zep::percentEncodeNavigationArgument(text);
    if (segment.find_first_not_of('.') == std::string::npos) {
        std::string dots;
        for (std::size_t i = 0; i < segment.size(); ++i) dots += "%2E";
        segment = dots;
    }
    return segment;
}

// body.command[0].reference when every step is of the right kind; empty otherwise.
std::string pluginArticleReference(const nlohmann::json& message) {
    if (!message.is_object()) return {};
    const auto body = message.find("body");
    if (body == message.end() || !body->is_object()) return {};
    const auto command = body->find("command");
    if (command == body->end() || !command->is_array() || command->empty()) return {};
    const nlohmann::json& first = command->front();
    if (!first.is_object()) return {};
    const auto reference = first.find("reference");
    if (reference == first.end() || !reference->is_string()) return {};
    return reference->get<std::string>();
}

}  // namespace

void TrayAgentApp::setupPluginServer() {
    auto fresh = std::make_unique<PluginServer>();
    pluginServer = std::move(fresh);
    if (UsageReporting::isUsageReportingEnabled(configuration())) connectJsonRoller();

    // Each callback only posts: the handlers run on the main thread, never under the server's lock.
    pluginServer->setUiLaunchCallback(
        [this](nlohmann::json message) { postToMainThread([this, m = std::move(message)] { onPluginUiLaunch(m); }); });
    pluginServer->setUiShutdownCallback([this](nlohmann::json message) {
        postToMainThread([this, m = std::move(message)] { onPluginUiShutdown(m); });
    });
    pluginServer->setUiMessageCallback(
        [this](nlohmann::json message) { postToMainThread([this, m = std::move(message)] { onPluginUiMessage(m); }); });
    pluginServer->setNavigationRequestCallback([this](nlohmann::json message) {
        postToMainThread([this, m = std::move(message)] { onPluginNavigationRequest(m); });
    });
    pluginServer->setConnectedCallback([this](nlohmann::json) { postToMainThread([this] { onPluginConnected(); }); });
    pluginServer->setDisconnectedCallback(
        [this](nlohmann::json) { postToMainThread([this] { onPluginsDisconnected(); }); });
    pluginServer->setAssetUpdateCheckCallback(
        [this](nlohmann::json) { postToMainThread([this] { onPluginAssetUpdateCheck(); }); });
    pluginServer->start();
}

void TrayAgentApp::connectJsonRoller() {
    auto roller = jsonRoller().lock();
    if (!roller) {
        roller = std::make_shared<JsonRoller>();
        setJsonRoller(roller);
    }
    try {
        roller->setup({configuration().getPath("usage.prefix")});
    } catch (const std::exception& e) {
        // The program runs on without usage records rather than failing its start.
        LOG(error) << "[TRAY] Cannot open the usage records: " << e.what();
    }
    if (!pluginServer) return;
    // No strong reference to the roller: the handler looks it up when it runs.
    pluginServer->setTrayMessageCallback([this](nlohmann::json message) {
        postToMainThread([this, m = std::move(message)] { onPluginTrayMessage(m); });
    });
}

void TrayAgentApp::disconnectJsonRoller() {
    if (pluginServer) pluginServer->clearTrayMessageCallback();
}

bool TrayAgentApp::sendMessageToPlugins(const nlohmann::json& message) {
    if (!pluginServer) {
        LOG(warning) << "[TRAY] Cannot send message to plugins: PluginServer is not initialized.";
        return false;
    }
    try {
        const std::string text = message.dump();
        LOG(debug) << "[TRAY] Attempting to send JSON message to plugins: " << text;
        pluginServer->sendMessage(text, [](bool success, const std::string& report) {
            if (success)
                LOG(debug) << "[TRAY] Successfully sent message to plugins: " << report;
            else
                LOG(error) << "[TRAY] Failed to send message to plugins: " << report;
        });
        return true;
    } catch (const nlohmann::json::exception& e) {
        LOG(error) << "[TRAY] Failed to serialize JSON message for plugins: " << e.what();
    } catch (const std::exception& e) {
        LOG(error) << "[TRAY] Exception occurred while sending message to plugins: " << e.what();
    }
    return false;
}

void TrayAgentApp::sendMessageToPlugins(bool /*flag*/, const nlohmann::json& message) { sendMessageToPlugins(message); }

std::string TrayAgentApp::kioskUrlFor(const nlohmann::json& message) {
    const std::string kiosk = configuration().getString("serverorigin.kiosk");
    std::string reference;
    try {
        reference = pluginArticleReference(message);
    } catch (const std::exception& e) {
        LOG(error) << "[TRAY] Error parsing JSON: " << e.what();
        return kiosk + "/permalink/unknown";
    }
    if (reference.empty()) return kiosk + "/permalink/unknown";
    try {
        http::Session session = Network::configureSession();
        session.setUrl(configuration().getString("serverorigin.account") + "/api/data-references/article/" +
                       pluginArticleSegment(reference));
        const http::Response response = session.Get();
        if (response.error) throw std::runtime_error(response.error.message);
        if (response.status_code != 200) {
            LOG(error) << "[TRAY] Error getting article ID: HTTP " << response.status_code;
            return kiosk + "/permalink/unknown-article-id";
        }
        const nlohmann::json body = utils::parseJson(response.text);
        if (body.is_object() && body.contains("docs_article_id") && body["docs_article_id"].is_string())
            return kiosk + "/permalink/" + pluginArticleSegment(body["docs_article_id"].get<std::string>());
    } catch (const std::exception& e) {
        LOG(error) << "[TRAY] Error getting article ID: " << utils::describeException(e);
    }
    return kiosk + "/permalink/unknown-article-id";
}

void TrayAgentApp::cppAuthenticatedAccessDenied() {
    // The page hears of it through the bridge server once the program has one.
    LOG(trace) << "[TRAY] TrayAgentApp::cppAuthenticatedAccessDenied";
    if (const auto server = bridgeServerCopy()) server->emitNotification("cppAuthenticatedAccessDenied");
}

void TrayAgentApp::onUIActivated() {
    if (packageUpdateChecker) packageUpdateChecker->setup(false);
}

void TrayAgentApp::onPluginUiLaunch(const nlohmann::json& message) {
    LOG(debug) << "[TRAY] onUiLaunch received: " << message.dump(4);
    if (!getLocalOpenInBrowserSetting()) requestUIActivation();
}

void TrayAgentApp::onPluginUiShutdown(const nlohmann::json& /*message*/) {
    sendMessageToUI(ipc::messages_uiapp::request_exit{0});
}

void TrayAgentApp::onPluginUiMessage(const nlohmann::json& message) {
    if (!getLocalOpenInBrowserSetting()) return;
    // The lookup waits for the network and the opening for the browser's start: on a thread of
    // their own, never the main one or the scheduler's only worker. Teardown waits for it.
    launchThread([this, message] { openInBrowser(kioskUrlFor(message)); });
}

void TrayAgentApp::onPluginNavigationRequest(const nlohmann::json& message) {
    // A user at work: the checker's next trailing check leaves the poll's phase alone.
    if (packageUpdateChecker) packageUpdateChecker->markUserInteraction();
    onNavigationRequest(message);
}

void TrayAgentApp::resetPackageUpdateChecker() {
    if (!packageUpdateChecker) packageUpdateChecker = std::make_unique<PackageUpdateAvailability>(this);
    packageUpdateChecker->setup(false);
}

void TrayAgentApp::onPluginConnected() {
    LOG(debug) << "[TRAY] BWCore connected - resetting and setting up package update availability checker";
    resetPackageUpdateChecker();
}

void TrayAgentApp::onPluginsDisconnected() {
    if (!packageUpdateChecker) return;
    LOG(debug) << "[TRAY] Cancelling package update availability checker";
    // Its end stops the poll and drops the manager.
    auto checker = std::move(packageUpdateChecker);
    checker.reset();
}

void TrayAgentApp::onPluginAssetUpdateCheck() {
    LOG(debug) << "[TRAY] Asset Check received - resetting and setting up package update availability checker";
    resetPackageUpdateChecker();
}

void TrayAgentApp::onPluginTrayMessage(const nlohmann::json& message) {
    // A record handed on just before reporting went off comes after the switch: the roller would
    // make the removed folder again for it.
    if (!UsageReporting::isUsageReportingEnabled(configuration())) return;
    if (jsonRoller().lock()) JsonRoller::log(message);
}

}  // namespace bw::bm::tray_agent
