#pragma once
// The deployment service proxy: one session of the service, made and called on the proxy's own
// worker thread; a named mutex shows the service's running task, and a watchdog on it completes
// the waiting calls when the service process dies, and a service that sends nothing for an accepted
// call for `deployment.service-silence-seconds` (60 by default) is left as a dead one.
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>

#include "deployment2/Interfaces.h"
#include "deployment2/client/Service.h"
#include "platform/Handle.h"
#include "platform/com/Unknown.h"

namespace bw::bm::deployment2 {

class ServiceMutexWatchdog;
namespace detail {
class CoQueue;
}

class WinService final : public ServiceBase {
public:
    // Connects to the class BWDeploymentService2 (started on demand; when a server ends before it
    // answers, a new one is asked, at most three times in all), configures the session with the
    // configuration's INI text and the user's SID, then makes the service mutex in the user's
    // folder of machine-wide objects, which the service made for the user. Errors: see makeService.
    explicit WinService(const Configuration& configuration);
    ~WinService() override;
    WinService(const WinService&) = delete;
    WinService& operator=(const WinService&) = delete;

    int ImmediateCall(int a) override;
    Status AsyncCall(int a, std::shared_ptr<IClient> client) override;
    Status MandatorySetup() override;
    Status InstallPackage(const std::string& packagePath, const std::string& signatureText,
                          const StringList& hostAppInstances, const StringMap& variables, const StringMap& extra,
                          std::shared_ptr<IClient> client) override;
    Status UninstallPackage(const std::string& productInstanceId, const StringList& hostAppInstances,
                            const StringMap& extra, std::shared_ptr<IClient> client) override;
    Status ZEPCreate(std::uint64_t transactionId, const zep::InstallationEnvironment& environment,
                     const ZepFileMap& files, bool createArchive, std::shared_ptr<IClient> client) override;
    Status ZEPExecute(std::uint64_t transactionId, zep::DeploymentPlan&& plan,
                      std::shared_ptr<IClient> client) override;
    Status ZEPRollback(std::uint64_t transactionId, std::shared_ptr<IClient> client) override;
    Status ZEPCommit(std::uint64_t transactionId, std::shared_ptr<IClient> client) override;
    Status ZEPSetAside(std::uint64_t transactionId, std::shared_ptr<IClient> client) override;
    Status TransactionStartAsync(std::uint64_t transactionId, std::shared_ptr<IClient> client) override;
    Status TransactionCommitAsync(std::uint64_t transactionId, std::shared_ptr<IClient> client) override;
    Status TransactionRollbackAsync(std::uint64_t transactionId, std::shared_ptr<IClient> client) override;
    void SetExpediteExitMode() override;
    void WatchClient(std::shared_ptr<IClient> client) override;

    // The service process this proxy talks to.
    std::optional<pid_t> servicePid() const;
    // True once the connection to the service has ended (the service process is gone).
    bool connectionEnded() const;
    // The crash watches in the watchdog's list.
    std::size_t watchCount() const;
    // The watches among them still waiting for the service.
    std::size_t activeWatchCount() const;

protected:
    // A new proxy (service started on demand) once this one's connection has ended.
    std::shared_ptr<IService> replacementForEndedService() override;

private:
    struct Calls;
    template <typename Build>
    Status callAsync(const char* logText, std::shared_ptr<IClient> client, ReportKind kind, Status onFailure,
                     Build build);

    std::unique_ptr<detail::CoQueue> queue_;
    bw::platform::com::ComPtr<IDeploymentSession2> session_;
    bw::platform::UniqueHandle serviceMutex_;
    std::unique_ptr<ServiceMutexWatchdog> watchdog_;
    std::shared_ptr<Calls> calls_;
    std::unique_ptr<Configuration> configuration_;
    // Ends the waiting calls of a service that has gone silent (WinService::Calls::watchSilence).
    std::thread silenceWatch_;
};

}  // namespace bw::bm::deployment2
