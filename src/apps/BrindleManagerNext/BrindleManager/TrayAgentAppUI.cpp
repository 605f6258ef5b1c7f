// The core program's side of the user-interface pipe: which connection is the user interface,
// what its messages do, and the page requests it is given.
#include "BrindleManagerNext/BrindleManager/TrayAgentApp.h"

#include <boost/thread/future.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <string>

#include "bmcore/config/NavigationTimestampManager.h"
#include "bmcore/logging/Log.h"
#include "ipc/ConnectionWin.h"

namespace bw::bm::tray_agent {

namespace {

// The setting is stored as text, "1" for on and "0" for off.
const char* const kTrayUiOpenInBrowserKey = "open-in-browser";

// A host instance id names a file: letters, digits, '.', '_' and '-' only, and not "." or "..".
bool trayUiIsPlainHostInstanceId(const std::string& id) {
    // The dot names pass the character test below, so they have to be refused by name.
    if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
    for (const char c : id) {
        // Plain ASCII ranges do not depend on the locale, and the bytes of a non-ASCII letter fall
        // outside all of them.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

// One line without indentation. Bytes that are not valid UTF-8 are replaced, where the default
// handling would throw and lose the page request over a log line or a bad character.
std::string trayUiCompactJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The first client to connect while there is no user interface becomes it. Later ones are accepted
// too, but ConnectionMessageArrived drops what they send.
bool TrayAgentApp::ListenerConnectionAccepted(ipc::Listener*, ipc::Connection* connection) {
    if (!uiConnection) uiConnection = connection;
    connection->setDelegate(this);
    return true;
}

void TrayAgentApp::ListenerClosed(ipc::Listener*, ipc::Connection* connection) {
    // The end of another client leaves the user interface in place; after its own end the next
    // accepted connection takes the role.
    if (connection == uiConnection) uiConnection = nullptr;
}

void TrayAgentApp::ConnectionMessageArrived(ipc::Connection* connection, const char* data, unsigned size) {
    // Messages that arrive after the listener is gone, or over another listener, are dropped.
    if (!uiListener || connection->listener() != uiListener.get()) return;
    if (connection != uiConnection) {
        LOG(debug) << "[TRAY] Ignored a message of " << size << " bytes from a client that is not the user interface.";
        return;
    }
    ipc::messages_tray_agent::Message message;
    try {
        message = ipc::messages_tray_agent::decode(data, size);
    } catch (const std::exception& e) {
        LOG(warning) << "[TRAY] A message of " << size << " bytes from the user interface does not decode (" << e.what()
                     << "); its connection is closed.";
        // A connection of another type cannot be ended this way, so it is only forgotten: its
        // later messages no longer match uiConnection and are ignored.
        if (auto* ended = dynamic_cast<ipc::ConnectionWin*>(connection)) {
            ended->end();  // calls ListenerClosed, which forgets the connection
        } else {
            uiConnection = nullptr;
        }
        return;
    }
    onMessageFromUI(connection, message);
}

// Nothing to do: ListenerClosed is where the connection is forgotten.
void TrayAgentApp::ConnectionClosed(ipc::Connection*) {}

void TrayAgentApp::onMessageFromUI(ipc::Connection* connection, const ipc::messages_tray_agent::Message& message) {
    namespace from_ui = ipc::messages_tray_agent;
    if (connection != uiConnection) return;
    LOG(debug) << "[TRAY] MESSAGE received: " << message;
    if (boost::get<from_ui::ui_started>(&message)) {
        onUIActivated();
    } else if (const auto* failed = boost::get<from_ui::ui_failed>(&message)) {
        // Its window will not come: the log says why beside its end.
        LOG(error) << "The user-interface program cannot go on: " << failed->reason;
    } else if (const auto* request = boost::get<from_ui::request_open_in_browser>(&message)) {
        // Copied, because the continuation can run after the message is gone.
        const bool localFlag = request->flag;
        // Stored before the server is asked, so the local choice stands whatever the answer.
        traySettings().putString(kTrayUiOpenInBrowserKey, localFlag ? "1" : "0");
        // With the sync policy the continuation runs on whichever thread completes the future, or
        // at once if it is ready.
        getOpenInBrowserSetting().then(boost::launch::sync, [this, localFlag](boost::future<bool> setting) {
            bool answer = localFlag;
            try {
                // Rethrows a failed request. If the user chose true, a failure answers true, while
                // a server that says false has the page show false.
                answer = setting.get();
            } catch (const std::exception& e) {
                LOG(warning) << "[TRAY] Failed to get open-in-browser setting from server, using local value: "
                             << e.what();
            }
            // The connection and the encoding belong to the main thread.
            postToMainThread([this, answer] { sendMessageToUI(ipc::messages_uiapp::open_in_browser{answer}); });
        });
    }
}

// False means that no user interface is connected or that the send reported failure; nothing is
// queued for later.
bool TrayAgentApp::sendMessageToUI(const ipc::messages_uiapp::Message& message) {
    if (!uiConnection) return false;
    const auto bytes = ipc::messages_uiapp::encode(message);
    return uiConnection->send(bytes.data(), static_cast<unsigned>(bytes.size()));
}

void TrayAgentApp::activateUIOnLaunch() {
    if (!initContext.activateUIOnLaunch) return;
    LOG(debug) << "[TRAY] Activate UI on launch.";
    requestUIActivation();
}

// A connected user interface gets the request over the pipe. Otherwise the request travels in the
// activation context, with 0, 0 for the click point as no icon was clicked.
bool TrayAgentApp::navigateToPage(const nlohmann::json& pageRequest) {
    if (uiConnection) return sendMessageToUI(ipc::messages_uiapp::navigate_to_page{trayUiCompactJson(pageRequest)});
    return activateUI(uidata::UIActivationContext{true, 0, 0, pageRequest});
}

void TrayAgentApp::onNavigationRequest(const nlohmann::json& message) {
    LOG(debug) << "[TRAY] Received navigation request: " << trayUiCompactJson(message);
    // Without a body the request becomes JSON null, and the navigation still goes on.
    const nlohmann::json body = message.is_object() && message.contains("body") ? message.at("body") : nlohmann::json();
    // An id that is not text counts as none; one that is not a plain name records nothing, as
    // it would name a file elsewhere.
    std::string hostInstanceId;
    // Three cases: with no id the time is recorded under an empty one, a plain id such as "host-1"
    // records under itself, and "../host" or an empty text records nothing. The navigation follows
    // in each of them.
    bool record = true;
    if (body.is_object() && body.contains("hostInstanceId") && body.at("hostInstanceId").is_string()) {
        hostInstanceId = body.at("hostInstanceId").get<std::string>();
        LOG(debug) << "[TRAY] Extracted host instance ID from navigation request: " << hostInstanceId;
        if (!trayUiIsPlainHostInstanceId(hostInstanceId)) {
            LOG(warning)
                << "[TRAY] A navigation request's host instance ID is not a plain name; its time is not recorded.";
            record = false;
        }
    }
    if (record) {
        try {
            NavigationTimestampManager(configuration(), hostInstanceId).recordNavigation();
        } catch (const std::exception& e) {
            // A lost time stamp must not cost the user the page, so the error stops here.
            LOG(warning) << "[TRAY] The navigation time could not be recorded: " << e.what();
        }
    }
    postToMainThread([this] {
        clearUpdatesAvailable();
        LOG(debug) << "[TRAY] Reset notification flag due to navigation request";
    });
    // Only the body is passed on, not the message around it.
    if (uiConnection) {
        if (!sendMessageToUI(ipc::messages_uiapp::navigate_to_page{trayUiCompactJson(body)}))
            LOG(warning) << "[TRAY] Failed to send navigation message to UI";
    } else if (!activateUI(uidata::UIActivationContext{true, 0, 0, body})) {
        LOG(warning) << "[TRAY] Failed to activate UI with navigation request";
    }
}

}  // namespace bw::bm::tray_agent
