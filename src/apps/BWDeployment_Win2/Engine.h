#pragma once
// What the session's tasks ask of the install engine, and where the engine comes from. The
// program installs the real engine's factory; a test program may install a fake one.
#include <sys/types.h>

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "deployment2/Status.h"

namespace bw::bm::deployment_service {

using EngineProgress = std::function<bool(deployment2::ReportKind kind, std::uint64_t value, const std::string& text)>;
using StringMap = std::map<std::string, std::string>;

enum class TransactionStep { Start, Commit, Rollback };

class InstallEngine {
public:
    virtual ~InstallEngine() = default;
    virtual void startTransaction(std::int64_t id) = 0;
    virtual void commitTransaction(std::int64_t id, const EngineProgress& progress) = 0;
    virtual void rollbackTransaction(std::int64_t id, const EngineProgress& progress) = 0;
    // Whether the first `size` bytes of the open package `fd` carry `signature`; `name` is for the
    // log. Reads nothing beyond them.
    virtual bool verifyPackage(int fd, std::uint64_t size, const std::string& signature, const std::string& name) = 0;
    virtual void installPackage(std::int64_t id, const std::filesystem::path& package, const std::string& signature,
                                const std::vector<std::string>& hosts, const StringMap& variables,
                                const StringMap& extras, const EngineProgress& progress) = 0;
    virtual void uninstallPackage(std::int64_t id, const std::string& productInstanceId,
                                  const std::vector<std::string>& hosts, const StringMap& extras,
                                  const EngineProgress& progress) = 0;
};

// Builds an engine over its own copy of a task's configuration.
using EngineFactory = std::function<std::unique_ptr<InstallEngine>(const boost::property_tree::ptree& config)>;
// The parts of the mandatory set-up: the user's folders (made with the user's rights, after the
// reset the user asked for), the service's own folders (a root write), or both.
enum class SetupParts { User, Service, All };
// The mandatory set-up of the folders, for the caller `uid`/`gid`.
using MandatorySetupFunction =
    std::function<void(const boost::property_tree::ptree& config, uid_t uid, gid_t gid, SetupParts parts)>;

void setEngineFactory(EngineFactory factory);
// The factory set now, for one that wraps it.
EngineFactory currentEngineFactory();
void setMandatorySetup(MandatorySetupFunction setup);
std::unique_ptr<InstallEngine> makeEngine(const boost::property_tree::ptree& config);
void runMandatorySetup(const boost::property_tree::ptree& config, uid_t uid, gid_t gid, SetupParts parts);
// Whether the service's own folders of the configuration are there as the set-up leaves them
// (folders of the service's user, 0755), so that no root write is needed to set them up.
bool serviceFoldersReady(const boost::property_tree::ptree& config);

}  // namespace bw::bm::deployment_service
