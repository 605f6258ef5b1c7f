#pragma once
// The deployment service as the core program's bundle deployments see it: one asynchronous call
// per operation of a transaction, each completed through the caller's IClient, and a crash watch
// that completes a waiting client when the service process dies.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "bmcore/zep/model/PatternDstSrcEntry.h"
#include "bmcore/zep/model/PatternValue.h"
#include "deployment2/Status.h"

namespace bw::bm {
class Configuration;
}

namespace bw::bm::zep {
struct InstallationEnvironment;
class DeploymentPlan;
}  // namespace bw::bm::zep

namespace bw::bm::deployment2 {

// Destination pattern to the source file of a new package.
using ZepFileMap = std::map<zep::PatternSingular, zep::PatternDstSrcEntry, zep::PatternLess>;

class IService {
public:
    virtual ~IService() = default;

    // Each returns at once: OK when the call's task started (its outcome then reaches the client's
    // Complete), ServiceBusy when another task runs, ServiceUnavailable when the call failed.
    // Create completes with {"manifest": ...} and, for an archive, "path"; execute with {"paths":
    // [...]}; commit and rollback with an empty text.
    virtual Status ZEPCreate(std::uint64_t transactionId, const zep::InstallationEnvironment& environment,
                             const ZepFileMap& files, bool createArchive, std::shared_ptr<IClient> client) = 0;
    virtual Status ZEPExecute(std::uint64_t transactionId, zep::DeploymentPlan&& plan,
                              std::shared_ptr<IClient> client) = 0;
    virtual Status ZEPCommit(std::uint64_t transactionId, std::shared_ptr<IClient> client) = 0;
    virtual Status ZEPRollback(std::uint64_t transactionId, std::shared_ptr<IClient> client) = 0;

    // Hands a waiting client to the crash watch: when the service process is found gone while the
    // client waits, the watch completes it with ServiceUnavailable and "The service process has
    // crashed".
    virtual void WatchClient(std::shared_ptr<IClient> client) = 0;
};

// Makes a connected, configured service object for one call; throws when the service cannot be
// reached or configured.
using ServiceFactory = std::function<std::shared_ptr<IService>(const Configuration& configuration)>;

}  // namespace bw::bm::deployment2
