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

boost::future<illex::ZXPStatus> WebInterfaceImpl2::ZXPInstall(const std::string&, const std::string&) {
    pendingMemberCalled("ZXPInstall");
}
boost::future<illex::ZXPStatus> WebInterfaceImpl2::ZXPRemove(const nlohmann::json&) {
    pendingMemberCalled("ZXPRemove");
}
boost::future<illex::ZXPStatus> WebInterfaceImpl2::ZXPList() { pendingMemberCalled("ZXPList"); }

}  // namespace bw::bm::tray_agent
