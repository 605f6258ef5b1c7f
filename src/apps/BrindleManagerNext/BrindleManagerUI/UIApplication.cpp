/*
 * Joins the core program's messages, the window's state, the cool-down and the two servers for the
 * page and the plug-ins. A message comes in through the connection, is decoded and goes to the
 * handler for its type; an activation shows the window and may start the plug-in server, while a
 * close starts the cool-down that ends in an exit request. Plug-in messages arrive on another
 * thread, are filtered there and then posted to the UI thread. The plug-in server needs both a
 * counted showing and a ready page, so each of those events tries to start it.
 */
#include "BrindleManagerNext/BrindleManagerUI/UIApplication.h"

#include <stdexcept>

#include "BrindleManagerNext/BrindleManagerUI/AppWindow.h"
#include "BrindleManagerNext/BrindleManagerUI/TrayMessageText.h"
#include "BrindleManagerNext/BrindleManagerUI/UIConfigFile.h"
#include "BrindleManagerNext/BrindleManagerUI/UIOptions.h"
#include "BrindleManagerNext/BrindleManagerUI/UIPluginServer.h"
#include "BrindleManagerNext/BrindleManagerUI/WebInterfaceUI.h"
#include "bmcore/config/MtDispatch.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Log.h"
#include "bmcore/logging/LogLevels.h"
#include "bmcore/logging/files/ProcessLogging.h"
#include "common/UiFriendlyException.h"
#include "common/Utf8.h"
#include "detector/HostAppInstance.h"
#include "detector/HostAppPageJson.h"
#include "jcpp/JCppServer.h"

