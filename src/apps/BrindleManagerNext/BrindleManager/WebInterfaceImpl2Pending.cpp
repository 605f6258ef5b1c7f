// Members declared and registered now whose bodies come later (the diagnostic, account, host,
// extension and file-listing members): until then each call fails with a clear text.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"

namespace bw::bm::tray_agent {

namespace {

[[noreturn]] void pendingMemberCalled(const char* name) {
    throw std::logic_error(std::string(name) + " is not available in this build.");
}

}  // namespace

boost::future<int> WebInterfaceImpl2::method2(std::string, int) { pendingMemberCalled("method2"); }
std::string WebInterfaceImpl2::SimpleMethod(int) { pendingMemberCalled("SimpleMethod"); }
boost::future<std::string> WebInterfaceImpl2::AsyncMethod(int) { pendingMemberCalled("AsyncMethod"); }
void WebInterfaceImpl2::SimpleNotification(int) { pendingMemberCalled("SimpleNotification"); }
boost::future<std::string> WebInterfaceImpl2::emitSuccessfulLogin(std::string&&) {
    pendingMemberCalled("emitSuccessfulLogin");
}
int WebInterfaceImpl2::emitLogoutRequest() { pendingMemberCalled("emitLogoutRequest"); }
boost::future<HostAppSet> WebInterfaceImpl2::activeHostAppInstances() { pendingMemberCalled("activeHostAppInstances"); }
boost::future<std::vector<js_fs::FSListing>> WebInterfaceImpl2::FSList(const std::vector<std::string>&,
                                                                       const nlohmann::json&) {
    pendingMemberCalled("FSList");
}

}  // namespace bw::bm::tray_agent
