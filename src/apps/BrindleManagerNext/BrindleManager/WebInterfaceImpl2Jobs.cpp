/*
 * Turns a missing application or package store into an exception before a pointer is used, so
 * callers need no null test; both are looked up afresh on each call.
 */
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Jobs.h"

#include <stdexcept>

namespace bw::bm::tray_agent::web_jobs {

BmCoreApp& currentApp() {
    auto* app = BmCoreApp::instance();
    if (!app) throw std::logic_error("The application is not running.");
    return *app;
}

std::shared_ptr<zep::PackageStore> storeOf(const BmCoreApp& app) {
    auto store = app.packageStore();
    if (!store) throw std::logic_error("The package store is not available.");
    return store;
}

std::string jobName(std::string_view exportedName) { return std::string("WebInterfaceImpl2::").append(exportedName); }

}  // namespace bw::bm::tray_agent::web_jobs