namespace bw::bm {

namespace {
UIApplication* gUIApplicationInstance = nullptr;

// The core program's list of the running host applications: the set in the page's JSON form.
std::shared_ptr<entities::HostAppInstanceSet> uiReadActiveHostApps(const std::string& text) {
    // Malformed text leaves here as a JSON exception, which onActiveHostApps turns into a failed
    // future.
    std::shared_ptr<entities::HostAppInstanceSet> set;
    entities::from_json(nlohmann::json::parse(text), set);
    return set;
}
}  // namespace

UIApplication::UIApplication(std::vector<std::string> arguments, double cooldownSeconds)
        : arguments_(std::move(arguments)),
          cooldownSeconds_(cooldownSeconds),
          cooldownTimer_([this] { onCooldownTimerFired(); }) {
    // Published before the set-up below, so code called from there can already reach instance().
    gUIApplicationInstance = this;
    try {
        const boost::program_options::variables_map options = parseUICommandLine(arguments_);

        if (options.count("config") != 0) {
            // Exactly the keys the core program wrote: no defaults, none of this program's options.
            configuration_ = Configuration::fromIniText(decodeConfigBase64(options["config"].as<std::string>()));
        } else {
            configuration_ = Configuration::create(configurationOverridePath(), options);
        }

        // An empty loggroup value counts as none given. The group is then made under a folder
        // named in the configuration, which is why the configuration is built first.
        std::filesystem::path given;
        if (options.count("loggroup") != 0) given = utils::utf8ToWide(options["loggroup"].as<std::string>());
        if (!given.empty()) {
            logGroup_.path = given;
        } else {
            logGroup_ = makeLoggingGroup(configuration_->getPath("log.group-folder"));
        }
        // The program's own --loglevel, else the core program's choice in the configuration.
        std::string levelName = "default";
        if (options.count("loglevel") != 0) {
            levelName = options["loglevel"].as<std::string>();
        } else if (auto core = configuration_->find("context.loglevel")) {
            levelName = *core;
        }
        // The text about a bad level is held back until logging has been started with the level
        // chosen.
        std::string levelWarning;
        initializeProcessLogging("UI", logGroup_, {}, loggingutils::logLevelsOrDefault(levelName, &levelWarning));
        if (!levelWarning.empty()) LOG(warning) << levelWarning;
        if (given.empty()) LOG(warning) << "No log group folder supplied; using created own folder.";

        loadUIConfig();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the pointer is
        // cleared here.
        gUIApplicationInstance = nullptr;
        throw;
    }
}

UIApplication::~UIApplication() {
    saveUIConfig();
    gUIApplicationInstance = nullptr;
    releaseServers();
}

// Resetting an empty pointer does nothing, so the end of a run and the destructor can both call
// this.
void UIApplication::releaseServers() {
    pluginServer_.reset();
    bridgeServer_.reset();
    trayConnection_.reset();
}

UIApplication* UIApplication::instance() noexcept { return gUIApplicationInstance; }

void UIApplication::loadUIConfig() {
    loadUIConfigFile(uiConfigPath(), uiConfig_);
    // The plug-in thread reads this atomic copy and not the property tree, so it has to follow
    // each load.
    openInBrowserForPlugins_ = openInBrowserSettingOf(uiConfig_);  // plug-in server
}

// Also called from the destructor, so standard exceptions end here.
void UIApplication::saveUIConfig() {
    try {
        saveUIConfigFile(uiConfigPath(), uiConfig_);
    } catch (const std::exception&) {
        // The folder could not be found: nothing to save to.
    }
}

bool UIApplication::getOpenInBrowserSetting() {
    const bool value = openInBrowserSettingOf(uiConfig_);
    LOG(info) << "getOpenInBrowserSetting: " << (value ? 1 : 0);
    return value;
}

void UIApplication::ConnectionMessageArrived(ipc::Connection* connection, const char* data, unsigned size) {
    // The null test matters while there is no connection: a null argument would otherwise equal
    // the empty pointer.
    if (connection == nullptr || connection != trayConnection_.get())
        throw std::runtime_error("Unknown IPC connection in the UI app");
    onMessageFromTrayAgent(ipc::messages_uiapp::decode(data, size));
}

void UIApplication::ConnectionClosed(ipc::Connection* connection) {
    if (connection != nullptr && connection == trayConnection_.get()) onTrayConnectionLost();
}

// The variant holds one type, so at most one branch runs. A resize or size limit that comes before
// the window is dropped, whereas an activation is kept for later.
void UIApplication::onMessageFromTrayAgent(const ipc::messages_uiapp::Message& message) {
    LOG(debug) << uiMessageReceivedLine(message);
    namespace m = ipc::messages_uiapp;
    if (const auto* activate = boost::get<m::activate>(&message)) {
        activateWindow(activate->context);
    } else if (const auto* resize = boost::get<m::resize_window>(&message)) {
        if (auto* window = appWindow()) window->resize(resize->width, resize->height, resize->value);
    } else if (const auto* exit = boost::get<m::request_exit>(&message)) {
        requestExit(exit->code);
    } else if (const auto* limit = boost::get<m::window_size_limit>(&message)) {
        if (auto* window = appWindow()) window->setSizeLimit(limit->width, limit->height, limit->kind);
    } else if (const auto* hostApps = boost::get<m::active_hostapps>(&message)) {
        onActiveHostApps(hostApps->text);
    } else if (const auto* openInBrowser = boost::get<m::open_in_browser>(&message)) {
        onOpenInBrowserSetting(openInBrowser->flag);
    }
    // idle and navigate_to_page are only printed.
}

void UIApplication::activateWindow(const uidata::UIActivationContext& context) {
    AppWindow* window = appWindow();
    if (window == nullptr) {
        LOG(debug) << "No window to activate.";
        // One waiting activation, the latest; none once the window is gone for good.
        if (!windowGone_) pendingActivation_ = context;
        return;
    }
    // Runs after a normal pass and also when show throws, so the state is updated either way
    // before the exception goes on.
    const auto finish = [this] {
        startPluginServer();
        windowShown_ = true;
        windowClosedByPerson_ = false;
    };
    try {
        // A window already shown is shown again without being counted. Two activations and one
        // close take the count 1, 1, 0, so that one close starts the cool-down.
        if (windowShown_) {
            window->show(context);
        } else if (acceptingActivation_) {
            // Counted before show, because startPluginServer, called by finish even after a failed
            // show, needs a count above zero.
            ++openWindowCount_;
            cooldownTimer_.stop();
            window->show(context);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void UIApplication::bringWindowToFront() {
    if (auto* window = appWindow()) window->bringToFront();
}

void UIApplication::onWindowClosed() {
    // Set once a browser has begun to close; the window's close then ends the loop and no
    // cool-down is started.
    if (exitRequested_) {
        exitRunLoop();
        windowShown_ = false;
        return;
    }
    // A close while the window does not count as shown leaves the count alone, which keeps it from
    // going below zero.
    if (windowShown_) {
        --openWindowCount_;
        if (openWindowCount_ == 0) cooldownTimer_.start(cooldownSeconds_, false);
        windowClosedByPerson_ = true;
    }
    windowShown_ = false;
}

void UIApplication::onWindowResized() {
    if (browser_ != nullptr) browser_->resizeBrowsers();
}

bool UIApplication::onBrowserDoClose() {
    exitRequested_ = true;
    return false;
}

void UIApplication::onBrowserProcessEnded() {
    // Either flag means that an end was already under way: closeAsked_ comes from an exit request,
    // exitRequested_ from a browser's own close.
    if (!exitRequested_ && !closeAsked_) browserEndedUnasked_ = true;
    // Also when it ended before any page of it existed, whose close would have ended the loop.
    exitRunLoop();
}

void UIApplication::onCooldownTimerFired() {
    // A showing that came before this call has already raised the count, so the exit is dropped.
    if (openWindowCount_ >= 1) return;
    acceptingActivation_ = false;
    LOG(debug) << "Quitting the UI app.";
    requestExit(0);
}

void UIApplication::onTrayConnectionLost() {
    LOG(debug) << "Connection to the parent process lost; exiting.";
    requestExit(1);
}

bool UIApplication::sendMessageToTrayAgent(const ipc::messages_tray_agent::Message& message) {
    if (!trayConnection_) return false;
    const std::vector<char> bytes = ipc::messages_tray_agent::encode(message);
    return trayConnection_->send(bytes.data(), static_cast<unsigned>(bytes.size()));
}

void UIApplication::launchCoreProcess(bool) {}

void UIApplication::startJCppServer() {
    // Assignment alone would build the new server while the old one still exists, with both on the
    // same endpoint.
    bridgeServer_.reset();
    bridgeServer_ = std::make_unique<jcpp::JCppServer<WebInterfaceUI>>(std::make_shared<WebInterfaceUIImpl>(this));
    // The page may become ready before or after the window is shown; this covers the later case,
    // and activateWindow the other. A change to not ready leaves a running plug-in server as it
    // is.
    bridgeServer_->setReadyCallback([this](bool ready) {
        if (ready) startPluginServer();
    });
}

// [plug-in server]
void UIApplication::startPluginServer() {
    // With the window shown first, the count is 1 but the client is not ready, so this returns and
    // the ready callback calls again. If the page becomes ready during the cool-down, the count is
    // 0 and the next activation starts the server.
    if (pluginServer_ || openWindowCount_ <= 0 || !bridgeServer_ || !bridgeServer_->clientReady()) return;
    auto server = std::make_shared<PluginServer>();
    pluginServerAlive_ = server;
    // Registered before the start, so that no message of the first plug-in is missed.
    server->addMessageCallback([this](const nlohmann::json& message) { messageReceivedFromBWCore(message); });
    pluginServer_ = server;
    server->start();
}

void UIApplication::messageReceivedFromBWCore(const nlohmann::json& message) {
    // The filter edits the message in place, so it works on a copy. A message without the expected
    // body, source, target and command array is passed on unchanged.
    nlohmann::json copy = message;
    if (copy.is_object()) {
        const auto body = copy.find("body");
        if (body != copy.end() && body->is_object() && body->contains("source") && body->contains("target")) {
            const auto commands = body->find("command");
            if (commands != body->end() && commands->is_array()) {
                // Read once, so the logged value and the filter's choice agree even if the setting
                // changes meanwhile.
                const bool openInBrowser = openInBrowserForPlugins_.load();
                LOG(info) << "getOpenInBrowserSetting: " << (openInBrowser ? 1 : 0);
                if (openInBrowser) {
                    // The documentation then opens in the user's browser, not on the page.
                    auto& list = commands->get_ref<nlohmann::json::array_t&>();
                    // With the setting on, a list of docs_request and one other command keeps the
                    // other and is passed on; docs_request alone leaves an empty list. Entries
                    // that are not objects are kept.
                    std::erase_if(list, [](const nlohmann::json& command) {
                        if (!command.is_object()) return false;
                        const auto name = command.find("name");
                        return name != command.end() && *name == "docs_request";
                    });
                }
                // Outside the filter's condition, so a list that arrived empty is dropped too,
                // whatever the setting.
                if (commands->empty()) return;
            }
        }
    }
    dispatchToUIThread([this, alive = pluginServerAlive_, message = std::move(copy)] {
        // Tested before this object is touched, since the application may have gone while the work
        // was queued.
        if (alive.expired()) return;
        // A window already shown is only raised; it is not shown again with an empty context.
        if (!windowShown_) activateWindow(uidata::UIActivationContext{});
        bringWindowToFront();
        if (bridgeServer_ && bridgeServer_->clientReady()) {
            bridgeServer_->emitNotification("uiMessageReceived", message);
        } else {
            LOG(warning) << "[Plugin UI Server] The page is not ready; a plug-in message was dropped.";
        }
    });
}

boost::future<entities::SendReport> UIApplication::sendMessageToPlugins(const std::string& text) {
    boost::promise<entities::SendReport> promise;
    // Taken before the promise moves into the callback, as the moved-from promise can no longer
    // give one.
    auto future = promise.get_future();
    if (!pluginServer_) {
        // Reported through the future, so the caller handles it in the same place as a failed
        // send.
        promise.set_exception(boost::copy_exception(utils::UiFriendlyException("No connected to any BWCore plugin")));
        return future;
    }
    // The callback owns the promise; if it is destroyed without being called, the future fails
    // with a broken promise.
    pluginServer_->sendMessage(text, [promise = std::move(promise)](entities::SendReport report) mutable {
        promise.set_value(std::move(report));
    });
    return future;
}
// [/plug-in server]

void UIApplication::onOpenInBrowserSetting(bool value) {
    // Written to the file as 1 or 0. The tree, the plug-in thread's copy and the file are updated
    // before the page is told.
    uiConfig_.put("open-in-browser", value ? 1 : 0);
    openInBrowserForPlugins_ = value;  // plug-in server
    saveUIConfig();
    if (bridgeServer_ && bridgeServer_->clientReady())
        bridgeServer_->emitNotification("openInBrowserSettingChanged", value);
}

void UIApplication::onActiveHostApps(const std::string& text) {
    // The core program sends the set once; settling the promise again would throw out of the loop.
    if (hostAppsSettled_) {
        LOG(warning) << "A second list of active host applications was ignored.";
        return;
    }
    // Set before parsing, so a malformed list also uses up the single settlement and a later list
    // is ignored.
    hostAppsSettled_ = true;
    try {
        hostAppsPromise_.set_value(uiReadActiveHostApps(text));
    } catch (const nlohmann::json::exception& e) {
        // Whoever waits on the future sees a plain runtime_error with the parser's text.
        // Exceptions of other kinds leave this call.
        hostAppsPromise_.set_exception(boost::copy_exception(std::runtime_error(e.what())));
    }
}

}  // namespace bw::bm
