/*
 * Compile-time tables that pair each bridge member's name with its kind, next to the object and
 * endpoint names of the two bridge objects. Nothing here runs or changes: the lists are constants
 * to walk, and the kind tells the reader which sort of message carries the member. A "method"
 * message is looked up among the methods and a "notification" message among the notifications, so
 * a name listed under the wrong kind is not found when called.
 */
#pragma once
// The members of the two bridge objects, in the order the programs export them and the pages see
// them. The core program registers its members from `kWebInterfaceMainMembers`; the browser helper
// builds the page objects from both lists.
#include <array>
#include <string_view>

namespace bw::bm::jcpp {

// A method call carries a uid and is answered with a success or failure reply; a notification has
// neither. Values start at 1, so a zero-initialised entry matches no kind.
enum class MemberKind : int { method = 1, notification = 2 };

struct BridgeMember {
    // A view, not a copy: it must point at text that outlives the table, as the string literals
    // below do. Case counts, because exported names are compared byte by byte.
    std::string_view name;
    MemberKind kind;
};

inline constexpr std::string_view kMainBridgeObject = "WebInterfaceMain";
inline constexpr std::string_view kMainBridgeEndpoint = "BrindleManagerBridge.Main";
inline constexpr std::string_view kUIBridgeObject = "WebInterfaceUI";
inline constexpr std::string_view kUIBridgeEndpoint = "BrindleManagerBridge.UI";

namespace member_kinds {
// Short aliases keep each table row on one line; the nested namespace keeps such brief names out
// of jcpp.
inline constexpr MemberKind M = MemberKind::method;
inline constexpr MemberKind N = MemberKind::notification;
}  // namespace member_kinds

// The size must follow the rows: one row too many does not compile, but one too few leaves a last
// entry with an empty name and kind 0. The kind can't be told from the name: emitLogoutRequest is
// a method, emitCloseApplicationRequest a notification.
inline constexpr std::array<BridgeMember, 56> kWebInterfaceMainMembers{{
    {"method1", member_kinds::M},
    {"method2", member_kinds::M},
    {"notification1", member_kinds::N},
    {"SimpleMethod", member_kinds::M},
    {"AsyncMethod", member_kinds::M},
    {"SimpleNotification", member_kinds::N},
    {"getAppURL", member_kinds::M},
    {"emitSuccessfulLogin", member_kinds::M},
    {"logoutRequest", member_kinds::M},
    {"emitLogoutRequest", member_kinds::M},
    {"getPlatform", member_kinds::M},
    {"detectHostApplications", member_kinds::M},
    {"getConfiguredHostApplications", member_kinds::M},
    {"saveHostApplicationSettings", member_kinds::M},
    {"getInstalledProducts", member_kinds::M},
    {"runTransaction", member_kinds::M},
    {"openInBrowser", member_kinds::M},
    {"log", member_kinds::N},
    {"logPayload", member_kinds::N},
    {"getServerPollingInterval", member_kinds::M},
    {"getAppVersionInfo", member_kinds::M},
    {"uploadLogs", member_kinds::M},
    {"isAppAutoStarting", member_kinds::M},
    {"setAppAutoStart", member_kinds::M},
    {"isAppAutoUpdating", member_kinds::M},
    {"setAppAutoUpdate", member_kinds::M},
    {"isMarkedForReset", member_kinds::M},
    {"isClientUpdateReady", member_kinds::M},
    {"setMarkedForReset", member_kinds::M},
    {"setUsageReporting", member_kinds::M},
    {"emitCloseApplicationRequest", member_kinds::N},
    {"emitProductsUpdatesAvailable", member_kinds::N},
    {"cppAuthenticated", member_kinds::M},
    {"resizeWindow", member_kinds::N},
    {"setWindowSizeMin", member_kinds::N},
    {"setWindowSizeMax", member_kinds::N},
    {"activeHostAppInstances", member_kinds::M},
    {"ZEPVarsGet", member_kinds::M},
    {"ZEPVarsSet", member_kinds::M},
    {"ZEPCurrentOperations", member_kinds::M},
    {"ZEPList", member_kinds::M},
    {"ZEPPreview", member_kinds::M},
    {"ZEPFetch", member_kinds::M},
    {"ZEPInstall", member_kinds::M},
    {"ZEPPush", member_kinds::M},
    {"ZEPPull", member_kinds::M},
    {"ZEPRemove", member_kinds::M},
    {"ZEPCheck", member_kinds::M},
    {"ZEPMake", member_kinds::M},
    {"ZEPGetPlatform", member_kinds::M},
    {"ZEPResolvePaths", member_kinds::M},
    {"emitZepEvent", member_kinds::N},
    {"ZXPInstall", member_kinds::M},
    {"ZXPRemove", member_kinds::M},
    {"ZXPList", member_kinds::M},
    {"FSList", member_kinds::M},
}};

// The same size rule holds here: adding a seventh row means changing the 6 as well.
inline constexpr std::array<BridgeMember, 6> kWebInterfaceUIMembers{{
    {"sampleMethod", member_kinds::M},
    {"showDirectoryPicker", member_kinds::M},
    {"showFileDialog", member_kinds::M},
    {"openFilesystemBrowser", member_kinds::M},
    {"sendMessage", member_kinds::M},
    {"uiMessageReceived", member_kinds::N},
}};

}  // namespace bw::bm::jcpp
