// The page's host and account requests: the detected, configured and running host-application
// instances, their settings and installed products, the login with the token the page obtained,
// the page's logout and whether the program holds a valid login.
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Jobs.h"
#include "bmcore/auth/Auth.h"
#include "bmcore/logging/Log.h"
#include "common/Mutex.h"
#include "detector/HostAppInstance.h"

namespace bw::bm::tray_agent {

boost::future<HostAppSet> WebInterfaceImpl2::detectHostApplications() {
    return web_jobs::currentApp().detectHostAppInstancesAsync();
}

HostAppSet WebInterfaceImpl2::getConfiguredHostApplications() {
    return web_jobs::currentApp().configuredHostAppInstances();
}

boost::future<entities::HostAppConfigUpdateResult> WebInterfaceImpl2::saveHostApplicationSettings(HostAppSet settings) {
    return web_jobs::currentApp().updateConfiguredHostAppInstancesAsync(std::move(settings));
}

boost::future<nlohmann::json> WebInterfaceImpl2::getInstalledProducts() {
    return web_jobs::currentApp().detectInstalledProductsAsync();
}

HostAppSet WebInterfaceImpl2::runningHostAppInstances(const HostAppSet& detected) {
    auto running = std::make_shared<entities::HostAppInstanceSet>();
    if (!detected) return running;
    // The detected ids are unique already, so adding cannot refuse one.
    for (const auto& instance : detected->instances())
        if (instance->isRunning()) running->add(instance);
    return running;
}

boost::future<HostAppSet> WebInterfaceImpl2::activeHostAppInstances() {
    // The check runs where the detection ends, on the scheduler's worker: a few process lookups.
    return web_jobs::currentApp().detectHostAppInstancesAsync().then(
        boost::launch::sync,
        [](boost::future<HostAppSet> detection) { return runningHostAppInstances(detection.get()); });
}

std::string WebInterfaceImpl2::loginTask(const std::string& token) {
    try {
        web_jobs::currentApp().successfulLogin(token);
    } catch (const Auth::ApiTokenInvalidException&) {
        // The application queued the forced logout, which tells the page; nothing more to post.
        throw std::runtime_error("ApiToken invalid: the account service refused the token.");
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Login failed: ") + e.what());
    }
    return "Ok";
}

boost::future<std::string> WebInterfaceImpl2::emitSuccessfulLogin(std::string&& token) {
    LOG(debug) << "[WebUI] Emit successful login.";
    LOG(debug) << "[WebUI] bw::bm::tray_agent::WebInterfaceImpl2::emitSuccessfulLogin";
    // A registered request: teardown waits for the login's request instead of freeing the account.
    return web_jobs::ownThreadJob([token = std::move(token)] { return loginTask(token); });
}

int WebInterfaceImpl2::logoutRequest() {
    LOG(debug) << "[WebUI] bw::bm::tray_agent::WebInterfaceImpl2::logoutRequest";
    return emitLogoutRequest();
}

int WebInterfaceImpl2::emitLogoutRequest() {
    LOG(debug) << "[WebUI] Emit logout request.";
    LOG(debug) << "[WebUI] bw::bm::tray_agent::WebInterfaceImpl2::emitLogoutRequest";
    auto& app = web_jobs::currentApp();
    app.postToMainThread([app = &app] { app->logout(); });
    return 0;
}

boost::future<bool> WebInterfaceImpl2::cppAuthenticated() {
    auto& app = web_jobs::currentApp();
    boost::shared_future<bool> wait;
    {
        bw::MutexLock lock(authenticatedWaitMutex);
        // The page asks on every load: while the status is undetermined (offline) the calls share
        // one waiting thread instead of piling up one each. A wait that has ended is not reused,
        // as the status may have changed since.
        if (!authenticatedWait.valid() || authenticatedWait.is_ready())
            authenticatedWait = app.cppAuthenticatedAsync().share();
        wait = authenticatedWait;
    }
    return wait.then(boost::launch::sync, [](boost::shared_future<bool> done) { return done.get(); });
}

}  // namespace bw::bm::tray_agent
