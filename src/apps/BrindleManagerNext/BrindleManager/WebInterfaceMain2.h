/*
 * Declares the abstract interface behind the page's calls, together with the server type and the
 * traits that tie it to the bridge. WebInterfaceImpl2 implements the interface,
 * makeMainBridgeServer puts a new one into a JCppServer, and JCppTraits supplies the endpoint
 * name, the value formatter and the registration. A member's C++ name is also its name for the
 * page, so renaming one changes the bridge's contract. Members answer in one of three ways:
 * directly, through a boost::future or through a zep::AsyncHandle.
 */
#pragma once
// The interface the core program exports to the page on "BrindleManagerBridge.Main" (the page's
// object `WebInterfaceMain`). Its 56 members are declared in the order of the one list both
// programs read (jcpp/BridgeMembers.h); the registration checks each name and kind against it at
// compile time. The JSON forms of the members' values come with it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/thread/future.hpp>
#include <nlohmann/json.hpp>

#include "bmcore/zep/ZXPStatus.h"
#include "bmcore/zep/store/Operation.h"
#include "bmcore/zep/store/PackageStatus.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/RequestJson.h"
#include "bmcore/zep/store/ResultJson.h"
#include "detector/HostAppConfigUpdateResult.h"
#include "detector/HostAppInstance.h"
#include "detector/TransactionRecords.h"
#include "jcpp/CppExportedObject.h"
#include "jcpp/JCppTraits.h"
#include "jcpp/tray/FSListing.h"
#include "jcpp/tray/TrayCppTypeFormatter.h"

namespace bw::bm::jcpp {
// Declared only, which is enough for the alias and the shared_ptr below. Code that creates or uses
// the server must include jcpp/JCppServer.h itself.
template <class T>
class JCppServer;
}

namespace bw::bm::tray_agent {

using StringMap = std::map<std::string, std::string>;
using InstalledInstances = std::map<std::int64_t, zep::InstalledPackageInstance>;
using HostAppSet = std::shared_ptr<entities::HostAppInstanceSet>;

// Adding, renaming or moving a member here is only part of the change: the shared list and the
// indexed lines of registerExports must follow, or the build fails. The signatures matter as well,
// since the registration takes each member by pointer and cannot choose between overloads of one
// name.
class WebInterfaceMain2 {
public:
    // Lets an implementation be destroyed through a pointer to this interface.
    virtual ~WebInterfaceMain2() = default;

