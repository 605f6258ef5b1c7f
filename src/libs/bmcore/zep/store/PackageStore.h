#pragma once
// The record of installed package instances and the user's variables, kept in zep.sqlite under
// the configured root folder and mirrored in memory.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // remote_meta is held by value

#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/model/InstallationEnvironment.h"
#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/store/Database.h"
#include "common/UniqueFunction.h"

namespace bw::bm {
class Configuration;
}

namespace bw::bm::zep {

// What the store needs from the program that hosts it.
class ApplicationHost {
public:
    using StartTransaction = std::function<transactional::Transaction()>;
    using HostVariables = std::function<std::map<std::string, std::string>(const Requirements&)>;
    using PushTask = std::function<void(functional::unique_function<void()>)>;

    ApplicationHost() = default;
    ApplicationHost(StartTransaction start, HostVariables variables, PushTask push)
            : startTransaction(std::move(start)), hostVariables(std::move(variables)), pushTask(std::move(push)) {}
    virtual ~ApplicationHost() = default;
    ApplicationHost(ApplicationHost&&) = default;
    ApplicationHost& operator=(ApplicationHost&&) = default;

    StartTransaction startTransaction;
    HostVariables hostVariables;
    PushTask pushTask;  // queues on the single worker thread, in order
};

struct InstalledPackageInstance {
    std::int64_t id = 0;  // 0: not stored yet
    std::string package_id;
    std::string package_revision_id;
    Requirements requirements;
    InstallationEnvironment environment;
    Manifest manifest;
    InstallOptions install_options{true, true, false};
    std::optional<nlohmann::json> remote_meta;
    DeploymentModificationOptions deployment_options{DeploymentMode::auto_, false, false};
};

struct UserVariable {
    std::string name;
    std::string value;
    Constraints constraints;
};

class PackageStore {
public:
    // Empties the temporary folder, prepares the root folder and opens (creating or upgrading)
    // zep.sqlite. Throws when any of it fails; "Error creating ZEP tables." wraps schema failures.
    PackageStore(const Configuration& configuration, ApplicationHost&& host);
    PackageStore(const PackageStore&) = delete;
    PackageStore& operator=(const PackageStore&) = delete;
    ~PackageStore();

    // Loads the user variables, then the installed instances.
    void initialise();

    InstalledPackageInstance store(InstalledPackageInstance instance);
    InstalledPackageInstance update(InstalledPackageInstance instance);
    InstalledPackageInstance erase(InstalledPackageInstance instance);
    // Replaces the variables (only those of `scope` when given); false when saving failed.
    bool setUserVariables(std::vector<UserVariable> variables, const std::optional<Requirements>& scope);

    std::map<std::int64_t, InstalledPackageInstance> list() const;
    std::vector<UserVariable> getUserVariables() const;

    const ApplicationHost& host() const noexcept { return host_; }
    const Configuration& configuration() const noexcept { return configuration_; }

private:
    void createTables();

    ApplicationHost host_;
    std::vector<UserVariable> userVariables_;
    mutable std::shared_mutex userVariablesMutex_;
    // Every use of the connection holds this: the two kinds of writers hold different data locks.
    std::mutex databaseMutex_;
    db::Database database_;
    std::map<std::int64_t, InstalledPackageInstance> installed_;
    mutable std::shared_mutex installedMutex_;
    const Configuration& configuration_;
};

}  // namespace bw::bm::zep
