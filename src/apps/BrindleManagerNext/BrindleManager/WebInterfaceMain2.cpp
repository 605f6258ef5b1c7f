/*
 * Binds the interface's members to the names and kinds of the shared member list, and makes the
 * server that offers them to the page. Each BM_MAIN_EXPORT line compares one member's name with
 * the list entry at its index during compilation, then mainExportAdd registers it as a method or a
 * notification. A new member therefore needs a list entry, a line here at the same index and a new
 * total in the last check. makeMainBridgeServer must be called on the thread whose run loop is to
 * serve the bridge.
 */
#include "BrindleManagerNext/BrindleManager/WebInterfaceMain2.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "jcpp/BridgeMembers.h"
#include "jcpp/JCppServer.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm::jcpp {

namespace {

using MainExports = jmeta::CppExportedObject<tray_agent::WebInterfaceMain2>;

// Enters the list's entry `Index` with `member`. The entry's name must be the member's own name
// and the entry's kind decides how it is entered, so the list and the interface cannot drift.
template <std::size_t Index, class Member>
void mainExportAdd(MainExports& exports, Member member) {
    // Being a compile-time constant, the entry can steer if constexpr. The branch not taken is
    // discarded, so addNotification is never instantiated for a member listed as a method, nor
    // addMethod for a notification.
    constexpr BridgeMember entry = kWebInterfaceMainMembers[Index];
    if constexpr (entry.kind == MemberKind::method)
        exports.addMethod(std::string(entry.name), member);
    else
        exports.addNotification(std::string(entry.name), member);
}

}  // namespace

#define BM_MAIN_EXPORT(index, member)                                                \
    static_assert(kWebInterfaceMainMembers[index].name == std::string_view(#member), \
                  "the member list and the interface disagree at " #index);          \
    mainExportAdd<index>(exports, &tray_agent::WebInterfaceMain2::member)

void JCppTraits<tray_agent::WebInterfaceMain2>::registerExports(MainExports& exports) {
    BM_MAIN_EXPORT(0, method1);
    BM_MAIN_EXPORT(1, method2);
    BM_MAIN_EXPORT(2, notification1);
    BM_MAIN_EXPORT(3, SimpleMethod);
    BM_MAIN_EXPORT(4, AsyncMethod);
    BM_MAIN_EXPORT(5, SimpleNotification);
    BM_MAIN_EXPORT(6, getAppURL);
    BM_MAIN_EXPORT(7, emitSuccessfulLogin);
    BM_MAIN_EXPORT(8, logoutRequest);
    BM_MAIN_EXPORT(9, emitLogoutRequest);
    BM_MAIN_EXPORT(10, getPlatform);
    BM_MAIN_EXPORT(11, detectHostApplications);
    BM_MAIN_EXPORT(12, getConfiguredHostApplications);
    BM_MAIN_EXPORT(13, saveHostApplicationSettings);
    BM_MAIN_EXPORT(14, getInstalledProducts);
    BM_MAIN_EXPORT(15, runTransaction);
    BM_MAIN_EXPORT(16, openInBrowser);
    BM_MAIN_EXPORT(17, log);
    BM_MAIN_EXPORT(18, logPayload);
    BM_MAIN_EXPORT(19, getServerPollingInterval);
    BM_MAIN_EXPORT(20, getAppVersionInfo);
    BM_MAIN_EXPORT(21, uploadLogs);
    BM_MAIN_EXPORT(22, isAppAutoStarting);
    BM_MAIN_EXPORT(23, setAppAutoStart);
    BM_MAIN_EXPORT(24, isAppAutoUpdating);
    BM_MAIN_EXPORT(25, setAppAutoUpdate);
    BM_MAIN_EXPORT(26, isMarkedForReset);
    BM_MAIN_EXPORT(27, isClientUpdateReady);
    BM_MAIN_EXPORT(28, setMarkedForReset);
    BM_MAIN_EXPORT(29, setUsageReporting);
    BM_MAIN_EXPORT(30, emitCloseApplicationRequest);
    BM_MAIN_EXPORT(31, emitProductsUpdatesAvailable);
    BM_MAIN_EXPORT(32, cppAuthenticated);
    BM_MAIN_EXPORT(33, resizeWindow);
    BM_MAIN_EXPORT(34, setWindowSizeMin);
    BM_MAIN_EXPORT(35, setWindowSizeMax);
    BM_MAIN_EXPORT(36, activeHostAppInstances);
    BM_MAIN_EXPORT(37, ZEPVarsGet);
    BM_MAIN_EXPORT(38, ZEPVarsSet);
    BM_MAIN_EXPORT(39, ZEPCurrentOperations);
    BM_MAIN_EXPORT(40, ZEPList);
    BM_MAIN_EXPORT(41, ZEPPreview);
    BM_MAIN_EXPORT(42, ZEPFetch);
    BM_MAIN_EXPORT(43, ZEPInstall);
    BM_MAIN_EXPORT(44, ZEPPush);
    BM_MAIN_EXPORT(45, ZEPPull);
    BM_MAIN_EXPORT(46, ZEPRemove);
    BM_MAIN_EXPORT(47, ZEPCheck);
    BM_MAIN_EXPORT(48, ZEPMake);
    BM_MAIN_EXPORT(49, ZEPGetPlatform);
    BM_MAIN_EXPORT(50, ZEPResolvePaths);
    BM_MAIN_EXPORT(51, emitZepEvent);
    BM_MAIN_EXPORT(52, ZXPInstall);
    BM_MAIN_EXPORT(53, ZXPRemove);
    BM_MAIN_EXPORT(54, ZXPList);
    BM_MAIN_EXPORT(55, FSList);
    // Fails the build when the list grows or shrinks without this function being adapted. An entry
    // inserted in the middle also shifts the later names, so their lines fail as well.
    static_assert(kWebInterfaceMainMembers.size() == 56);
}

#undef BM_MAIN_EXPORT

}  // namespace bw::bm::jcpp

namespace bw::bm::tray_agent {

std::shared_ptr<MainBridgeServer> makeMainBridgeServer() {
    // Taken now, on the calling thread, because the deleter may run on another thread, where
    // current() would not mean this loop.
    const auto poster = BW::Winsupport::WinRunLoop::current().poster();
    auto server = std::make_unique<MainBridgeServer>(std::make_shared<WebInterfaceImpl2>());
    // The listener belongs to this thread's loop: the server goes there too while the loop runs.
    return std::shared_ptr<MainBridgeServer>(server.release(), [poster](MainBridgeServer* gone) {
        std::shared_ptr<MainBridgeServer> owned(gone);
        if (poster.isCurrent()) return;
        poster.post([owned] {});
    });
}

}  // namespace bw::bm::tray_agent
