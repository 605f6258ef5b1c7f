#pragma once
// The core program's side of the page's main bridge. It holds nothing but the shared wait of
// cppAuthenticated: every member reaches the application (`BmCoreApp::instance()`) when it runs. Members whose work
// takes time return at once with a future made in one of three ways (WebInterfaceImpl2Jobs.h): a named job on the
// action scheduler's worker, a thread of its own, or an operation the package store queues.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "BrindleManagerNext/BrindleManager/WebInterfaceMain2.h"
#include "bmcore/logging/Log.h"
#include "common/Mutex.h"
// Transactions of product-instance actions.
#include "BrindleManagerNext/BrindleManager/ActionConductor.h"

namespace bw::bm::tray_agent {

class WebInterfaceImpl2 : public WebInterfaceMain2 {
public:
    int method1(std::string text, int value) override;
    boost::future<int> method2(std::string text, int value) override;
    void notification1(std::string text) override;
    std::string SimpleMethod(int value) override;
    boost::future<std::string> AsyncMethod(int value) override;
    void SimpleNotification(int value) override;
    std::string getAppURL() override;
    boost::future<std::string> emitSuccessfulLogin(std::string&& token) override;
    int logoutRequest() override;
    int emitLogoutRequest() override;
    boost::future<StringMap> getPlatform() override;
    boost::future<HostAppSet> detectHostApplications() override;
    HostAppSet getConfiguredHostApplications() override;
    boost::future<entities::HostAppConfigUpdateResult> saveHostApplicationSettings(HostAppSet settings) override;
    boost::future<nlohmann::json> getInstalledProducts() override;
    boost::future<entities::TransactionCompletion> runTransaction(const std::string& productId,
                                                                  const nlohmann::json& hostInstances,
                                                                  const nlohmann::json& steps) override;
    // On a thread of its own: the start of the browser is waited for.
    boost::future<bool> openInBrowser(const std::string& url) override;
    void log(int severity, std::string&& message) override;
    void logPayload(int severity, std::string&& message, std::string&& payload) override;
    int getServerPollingInterval() override;
    nlohmann::json getAppVersionInfo() override;
    boost::future<bool> uploadLogs(std::string&& comment, std::string&& extent, std::string&& action) override;
    bool isAppAutoStarting() override;
    bool setAppAutoStart(bool enable) override;
    bool isAppAutoUpdating() override;
    bool setAppAutoUpdate(bool enable) override;
    bool isMarkedForReset() override;
    bool isClientUpdateReady() override;
    bool setMarkedForReset(bool mark) override;
    bool setUsageReporting(bool enable) override;
    void emitCloseApplicationRequest() override;
    void emitProductsUpdatesAvailable(bool available) override;
    boost::future<bool> cppAuthenticated() override;
    void resizeWindow(int width, int height, unsigned int value) override;
    void setWindowSizeMin(int width, int height, unsigned int value) override;
    void setWindowSizeMax(int width, int height, unsigned int value) override;
    boost::future<HostAppSet> activeHostAppInstances() override;
    boost::future<std::vector<zep::UserVariable>> ZEPVarsGet(const nlohmann::json& requirements) override;
    boost::future<bool> ZEPVarsSet(const std::vector<zep::UserVariable>& variables,
                                   const nlohmann::json& requirements) override;
    boost::future<std::vector<zep::EventSource>> ZEPCurrentOperations() override;
    boost::future<nlohmann::json> ZEPList() override;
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
    void emitZepEvent(const nlohmann::json& event) override;
    boost::future<illex::ZXPStatus> ZXPInstall(const std::string& package, const std::string& target) override;
    boost::future<illex::ZXPStatus> ZXPRemove(const nlohmann::json& arguments) override;
    boost::future<illex::ZXPStatus> ZXPList() override;
    boost::future<std::vector<js_fs::FSListing>> FSList(const std::vector<std::string>& paths,
                                                        const nlohmann::json& options) override;

    // The page's log severity as a record's: 0 to 5 unchanged, anything else the nearer bound.
    static ::bw::log::Severity pageLogSeverity(int severity) noexcept;

    // The body of the job "WebInterfaceImpl2::ZEPCurrentOperations": the running operations' sources.
    static std::vector<zep::EventSource> ZEPCurrentOperationsTask();
    // The page's description of the platform: "os-name", "os-version", "hardware-architecture",
    // "network-settings" (the proxy report, without credentials).
    static StringMap platformDescription();

    // --- Extensions (.zxp): the bodies of the jobs "WebInterfaceImpl2::ZXPInstall", "ZXPList", "ZXPRemove".
    static illex::ZXPStatus ZXPInstallTask(const std::string& zxpFilePath, const std::string& extensionId);
    static illex::ZXPStatus ZXPListTask();
    static illex::ZXPStatus ZXPRemoveTask(const nlohmann::json& payload);

