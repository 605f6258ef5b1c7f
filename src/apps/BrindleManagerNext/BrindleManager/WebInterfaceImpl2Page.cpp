// The page's own records in the program's log, its package events, its request to close the
// application and its window sizes. All are notifications: the page hears nothing back.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManager/TrayAgentApp.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Jobs.h"
#include "bmcore/logging/Log.h"

namespace bw::bm::tray_agent {

namespace {

TrayAgentApp& pageTrayApp() {
    auto* app = dynamic_cast<TrayAgentApp*>(&web_jobs::currentApp());
    if (!app) throw std::logic_error("The application is not running.");
    return *app;
}

}  // namespace

::bw::log::Severity WebInterfaceImpl2::pageLogSeverity(int severity) noexcept {
    // The formatter knows only the six severities; the page may send any number.
    return static_cast<::bw::log::Severity>(std::clamp(severity, 0, 5));
}

void WebInterfaceImpl2::log(int severity, std::string&& message) { LOG_SEV(pageLogSeverity(severity)) << message; }

void WebInterfaceImpl2::logPayload(int severity, std::string&& message, std::string&& payload) {
    for (::bw::log::detail::RecordPump pump{pageLogSeverity(severity)}; pump.pending(); pump.done())
        pump.payload(payload).stream(__LINE__, __FILE__, __func__) << message;
}

void WebInterfaceImpl2::emitZepEvent(const nlohmann::json& event) {
    LOG(debug) << "[WebUI] emitZepEvent: " << event.dump();
    pageTrayApp().onPackageUpdateEvent(event);
}

void WebInterfaceImpl2::emitCloseApplicationRequest() { pageTrayApp().requestExit(0); }

void WebInterfaceImpl2::emitProductsUpdatesAvailable(bool /*available*/) {}

void WebInterfaceImpl2::resizeWindow(int width, int height, unsigned int value) {
    pageTrayApp().resizeWindow(width, height, value);
}

void WebInterfaceImpl2::setWindowSizeMin(int width, int height, unsigned int /*value*/) {
    pageTrayApp().setWindowSizeLimit(width, height, 0);
}

void WebInterfaceImpl2::setWindowSizeMax(int width, int height, unsigned int /*value*/) {
    pageTrayApp().setWindowSizeLimit(width, height, 1);
}

}  // namespace bw::bm::tray_agent
