#include "BrindleManagerNext/BrindleManager/WebInterfaceMain2.h"

#include <utility>

#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "jcpp/JCppServer.h"
#include "platform/MessageQueue.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm::jcpp {

void JCppTraits<tray_agent::WebInterfaceMain2>::registerExports(
    jmeta::CppExportedObject<tray_agent::WebInterfaceMain2>& exports) {
    using I = tray_agent::WebInterfaceMain2;
    exports.addMethod("method2", &I::method2);
    exports.addMethod("SimpleMethod", &I::SimpleMethod);
    exports.addMethod("AsyncMethod", &I::AsyncMethod);
    exports.addNotification("SimpleNotification", &I::SimpleNotification);
    exports.addMethod("emitSuccessfulLogin", &I::emitSuccessfulLogin);
    exports.addMethod("emitLogoutRequest", &I::emitLogoutRequest);
    exports.addMethod("getPlatform", &I::getPlatform);
    exports.addMethod("activeHostAppInstances", &I::activeHostAppInstances);
    exports.addMethod("ZEPVarsGet", &I::ZEPVarsGet);
    exports.addMethod("ZEPVarsSet", &I::ZEPVarsSet);
    exports.addMethod("ZEPCurrentOperations", &I::ZEPCurrentOperations);
    exports.addMethod("ZEPList", &I::ZEPList);
    exports.addMethod("ZEPPreview", &I::ZEPPreview);
    exports.addMethod("ZEPFetch", &I::ZEPFetch);
    exports.addMethod("ZEPInstall", &I::ZEPInstall);
    exports.addMethod("ZEPPush", &I::ZEPPush);
    exports.addMethod("ZEPPull", &I::ZEPPull);
    exports.addMethod("ZEPRemove", &I::ZEPRemove);
    exports.addMethod("ZEPCheck", &I::ZEPCheck);
    exports.addMethod("ZEPMake", &I::ZEPMake);
    exports.addMethod("ZEPGetPlatform", &I::ZEPGetPlatform);
    exports.addMethod("ZEPResolvePaths", &I::ZEPResolvePaths);
    exports.addMethod("ZXPInstall", &I::ZXPInstall);
    exports.addMethod("ZXPRemove", &I::ZXPRemove);
    exports.addMethod("ZXPList", &I::ZXPList);
    exports.addMethod("FSList", &I::FSList);
}

}  // namespace bw::bm::jcpp

namespace bw::bm::tray_agent {

std::shared_ptr<MainBridgeServer> makeMainBridgeServer() {
    const auto poster = BW::Winsupport::WinRunLoop::current().poster();
    auto server = std::make_unique<MainBridgeServer>(std::make_shared<WebInterfaceImpl2>());
    // The listener belongs to this thread's loop: the server goes there too while the loop runs.
    return std::shared_ptr<MainBridgeServer>(server.release(), [poster](MainBridgeServer* gone) {
        std::shared_ptr<MainBridgeServer> owned(gone);
        if (platform::getCurrentThreadId() == poster.threadId()) return;
        poster.post([owned] {});
    });
}

}  // namespace bw::bm::tray_agent
