/*
 * Connects the session's engine interface to the install library. useInstallerEngine registers two
 * callbacks: a factory that builds an engine around an Installer2 of its own for the configuration
 * it is handed, and a set-up function that chooses which folders to make. The calls made on one
 * engine go to that one installer and so share its state.
 */
#include "BWDeployment_Win2/InstallerEngine.h"

#include "BWDeployment_Win2/Engine.h"
#include "install/Installer2.h"
#include "install/MandatoryFolders.h"
#include "install/sigverifier/SigVerifier.h"

#include <boost/property_tree/ptree.hpp>

#include <utility>

namespace bw::bm::deployment_service {

namespace {

// The session's engine calls, passed on to a new installer over the task's configuration.
class InstallerEngine final : public InstallEngine {
public:
    // installer_ gets `keys` as it came, possibly empty, while keys_ falls back to publicKeyFor,
    // so that verifyPackage has a provider to hand on in either case.
    InstallerEngine(const boost::property_tree::ptree& config, const sigverifier::KeyProvider& keys)
            : installer_(config, keys), keys_(keys ? keys : sigverifier::KeyProvider(&sigverifier::publicKeyFor)) {}

    bool verifyPackage(int fd, std::uint64_t size, const std::string& signature, const std::string& name) override {
        // Any result but kSignatureValid becomes the same false, so the caller cannot tell one
        // kind of failure from another.
        return verifySignatureFd(fd, size, signature, name, keys_) == kSignatureValid;
    }

    // Ids are signed in the engine interface and unsigned in the installer. The cast keeps a
    // non-negative id as it is; -1 would become the largest 64-bit value.
    void startTransaction(std::int64_t id) override { installer_.startTransaction(static_cast<std::uint64_t>(id)); }
    void commitTransaction(std::int64_t id, const EngineProgress& progress) override {
        installer_.commitTransaction(static_cast<std::uint64_t>(id), progress);
    }
    void rollbackTransaction(std::int64_t id, const EngineProgress& progress) override {
        installer_.rollbackTransaction(static_cast<std::uint64_t>(id), progress);
    }
    void installPackage(std::int64_t id, const std::filesystem::path& package, const std::string& signature,
                        const std::vector<std::string>& hosts, const StringMap& variables, const StringMap& extras,
                        const EngineProgress& progress) override {
        installer_.installPackage(static_cast<std::uint64_t>(id), package, signature, hosts, variables, extras,
                                  progress);
    }
    void uninstallPackage(std::int64_t id, const std::string& productInstanceId, const std::vector<std::string>& hosts,
                          const StringMap& extras, const EngineProgress& progress) override {
        installer_.uninstallPackage(static_cast<std::uint64_t>(id), productInstanceId, hosts, extras, progress);
    }

private:
    install::Installer2 installer_;
    sigverifier::KeyProvider keys_;
};

}  // namespace

void useInstallerEngine(sigverifier::KeyProvider keys) {
    // The factory keeps the provider and copies it into each engine, so it can be called
    // repeatedly.
    setEngineFactory([keys = std::move(keys)](const boost::property_tree::ptree& config) {
        return std::make_unique<InstallerEngine>(config, keys);
    });
    setMandatorySetup([](const boost::property_tree::ptree& config, uid_t uid, gid_t gid, SetupParts parts) {
        // The service's folders belong to no user, so uid and gid go unused here. For the other
        // parts the last argument is true for All alone.
        if (parts == SetupParts::Service)
            install::setupServiceFolders(config);
        else
            install::setupMandatoryFolders(config, uid, gid, parts == SetupParts::All);
    });
}

}  // namespace bw::bm::deployment_service
