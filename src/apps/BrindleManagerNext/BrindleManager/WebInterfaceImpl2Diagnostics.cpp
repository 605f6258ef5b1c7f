// The members that exercise the bridge itself: a plain answer, a synchronous failure, a future
// that fails on another thread, progress notifications during a long call, a failing page
// notification and work posted to the main thread. They hold no state.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Jobs.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Notifications.h"
#include "bmcore/config/MtDispatch.h"
#include "bmcore/logging/Log.h"
#include "jcpp/JCppServer.h"

namespace bw::bm::tray_agent {

int WebInterfaceImpl2::method1(std::string /*text*/, int /*value*/) {
    LOG(debug) << "[WebUI] bw::bm::tray_agent::WebInterfaceImpl2::method1";
    if (const auto server = currentBridgeServer()) server->emitNotification("notification1", 123, "string");
    return 37;
}

void WebInterfaceImpl2::notification1(std::string /*text*/) {
    LOG(debug) << "[WebUI] bw::bm::tray_agent::WebInterfaceImpl2::notification1";
}

std::string WebInterfaceImpl2::SimpleMethod(int value) {
    // Shows that posted work reaches the main thread; it logs its error and the program goes on.
    dispatchToUIThread([] { LOG(error) << "[WebUI] MOCKED ERROR MESSAGE"; });
    if (value > 1000) throw std::runtime_error("Input value exceeds 1000; throwing");
    return std::to_string(value);
}

boost::future<std::string> WebInterfaceImpl2::AsyncMethod(int value) {
    if (value > 10000) throw std::runtime_error("Value exceeds 10000, throwing immediately");
    BmCoreApp* const app = &web_jobs::currentApp();
    // The job is a registered request, so `app` outlives it; each pass's notification goes out on
    // the main thread, in pass order, and only while the application is current.
    return web_jobs::ownThreadJob([app, value]() -> std::string {
        for (int pass = 0; pass <= 100; ++pass) {
            app->postToMainThread([pass] {
                if (const auto server = currentBridgeServer())
                    server->emitNotification("asyncProgressNotification", "Reporting progress", pass);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (value > 1000) throw std::runtime_error("Value exceeds 1000; throwing asynchronously");
        return std::to_string(value);
    });
}

void WebInterfaceImpl2::SimpleNotification(int value) {
    LOG(debug) << "[WebUI] SimpleNotification: " << value;
    if (value > 1000) throw std::runtime_error("Input value exceeds 1000; throwing");
}

boost::future<int> WebInterfaceImpl2::method2(std::string text, int value) {
    return web_jobs::ownThreadJob([text = std::move(text), value]() -> int {
        LOG(debug) << "[WebUI] str = " << text << " param = " << value;
        LOG(debug) << "[WebUI] Doing some heavy calculations";
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        LOG(debug) << "[WebUI] Done with the heavy calcs";
        if (value != 0) return 111;
        throw std::runtime_error("Let's try an exception (param = " + std::to_string(value) + ")");
    });
}

}  // namespace bw::bm::tray_agent
