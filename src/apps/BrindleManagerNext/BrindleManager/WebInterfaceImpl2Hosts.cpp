// The page's host and account requests: the host-application instances running now, the login
// with the token the page obtained, and the page's logout.
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Jobs.h"
#include "bmcore/auth/Auth.h"
#include "bmcore/logging/Log.h"
#include "detector/HostAppInstance.h"

namespace bw::bm::tray_agent {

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
        boost::launch::sync, [](boost::future<HostAppSet> detection) { return runningHostAppInstances(detection.get()); });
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
    LOG(debug) << "Emit successful login.";
    std::cout << "bw::bm::tray_agent::WebInterfaceImpl2::emitSuccessfulLogin" << std::endl;
    // A registered request: teardown waits for the login's request instead of freeing the account.
    return web_jobs::ownThreadJob([token = std::move(token)] { return loginTask(token); });
}

int WebInterfaceImpl2::emitLogoutRequest() {
    LOG(debug) << "Emit logout request.";
    std::cout << "bw::bm::tray_agent::WebInterfaceImpl2::emitLogoutRequest" << std::endl;
    auto& app = web_jobs::currentApp();
    app.postToMainThread([app = &app] { app->logout(); });
    return 0;
}

}  // namespace bw::bm::tray_agent
