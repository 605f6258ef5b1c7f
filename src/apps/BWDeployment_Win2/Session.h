#pragma once
// One client's object in the deployment service, bound to the uid of the process that made it.
#include <sys/types.h>

#include <atomic>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "AsyncTask.h"
#include "Engine.h"
#include "bmcore/logging/Log.h"
#include "deployment2/Interfaces.h"

namespace bw::bm::deployment_service {

using bw::platform::DWORD;
using bw::platform::HRESULT;
using bw::platform::ULONG;
using bw::platform::com::BOOL;
using bw::platform::com::IID;
using deployment2::BSTR;
using deployment2::IDeploymentClient2;
using deployment2::SAFEARRAY;

class Session final : public deployment2::IDeploymentSession2, public bw::platform::com::IExternalConnection {
public:
    // For the caller `uid`/`gid` whose process `pid` (started at `startTime`) made the session.
    Session(uid_t uid, gid_t gid, pid_t pid, std::uint64_t startTime);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    DWORD AddConnection(DWORD type, DWORD reserved) override;
    DWORD ReleaseConnection(DWORD type, DWORD reserved, BOOL lastReleaseCloses) override;

    HRESULT SomeMethod(int a, int* b) override;
    HRESULT UseCallback(int a, IDeploymentClient2* client) override;
    HRESULT ImmediateCall(int a, int* b) override;
    HRESULT AsyncCall(int a, IDeploymentClient2* client, unsigned* retcode) override;
    HRESULT MandatorySetup() override;
    HRESULT Configure(BSTR aConfiguration, BSTR aFSParams, unsigned* aStatus) override;
    HRESULT TransactionStartAsync(std::int64_t aTransactionId, IDeploymentClient2* aClient, unsigned* retcode) override;
    HRESULT TransactionCommitAsync(std::int64_t aTransactionId, IDeploymentClient2* aClient,
                                   unsigned* retcode) override;
    HRESULT TransactionRollbackAsync(std::int64_t aTransactionId, IDeploymentClient2* aClient,
                                     unsigned* retcode) override;
    HRESULT InstallPackage(BSTR aPackagePath, BSTR aSignatureText, SAFEARRAY* aHostAppInstances, SAFEARRAY* aVariables,
                           SAFEARRAY* aExtra, IDeploymentClient2* aClient, unsigned* aStatus) override;
    HRESULT UninstallPackage(BSTR aProductInstanceId, SAFEARRAY* aHostAppInstances, SAFEARRAY* aExtra,
                             IDeploymentClient2* aClient, unsigned* aStatus) override;
    HRESULT ZEPCreate(std::int64_t aTransactionId, BSTR aCreateArgs, IDeploymentClient2* aClient,
                      unsigned* aStatus) override;
    HRESULT ZEPExecute(std::int64_t aTransactionId, BSTR aExecuteArgs, IDeploymentClient2* aClient,
                       unsigned* aStatus) override;
    HRESULT ZEPCommit(std::int64_t aTransactionId, IDeploymentClient2* aClient, unsigned* retcode) override;
    HRESULT ZEPRollback(std::int64_t aTransactionId, IDeploymentClient2* aClient, unsigned* retcode) override;
    HRESULT SetExpediteExit() override;
    HRESULT ZEPSetAside(std::int64_t aTransactionId, IDeploymentClient2* aClient, unsigned* retcode) override;

    // True with an active transaction; otherwise logs the refusal.
    bool verifyActiveTransaction();

    uid_t uid() const noexcept { return uid_; }
    gid_t gid() const noexcept { return gid_; }
    // The session's records: they carry its uid and reach only that uid's log.
    const bw::log::Logger& logger() const noexcept { return log_; }
    std::int64_t activeTransaction() const noexcept { return activeTransaction_.load(); }
    // The session's client has let go of it: what its task does is for nobody now.
    bool clientGone() const noexcept { return clientGone_->load(); }
    // Clears the active identifier when it is `id` (another's commit leaves it).
    void clearActiveTransaction(std::int64_t id) noexcept;
    void setActiveTransaction(std::int64_t id) noexcept { activeTransaction_.store(id); }
    // A copy of the configuration tree (under the session mutex).
    std::shared_ptr<const boost::property_tree::ptree> configuration() const;
    std::u16string targetUserSid() const;

    // What a bundle task copies at the call: the configuration, the target user and the caller.
    struct BundleTaskContext {
        std::shared_ptr<const boost::property_tree::ptree> configuration;
        std::string targetUserSid;
        uid_t uid;
        gid_t gid;
        std::uint64_t transactionId;
        // Set once the session's client is gone: a running execution stops and is rolled back.
        std::shared_ptr<const std::atomic<bool>> clientGone;
    };

    // The bundle wrapper's reports to the worker: the kind dropped, the value cut to its low 32 bits,
    // the worker's answer returned.
    static EngineProgress zepProgressAdapter(const ProgressCallback& progress);

    // Only ModuleObject touches these, under the module lock.
    std::int32_t refs_ = 1;

private:
    ~Session();
    friend class ModuleObject;
    HRESULT bundleCall(const char* method, std::int64_t id, BSTR args, IDeploymentClient2* client, unsigned* status);
    BundleTaskContext bundleContext(std::int64_t id) const;
    static TaskResult zepCreateTask(const nlohmann::json& args, const BundleTaskContext& context,
                                    const ProgressCallback& progress);
    static TaskResult zepExecuteTask(const nlohmann::json& args, const BundleTaskContext& context,
                                     const ProgressCallback& progress);
    static TaskResult zepCommitTask(const BundleTaskContext& context);
    static TaskResult zepRollbackTask(const BundleTaskContext& context, const ProgressCallback& progress);
    static TaskResult zepSetAsideTask(const BundleTaskContext& context);
    HRESULT transactionCall(TransactionStep step, std::int64_t id, IDeploymentClient2* client, unsigned* retcode);
    // For a method that writes as root for the caller (asking the authority, which may ask the user):
    // true when the caller may. Otherwise the refusal is logged and handed to `client` as the
    // Complete of a task that changes nothing; `status` gets that task's start status.
    bool rootWriteAllowed(const char* method, IDeploymentClient2* client, unsigned* status);

    const uid_t uid_;
    const gid_t gid_;
    const pid_t pid_;
    const std::uint64_t startTime_;
    const bw::log::Logger log_;
    std::atomic<std::int32_t> strong_{0};
    mutable std::mutex stateLock_;
    std::shared_ptr<const boost::property_tree::ptree> configuration_;
    std::u16string sid_;
    std::atomic<std::int64_t> activeTransaction_{0};
    const std::shared_ptr<std::atomic<bool>> clientGone_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace bw::bm::deployment_service
