#pragma once
// A deployment service for tests, in this process: each accepted call runs on a worker thread that
// holds the service's named mutex, does the bundle work with BundleDeploymentImpl on the journal
// "service_transactions/<id>" under zep.root_dir, reports with kind 1 and completes with the JSON
// the service sends. Its crash watch completes a waiting client when the mutex is found abandoned.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bmcore/config/Configuration.h"
#include "deployment2/Service.h"
#include "platform/Handle.h"

namespace bw::test {

class FakeDeploymentService : public bw::bm::deployment2::IService {
public:
    // What the tests see of every fake made by one factory.
    struct Record {
        std::mutex lock;
        std::vector<std::string> calls;  // "create 7", "archive 7", "execute 7", "commit 7", "rollback 7"
        std::atomic<int> watched{0};     // clients handed to a watch
    };

    struct Options {
        std::string mutexName;
        // Every call refused with ServiceBusy.
        bool busy = false;
        // Calls are accepted and left to another process (the one holding the mutex): only the
        // watch completes them.
        bool remote = false;
        // Replaces the work of an accepted call: the test reports and completes as it likes.
        std::function<void(bw::bm::deployment2::IClient& client)> reply;
    };

    FakeDeploymentService(const bw::bm::Configuration& configuration, Options options, std::shared_ptr<Record> record);
    ~FakeDeploymentService() override;

    // A factory for ServiceBundleDeployment: a new fake per call, as each call is a new session.
    static bw::bm::deployment2::ServiceFactory factory(Options options, std::shared_ptr<Record> record);

    bw::bm::deployment2::Status ZEPCreate(std::uint64_t transactionId,
                                          const bw::bm::zep::InstallationEnvironment& environment,
                                          const bw::bm::deployment2::ZepFileMap& files, bool createArchive,
                                          std::shared_ptr<bw::bm::deployment2::IClient> client) override;
    bw::bm::deployment2::Status ZEPExecute(std::uint64_t transactionId, bw::bm::zep::DeploymentPlan&& plan,
                                           std::shared_ptr<bw::bm::deployment2::IClient> client) override;
    bw::bm::deployment2::Status ZEPCommit(std::uint64_t transactionId,
                                          std::shared_ptr<bw::bm::deployment2::IClient> client) override;
    bw::bm::deployment2::Status ZEPRollback(std::uint64_t transactionId,
                                            std::shared_ptr<bw::bm::deployment2::IClient> client) override;
    void WatchClient(std::shared_ptr<bw::bm::deployment2::IClient> client) override;

private:
    using Task = std::function<std::string(bw::bm::deployment2::IClient& client)>;

    bw::bm::deployment2::Status accept(const std::string& call, std::shared_ptr<bw::bm::deployment2::IClient> client,
                                       Task task);
    void completeOnce(bw::bm::deployment2::Status status, const std::string& text);
    void watch();

    std::unique_ptr<bw::bm::Configuration> configuration_;
    Options options_;
    std::shared_ptr<Record> record_;
    bw::platform::UniqueHandle mutex_;
    bw::platform::UniqueHandle stop_;
    std::mutex lock_;
    std::shared_ptr<bw::bm::deployment2::IClient> client_;
    bool completed_ = false;
    std::thread worker_;
    std::thread watch_;
};

}  // namespace bw::test