    // Takes the same arguments as method2 but returns its number directly, where method2 gives it
    // through a future.
    virtual int method1(std::string text, int value) = 0;
    virtual boost::future<int> method2(std::string text, int value) = 0;
    virtual void notification1(std::string text) = 0;
    virtual std::string SimpleMethod(int value) = 0;
    virtual boost::future<std::string> AsyncMethod(int value) = 0;
    virtual void SimpleNotification(int value) = 0;
    virtual std::string getAppURL() = 0;
    // The rvalue reference means the caller gives its string up, so an implementation may move
    // from it. The same holds for log, logPayload and uploadLogs.
    virtual boost::future<std::string> emitSuccessfulLogin(std::string&& token) = 0;
    virtual int logoutRequest() = 0;
    virtual int emitLogoutRequest() = 0;
    virtual boost::future<StringMap> getPlatform() = 0;
    virtual boost::future<HostAppSet> detectHostApplications() = 0;
    // Answers directly, unlike detectHostApplications, so the caller waits for as long as the work
    // takes. HostAppSet is a shared pointer and can be null.
    virtual HostAppSet getConfiguredHostApplications() = 0;
    virtual boost::future<entities::HostAppConfigUpdateResult> saveHostApplicationSettings(HostAppSet settings) = 0;
    virtual boost::future<nlohmann::json> getInstalledProducts() = 0;
    // hostInstances is an array of ID strings. Each step is an object with "action" (Install,
    // Remove or Forget) and "productInstanceId"; the two removing actions also take an optional
    // "mode". An example is [{"action":"Remove","productInstanceId":"p1"}]. WebInterfaceImpl2
    // throws from the call itself when a step is malformed, and reports failures of the running
    // transaction through the future.
    virtual boost::future<entities::TransactionCompletion> runTransaction(const std::string& productId,
                                                                          const nlohmann::json& hostInstances,
                                                                          const nlohmann::json& steps) = 0;
    virtual boost::future<bool> openInBrowser(const std::string& url) = 0;
    virtual void log(int severity, std::string&& message) = 0;
    virtual void logPayload(int severity, std::string&& message, std::string&& payload) = 0;
    virtual int getServerPollingInterval() = 0;
    virtual nlohmann::json getAppVersionInfo() = 0;
    virtual boost::future<bool> uploadLogs(std::string&& comment, std::string&& extent, std::string&& action) = 0;
    virtual bool isAppAutoStarting() = 0;
    virtual bool setAppAutoStart(bool enable) = 0;
    virtual bool isAppAutoUpdating() = 0;
    virtual bool setAppAutoUpdate(bool enable) = 0;
    virtual bool isMarkedForReset() = 0;
    virtual bool isClientUpdateReady() = 0;
    virtual bool setMarkedForReset(bool mark) = 0;
    virtual bool setUsageReporting(bool enable) = 0;
    virtual void emitCloseApplicationRequest() = 0;
    virtual void emitProductsUpdatesAvailable(bool available) = 0;
    virtual boost::future<bool> cppAuthenticated() = 0;
    virtual void resizeWindow(int width, int height, unsigned int value) = 0;
    virtual void setWindowSizeMin(int width, int height, unsigned int value) = 0;
    virtual void setWindowSizeMax(int width, int height, unsigned int value) = 0;
    virtual boost::future<HostAppSet> activeHostAppInstances() = 0;
    virtual boost::future<std::vector<zep::UserVariable>> ZEPVarsGet(const nlohmann::json& requirements) = 0;
    virtual boost::future<bool> ZEPVarsSet(const std::vector<zep::UserVariable>& variables,
                                           const nlohmann::json& requirements) = 0;
    virtual boost::future<std::vector<zep::EventSource>> ZEPCurrentOperations() = 0;
    virtual boost::future<nlohmann::json> ZEPList() = 0;
    virtual zep::AsyncHandle<zep::DetachedPackageInstance> ZEPPreview(const nlohmann::json& request) = 0;
    virtual zep::AsyncHandle<zep::DetachedPackageInstance> ZEPFetch(const nlohmann::json& request) = 0;
    virtual zep::AsyncHandle<zep::InstalledPackageInstance> ZEPInstall(const nlohmann::json& request) = 0;
    virtual zep::AsyncHandle<zep::CreateResult> ZEPPush(const nlohmann::json& request) = 0;
    virtual zep::AsyncHandle<zep::InstalledPackageInstance> ZEPPull(const nlohmann::json& request) = 0;
    virtual zep::AsyncHandle<zep::InstalledPackageInstance> ZEPRemove(const nlohmann::json& request) = 0;
    virtual boost::future<zep::PackageStatus> ZEPCheck(const nlohmann::json& arguments) = 0;
    virtual zep::AsyncHandle<zep::CreateResult> ZEPMake(const nlohmann::json& request) = 0;
    virtual boost::future<StringMap> ZEPGetPlatform() = 0;
    virtual boost::future<StringMap> ZEPResolvePaths(const nlohmann::json& patterns, const nlohmann::json& options) = 0;
    virtual void emitZepEvent(const nlohmann::json& event) = 0;
    // In WebInterfaceImpl2 package is the path of the .zxp file and target is the extension ID to
    // remove beforehand. With an empty target the ID is derived from the package.
    virtual boost::future<illex::ZXPStatus> ZXPInstall(const std::string& package, const std::string& target) = 0;
    // Reads "extensionId" first and falls back to "zxpFilePath", from which the ID is derived.
    // With neither, the status comes back with success false.
    virtual boost::future<illex::ZXPStatus> ZXPRemove(const nlohmann::json& arguments) = 0;
    // The status carries the agent's raw list text, not a parsed list.
    virtual boost::future<illex::ZXPStatus> ZXPList() = 0;
    virtual boost::future<std::vector<js_fs::FSListing>> FSList(const std::vector<std::string>& paths,
                                                                const nlohmann::json& options) = 0;
};

using MainBridgeServer = jcpp::JCppServer<WebInterfaceMain2>;

// The core program's bridge server over a new WebInterfaceImpl2, made on the calling thread, whose
// run loop then serves it. However the last reference goes, the server is destroyed on that
// thread (or where the reference goes once that thread's loop has ended).
std::shared_ptr<MainBridgeServer> makeMainBridgeServer();

}  // namespace bw::bm::tray_agent

namespace bw::bm::jcpp {
// This specialization must be seen before anything instantiates the traits for WebInterfaceMain2,
// which is why it stands in the same header as the interface.
template <>
struct JCppTraits<tray_agent::WebInterfaceMain2> {
    static constexpr const char* endpointName = "BrindleManagerBridge.Main";
    using Formatter = jmeta::TrayCppTypeFormatter<tray_agent::WebInterfaceMain2>;
    // The 56 members in the one list's order, each under its name and kind there.
    static void registerExports(jmeta::CppExportedObject<tray_agent::WebInterfaceMain2>& exports);
};
}  // namespace bw::bm::jcpp
