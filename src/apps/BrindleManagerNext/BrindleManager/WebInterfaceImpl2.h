#pragma once
// The core program's side of the page's main bridge. It holds nothing: every member reaches the
// application (`BmCoreApp::instance()`) when it runs. Members whose work takes time return at once
// with a future made in one of three ways (WebInterfaceImpl2Jobs.h): a named job on the action
// scheduler's worker, a thread of its own, or an operation the package store queues.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "BrindleManagerNext/BrindleManager/WebInterfaceMain2.h"

namespace bw::bm::tray_agent {

class WebInterfaceImpl2 : public WebInterfaceMain2 {
public:
    boost::future<int> method2(std::string text, int value) override;
    std::string SimpleMethod(int value) override;
    boost::future<std::string> AsyncMethod(int value) override;
    void SimpleNotification(int value) override;
    boost::future<std::string> emitSuccessfulLogin(std::string&& token) override;
    int emitLogoutRequest() override;
    boost::future<StringMap> getPlatform() override;
    boost::future<HostAppSet> activeHostAppInstances() override;
    boost::future<std::vector<zep::UserVariable>> ZEPVarsGet(const nlohmann::json& requirements) override;
    boost::future<bool> ZEPVarsSet(const std::vector<zep::UserVariable>& variables,
                                   const nlohmann::json& requirements) override;
    boost::future<std::vector<zep::EventSource>> ZEPCurrentOperations() override;
    boost::future<InstalledInstances> ZEPList() override;
    zep::AsyncHandle<zep::DetachedPackageInstance> ZEPPreview(const nlohmann::json& request) override;
    zep::AsyncHandle<zep::DetachedPackageInstance> ZEPFetch(const nlohmann::json& request) override;
    zep::AsyncHandle<zep::InstalledPackageInstance> ZEPInstall(const nlohmann::json& request) override;
    zep::AsyncHandle<zep::CreateResult> ZEPPush(const nlohmann::json& request) override;
    zep::AsyncHandle<zep::InstalledPackageInstance> ZEPPull(const nlohmann::json& request) override;
    zep::AsyncHandle<zep::InstalledPackageInstance> ZEPRemove(const nlohmann::json& request) override;
    boost::future<zep::PackageStatus> ZEPCheck(const nlohmann::json& arguments) override;
    zep::AsyncHandle<zep::CreateResult> ZEPMake(const nlohmann::json& request) override;
    boost::future<StringMap> ZEPGetPlatform() override;
    boost::future<StringMap> ZEPResolvePaths(const nlohmann::json& patterns, const nlohmann::json& options) override;
    boost::future<illex::ZXPStatus> ZXPInstall(const std::string& package, const std::string& target) override;
    boost::future<illex::ZXPStatus> ZXPRemove(const nlohmann::json& arguments) override;
    boost::future<illex::ZXPStatus> ZXPList() override;
    boost::future<std::vector<js_fs::FSListing>> FSList(const std::vector<std::string>& paths,
                                                        const nlohmann::json& options) override;

    // The body of the job "WebInterfaceImpl2::ZEPCurrentOperations": the running operations' sources.
    static std::vector<zep::EventSource> ZEPCurrentOperationsTask();
    // The page's description of the platform: "os-name", "os-version", "hardware-architecture",
    // "network-settings" (the proxy report, without credentials).
    static StringMap platformDescription();

    // --- Extensions (.zxp): the bodies of the jobs "WebInterfaceImpl2::ZXPInstall", "ZXPList", "ZXPRemove".
    static illex::ZXPStatus ZXPInstallTask(const std::string& zxpFilePath, const std::string& extensionId);
    static illex::ZXPStatus ZXPListTask();
    static illex::ZXPStatus ZXPRemoveTask(const nlohmann::json& payload);
};

// Each path as UTF-8 text under the same name.
StringMap toUtf8PathMap(const std::map<std::string, std::filesystem::path>& paths);

// The operating systems a check asks for: "os_compatibility" as an array of words ("windows" 1,
// "osx" 2, other words nothing; a non-string element is the JSON library's type error 302); both
// when the key is absent or not an array.
zep::OSCompatibilityFlags readCheckCompatibility(const nlohmann::json& arguments);

}  // namespace bw::bm::tray_agent
