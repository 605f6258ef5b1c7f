// The page's application settings and facts: the web application's address, the browser, the
// version, start at log-on, automatic updates, the application reset, usage reporting, the
// polling interval and the log upload. Each forwards to the application and passes its answer on.
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManager/TrayAgentApp.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Jobs.h"
#include "bmcore/config/ApplicationReset.h"
#include "bmcore/config/AutoStartWin.h"
#include "bmcore/update/ClientUpdater.h"

namespace bw::bm::tray_agent {

namespace {

// The tray application the page talks to; std::logic_error without one.
TrayAgentApp& settingsTrayApp() {
    auto* app = dynamic_cast<TrayAgentApp*>(&web_jobs::currentApp());
    if (!app) throw std::logic_error("The application is not running.");
    return *app;
}

}  // namespace

std::string WebInterfaceImpl2::getAppURL() { return web_jobs::currentApp().getAppURL(); }

boost::future<bool> WebInterfaceImpl2::openInBrowser(const std::string& url) {
    BmCoreApp& app = web_jobs::currentApp();
    return app.launchThread([&app, url] { return app.openInBrowser(url); });
}

nlohmann::json WebInterfaceImpl2::getAppVersionInfo() { return web_jobs::currentApp().getAppVersionInfo(); }

bool WebInterfaceImpl2::isAppAutoStarting() { return AutoStart::isAutoStarting(); }

bool WebInterfaceImpl2::setAppAutoStart(bool enable) { return AutoStart::setAutoStart(enable); }

bool WebInterfaceImpl2::isAppAutoUpdating() {
    return ClientUpdater::isAutoUpdateEnabled(web_jobs::currentApp().configuration());
}

bool WebInterfaceImpl2::setAppAutoUpdate(bool enable) {
    return ClientUpdater::setAutoUpdate(web_jobs::currentApp().configuration(), enable);
}

bool WebInterfaceImpl2::isMarkedForReset() {
    return ApplicationReset::isMarkedForDeletion(web_jobs::currentApp().configuration());
}

bool WebInterfaceImpl2::isClientUpdateReady() { return web_jobs::currentApp().isClientUpdateReady(); }

bool WebInterfaceImpl2::setMarkedForReset(bool mark) {
    return ApplicationReset::setMarkedForDeletion(web_jobs::currentApp().configuration(), mark);
}

bool WebInterfaceImpl2::setUsageReporting(bool enable) { return settingsTrayApp().setUsageReporting(enable); }

int WebInterfaceImpl2::getServerPollingInterval() { return 100000; }

boost::future<bool> WebInterfaceImpl2::uploadLogs(std::string&& comment, std::string&& extent, std::string&& action) {
    // A registered request: teardown waits for the upload instead of freeing the application.
    BmCoreApp* const app = &web_jobs::currentApp();
    return web_jobs::ownThreadJob([app, comment = std::move(comment), extent = std::move(extent),
                                   action = std::move(action)] { return app->uploadLogs(comment, extent, action); });
}

}  // namespace bw::bm::tray_agent