    // --- Host and account tasks, the file listing and the diagnostic members (their bodies).
    // The instances of `detected` whose main executable runs now, in detection order; the
    // instance objects are shared with `detected`, not copied.
    static HostAppSet runningHostAppInstances(const HostAppSet& detected);
    // The login job: "Ok" once the application accepted the token. A refused token fails with
    // "ApiToken invalid: the account service refused the token." (the application has already
    // queued the forced logout that tells the page); any other failure with "Login failed: " and
    // its text. No text carries the token.
    static std::string loginTask(const std::string& token);
    // The options' "max_depth" as the walk's limit: -1 (none) when absent; a boolean is 0 or 1, a
    // floating number is truncated toward zero. Options that are not an object fail with the JSON
    // library's type error 306, a "max_depth" of another type with its type error 302, a number
    // outside the 32-bit range with std::out_of_range.
    static int readFSListMaxDepth(const nlohmann::json& options);
    // The walk of FSList on the calling thread: each entry after the entries below it, the paths
    // in the given order, each path once. A folder that cannot be listed fails the whole walk.
    // `closing` is asked before each folder is listed: once true, the walk fails with
    // "The application is closing." (closing the program waits for its requests).
    static std::vector<js_fs::FSListing> FSListTask(const std::vector<std::string>& paths, int maxDepth,
                                                    const std::function<bool()>& closing = {});

    // --- Transactions of product-instance actions (WebInterfaceImpl2Transaction.cpp) ---
    // The body of the job "WebInterfaceImpl2::conductTransaction": `hostInstances` as the
    // completion's set (the JSON library's type error unless an array of strings, before anything
    // else), then, with the thread's log context "Transaction for <productId>", one journal
    // transaction of `application`, one conductor and one detection; before each step a running
    // detected host fails it with utils::UiFriendlyException "Application <family name> is
    // running, please quit it and try again."; each step gets a reporter that sends
    // "actionProgressed" through the bridge server when there is one. Commits after the last
    // step; any failure leaves the transaction to roll back and reaches the caller unchanged.
    static entities::TransactionCompletion conductTransactionTask(const std::vector<ActionConductor::Step>& steps,
                                                                  const std::string& productId,
                                                                  const nlohmann::json& hostInstances,
                                                                  BmCoreApp* application, std::uint32_t phaseCount);
    // {productId, the step's "productInstanceId", toStringList(hostInstances)}; the JSON library's
    // errors for a step that is not an object or lacks a string "productInstanceId".
    static entities::ProductInstanceComponents makeComponents(const std::string& productId,
                                                              const nlohmann::json& hostInstances,
                                                              const nlohmann::json& step);

    // One converted step of a page's transaction: what it does, to what, with which options.
    struct PlannedStep {
        bool install = false;
        entities::ProductInstanceComponents components;
        std::map<std::string, std::string> options;  // removals only: "verb" "Forget", "mode"
    };
    struct TransactionPlan {
        std::vector<PlannedStep> steps;
        std::uint32_t phaseCount = 0;  // 2 per install, 1 per removal
    };
    // The page's steps, read in order (an array's elements, an object's member values by key, one
    // other value as itself, null none). Throws the JSON library's errors for a step that is not
    // an object or lacks a string "action" or "productInstanceId", or has a "mode" that is not a
    // string on a removal; utils::UiFriendlyException "Action not recognised" (technical text:
    // the action) for another action; std::invalid_argument for a host instance that is not a
    // string.
    static TransactionPlan readTransactionSteps(const std::string& productId, const nlohmann::json& hostInstances,
                                                const nlohmann::json& steps);

private:
    // Converts the steps, logs the request and hands them to conductTransaction; conversion
    // errors leave before anything is logged or scheduled.
    boost::future<entities::TransactionCompletion> runTransactionImpl(const std::string& productId,
                                                                      const nlohmann::json& hostInstances,
                                                                      const nlohmann::json& steps);
    // Schedules conductTransactionTask over the process's application; the job's future at once.
    // Virtual so that tests can see what a conversion hands on.
    virtual boost::future<entities::TransactionCompletion> conductTransaction(std::vector<ActionConductor::Step> steps,
                                                                              const std::string& productId,
                                                                              const nlohmann::json& hostInstances,
                                                                              std::uint32_t phaseCount);

    // The one wait for a login status that calls of cppAuthenticated share while it lasts.
    bw::Mutex authenticatedWaitMutex;
    boost::shared_future<bool> authenticatedWait BM_GUARDED_BY(authenticatedWaitMutex);

    friend class WebInterfaceImpl2TestPeer;
};

// Transactions of product-instance actions: the two kinds of step, the running-host check and
// the host list of a step.
ActionConductor::Step makeInstallStep(entities::ProductInstanceComponents components);
ActionConductor::Step makeRemoveStep(entities::ProductInstanceComponents components,
                                     std::map<std::string, std::string> extra);
// The first instance of `set`, in its order, whose host application runs; none when none does.
std::shared_ptr<entities::HostAppInstance> findRunningHostAppInstance(
    const std::shared_ptr<entities::HostAppInstanceSet>& set);
// The value's elements as texts: an array's elements, an object's member values in key order,
// any other non-null value once, null none. std::invalid_argument "An element in the Json was not
// a String" for an element that is not a string.
std::vector<std::string> toStringList(const nlohmann::json& value);

// Each path as UTF-8 text under the same name.
StringMap toUtf8PathMap(const std::map<std::string, std::filesystem::path>& paths);

// The operating systems a check asks for: "os_compatibility" as an array of words ("windows" 1,
// "osx" 2, other words nothing; a non-string element is the JSON library's type error 302); both
// when the key is absent or not an array.
zep::OSCompatibilityFlags readCheckCompatibility(const nlohmann::json& arguments);

}  // namespace bw::bm::tray_agent
